#!/usr/bin/env bash
# Runs the fuzz targets in BIN_DIR, each starting from its seed corpus in fuzz/corpus/TARGET
# (copied into a working corpus: a run never writes into the repository).
#
#   fuzz-smoke.sh BIN_DIR [TARGET...]
#
# Without names, every target of fuzz/*_fuzz.cpp must have been built; a named target must
# exist. Every target must have seeds. Any finding fails the run, after all targets have run:
# a crash, leak, time-out or memory blow-up (libFuzzer's exit status, its saved input), and any
# sanitizer report, whatever the exit status said.
#
#   FUZZ_RUNS=N       inputs per target (default 200000, at most 60 s each): the short run
#   FUZZ_SECONDS=S    instead, S seconds per target
#   FUZZ_WORK=DIR     keep each working corpus in DIR/TARGET and minimise it after the run
#                     (default: a temporary folder, removed at the end)
#   FUZZ_FINDINGS=DIR where inputs that found something are kept, in DIR/TARGET (default
#                     BIN_DIR/../fuzz-findings)
#   FUZZ_JOBS=N       run the targets as N groups side by side (default 1), one core each
set -uo pipefail
bin=${1:?usage: fuzz-smoke.sh BIN_DIR [TARGET...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
seeds=$root/fuzz/corpus
findings=${FUZZ_FINDINGS:-$(cd "$bin/.." && pwd)/fuzz-findings}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
work=${FUZZ_WORK:-$scratch/corpus}
if [ -n "${FUZZ_SECONDS:-}" ]; then
  limits=(-max_total_time="$FUZZ_SECONDS")
  what="$FUZZ_SECONDS s"
else
  limits=(-runs="${FUZZ_RUNS:-200000}" -max_total_time=60)
  what="${FUZZ_RUNS:-200000} runs"
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in "$root"/fuzz/*_fuzz.cpp; do
    [ -e "$src" ] && targets+=("$(basename "$src" .cpp)")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 1
fi
missing=0
for t in "${targets[@]}"; do
  if [ ! -x "$bin/$t" ]; then
    echo "fuzz: target $t not built in $bin"
    missing=1
  fi
  if [ -z "$(ls -A "$seeds/$t" 2>/dev/null)" ]; then
    echo "fuzz: target $t has no seeds in $seeds/$t"
    missing=1
  fi
done
[ "$missing" = 0 ] || exit 1

jobs=${FUZZ_JOBS:-1}
case $jobs in
  '' | *[!0-9]* | 0) echo "fuzz: FUZZ_JOBS must be a positive number"; exit 1 ;;
esac
if [ "$jobs" -gt 1 ] && [ ${#targets[@]} -gt 1 ]; then
  # Target i goes to group i mod N; each group is a run of this script, and every group's
  # findings are reported before the status says whether there were any.
  pids=()
  trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$scratch"' EXIT
  for ((g = 0; g < jobs; g++)); do
    group=()
    for ((i = g; i < ${#targets[@]}; i += jobs)); do group+=("${targets[$i]}"); done
    [ ${#group[@]} -gt 0 ] || continue
    FUZZ_JOBS=1 bash "$0" "$bin" "${group[@]}" &
    pids+=($!)
  done
  status=0
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  exit $status
fi

# The targets' own standard error (the service's log lines) is discarded, so that the log holds
# only libFuzzer's and the sanitizers' output: any sanitizer report in it is a finding. Replaying
# an input without -close_fd_mask shows the log lines too.
run() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$@" -close_fd_mask=2
}
reported() {
  grep -qE 'runtime error:|(ERROR|WARNING|SUMMARY): [A-Za-z]*Sanitizer' "$1"
}

failed=()
mkdir -p "$work"
for t in "${targets[@]}"; do
  corpus=$work/$t
  found=$findings/$t
  log=$scratch/$t.log
  mkdir -p "$corpus" "$found"
  kept=$(ls "$found" | wc -l)
  cp "$seeds/$t"/* "$corpus"/
  echo "fuzz: $t ($what)"
  start=$(date +%s.%N)
  run "$bin/$t" "${limits[@]}" -max_len=4096 -timeout=10 -print_final_stats=1 -artifact_prefix="$found/" \
    "$corpus" >"$log" 2>&1
  status=$?
  elapsed=$(echo "$(date +%s.%N) $start" | awk '{ printf "%.1f", $1 - $2 }')
  if [ "$status" = 0 ] && [ -n "${FUZZ_WORK:-}" ]; then
    # Only the inputs that add coverage stay.
    rm -rf "$corpus.min" && mkdir "$corpus.min"
    if run "$bin/$t" -merge=1 -timeout=10 -artifact_prefix="$found/" "$corpus.min" "$corpus" >>"$log" 2>&1; then
      rm -rf "$corpus" && mv "$corpus.min" "$corpus"
    else
      status=$?
    fi
  fi
  if [ "$status" != 0 ] || reported "$log" || [ "$(ls "$found" | wc -l)" != "$kept" ]; then
    grep -vE '^(INFO|#[0-9]+ )' "$log" | tail -n 60
    echo "fuzz: $t FAILED (exit status $status); inputs kept in $found"
    failed+=("$t")
    continue
  fi
  rmdir "$found" 2>/dev/null
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | head -n 1)
  echo "fuzz: $t ok: ${runs:-?} inputs in $elapsed s, corpus of $(ls "$corpus" | wc -l)"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
