#!/usr/bin/env bash
# Seeds for the optical readers' targets: small disc images made by the real
# tools (an ISO 9660 image with Rock Ridge, Joliet and a UDF bridge, one of
# long Rock Ridge names continued in continuation areas, a classic
# HFS volume inside an Apple partition map, empty UDF 2.01, 1.50 and 2.50
# volumes), cut to what the targets read. A tool that is missing leaves its
# seed out.
#   seeds.sh OUTDIR [FIXTURE_DIR [TARGET]]
set -euo pipefail
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/docs/deep"
printf 'hello optical\n' >"$work/tree/readme.txt"
head -c 5000 /dev/zero | tr '\0' 'x' >"$work/tree/docs/five-k.txt"
printf 'deep\n' >"$work/tree/docs/deep/leaf.txt"
if command -v genisoimage >/dev/null; then
  genisoimage -quiet -R -J -udf -V SEED -o "$work/udf-bridge.iso" "$work/tree" 2>/dev/null &&
    head -c $((256 * 2048)) "$work/udf-bridge.iso" >"$out/iso-udf-bridge"
  genisoimage -quiet -hfs -part -V SEED -o "$work/hfs.iso" "$work/tree" 2>/dev/null &&
    head -c $((256 * 2048)) "$work/hfs.iso" >"$out/hfs-part"
fi
# Rock Ridge names longer than a directory record holds go on in
# continuation areas (CE), as do a long link's target components.
if command -v xorriso >/dev/null; then
  mkdir -p "$work/long/$(printf 'd%.0s' {1..200})"
  printf 'long\n' >"$work/long/$(printf 'n%.0s' {1..247}).txt"
  printf 'inner\n' >"$work/long/$(printf 'd%.0s' {1..200})/$(printf 'f%.0s' {1..240}).bin"
  ln -s "$(printf '/target%.0s' {1..40})" "$work/long/link"
  xorriso -as mkisofs -quiet -R -J -o "$work/long.iso" "$work/long" 2>/dev/null &&
    head -c $((256 * 2048)) "$work/long.iso" >"$out/iso-rock-ridge-long-names"
fi
if command -v mkudffs >/dev/null; then
  truncate -s $((1024 * 2048)) "$work/udf201.img"
  mkudffs --media-type=hd --udfrev=0x0201 --blocksize=2048 "$work/udf201.img" >/dev/null 2>&1 &&
    head -c $((1024 * 2048)) "$work/udf201.img" >"$out/udf-201"
  # Write-once media end at their last written sector, where the virtual
  # allocation table lies.
  for m in "cdr 1.50 300" "bdr 2.50 320"; do
    set -- $m
    truncate -s $((10240 * 2048)) "$work/$1.img"
    mkudffs --media-type="$1" --udfrev="$2" --blocksize=2048 "$work/$1.img" >/dev/null 2>&1 &&
      head -c $(($3 * 2048)) "$work/$1.img" >"$out/udf-$1-$2"
  done
fi
[ -n "$(ls -A "$out")" ] || head -c $((32 * 2048)) /dev/zero >"$out/empty"
