#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# fixed number of inputs, capped in time; any crash, leak or sanitizer report
# fails the run. Targets run side by side, one per core.
#
# Every target folder holds seeds.sh OUTDIR FIXTURE_DIR TARGET, which writes
# the seed inputs of TARGET (made with real tools at run time; nothing is
# committed). A folder without seeds.sh, or a seeds.sh that fails, fails the
# run and its target is not run; a target left without seeds (its samples
# are not beside the checkout) runs from nothing and says so.
#
#   FUZZ_RUNS        inputs per target (default 20000; from their seeds the
#                    targets take ~20-2500 inputs/s under the sanitizers,
#                    each prints its rate when it ends)
#   FUZZ_MAX_TIME    seconds at most per target, its seeds' making included
#                    (default 30): a target that reaches it stops there and
#                    passes if it found nothing
#   FUZZ_JOBS        targets run at once (default: the number of cores)
# On 2 cores the targets take about three minutes (30 s each at most).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-20000}
max_time=${FUZZ_MAX_TIME:-30}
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
  t0=$SECONDS
  local seeded=no
  {
    if [ ! -f "fuzz/$folder/seeds.sh" ]; then
      echo "$name: fuzz/$folder has no seeds.sh"
    elif ! bash "fuzz/$folder/seeds.sh" "$corpus" build/fixtures "$name"; then
      echo "$name: fuzz/$folder/seeds.sh failed"
    else
      seeded=yes
      echo "=== $name: $n runs, $max_time s at most, $(ls "$corpus" | wc -l) seeds made in $((SECONDS - t0)) s"
      [ -n "$(ls -A "$corpus")" ] || echo "($name: no seed; running from nothing)"
    fi
  } >"$f.head" 2>&1
  if [ "$seeded" != yes ]; then
    : >"$f.log"
    echo "failed $((SECONDS - t0))" >"$f.status"
    return
  fi
  local left=$((max_time - (SECONDS - t0)))
  [ "$left" -ge 1 ] || left=1
  if "$f" -runs="$n" -max_total_time="$left" -seed=1 "$corpus" >"$f.log" 2>&1; then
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
