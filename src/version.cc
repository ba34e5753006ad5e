// zelvora_version(): which zelvora, default encoding and Oniguruma the server has loaded.
#include "version.h"

#include "onig.h"

#include <cstdio>

#include "encoding.h"
#include "zelvora.h"

namespace zelvora_impl {

std::size_t format_version_line(char* out, const char* label, const char* onig_release) noexcept {
  int n = std::snprintf(out, kVersionCap + 1, "zelvora-%s [%s] (oniguruma-%s)", kRelease, label,
                        onig_release);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<std::size_t>(n) < kVersionCap ? static_cast<std::size_t>(n) : kVersionCap;
}

}  // namespace zelvora_impl

// A stock server registers a function only when it exports an _init or a _deinit (short of
// --allow-suspicious-udfs), so this one exists to be found; it refuses nothing.
udf_init_result zelvora_version_init(UDF_INIT* initid, UDF_ARGS*, char*) noexcept {
  initid->maybe_null = 0;
  initid->max_length = zelvora_impl::kVersionCap;
  return 0;
}

char* zelvora_version(UDF_INIT*, UDF_ARGS*, char* result, unsigned long* length, char*,
                      char*) noexcept {
  *length = zelvora_impl::format_version_line(result, zelvora_impl::default_encoding_label(), onig_version());
  return result;
}
