#!/usr/bin/env bash
# Builds and runs the benchmarks. Each one measures its own baseline in the
# same run and reports the ratio the project's speed goals are stated in.
# Usage: scripts/bench.sh [NAME...]   (e.g. list_bench key_value_bench)
source "$(dirname "$0")/common.sh"

build build

names=("$@")
if ((${#names[@]} == 0)); then
  for program in build/bench/*_bench; do names+=("$(basename "$program")"); done
fi
for name in "${names[@]}"; do
  echo "== $name"
  "build/bench/$name"
done
