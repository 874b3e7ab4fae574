#!/usr/bin/env bash
# Seeds for fuzz_lostvol: the first sectors of the fixture volumes (boot
# sectors, FATs, the first directory clusters), each behind a few empty
# sectors so that the search meets them off sector 0, and a disk whose boot
# sectors are gone but whose FAT directory clusters remain.
#   seeds.sh OUTDIR [FIXTURE_DIR [TARGET]]
set -euo pipefail
out=$1
fixtures=${2:-build/fixtures}
mkdir -p "$out"
for fs in fat12 fat16 exfat ntfs; do
  [ -f "$fixtures/$fs.img" ] || continue
  { printf '\x00'; head -c $((63 * 512)) /dev/zero; head -c $((64 * 1024)) "$fixtures/$fs.img"; } >"$out/quick-$fs"
  { printf '\x01'; head -c $((128 * 1024)) "$fixtures/$fs.img"; } >"$out/deep-$fs"
done
if [ -f "$fixtures/fat16.img" ]; then
  # The boot sector gone: only the FATs and the directory clusters are left.
  { printf '\x01'; head -c 512 /dev/zero; dd if="$fixtures/fat16.img" bs=512 skip=1 count=255 status=none; } >"$out/deep-fat16-no-boot"
fi
[ -n "$(ls -A "$out")" ] || printf '\x00' >"$out/empty"
