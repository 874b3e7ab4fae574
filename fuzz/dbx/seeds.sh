#!/usr/bin/env bash
# Seeds for the DBX target: the block area of the shared real folder file
# (from the first block offset on), cut to the target's 64 KiB input limit,
# once as it is and once with its first chain turned into free blocks.
# Without the shared folder the target starts from nothing.
#   seeds.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
shared=$(cd "$(dirname "$0")/../../.." && pwd)/shared/fixtures/dbx
f=$shared/test_OutlookDBX.dbx
[ -f "$f" ] || exit 0
python3 - "$f" "$out/live.bin" "$out/deleted.bin" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()[0xEAD4:0xEAD4 + 65536]
open(sys.argv[2], 'wb').write(data)
b = bytearray(data)
at, seen = 0, set()
while at < len(b) - 0x210 and at not in seen:
    seen.add(at)
    if struct.unpack_from('<I', b, at + 4)[0] != 0x200:
        break
    nxt = struct.unpack_from('<I', b, at + 12)[0]
    struct.pack_into('<IIII', b, at + 4, 0x1FC, 0x210, nxt, 0)
    at = nxt - 0xEAD4 if nxt >= 0xEAD4 else len(b)
open(sys.argv[3], 'wb').write(b)
PY
