#!/usr/bin/env bash
# Seeds for fuzz_formats_partitions (byte 0: sector size 512): a small disk
# with an MBR, an extended partition and two logical ones, and one with a
# GPT, both written by sfdisk; with a fixture sample-disk.img, its first
# 64 KiB too.
#   seeds.sh OUTDIR [FIXTURE_DIR [TARGET]]
set -euo pipefail
out=$1
fixtures=${2:-}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if command -v sfdisk >/dev/null; then
  # Tiny disks (128 KiB, partitions placed by sector) keep the inputs small.
  truncate -s 128K "$work/mbr.img"
  printf 'label: dos\nstart=4,size=20,type=c\nstart=24,size=20,type=7\nstart=44,size=200,type=5\nstart=48,size=20,type=83\nstart=72,size=40,type=83\n' \
    | sfdisk -q "$work/mbr.img" >/dev/null 2>&1 && { printf '\x00'; cat "$work/mbr.img"; } >"$out/seed-mbr"
  truncate -s 128K "$work/gpt.img"
  printf 'label: gpt\nfirst-lba: 34\nstart=34,size=20,type=L,name=one\nstart=60,size=40,type=U\n' \
    | sfdisk -q "$work/gpt.img" >/dev/null 2>&1 && { printf '\x00'; cat "$work/gpt.img"; } >"$out/seed-gpt"
fi
if [ -n "$fixtures" ] && [ -f "$fixtures/sample-disk.img" ]; then
  { printf '\x00'; head -c 65536 "$fixtures/sample-disk.img"; } >"$out/seed-sample"
fi
