#!/usr/bin/env bash
# The package as a DBA gets it: builds dist/zelvora_*.deb (scripts/package), installs it with
# apt-get, runs the mtr suite against the installed plugin directory and SQL scripts, removes
# the package and checks that none of its files is left. Needs root (or sudo), and a machine
# where zelvora is not installed already: this installs and removes it for real.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
sudo=()
[ "$(id -u)" = 0 ] || sudo=(sudo)
plugin_dir=/usr/lib/mysql/plugin

# The package is installed system-wide, so two checks at once (two clones running scripts/test)
# would remove each other's: the second waits for the first.
lock=/tmp/zelvora-package-check.lock
exec 9>>"$lock"
flock 9

if dpkg-query -W -f='${Status}' zelvora 2>/dev/null | grep -q 'install ok'; then
  echo "package check: zelvora is installed on this machine; remove it first (apt-get purge zelvora)" >&2
  exit 1
fi
if [ -e "$plugin_dir/zelvora.so" ]; then
  echo "package check: $plugin_dir/zelvora.so exists (from cmake --install?); remove it first" >&2
  exit 1
fi

deb=$(scripts/package | tail -1)
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's#^\./#/#')

echo "== installing $deb ($(dpkg-deb -f "$deb" Version); Depends: $(dpkg-deb -f "$deb" Depends))"
installed=
cleanup() {
  if [ -n "$installed" ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -qq zelvora >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "$root/$deb" >/dev/null
installed=1
[ -f "$plugin_dir/zelvora.so" ] || { echo "package check: no $plugin_dir/zelvora.so after install" >&2; exit 1; }

echo "== mtr suite against $plugin_dir and /usr/share/zelvora"
ZELVORA_SQL_DIR=/usr/share/zelvora tests/mtr/run.sh "$plugin_dir" build-pkg/mtr-var

echo "== removing the package"
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -qq zelvora >/dev/null
installed=
if dpkg-query -W -f='${Status}' zelvora 2>/dev/null | grep -q 'install ok'; then
  echo "package check: zelvora is still installed after apt-get purge" >&2
  exit 1
fi
left=0
while IFS= read -r path; do
  path=${path%/}
  [ -n "$path" ] || continue
  if [ -d "$path" ]; then
    # A folder other packages also own (/usr/lib/mysql/plugin, /usr/share/doc) stays.
    dpkg-query -S "$path" >/dev/null 2>&1 && continue
    echo "package check: $path/ is left behind" >&2
    left=1
  elif [ -e "$path" ] || [ -L "$path" ]; then
    echo "package check: $path is left behind" >&2
    left=1
  fi
done <<<"$files"
[ "$left" -eq 0 ]
echo "== package check passed: installed, tested and removed without a trace"
