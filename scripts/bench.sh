#!/usr/bin/env bash
# Builds and runs the benchmarks. Each one measures its own baseline in the
# same run and reports the ratio the project's speed goals are stated in.
# Usage: scripts/bench.sh [NAME...]   (e.g. list_bench key_value_bench)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build --parallel "$(nproc)" >/dev/null

names=("$@")
if ((${#names[@]} == 0)); then
  for program in build/bench/*_bench; do names+=("$(basename "$program")"); done
fi
for name in "${names[@]}"; do
  echo "== $name"
  "build/bench/$name"
done
