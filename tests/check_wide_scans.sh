#!/bin/sh
# wide_scans.cc is built with -mavx2 and runs only where the processor has AVX2. Code it defines
# that is not AVX2's own (an inline function from a header, a template on anything but Avx2) could
# be the copy the linker keeps for the whole library, and a processor without AVX2 would then die
# on it. So every function defined there must be one of its own: named for AVX2.
#   check_wide_scans.sh OBJECT...   (the library's objects; wide_scans.cc's is picked out)
set -eu
object=
for o in "$@"; do
  case "$o" in *wide_scans.cc.o) object=$o ;; esac
done
if [ -z "$object" ]; then
  echo "no wide_scans.cc object among the library's (not an x86-64 build): nothing to check"
  exit 0
fi
others=$(nm -C --defined-only "$object" | awk '$2 ~ /^[TtWw]$/' | grep -v -i 'avx2' || true)
if [ -n "$others" ]; then
  echo "wide_scans.cc defines code that is not AVX2's own:"; echo "$others"
  exit 1
fi
echo "wide_scans.cc defines only AVX2 code"
