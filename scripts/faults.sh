#!/usr/bin/env bash
# The fault sweep in full: the update of a 6.1 appliance with one call of the
# whole run failing at a time, every call with every error number it is
# tried with (a write meeting a full volume or a tired disk, a sync or close
# reporting EIO, a file, folder or rename meeting a full or read-only
# volume, a removal failing, a read of the patch failing, a busy mount), for
# a regular and a small update; and the data volume, root partition and boot
# partition filled so that only so many bytes stay free, swept across the
# sizes the update writes there. Each run is judged, then started again
# without the fault (tests/crash/fault_sweep_test.cpp). A reduced form runs
# with every test in scripts/test.sh.
# Usage: scripts/faults.sh [regular|small|volumes]   (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-all}" in
  regular) filter='*RegularUpdateWithEachCallFailing' ;;
  small) filter='*SmallUpdateWithEachCallFailing' ;;
  volumes) filter='*OnFullVolumes' ;;
  all) filter='FaultSweep.*' ;;
  *) echo "usage: $0 [regular|small|volumes]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build --parallel "$(nproc)" --target crash_fault_sweep_test >/dev/null
export VORN_FAULTS=full
# The sweep waits for updaters more than it computes; it yields to others.
exec nice -n 10 build/tests/crash_fault_sweep_test --gtest_filter="$filter"
