// libFuzzer target: drives zelvora_init / zelvora / zelvora_deinit the way the server does, with
// the argument list, the pattern, the encoding name and the rows all taken from the input.
//
// Input layout (make_corpus.py writes seeds in it; anything else still decodes to something):
//   byte 0    argument count, modulo 5 (0-4)
//   byte 1    bit i (0-3): argument i is not a string (an INT, REAL or DECIMAL);
//             bit 4: the pattern is constant (visible at init), bit 5: the encoding is constant,
//             bit 6: the subject is constant, bit 7: the encoding name is a table name
//   encoding  with bit 7: a table index and a case mask (two bytes); else a field
//   pattern   a field
//   rows      up to kMaxRows of: subject field, then (pattern not constant) a pattern field,
//             then (encoding not constant) an encoding field
// A field is a length byte and that many bytes; 0xFF is SQL NULL and, in a row, 0xFE repeats the
// previous row's value (the first row's "previous" is the header's), which is what lets a run
// of rows reuse the compiled pattern. 0xFD is followed by a two-byte length (big-endian), for
// patterns up to and past the length limit.
//
// Each input runs on a thread with a server-sized stack (256 KB), so that whatever needs more
// stack than a server thread has crashes here.
//
// Besides sanitizer findings, every row of a per-row statement is checked against a fresh
// statement that gets the same pattern and encoding as constants: the compiled-pattern cache must
// never change an answer. Every answered row is also checked against Oniguruma's own checked
// search of the same bytes, so that neither the subject checks nor the literal scan that may
// answer a row without searching can change an answer.
//
// Failed rows print "zelvora ERROR: ..." to stderr. Run with -close_fd_mask=2 to keep that out of
// the log; libFuzzer then sends its own and the sanitizers' reports to a copy of stderr.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "encoding.h"
#include "pattern.h"
#include "zelvora.h"

namespace {

using Value = std::optional<std::string>;

// Small enough that most inputs stay far below the per-row retry limit, large enough for nested
// groups, callouts and a few lines of multi-byte text.
constexpr std::size_t kMaxRows = 6;
constexpr unsigned char kNull = 0xFF;
constexpr unsigned char kSame = 0xFE;
constexpr unsigned char kLong = 0xFD;
constexpr std::size_t kServerStackBytes = 256 * 1024;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
  // A field; `same` is what the 0xFE marker stands for (nullopt where there is no previous value).
  Value field(const Value* same = nullptr) {
    std::uint8_t n = byte();
    if (n == kNull) return std::nullopt;
    if (n == kSame && same != nullptr) return *same;
    std::size_t length = n;
    if (n == kLong) length = std::size_t{byte()} << 8 | byte();
    std::size_t take = std::min<std::size_t>(length, end_ - p_);
    std::string bytes(reinterpret_cast<const char*>(p_), take);
    p_ += take;
    return bytes;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

struct Input {
  unsigned arg_count = 0;
  Item_result types[4] = {STRING_RESULT, STRING_RESULT, STRING_RESULT, STRING_RESULT};
  bool constant[4] = {false, true, true, true};
  Value encoding;
  Value pattern;
  struct Row {
    Value subject, pattern, encoding;
  };
  std::vector<Row> rows;
};

Input decode(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  Input input;
  input.arg_count = in.byte() % 5;
  std::uint8_t flags = in.byte();
  static constexpr Item_result kOthers[] = {INT_RESULT, REAL_RESULT, DECIMAL_RESULT};
  for (unsigned i = 0; i < 4; ++i) {
    if (flags & (1u << i)) input.types[i] = kOthers[i % 3];
  }
  input.constant[0] = flags & 0x40;
  input.constant[1] = flags & 0x10;
  input.constant[2] = flags & 0x20;
  if (flags & 0x80) {
    const auto& names = zelvora_impl::encoding_names;
    std::string name(names[in.byte() % names.size()].name);
    std::uint8_t mask = in.byte();
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (mask & (1u << (i % 8))) {
        char& c = name[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    input.encoding = name;
  } else {
    input.encoding = in.field();
  }
  input.pattern = in.field();
  Value pattern = input.pattern, encoding = input.encoding, subject;
  while (!in.empty() && input.rows.size() < kMaxRows) {
    Input::Row row;
    row.subject = in.field(&subject);
    row.pattern = input.constant[1] ? input.pattern : in.field(&pattern);
    row.encoding = input.constant[2] ? input.encoding : in.field(&encoding);
    subject = row.subject;
    pattern = row.pattern;
    encoding = row.encoding;
    input.rows.push_back(std::move(row));
  }
  if (input.constant[0]) {
    for (auto& row : input.rows) row.subject = input.rows.front().subject;
  }
  return input;
}

// Also on stdout, which -close_fd_mask=2 leaves open.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stdout, "udf_fuzz: %s\n", what);
  std::fflush(stdout);
  std::fprintf(stderr, "udf_fuzz: %s\n", what);
  std::abort();
}

// A value's bytes, unterminated, ending right at an inaccessible page. ASan sees only the reads
// of instrumented code, and the system's Oniguruma is not instrumented: a read past a subject's
// end inside onig_search() faults here instead. Fresh pages for every row also turn a pointer
// kept from an earlier row into a fault.
class GuardedBytes {
 public:
  explicit GuardedBytes(const std::string& bytes) {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    size_ = (bytes.size() + page - 1) / page * page + page;
    void* map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) fail("mmap failed");
    map_ = static_cast<char*>(map);
    if (mprotect(map_ + size_ - page, page, PROT_NONE) != 0) fail("mprotect failed");
    data_ = map_ + size_ - page - bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~GuardedBytes() { munmap(map_, size_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  char* data() const { return data_; }

 private:
  char* map_;
  char* data_;
  std::size_t size_;
};

// One statement: the server's UDF_INIT / UDF_ARGS, with every string in a buffer of exactly its
// length and no terminator. Strings alternate between heap buffers (where ASan reports a read
// past the end or after the row) and guarded pages (where any code faults on such a read).
class Statement {
 public:
  Statement(unsigned arg_count, const Item_result* types, const std::vector<Value>& at_init)
      : types_(types, types + arg_count) {
    args_.arg_count = arg_count;
    args_.arg_type = types_.data();
    load(at_init);
    // The server clears the message buffer's first byte and lets the function fill it.
    message_[0] = '\0';
    initid_.maybe_null = 1;
    initid_.max_length = 21;
    refused_ = zelvora_init(&initid_, &args_, message_) != 0;
    if (refused_) {
      if (std::memchr(message_, '\0', sizeof message_) == nullptr)
        fail("a refusal left an unterminated message");
      if (message_[0] == '\0') fail("a refusal left no message");
    } else if (initid_.ptr == nullptr) {
      fail("init succeeded without keeping any state");
    }
  }
  ~Statement() {
    if (!refused_) zelvora_deinit(&initid_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool refused() const { return refused_; }

  // Returns the row's answer, or nullopt when the row failed (error flag set).
  std::optional<long long> row(const std::vector<Value>& values) {
    load(values);
    char is_null = 0;
    char error = 0;
    long long result = zelvora(&initid_, &args_, &is_null, &error);
    if (error) return std::nullopt;
    if (is_null) fail("a row answered NULL without an error");
    if (result != 0 && result != 1) fail("a row answered neither 0 nor 1");
    return result;
  }

 private:
  void load(const std::vector<Value>& values) {
    for (std::size_t i = 0; i < types_.size(); ++i) {
      const Value& value = i < values.size() ? values[i] : std::nullopt;
      buffers_[i].reset();
      guarded_[i].reset();
      pointers_[i] = nullptr;
      lengths_[i] = 0;
      if (!value) continue;
      if (types_[i] != STRING_RESULT) {
        // The server hands numbers as a long long or a double, whatever the row's text was.
        buffers_[i].reset(new char[sizeof(double)]());
        lengths_[i] = sizeof(double);
        pointers_[i] = buffers_[i].get();
      } else if (++loads_[i] % 2 == 0) {
        guarded_[i] = std::make_unique<GuardedBytes>(*value);
        lengths_[i] = value->size();
        pointers_[i] = guarded_[i]->data();
      } else {
        buffers_[i].reset(new char[value->size()]);
        std::memcpy(buffers_[i].get(), value->data(), value->size());
        lengths_[i] = value->size();
        pointers_[i] = buffers_[i].get();
      }
    }
    args_.args = pointers_;
    args_.lengths = lengths_;
    args_.maybe_null = maybe_null_;
    args_.attributes = const_cast<const char**>(kAttributes);
    args_.attribute_lengths = kAttributeLengths;
  }

  static constexpr const char* kAttributes[4] = {"s", "p", "e", "x"};
  static inline unsigned long kAttributeLengths[4] = {1, 1, 1, 1};

  std::vector<Item_result> types_;
  std::unique_ptr<char[]> buffers_[4];
  std::unique_ptr<GuardedBytes> guarded_[4];
  unsigned loads_[4] = {};
  char* pointers_[4] = {};
  unsigned long lengths_[4] = {};
  char maybe_null_[4] = {1, 1, 1, 1};
  UDF_ARGS args_{};
  UDF_INIT initid_{};
  char message_[MYSQL_ERRMSG_SIZE];
  bool refused_ = true;
};

// What a statement with `pattern` and `encoding` as constants answers for `subject`: nullopt
// for a refusal or a failed row.
std::optional<long long> reference(const Value& subject, const std::string& pattern,
                                   const Value& encoding) {
  static constexpr Item_result kStrings[3] = {STRING_RESULT, STRING_RESULT, STRING_RESULT};
  unsigned count = encoding ? 3 : 2;
  std::vector<Value> constants{std::nullopt, pattern};
  if (encoding) constants.push_back(encoding);
  Statement statement(count, kStrings, constants);
  if (statement.refused()) return std::nullopt;
  constants[0] = subject;
  return statement.row(constants);
}

// Oniguruma's own answer for the row, with nothing of the row function's in between but the
// trimming of CHAR padding: 1 or 0, or an error code.
int plain_search(const std::string& subject, const std::string& pattern, const Value& encoding) {
  using namespace zelvora_impl;
  OnigEncoding chosen = encoding ? select_encoding(*encoding) : DEFAULT_ENCODING;
  Regex regex;
  ErrorText message;
  int code = compile(pattern, chosen, regex, message);
  if (code != ONIG_NORMAL) return code;
  std::size_t n = subject.size();
  while (n > 0 && subject[n - 1] == ' ') --n;
  const auto* s = reinterpret_cast<const OnigUChar*>(subject.data());
  int r = bounded_search(regex.get(), s, s, s + n, ONIG_OPTION_CHECK_VALIDITY_OF_STRING);
  return r >= 0 ? 1 : (r == ONIG_MISMATCH ? 0 : r);
}

// A row that ran close to the time limit may fail in one statement and finish in another.
bool near_time_limit(std::chrono::steady_clock::duration spent) {
  return spent > std::chrono::milliseconds(zelvora_impl::kSearchTimeLimitMs / 2);
}

void run_one(const std::uint8_t* data, std::size_t size);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  struct Job {
    const std::uint8_t* data;
    std::size_t size;
  } job{data, size};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kServerStackBytes);
  pthread_t thread;
  auto body = [](void* raw) -> void* {
    auto* j = static_cast<Job*>(raw);
    run_one(j->data, j->size);
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) fail("pthread_create failed");
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}

namespace {

void run_one(const std::uint8_t* data, std::size_t size) {
  Input input = decode(data, size);
  const unsigned n = input.arg_count;
  auto values_of = [&](const Input::Row* row, bool at_init) {
    std::vector<Value> values(n);
    Value row_values[4] = {row ? row->subject : std::nullopt, row ? row->pattern : input.pattern,
                           row ? row->encoding : input.encoding, std::string("x")};
    for (unsigned i = 0; i < n; ++i) {
      if (at_init && !input.constant[i]) continue;
      values[i] = row_values[i];
    }
    return values;
  };
  std::vector<Value> at_init = values_of(input.rows.empty() ? nullptr : &input.rows.front(), true);
  if (n >= 2) at_init[1] = input.constant[1] ? input.pattern : std::nullopt;
  if (n >= 3) at_init[2] = input.constant[2] ? input.encoding : std::nullopt;

  Statement statement(n, input.types, at_init);
  if (statement.refused()) return;
  if (n != 2 && n != 3) fail("init accepted a wrong argument count");
  for (unsigned i = 0; i < n; ++i) {
    if (input.types[i] != STRING_RESULT) fail("init accepted a non-string argument");
  }

  const bool per_row = !(input.constant[1] && input.pattern) ||
                       (n == 3 && !(input.constant[2] && input.encoding));
  for (const auto& row : input.rows) {
    std::vector<Value> values = values_of(&row, false);
    const auto started = std::chrono::steady_clock::now();
    std::optional<long long> answer = statement.row(values);
    if (near_time_limit(std::chrono::steady_clock::now() - started)) continue;
    if (!values[0] || (per_row && !values[1])) {
      if (answer != 0) fail("a NULL subject or pattern did not answer 0");
      continue;
    }
    // A row that the literal scan answers never reaches a work limit that the search may hit,
    // so only answers and invalid subjects are compared.
    const int plain = plain_search(*values[0], *values[1], n == 3 ? values[2] : std::nullopt);
    if (plain == zelvora_impl::kTimeLimitOver) continue;
    if ((plain == 0 || plain == 1) && answer != plain)
      fail("a row answered differently from Oniguruma's own search");
    if (plain == ONIGERR_INVALID_WIDE_CHAR_VALUE && answer)
      fail("a row answered a subject that Oniguruma's check refuses");
    if (!per_row) continue;
    // Work limits count retries and stack entries, not time, so even a row that hits one fails
    // the same way in both.
    const auto again = std::chrono::steady_clock::now();
    const std::optional<long long> constant =
        reference(values[0], *values[1], n == 3 ? values[2] : std::nullopt);
    if (near_time_limit(std::chrono::steady_clock::now() - again)) continue;
    if (constant != answer) fail("a per-row statement answered differently from a constant one");
  }
}

}  // namespace
