#!/usr/bin/env bash
# Builds everything and runs the whole test suite, then the fuzz targets.
#
# Locally the suite runs twice: a plain debug build and a build under
# AddressSanitizer + UndefinedBehaviorSanitizer (presets debug and asan). In
# CI (CI=true) only the asan build runs: it runs every test, and one build
# keeps CI short on a small machine. MORVANE_TEST_PRESETS="debug asan" (or
# "asan", "debug") chooses the builds; MORVANE_FUZZ=0 leaves out the fuzz
# targets (scripts/fuzz.sh).
#
# Fixture images are built once (build/fixtures) and shared by every run.
# ccache is used when it is installed. Each stage's time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${CI:-}" = true ]; then
  presets=${MORVANE_TEST_PRESETS:-asan}
else
  presets=${MORVANE_TEST_PRESETS:-debug asan}
fi
jobs=$(nproc)
# Many tests wait on tools, FUSE and loopback servers: run more than one per core.
test_jobs=$((jobs < 4 ? 4 : jobs))

# Stage times: wall clock and the CPU time (user + sys) of everything the stage ran.
stage_names=()
stage_wall=()
stage_cpu=()
times_file=$(mktemp)
cpu_now() {
  # Children's user + sys time of this shell: the second line of `times`,
  # which must run in this shell itself (not in a $(...) subshell).
  times >"$times_file"
  cpu=$(sed -n 2p "$times_file" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] }
    printf "%.1f", t }')
}
stage() {
  local name=$1 rc=0 t0 c0
  shift
  echo "=== $name"
  t0=$(date +%s.%N)
  cpu_now
  c0=$cpu
  "$@" || rc=$?
  cpu_now
  # The fuzz build runs beside other stages (below): its CPU time is counted
  # by `times` in whichever stage it ended, so it is taken out of that one
  # and shown on its own line.
  local beside=0
  if [ -n "${fuzz_times:-}" ] && [ -z "${fuzz_cpu:-}" ] && [ -s "$fuzz_times" ] &&
    ! kill -0 "$fuzz_pid" 2>/dev/null; then
    fuzz_cpu=$(sed -n 2p "$fuzz_times" | awk '{
      t = 0
      for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] }
      printf "%.1f", t }')
    beside=$fuzz_cpu
  fi
  stage_names+=("$name")
  stage_wall+=("$(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN { printf "%.1f", a - b }')")
  stage_cpu+=("$(awk -v a="$cpu" -v b="$c0" -v f="$beside" 'BEGIN { printf "%.1f", a - b - f }')")
  return $rc
}
quiet() { "$@" >/dev/null; }
summaries=()
# The mounts and loop devices a test run left behind: what lies in the
# run's own temporary folder (the tests' TMPDIR) or in the fixture folder.
# Mounts and devices of anything else on the machine are not looked at.
leftovers() {
  local found=0 dir point source name backing
  for dir in "$@"; do
    # Mount points and their sources, unescaped as the mount table writes
    # them (a blank is \040).
    while IFS=$'\t' read -r point source; do
      case "$point/" in "$dir"/*) echo "left mounted: $point ($source)"; found=1 ;; esac
    done < <(awk '{ s = ""; for (i = 7; i < NF; i++) if ($i == "-") { s = $(i + 2); break }
                    print $5 "\t" s }' /proc/self/mountinfo |
             sed 's/\\040/ /g; s/\\011/\t/g; s/\\134/\\/g')
    if command -v losetup >/dev/null 2>&1; then
      while read -r name backing; do
        case "$backing" in "$dir"/*) echo "left attached: $name $backing"; found=1 ;; esac
      done < <(losetup -l -n -O NAME,BACK-FILE 2>/dev/null)
    fi
  done
  return $found
}
run_ctest() {
  local preset=$1 log rc=0 tmp
  log=$(mktemp)
  # The tests' temporary files in a folder of this run, so that what they
  # leave mounted or attached is told apart from the machine's.
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/morvane-ctest.XXXXXX")
  TMPDIR=$tmp ctest --preset "$preset" -j "$test_jobs" --output-on-failure 2>&1 | tee "$log" || rc=$?
  summaries+=("$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)")
  rm -f "$log"
  # Where the stage's time went: the longest tests, by ctest's own times
  # (seconds, averaged over the runs of this build folder).
  local costs=build/$preset/Testing/Temporary/CTestCostData.txt
  if [ -f "$costs" ]; then
    echo "=== the 15 longest tests ($preset)"
    sed '/^---/,$d' "$costs" | sort -k3 -g -r | head -15 | awk '{ printf "%8.1f s  %s\n", $3, $1 }'
  fi
  if ! leftovers "$tmp" "$(realpath -m "$root/build/fixtures")"; then
    echo "the $preset test run left mounts or loop devices of its own behind (above)"
    summaries+=("$preset: mounts or loop devices left behind")
    rc=1
  fi
  # Never across a mount left behind: its files are not the run's to remove.
  rm -rf --one-file-system "$tmp" 2>/dev/null || true
  return $rc
}

print_summary() {
  rm -f "$times_file"
  echo
  echo "=== stage times (wall; CPU = user + sys of the stage's processes; $jobs cores)"
  for i in "${!stage_names[@]}"; do
    printf '%-20s %7.0f s   CPU %7.0f s\n' "${stage_names[$i]}" "${stage_wall[$i]}" "${stage_cpu[$i]}"
  done
  if [ -n "${CCACHE_STATSLOG:-}" ]; then
    echo "ccache, this run:"
    ccache --show-log-stats 2>/dev/null | grep -E '^ *(Hits|Misses):' || true
  fi
  # The test summaries last, as ctest printed them.
  for s in "${summaries[@]}"; do
    echo "$s"
  done
}
trap print_summary EXIT

status=0
stage install bash scripts/install-deps.sh

if command -v ccache >/dev/null 2>&1; then
  # One cache for every checkout of the tree (CI clones it elsewhere), large
  # enough for a whole asan build (~250 MB compressed) beside the others.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  max=$(ccache -k max_size 2>/dev/null | sed 's/ //g; s/i\{0,1\}B$//' | numfmt --from=iec 2>/dev/null || echo 0)
  if [ -z "${CCACHE_MAXSIZE:-}" ] && [ "${max:-0}" -lt $((4 * 1024 * 1024 * 1024)) ]; then
    export CCACHE_MAXSIZE=4G
  fi
  # This run's hits and misses, without touching the cache's own counters.
  mkdir -p build
  export CCACHE_STATSLOG=$root/build/ccache-stats.log
  : >"$CCACHE_STATSLOG"
else
  echo "(ccache not found: building without it)"
fi

for preset in $presets; do
  stage "configure $preset" quiet cmake --preset "$preset"
  stage "build $preset" cmake --build --preset "$preset" -j "$jobs"
done
# The fuzz targets are built beside the fixtures and the tests, at the lowest
# priority: many tests wait on tools, devices and servers, and the build takes
# the cores they leave idle. Its output is shown once it has ended.
fuzz_pid=
if [ "${MORVANE_FUZZ:-1}" != 0 ]; then
  fuzz_log=build/fuzz-build.log
  mkdir -p build
  fuzz_times=build/fuzz-build.times
  rm -f "$fuzz_times"
  (
    rc=0
    { cmake --preset fuzz >/dev/null && nice -n 19 cmake --build --preset fuzz -j "$jobs" --target fuzzers; } || rc=$?
    times >"$fuzz_times"
    exit $rc
  ) >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
fi
stage fixtures bash tests/fixtures/build-all.sh build/fixtures || status=1
for preset in $presets; do
  stage "tests $preset" run_ctest "$preset" || status=1
done
fuzz_build() {
  local rc=0
  wait "$fuzz_pid" || rc=$?
  if [ $rc -ne 0 ]; then
    cat "$fuzz_log"
  else
    tail -n 1 "$fuzz_log"
  fi
  return $rc
}
if [ -n "$fuzz_pid" ]; then
  fuzz_ok=yes
  stage "build fuzz" fuzz_build || fuzz_ok=no
  # Its wall time is what was left of it after the tests; its CPU time is
  # all of it (taken out of the stage it ended in).
  last=$((${#stage_names[@]} - 1))
  stage_names[$last]="build fuzz (beside)"
  stage_cpu[$last]=$(awk -v a="${stage_cpu[$last]}" -v f="${fuzz_cpu:-0}" 'BEGIN { printf "%.1f", a + f }')
  if [ "$fuzz_ok" = yes ]; then
    stage fuzz bash scripts/fuzz.sh || status=1
  else
    echo "the fuzz targets could not be built (above)"
    status=1
  fi
fi

exit $status
