#!/usr/bin/env bash
# Builds the program and starts it with a sample disk image attached as a
# disk (an MBR image holding FAT32, NTFS and exFAT volumes with live and
# deleted files, made by real tools on first run). Without a display it runs
# under Xvfb. Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
# Only the program: the tests and benchmarks of this preset are not needed to
# start it, and the sample disk is made by scripts with real tools.
cmake --build --preset release --target morvane -j "$(nproc)"
bash tests/fixtures/build-all.sh build/fixtures sample >/dev/null || true
if [ -f build/fixtures/sample-disk.img ]; then
  export MORVANE_ATTACH_IMAGES="$PWD/build/fixtures/sample-disk.img${MORVANE_ATTACH_IMAGES:+:$MORVANE_ATTACH_IMAGES}"
  echo "Sample disk attached: build/fixtures/sample-disk.img"
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running under Xvfb (xvfb-run). Point VNC or a screenshot tool at it, or set DISPLAY."
  exec xvfb-run -a -s "-screen 0 1280x900x24" build/release/src/morvane "$@"
fi
exec build/release/src/morvane "$@"
