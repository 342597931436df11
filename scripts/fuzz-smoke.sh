#!/usr/bin/env bash
# Runs every fuzz target in the bin dir (or only the named ones) for a bounded number of inputs;
# a crash fails the run.  Usage: fuzz-smoke.sh BIN_DIR [TARGET...]
set -uo pipefail
bin=${1:?bin dir}
shift
only=" $* "
runs=${FUZZ_RUNS:-200000}
found=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for f in "$bin"/*_fuzz; do
  [ -x "$f" ] || continue
  if [ "$only" != "  " ] && [[ "$only" != *" $(basename "$f") "* ]]; then continue; fi
  found=1
  echo "fuzz: $(basename "$f") ($runs runs)"
  if ! "$f" -runs="$runs" -max_len=4096 -max_total_time=60 -artifact_prefix=/tmp/ >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz target $(basename "$f") failed"
    exit 1
  fi
  tail -n 1 "$log"
done
[ "$found" = 1 ] || echo "fuzz: no targets built"
