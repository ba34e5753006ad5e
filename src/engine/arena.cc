#include "arena.h"

#include <sys/mman.h>

#include <cstdlib>

#include "pattern_memory.h"
#include "statements.h"

namespace zelvora_impl {
namespace {

// Page chunks given back by compiles and freed patterns. 8 MB are kept for good, charged to
// nobody, so that a short compile maps nothing and the most costly ones (118 case-insensitive
// `[\w]`, 14 MB at their peak) find half of theirs faulted in already. While a statement runs, up
// to a statement's bound more is kept, charged to the server's bound: a cache that lets go of
// patterns as it takes new ones, and a statement that starts while others run, find their chunks
// faulted in, as glibc's heap keeps what a bare compile frees (`\R` repeated cost 1.23 times a
// bare compile, with 20 of a pattern's pages faulted in anew, and 0.87 with this). When the last
// statement ends, what is past 8 MB is unmapped (statements.cc). Heap chunks are left to glibc:
// pooled here too, they made every short compile take a lock that all threads share, and what
// they kept glibc could not reuse for the rest of the process, whose own blocks then faulted in
// new pages (a bare compile in the same process took 1.1-1.5 times as long).
static_assert(kChunkSizes == kPoolClasses);
constexpr std::size_t kKeptWhileBusy = std::size_t{ZELVORA_STATEMENT_PATTERN_MEMORY_MB} << 20;
bool charge_spare(std::size_t bytes) noexcept {
  return statements_running() && charge_to_server(bytes);
}
MappingPool chunk_pool{kFirstChunk, kChunksKeptForGood, kChunksKeptForGood + kKeptWhileBusy,
                       {charge_spare, uncharge_from_server}};
// New chunks of up to 256 KB are cut from 4 MB mappings, 64 KB faulted in ahead.
PageRegion chunk_pages{std::size_t{4} << 20, std::size_t{256} << 10, std::size_t{64} << 10};

}  // namespace

Chunk* take_chunk(std::size_t length) noexcept {
  if (from_heap(length)) return static_cast<Chunk*>(std::malloc(length));
  if (void* c = chunk_pool.take(length)) return static_cast<Chunk*>(c);
  return static_cast<Chunk*>(chunk_pages.take(length));
}

void give_back_chunks(Chunk* c) noexcept {
  while (c != nullptr) {
    Chunk* next = c->next;
    if (from_heap(c->length)) std::free(c);
    else chunk_pool.give(c, c->length);
    c = next;
  }
}

void drain_chunk_pool() noexcept {
  chunk_pool.drain();
  chunk_pages.drain();
}

std::size_t trim_chunk_pool() noexcept { return chunk_pool.trim(); }

std::size_t kept_chunk_bytes() noexcept { return chunk_pool.bytes(); }

std::size_t charged_chunk_bytes() noexcept { return chunk_pool.charged(); }

void Arena::lend(void* buffer, std::size_t length) noexcept {
  auto* c = static_cast<Chunk*>(buffer);
  c->next = nullptr;
  c->length = length;
  c->used = nullptr;
  chunks = c;
  lent = c;
  name = reinterpret_cast<std::uintptr_t>(c);
  bump = reinterpret_cast<unsigned char*>(c) + sizeof(Chunk);
  bump_end = reinterpret_cast<unsigned char*>(c) + length;
  ++chunks_taken;
}

bool Arena::add_chunk(std::size_t length) noexcept {
  auto* c = take_chunk(length);
  if (c == nullptr) return false;
  if (chunks != nullptr) chunks->used = bump;
  c->next = chunks;
  c->length = length;
  c->used = nullptr;
  chunks = c;
  if (name == 0) name = reinterpret_cast<std::uintptr_t>(c);
  bump = reinterpret_cast<unsigned char*>(c) + sizeof(Chunk);
  bump_end = reinterpret_cast<unsigned char*>(c) + length;
  ++chunks_taken;
  cost += chunk_cost(length);
  return true;
}

namespace {

// Once the compile is done, the pages of its arena that hold no block the pattern keeps (its
// parse tree's, freed at the end, and the unused end of each chunk) go back to the system, and
// the pattern is not charged for them. Returns their bytes. Runs of free pages between kept
// blocks go back only from kLeastRelease up (each is a system call), and are charged otherwise.
constexpr std::size_t kLeastRelease = 16 * 1024;

}  // namespace

std::size_t Arena::give_back_free_pages() noexcept {
  if (chunks == nullptr) return 0;
  chunks->used = bump;
  if (chunks_taken == 1 && chunks->length <= kPage) return 0;
  std::size_t released = 0;
  const auto release = [&](unsigned char* from, unsigned char* to, std::size_t least) {
    const auto page = static_cast<std::uintptr_t>(kPage);
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(from) + page - 1) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(to) & ~(page - 1);
    if (end <= start || end - start < least) return;
    if (madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0)
      released += end - start;
  };
  for (Chunk* c = chunks; c != nullptr; c = c->next) {
    if (from_heap(c->length)) continue;  // a heap block: not ours to hand back by the page
    unsigned char* p = reinterpret_cast<unsigned char*>(c) + sizeof(Chunk);
    unsigned char* free_from = nullptr;  // the start of the run of free blocks that p is in
    while (p < c->used) {
      const auto* h = reinterpret_cast<const Header*>(p);
      const bool freed = (h->size & kFreed) != 0;
      if (freed && free_from == nullptr) free_from = p;
      if (!freed && free_from != nullptr) {
        release(free_from, p, kLeastRelease);
        free_from = nullptr;
      }
      p += class_of(size_of(h) + kHeader).bytes;
    }
    release(free_from != nullptr ? free_from : c->used, reinterpret_cast<unsigned char*>(c) + c->length,
            0);
  }
  return released;
}

}  // namespace zelvora_impl
