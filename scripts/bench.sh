#!/usr/bin/env bash
# Runs every micro-benchmark (bench/*_bench.cpp) and every benchmark script (bench/*.sh).
set -uo pipefail
bin=${1:?bin dir}
here=$(cd "$(dirname "$0")/.." && pwd)
for b in "$bin"/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
for s in "$here"/bench/*.sh; do
  [ -f "$s" ] || continue
  echo "== $(basename "$s")"
  bash "$s" "$bin"
done
