#!/usr/bin/env bash
# Seeds for fuzz_backup, fuzz_table and fuzz_mdf: a small backup set (no
# tool here writes one, so its descriptor blocks are built), CSV texts, a
# dBASE file written by the dbf module of /usr/bin/python3 (built by hand
# when the module is missing) and a data file of sysobjects and syscolumns
# pages. The table seeds start with the byte that picks the kind (0 CSV,
# 1 dBASE).
#   seeds.sh OUTDIR [FIXTURE_DIR [TARGET]]
set -euo pipefail
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if /usr/bin/python3 -c 'import dbf' 2>/dev/null; then
  (cd "$tmp" && /usr/bin/python3 - <<'PY'
import dbf
t = dbf.Table('seed.dbf', 'name C(10); qty N(5,0); city C(8); born D', codepage='cp1252', dbf_type='db3')
t.open(dbf.READ_WRITE)
t.append(('Anna', 12, 'K\u00f6ln', None))
t.append(('Bo', 3, 'Oslo', None))
with t[1] as r:
    dbf.delete(r)
t.close()
PY
  ) && { printf '\x01'; cat "$tmp/seed.dbf"; } >"$out/table-dbf-module"
fi

python3 - "$out" <<'PY'
import os, struct, sys
out = sys.argv[1]

def write(name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)

# Backup set: every descriptor on the 1024-byte grid.
def block(tag, fixed, name, fields):
    b = bytearray(fixed + 2 * len(name))
    b[0:4] = tag
    for off, fmt, v in fields:
        struct.pack_into(fmt, b, off, v)
    b[fixed:] = name.encode('utf-16-le')
    return bytes(b) + bytes(-len(b) % 1024 or 0)

def date(y, mo, d, h, mi, s):
    return bytes([y >> 6, ((y & 63) << 2) | (mo >> 2), ((mo & 3) << 6) | (d << 1) | (h >> 4),
                  ((h & 15) << 4) | (mi >> 2), ((mi & 3) << 6) | s])

def file_block(fid, name, size):
    b = bytearray(block(b'FILE', 88, name, [(12, '<Q', size), (80, '<I', fid), (84, '<H', 2 * len(name))]))
    b[56:61] = date(2012, 12, 31, 9, 5, 3)
    b[61:66] = date(2011, 1, 2, 23, 59, 58)
    return bytes(b)

bkf = block(b'TAPE', 52, '', [])
bkf += block(b'SSET', 98, 'Set', [(62, '<H', 1), (64, '<H', 6)])
bkf += block(b'VOLB', 73, 'C:', [(56, '<H', 4)])
bkf += block(b'DIRB', 84, 'docs', [(80, '<H', 8)])
bkf += file_block(1, 'a.txt', 1023) + b'x' * 1024
bkf += file_block(2, 'b.doc', 1536) + b'y' * 2048
bkf += block(b'SSET', 98, 'Two', [(62, '<H', 2), (64, '<H', 6)])
bkf += file_block(1, 'c.bin', 3 << 20)
write('backup-two-sets', bkf)

write('table-csv', b'\x00name,qty,city\r\nAnna,12,K\xf6ln\r\n"x,y",,\r\nlast')
write('table-csv-wide', b'\x00' + b','.join(b'c%d' % i for i in range(40)) + b'\r\n')

# dBASE by hand: three fields, two records.
fields = [(b'NAME', b'C', 6), (b'QTY', b'N', 3), (b'CITY', b'C', 5)]
hdr_len = 32 + 32 * len(fields) + 1
rec_len = 1 + sum(w for _, _, w in fields)
dbf = bytearray(32)
dbf[0] = 3
struct.pack_into('<IHH', dbf, 4, 2, hdr_len, rec_len)
for n, t, w in fields:
    d = bytearray(32)
    d[0:len(n)] = n
    d[11] = t[0]
    d[16] = w
    dbf += d
dbf += b'\r' + b' Anna   12K\xf6ln ' + b'*Bo      3Oslo ' + b'\x1a'
write('table-dbf', b'\x01' + bytes(dbf))

# Data file: a header page, a sysobjects page and a syscolumns page.
PAGE = 8192
def page(obj, rows, kind=1):
    p = bytearray(PAGE)
    p[0], p[1] = 1, kind
    struct.pack_into('<HI', p, 22, len(rows), obj)
    at = 96
    for k, r in enumerate(rows):
        p[at:at + len(r)] = r
        struct.pack_into('<H', p, PAGE - 2 * k - 2, at)
        at += len(r)
    return p

def table_row(oid, name, status=0x30):
    r = bytearray(50)
    r[0], r[2] = status, 0x2A
    struct.pack_into('<I', r, 4, oid)
    r[8:10] = b'U '
    r[42] = 9
    n = name.encode('utf-16-le')
    struct.pack_into('<H', r, 48, 50 + len(n))
    return bytes(r) + n

def column_row(oid, name, xtype, length, nullable):
    r = bytearray(56)
    r[0], r[2] = 0x30, 0x2E
    struct.pack_into('<IBBHH', r, 4, oid, xtype, 1 if nullable else 0, xtype, length)
    r[46] = 0x20
    n = name.encode('utf-16-le')
    struct.pack_into('<H', r, 54, 56 + len(n))
    return bytes(r) + n

mdf = page(0, [], 15)
mdf += page(1, [table_row(101, 'Orders'), table_row(102, 'Customers'), table_row(103, 'dtproperties'),
                table_row(104, 'Gone', 0x3C)])
mdf += page(3, [column_row(101, 'id', 56, 4, False), column_row(101, 'note', 167, 50, True),
                column_row(102, 'name', 231, 80, True)])
write('mdf-three-pages', bytes(mdf))
PY
