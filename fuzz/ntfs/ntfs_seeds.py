#!/usr/bin/env python3
"""Cuts the seeds of the NTFS targets out of real NTFS volume images.

    ntfs_seeds.py OUTDIR TARGET PREFIX=IMAGE ...

fuzz_ntfs: the mode byte (0 Quick, 1 Deleted, 2 Advance) and the volume's
first 256 KiB (its boot sector and the MFT records the formatter placed
there). fuzz_ntfs_record: mode 0 and a FILE record with its fixups applied
(the system files, directories, files live and deleted), mode 1 and the
mapping pairs of a non-resident attribute, mode 2 and the first compression
unit of a compressed file (LZNT1 as the volume stores it).
"""
import os
import struct
import sys

OUT, TARGET = sys.argv[1:3]
VOLUME_BYTES = 256 * 1024
MAX_RECORDS = 24


def seeds(prefix, image):
    def put(name, data):
        with open(os.path.join(OUT, prefix + "-" + name), "wb") as f:
            f.write(data)

    boot = image[:512]
    if boot[3:11] != b"NTFS    ":
        sys.exit(prefix + ": no NTFS boot sector")
    if TARGET == "fuzz_ntfs":
        for mode, what in ((0, "quick"), (1, "deleted"), (2, "advance")):
            put(what, bytes([mode]) + image[:VOLUME_BYTES])
        return

    sector_bytes = struct.unpack_from("<H", boot, 11)[0]
    cluster = sector_bytes * boot[13]
    mft = struct.unpack_from("<Q", boot, 0x30)[0] * cluster
    per = struct.unpack_from("<b", boot, 0x40)[0]
    record_bytes = 1 << -per if per < 0 else per * cluster

    def fixed(at):
        """The record at `at` with its update sequence applied, or None."""
        r = bytearray(image[at:at + record_bytes])
        if len(r) < record_bytes or r[:4] != b"FILE":
            return None
        usa, count = struct.unpack_from("<HH", r, 4)
        if usa + 2 * count > len(r):
            return None
        for i in range(1, count):
            end = i * sector_bytes
            if end > len(r):
                break
            r[end - 2:end] = r[usa + 2 * i:usa + 2 * i + 2]
        return bytes(r)

    # $MFT, the root folder and $Secure of the system files, then the
    # volume's own files and folders, live or deleted (records that name one),
    # and every record with a compressed attribute or an attribute list.
    records = []
    for n in range(0, 4096):
        r = fixed(mft + n * record_bytes)
        if r is None or (n < 16 and n not in (0, 5, 9)):
            continue
        kinds = [(struct.unpack_from("<I", a, 0)[0], a[8] and a[34]) for a in attributes(r)]
        special = any(kind == 0x20 or packed for kind, packed in kinds)
        if n >= 16 and not any(kind == 0x30 for kind, _ in kinds):
            continue
        if len(records) < MAX_RECORDS or special:
            records.append((n, r, struct.unpack_from("<H", r, 22)[0] & 1))

    pairs = set()
    compressed = None
    for n, r, in_use in records:
        put("record-%d%s" % (n, "" if in_use else "-deleted"), b"\x00" + r[:1024].ljust(1024, b"\0"))
        for attr in attributes(r):
            if attr[8] == 0:
                continue  # resident
            at = struct.unpack_from("<H", attr, 32)[0]
            pairs.add(attr[at:])
            unit = attr[34]
            if compressed is None and struct.unpack_from("<I", attr, 0)[0] == 0x80 and unit:
                # The unit's stored clusters: the runs up to the first hole.
                data = b""
                for lcn, count in runs(attr):
                    if lcn is None or len(data) >= (cluster << unit):
                        break
                    data += image[lcn * cluster:(lcn + count) * cluster]
                if data:
                    compressed = data[:cluster << unit]
    for k, p in enumerate(sorted(pairs)):
        put("runs-%d" % k, b"\x01" + p)
    if compressed:
        put("lznt1", b"\x02" + compressed)


def attributes(r):
    at = struct.unpack_from("<H", r, 20)[0]
    while at + 16 <= len(r):
        kind, length = struct.unpack_from("<II", r, at)
        if kind == 0xFFFFFFFF or length < 16 or at + length > len(r):
            return
        yield r[at:at + length]
        at += length


def runs(attr):
    """(lcn or None, clusters) of a non-resident attribute's mapping pairs."""
    at = struct.unpack_from("<H", attr, 32)[0]
    lcn = 0
    while at < len(attr) and attr[at]:
        head = attr[at]
        nl, no = head & 15, head >> 4
        count = int.from_bytes(attr[at + 1:at + 1 + nl], "little")
        delta = int.from_bytes(attr[at + 1 + nl:at + 1 + nl + no], "little", signed=True)
        at += 1 + nl + no
        if no:
            lcn += delta
            yield lcn, count
        else:
            yield None, count


for arg in sys.argv[3:]:
    name, path = arg.split("=", 1)
    with open(path, "rb") as f:
        seeds(name, f.read())
