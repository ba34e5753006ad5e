// A compile's arena: where the blocks under kMapFrom that Oniguruma asks for during one compile
// come from, and the header every block the library hands Oniguruma starts with. Only the memory
// accounting (pattern_memory.cc) uses it; it charges the arena's chunks before it asks for them.
#ifndef ZELVORA_ARENA_H
#define ZELVORA_ARENA_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mappings.h"

namespace zelvora_impl {

// Every block starts with its size and a word whose meaning depends on where the block lives: for
// a block mapped on its own, its place in the compile's table of blocks; for a block in a
// compile's arena, that arena's name (free: the next free block of its class); for a heap block,
// nothing. 16 bytes, so that what Oniguruma gets keeps malloc's alignment.
struct alignas(16) Header {
  std::size_t size;  // what Oniguruma asked for, with kMapped or kInArena
  std::uintptr_t slot;
};
constexpr std::size_t kHeader = sizeof(Header);
static_assert(kHeader == 16);
// Far above anything a bounded compile asks for; keeps the sums below from overflowing.
constexpr std::size_t kMaxBlock = std::size_t{1} << 40;
constexpr std::size_t kMapped = std::size_t{1} << 63;
constexpr std::size_t kInArena = std::size_t{1} << 62;
constexpr std::size_t kFreed = std::size_t{1} << 61;  // in an arena, on its free list
constexpr std::size_t kKinds = kMapped | kInArena | kFreed;

// The block's own bytes, of whatever kind.
inline std::size_t size_of(const Header* h) noexcept { return h->size & ~kKinds; }

inline void* body_of(void* raw) noexcept { return static_cast<unsigned char*>(raw) + kHeader; }

// Where a compile's blocks come from.
//
// Blocks of 64 KB and more are mapped on their own and unmapped when freed. (From 16 KB, a
// program that grew through 16 and 32 KB was mapped, moved and faulted in anew at each step.)
// Smaller ones (a case-folded class's ranges take 28 KB) come from the compile's own arena:
// chunks for it alone, which go with the compiled pattern and are given back whole when it is
// freed. A block the
// compile frees is kept on the arena's list for its size and given to the next block of that size
// the compile asks for; a block the pattern frees when it is freed is simply left in its chunk.
//
// So nothing a pattern holds is in the server's heap. glibc gives each server thread an arena of
// its own, reuses memory freed in an arena only for that arena's threads, and cannot give back
// pages that a few small blocks still pin: with 64 connections compiling at once it grew the
// server half as large again as the patterns it held at the peak, and kept some of that after.
// What a pattern is charged is now its chunks and its mapped blocks, the memory it holds exactly.
constexpr std::size_t kMapFrom = 64 * 1024;

// An arena's block sizes, header included: 16-byte steps to 512 bytes, then four steps to each
// power of two, so that a buffer Oniguruma grows by doubling finds, on the next class it builds,
// the blocks the last one let go of.
constexpr std::size_t kSmallClasses = 32;
constexpr std::size_t kClasses = kSmallClasses + 4 * 7;  // to 64 KB

struct SizeClass {
  std::size_t index;
  std::size_t bytes;
};

inline SizeClass class_of(std::size_t need) noexcept {
  if (need <= 512) {
    const std::size_t bytes = need < 16 ? 16 : (need + 15) & ~std::size_t{15};
    return {bytes / 16 - 1, bytes};
  }
  const unsigned top = 63 - static_cast<unsigned>(__builtin_clzll(need - 1));  // 2^top < need
  const std::size_t quarter = std::size_t{1} << (top - 2);
  const std::size_t bytes = (need + quarter - 1) & ~(quarter - 1);
  return {kSmallClasses + (top - 9) * 4 + (bytes >> (top - 2)) - 5, bytes};
}

// The start of every chunk of an arena. Its blocks follow it back to back, each as long as its
// class, up to `used`.
struct alignas(16) Chunk {
  Chunk* next;
  std::size_t length;
  unsigned char* used;
};

// An arena's first three chunks come from the heap, 1, 1 and 2 KB, where short patterns fit whole
// now that their parse trees are elsewhere: `timeout`, `^ERROR` and a four-word alternation keep
// 1 KB, `\p{Katakana}+` and `(?i)error` 2 KB (a thousand such in a cache hold 1 to 2 MB, not 4 MB
// in pages of their own). glibc reuses chunks of those sizes as they are, and each new pattern's
// fresh memory, whose pages fault in, is half what 2 KB chunks made it. Further chunks are pages,
// doubling from one to 2 MB, and are at least large enough for the block that asks for one; new
// ones up to 256 KB are cut from a larger mapping (PageRegion, mappings.h). (Fewer, larger chunks
// mean fewer mappings made and unmapped, which every thread of the server waits for; the unused
// end of the last one is given back when the compile ends.)
// Larger heap chunks make a new pattern cheaper (a 4 KB one after these took 48 nested groups from
// 1.57 to 1.04 times a bare compile), but glibc keeps what many threads free: after 64
// connections at once (`tests/stress/pattern_memory.py --connections 64 --rows 45`) the server
// kept 76 MB with it, and 225 MB with heap chunks up to 16 KB, against 41 MB with these.
constexpr std::size_t kHeapChunks[] = {1024, 1024, 2048};
constexpr std::size_t kLargestHeapChunk = 2048;
const std::size_t kFirstChunk = kPage > 4096 ? kPage : 4096;
constexpr unsigned kChunkSizes = 10;

inline bool from_heap(std::size_t length) noexcept { return length <= kLargestHeapChunk; }

inline std::size_t chunk_length(std::size_t taken, std::size_t need) noexcept {
  constexpr std::size_t kHeapSteps = sizeof kHeapChunks / sizeof kHeapChunks[0];
  if (taken < kHeapSteps && need + sizeof(Chunk) <= kHeapChunks[taken]) return kHeapChunks[taken];
  const std::size_t step = taken < kHeapSteps ? 0 : taken - kHeapSteps;
  std::size_t length = kFirstChunk << (step < kChunkSizes - 1 ? step : kChunkSizes - 1);
  while (length < need + sizeof(Chunk)) length *= 2;
  return length;
}

// What a chunk takes from the server: glibc's chunk for a heap one.
inline std::size_t chunk_cost(std::size_t length) noexcept {
  return from_heap(length) ? (length + sizeof(std::size_t) + 15) & ~std::size_t{15} : length;
}

// A chunk of `length` bytes: from the heap, the pool of chunks given back lately, or new pages.
Chunk* take_chunk(std::size_t length) noexcept;
// Gives back a list of chunks (an arena's, or a compiled pattern's).
void give_back_chunks(Chunk* c) noexcept;
// Unmaps the chunks the pool keeps and the pages not yet cut for new ones.
void drain_chunk_pool() noexcept;
// Unmaps the chunks the pool keeps past its first 8 MB; returns their bytes. The memory
// accounting calls it before it refuses a compile or a search for the server's bound, and the
// last statement to end calls it (statements.h).
std::size_t trim_chunk_pool() noexcept;
// What the pool keeps now, and what of it is charged to the server's bound.
std::size_t kept_chunk_bytes() noexcept;
std::size_t charged_chunk_bytes() noexcept;
// What the pool keeps for good, charged to nobody.
constexpr std::size_t kChunksKeptForGood = std::size_t{8} << 20;

// The server's bound, as the memory accounting keeps it (pattern_memory.cc): what the pool keeps
// past its first 8 MB is charged to it, and refused where it has no room.
bool charge_to_server(std::size_t bytes) noexcept;
void uncharge_from_server(std::size_t bytes) noexcept;

// One compile's arena: its chunks, the free room in the newest, and the blocks freed, by class.
// Plain data, reset by open(). A class's list is read only while its bit in `listed` is set, so
// that opening an arena clears one word rather than the 52 lists.
struct Arena {
  static_assert(kClasses <= 64);
  Chunk* chunks = nullptr;
  std::uintptr_t name = 0;  // in its blocks' headers: the first chunk's address
  unsigned char* bump = nullptr;
  unsigned char* bump_end = nullptr;
  std::size_t chunks_taken = 0;
  std::size_t cost = 0;      // what its chunks take from the server (chunk_cost())
  std::uint64_t listed = 0;  // the classes whose free list holds a block
  Chunk* lent = nullptr;     // the chunk lend() gave it, last in `chunks`
  Header* free_blocks[kClasses];  // read only where `listed` says

  void open() noexcept {
    chunks = nullptr;
    name = 0;
    bump = bump_end = nullptr;
    chunks_taken = 0;
    cost = 0;
    listed = 0;
    lent = nullptr;
  }

  Header* first_free(std::size_t index) const noexcept {
    return (listed >> index & 1) != 0 ? free_blocks[index] : nullptr;
  }

  // The length of the chunk a block of `cls` needs when the arena has no room for it, else 0.
  std::size_t chunk_needed(const SizeClass& cls) const noexcept {
    if (first_free(cls.index) != nullptr || static_cast<std::size_t>(bump_end - bump) >= cls.bytes)
      return 0;
    return chunk_length(chunks_taken, cls.bytes);
  }

  // Adds a chunk of `length` bytes (chunk_needed()'s); false when none can be had.
  bool add_chunk(std::size_t length) noexcept;
  // Adds `buffer` as the arena's first chunk: memory the arena does not own, take or give back.
  void lend(void* buffer, std::size_t length) noexcept;

  // A block of `size` bytes of class `cls`, which chunk_needed() has found room for.
  void* block(const SizeClass& cls, std::size_t size, bool zeroed) noexcept {
    Header* h = first_free(cls.index);
    if (h != nullptr) {
      free_blocks[cls.index] = reinterpret_cast<Header*>(h->slot);
      if (free_blocks[cls.index] == nullptr) listed &= ~(std::uint64_t{1} << cls.index);
    } else {
      h = reinterpret_cast<Header*>(bump);
      bump += cls.bytes;
    }
    h->size = size | kInArena;
    h->slot = name;
    void* body = body_of(h);
    if (zeroed) std::memset(body, 0, size);
    return body;
  }

  bool holds(const Header* h) const noexcept { return (h->size & kInArena) != 0 && h->slot == name; }

  void free_block(Header* h) noexcept {
    const SizeClass cls = class_of(size_of(h) + kHeader);
    h->size |= kFreed;
    h->slot = reinterpret_cast<std::uintptr_t>(first_free(cls.index));
    free_blocks[cls.index] = h;
    listed |= std::uint64_t{1} << cls.index;
  }

  // Once the compile is done: gives the pages that hold no block the pattern keeps back to the
  // system, and returns their bytes.
  std::size_t give_back_free_pages() noexcept;

  // The chunks, for the compiled pattern to keep; the arena holds none after.
  Chunk* release() noexcept {
    if (chunks != nullptr) chunks->used = bump;
    Chunk* c = chunks;
    chunks = nullptr;
    name = 0;
    return c;
  }
};

}  // namespace zelvora_impl

#endif
