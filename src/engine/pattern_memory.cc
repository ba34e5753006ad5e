#include "pattern_memory.h"

#include <sys/mman.h>
#include <setjmp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "arena.h"
#include "mappings.h"
#include "onig.h"
#include "work_clock.h"

namespace zelvora_impl {
namespace {

constexpr std::size_t kMB = std::size_t{1} << 20;

std::atomic<std::size_t> statement_limit{std::size_t{ZELVORA_STATEMENT_PATTERN_MEMORY_MB} * kMB};
std::atomic<std::size_t> process_limit{std::size_t{ZELVORA_MAX_PATTERN_MEMORY_MB} * kMB};
std::atomic<std::size_t> process_total{0};


// A compile takes its share of the process total in steps of this much, so that compiles on many
// threads do not all write one counter on every allocation; the total is over what is really
// allocated by at most a step for each compile running.
constexpr std::size_t kReserveStep = 256 * 1024;


std::size_t map_length(std::size_t size) noexcept {
  return (size + kHeader + kPage - 1) & ~(kPage - 1);
}

Header* remap_block(Header* h, std::size_t old_length, std::size_t new_length) noexcept {
  before_waiting();
  void* p = mremap(h, old_length, new_length, MREMAP_MAYMOVE);
  return p == MAP_FAILED ? nullptr : static_cast<Header*>(p);
}




// Match stacks of searches, 64 KB to 32 MB (kSearchMapFrom in pattern_memory.h): 16 MB at most. A
// row whose stack grows to 4 MB (`(?:a|b)*$` over 64 KB) took 1.8 ms with a fresh mapping each
// time, its pages faulted in anew, and 0.29 ms from the heap, which keeps them. A search takes
// the largest stack kept, so that a row like the last grows within it.
MappingPool stack_pool{kSearchMapFrom, std::size_t{16} << 20};

void drain_pool() noexcept {
  drain_chunk_pool();
  stack_pool.drain();
}

// The pools are unmapped when the server unloads the library.
struct PoolDrain {
  ~PoolDrain() { drain_pool(); }
} pool_drain;

// Mapped blocks an ordinary compile has alive at once fit in the account itself; more go to the
// heap.
constexpr std::size_t kInlineBlocks = 64;

}  // namespace

// The account of the compile running on this thread. Plain data, so that it needs no destructor.
//
// A block refused (or one that cannot be mapped) does not return NULL into Oniguruma: its
// out-of-memory paths are seldom taken and some are wrong (6.9.8's case fold of a class ignores a
// failed range and then writes through the null buffer, which crashed). The compile is abandoned
// instead: `escape` jumps back to CompileAccount::run(), which unmaps every mapped block still in
// the table, and the account's end gives back the arena. A compile writes nothing outside its
// own blocks (Oniguruma is initialised before, and its global tables are only read), so nothing
// of it is left.
struct Account {
  bool open = false;
  jmp_buf* escape = nullptr;
  std::int64_t net = 0;       // the arena's chunks and the mapped blocks alive, in bytes
  std::int64_t limit = 0;     // net may grow to this before admit() looks at the bounds
  std::int64_t peak = 0;      // the most `net` was
  std::size_t reserved = 0;   // taken from process_total
  std::size_t room = 0;       // the statement's bound less what the statement held at the start
  int refusal = 0;
  MemoryGroup* group = nullptr;
  Arena arena;  // opened with the account
  // The parse tree's blocks (zelvora_onig_scratch_malloc()), which the compile frees before it
  // ends: apart from the pattern's, so that its chunks go back whole, to be reused warm by the
  // next compile, and the pattern keeps no page that held only its parse tree.
  Arena scratch;
  std::size_t scratch_live = 0;  // its blocks not freed
  bool scratch_off = false;      // the parse tree's blocks go with the pattern's
  // The mapped blocks alive that the compile allocated, each knowing its slot.
  Header** blocks = nullptr;  // inline_blocks, or a larger array from malloc
  std::size_t count = 0;
  std::size_t capacity = 0;
  Header* inline_blocks[kInlineBlocks];  // read only up to `count`
};

namespace {

// Oniguruma's allocation hooks run for every block, so they reach the open account through a
// pointer in the static TLS block: initial-exec, a load off the thread pointer, where a dlopen()ed
// library's thread-locals otherwise cost a __tls_get_addr call each. An initial-exec module's whole
// TLS block is taken from the little static TLS that glibc keeps spare for such modules, so the
// library's thread-locals are a few words: the account itself is in the CompileAccount.
[[gnu::tls_model("initial-exec")]] thread_local Account* open_one = nullptr;
// What the hooks see outside a compile. Never written: nothing writes to an account not open.
Account none_open;
thread_local MemoryGroup* charge_group = nullptr;
thread_local std::size_t last_peak = 0;

inline Account& current_account() noexcept { return open_one != nullptr ? *open_one : none_open; }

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
  a.arena.open();
  a.scratch.open();
  a.scratch_live = 0;
  a.scratch_off = false;
  a.blocks = a.inline_blocks;
  a.count = 0;
  a.capacity = kInlineBlocks;
  open_one = &a;
}

// Gives back the scratch arena's chunks, but for the one lent to it, which is neither written nor
// read: it may be gone.
void drop_scratch(Account& a) noexcept {
  Chunk* c = a.scratch.chunks;
  while (c != nullptr && c != a.scratch.lent) {
    Chunk* next = c->next;
    c->next = nullptr;
    give_back_chunks(c);
    c = next;
  }
  a.scratch.open();
  a.scratch_live = 0;
}

// Ends the account; its arena, unless a pattern took it, is given back.
void close_account(Account& a) noexcept {
  if (a.blocks != a.inline_blocks) std::free(a.blocks);
  a.blocks = nullptr;
  a.count = a.capacity = 0;
  give_back_chunks(a.arena.release());
  drop_scratch(a);
  a.open = false;
  a.escape = nullptr;
  a.group = nullptr;
  open_one = nullptr;
}

bool reserve_within_bound(std::size_t bytes) noexcept {
  const std::size_t limit = process_limit.load(std::memory_order_relaxed);
  std::size_t total = process_total.load(std::memory_order_relaxed);
  do {
    if (total + bytes > limit) return false;
  } while (!process_total.compare_exchange_weak(total, total + bytes, std::memory_order_relaxed));
  return true;
}

// Freed chunks the pool keeps past what it keeps for good count in the bound; they go back to the
// system before a compile or a search is refused for it.
bool reserve(std::size_t bytes) noexcept {
  return reserve_within_bound(bytes) || (trim_chunk_pool() > 0 && reserve_within_bound(bytes));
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

// A block of this compile's arena, and a block freed into it.
inline bool in_this_arena(const Account& a, const Header* h) noexcept {
  return a.open && a.arena.holds(h);
}

__attribute__((noinline)) bool new_chunk(Account& a, Arena& arena, std::size_t length) noexcept {
  if (!admit(a, chunk_cost(length))) return false;
  if (!arena.add_chunk(length)) {
    a.net -= static_cast<std::int64_t>(chunk_cost(length));
    if (a.refusal == 0) a.refusal = ONIGERR_MEMORY;
    return false;
  }
  return true;
}

void* arena_block(Account& a, Arena& arena, std::size_t size, bool zeroed) noexcept {
  const SizeClass cls = class_of(size + kHeader);
  if (const std::size_t length = arena.chunk_needed(cls); length != 0 && !new_chunk(a, arena, length))
    return no_block(a, a.refusal);
  return arena.block(cls, size, zeroed);
}

inline void free_in_arena(Account& a, Header* h) noexcept { a.arena.free_block(h); }

inline bool in_scratch(const Account& a, const Header* h) noexcept {
  return a.open && a.scratch.holds(h);
}

inline void free_in_scratch(Account& a, Header* h) noexcept {
  a.scratch.free_block(h);
  --a.scratch_live;
}


void* mapped_block(Account& a, std::size_t size) noexcept {
  const std::size_t length = map_length(size);
  if (!admit(a, length)) return no_block(a, a.refusal);
  auto* h = static_cast<Header*>(map_pages(length));
  if (h == nullptr) {
    a.net -= static_cast<std::int64_t>(length);
    return no_block(a, ONIGERR_MEMORY);
  }
  h->size = size | kMapped;
  if (!track(a, h)) {
    unmap(h, length);
    a.net -= static_cast<std::int64_t>(length);
    return no_block(a, ONIGERR_MEMORY);
  }
  return body_of(h);
}

// A search's mapped block has in its slot its mapping's length, which it is charged while it
// lives, and this bit, which no compile's table index has. Touched only when a block is refused,
// so that a search costs nothing more until it maps a block.
thread_local bool search_refused = false;
constexpr std::uintptr_t kSearchBlock = std::uintptr_t{1} << 63;
inline bool is_search_block(const Header* h) noexcept { return (h->slot & kSearchBlock) != 0; }
inline std::size_t mapping_of(const Header* h) noexcept { return h->slot & ~kSearchBlock; }

bool charge_search(std::size_t bytes) noexcept {
  if (reserve(bytes)) return true;
  search_refused = true;
  return false;
}

// A search block's mapping for `size`, at least `least`: a pooled length, from kSearchMapFrom
// doubling; past the largest, its pages alone (Oniguruma's largest stack, 33.5 MB, is not
// charged 64).
std::size_t search_length(std::size_t size, std::size_t least) noexcept {
  if (size + kHeader > kSearchMapFrom << (kPoolClasses - 1)) return map_length(size);
  std::size_t length = kSearchMapFrom;
  while (length < size + kHeader || length < least) length *= 2;
  return length;
}

void* search_block(std::size_t size) noexcept {
  std::size_t length = 0;
  void* mapping = stack_pool.take_largest(length);
  // Near the bound, a smaller fresh mapping may still fit where the kept one does not.
  if (mapping != nullptr && (length < size + kHeader || !reserve(length))) {
    stack_pool.give(mapping, length);
    mapping = nullptr;
  }
  if (mapping == nullptr) {
    length = search_length(size, 0);
    if (!charge_search(length)) return nullptr;
    mapping = map_pages(length);
    if (mapping == nullptr) {
      process_total.fetch_sub(length, std::memory_order_relaxed);
      return nullptr;
    }
  }
  auto* h = static_cast<Header*>(mapping);
  h->size = size | kMapped;
  h->slot = kSearchBlock | length;
  return body_of(h);
}

void free_search_block(Header* h) noexcept {
  const std::size_t length = mapping_of(h);
  process_total.fetch_sub(length, std::memory_order_relaxed);
  stack_pool.give(h, length);
}

// Grown within its mapping, or the mapping grown by the kernel (moving its pages, not copying
// them, as glibc's realloc of a large block does). Null, with the block whole, when the larger
// one cannot be had.
void* resize_search_block(Header* h, std::size_t size) noexcept {
  const std::size_t old_length = mapping_of(h);
  if (size + kHeader <= old_length) {
    h->size = size | kMapped;
    return body_of(h);
  }
  const std::size_t new_length = search_length(size, 2 * old_length);
  if (!charge_search(new_length - old_length)) return nullptr;
  Header* moved = remap_block(h, old_length, new_length);
  if (moved == nullptr) {
    process_total.fetch_sub(new_length - old_length, std::memory_order_relaxed);
    return nullptr;
  }
  moved->size = size | kMapped;
  moved->slot = kSearchBlock | new_length;
  return body_of(moved);
}

}  // namespace
}  // namespace zelvora_impl

// Oniguruma's xmalloc, xrealloc, xcalloc and xfree
// (third_party/oniguruma-allocation-account.patch).
extern "C" {

namespace {

void* allocate(std::size_t size, bool zeroed) noexcept {
  using namespace zelvora_impl;
  Account& a = current_account();
  if (size > kMaxBlock) return a.open ? no_block(a, ONIGERR_MEMORY) : nullptr;
  if (a.open)
    return size + kHeader < kMapFrom ? arena_block(a, a.arena, size, zeroed) : mapped_block(a, size);
  if (size + kHeader >= kSearchMapFrom && searching()) return search_block(size);
  // Outside a compile, a small block (a search's match stack that still fits, a region): the
  // heap, as Oniguruma would use it.
  void* raw = zeroed ? std::calloc(1, size + kHeader) : std::malloc(size + kHeader);
  if (raw == nullptr) return nullptr;
  auto* h = static_cast<Header*>(raw);
  h->size = size;
  h->slot = 0;
  return body_of(raw);
}

}  // namespace

__attribute__((visibility("hidden"))) void* zelvora_onig_malloc(std::size_t size) noexcept {
  return allocate(size, false);
}

// A parse tree's block: in the compile's scratch arena when it is small (a large one is mapped
// alone, and unmapped when freed, wherever it was asked for).
__attribute__((visibility("hidden"))) void* zelvora_onig_scratch_malloc(std::size_t size) noexcept {
  using namespace zelvora_impl;
  Account& a = current_account();
  if (!a.open || a.scratch_off || size + kHeader >= kMapFrom) return allocate(size, false);
  void* block = arena_block(a, a.scratch, size, false);
  if (block != nullptr) ++a.scratch_live;
  return block;
}

__attribute__((visibility("hidden"))) void* zelvora_onig_realloc(void* block,
                                                                 std::size_t size) noexcept;

// The compiled program's blocks, grown in the scratch arena: moved to the pattern's own memory.
__attribute__((visibility("hidden"))) void* zelvora_onig_keep(void* block, std::size_t size) noexcept {
  using namespace zelvora_impl;
  Account& a = current_account();
  if (block == nullptr || !in_scratch(a, header_of(block))) return zelvora_onig_realloc(block, size);
  Header* h = header_of(block);
  const std::size_t old_size = size_of(h);
  void* moved = allocate(size, false);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, old_size < size ? old_size : size);
  free_in_scratch(a, h);
  return moved;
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
  Account& a = current_account();
  if ((h->size & kInArena) != 0) {
    // Kept for this compile's next blocks; a pattern's own blocks go with its arena.
    if (in_this_arena(a, h)) free_in_arena(a, h);
    else if (in_scratch(a, h)) free_in_scratch(a, h);
    return;
  }
  if ((h->size & kMapped) != 0) {
    if (is_search_block(h)) {
      free_search_block(h);
      return;
    }
    const std::size_t length = map_length(size_of(h));
    if (tracked(a, h)) {
      a.net -= static_cast<std::int64_t>(length);
      untrack(a, h);
    }
    unmap(h, length);
    return;
  }
  std::free(h);
}

__attribute__((visibility("hidden"))) void* zelvora_onig_realloc(void* block,
                                                                 std::size_t size) noexcept {
  using namespace zelvora_impl;
  if (block == nullptr) return allocate(size, false);
  Account& a = current_account();
  if (size > kMaxBlock) return a.open ? no_block(a, ONIGERR_MEMORY) : nullptr;
  Header* h = header_of(block);
  const std::size_t old_size = size_of(h);
  if ((h->size & kInArena) != 0) {
    const bool kept = in_this_arena(a, h);
    const bool scratch = !kept && in_scratch(a, h);
    // In place only within its class: the arena's blocks are found by their classes' lengths.
    if ((kept || scratch) && class_of(size + kHeader).bytes == class_of(old_size + kHeader).bytes) {
      h->size = size | kInArena;
      return block;
    }
    // Moved: to a larger block of the same arena, or a mapped one. (A pattern's blocks are not
    // resized once it is compiled; one that were would be copied to the heap, and its old bytes
    // left to its arena.)
    void* moved = scratch ? zelvora_onig_scratch_malloc(size) : allocate(size, false);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, old_size < size ? old_size : size);
    if (kept) free_in_arena(a, h);
    if (scratch) free_in_scratch(a, h);
    return moved;
  }
  if ((h->size & kMapped) != 0) {
    if (is_search_block(h)) return resize_search_block(h, size);
    const bool mine = tracked(a, h);
    const std::size_t old_length = map_length(old_size);
    const std::size_t new_length = map_length(size);
    if (mine && new_length > old_length && !admit(a, new_length - old_length))
      return no_block(a, a.refusal);
    Header* moved = new_length == old_length ? h : remap_block(h, old_length, new_length);
    if (moved == nullptr) {
      // The old block is still whole, in its slot.
      if (!mine) return nullptr;
      if (new_length > old_length) a.net -= static_cast<std::int64_t>(new_length - old_length);
      return no_block(a, ONIGERR_MEMORY);
    }
    if (mine && new_length < old_length) a.net -= static_cast<std::int64_t>(old_length - new_length);
    moved->size = size | kMapped;
    if (mine) a.blocks[moved->slot] = moved;
    return body_of(moved);
  }
  if (a.open) {
    // A heap block from before the compile, grown during it: it moves into the compile's memory.
    void* moved = allocate(size, false);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, old_size < size ? old_size : size);
    std::free(h);
    return moved;
  }
  if (size + kHeader >= kSearchMapFrom && searching()) {
    // A match stack outgrowing the heap: it moves to a mapping of its own.
    void* moved = search_block(size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, old_size < size ? old_size : size);
    std::free(h);
    return moved;
  }
  auto* moved = static_cast<Header*>(std::realloc(h, size + kHeader));
  if (moved == nullptr) return nullptr;
  moved->size = size;
  return body_of(moved);
}

}  // extern "C"

namespace zelvora_impl {

ChargeTo::ChargeTo(MemoryGroup* group) noexcept : saved_(charge_group) { charge_group = group; }

ChargeTo::~ChargeTo() { charge_group = saved_; }

void PatternCharge::give_back() const noexcept {
  give_back_chunks(static_cast<Chunk*>(arena));
  if (bytes == 0) return;
  process_total.fetch_sub(bytes, std::memory_order_relaxed);
  if (group != nullptr) {
    group->bytes.fetch_sub(bytes, std::memory_order_relaxed);
  }
}

Account& CompileAccount::books() noexcept {
  static_assert(sizeof(Account) <= kBooksBytes && alignof(Account) <= 16);
  return *reinterpret_cast<Account*>(books_);
}
const Account& CompileAccount::books() const noexcept {
  return *reinterpret_cast<const Account*>(books_);
}

CompileAccount::CompileAccount() noexcept {
  Account& a = *new (books_) Account;
  MemoryGroup* group = charge_group;
  const std::size_t limit = statement_limit.load(std::memory_order_relaxed);
  const std::size_t held = group != nullptr ? group->bytes.load(std::memory_order_relaxed) : 0;
  open_account(a, group, held < limit ? limit - held : 0);
}

CompileAccount::~CompileAccount() {
  if (!open_) return;
  Account& a = books();
  process_total.fetch_sub(a.reserved, std::memory_order_relaxed);
  close_account(a);
}

PatternCharge CompileAccount::keep() noexcept {
  Account& a = books();
  end_scratch();
  a.net -= static_cast<std::int64_t>(a.arena.give_back_free_pages());
  const std::size_t kept = a.net > 0 ? static_cast<std::size_t>(a.net) : 0;
  // What the compile kept is within what it reserved; the rest goes back.
  process_total.fetch_sub(a.reserved - kept, std::memory_order_relaxed);
  if (a.group != nullptr) a.group->bytes.fetch_add(kept, std::memory_order_relaxed);
  PatternCharge charge{a.group, kept, a.arena.release()};  // the chunks are the pattern's now
  last_peak = static_cast<std::size_t>(a.peak);
  close_account(a);
  open_ = false;
  return charge;
}

int CompileAccount::refusal() const noexcept { return open_ ? books().refusal : 0; }

bool CompileAccount::scratch_outlived() const noexcept { return books().scratch_live != 0; }

void CompileAccount::end_scratch() noexcept {
  Account& a = books();
  if (a.scratch.chunks == nullptr) return;
  a.net -= static_cast<std::int64_t>(a.scratch.cost);
  drop_scratch(a);
  a.scratch_off = true;
}

void CompileAccount::restart_without_scratch() noexcept {
  Account& a = books();
  for (std::size_t i = 0; i < a.count; ++i) unmap(a.blocks[i], map_length(size_of(a.blocks[i])));
  a.count = 0;
  give_back_chunks(a.arena.release());
  a.arena.open();
  drop_scratch(a);
  a.scratch_off = true;
  a.net = 0;
  a.refusal = 0;
}

bool CompileAccount::run(void (*fn)(void*), void* arg, void* scratch) noexcept {
  Account& a = books();
  // The parse tree's first blocks on the caller's (private) stack, whose pages every compile
  // reuses; not charged, as the stack is not.
  if (scratch != nullptr && !a.scratch_off && a.scratch.chunks == nullptr)
    a.scratch.lend(scratch, kScratchOnStack);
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
  for (std::size_t i = 0; i < a.count; ++i) unmap(a.blocks[i], map_length(size_of(a.blocks[i])));
  a.count = 0;
  return false;
}

bool take_search_refusal() noexcept {
  const bool refused = search_refused;
  search_refused = false;
  return refused;
}

std::size_t last_compile_peak() noexcept { return last_peak; }

void drain_pool_for_testing() noexcept { drain_pool(); }

std::size_t statement_bound() noexcept { return statement_limit.load(std::memory_order_relaxed); }

std::size_t process_bound() noexcept { return process_limit.load(std::memory_order_relaxed); }

std::size_t process_bytes() noexcept {
  return process_total.load(std::memory_order_relaxed) - charged_chunk_bytes();
}

bool charge_to_server(std::size_t bytes) noexcept { return reserve_within_bound(bytes); }

void uncharge_from_server(std::size_t bytes) noexcept {
  process_total.fetch_sub(bytes, std::memory_order_relaxed);
}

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
  const char* whose = statement                        ? "the statement's patterns"
                      : code == kMatchStackMemoryOver ? "the server's zelvora patterns and match stacks"
                                                      : "the server's zelvora patterns";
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
