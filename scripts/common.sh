# Sourced by the scripts of this folder: they work from the repository's
# root, with the Debian packages the build and the tests need in place.
#   build DIR [-DOPTION=VALUE...] [TARGET...]
#       configures DIR (warnings are errors) with the options given and
#       builds the targets, every one when none is named; the build's output
#       shows only when it fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh
jobs=$(nproc)

build() {
  local dir=$1
  shift
  local options=() targets=()
  for arg in "$@"; do
    if [[ $arg == -D* ]]; then options+=("$arg"); else targets+=(--target "$arg"); fi
  done
  local log
  log=$(mktemp /tmp/vorn-build.XXXXXX)
  if cmake -S . -B "$dir" -DVORN_WERROR=ON "${options[@]}" >"$log" 2>&1 &&
    cmake --build "$dir" --parallel "$jobs" "${targets[@]}" >>"$log" 2>&1; then
    rm -f "$log"
    return 0
  fi
  cat "$log" >&2
  rm -f "$log"
  return 1
}
