// What compiled patterns hold, counted by the bytes the bundled Oniguruma really allocates, and
// the two bounds on it: one for each statement, over all of its zelvora() calls, and one for the
// whole server process.
//
// Every Oniguruma allocation goes through this library's hooks
// (third_party/oniguruma-allocation-account.patch), which keep each block's size in a header
// before it. A compile runs with an account open on its thread, and its blocks come from memory
// of its own: the chunks of its arena for small blocks, a mapping each for large ones. What of
// that it still holds at the end is what the compiled pattern keeps, and that is its charge, held
// by the statement and the process until the pattern is freed and its memory with it. The bounds
// hold during the compile, not only after it: a block that would pass either is refused, and the
// compile is abandoned there.
#ifndef ZELVORA_PATTERN_MEMORY_H
#define ZELVORA_PATTERN_MEMORY_H

#include <atomic>
#include <cstddef>
#include <string_view>

#include "statements.h"

namespace zelvora_impl {

// A statement's patterns, constant ones and every call's cache included. Past this a compile
// fails (128 MB: what one call's cache was allowed before statements were bounded as a whole).
#ifndef ZELVORA_STATEMENT_PATTERN_MEMORY_MB
#define ZELVORA_STATEMENT_PATTERN_MEMORY_MB 128
#endif
// All statements' patterns in the server process at once (docs/memory.md).
#ifndef ZELVORA_MAX_PATTERN_MEMORY_MB
#define ZELVORA_MAX_PATTERN_MEMORY_MB 1024
#endif

// Codes of this library's own for a compile that passed a bound; Oniguruma itself saw an
// allocation fail. Their texts come from memory_refusal_text(), never from error_text(), so that
// a callout that returns the same number cannot borrow them.
inline constexpr int kStatementMemoryOver = -1995;
inline constexpr int kServerMemoryOver = -1994;
// A search whose match stack could not grow within the server's bound (SearchMemory).
inline constexpr int kMatchStackMemoryOver = -1993;


// While one is alive, compiles on this thread are charged to `group` (null: to no statement, and
// the statement bound holds for the compile alone).
class ChargeTo {
 public:
  explicit ChargeTo(MemoryGroup* group) noexcept;
  ~ChargeTo();
  ChargeTo(const ChargeTo&) = delete;
  ChargeTo& operator=(const ChargeTo&) = delete;

 private:
  MemoryGroup* saved_;
};

// What a compiled pattern holds, and where it was charged; given back once, when it is freed.
struct PatternCharge {
  MemoryGroup* group = nullptr;
  std::size_t bytes = 0;
  void* arena = nullptr;  // the chunks its small blocks are in
  void give_back() const noexcept;
};

struct Account;  // a compile's books (pattern_memory.cc)

// Opens this thread's account for one compile (compiles do not nest).
class CompileAccount {
 public:
  CompileAccount() noexcept;
  // Closes the account if keep() did not: nothing of the compile stays charged.
  ~CompileAccount();
  CompileAccount(const CompileAccount&) = delete;
  CompileAccount& operator=(const CompileAccount&) = delete;

  // Closes the account: what the compile kept is charged to the statement and the process.
  PatternCharge keep() noexcept;
  // kStatementMemoryOver or kServerMemoryOver if a block was refused, ONIGERR_MEMORY if the
  // system gave no memory, else 0.
  int refusal() const noexcept;
  // Runs `fn(arg)`, the compile, and returns true; or, when a block cannot be had, abandons it at
  // that point, frees everything it allocated and returns false. `fn` must hold nothing that needs
  // a destructor: Oniguruma's compile, which is C, and nothing else.
  // `scratch` (null, or kScratchOnStack bytes, 16-aligned) is where the parse tree's first blocks
  // go: a buffer of the caller's, which must outlive end_scratch().
  bool run(void (*fn)(void*), void* arg, void* scratch = nullptr) noexcept;
  static constexpr std::size_t kScratchOnStack = 8192;
  // After run(): whether a block of the parse tree is still allocated. A compiled pattern that
  // holds one must be freed, and compiled again after restart_without_scratch().
  bool scratch_outlived() const noexcept;
  // Back to an account that holds nothing, whose next compile keeps no blocks apart.
  void restart_without_scratch() noexcept;
  // Gives back the parse tree's memory, before run()'s `scratch` goes out of scope.
  void end_scratch() noexcept;

 private:
  Account& books() noexcept;
  const Account& books() const noexcept;

  // The books live here, in the caller's frame, and the thread reaches them through one pointer:
  // thread-local storage of a dlopen()ed library is best kept to a few words (pattern_memory.cc).
  static constexpr std::size_t kBooksBytes = 1792;
  alignas(16) unsigned char books_[kBooksBytes];
  bool open_ = true;
};

// The bounds in force, in bytes.
std::size_t statement_bound() noexcept;
std::size_t process_bound() noexcept;
// What is charged to the process now, with the reservations of compiles in progress. (Freed
// chunks kept for the next compiles past those kept for good count in the bound too, but not
// here.)
std::size_t process_bytes() noexcept;
// The most that the last compile on this thread that succeeded held at once, by the end or on
// the way (what it freed before the end included).
std::size_t last_compile_peak() noexcept;
// For tests: unmaps the chunks kept for the next compiles and the stacks kept for the next
// searches.
void drain_pool_for_testing() noexcept;
// For tests: other bounds (0 restores the built-in one).
void set_bounds_for_testing(std::size_t statement, std::size_t process) noexcept;

// A row's search (searching(), work_clock.h) takes every block of kSearchMapFrom bytes or more
// (its match stack, once it has outgrown 1,280 entries) from a mapping of its own, unmapped when
// Oniguruma frees it at the end of the search (or kept, up to 16 MB for the whole process, for
// the next searches), and charged to the server's bound (process_bound(), shared with every
// statement's patterns) while it lives. A block that would pass the bound is refused: Oniguruma
// then ends the search with ONIGERR_MEMORY, and take_search_refusal() says why. Smaller blocks
// come from the heap, as before: at most some tens of KB a thread.
inline constexpr std::size_t kSearchMapFrom = 64 * 1024;
// Whether a search's block was refused at the bound since the last call (which it forgets).
bool take_search_refusal() noexcept;

// What a pattern cache of `group` may hold when it holds `own` bytes itself: three quarters of
// the statement's bound, less what the rest of the statement holds. The last quarter is room for
// the next compile, which would otherwise fail every time the cache is full.
std::size_t cache_share(const MemoryGroup* group, std::size_t own) noexcept;

// The refusal's text for kStatementMemoryOver, kServerMemoryOver or kMatchStackMemoryOver.
std::string_view memory_refusal_text(char* out, std::size_t size, int code) noexcept;

}  // namespace zelvora_impl

#endif
