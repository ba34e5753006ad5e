#!/bin/sh
# The library reaches its hot thread-locals by the initial-exec model, which makes the dynamic
# loader place its whole TLS block in the static TLS that glibc keeps spare for dlopen()ed
# modules (some 1.5 KB, shared with every other such module the server loads): past that,
# dlopen() fails. So the block stays small.
set -eu
most=256
size=$(readelf -lW "$1" | awk '$1 == "TLS" { print $6 }')
[ -n "$size" ] || { echo "no TLS segment"; exit 0; }
bytes=$(printf '%d' "$size")
if [ "$bytes" -gt "$most" ]; then
  echo "zelvora.so's TLS block is $bytes bytes, over $most"
  exit 1
fi
echo "TLS block $bytes bytes"
