#!/usr/bin/env bash
# Builds the program and starts it with a sample disk image attached as a
# disk (an MBR image holding FAT32, NTFS and exFAT volumes with live and
# deleted files, made by real tools on first run). Without a display it runs
# under Xvfb. Extra arguments go to the program.
#
# On a fresh machine the first run installs packages and builds everything
# the program needs, which takes a while (from about 10 minutes on a fast
# machine to well over half an hour on a loaded two-core one); each step says
# what it does, roughly how long it usually takes, and how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

# step "<what>" "<how long it usually takes>" command...: says what it does
# and how long that usually takes, runs it, then says how long it took.
step() {
  local what=$1 usually=$2
  shift 2
  echo "==> $what ($usually)..."
  local started=$SECONDS
  "$@"
  local took=$((SECONDS - started))
  printf '    %s: done in %dm %02ds\n' "$what" $((took / 60)) $((took % 60))
}

step "Installing the packages the program needs" "a few minutes when packages are missing, else seconds" \
  bash scripts/install-deps.sh
step "Configuring the release build" "seconds" sh -c 'cmake --preset release >/dev/null'
if [ -x build/release/src/morvane ]; then
  build_time="seconds to a few minutes: only what changed is built again"
else
  build_time="a first build: about 10 minutes on 8 cores, 30 minutes or more on a loaded two-core machine"
fi
# Only the program: the tests and benchmarks of this preset are not needed to
# start it, and the sample disk is made by scripts with real tools. Ninja
# shows its progress as [done/total].
step "Building the program" "$build_time" \
  cmake --build --preset release --target morvane -j "$(nproc)"
if [ -f build/fixtures/sample-disk.img ]; then
  sample_time="seconds: it is made already"
else
  sample_time="about a minute"
fi
step "Making the sample disk with mkfs, mtools and ntfs-3g" "$sample_time" \
  sh -c 'bash tests/fixtures/build-all.sh build/fixtures sample >/dev/null || true'
if [ -f build/fixtures/sample-disk.img ]; then
  export MORVANE_ATTACH_IMAGES="$PWD/build/fixtures/sample-disk.img${MORVANE_ATTACH_IMAGES:+:$MORVANE_ATTACH_IMAGES}"
  echo "Sample disk attached: build/fixtures/sample-disk.img"
else
  echo "The sample disk could not be made: the program starts without it."
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running under Xvfb (xvfb-run). Point VNC or a screenshot tool at it, or set DISPLAY."
  echo "==> Starting the program (its window comes up in a few seconds)."
  exec xvfb-run -a -s "-screen 0 1280x900x24" build/release/src/morvane "$@"
fi
echo "==> Starting the program (its window comes up in a few seconds)."
exec build/release/src/morvane "$@"
