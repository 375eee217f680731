#!/usr/bin/env bash
# The ABI of libvorn.so.0 (its functions, their parameters and the records
# and types they reach, as the public headers declare them) against the
# description kept in lib/libvorn.abi, with abigail-tools.
#
#   scripts/abi.sh check [BUILD_DIR]   compare the built library with the description (default: build)
#   scripts/abi.sh update [BUILD_DIR]  write the description anew from the built library: for a
#                                      deliberate change of the interface (see README.md)
#
# Reads the debugging information of the build's library, so BUILD_DIR must
# be built with it (RelWithDebInfo, the default, or Debug).
set -euo pipefail

fail() {
  echo "abi: $*" >&2
  exit 1
}

root=$(cd "$(dirname "$0")/.." && pwd)
description=$root/lib/libvorn.abi
(($# >= 1 && $# <= 2)) || fail "usage: $0 check|update [BUILD_DIR]"
mode=$1
build=$(cd "${2:-$root/build}" && pwd)
library=$(readlink -f "$build/lib/libvorn.so.0")
[[ -f $library ]] || fail "no $build/lib/libvorn.so.0: build the target vorn_shared first"
[[ $(readelf -S "$library") == *.debug_info* ]] ||
  fail "$library has no debugging information: build it as RelWithDebInfo (the default) or Debug"

# What the exported functions reach is the interface: the records and types
# of the public headers (and of the C library's that they take); the
# library's internal types are reached by none.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
options=(--exported-interfaces-only)

case $mode in
  update)
    abidw "${options[@]}" --no-corpus-path --no-comp-dir-path --no-show-locs \
      --type-id-style hash --out-file "$work/description" "$library"
    # Each unit named from the top of the tree, however the build spelled
    # its path ("./lib/..." from the compiler, "../../lib/..." through ccache).
    sed -E "s,^(  <abi-instr [^>]* path=')(\.\./)*(\./)?,\1," "$work/description" >"$description"
    echo "abi: wrote $description from $library"
    ;;
  check)
    [[ -f $description ]] || fail "no description $description: write it with '$0 update'"
    status=0
    abidiff "${options[@]}" "$description" "$library" >"$work/report" || status=$?
    # abidiff's status is a bit set: 1 error, 2 usage, 4 a change, 8 a
    # change known to be incompatible (a function gone). A changed record or
    # parameter is a change (4) that breaks programs all the same.
    cat "$work/report"
    if ((status == 0)); then
      echo "abi: libvorn.so.0 matches $description"
    elif ((status & 3)); then
      fail "abidiff failed (status $status)"
    elif ((status & 8)); then
      fail "libvorn.so.0 breaks its ABI (above): that takes a new SONAME (README.md, \"The library's interface\")"
    else
      fail "libvorn.so.0 changed its ABI (above): only additions keep the SONAME; either way update the" \
        "description (README.md, \"The library's interface\")"
    fi
    ;;
  *)
    fail "unknown mode $mode (check, update)"
    ;;
esac
