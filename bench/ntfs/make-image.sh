#!/bin/bash
# Makes an NTFS image with many files for bench-ntfs-scan (needs root, FUSE,
# mkntfs and ntfs-3g):  make-image.sh OUT.img [FILES] [SIZE_MB]
# One file in ten is deleted at the end, so the Deleted scan has work.
set -euo pipefail
out=$1; files=${2:-50000}; size=${3:-512}
mnt=$(mktemp -d)
trap 'mountpoint -q "$mnt" && umount "$mnt"; rmdir "$mnt"' EXIT
rm -f "$out"; truncate -s "${size}M" "$out"
mkntfs -F -Q -q -c 4096 "$out"
ntfs-3g "$out" "$mnt"
for ((d = 0; d < files / 500; d++)); do
  mkdir "$mnt/dir$d"
  for ((f = 0; f < 500; f++)); do printf 'file %d %d\n' "$d" "$f" > "$mnt/dir$d/f$f.txt"; done
done
for ((d = 0; d < files / 500; d++)); do rm -f "$mnt"/dir$d/f*0.txt; done
umount "$mnt"
