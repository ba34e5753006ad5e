// Oniguruma's header, made to coexist with POSIX <regex.h> (which GoogleTest includes): both
// define `regex_t` and `struct re_registers`. Include this instead of <oniguruma.h>.
//
// The engine stage, the bottom of src/: the bundled Oniguruma and what the library gives it: the
// encodings by name (encoding.h), the memory its compiles and searches allocate and the bounds on
// it (pattern_memory.h, mappings.h, statements.h), the private stacks compiles run on
// (private_stack.h) and the work clock its loops report to (work_clock.h). It uses nothing of the
// stages above.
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
