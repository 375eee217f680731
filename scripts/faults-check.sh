#!/usr/bin/env bash
# Shows that each check bites: applies the deliberate faults of tests/faults/
# one at a time to a scratch copy of the current commit, builds what each
# names, runs the test it names, and reports whether the test caught the
# fault (failed with it) after passing without it. Not part of the test
# command: a run takes a while, each fault costing a build and two runs of
# its test.
#
# A fault is a file tests/faults/NAME.patch: a few header lines, then a diff
# that `git apply` takes.
#   # fault: what is wrong, in one line
#   # build: the cmake targets to build
#   # test: the command to run in the build folder; it must fail with the fault
#
# Usage: scripts/faults-check.sh [NAME...]   (default: every fault)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

faults=()
if (($# > 0)); then
  for name in "$@"; do faults+=("tests/faults/${name%.patch}.patch"); done
else
  faults=(tests/faults/*.patch)
fi

# The faults are made in a copy of the committed tree (build-faults/tree),
# so that the working tree stays as it is and a fault never lands in it. Its
# build folder (build-faults/build) is kept between runs.
scratch=$root/build-faults
tree=$scratch/tree
logs=$scratch/logs
git worktree remove --force "$tree" >/dev/null 2>&1 || rm -rf "$tree"
git worktree prune
mkdir -p "$logs"
git worktree add --quiet --detach "$tree" HEAD
trap 'git -C "$root" worktree remove --force "$tree" >/dev/null 2>&1 || true' EXIT
cd "$tree"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$scratch/build" -DVORN_WERROR=ON -DVORN_BENCH=OFF "${launcher[@]}" >/dev/null

header() {  # header FIELD FILE
  sed -n "s/^# $1: //p" "$2" | head -n 1
}

# Builds the targets and runs the test; its exit status, or 125 when the
# build failed.
attempt() {  # attempt TARGETS TEST LOG
  local targets=$1 test=$2 log=$3
  # shellcheck disable=SC2086
  if ! cmake --build "$scratch/build" --parallel "$(nproc)" --target $targets >"$log" 2>&1; then
    return 125
  fi
  (cd "$scratch/build" && VORN_BUILD_DIR=$PWD VORN_SOURCE_DIR="$tree" bash -c "$test") >>"$log" 2>&1
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
caught=0
missed=0
printf '%-45s %-8s %s\n' fault result "what is wrong"
for patch in "${faults[@]}"; do
  name=$(basename "$patch" .patch)
  fault=$(header fault "$root/$patch")
  targets=$(header build "$root/$patch")
  test=$(header test "$root/$patch")
  log="$logs/$name.log"
  result=caught
  status=0
  attempt "$targets" "$test" "$log" || status=$?
  if ((status != 0)); then
    result="broken"  # the test fails without the fault: it proves nothing
  elif ! git apply "$root/$patch"; then
    result="stale"  # the patch no longer applies
  else
    status=0
    attempt "$targets" "$test" "$log" || status=$?
    if ((status == 125)); then
      result="no-build"
    elif ((status == 0)); then
      result="MISSED"
    fi
    git checkout --quiet -- .
    git clean -fdq
  fi
  if [[ $result == caught ]]; then
    caught=$((caught + 1))
  else
    missed=$((missed + 1))
  fi
  printf '%-45s %-8s %s\n' "$name" "$result" "$fault"
done
printf '\n%d of %d faults caught' "$caught" "$((caught + missed))"
if ((missed > 0)); then
  printf '; what each run printed is in build-faults/logs/NAME.log'
fi
printf '\n'
((missed == 0))
