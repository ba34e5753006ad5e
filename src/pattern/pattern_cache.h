// Compiled patterns for a statement whose pattern or encoding comes from a column, so that a row
// which brings a pattern seen before costs what a constant pattern costs.
//
// A rule table joined to a text table is the case this is for: the server's default plan reads
// the rules into a join buffer and pairs every text with every buffered rule, so the pattern
// changes on every call; without the cache each call compiled (about 2 us) where the search
// itself costs 0.1 us.
#ifndef ZELVORA_PATTERN_CACHE_H
#define ZELVORA_PATTERN_CACHE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "literals.h"
#include "pattern.h"
#include "start_bytes.h"
#include "validity.h"

namespace zelvora_impl {

// What a row reads of a compiled pattern. The literals come last, and a copy may hold only the
// part of them that is used (bytes_used()): a pattern cache keeps its patterns so, each in one
// block with its key. Such a copy is never copied or assigned whole.
struct CompiledPattern {
  // Null where the literals decide every row (RequiredLiterals::decides()): no row searches.
  OnigRegex regex = nullptr;
  // How rows are checked before `regex` searches them; null for Oniguruma's own check.
  ValidityCheck check = nullptr;
  // Where in a row a match can start; null when nothing is known.
  const StartBytes* starts = nullptr;
  // What a row must contain for `regex` to have a chance; empty when nothing is known.
  RequiredLiterals literals;

  std::size_t bytes_used() const noexcept {
    return offsetof(CompiledPattern, literals) + literals.bytes_used();
  }
};

// A compiled pattern whole, with what its `view` points to.
struct OwnedPattern {
  Regex regex;
  std::unique_ptr<StartBytes> starts;
  CompiledPattern view;

  // What it holds besides itself: the compiled program (its charge) and the start map.
  std::size_t held_bytes() const noexcept {
    return (regex ? regex.get_deleter().charge.bytes : 0) + (starts ? starts->bytes() : 0);
  }
};

// Compiles `pattern` into `out` through compile(), with the subject check for `encoding` and the
// literals that every match needs. A pattern whose literals decide every row has no compiled
// program: no row searches, and its compile ends with Oniguruma's parse, which refuses what
// Oniguruma refuses. On failure `out` holds nothing, `message` the reason and `code` (when given)
// compile()'s code.
bool compile_pattern(std::string_view pattern, OnigEncoding encoding, OwnedPattern& out,
                     ErrorText& message, int* code = nullptr) noexcept;

// One statement's patterns, keyed by encoding and pattern bytes, looked up by hash. It holds at
// most byte_limit() bytes of them, however many patterns that is: what each pattern really holds,
// its compiled program (counted as Oniguruma allocated it, none for a pattern its literals decide)
// and the entry that keeps its key and what rows read: 550-950 bytes for a word or an
// alternation of words, 1.6-3.3 KB for a short pattern that needs a search, so that the share of
// the default statement bound holds the 64,000 rules of bench/server_bench.sh's largest table
// (5.5x REGEXP with every rule in a 64 MB join buffer, where each call brings another rule).
//
// Each entry remembers the one found after it last time. A join buffer hands the rules over in the
// same order for every text, so the next row's pattern is most often that one: it is compared
// first, with no hash, and its entry was fetched into the processor's cache while the row before
// was answered.
//
// Once full, a pattern is let in only on its second recent sighting (a bit per hash, cleared
// after every kSeenBits / 8 sightings, so that at most one in eight is let in by mistake, and a
// join buffer that brings 100,000 patterns round sees each again before its bit is cleared), and
// then one time in kLetInOneIn, and entries picked at random make room for it. A stream of
// patterns that never come back (one per row, say) then costs a compile and a free per row, as
// before there was a cache, and leaves the kept ones alone; evicting a cold entry for each of them
// cost twice that. A join buffer of more rules than fit brings every rule round once a text: were
// each one missed let in, it would evict one that comes round later in the same pass, and that
// one another, until nearly every call compiled (0.8x REGEXP with 64,000 rules); let in seldom,
// the cache keeps nearly what it holds, and the rules missed stay near the number that does not
// fit. Random, not least recently used: such a join buffer brings its patterns round in the same
// order every time, which would evict each just before it is needed again, while random choice
// keeps a share of them.
//
// A pattern not let in, and one that holds more than kMaxEntryBytes, is held alone until the
// next such one, so it is reused while rows keep bringing it, as a column pattern always was.
// A compile refused by the statement's or the server's memory bound is tried once more after the
// cache let go of everything it holds.
// Not thread-safe: a statement runs on one thread at a time.
class PatternCache {
 public:
  static constexpr std::size_t kMaxEntryBytes = std::size_t{1} << 20;
  static constexpr std::size_t kSeenBits = std::size_t{1} << 20;
  static constexpr std::size_t kLetInOneIn = 8;

  // `group`: the statement whose bound the cache shares with its other calls (null: none).
  explicit PatternCache(MemoryGroup* group = nullptr) noexcept : group_(group) {}
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;
  ~PatternCache();

  // The compiled `pattern` in `encoding`, compiled now if it is not held. Null, with `message`
  // set, when it does not compile or memory runs out; a pattern that failed is not kept, so the
  // next row that brings it fails the same way.
  const CompiledPattern* find(std::string_view pattern, OnigEncoding encoding,
                              ErrorText& message) noexcept;

  std::size_t size() const noexcept { return entries_.size(); }
  // What the patterns kept hold (the one held alone is not among them).
  std::size_t charged_bytes() const noexcept { return charged_; }
  // What they may hold, besides `more`: the cache's share of the statement's bound.
  std::size_t byte_limit(std::size_t more = 0) const noexcept {
    return cache_share(group_, charged_ + more);
  }
  // How many times find() compiled.
  unsigned long compiles() const noexcept { return compiles_; }
  // What a pattern find() returned and nothing has evicted since is charged, kept or held alone.
  std::size_t charge_of(const CompiledPattern* found) const noexcept;

 private:
  struct Entry;
  struct EntryFree {
    void operator()(Entry* entry) const noexcept;
  };
  using EntryPtr = std::unique_ptr<Entry, EntryFree>;
  // The index: open addressing, linear probing, at most half full. The hash sits beside the
  // pointer so that a probe reads an entry only when the hashes agree.
  struct Slot {
    std::uint64_t hash;
    Entry* entry;  // null: empty
  };
  // The pattern held alone, whole.
  struct Alone {
    std::string pattern;
    OnigEncoding encoding = nullptr;  // null: none
    std::size_t charge = 0;
    OwnedPattern parts;
  };

  static std::uint64_t hash_of(std::string_view pattern, OnigEncoding encoding) noexcept;
  Entry* lookup(std::uint64_t hash, std::string_view pattern, OnigEncoding encoding) const noexcept;
  const CompiledPattern* found(Entry* entry) noexcept;
  // Makes `view` the last pattern found (`entry`: its entry when it is kept, else null).
  const CompiledPattern* remember(const CompiledPattern* view, std::string_view pattern,
                                  OnigEncoding encoding, Entry* entry) noexcept;
  const CompiledPattern* compile_new(std::string_view pattern, OnigEncoding encoding,
                                     std::uint64_t hash, ErrorText& message);
  const CompiledPattern* add(EntryPtr entry);
  const CompiledPattern* hold_alone(std::string_view pattern, OnigEncoding encoding,
                                    std::size_t charge);
  void let_go_of_everything() noexcept;
  bool full_for(std::size_t charge) const noexcept {
    return charged_ + charge > byte_limit(charge);
  }
  bool seen_before(std::uint64_t hash);
  void make_room(std::size_t charge) noexcept;
  void evict(std::size_t at) noexcept;
  void grow_index();
  void index_insert(Entry* entry) noexcept;
  void index_erase(const Entry* entry) noexcept;
  std::size_t next_random() noexcept;

  std::unique_ptr<Slot[]> slots_;
  std::size_t slot_mask_ = 0;  // slots - 1; no slots yet when 0
  std::vector<EntryPtr> entries_;
  std::unique_ptr<OwnedPattern> scratch_;  // where a pattern is compiled before it is kept
  std::unique_ptr<Alone> alone_;
  MemoryGroup* group_;
  std::unique_ptr<std::uint64_t[]> seen_;  // kSeenBits bits (128 KB), made when the cache first fills
  std::size_t sightings_ = 0;
  // The last pattern found, kept or alone (null: none), and its entry when it was kept.
  const CompiledPattern* last_ = nullptr;
  std::string_view last_pattern_;
  OnigEncoding last_encoding_ = nullptr;
  Entry* last_entry_ = nullptr;
  std::size_t charged_ = 0;
  unsigned long compiles_ = 0;
  unsigned long long random_ = 0x2545F4914F6CDD1Du;
};

}  // namespace zelvora_impl

#endif
