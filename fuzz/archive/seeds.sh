#!/usr/bin/env bash
# Seeds for the archive lister's target: small archives made by the tools
# present (zip, 7zz, tar, arj, lha, gcab), each prefixed with the byte that
# picks its format (0 rar, 1 zip, 2 arj, 3 lzh, 4 tar, 5 cab, 6 alz). A tool
# that is missing leaves its seed out.
#   seeds.sh OUTDIR [FIXTURE_DIR [TARGET]]
set -euo pipefail
mkdir -p "$1"
out=$(cd "$1" && pwd)  # the archives are made inside the work folder
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p sub
printf 'hello archive hello archive\n' >a.txt
head -c 700 /dev/zero | tr '\0' 'b' >b.txt
printf 'c\n' >sub/c.txt
seed() {  # seed NAME FORMAT-BYTE FILE
  [ -s "$3" ] || return 0
  { printf "\\x$2"; cat "$3"; } >"$out/$1"
}
have() { command -v "$1" >/dev/null; }
if have zip; then zip -q -X z.zip a.txt b.txt sub sub/c.txt && seed zip 01 z.zip; fi
if have 7zz; then 7zz a -tzip -bso0 -bsp0 s.zip a.txt sub >/dev/null && seed 7zz-zip 01 s.zip; fi
if have tar; then
  tar --format=gnu -cf g.tar a.txt sub && seed tar-gnu 04 g.tar
  tar --format=pax -cf p.tar a.txt sub && seed tar-pax 04 p.tar
fi
if have arj; then arj a j.arj a.txt b.txt sub/c.txt >/dev/null && seed arj 02 j.arj; fi
if have lha; then
  for l in 0 1 2; do lha a$l l$l.lzh a.txt b.txt sub/c.txt >/dev/null 2>&1 && seed lzh-$l 03 l$l.lzh; done
fi
if have gcab; then gcab -c c.cab a.txt b.txt sub/c.txt && seed cab 05 c.cab; fi
# RAR 4 and ALZ have no free writer: two entries each, written out.
printf '\x00Rar!\x1a\x07\x00\x00\x00\x73\x00\x00\x0d\x00\x00\x00\x00\x00\x00\x00' >"$out/rar"
for n in a b; do
  printf '\x00\x00\x74\x00\x80\x21\x00\x02\x00\x00\x00\x02\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x42\x52\x1d\x30\x01\x00\x20\x00\x00\x00%sxx' "$n" >>"$out/rar"
done
printf '\x00\x00\x7b\x00\x40\x07\x00' >>"$out/rar"
printf '\x06ALZ\x01\x0a\x00\x00\x00' >"$out/alz"
for n in a b; do
  printf 'BLZ\x01\x01\x00\x20\x00\x00\x42\x52\x10\x00\x02\x00\x00\x00\x00\x00\x02\x03%sxx' "$n" >>"$out/alz"
done
printf 'CLZ\x01' >>"$out/alz"
