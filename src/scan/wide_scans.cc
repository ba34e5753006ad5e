// The row walks 32 bytes at a time. This is the one file built with -mavx2, and its functions are
// called only where the processor has AVX2 (use_avx2). Everything it defines is specific to
// AVX2 (templates on Avx2, and the three functions below), so that no code built here can stand
// in, at link time, for code that other processors run.
#include "literals_walk.h"
#include "validity.h"

#ifndef __AVX2__
#error "wide_scans.cc is built with -mavx2"
#endif

namespace zelvora_impl {

bool valid_utf8_avx2(const unsigned char* p, const unsigned char* end) noexcept {
  return valid_utf8_with<Avx2>(p, end);
}

bool valid_sjis_avx2(const unsigned char* p, const unsigned char* end) noexcept {
  return valid_sjis_with<Avx2>(p, end);
}

LiteralTable::Walk walk_avx2(LiteralLayout layout, int single, bool fold) noexcept {
  return layout == LiteralLayout::kUtf8 ? walk_with<Avx2, LiteralLayout::kUtf8>(single, fold)
                                        : walk_with<Avx2, LiteralLayout::kShiftJis>(single, fold);
}

}  // namespace zelvora_impl
