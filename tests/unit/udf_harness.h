// Calls the match function's entry points the way the server does: constant arguments are visible
// at init and non-constant ones are null there; every value a row sees sits in a heap buffer of
// exactly its length, unterminated, so that a sanitizer catches any read past its end.
#ifndef ZELVORA_TESTS_UDF_HARNESS_H
#define ZELVORA_TESTS_UDF_HARNESS_H

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pattern.h"
#include "zelvora.h"

namespace zelvora_impl::testing {

using Value = std::optional<std::string>;

struct Arg {
  Item_result type = STRING_RESULT;
  bool constant = true;
  Value value;  // constants only
};

inline Arg lit(std::string bytes) { return {STRING_RESULT, true, std::move(bytes)}; }
inline Arg sql_null() { return {STRING_RESULT, true, std::nullopt}; }
inline Arg column() { return {STRING_RESULT, false, std::nullopt}; }
inline Arg number() { return {INT_RESULT, true, std::string("42")}; }

class MatchCall {
 public:
  explicit MatchCall(std::vector<Arg> args) : args_(std::move(args)) {
    for (const auto& arg : args_) types_.push_back(arg.type);
    std::vector<Value> at_init;
    for (const auto& arg : args_) at_init.push_back(arg.constant ? arg.value : std::nullopt);
    load(at_init);
    refused_ = zelvora_init(&initid_, &udf_args_, message_) != 0;
  }
  ~MatchCall() {
    if (!refused_) zelvora_deinit(&initid_);
  }
  MatchCall(const MatchCall&) = delete;
  MatchCall& operator=(const MatchCall&) = delete;

  bool refused() const { return refused_; }
  std::string message() const { return message_; }
  const UDF_INIT& initid() const { return initid_; }

  // One row. `values` gives the first arguments' values for this row; the rest keep their
  // constant values, as the server hands constants to every row as well.
  long long row(std::vector<Value> values) {
    for (std::size_t i = values.size(); i < args_.size(); ++i) values.push_back(args_[i].value);
    load(values);
    char is_null = 0;
    long long result = zelvora(&initid_, &udf_args_, &is_null, &error_);
    last_is_null_ = is_null;
    return result;
  }

  bool error() const { return error_ != 0; }
  bool is_null_written() const { return last_is_null_ != 0; }

 private:
  void load(const std::vector<Value>& values) {
    buffers_.clear();
    pointers_.clear();
    lengths_.clear();
    for (const auto& value : values) {
      if (!value) {
        buffers_.emplace_back();
        pointers_.push_back(nullptr);
        lengths_.push_back(0);
        continue;
      }
      buffers_.emplace_back(new char[value->size()]);
      std::memcpy(buffers_.back().get(), value->data(), value->size());
      pointers_.push_back(buffers_.back().get());
      lengths_.push_back(value->size());
    }
    udf_args_.arg_count = static_cast<unsigned>(args_.size());
    udf_args_.arg_type = types_.data();
    udf_args_.args = pointers_.data();
    udf_args_.lengths = lengths_.data();
  }

  std::vector<Arg> args_;
  std::vector<Item_result> types_;
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<char*> pointers_;
  std::vector<unsigned long> lengths_;
  UDF_ARGS udf_args_{};
  UDF_INIT initid_{};
  char message_[MYSQL_ERRMSG_SIZE] = {};
  char error_ = 0;
  char last_is_null_ = 0;
  bool refused_ = true;
};

// Oniguruma's own answer for `subject`, with nothing of the row function's in between: 1 or 0,
// -1 for a search error, -2 when the pattern does not compile. What every shortcut of the row
// function is compared with.
inline long long plain_search(const std::string& pattern, const std::string& subject,
                              OnigEncoding encoding) {
  Regex regex;
  ErrorText message;
  if (compile(pattern, encoding, regex, message) != ONIG_NORMAL) return -2;
  const auto* s = reinterpret_cast<const OnigUChar*>(subject.data());
  int r = onig_search(regex.get(), s, s + subject.size(), s, s + subject.size(), nullptr,
                      ONIG_OPTION_NONE);
  return r >= 0 ? 1 : (r == ONIG_MISMATCH ? 0 : -1);
}

// The library's time limits, set for as long as this lives: a test that wants a row to reach
// another limit first gives the time limit room on any machine, and one that wants the time
// limit gets it sooner.
class TimeLimitsForTest {
 public:
  explicit TimeLimitsForTest(TimeLimits limits) : saved_(time_limits()) { set_time_limits(limits); }
  ~TimeLimitsForTest() { set_time_limits(saved_); }
  TimeLimitsForTest(const TimeLimitsForTest&) = delete;
  TimeLimitsForTest& operator=(const TimeLimitsForTest&) = delete;

 private:
  TimeLimits saved_;
};

// Time limits no row or compile of a test reaches, however slow the machine.
inline constexpr TimeLimits kRoomyTimeLimits{600'000, 600'000};

}  // namespace zelvora_impl::testing

#endif
