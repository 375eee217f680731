#!/usr/bin/env bash
# Builds the Debian packages of a build tree and installs them with dpkg in a
# throwaway appliance (the project's sandbox, started with a copy of this
# machine's package database, so the declared dependencies are checked against
# a real Debian system). There it checks what a user of the packages sees:
# `updater -h` runs from /usr/sbin, every installed header compiles on its own,
# and a program of another component compiles and links, shared and static,
# with nothing but `pkg-config vorn` and the installed files. Needs root.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail

fail() {
  echo "package test: $*" >&2
  exit 1
}

# Inside the appliance: install and use the packages.
if [[ ${1:-} == --inside ]]; then
  debs=$2
  consumer=$3
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  cd "$(mktemp -d)"

  # The copied database may name the host's groups in its permission
  # overrides, and the host's triggers (man-db's index) expect its accounts;
  # the appliance has only root and nobody. The packages' own ldconfig runs.
  : >/var/lib/dpkg/statoverride
  dpkg --no-triggers -i "$debs"/*.deb >dpkg.log 2>&1 || { cat dpkg.log; fail "dpkg -i failed"; }
  for package in updater libvorn-dev; do
    [[ $(dpkg-query -W -f='${Status}' "$package") == "install ok installed" ]] || fail "$package not installed"
  done

  [[ $(command -v updater) == /usr/sbin/updater ]] || fail "updater is not found in /usr/sbin"
  updater -h >help.txt || fail "updater -h exited with $?"
  grep -qx 'updater \[-h\] \[\[-g\]\[-v vol\]\[-x\]\] \[-d vol\] \[-a\] \[-k type\]' help.txt ||
    { cat help.txt; fail "updater -h printed no usage line"; }
  [[ -f /usr/share/man/man8/updater.8.gz ]] || fail "the manual page is not installed"

  # No internal header is installed, and each installed one compiles alone:
  # an include that reaches back into the source tree would not resolve.
  internal=$(find /usr/include/vorn -name '*_internal.h' -o -path '*/base/*')
  [[ -z $internal ]] || fail "internal headers installed: $internal"
  cflags=$(pkg-config --cflags vorn)
  units=()
  while read -r header; do
    unit=header_${header//\//_}.cpp
    printf '#include <vorn/%s>\n' "$header" >"$unit"
    units+=("$unit")
  done < <(cd /usr/include/vorn && find . -name '*.h' -printf '%P\n' | sort)
  ((${#units[@]} > 0)) || fail "no header installed"
  # shellcheck disable=SC2086  # pkg-config's flags are words
  printf '%s\n' "${units[@]}" | xargs -P 2 -n 6 g++ -Wall -Wextra -Werror -fsyntax-only $cflags ||
    fail "an installed header does not compile on its own"

  cp "$consumer" consumer.cpp
  shared_libs=$(pkg-config --libs vorn)
  # shellcheck disable=SC2086
  g++ -Wall -Wextra -Werror consumer.cpp $cflags $shared_libs -o consumer ||
    fail "the consumer does not build with the shared library"
  loaded=$(ldd consumer | sed -n 's/^\s*libvorn\.so\.0 => \(\S*\) .*/\1/p')
  [[ -n $loaded && $(readlink -f "$loaded") == $(readlink -f "$(pkg-config --variable=libdir vorn)/libvorn.so.0") ]] ||
    { ldd consumer; fail "the consumer does not load the installed libvorn.so.0"; }
  ./consumer || fail "the consumer (shared) failed"
  static_libs=$(pkg-config --static --libs vorn)
  # shellcheck disable=SC2086
  g++ -Wall -Wextra -Werror consumer.cpp $cflags ${static_libs/-lvorn/-l:libvorn.a} -o consumer-static ||
    fail "the consumer does not build with the static library"
  ! ldd consumer-static | grep -q libvorn || fail "the static consumer still loads libvorn"
  ./consumer-static || fail "the consumer (static) failed"
  exit 0
fi

(($# == 1)) || fail "usage: $0 BUILD_DIR"
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# Under the build tree, which the sandbox shows read-only at its host path.
work=$(mktemp -d "$build/package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
mkdir "$work/debs"
mv "$work"/out/*.deb "$work/debs/"
for deb in "$work"/debs/*.deb; do
  echo "== $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Depends
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print "    " $6 ($7 ? " " $7 " " $8 : "")}'
done

# Nothing from lintian from warning up; what the packages mean to do
# differently is overridden inside them, with the reason.
lintian --fail-on error,warning "$work"/debs/*.deb >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian found faults"; }

cat >"$work/appliance.json" <<'JSON'
{"copies": {"/var/lib/dpkg": "/var/lib/dpkg"}, "dirs": ["/var/log"]}
JSON
"$build/bin/vorn-sandbox" --keep-going --desc "$work/appliance.json" -- \
  /bin/bash "$here/package_test.sh" --inside "$work/debs" "$here/consumer.cpp"
