#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# fixed number of inputs; any crash, leak or sanitizer report fails the run.
#
# A target folder may hold seeds.sh OUTDIR [FIXTURE_DIR], which writes the
# seed inputs (made with real tools at run time; nothing is committed).
# The whole-engine targets (fuzz_fat, fuzz_exfat: one FAT or exFAT scan of a
# small image per input, ~25-40 inputs/s under the sanitizers) run
# FUZZ_ENGINE_RUNS inputs (2000) instead of FUZZ_RUNS (100000).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-100000}
engine_runs=${FUZZ_ENGINE_RUNS:-2000}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
status=0
for f in build/fuzz/fuzz/*/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  folder=$(basename "$(dirname "$f")")
  n=$runs
  case $name in fuzz_fat|fuzz_exfat) n=$engine_runs ;; esac
  corpus=build/fuzz/corpus/$name
  rm -rf "$corpus"
  mkdir -p "$corpus"
  if [ -f "fuzz/$folder/seeds.sh" ]; then
    bash "fuzz/$folder/seeds.sh" "$corpus" build/fixtures || echo "($name: seeds.sh failed; running without seeds)"
  fi
  echo "=== $name: $n runs"
  if ! "$f" -runs="$n" -max_total_time=120 -seed=1 "$corpus" >"$f.log" 2>&1; then
    tail -40 "$f.log"; status=1
  else
    tail -1 "$f.log"
  fi
done
exit $status
