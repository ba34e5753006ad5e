#!/bin/sh
# The server resolves the entry points by name; anything else exported could clash with the
# server's own symbols, so zelvora.so exports exactly these five.
set -eu
expected="zelvora
zelvora_deinit
zelvora_init
zelvora_version
zelvora_version_init"
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sed 's/@.*//' | sort)
if [ "$actual" != "$expected" ]; then
  echo "zelvora.so exports:"; echo "$actual"; echo "expected:"; echo "$expected"
  exit 1
fi
echo "exports ok"
