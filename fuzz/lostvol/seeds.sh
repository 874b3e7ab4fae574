#!/usr/bin/env bash
# Seeds for fuzz_lostvol: the first sectors of the fixture volumes (boot
# sectors, FATs, the first directory clusters), each behind a few empty
# sectors so that the search meets them off sector 0, and a disk whose boot
# sectors are gone but whose FAT directory clusters remain; and disks on
# which a second search once gave another answer.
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

# Disks on which a second quick search listed a volume the first did not
# (found by this target): a FAT boot sector at sector 0 whose FAT would
# begin at sector 1, and at sector 1 a sector that begins as a FAT does and
# bears the exFAT signature. Each is written from its non-zero bytes
# (input offset:hex), the mode byte included.
sparse_seed() {
  local file=$1 run
  shift
  head -c 1025 /dev/zero >"$file"
  for run in "$@"; do
    printf "$(sed 's/../\\x&/g' <<<"${run#*:}")" | dd of="$file" bs=1 seek="${run%%:*}" conv=notrunc status=none
  done
}
sparse_seed "$out/repeat-fat-exfat-1" 2:04014553444f53352e300002040100020002204ef804 219:02 \
  511:55aaf8ffff4558464154202020 585:a08601 597:64000000c80000001027 621:090301
sparse_seed "$out/repeat-fat-exfat-2" 2:04014553444f53352e30000204010002000200004e20 289:a08601 \
  301:64000000c80000001027 325:090301 511:55aaf8ffff4558464154202020 585:a08601 597:64000000c80000001027 621:090301
sparse_seed "$out/repeat-fat-exfat-3" 2:04014553444f53352e300002040100020002204ef804 95:ffffffffffffffff 182:06 \
  284:55aa 322:01 329:05 398:03 444:464154 511:55aaf8ffff4558464154202020 585:a086010046 608:444f53 673:2a \
  697:40 866:02

[ -n "$(ls -A "$out")" ] || printf '\x00' >"$out/empty"
