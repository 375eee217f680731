#!/usr/bin/env bash
# The kill-point explorer at system-call grain: the update of a 6.1 appliance
# killed, with all its children, just before each file-changing system call
# from the first mount of the boot partition to its last unmount, then judged
# and started again; a regular update is also started again with its
# decompression failing, which must roll back to the old images
# (tests/crash/killpoint_test.cpp). Takes about 5 minutes; the program-level
# points run with every test in scripts/test.sh.
# Usage: scripts/killpoints.sh [regular|small]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-both}" in
  regular) filter='*RegularUpdateKilledBeforeEachCall' ;;
  small) filter='*SmallUpdateKilledBeforeEachCall' ;;
  both) filter='*KilledBeforeEachCall' ;;
  *) echo "usage: $0 [regular|small]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build --parallel "$(nproc)" --target crash_killpoint_test >/dev/null
exec nice -n 10 build/tests/crash_killpoint_test --gtest_also_run_disabled_tests --gtest_filter="$filter"
