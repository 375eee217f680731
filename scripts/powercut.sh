#!/usr/bin/env bash
# Cuts the power at every flush barrier of a whole regular update and at 24
# seeded points in each gap between two barriers, checks every crash image
# (e2fsck, boot set, backup folder and its record, recovery copy, staged
# archive) and starts the update again on each; prints the table. It does
# so twice: with the root partition and the data volume as ext4 makes them,
# and with both keeping noauto_da_alloc, where a file renamed over another
# is not written back first and a missing fsync before a rename shows. The
# same test runs reduced (2 points per gap, restarts at the barriers) in
# scripts/test.sh. Needs root. The VORN_POWERCUT_* variables of
# tests/crash/powercut_test.cpp change the sweep, e.g.
# VORN_POWERCUT_SEED=7 scripts/powercut.sh; arguments go to the test program,
# e.g. --gtest_filter='*/Ext4NoAutoDaAlloc' for one make of the file systems.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build --parallel "$(nproc)" --target crash_powercut_test >/dev/null

export VORN_POWERCUT_SAMPLES=${VORN_POWERCUT_SAMPLES:-24}
export VORN_POWERCUT_RESTARTS=${VORN_POWERCUT_RESTARTS:-all}
# The sweep waits for updaters more than it computes; it yields to others.
exec nice -n 10 build/tests/crash_powercut_test --gtest_brief=1 "$@"
