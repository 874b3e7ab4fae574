#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: a plain debug build
# and a build under AddressSanitizer + UndefinedBehaviorSanitizer. Fixture
# images are built once (build/fixtures) and shared by both runs. Then the
# fuzz targets run for a fixed number of inputs (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
status=0
for preset in debug asan; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: tests"
  ctest --preset "$preset" -j "$jobs" || status=1
done
echo "=== fuzz targets"
bash scripts/fuzz.sh || status=1
exit $status
