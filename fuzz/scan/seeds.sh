#!/usr/bin/env bash
# Seeds for fuzz_scan: mask lists with names, find patterns with names
# (UTF-16), and a few filed records.
#   seeds.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
printf '\x00*.jpg;*.doc,*.txt\nphoto.JPG\nnotes.txt\nreadme\n' >"$out/masks"
printf '\x00*.\nfile.\n.hidden\n' >"$out/masks-empty"
printf '\x01' >"$out/find"; printf 'rep?rt*.d?c; *.txt;abc\nreport1.doc\nabc.txt\nABC\n' | iconv -t UTF-16LE >>"$out/find"
printf '\x01' >"$out/find-star"; printf '*;*.*;?.?\na.b\n' | iconv -t UTF-16LE >>"$out/find-star"
python3 - "$out/records" <<'PY'
import struct, sys
b = bytearray(b'\x02')
for i, (attr, parent, ident, name) in enumerate([(0x10, 2, 3, 'Folder'), (0x20, 3, 4, 'file.txt'), (0x20, 2, 5, 'top.jpg')]):
    rec = bytearray(73)
    struct.pack_into('<QQii', rec, 16, 1234 * i, 10 + i, parent, ident)
    rec[44] = attr
    struct.pack_into('<II', rec, 45, 0x5A2B, 0x4F21)  # FAT time and date
    b += rec + bytes([len(name)]) + name.encode('utf-16-le')
open(sys.argv[1], 'wb').write(b)
PY
