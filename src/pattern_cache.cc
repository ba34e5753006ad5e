/*
 * Compiles patterns and keeps the results, so that a repeated pattern and encoding costs a lookup.
 * A search tries the entry used last, then the one oversized entry, then the index, and compiles
 * only when all three miss. Entries are owned by a list and found through the index, and a running
 * total of estimated sizes decides when random ones are evicted. A returned pointer lasts only
 * until a later search drops its entry.
 */
#include "pattern_cache.h"

#include <cstdio>
#include <new>

namespace zelvora_impl {

bool compile_pattern(std::string_view pattern, OnigEncoding encoding, CompiledPattern& out,
                     ErrorText& message) noexcept {
  out.check = fast_validity_check(encoding);
  const bool compiled = compile(pattern, encoding, out.regex, message) == ONIG_NORMAL;
  out.literals = compiled ? RequiredLiterals::of(pattern, encoding) : RequiredLiterals{};
  return compiled;
}

PatternCache::~PatternCache() = default;

std::size_t PatternCache::estimated_bytes(std::string_view pattern, OnigEncoding encoding) noexcept {
  const bool unicode = encoding == &OnigEncodingUTF8 || encoding == &OnigEncodingUTF16_BE ||
                       encoding == &OnigEncodingUTF16_LE || encoding == &OnigEncodingUTF32_BE ||
                       encoding == &OnigEncodingUTF32_LE;
  // Case folding in Unicode turns a class into its folded ranges as well and a string into its
  // alternative spellings (`(?i)ßßßß` takes 7 KB); without a Unicode encoding neither grows much.
  const bool folded = unicode && pattern.find("(?i") != std::string_view::npos;
  // Counted from the text alone, so an escaped `\[` counts too and the estimate errs high.
  std::size_t classes = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '[' ||
        (pattern[i] == '\\' && i + 1 < pattern.size() && (pattern[i + 1] == 'p' || pattern[i + 1] == 'P')))
      ++classes;
  }
  const std::size_t per_byte = folded ? 512 : 128;
  const std::size_t per_class = unicode ? (folded ? 32 * 1024 : 8 * 1024) : 0;
  // For `[a-z]+\p{L}` in UTF-8, 11 bytes and 2 classes give 1024 + 11 * 129 + 2 * 8192 = 18827,
  // plus the entry itself.
  return sizeof(Entry) + 1024 + pattern.size() * (per_byte + 1) + classes * per_class;
}

const CompiledPattern* PatternCache::find(std::string_view pattern, OnigEncoding encoding,
                                          ErrorText& message) noexcept {
  if (last_ != nullptr && last_->encoding == encoding && last_->pattern == pattern)
    return &last_->compiled;
  if (oversized_ != nullptr && oversized_->encoding == encoding && oversized_->pattern == pattern) {
    last_ = oversized_.get();
    return &last_->compiled;
  }
  try {
    auto found = index_.find(Key{pattern, encoding});
    if (found != index_.end()) {
      last_ = found->second;
      return &last_->compiled;
    }
    auto entry = std::make_unique<Entry>();
    entry->pattern.assign(pattern);
    entry->encoding = encoding;
    ++compiles_;
    // A pattern that fails is not kept, so asking for it again compiles it again and writes the
    // message anew.
    if (!compile_pattern(pattern, encoding, entry->compiled, message)) return nullptr;
    entry->charge = estimated_bytes(pattern, encoding);
    return add(std::move(entry));
  } catch (const std::bad_alloc&) {
    std::snprintf(message, sizeof message, "out of memory");
    return nullptr;
  }
}

const CompiledPattern* PatternCache::add(std::unique_ptr<Entry> entry) {
  if (entry->charge > kMaxEntryBytes) {
    // Frees the oversized entry held before, to which last_ may still point until the next line
    // resets it.
    oversized_ = std::move(entry);
    last_ = oversized_.get();
    return &last_->compiled;
  }
  make_room(entry->charge);
  // Both may throw; reserving first means an entry is never indexed without being owned.
  if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.empty() ? 64 : 2 * entries_.size());
  index_.emplace(Key{entry->pattern, entry->encoding}, entry.get());
  // Charged only once the index has taken the entry: if that throws, the total still matches what
  // is owned.
  charged_ += entry->charge;
  last_ = entry.get();
  entries_.push_back(std::move(entry));
  return &last_->compiled;
}

void PatternCache::make_room(std::size_t charge) noexcept {
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || charged_ + charge > kMaxBytes))
    evict(next_random() % entries_.size());
}

void PatternCache::evict(std::size_t slot) noexcept {
  Entry* victim = entries_[slot].get();
  // The key is built from the victim's own pattern, so this must come before the entry is freed
  // below.
  index_.erase(Key{victim->pattern, victim->encoding});
  charged_ -= victim->charge;
  if (last_ == victim) last_ = nullptr;
  // The last entry fills the gap, which frees the victim without shifting the others; order in the
  // list means nothing.
  entries_[slot] = std::move(entries_.back());
  entries_.pop_back();
}

// The state must not be zero, which the shifts would keep at zero, making every eviction take slot
// 0.
std::size_t PatternCache::next_random() noexcept {
  // xorshift64: fixed seed, so a statement evicts the same way on every run.
  random_ ^= random_ << 13;
  random_ ^= random_ >> 7;
  random_ ^= random_ << 17;
  return static_cast<std::size_t>(random_);
}

}  // namespace zelvora_impl
