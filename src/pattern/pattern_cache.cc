#include "pattern_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace zelvora_impl {

bool compile_pattern(std::string_view pattern, OnigEncoding encoding, CompiledPattern& out,
                     ErrorText& message, int* code) noexcept {
  out.check = fast_validity_check(encoding);
  // 1.2 KB to clear: a cache's miss comes here with an empty one, and pays for the copy only once
  // the reader has literals to give it.
  if (!out.literals.empty()) out.literals = RequiredLiterals{};
  out.starts = nullptr;
  struct Facts {
    OnigEncoding encoding;
    CompiledPattern& out;
  } facts{encoding, out};
  // What the fast paths know of the pattern comes from Oniguruma's own parse of it.
  auto read = [](const zv_node* root, void* raw) noexcept {
    auto& f = *static_cast<Facts*>(raw);
    f.out.literals = RequiredLiterals::of(root, f.encoding);
    if (!f.out.literals.decides()) f.out.starts = StartBytes::of(root, f.encoding);
  };
  // Both fast paths need the library's own subject check; without one the second parse would
  // find nothing to use.
  const bool fast_paths = out.check != nullptr && ONIGENC_MBC_MINLEN(encoding) == 1;
  const TreeReader reader = fast_paths ? static_cast<TreeReader>(read) : nullptr;
  const int result = compile(pattern, encoding, out.regex, message, reader, &facts);
  if (code != nullptr) *code = result;
  if (result == ONIG_NORMAL) return true;
  out.literals = RequiredLiterals{};
  out.starts = nullptr;
  return false;
}

PatternCache::~PatternCache() = default;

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
    if (slot.hash == hash && slot.entry->encoding == encoding && slot.entry->pattern == pattern)
      return slot.entry;
  }
}

const CompiledPattern* PatternCache::find(std::string_view pattern, OnigEncoding encoding,
                                          ErrorText& message) noexcept {
  if (last_ != nullptr && last_->encoding == encoding && last_->pattern == pattern)
    return &last_->compiled;
  if (alone_ != nullptr && alone_->encoding == encoding && alone_->pattern == pattern) {
    last_ = alone_.get();
    return &last_->compiled;
  }
  const std::uint64_t hash = hash_of(pattern, encoding);
  if (Entry* found = lookup(hash, pattern, encoding)) {
    last_ = found;
    return &found->compiled;
  }
  try {
    ++compiles_;
    return compile_new(pattern, encoding, hash, message);
  } catch (const std::bad_alloc&) {
    std::snprintf(message, sizeof message, "out of memory");
    return nullptr;
  }
}

const CompiledPattern* PatternCache::compile_new(std::string_view pattern, OnigEncoding encoding,
                                                 std::uint64_t hash, ErrorText& message) {
  // What a pattern holds is known only once it is compiled, so whether it is kept is decided
  // after. Until then the entry names no encoding, so that nothing finds a half-made entry.
  std::unique_ptr<Entry> entry = spare_ ? std::move(spare_) : std::make_unique<Entry>();
  entry->pattern.assign(pattern);
  entry->encoding = nullptr;
  entry->hash = hash;
  ChargeTo statement(group_);
  int code = ONIG_NORMAL;
  bool compiled = compile_pattern(pattern, encoding, entry->compiled, message, &code);
  if (!compiled && (code == kStatementMemoryOver || code == kServerMemoryOver) &&
      (alone_ != nullptr || !entries_.empty())) {
    let_go_of_everything();
    ++compiles_;
    compiled = compile_pattern(pattern, encoding, entry->compiled, message, &code);
  }
  if (!compiled) {
    spare_ = std::move(entry);
    return nullptr;
  }
  entry->encoding = encoding;
  entry->charge = regex_bytes(entry->compiled) + sizeof(Entry) + entry->pattern.capacity() +
                  (entry->compiled.starts ? sizeof(StartBytes) : 0);
  const bool keep =
      entry->charge <= kMaxEntryBytes && (!full_for(entry->charge) || seen_before(hash));
  if (!keep) return hold_alone(std::move(entry));
  return add(std::move(entry));
}

const CompiledPattern* PatternCache::hold_alone(std::unique_ptr<Entry> entry) noexcept {
  if (alone_ != nullptr) {
    if (last_ == alone_.get()) last_ = nullptr;
    alone_->compiled = CompiledPattern{};
    spare_ = std::move(alone_);
  }
  alone_ = std::move(entry);
  last_ = alone_.get();
  return &last_->compiled;
}

void PatternCache::let_go_of_everything() noexcept {
  alone_.reset();
  entries_.clear();
  if (slot_mask_ != 0) std::fill(slots_.get(), slots_.get() + slot_mask_ + 1, Slot{0, nullptr});
  last_ = nullptr;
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

const CompiledPattern* PatternCache::add(std::unique_ptr<Entry> entry) {
  make_room(entry->charge);
  // Both may throw; making room in both first means an entry is never indexed without being owned.
  if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.empty() ? 64 : 2 * entries_.size());
  if (2 * (entries_.size() + 1) > slot_mask_ + 1) grow_index();
  index_insert(entry.get());
  charged_ += entry->charge;
  last_ = entry.get();
  entries_.push_back(std::move(entry));
  return &last_->compiled;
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
  if (last_ == victim) last_ = nullptr;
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
