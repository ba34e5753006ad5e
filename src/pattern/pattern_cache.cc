#include "pattern_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace zelvora_impl {

bool compile_pattern(std::string_view pattern, OnigEncoding encoding, OwnedPattern& out,
                     ErrorText& message, int* code) noexcept {
  out.regex = nullptr;
  out.starts = nullptr;
  CompiledPattern& view = out.view;
  view.regex = nullptr;
  view.starts = nullptr;
  view.check = fast_validity_check(encoding);
  view.literals.clear();
  struct Facts {
    OnigEncoding encoding;
    OwnedPattern& out;
  } facts{encoding, out};
  // What the fast paths know of the pattern comes from Oniguruma's own parse of it.
  // A pattern its literals decide needs no compiled program: the compile ends at the parse.
  auto read = [](const zv_node* root, void* raw) noexcept -> int {
    auto& f = *static_cast<Facts*>(raw);
    f.out.view.literals.read(root, f.encoding);
    if (f.out.view.literals.decides()) return 1;
    f.out.starts = StartBytes::of(root, f.encoding);
    return 0;
  };
  // Both fast paths need the library's own subject check; without one the tree is not read.
  const bool fast_paths = view.check != nullptr && ONIGENC_MBC_MINLEN(encoding) == 1;
  const TreeReader reader = fast_paths ? static_cast<TreeReader>(read) : nullptr;
  const int result = compile(pattern, encoding, out.regex, message, reader, &facts);
  if (code != nullptr) *code = result;
  if (result != ONIG_NORMAL) {
    view.literals.clear();
    out.starts = nullptr;
    return false;
  }
  view.regex = out.regex.get();
  view.starts = out.starts.get();
  return true;
}

// A kept pattern: its books, then what rows read of it (cut to what it uses) and its bytes, in
// one block.
struct PatternCache::Entry {
  std::uint64_t hash;
  OnigEncoding encoding;
  std::size_t charge;  // the block and what the pattern holds besides
  // The entry found after this one last time, and the one this is found after; each is the
  // other's.
  Entry* next = nullptr;
  Entry* previous = nullptr;
  std::uint32_t pattern_size;
  std::uint32_t block_bytes;
  std::uint8_t skip;  // the bytes before it in its heap block
  Regex regex;
  std::unique_ptr<StartBytes> starts;

  // Where the view starts: on a cache line of its own.
  static constexpr std::size_t view_at() noexcept {
    static_assert(alignof(CompiledPattern) <= 64);
    return (sizeof(Entry) + 63) & ~std::size_t{63};
  }

  CompiledPattern& view() noexcept {
    return *reinterpret_cast<CompiledPattern*>(reinterpret_cast<unsigned char*>(this) + view_at());
  }
  const char* pattern_bytes() const noexcept {
    return reinterpret_cast<const char*>(this) + block_bytes - pattern_size;
  }
  std::string_view pattern() const noexcept { return {pattern_bytes(), pattern_size}; }

  // What the heap block holds besides, so that the entry can start on a cache line.
  static constexpr std::size_t kSlack = 48;

  static std::size_t block_for(const OwnedPattern& from, std::string_view pattern) noexcept {
    return view_at() + from.view.bytes_used() + pattern.size();
  }

  // Takes what `from` holds; `from` holds nothing after. May throw bad_alloc, and then `from` is
  // as it was.
  static EntryPtr make(OwnedPattern& from, std::string_view pattern, OnigEncoding encoding,
                       std::uint64_t hash, std::size_t charge) {
    const std::size_t bytes = block_for(from, pattern);
    // On a cache line's start, from the heap's 16-byte blocks: glibc's aligned allocation costs
    // a new pattern as much as the rest of its entry does.
    static_assert(alignof(std::max_align_t) >= 16);
    auto* raw = static_cast<unsigned char*>(::operator new(bytes + kSlack));
    const std::size_t skip = (64 - reinterpret_cast<std::uintptr_t>(raw) % 64) % 64;
    auto* entry = new (raw + skip) Entry();
    entry->skip = static_cast<std::uint8_t>(skip);
    entry->hash = hash;
    entry->encoding = encoding;
    entry->charge = charge;
    entry->pattern_size = static_cast<std::uint32_t>(pattern.size());
    entry->block_bytes = static_cast<std::uint32_t>(bytes);
    entry->regex = std::move(from.regex);
    entry->starts = std::move(from.starts);
    // The view is plain data: a copy of the part in use is a view of its own.
    std::memcpy(static_cast<void*>(&entry->view()), &from.view, from.view.bytes_used());
    std::memcpy(const_cast<char*>(entry->pattern_bytes()), pattern.data(), pattern.size());
    from.view.regex = nullptr;
    from.view.starts = nullptr;
    return EntryPtr(entry);
  }
};

void PatternCache::EntryFree::operator()(Entry* entry) const noexcept {
  unsigned char* raw = reinterpret_cast<unsigned char*>(entry) - entry->skip;
  entry->~Entry();
  ::operator delete(raw);
}

PatternCache::~PatternCache() = default;

namespace {
constexpr std::size_t kPrefetchBytes = 768;
}  // namespace

std::uint64_t PatternCache::hash_of(std::string_view pattern, OnigEncoding encoding) noexcept {
  // Eight bytes a step with a multiply and a fold: patterns are short, and a statement only
  // slows itself if its own patterns collide.
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15u;
  std::uint64_t h = (reinterpret_cast<std::uintptr_t>(encoding) ^ pattern.size()) * kMul;
  const char* p = pattern.data();
  std::size_t n = pattern.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = (h ^ word) * kMul;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93u;
  return h ^ (h >> 32);
}

PatternCache::Entry* PatternCache::lookup(std::uint64_t hash, std::string_view pattern,
                                          OnigEncoding encoding) const noexcept {
  if (slot_mask_ == 0) return nullptr;
  for (std::size_t i = hash & slot_mask_;; i = (i + 1) & slot_mask_) {
    const Slot& slot = slots_[i];
    if (slot.entry == nullptr) return nullptr;
    if (slot.hash == hash && slot.entry->encoding == encoding && slot.entry->pattern() == pattern)
      return slot.entry;
  }
}

const CompiledPattern* PatternCache::find(std::string_view pattern, OnigEncoding encoding,
                                          ErrorText& message) noexcept {
  if (last_ != nullptr && last_encoding_ == encoding && last_pattern_ == pattern) return last_;
  if (last_entry_ != nullptr) {
    Entry* next = last_entry_->next;
    if (next != nullptr && next->encoding == encoding && next->pattern() == pattern)
      return found(next);
  }
  if (alone_ != nullptr && alone_->encoding == encoding && alone_->pattern == pattern)
    return remember(&alone_->parts.view, alone_->pattern, encoding, nullptr);
  const std::uint64_t hash = hash_of(pattern, encoding);
  if (Entry* entry = lookup(hash, pattern, encoding)) return found(entry);
  try {
    ++compiles_;
    return compile_new(pattern, encoding, hash, message);
  } catch (const std::bad_alloc&) {
    std::snprintf(message, sizeof message, "out of memory");
    return nullptr;
  }
}

const CompiledPattern* PatternCache::found(Entry* entry) noexcept {
  Entry* before = last_entry_;
  if (before != nullptr && before != entry && before->next != entry) {
    if (before->next != nullptr) before->next->previous = nullptr;
    if (entry->previous != nullptr) entry->previous->next = nullptr;
    before->next = entry;
    entry->previous = before;
  }
  remember(&entry->view(), entry->pattern(), entry->encoding, entry);
  // What the next row most likely reads, fetched while this one is answered: the entry of a word
  // or a few words whole. Not its size, which would wait for its first line.
  if (const Entry* next = entry->next) {
    const auto* p = reinterpret_cast<const char*>(next);
    for (std::size_t at = 0; at < kPrefetchBytes; at += 64) __builtin_prefetch(p + at);
  }
  return last_;
}

const CompiledPattern* PatternCache::remember(const CompiledPattern* view, std::string_view pattern,
                                              OnigEncoding encoding, Entry* entry) noexcept {
  last_ = view;
  last_pattern_ = pattern;
  last_encoding_ = encoding;
  last_entry_ = entry;
  return view;
}

std::size_t PatternCache::charge_of(const CompiledPattern* found) const noexcept {
  if (alone_ != nullptr && found == &alone_->parts.view) return alone_->charge;
  const auto* raw = reinterpret_cast<const unsigned char*>(found) - Entry::view_at();
  return reinterpret_cast<const Entry*>(raw)->charge;
}

const CompiledPattern* PatternCache::compile_new(std::string_view pattern, OnigEncoding encoding,
                                                 std::uint64_t hash, ErrorText& message) {
  // What a pattern holds is known only once it is compiled, so whether it is kept is decided
  // after.
  if (scratch_ == nullptr) scratch_ = std::make_unique<OwnedPattern>();
  ChargeTo statement(group_);
  int code = ONIG_NORMAL;
  bool compiled = compile_pattern(pattern, encoding, *scratch_, message, &code);
  if (!compiled && (code == kStatementMemoryOver || code == kServerMemoryOver) &&
      ((alone_ != nullptr && alone_->encoding != nullptr) || !entries_.empty())) {
    let_go_of_everything();
    ++compiles_;
    compiled = compile_pattern(pattern, encoding, *scratch_, message, &code);
  }
  if (!compiled) return nullptr;
  const std::size_t charge =
      scratch_->held_bytes() + Entry::block_for(*scratch_, pattern) + Entry::kSlack;
  const bool keep = charge <= kMaxEntryBytes &&
                    (!full_for(charge) || (seen_before(hash) && next_random() % kLetInOneIn == 0));
  if (!keep) return hold_alone(pattern, encoding, charge);
  return add(Entry::make(*scratch_, pattern, encoding, hash, charge));
}

const CompiledPattern* PatternCache::hold_alone(std::string_view pattern, OnigEncoding encoding,
                                                std::size_t charge) {
  if (alone_ == nullptr) alone_ = std::make_unique<Alone>();
  // The one held before is let go of before the new one's key is copied, which may throw.
  alone_->encoding = nullptr;
  if (last_ == &alone_->parts.view) last_ = nullptr;
  std::swap(alone_->parts, *scratch_);
  scratch_->regex = nullptr;
  scratch_->starts = nullptr;
  alone_->pattern.assign(pattern);
  alone_->encoding = encoding;
  alone_->charge = charge;
  return remember(&alone_->parts.view, alone_->pattern, encoding, nullptr);
}

void PatternCache::let_go_of_everything() noexcept {
  if (alone_ != nullptr) {
    alone_->encoding = nullptr;
    alone_->parts.regex = nullptr;
    alone_->parts.starts = nullptr;
  }
  entries_.clear();
  if (slot_mask_ != 0) std::fill(slots_.get(), slots_.get() + slot_mask_ + 1, Slot{0, nullptr});
  last_ = nullptr;
  last_entry_ = nullptr;
  charged_ = 0;
}

bool PatternCache::seen_before(std::uint64_t hash) {
  constexpr std::size_t kWords = kSeenBits / 64;
  if (!seen_) seen_.reset(new std::uint64_t[kWords]());
  if (++sightings_ > kSeenBits / 8) {
    std::fill(seen_.get(), seen_.get() + kWords, 0);
    sightings_ = 1;
  }
  // The index uses the hash's low bits; these are the high ones, so that patterns that share a
  // probe run do not also share a bit.
  const std::size_t bit = static_cast<std::size_t>(hash >> 40) % kSeenBits;
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  const bool seen = (seen_[bit / 64] & mask) != 0;
  seen_[bit / 64] |= mask;
  return seen;
}

const CompiledPattern* PatternCache::add(EntryPtr entry) {
  make_room(entry->charge);
  // Both may throw; making room in both first means an entry is never indexed without being owned.
  if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.empty() ? 64 : 2 * entries_.size());
  if (2 * (entries_.size() + 1) > slot_mask_ + 1) grow_index();
  index_insert(entry.get());
  charged_ += entry->charge;
  Entry* kept = entry.get();
  entries_.push_back(std::move(entry));
  return found(kept);
}

void PatternCache::grow_index() {
  const std::size_t slots = slot_mask_ == 0 ? 128 : 2 * (slot_mask_ + 1);
  std::unique_ptr<Slot[]> fresh(new Slot[slots]());  // may throw: the old index stays whole
  slots_ = std::move(fresh);
  slot_mask_ = slots - 1;
  for (const auto& entry : entries_) index_insert(entry.get());
}

void PatternCache::index_insert(Entry* entry) noexcept {
  std::size_t i = entry->hash & slot_mask_;
  while (slots_[i].entry != nullptr) i = (i + 1) & slot_mask_;
  slots_[i] = Slot{entry->hash, entry};
}

void PatternCache::index_erase(const Entry* entry) noexcept {
  std::size_t hole = entry->hash & slot_mask_;
  while (slots_[hole].entry != entry) hole = (hole + 1) & slot_mask_;
  // Later slots of the same run move back into the hole unless that would put them before
  // their home slot, so that every entry stays reachable from its home without tombstones.
  for (std::size_t next = (hole + 1) & slot_mask_; slots_[next].entry != nullptr;
       next = (next + 1) & slot_mask_) {
    const std::size_t home = slots_[next].hash & slot_mask_;
    const bool movable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
    if (movable) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = Slot{0, nullptr};
}

void PatternCache::make_room(std::size_t charge) noexcept {
  while (!entries_.empty() && full_for(charge)) evict(next_random() % entries_.size());
}

void PatternCache::evict(std::size_t at) noexcept {
  Entry* victim = entries_[at].get();
  index_erase(victim);
  charged_ -= victim->charge;
  if (victim->previous != nullptr) victim->previous->next = nullptr;
  if (victim->next != nullptr) victim->next->previous = nullptr;
  if (last_entry_ == victim) {
    last_entry_ = nullptr;
    last_ = nullptr;
  }
  entries_[at] = std::move(entries_.back());
  entries_.pop_back();
}

std::size_t PatternCache::next_random() noexcept {
  // xorshift64: fixed seed, so a statement evicts the same way on every run.
  random_ ^= random_ << 13;
  random_ ^= random_ >> 7;
  random_ ^= random_ << 17;
  return static_cast<std::size_t>(random_);
}

}  // namespace zelvora_impl
