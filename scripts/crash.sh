#!/usr/bin/env bash
# The long crash sweeps, one mode each. Reduced forms of all of them run
# with every test in scripts/test.sh. Each sweep waits for updaters more than
# it computes, so it runs at low priority. Needs root.
#
#   scripts/crash.sh killpoints [regular|small]
#       The kill-point explorer at system-call grain: the update of a 6.1
#       appliance killed, with all its children, just before each
#       file-changing system call of the whole run, judged as the next boot
#       would see it, and started again in the same boot, after a reboot,
#       and with its decompression, installation or verification failing
#       (tests/crash/killpoint_test.cpp). The points are shared among
#       VORN_KILLPOINT_JOBS processes (3), whose tables follow one another;
#       the figures at the end add them up. Default: both kinds of update.
#
#   scripts/crash.sh faults [regular|small|volumes]
#       The fault sweep in full: the update of a 6.1 appliance with one call
#       of the whole run failing at a time, every call with every error
#       number it is tried with (a write meeting a full volume or a tired
#       disk, a sync or close reporting EIO, a file, folder or rename meeting
#       a full or read-only volume, a removal failing, a read of the patch
#       failing, a busy mount), for a regular and a small update; and the
#       data volume, root partition and boot partition filled so that only
#       so many bytes stay free, swept across the sizes the update writes
#       there. Each run is judged, then started again without the fault
#       (tests/crash/fault_sweep_test.cpp). Default: all three parts.
#
#   scripts/crash.sh powercut [TEST ARGUMENTS...]
#       Cuts the power at every flush barrier of a whole regular update and
#       at 24 seeded points in each gap between two barriers, checks every
#       crash image (e2fsck, boot set, backup folder and its record, recovery
#       copy, staged archive) and starts the update again on each; prints
#       the table. It does so twice: with the root partition and the data
#       volume as ext4 makes them, and with both keeping noauto_da_alloc,
#       where a file renamed over another is not written back first and a
#       missing fsync before a rename shows. The VORN_POWERCUT_* variables of
#       tests/crash/powercut_test.cpp change the sweep (VORN_POWERCUT_SEED=7);
#       the arguments go to the test program, e.g.
#       --gtest_filter='*/Ext4NoAutoDaAlloc' for one make of the file systems.
source "$(dirname "$0")/common.sh"

usage() {
  echo "usage: $0 killpoints [regular|small] | faults [regular|small|volumes] | powercut [TEST ARGUMENTS...]" >&2
  exit 2
}

killpoints() {
  local kinds
  case "${1:-both}" in
    regular) kinds=(Regular) ;;
    small) kinds=(Small) ;;
    both) kinds=(Regular Small) ;;
    *) usage ;;
  esac
  build build crash_killpoint_test
  local shares=${VORN_KILLPOINT_JOBS:-3}
  logs=$(mktemp -d /tmp/vorn-killpoints.XXXXXX)
  trap 'rm -rf "$logs"' EXIT
  export VORN_BUILD_DIR=$PWD/build VORN_SOURCE_DIR=$PWD
  local status=0 kind i pid pids
  for kind in "${kinds[@]}"; do
    pids=()
    for ((i = 0; i < shares; i++)); do
      VORN_KILLPOINT_SHARD=$i/$shares nice -n 10 build/tests/crash_killpoint_test --gtest_also_run_disabled_tests \
        --gtest_filter="*${kind}UpdateKilledBeforeEachCall" >"$logs/$kind.$i" 2>&1 &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    for ((i = 0; i < shares; i++)); do grep -v -e '^\[' -e '^Running main' -e '^Note: ' "$logs/$kind.$i" || true; done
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
  return "$status"
}

faults() {
  local filter
  case "${1:-all}" in
    regular) filter='*RegularUpdateWithEachCallFailing' ;;
    small) filter='*SmallUpdateWithEachCallFailing' ;;
    volumes) filter='*OnFullVolumes' ;;
    all) filter='FaultSweep.*' ;;
    *) usage ;;
  esac
  build build crash_fault_sweep_test
  export VORN_FAULTS=full
  exec nice -n 10 build/tests/crash_fault_sweep_test --gtest_filter="$filter"
}

powercut() {
  build build crash_powercut_test
  export VORN_POWERCUT_SAMPLES=${VORN_POWERCUT_SAMPLES:-24}
  export VORN_POWERCUT_RESTARTS=${VORN_POWERCUT_RESTARTS:-all}
  exec nice -n 10 build/tests/crash_powercut_test --gtest_brief=1 "$@"
}

mode=${1:-}
(($# > 0)) && shift
case "$mode" in
  killpoints) killpoints "$@" ;;
  faults) faults "$@" ;;
  powercut) powercut "$@" ;;
  *) usage ;;
esac
