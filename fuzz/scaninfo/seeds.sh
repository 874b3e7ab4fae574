#!/usr/bin/env bash
# Seeds for fuzz_scaninfo: scan-information files saved by scan-image from
# real scans of the fixture volumes (when scan-image and the fixtures are
# there), each also without its checksums, else small hand-built files; a
# history index; lost-volume lists.
#   seeds.sh OUTDIR [FIXTURE_DIR [TARGET]]
# scan-image is taken from $SCAN_IMAGE, else from build/debug.
set -euo pipefail
out=$1
fixtures=${2:-build/fixtures}
scan_image=${SCAN_IMAGE:-build/debug/tests/tools/scan-image}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

made=0
if [ -x "$scan_image" ]; then
  # FAT32 is left out: its FAT copy makes a seed of half a megabyte, and
  # libFuzzer sizes its inputs by the largest seed.
  for fs in fat12 fat16 ntfs exfat; do
    [ -f "$fixtures/$fs.img" ] || continue
    if "$scan_image" "$fixtures/$fs.img" --save-scan "$tmp/$fs.img" >/dev/null 2>&1; then
      # Large engine data (a FAT copy) is kept whole: the readers must see real files.
      { printf '\x00'; cat "$tmp/$fs.img"; } >"$out/scan-$fs"
      # The same file without its checksums (as written before them): a
      # change to it still reaches the readers behind the checksum test.
      cp "$out/scan-$fs" "$out/scan-$fs-unsummed"
      size=$(stat -c %s "$out/scan-$fs-unsummed")
      head -c $((1024 - 589)) /dev/zero |
        dd of="$out/scan-$fs-unsummed" bs=1 seek=$((size - 1024 + 589)) conv=notrunc status=none
      made=$((made + 1))
    fi
  done
fi

python3 - "$out" "$made" <<'PY'
import os, struct, sys
out, made = sys.argv[1], int(sys.argv[2])
SIG1 = b'Vornhal Morvane - Best Data Recovery Software\0'
SIG2 = b'Vornhal Morvane Scan Information 1.0\0'

def header(count=0, spc=4):
    h = bytearray(1024)
    h[0] = 1
    h[16] = spc          # FAT sectors per cluster: the FAT engine reads it
    h[17] = 2
    struct.pack_into('<H', h, 99, count)
    h[101:101 + len(SIG1)] = SIG1
    h[229:229 + len(SIG2)] = SIG2
    h[953] = 1
    h[958] = 1
    return h

def info(path, kind):
    r = bytearray(1024)
    d = '1-Jan-2025'.encode('utf-16-le')
    r[0:len(d)] = d
    p = path.encode('utf-16-le')
    r[64:64 + len(p)] = p
    r[584] = kind
    return r

def volume_node(node_id, kind, fs_code=2, deep=()):
    n = bytearray(532)
    struct.pack_into('<H', n, 4, node_id)
    n[7] = kind
    v = bytearray(407)
    v[301] = fs_code
    struct.pack_into('<QQ', v, 277, 2048, 100000)
    struct.pack_into('<I', v, 321, len(deep))
    return bytes(n + v + b''.join(struct.pack('<I', x) for x in deep))

def item(attr, ident, parent, name):
    rec = bytearray(73)
    struct.pack_into('<QQii', rec, 16, 1000 * ident, 10 + ident, parent, ident)
    rec[44] = attr
    return bytes([len(name)]) + bytes(rec) + name.encode('utf-16-le')

if made == 0:
    # A hand-built FAT scan: no engine data (FAT mode 2 and no cluster map are the engine's to read).
    h = header(count=1)
    h[18] = 2
    body = volume_node(257, 1) + volume_node(257, 1)
    body += item(0x10, 0, 0, 'Root') + item(0x10, 1, 0, 'Folder') + item(0x20, 2, 1, 'file.txt')
    open(os.path.join(out, 'scan-hand'), 'wb').write(b'\0' + bytes(h) + body + bytes(info('/x/scan.img', 11)))

# History: two records (one for a file that is not there) and a cut third.
def shifted(path, kind):
    r = info(path, kind)[:589]
    for i in range(len(path)):
        u = struct.unpack_from('<H', r, 64 + 2 * i)[0]
        struct.pack_into('<H', r, 64 + 2 * i, (u + 7) & 0xFFFF)
    return bytes(r)
open(os.path.join(out, 'hinfo'), 'wb').write(
    b'\1' + shifted('/tmp', 11) + shifted('/nonexistent/a.img', 12) + shifted('/x', 6)[:300])

# Lost-volume lists: quick, deep FAT with extents, deep NTFS without, image lost volume.
h = bytearray(1024)
struct.pack_into('<H', h, 99, 4)
h[101:101 + len(SIG1)] = SIG1
h[229:229 + len(SIG2)] = SIG2
body = volume_node(300, 2) + volume_node(301, 3, 2, (5, 6)) + volume_node(302, 3, 7) + volume_node(303, 13)
open(os.path.join(out, 'lost'), 'wb').write(b'\2' + bytes(h) + body + bytes(info('/x Drives.img', 12)))
empty = bytearray(h)
struct.pack_into('<H', empty, 99, 0)
open(os.path.join(out, 'lost-empty'), 'wb').write(b'\2' + bytes(empty) + bytes(info('/y Drives.img', 12)))
PY
