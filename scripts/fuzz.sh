#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang (folder build-fuzz) and
# runs them.
#
#   scripts/fuzz.sh [MINUTES] [HARNESS...]   fuzz each harness MINUTES (default
#                                            10), one after another, at low
#                                            priority; the corpus each one grows
#                                            is kept in build-fuzz/fuzz-corpus
#   scripts/fuzz.sh --quick [SECONDS]        every harness over its seeds and
#                                            regression cases, then SECONDS
#                                            (default 30) of fuzzing each, as
#                                            many at a time as there are cores
#
# Prints per harness the executions, the coverage (edges and features) and
# the findings, and exits with 1 when there is a finding. A finding's input is
# kept in build-fuzz/fuzz-findings/HARNESS/; run the harness on that file to
# see it again, and add it to fuzz/regressions/HARNESS/ once it is mended.
source "$(dirname "$0")/common.sh"

quick=0
if [[ ${1:-} == --quick ]]; then
  quick=1
  shift
fi
seconds=30
if ((quick)); then
  seconds=${1:-30}
else
  seconds=$((${1:-10} * 60))
fi
(($# > 0)) && shift
wanted=("$@")

build=build-fuzz
bin_dir=$build/fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B "$build" -DVORN_FUZZ=ON -DVORN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${launcher[@]}" >/dev/null
cmake --build "$build" --target fuzz --parallel "$(nproc)"

harnesses=()
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  if ((${#wanted[@]} == 0)) || [[ " ${wanted[*]} " == *" $name "* ]]; then harnesses+=("$name"); fi
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# run_one NAME: the regression run (quick mode), then the fuzzing. Leaves in
# $results NAME.log, NAME.time (CPU seconds), NAME.status and NAME.found (the
# inputs of this run's findings, moved to build-fuzz/fuzz-findings/NAME).
run_one() {
  local name=$1 bin=$build/fuzz/$1 log=$results/$1.log
  local seeds=fuzz/corpus/$name regressions=fuzz/regressions/$name
  local findings=$build/fuzz-findings/$name artifacts=$results/$1.artifacts corpus dict=()
  mkdir -p "$findings" "$artifacts" "$seeds" "$regressions"
  touch "$results/$name.found" "$results/$name.time"
  [[ -f fuzz/dict/$name.dict ]] && dict=(-dict="fuzz/dict/$name.dict")
  if ((quick)); then
    corpus=$results/$name.corpus
    mkdir -p "$corpus"
    if ! "$bin" -runs=0 -artifact_prefix="$artifacts/" "$seeds" "$regressions" >"$log" 2>&1; then
      echo 1 >"$results/$name.status"
      collect "$name"
      return
    fi
  else
    corpus=$build/fuzz-corpus/$name
    mkdir -p "$corpus"
  fi
  local TIMEFORMAT='%U %S'
  local status=0
  { time nice -n "$((quick ? 0 : 10))" "$bin" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "${dict[@]}" "$corpus" "$seeds" "$regressions" >"$log" 2>&1 || status=$?; } \
    2>"$results/$name.time"
  echo "$status" >"$results/$name.status"
  collect "$name"
}

collect() {
  local name=$1 file
  for file in "$results/$name.artifacts"/*; do
    [[ -f $file ]] || continue
    mv "$file" "$build/fuzz-findings/$name/"
    echo "$build/fuzz-findings/$name/$(basename "$file")" >>"$results/$name.found"
  done
}

report() {
  local name=$1 log=$results/$1.log
  local status cpu execs cov ft found
  status=$(cat "$results/$name.status")
  cpu=$(awk '{printf "%.1f", ($1 + $2) / 60}' "$results/$name.time")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  found=$(wc -l <"$results/$name.found")
  printf '%-18s %6s CPU-min %10s execs  cov %5s edges %6s features  %s finding(s)\n' \
    "$name" "${cpu:-?}" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$found"
  if [[ $status != 0 || $found != 0 ]]; then
    grep -E 'ERROR|broken invariant|SUMMARY|Running: ' "$log" | head -20 >&2 || true
    sed "s|^|  reproduce: $bin_dir/$name |" "$results/$name.found" >&2
    return 1
  fi
}

if ((quick)); then
  echo "fuzz: regression run over fuzz/corpus and fuzz/regressions, then ${seconds} s of fuzzing per harness"
  running=0
  for name in "${harnesses[@]}"; do
    run_one "$name" &
    running=$((running + 1))
    if ((running >= $(nproc))); then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait
else
  echo "fuzz: ${seconds} s per harness, one after another, under nice -n 10"
  for name in "${harnesses[@]}"; do run_one "$name"; done
fi

status=0
for name in "${harnesses[@]}"; do report "$name" || status=1; done
exit "$status"
