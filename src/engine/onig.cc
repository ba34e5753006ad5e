// What the library asks of the bundled Oniguruma that is not about one pattern.
#include "onig.h"

#include <cstdio>

namespace zelvora_impl {

// onig_version() formats into one static buffer on every call, so two statements asking at once
// could read it half-written ("oniguruma-)" was seen under load). It is asked once, under the
// thread-safe initialisation of a function-local static, and the copy is what every row reads.
const char* oniguruma_release() noexcept {
  struct Release {
    char text[16];
  };
  static const Release release = [] {
    Release r{};
    std::snprintf(r.text, sizeof r.text, "%s", onig_version());
    return r;
  }();
  return release.text;
}

}  // namespace zelvora_impl
