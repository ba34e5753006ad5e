// Which vector paths the build has: the lowest header of the row scans, so that the vector
// operations (vectors.h) can ask it without reaching for the checks built on them.
#ifndef ZELVORA_VECTOR_PATHS_H
#define ZELVORA_VECTOR_PATHS_H

// The SSE2 paths, on wherever the compiler targets SSE2 (every x86-64); a ZELVORA_PORTABLE build
// uses the scalar paths that other machines get, so that they are tested too.
#if defined(__SSE2__) && !defined(ZELVORA_PORTABLE)
#define ZELVORA_SSE2 1
#endif
// ZELVORA_AVX2, defined by the build on x86-64: the same walks 32 bytes at a time, in
// wide_scans.cc, on processors that have AVX2.
#if defined(ZELVORA_AVX2) && !defined(ZELVORA_SSE2)
#undef ZELVORA_AVX2
#endif

#endif
