#!/usr/bin/env bash
# Seeds for fuzz_fat: small FAT volumes with live and deleted files, each
# prefixed with the scan selector byte (0 Quick, 1 Deleted, 2 deep Deleted).
#   seeds.sh OUTDIR [FIXTURE_DIR [TARGET]]
set -euo pipefail
out=$1
fixtures=${2:-}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
images=()
if command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null; then
  for bits in 12 16 32; do
    img=$work/fat$bits.img
    # KiB; FAT16 needs more than 4085 clusters; this FAT32 is far below the
    # usual minimum (mkfs.fat warns) so that FAT, root and files fit the cut.
    case $bits in 12) size=256 ;; 16) size=4200 ;; 32) size=1024 ;; esac
    truncate -s ${size}K "$img"
    if [ $bits = 32 ]; then
      # mtools takes a FAT with so few clusters for FAT12: this one stays empty.
      mkfs.fat -F 32 -s 1 -R 4 -n FUZZ "$img" >/dev/null 2>&1
      head -c 131072 "$img" >"$img.cut"
      images+=("$img.cut")
      continue
    else
      mkfs.fat -F $bits -s 1 -n FUZZ "$img" >/dev/null
    fi
    printf 'hello fat\n' >"$work/a.txt"
    head -c 3000 /dev/zero | tr '\0' 'x' >"$work/b.bin"
    export MTOOLS_SKIP_CHECK=1
    mmd -i "$img" ::/DIR ::/DIR/SUB
    mcopy -i "$img" "$work/a.txt" ::/A.TXT
    mcopy -i "$img" "$work/b.bin" "::/DIR/Long file name.bin"
    mcopy -i "$img" "$work/a.txt" ::/DIR/SUB/GONE.TXT
    mdel -i "$img" ::/DIR/SUB/GONE.TXT
    mcopy -i "$img" "$work/b.bin" ::/DELETED.BIN
    mdel -i "$img" ::/DELETED.BIN
    head -c 131072 "$img" >"$img.cut"
    images+=("$img.cut")
  done
fi
if [ -n "$fixtures" ] && [ -f "$fixtures/fat12.img" ]; then
  head -c 131072 "$fixtures/fat12.img" >"$work/fix12.cut"
  images+=("$work/fix12.cut")
fi
n=0
for img in "${images[@]}"; do
  for sel in 0 1 2; do
    { printf "\\x0$sel"; cat "$img"; } >"$out/seed-$n-$sel"
  done
  n=$((n + 1))
done
