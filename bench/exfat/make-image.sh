#!/bin/bash
# Makes an exFAT image with many files for bench_exfat (needs root:
# losetup and exfat-fuse).   make-image.sh OUT.img [MIB] [FILES]
set -euo pipefail
out=${1:?usage: make-image.sh OUT.img [MIB] [FILES]}
mib=${2:-512}
files=${3:-20000}
work=$(mktemp -d)
loop=""
cleanup() {
    mountpoint -q "$work/mnt" && fusermount3 -u "$work/mnt" 2>/dev/null || umount "$work/mnt" 2>/dev/null || true
    [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
truncate -s "${mib}M" "$out"
mkfs.exfat -c 4K "$out" >/dev/null
loop=$(losetup -f --show "$out")
mkdir "$work/mnt"
mount.exfat-fuse "$loop" "$work/mnt"
python3 - "$work/mnt" "$files" <<'PY'
import os, sys, random
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
folders = max(1, n // 10)
for d in range(folders):
    os.makedirs(f"{root}/dir{d // 100:03d}/sub{d:05d}", exist_ok=True)
for i in range(n):
    d = i % folders
    with open(f"{root}/dir{d // 100:03d}/sub{d:05d}/file{i:06d}.bin", "wb") as f:
        f.write(rnd.randbytes(rnd.randint(0, 12000)))
for i in range(0, n, 10):  # a tenth deleted
    d = i % folders
    os.remove(f"{root}/dir{d // 100:03d}/sub{d:05d}/file{i:06d}.bin")
PY
sync
