// Runs a test body once for each way this build walks rows: 16 bytes at a time and, where the
// processor has AVX2, 32 bytes at a time, so that both are checked on such a machine.
#ifndef ZELVORA_TESTS_WALKS_H
#define ZELVORA_TESTS_WALKS_H

#include <gtest/gtest.h>

#include "validity.h"

namespace zelvora_impl {

template <class Body>
void for_each_walk(Body&& body) {
#ifdef ZELVORA_AVX2
  const bool available = use_avx2;
  for (bool wide : {false, true}) {
    if (wide && !available) continue;
    SCOPED_TRACE(wide ? "32-byte walks" : "16-byte walks");
    use_avx2 = wide;
    body();
  }
  use_avx2 = available;
#else
  body();
#endif
}

}  // namespace zelvora_impl

#endif
