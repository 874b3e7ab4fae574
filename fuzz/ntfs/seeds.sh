#!/usr/bin/env bash
# Seeds for fuzz_ntfs and fuzz_ntfs_record, cut by ntfs_seeds.py out of real
# NTFS volumes: one made here by mkntfs (512-byte clusters, so that its MFT
# lies in the first 256 KiB) with files copied in by ntfscp (resident,
# non-resident, a named stream, a long Unicode name), and the fixture volume
# made with ntfs-3g when it is there (folders, deleted, fragmented and
# compressed files).
#   seeds.sh OUTDIR [FIXTURE_DIR [TARGET]]
set -euo pipefail
out=$1
fixtures=${2:-build/fixtures}
target=${3:-fuzz_ntfs}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

img=$work/seed.img
truncate -s 2M "$img"
mkntfs -F -Q -q -s 512 -c 512 -L SEED "$img" >/dev/null 2>&1
printf 'hello ntfs\n' >"$work/small.txt"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(i * 7 % 251 for i in range(6000)))' >"$work/data.bin"
printf 'a named stream\n' >"$work/stream.txt"
ntfscp -q "$img" "$work/small.txt" /small.txt
ntfscp -q "$img" "$work/data.bin" /data.bin
ntfscp -q "$img" "$work/small.txt" "/Grüße aus einem langen Dateinamen.txt"
ntfscp -q -N notes "$img" "$work/stream.txt" /small.txt
images=("mkntfs=$img")
[ -f "$fixtures/ntfs.img" ] && images+=("fixture=$fixtures/ntfs.img")
"$(command -v /usr/bin/python3 || command -v python3)" "$here/ntfs_seeds.py" "$out" "$target" "${images[@]}"
