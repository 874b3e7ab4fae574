#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# fixed number of inputs, capped in time; any crash, leak or sanitizer report
# fails the run. Targets run side by side, one per core.
#
# A target folder may hold seeds.sh OUTDIR [FIXTURE_DIR], which writes the
# seed inputs (made with real tools at run time; nothing is committed).
#
#   FUZZ_RUNS        inputs per target (default 20000; the targets take
#                    ~500-4000 inputs/s under the sanitizers, each prints its
#                    rate when it ends)
#   FUZZ_MAX_TIME    seconds at most per target (default 40): a target that
#                    reaches it stops there and passes if it found nothing
#   FUZZ_JOBS        targets run at once (default: the number of cores)
# On 2 cores the targets take about three minutes (40 s each at most).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-20000}
max_time=${FUZZ_MAX_TIME:-40}
par=${FUZZ_JOBS:-$(nproc)}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target fuzzers

run_one() {
  local f=$1 name folder n corpus t0
  name=$(basename "$f")
  folder=$(basename "$(dirname "$f")")
  n=$runs
  corpus=build/fuzz/corpus/$name
  rm -rf "$corpus"
  mkdir -p "$corpus"
  {
    if [ -f "fuzz/$folder/seeds.sh" ]; then
      bash "fuzz/$folder/seeds.sh" "$corpus" build/fixtures || echo "($name: seeds.sh failed; running without seeds)"
    fi
    echo "=== $name: $n runs, $max_time s at most"
  } >"$f.head" 2>&1
  t0=$SECONDS
  if "$f" -runs="$n" -max_total_time="$max_time" -seed=1 "$corpus" >"$f.log" 2>&1; then
    echo "ok $((SECONDS - t0))" >"$f.status"
  else
    echo "failed $((SECONDS - t0))" >"$f.status"
  fi
}

targets=()
for f in build/fuzz/fuzz/*/fuzz_*; do
  [ -x "$f" ] && [ -f "$f" ] || continue
  targets+=("$f")
  rm -f "$f.status" "$f.head" "$f.log"
done
for f in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$par" ]; do
    wait -n || true
  done
  run_one "$f" &
done
wait

status=0
for f in "${targets[@]}"; do
  cat "$f.head" 2>/dev/null || true
  read -r result secs <"$f.status" 2>/dev/null || { result=failed; secs=?; }
  if [ "$result" = ok ]; then
    echo "$(tail -1 "$f.log")  (${secs} s)"
  else
    tail -40 "$f.log" 2>/dev/null || true
    echo "$(basename "$f"): FAILED (${secs} s)"
    status=1
  fi
done
exit $status
