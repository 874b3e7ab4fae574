#!/usr/bin/env bash
# Seeds for fuzz_exfat, each prefixed with the scan selector byte (0 Quick,
# 1 Deleted, 2 deep Deleted):
#  - the first 64 KiB of a fresh 2 MiB volume made by mkfs.exfat (4 KiB
#    clusters, heap at 16 KiB: boot region, FAT, bitmap, up-case table, root);
#  - with a fixture exfat.img (files, folders, deleted entries): the same
#    volume compacted to ~110 KiB (FAT and cluster heap moved next to the
#    boot region, the boot sector and its checksum rewritten).
#   seeds.sh OUTDIR [FIXTURE_DIR [TARGET]]
set -euo pipefail
out=$1
fixtures=${2:-}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
images=()
if command -v mkfs.exfat >/dev/null; then
  truncate -s 2M "$work/fresh.img"
  if mkfs.exfat -b 4096 -c 4096 -L FUZZ "$work/fresh.img" >/dev/null 2>&1; then
    head -c 65536 "$work/fresh.img" >"$work/fresh.cut"
    images+=("$work/fresh.cut")
  fi
fi
if [ -n "$fixtures" ] && [ -f "$fixtures/exfat.img" ] && command -v python3 >/dev/null; then
  python3 - "$fixtures/exfat.img" "$work/fixture.cut" <<'PY'
import struct, sys
src, dst = sys.argv[1], sys.argv[2]
f = open(src, 'rb')
boot = bytearray(f.read(512 * 12))
fat_off, fat_len, heap_off, clusters = struct.unpack_from('<IIII', boot, 80)
spc = 1 << boot[109]
keep_clusters = min(clusters, 24)
new_fat, new_fat_len, new_heap = 24, 8, 32
f.seek(fat_off * 512); fat = f.read(new_fat_len * 512)
f.seek(heap_off * 512); heap = f.read(keep_clusters * spc * 512)
vol_len = new_heap + keep_clusters * spc
struct.pack_into('<Q', boot, 72, vol_len)
struct.pack_into('<IIII', boot, 80, new_fat, new_fat_len, new_heap, keep_clusters)
boot[110] = 1  # one FAT
# Boot region checksum over sectors 0-10 (flags and percent-in-use skipped).
s = 0
for i in range(11 * 512):
    if i in (106, 107, 112):
        continue
    s = (((s << 31) | (s >> 1)) + boot[i]) & 0xFFFFFFFF
boot[11 * 512:12 * 512] = struct.pack('<I', s) * 128
region = bytes(boot) + bytes(boot)  # main and backup boot regions
img = region + fat + heap
open(dst, 'wb').write(img)
PY
  images+=("$work/fixture.cut")
fi
n=0
for img in "${images[@]}"; do
  for sel in 0 1 2; do
    { printf "\\x0$sel"; cat "$img"; } >"$out/seed-$n-$sel"
  done
  n=$((n + 1))
done
