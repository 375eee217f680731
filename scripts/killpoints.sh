#!/usr/bin/env bash
# The kill-point explorer at system-call grain: the update of a 6.1 appliance
# killed, with all its children, just before each file-changing system call
# of the whole run, judged as the next boot would see it, and started again
# in the same boot, after a reboot, and with its decompression, installation
# or verification failing (tests/crash/killpoint_test.cpp). The points are
# shared among VORN_KILLPOINT_JOBS processes (3), whose tables follow one
# another; the figures at the end add them up. The program-level points run
# with every test in scripts/test.sh.
# Usage: scripts/killpoints.sh [regular|small]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-both}" in
  regular) kinds=(Regular) ;;
  small) kinds=(Small) ;;
  both) kinds=(Regular Small) ;;
  *) echo "usage: $0 [regular|small]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build --parallel "$(nproc)" --target crash_killpoint_test >/dev/null

jobs=${VORN_KILLPOINT_JOBS:-3}
logs=$(mktemp -d /tmp/vorn-killpoints.XXXXXX)
trap 'rm -rf "$logs"' EXIT
export VORN_BUILD_DIR=$PWD/build VORN_SOURCE_DIR=$PWD
status=0
for kind in "${kinds[@]}"; do
  pids=()
  for ((i = 0; i < jobs; i++)); do
    VORN_KILLPOINT_SHARD=$i/$jobs nice -n 10 build/tests/crash_killpoint_test --gtest_also_run_disabled_tests \
      --gtest_filter="*${kind}UpdateKilledBeforeEachCall" >"$logs/$kind.$i" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  for ((i = 0; i < jobs; i++)); do grep -v -e '^\[' -e '^Running main' -e '^Note: ' "$logs/$kind.$i" || true; done
  # The figures of the shares added up: "label: n/total (p%)" and
  # "label: n".
  echo "== ${kind,,} update, all shares"
  cat "$logs/$kind".* | awk '
    /: [0-9]+\/[0-9]+ \([0-9]+%\)$/ || /^points where .*: [0-9]+$/ {
      n = split($0, parts, ": ")
      rest = parts[n]
      label = substr($0, 1, length($0) - length(rest) - 2)
      if (!(label in seen)) { seen[label] = 1; order[++count] = label }
      split(rest, value, /[\/ ]/)
      done[label] += value[1]
      if (rest ~ /\//) { share[label] = 1; total[label] += value[2] }
    }
    END {
      for (i = 1; i <= count; i++) {
        l = order[i]
        if (share[l]) printf "%s: %d/%d (%d%%)\n", l, done[l], total[l], total[l] ? int(100 * done[l] / total[l]) : 0
        else printf "%s: %d\n", l, done[l]
      }
    }'
done
exit "$status"
