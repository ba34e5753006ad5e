#ifndef ZELVORA_VERSION_H
#define ZELVORA_VERSION_H

#include <cstddef>

namespace zelvora_impl {

inline constexpr const char* kRelease = "0.2";
// The longest line written into the server's result buffer, and the declared max_length.
inline constexpr std::size_t kVersionCap = 76;

// Writes "zelvora-<release> [<label>] (oniguruma-<onig_release>)" into `out`, cut to kVersionCap
// bytes, and returns its length. `out` must hold kVersionCap + 1 bytes.
std::size_t format_version_line(char* out, const char* label, const char* onig_release) noexcept;

}  // namespace zelvora_impl

#endif
