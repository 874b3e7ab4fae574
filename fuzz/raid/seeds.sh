#!/usr/bin/env bash
# Seeds for the RAID targets.
#   fuzz_raidtable: disks partitioned by sfdisk (an MBR with an extended
#     partition and its chain of two logical ones; a GPT), with FAT volumes
#     made by mkfs.fat in their partitions, each behind the byte that picks
#     the block size.
#   fuzz_ldm: dynamic member disks written by ldm-seed-disks (built with
#     the targets) whose first volume, a FAT volume made by mkfs.fat and
#     mcopy, is split over the members as the set stripes it; ldmtool, when
#     installed, must find their disk group on the whole disks.
#   seeds.sh OUTDIR [FIXTURE_DIR [TARGET]]
set -euo pipefail
out=$1
target=${3:-fuzz_raidtable}
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'a file on a RAID volume\n' >"$work/a.txt"

case $target in
fuzz_ldm)
  vol=$work/volume.img
  truncate -s 64K "$vol"
  mkfs.fat -F 12 -i 5eed0002 -n LDMVOLUME "$vol" >/dev/null
  mcopy -i "$vol" "$work/a.txt" ::/A.TXT
  "$root/build/fuzz/fuzz/raid/ldm-seed-disks" "$out" "$vol" "$work/whole"
  if command -v ldmtool >/dev/null; then
    groups=$(ldmtool scan "$work/whole/member-0" "$work/whole/member-1" 2>/dev/null)
    [[ $groups == *6f1c3e55-52a4-4b0e-9d2c-7a0d1f2e3b4c* ]] ||
      { echo "ldmtool finds no disk group on the LDM seeds" >&2; exit 1; }
  fi
  ;;
*)
  mbr=$work/mbr.img gpt=$work/gpt.img
  truncate -s 128K "$mbr" "$gpt"
  sfdisk -q "$mbr" <<'TABLE'
label: dos
label-id: 0x5eed0003
unit: sectors
start=8,size=80,type=1
start=88,size=168,type=5
start=96,size=72,type=1
start=176,size=72,type=6
TABLE
  sfdisk -q "$gpt" <<'TABLE'
label: gpt
label-id: 5EED0004-0000-4000-8000-000000000001
unit: sectors
first-lba: 34
start=40,size=96,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7,uuid=5EED0004-0000-4000-8000-000000000002,name=data
start=136,size=64,type=L,uuid=5EED0004-0000-4000-8000-000000000003,name=linux
TABLE
  mkfs.fat -F 12 -s 1 -r 16 -f 1 -i 5eed0005 -n TABLEFAT --offset=8 "$mbr" 40 >/dev/null 2>&1
  mkfs.fat -F 12 -s 1 -r 16 -f 1 -i 5eed0006 -n TABLEFAT --offset=96 "$mbr" 36 >/dev/null 2>&1
  mkfs.fat -F 12 -s 1 -r 16 -f 1 -i 5eed0007 -n GPTFAT --offset=40 "$gpt" 48 >/dev/null 2>&1
  { printf '\x07'; cat "$mbr"; } >"$out/mbr-ebr-block8"
  { printf '\x7f'; cat "$mbr"; } >"$out/mbr-ebr-block128"
  { printf '\x0f'; cat "$gpt"; } >"$out/gpt-block16"
  ;;
esac
