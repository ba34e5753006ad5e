// Patterns whose compile costs far more than their length, shared by the limits tests and
// bench/compile_limits, so that what the benchmark measures is what the tests bound.
#ifndef ZELVORA_TESTS_COSTLY_PATTERNS_H
#define ZELVORA_TESTS_COSTLY_PATTERNS_H

#include <cstddef>
#include <string>

namespace zelvora_impl::testing {

// Each named group calls the next one twice, so that the call graph has 2^links paths, which
// Oniguruma's compile walked one by one (26 links took 9 s, 40 would take days):
// (?:(?<g0>\g<g1>\g<g1>)(?<g1>\g<g2>\g<g2>)(?<g2>a)){0}\g<g0> for two links.
inline std::string doubling_calls(std::size_t links) {
  std::string out = "(?:";
  for (std::size_t i = 0; i < links; ++i) {
    const std::string next = "\\g<g" + std::to_string(i + 1) + ">";
    out += "(?<g" + std::to_string(i) + ">" + next + next + ")";
  }
  return out + "(?<g" + std::to_string(links) + ">a)){0}\\g<g0>";
}

}  // namespace zelvora_impl::testing

#endif
