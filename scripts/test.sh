#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite twice: plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer. Warnings are errors.
# Usage: scripts/test.sh [extra ctest arguments, e.g. -R list]
source "$(dirname "$0")/common.sh"

echo "== building (plain, then with the sanitizers)"
build build
build build-asan -DVORN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
echo "== tests (plain)"
ctest --test-dir build --output-on-failure --parallel "$jobs" "$@" || status=1
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
ctest --test-dir build-asan --output-on-failure --parallel "$jobs" "$@" || status=1

# The fuzz harnesses: every one over its seeds and regression cases, then a
# short fuzzing run each (scripts/fuzz.sh). Left out when only some tests run.
if (($# == 0)); then
  echo "== fuzzing (libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
  bash scripts/fuzz.sh --quick "${VORN_FUZZ_SECONDS:-30}" || status=1
fi
exit "$status"
