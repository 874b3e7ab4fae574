#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# fixed number of inputs; any crash, leak or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-100000}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
status=0
for f in build/fuzz/fuzz/*/fuzz_*; do
  [ -x "$f" ] || continue
  echo "=== $(basename "$f"): $runs runs"
  if ! "$f" -runs="$runs" -max_total_time=120 -seed=1 >"$f.log" 2>&1; then
    tail -40 "$f.log"; status=1
  else
    tail -1 "$f.log"
  fi
done
exit $status
