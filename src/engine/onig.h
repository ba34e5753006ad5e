// Oniguruma's header, made to coexist with POSIX <regex.h> (which GoogleTest includes): both
// define `regex_t` and `struct re_registers`. Include this instead of <oniguruma.h>.
#ifndef ZELVORA_ONIG_H
#define ZELVORA_ONIG_H

#ifndef ONIG_ESCAPE_REGEX_T_COLLISION
#define ONIG_ESCAPE_REGEX_T_COLLISION
#endif
#define re_registers onig_re_registers
#include <oniguruma.h>
#undef re_registers

#ifdef __cplusplus
namespace zelvora_impl {

// onig_version()'s text, read once: Oniguruma formats it into one shared buffer on every call.
const char* oniguruma_release() noexcept;

}  // namespace zelvora_impl
#endif

#endif
