#include "pattern_memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <setjmp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "onig.h"

namespace zelvora_impl {
namespace {

constexpr std::size_t kMB = std::size_t{1} << 20;

std::atomic<std::size_t> statement_limit{std::size_t{ZELVORA_STATEMENT_PATTERN_MEMORY_MB} * kMB};
std::atomic<std::size_t> process_limit{std::size_t{ZELVORA_MAX_PATTERN_MEMORY_MB} * kMB};
std::atomic<std::size_t> process_total{0};

// Every block starts with its size and, while the compile that allocated it runs, its place in
// that compile's table of blocks. 16 bytes, so that what Oniguruma gets keeps malloc's alignment.
struct alignas(16) Header {
  std::size_t size;
  std::size_t slot;  // meaningful only while the compile's table holds the block there
};
constexpr std::size_t kHeader = sizeof(Header);
static_assert(kHeader == 16);
// Far above anything a bounded compile asks for; keeps the sums below from overflowing.
constexpr std::size_t kMaxBlock = std::size_t{1} << 40;

// What a block of `size` takes from the heap: the header and glibc's own chunk overhead and
// rounding, so that a charge is what the heap really gives up for the pattern (other allocators
// round differently, by a few bytes a block).
constexpr std::size_t block_bytes(std::size_t size) noexcept {
  const std::size_t chunk = (size + kHeader + sizeof(std::size_t) + 15) & ~std::size_t{15};
  return chunk < 32 ? 32 : chunk;
}

// A compile takes its share of the process total in steps of this much, so that compiles on many
// threads do not all write one counter on every allocation; the total is over what is really
// allocated by at most a step for each compile running.
constexpr std::size_t kReserveStep = 256 * 1024;

// Blocks an ordinary compile has alive at once fit in the account itself; more go to the heap.
constexpr std::size_t kInlineBlocks = 64;

// The account of the compile running on this thread. Plain data, so that the thread needs no
// destructor for it (the server may unload the library while its threads live on).
//
// A block refused (or one that malloc cannot give) does not return NULL into Oniguruma: its
// out-of-memory paths are seldom taken and some are wrong (6.9.8's case fold of a class ignores a
// failed range and then writes through the null buffer, which crashed). The compile is abandoned
// instead: `escape` jumps back to CompileAccount::run(), which frees every block still in the
// table. A compile writes nothing outside its own blocks (Oniguruma is initialised before, and
// its global tables are only read), so nothing of it is left.
struct Account {
  bool open = false;
  jmp_buf* escape = nullptr;
  std::int64_t net = 0;       // allocated minus freed since it opened, by block_bytes()
  std::int64_t limit = 0;     // net may grow to this before admit() looks at the bounds
  std::int64_t peak = 0;      // the most `net` was
  std::size_t reserved = 0;   // taken from process_total
  std::size_t room = 0;       // the statement's bound less what the statement held at the start
  int refusal = 0;
  MemoryGroup* group = nullptr;
  // The blocks alive that the compile allocated, each knowing its slot.
  Header** blocks = nullptr;  // inline_blocks, or a larger array from malloc
  std::size_t count = 0;
  std::size_t capacity = 0;
  Header* inline_blocks[kInlineBlocks] = {};
};
thread_local Account account;
thread_local MemoryGroup* charge_group = nullptr;
thread_local std::size_t last_peak = 0;

void open_account(Account& a, MemoryGroup* group, std::size_t room) noexcept {
  a.open = true;
  a.escape = nullptr;
  a.net = 0;
  a.limit = 0;
  a.peak = 0;
  a.reserved = 0;
  a.room = room;
  a.refusal = 0;
  a.group = group;
  a.blocks = a.inline_blocks;
  a.count = 0;
  a.capacity = kInlineBlocks;
}

void close_account(Account& a) noexcept {
  if (a.blocks != a.inline_blocks) std::free(a.blocks);
  a.blocks = nullptr;
  a.count = a.capacity = 0;
  a.open = false;
  a.escape = nullptr;
  a.group = nullptr;
}

bool reserve(std::size_t bytes) noexcept {
  const std::size_t limit = process_limit.load(std::memory_order_relaxed);
  std::size_t total = process_total.load(std::memory_order_relaxed);
  do {
    if (total + bytes > limit) return false;
  } while (!process_total.compare_exchange_weak(total, total + bytes, std::memory_order_relaxed));
  return true;
}

// Past `limit`: the bounds are checked, and more of the process total is reserved.
__attribute__((noinline)) bool admit_more(Account& a, std::int64_t net) noexcept {
  if (net > static_cast<std::int64_t>(a.room)) {
    a.refusal = kStatementMemoryOver;
    return false;
  }
  if (net > static_cast<std::int64_t>(a.reserved)) {
    const std::size_t need = static_cast<std::size_t>(net) - a.reserved;
    std::size_t step = need > kReserveStep ? need : kReserveStep;
    if (!reserve(step)) {
      step = need;
      if (!reserve(step)) {
        a.refusal = kServerMemoryOver;
        return false;
      }
    }
    a.reserved += step;
  }
  a.limit = static_cast<std::int64_t>(a.reserved < a.room ? a.reserved : a.room);
  return true;
}

inline bool admit(Account& a, std::size_t cost) noexcept {
  const std::int64_t net = a.net + static_cast<std::int64_t>(cost);
  if (net > a.limit && !admit_more(a, net)) return false;
  a.net = net;
  if (net > a.peak) a.peak = net;
  return true;
}

Header* header_of(void* block) noexcept {
  return reinterpret_cast<Header*>(static_cast<unsigned char*>(block) - kHeader);
}

__attribute__((noinline)) bool grow_table(Account& a) noexcept {
  const std::size_t capacity = 2 * a.capacity;
  auto* grown = static_cast<Header**>(std::malloc(capacity * sizeof(Header*)));
  if (grown == nullptr) return false;
  std::memcpy(grown, a.blocks, a.count * sizeof(Header*));
  if (a.blocks != a.inline_blocks) std::free(a.blocks);
  a.blocks = grown;
  a.capacity = capacity;
  return true;
}

inline bool track(Account& a, Header* h) noexcept {
  if (a.count == a.capacity && !grow_table(a)) return false;
  h->slot = a.count;
  a.blocks[a.count++] = h;
  return true;
}

inline bool tracked(const Account& a, const Header* h) noexcept {
  return a.open && h->slot < a.count && a.blocks[h->slot] == h;
}

inline void untrack(Account& a, Header* h) noexcept {
  Header* last = a.blocks[--a.count];
  a.blocks[h->slot] = last;
  last->slot = h->slot;
}

// Called where a block cannot be had: leaves the compile for good when it can be left.
void* no_block(Account& a, int why) noexcept {
  if (a.refusal == 0) a.refusal = why;
  if (a.escape != nullptr) longjmp(*a.escape, 1);
  return nullptr;
}

void* body_of(void* raw) noexcept { return static_cast<unsigned char*>(raw) + kHeader; }

// Large blocks of a compile (a case-folded class's ranges take 28 KB in UTF-8) are mapped on their
// own, not taken from the heap. glibc gives each server thread an arena of its own and reuses
// memory freed in one arena only for that arena's threads, so with many connections compiling at
// once the heap had grown to nearly twice what patterns held at the peak, and kept most of it
// afterwards (malloc_trim cannot give back pages that a few small blocks still pin). A mapping is
// given back whole when its block is freed.
constexpr std::size_t kMapFrom = 16 * 1024;
constexpr std::size_t kMapped = std::size_t{1} << 63;  // in Header::size
const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

std::size_t map_length(std::size_t size) noexcept {
  return (size + kHeader + kPage - 1) & ~(kPage - 1);
}

void* map_block(std::size_t size) noexcept {
  void* p = mmap(nullptr, map_length(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

Header* remap_block(Header* h, std::size_t old_length, std::size_t new_length) noexcept {
  void* p = mremap(h, old_length, new_length, MREMAP_MAYMOVE);
  return p == MAP_FAILED ? nullptr : static_cast<Header*>(p);
}

std::size_t cost_of(const Header* h) noexcept {
  return (h->size & kMapped) != 0 ? map_length(h->size & ~kMapped) : block_bytes(h->size);
}

void release(Header* h) noexcept {
  if ((h->size & kMapped) != 0) munmap(h, map_length(h->size & ~kMapped));
  else std::free(h);
}

// The statements running now; rarely more than the connections.
std::mutex registry_lock;
MemoryGroup* registry = nullptr;

}  // namespace
}  // namespace zelvora_impl

// Oniguruma's xmalloc, xrealloc, xcalloc and xfree
// (third_party/oniguruma-allocation-account.patch).
extern "C" {

namespace {

void* allocate(std::size_t size, bool zeroed) noexcept {
  using namespace zelvora_impl;
  Account& a = account;
  if (size > kMaxBlock) return a.open ? no_block(a, ONIGERR_MEMORY) : nullptr;
  const bool map = a.open && size + kHeader >= kMapFrom;
  const std::size_t cost = map ? map_length(size) : block_bytes(size);
  if (a.open && !admit(a, cost)) return no_block(a, a.refusal);
  void* raw = map ? map_block(size)
                  : (zeroed ? std::calloc(1, size + kHeader) : std::malloc(size + kHeader));
  if (raw == nullptr) {
    if (!a.open) return nullptr;
    a.net -= static_cast<std::int64_t>(cost);
    return no_block(a, ONIGERR_MEMORY);
  }
  auto* h = static_cast<Header*>(raw);
  h->size = map ? size | kMapped : size;
  h->slot = ~std::size_t{0};
  if (a.open && !track(a, h)) {
    release(h);
    a.net -= static_cast<std::int64_t>(cost);
    return no_block(a, ONIGERR_MEMORY);
  }
  return body_of(raw);
}

// Moves a block to memory of the other kind (heap or mapped), copying what both can hold.
zelvora_impl::Header* move_block(zelvora_impl::Header* h, std::size_t size, bool map) noexcept {
  using namespace zelvora_impl;
  auto* moved = static_cast<Header*>(map ? map_block(size) : std::malloc(size + kHeader));
  if (moved == nullptr) return nullptr;
  const std::size_t old_size = h->size & ~kMapped;
  std::memcpy(moved, h, kHeader + (old_size < size ? old_size : size));
  release(h);
  return moved;
}

}  // namespace

__attribute__((visibility("hidden"))) void* zelvora_onig_malloc(std::size_t size) noexcept {
  return allocate(size, false);
}

__attribute__((visibility("hidden"))) void* zelvora_onig_calloc(std::size_t count,
                                                                std::size_t size) noexcept {
  using namespace zelvora_impl;
  if (size != 0 && count > kMaxBlock / size) return allocate(kMaxBlock + 1, true);
  return allocate(count * size, true);
}

__attribute__((visibility("hidden"))) void zelvora_onig_free(void* block) noexcept {
  using namespace zelvora_impl;
  if (block == nullptr) return;
  Header* h = header_of(block);
  Account& a = account;
  if (a.open) a.net -= static_cast<std::int64_t>(cost_of(h));
  if (tracked(a, h)) untrack(a, h);
  release(h);
}

__attribute__((visibility("hidden"))) void* zelvora_onig_realloc(void* block,
                                                                 std::size_t size) noexcept {
  using namespace zelvora_impl;
  if (block == nullptr) return allocate(size, false);
  Account& a = account;
  if (size > kMaxBlock) return a.open ? no_block(a, ONIGERR_MEMORY) : nullptr;
  Header* h = header_of(block);
  const bool was_mapped = (h->size & kMapped) != 0;
  // A mapped block stays mapped; a heap block is mapped once it grows large during a compile.
  const bool map = was_mapped || (a.open && size + kHeader >= kMapFrom);
  const std::size_t old_cost = cost_of(h);
  const std::size_t new_cost = map ? map_length(size) : block_bytes(size);
  const bool grows = new_cost > old_cost;
  if (a.open && grows && !admit(a, new_cost - old_cost)) return no_block(a, a.refusal);
  const bool was_tracked = tracked(a, h);
  Header* moved;
  if (map && was_mapped) {
    moved = old_cost == new_cost ? h : remap_block(h, old_cost, new_cost);
  } else if (map) {
    moved = move_block(h, size, true);
  } else {
    moved = static_cast<Header*>(std::realloc(h, size + kHeader));
  }
  if (moved == nullptr) {
    // The old block is still whole, in its slot.
    if (!a.open) return nullptr;
    if (grows) a.net -= static_cast<std::int64_t>(new_cost - old_cost);
    return no_block(a, ONIGERR_MEMORY);
  }
  if (a.open && !grows) a.net -= static_cast<std::int64_t>(old_cost - new_cost);
  moved->size = map ? size | kMapped : size;
  if (was_tracked) a.blocks[moved->slot] = moved;
  return body_of(moved);
}

}  // extern "C"

namespace zelvora_impl {

MemoryGroup* join_statement() noexcept {
  const unsigned long self = static_cast<unsigned long>(pthread_self());
  std::lock_guard<std::mutex> hold(registry_lock);
  for (MemoryGroup* g = registry; g != nullptr; g = g->next) {
    if (g->owner == self) {
      ++g->members;
      return g;
    }
  }
  auto* g = new (std::nothrow) MemoryGroup;
  if (g == nullptr) return nullptr;
  g->members = 1;
  g->owner = self;
  g->next = registry;
  if (registry != nullptr) registry->prev = g;
  registry = g;
  return g;
}

void leave_statement(MemoryGroup* group) noexcept {
  if (group == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(registry_lock);
    if (--group->members > 0) return;
    if (group->prev != nullptr) group->prev->next = group->next;
    else registry = group->next;
    if (group->next != nullptr) group->next->prev = group->prev;
  }
  // glibc keeps freed memory in its arenas, so without this a statement that compiled a few
  // hundred MB of patterns left the server that much larger after it ended (and the next one
  // grew it further, in pieces it could not reuse).
  const bool trim = group->freed.load(std::memory_order_relaxed) >= kTrimAfterBytes;
  delete group;
  if (trim) malloc_trim(0);
}

ChargeTo::ChargeTo(MemoryGroup* group) noexcept : saved_(charge_group) { charge_group = group; }

ChargeTo::~ChargeTo() { charge_group = saved_; }

void PatternCharge::give_back() const noexcept {
  if (bytes == 0) return;
  process_total.fetch_sub(bytes, std::memory_order_relaxed);
  if (group != nullptr) {
    group->bytes.fetch_sub(bytes, std::memory_order_relaxed);
    group->freed.fetch_add(bytes, std::memory_order_relaxed);
  }
}

CompileAccount::CompileAccount() noexcept {
  Account& a = account;
  MemoryGroup* group = charge_group;
  const std::size_t limit = statement_limit.load(std::memory_order_relaxed);
  const std::size_t held = group != nullptr ? group->bytes.load(std::memory_order_relaxed) : 0;
  open_account(a, group, held < limit ? limit - held : 0);
}

CompileAccount::~CompileAccount() {
  if (!open_) return;
  Account& a = account;
  process_total.fetch_sub(a.reserved, std::memory_order_relaxed);
  close_account(a);
}

PatternCharge CompileAccount::keep() noexcept {
  Account& a = account;
  const std::size_t kept = a.net > 0 ? static_cast<std::size_t>(a.net) : 0;
  // What the compile kept is within what it reserved; the rest goes back.
  process_total.fetch_sub(a.reserved - kept, std::memory_order_relaxed);
  if (a.group != nullptr) a.group->bytes.fetch_add(kept, std::memory_order_relaxed);
  PatternCharge charge{a.group, kept};
  last_peak = static_cast<std::size_t>(a.peak);
  close_account(a);
  open_ = false;
  return charge;
}

int CompileAccount::refusal() const noexcept { return open_ ? account.refusal : 0; }

bool CompileAccount::run(void (*fn)(void*), void* arg) noexcept {
  Account& a = account;
  jmp_buf escape;
  if (setjmp(escape) == 0) {
    a.escape = &escape;
    fn(arg);
    a.escape = nullptr;
    return true;
  }
  // Abandoned: what the compile allocated is freed here, outside the account, whose figures no
  // longer matter (the destructor gives back all it reserved).
  a.escape = nullptr;
  for (std::size_t i = 0; i < a.count; ++i) release(a.blocks[i]);
  a.count = 0;
  return false;
}

std::size_t last_compile_peak() noexcept { return last_peak; }

std::size_t statement_bound() noexcept { return statement_limit.load(std::memory_order_relaxed); }

std::size_t process_bound() noexcept { return process_limit.load(std::memory_order_relaxed); }

std::size_t process_bytes() noexcept { return process_total.load(std::memory_order_relaxed); }

void set_bounds_for_testing(std::size_t statement, std::size_t process) noexcept {
  constexpr std::size_t kStatement = std::size_t{ZELVORA_STATEMENT_PATTERN_MEMORY_MB} * kMB;
  constexpr std::size_t kProcess = std::size_t{ZELVORA_MAX_PATTERN_MEMORY_MB} * kMB;
  statement_limit = statement != 0 ? statement : kStatement;
  process_limit = process != 0 ? process : kProcess;
}

std::size_t cache_share(const MemoryGroup* group, std::size_t own) noexcept {
  const std::size_t share = statement_bound() / 4 * 3;
  if (group == nullptr) return share;
  const std::size_t held = group->bytes.load(std::memory_order_relaxed);
  const std::size_t others = held > own ? held - own : 0;
  return others < share ? share - others : 0;
}

std::string_view memory_refusal_text(char* out, std::size_t size, int code) noexcept {
  const bool statement = code == kStatementMemoryOver;
  const std::size_t bound = statement ? statement_bound() : process_bound();
  const char* whose = statement ? "the statement's patterns" : "the server's zelvora patterns";
  int n;
  if (bound % kMB == 0) {
    n = std::snprintf(out, size, "zelvora(): %s would take over %zu MB.", whose, bound / kMB);
  } else {
    n = std::snprintf(out, size, "zelvora(): %s would take over %zu bytes.", whose, bound);
  }
  if (n < 0) n = 0;
  return {out, static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1};
}

}  // namespace zelvora_impl
