#!/usr/bin/env python3
"""Corruption sweep: scan-image over damaged copies of the fixture images.

Every copy of fat12/fat16/fat32/ntfs/exfat.img gets one seeded corruption, then
`scan-image COPY --mode quick|deleted|advance|raw --save DIR` runs on it (the
modes in turn) in a private folder, with HOME, TMPDIR and XDG_* pointing into
that folder, under a time limit. The corruption kinds:

  flip-meta      1-32 bit flips inside metadata (boot sectors, FATs, folders,
                 MFT and index records, exFAT directory entries)
  flip-any       1-256 bit flips anywhere in the image
  zero-meta      one metadata structure (or a part of it) zeroed
  garbage-meta   one metadata structure (or a part of it) overwritten with random bytes
  extreme-field  1-3 size, cluster, count, offset or shift fields of boot sectors,
                 directory entries, MFT records and attributes set to extreme values
                 (exFAT checksums mostly recomputed, so that the values are believed)
  huge-size      a file's sizes set far past the volume, often with data that could
                 go on as long (its FAT chain looped, a huge sparse or real NTFS run)
  chain          FAT / exFAT chains looped, cross-linked, cut or sent out of range;
                 NTFS data runs replaced with runs past the volume, huge or negative
  cycle          a folder made its own ancestor (FAT/exFAT first clusters, NTFS
                 parent references and index entries)
  truncate       the image cut short (anywhere, in the first sectors, or in a
                 metadata structure)

A run fails a check when:

  sanitizer   stderr holds an AddressSanitizer / UBSan / LeakSanitizer report
  crash       the process died of a signal without a sanitizer report
  hang        it was still running at the time limit (its process group is killed)
  outside     a file or folder was created, changed or removed outside the save
              folder (private home, temp, XDG folders, working folder, the image
              copy itself), or the save folder holds a link or special file
  oversize    a saved file is larger than the volume (the fixture image: a
              truncated copy still declares the whole volume)
  runaway     the save folder plus the listing grew past a cap (16 x the volume,
              at least 1 GiB) while running: the run is stopped there
  short-save  the save folder holds fewer regular files than the listing's `f`
              lines (every listed file is marked and saved; name clashes are
              saved under new names), and the exit status is 0
  listing     a listing line is not `type<TAB>state<TAB>size<TAB>path`, or a path
              holds a raw control character (names are printed escaped)

The copies are made from (seed, file system, index) alone, so a failing copy
comes back with `--only fs:index` and the same seed (on the same fixture
images: NTFS and exFAT images differ between builds in their serials, so each
failure also lists the byte ranges it changed; `--keep DIR` keeps the failing
copies; `--keep-checks` limits that to some checks). Corrupt copies are
deleted after their run. `--kinds` and `--fs` narrow a sweep.

CI runs a small sweep (tests/sweep/CMakeLists.txt). The full sweep:

  python3 tests/sweep/corrupt-sweep.py --scan-image build/asan/tests/tools/scan-image \\
      --fixtures build/fixtures --seed 1 --count 300 --jobs 3 --timeout 20 \\
      --out /tmp/sweep --keep /tmp/sweep-fails

Each run is limited to files of twice the largest image (writes past that
fail) and, under ASan, to 4 GiB allocations and 6 GiB resident memory.

Exit status: 0 every run passed, 1 some check failed, 2 bad arguments,
77 no fixture image to sweep.
"""

import argparse
import concurrent.futures
import fcntl
import os
import random
import re
import resource
import shutil
import signal
import stat as st_mod
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

FILE_SYSTEMS = ("fat12", "fat16", "fat32", "ntfs", "exfat")
MODES = ("quick", "deleted", "advance", "raw")
KINDS = ("flip-meta", "flip-any", "zero-meta", "garbage-meta", "extreme-field", "huge-size", "chain", "cycle",
         "truncate")
CHECKS = ("sanitizer", "crash", "hang", "outside", "oversize", "runaway", "short-save", "listing")

SANITIZER_EXIT = 86
LISTING_LINE = re.compile(rb"^([fd])\t(live|deleted|lost|raw)\t(\d+)\t(.*)$", re.S)
CONTROL = re.compile(rb"[\x00-\x1f\x7f]")


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def read_uint(b, o, w):
    return int.from_bytes(b[o:o + w], "little")


# ---------------------------------------------------------------- layouts
#
# A layout is what a parse of the pristine image found: the metadata
# structures by category (to zero, overwrite or flip bits in), the fields a
# corruption may set to extreme values, the cluster chains and the edits that
# make a folder its own ancestor. Parsers stay inside the image and give up
# quietly on anything odd: they run on the clean fixtures only.


@dataclass
class Field:
    name: str
    offset: int
    width: int
    role: str        # size, cluster, count, offset, shift, sectors, ref, vcn, flags, any
    fixup: tuple = ()  # ("exfat-boot",) or ("exfat-set", offset, entries)


@dataclass
class Chain:
    name: str
    clusters: list


@dataclass
class FileTarget:
    """A file's size fields and where its data is mapped (FAT/exFAT chain or NTFS run list)."""
    name: str
    sizes: list                # [Field]
    chain: list                # clusters in the FAT, or []
    runs: tuple = ()           # NTFS: (offset, room) of the $DATA run list


@dataclass
class Layout:
    fs: str
    size: int
    regions: dict = field(default_factory=dict)   # category -> [(name, offset, length)]
    fields: dict = field(default_factory=dict)    # category -> [Field]
    chains: list = field(default_factory=list)    # [Chain] (FAT, exFAT)
    runlists: list = field(default_factory=list)  # NTFS: (name, offset, room) of run lists
    files: list = field(default_factory=list)     # [FileTarget]
    cycles: list = field(default_factory=list)    # (description, offset, width, value, fixup)
    cluster_bytes: int = 512
    cluster_count: int = 0
    fat: tuple = ()       # (kind, offset, length, copies)
    record_bytes: int = 1024

    def add_region(self, cat, name, off, length):
        if length > 0 and 0 <= off < self.size:
            self.regions.setdefault(cat, []).append((name, off, min(length, self.size - off)))

    def add_field(self, cat, name, off, width, role, fixup=()):
        if 0 <= off and off + width <= self.size:
            self.fields.setdefault(cat, []).append(Field(name, off, width, role, fixup))


def fat_get(img, fat, n):
    kind, off, length, _ = fat
    if kind == "fat12":
        o = off + n * 3 // 2
        if o + 2 > off + length:
            return None
        v = u16(img, o)
        return v >> 4 if n & 1 else v & 0xFFF
    width = 2 if kind == "fat16" else 4
    o = off + n * width
    if o + width > off + length:
        return None
    v = read_uint(img, o, width)
    return v & 0x0FFFFFFF if kind == "fat32" else v


def fat_set(c, fat, n, value, copy, text):
    """Sets FAT entry n in FAT copy `copy` of the corruption c."""
    kind, off, length, _ = fat
    base = off + copy * length
    if kind == "fat12":
        o = base + n * 3 // 2
        v = u16(c.read(o, 2), 0)
        v = (v & 0x000F) | ((value & 0xFFF) << 4) if n & 1 else (v & 0xF000) | (value & 0xFFF)
        c.write(o, struct.pack("<H", v), text)
        return
    width = 2 if kind == "fat16" else 4
    o = base + n * width
    if kind == "fat32":
        value = (u32(c.read(o, 4), 0) & 0xF0000000) | (value & 0x0FFFFFFF)
    c.write(o, (value & ((1 << (8 * width)) - 1)).to_bytes(width, "little"), text)


def fat_eoc(kind):
    return {"fat12": 0xFF8, "fat16": 0xFFF8, "fat32": 0x0FFFFFF8, "exfat": 0xFFFFFFF8}[kind]


def follow_chain(img, fat, first, count, limit=1 << 16):
    out = []
    seen = set()
    c = first
    while 2 <= c < count + 2 and c not in seen and len(out) < limit:
        out.append(c)
        seen.add(c)
        nxt = fat_get(img, fat, c)
        if nxt is None or nxt >= fat_eoc(fat[0]):
            break
        c = nxt
    return out


def parse_fat(img, fs):
    lay = Layout(fs, len(img))
    bps, spc, rsvd, nfats, rootent = u16(img, 11), img[13], u16(img, 14), img[16], u16(img, 17)
    total = u16(img, 19) or u32(img, 32)
    fatsz = u16(img, 22) or u32(img, 36)
    if bps not in (512, 1024, 2048, 4096) or spc == 0 or nfats == 0 or fatsz == 0:
        raise ValueError(f"{fs}: not a FAT boot sector")
    fat_off, fat_len = rsvd * bps, fatsz * bps
    root_off = fat_off + nfats * fat_len
    root_len = rootent * 32
    data_off = root_off + (root_len + bps - 1) // bps * bps
    csize = spc * bps
    count = (total * bps - data_off) // csize
    lay.cluster_bytes, lay.cluster_count = csize, count
    lay.fat = (fs, fat_off, fat_len, nfats)

    lay.add_region("boot", "boot sector", 0, bps)
    for name, off, width, role in (
            ("bytes per sector", 11, 2, "size"), ("sectors per cluster", 13, 1, "count"),
            ("reserved sectors", 14, 2, "sectors"), ("FAT count", 16, 1, "count"),
            ("root entries", 17, 2, "count"), ("total sectors 16", 19, 2, "sectors"),
            ("media", 21, 1, "any"), ("FAT sectors 16", 22, 2, "sectors"),
            ("hidden sectors", 28, 4, "sectors"), ("total sectors 32", 32, 4, "sectors")):
        lay.add_field("boot", name, off, width, role)
    if fs == "fat32":
        lay.add_field("boot", "FAT sectors 32", 36, 4, "sectors")
        lay.add_field("boot", "root cluster", 44, 4, "cluster")
        lay.add_field("boot", "FSInfo sector", 48, 2, "sectors")
        lay.add_field("boot", "backup boot sector", 50, 2, "sectors")
        lay.add_region("boot", "FSInfo", u16(img, 48) * bps, bps)
        lay.add_region("boot", "backup boot sector", u16(img, 50) * bps, bps)
        lay.add_field("boot", "FSInfo free count", u16(img, 48) * bps + 488, 4, "cluster")
        lay.add_field("boot", "FSInfo next free", u16(img, 48) * bps + 492, 4, "cluster")
    for i in range(nfats):
        lay.add_region("fat", f"FAT {i + 1}", fat_off + i * fat_len, fat_len)
        lay.add_region("fat", f"FAT {i + 1} first sector", fat_off + i * fat_len, bps)

    def cluster_off(c):
        return data_off + (c - 2) * csize

    # Folders breadth first: (spans, name, ancestors' first clusters).
    if fs == "fat32":
        root_first = u32(img, 44)
        root_chain = follow_chain(img, lay.fat, root_first, count)
        lay.chains.append(Chain("root folder", root_chain))
        root_spans = [(cluster_off(c), csize) for c in root_chain]
    else:
        root_first = 0
        root_spans = [(root_off, root_len)]
        lay.add_region("dir", "root folder", root_off, root_len)
    queue = [(root_spans, "/", [root_first])]
    seen = {root_first}
    while queue and len(seen) < 4096:
        spans, path, ancestors = queue.pop(0)
        for off, length in spans:
            if path != "/" or fs == "fat32":
                lay.add_region("dir", f"folder {path} cluster", off, length)
        ended = False
        for off, length in spans:
            for e in range(off, off + length, 32):
                if ended or e + 32 > len(img):
                    break
                first = img[e]
                if first == 0:
                    lay.add_region("entry", f"end of folder {path}", e, 32)
                    ended = True
                    break
                attr = img[e + 11]
                if attr == 0x0F:
                    lay.add_region("entry", f"long name entry in {path}", e, 32)
                    lay.add_field("entry", f"long name order in {path}", e, 1, "count")
                    continue
                name = bytes(img[e:e + 11]).decode("latin-1").rstrip()
                where = f"{path}{name}"
                lay.add_region("entry", f"entry {where}", e, 32)
                lay.add_field("entry", f"size of {where}", e + 28, 4, "size")
                lay.add_field("entry", f"first cluster of {where}", e + 26, 2, "cluster")
                if fs == "fat32":
                    lay.add_field("entry", f"first cluster high of {where}", e + 20, 2, "cluster")
                lay.add_field("entry", f"attributes of {where}", e + 11, 1, "flags")
                lay.add_field("entry", f"name of {where}", e, 1, "any")
                start = u16(img, e + 26) | (u16(img, e + 20) << 16 if fs == "fat32" else 0)
                if not attr & 0x18:
                    live = first != 0xE5
                    lay.files.append(FileTarget(where, [Field(f"size of {where}", e + 28, 4, "size")],
                                                follow_chain(img, lay.fat, start, count) if live else []))
                if first == 0xE5 or attr & 0x08:
                    continue
                chain = follow_chain(img, lay.fat, start, count)
                if chain:
                    lay.chains.append(Chain(where, chain))
                if not attr & 0x10 or name.startswith("."):
                    continue
                # A sub-folder: point it at one of its ancestors (or itself).
                for target in set(ancestors):
                    lay.cycles.append((f"sub-folder {where} -> cluster {target}", e + 26, 2, target & 0xFFFF, ()))
                    if fs == "fat32":
                        lay.cycles.append((f"sub-folder {where} -> cluster {target} (high)", e + 20, 2,
                                           target >> 16, ()))
                if start in seen or not chain:
                    continue
                seen.add(start)
                child_spans = [(cluster_off(c), csize) for c in chain]
                # The child's ".." entry: the second entry of its first cluster.
                dotdot = cluster_off(chain[0]) + 32
                if dotdot + 32 <= len(img) and img[dotdot:dotdot + 2] == b"..":
                    lay.cycles.append((f"'..' of {where}/ -> itself", dotdot + 26, 2, start & 0xFFFF, ()))
                queue.append((child_spans, where + "/", ancestors + [start]))
    return lay


def exfat_boot_checksum(buf, bps):
    c = 0
    for i in range(11 * bps):
        if i in (106, 107, 112):
            continue
        c = (((c >> 1) | ((c & 1) << 31)) + buf[i]) & 0xFFFFFFFF
    return c


def exfat_set_checksum(entry_set):
    c = 0
    for i, b in enumerate(entry_set):
        if i in (2, 3):
            continue
        c = ((((c & 1) << 15) | (c >> 1)) + b) & 0xFFFF
    return c


def parse_exfat(img, fs):
    lay = Layout(fs, len(img))
    if img[3:11] != b"EXFAT   ":
        raise ValueError("exfat: not an exFAT boot sector")
    bps = 1 << img[108]
    csize = bps << img[109]
    fat_off, fat_len = u32(img, 80) * bps, u32(img, 84) * bps
    heap, count, root = u32(img, 88) * bps, u32(img, 92), u32(img, 96)
    nfats = img[110] or 1
    lay.cluster_bytes, lay.cluster_count = csize, count
    lay.fat = ("exfat", fat_off, fat_len, nfats)
    boot = ("exfat-boot",)
    lay.add_region("boot", "main boot sector", 0, bps)
    lay.add_region("boot", "main boot region", 0, 12 * bps)
    lay.add_region("boot", "backup boot region", 12 * bps, 12 * bps)
    lay.add_region("boot", "boot checksum sector", 11 * bps, bps)
    for name, off, width, role in (
            ("partition offset", 64, 8, "sectors"), ("volume length", 72, 8, "sectors"),
            ("FAT offset", 80, 4, "sectors"), ("FAT length", 84, 4, "sectors"),
            ("cluster heap offset", 88, 4, "sectors"), ("cluster count", 92, 4, "cluster"),
            ("root folder cluster", 96, 4, "cluster"), ("volume flags", 106, 2, "flags"),
            ("bytes per sector shift", 108, 1, "shift"), ("sectors per cluster shift", 109, 1, "shift"),
            ("FAT count", 110, 1, "count")):
        lay.add_field("boot", name, off, width, role, boot)
    lay.add_region("fat", "FAT", fat_off, fat_len)
    lay.add_region("fat", "FAT first sector", fat_off, bps)

    def cluster_off(c):
        return heap + (c - 2) * csize

    root_chain = follow_chain(img, lay.fat, root, count)
    lay.chains.append(Chain("root folder", root_chain))
    queue = [([cluster_off(c) for c in root_chain], "/", [root])]
    seen = {root}
    while queue and len(seen) < 4096:
        starts, path, ancestors = queue.pop(0)
        entries = []
        for off in starts:
            lay.add_region("dir", f"folder {path} cluster", off, csize)
            entries.extend(range(off, min(off + csize, len(img)), 32))
        i = 0
        while i < len(entries):
            e = entries[i]
            t = img[e]
            if t == 0:
                lay.add_region("entry", f"end of folder {path}", e, 32)
                break
            if t in (0x81, 0x82):
                what = "allocation bitmap" if t == 0x81 else "up-case table"
                lay.add_region("entry", f"{what} entry", e, 32)
                lay.add_field("entry", f"{what} first cluster", e + 20, 4, "cluster")
                lay.add_field("entry", f"{what} length", e + 24, 8, "size")
                first, length = u32(img, e + 20), u64(img, e + 24)
                for c in follow_chain(img, lay.fat, first, count)[:64]:
                    lay.add_region("dir", f"{what} cluster", cluster_off(c), min(csize, length))
                lay.chains.append(Chain(what, follow_chain(img, lay.fat, first, count)))
                i += 1
                continue
            if t not in (0x85, 0x05):
                i += 1
                continue
            secondary = img[e + 1]
            n = 1 + secondary
            if not 3 <= n <= 19 or i + n > len(entries):
                i += 1
                continue
            contiguous = entries[i + n - 1] == e + (n - 1) * 32
            fix = ("exfat-set", e, n) if contiguous else ()
            s = entries[i + 1]
            name_units = []
            for k in range(2, n):
                ne = entries[i + k]
                if img[ne] & 0x7F == 0x41:
                    name_units.append(bytes(img[ne + 2:ne + 32]))
            name = b"".join(name_units).decode("utf-16-le", "replace").split("\0")[0]
            where = f"{path}{name}"
            lay.add_region("entry", f"entry set {where}", e, n * 32 if contiguous else 64)
            lay.add_field("entry", f"secondary count of {where}", e + 1, 1, "count", fix)
            lay.add_field("entry", f"attributes of {where}", e + 4, 2, "flags", fix)
            lay.add_field("entry", f"stream flags of {where}", s + 1, 1, "flags", fix)
            lay.add_field("entry", f"name length of {where}", s + 3, 1, "count", fix)
            lay.add_field("entry", f"valid data length of {where}", s + 8, 8, "size", fix)
            lay.add_field("entry", f"first cluster of {where}", s + 20, 4, "cluster", fix)
            lay.add_field("entry", f"data length of {where}", s + 24, 8, "size", fix)
            in_use = t == 0x85 and img[s] == 0xC0
            attrs, flags = u16(img, e + 4), img[s + 1]
            first, length = u32(img, s + 20), u64(img, s + 24)
            i += n
            if not attrs & 0x10:
                sizes = [Field(f"valid data length of {where}", s + 8, 8, "size", fix),
                         Field(f"data length of {where}", s + 24, 8, "size", fix)]
                fat_chain = follow_chain(img, lay.fat, first, count) if in_use and not flags & 0x02 else []
                lay.files.append(FileTarget(where, sizes, fat_chain))
            if not in_use:
                continue
            clusters = (length + csize - 1) // csize
            if flags & 0x02:
                chain = [c for c in range(first, first + min(clusters, 1 << 16)) if 2 <= c < count + 2]
            else:
                chain = follow_chain(img, lay.fat, first, count)
                lay.chains.append(Chain(where, chain))
            if not attrs & 0x10:
                continue
            for target in set(ancestors):
                lay.cycles.append((f"sub-folder {where} -> cluster {target}", s + 20, 4, target, fix))
            if first in seen or not chain:
                continue
            seen.add(first)
            queue.append(([cluster_off(c) for c in chain], where + "/", ancestors + [first]))
    return lay


def apply_fixups(rec, sector=512):
    """A copy of an NTFS record with its update sequence applied (for parsing)."""
    rec = bytearray(rec)
    usa, n = u16(rec, 4), u16(rec, 6)
    if usa + 2 * n > len(rec) or n < 1:
        return rec
    for i in range(1, n):
        end = i * sector
        if end > len(rec):
            break
        rec[end - 2:end] = rec[usa + 2 * i:usa + 2 * i + 2]
    return rec


def parse_ntfs_index_entries(lay, rec, base, first, end, cat, where, cycles_to):
    """Index entries of an index root or block; rec is fixed up, base its image offset."""
    e = first
    guard = 0
    while e + 16 <= end and guard < 512:
        guard += 1
        length, key, flags = u16(rec, e + 8), u16(rec, e + 10), u16(rec, e + 12)
        lay.add_field(cat, f"index entry length in {where}", base + e + 8, 2, "size")
        lay.add_field(cat, f"index key length in {where}", base + e + 10, 2, "size")
        if flags & 0x02 or length < 16:
            break
        ref = read_uint(rec, e, 6)
        lay.add_field(cat, f"index entry file reference in {where}", base + e, 6, "ref")
        if key >= 66:
            lay.add_field(cat, f"index key name length in {where}", base + e + 16 + 64, 1, "count")
            lay.add_field(cat, f"index key real size in {where}", base + e + 16 + 48, 8, "size")
        for target in cycles_to:
            if target != ref:
                lay.cycles.append((f"index entry for record {ref} in {where} -> record {target}",
                                   base + e, 6, target, ()))
        e += length


def parse_ntfs(img, fs):
    lay = Layout(fs, len(img))
    if img[3:11] != b"NTFS    ":
        raise ValueError("ntfs: not an NTFS boot sector")
    bps, spc = u16(img, 11), img[13]
    csize = bps * (spc if spc <= 0x80 else 1 << (256 - spc))
    total, mft_lcn = u64(img, 40), u64(img, 48)

    def units(v):
        v = v - 256 if v > 127 else v
        return csize * v if v > 0 else 1 << -v
    rec_size, idx_size = units(img[64]), units(img[68])
    lay.cluster_bytes, lay.cluster_count, lay.record_bytes = csize, total * bps // csize, rec_size
    lay.add_region("boot", "boot sector", 0, bps)
    lay.add_region("boot", "backup boot sector", min(total * bps, len(img) - bps), bps)
    for name, off, width, role in (
            ("bytes per sector", 11, 2, "size"), ("sectors per cluster", 13, 1, "count"),
            ("total sectors", 40, 8, "sectors"), ("MFT cluster", 48, 8, "cluster"),
            ("MFT mirror cluster", 56, 8, "cluster"), ("clusters per record", 64, 1, "shift"),
            ("clusters per index block", 68, 1, "shift")):
        lay.add_field("boot", name, off, width, role)

    # MFT records (and the mirror) wherever a record header sits on a record boundary.
    records = {}   # record number -> (offset, directory?, parent, $FILE_NAME parent field offset)
    pos = img.find(b"FILE")
    while pos != -1:
        if pos % rec_size == 0 and pos + rec_size <= len(img):
            parse_ntfs_record(lay, img, pos, rec_size, records)
        pos = img.find(b"FILE", pos + 4)
    # Folder cycles: a folder's parent made one of its children, or itself.
    children = {}
    for num, (_off, is_dir, parent, _pf) in records.items():
        if is_dir and parent is not None:
            children.setdefault(parent, []).append(num)
    for num, (_off, is_dir, parent, pf) in records.items():
        if not is_dir or pf is None or num == 5:
            continue
        lay.cycles.append((f"parent of record {num} -> itself", pf, 6, num, ()))
        for child in children.get(num, [])[:4]:
            lay.cycles.append((f"parent of record {num} -> its child {child}", pf, 6, child, ()))
    # Index blocks: an entry pointing back at an ancestor.
    pos = img.find(b"INDX")
    while pos != -1:
        if pos % min(idx_size, csize) == 0 and pos + idx_size <= len(img):
            rec = apply_fixups(img[pos:pos + idx_size], bps)
            where = f"index block at {pos:#x}"
            lay.add_region("index", where, pos, idx_size)
            lay.add_field("index", f"entries offset of {where}", pos + 24, 4, "offset")
            lay.add_field("index", f"index size of {where}", pos + 28, 4, "size")
            lay.add_field("index", f"allocated size of {where}", pos + 32, 4, "size")
            lay.add_field("index", f"update sequence count of {where}", pos + 6, 2, "count")
            first, end = 24 + u32(rec, 24), min(24 + u32(rec, 28), idx_size)
            parse_ntfs_index_entries(lay, rec, pos, first, end, "index", where, [5])
        pos = img.find(b"INDX", pos + 4)
    return lay


def parse_ntfs_record(lay, img, off, rec_size, records):
    rec = apply_fixups(img[off:off + rec_size])
    num = u32(rec, 44) if u16(rec, 20) >= 48 else (off // rec_size)
    where = f"MFT record {num} at {off:#x}"
    lay.add_region("record", where, off, rec_size)
    for name, o, width, role in (
            ("update sequence offset", 4, 2, "offset"), ("update sequence count", 6, 2, "count"),
            ("first attribute offset", 20, 2, "offset"), ("flags", 22, 2, "flags"),
            ("used size", 24, 4, "size"), ("allocated size", 28, 4, "size"),
            ("base record", 32, 6, "ref"), ("link count", 18, 2, "count")):
        lay.add_field("record", f"{name} of {where}", off + o, width, role)
    is_dir = bool(u16(rec, 22) & 0x02)
    parent = parent_field = None
    name_sizes, data = [], None
    a = u16(rec, 20)
    used = min(u32(rec, 24), rec_size)
    guard = 0
    while a + 16 <= used and guard < 64:
        guard += 1
        atype, alen = u32(rec, a), u32(rec, a + 4)
        if atype == 0xFFFFFFFF or alen < 16 or a + alen > rec_size:
            break
        at = f"attribute {atype:#x} of {where}"
        base = off + a
        lay.add_field("attribute", f"type of {at}", base, 4, "any")
        lay.add_field("attribute", f"length of {at}", base + 4, 4, "size")
        lay.add_field("attribute", f"name length of {at}", base + 9, 1, "count")
        lay.add_field("attribute", f"name offset of {at}", base + 10, 2, "offset")
        lay.add_field("attribute", f"flags of {at}", base + 12, 2, "flags")
        if rec[a + 8] == 0:
            vlen, voff = u32(rec, a + 16), u16(rec, a + 20)
            lay.add_field("attribute", f"value length of {at}", base + 16, 4, "size")
            lay.add_field("attribute", f"value offset of {at}", base + 20, 2, "offset")
            v = a + voff
            if atype == 0x30 and v + 66 <= a + alen:
                parent, parent_field = read_uint(rec, v, 6), off + v
                lay.add_field("attribute", f"$FILE_NAME parent of {where}", off + v, 6, "ref")
                lay.add_field("attribute", f"$FILE_NAME allocated size of {where}", off + v + 40, 8, "size")
                lay.add_field("attribute", f"$FILE_NAME real size of {where}", off + v + 48, 8, "size")
                name_sizes += [Field(f"$FILE_NAME allocated size of {where}", off + v + 40, 8, "size"),
                               Field(f"$FILE_NAME real size of {where}", off + v + 48, 8, "size")]
                lay.add_field("attribute", f"$FILE_NAME name length of {where}", off + v + 64, 1, "count")
            if atype == 0x90 and v + 32 <= a + alen:
                lay.add_field("attribute", f"index block size of {at}", off + v + 8, 4, "size")
                lay.add_field("attribute", f"index entries offset of {at}", off + v + 16, 4, "offset")
                lay.add_field("attribute", f"index size of {at}", off + v + 20, 4, "size")
                first = v + 16 + u32(rec, v + 16)
                end = min(v + 16 + u32(rec, v + 20), a + alen)
                parse_ntfs_index_entries(lay, rec, off, first, end, "attribute", at, [5, num])
        else:
            for name, o, width, role in (
                    ("first VCN", 16, 8, "vcn"), ("last VCN", 24, 8, "vcn"),
                    ("run list offset", 32, 2, "offset"), ("compression unit", 34, 2, "shift"),
                    ("allocated size", 40, 8, "size"), ("real size", 48, 8, "size"),
                    ("initialised size", 56, 8, "size")):
                lay.add_field("attribute", f"{name} of {at}", base + o, width, role)
            runs = u16(rec, a + 32)
            if 16 <= runs < alen:
                lay.runlists.append((f"run list of {at}", base + runs, alen - runs))
                lay.add_region("attribute", f"run list of {at}", base + runs, alen - runs)
                if atype == 0x80 and data is None and rec[a + 9] == 0:
                    data = ([Field(f"{n} of {at}", base + o, 8, "size")
                             for n, o in (("allocated size", 40), ("real size", 48), ("initialised size", 56))],
                            (base + runs, alen - runs))
        a += alen
    if data and num >= 16:
        lay.files.append(FileTarget(where, data[0] + name_sizes, [], data[1]))
    if num not in records or records[num][3] is None:
        records[num] = (off, is_dir, parent, parent_field)


def parse_layout(img, fs):
    if fs == "ntfs":
        return parse_ntfs(img, fs)
    if fs == "exfat":
        return parse_exfat(img, fs)
    return parse_fat(img, fs)


# ---------------------------------------------------------------- corruptions


class Corruption:
    """The byte edits of one copy over the pristine image, kept to describe and reproduce it.

    The copy itself is the fixture copied by the kernel with the edits written
    over it: copying whole images through memory is slow on small machines."""

    def __init__(self, base):
        self.base = base
        self.size = len(base)
        self.length = len(base)   # less after a truncation
        self.edits = []   # (offset, bytes), in order
        self.notes = []   # (offset, length, text)
        self.fixups = set()

    def read(self, off, n):
        data = bytearray(self.base[off:off + n])
        for eo, ed in self.edits:
            lo, hi = max(off, eo), min(off + len(data), eo + len(ed))
            if lo < hi:
                data[lo - off:hi - off] = ed[lo - eo:hi - eo]
        return data

    def write(self, off, data, text):
        data = bytes(data)
        off = max(0, min(off, self.size))
        data = data[:self.size - off]
        if not data:
            return
        self.edits.append((off, data))
        self.notes.append((off, len(data), text))

    def flip(self, off, bit, text):
        self.write(off, [self.read(off, 1)[0] ^ (1 << bit)], text)

    def put(self, f, value, text):
        value &= (1 << (8 * f.width)) - 1
        self.write(f.offset, value.to_bytes(f.width, "little"), f"{text}: {f.name} = {value:#x}")
        if f.fixup:
            self.fixups.add(f.fixup)

    def finish(self, rng):
        """Recomputes exFAT checksums of touched structures (mostly: sometimes a bad checksum is the test)."""
        for fix in sorted(self.fixups):
            if rng.random() < 0.2:
                self.notes.append((0, 0, f"{fix[0]} checksum left stale"))
                continue
            if fix[0] == "exfat-boot":
                shift = self.read(108, 1)[0]
                bps = 1 << shift if 9 <= shift <= 12 else 512
                c = exfat_boot_checksum(self.read(0, 11 * bps), bps)
                self.write(11 * bps, struct.pack("<I", c) * (bps // 4), "exFAT boot checksum recomputed")
            elif fix[0] == "exfat-set":
                _, off, n = fix
                c = exfat_set_checksum(self.read(off, n * 32))
                self.write(off + 2, struct.pack("<H", c), "exFAT entry set checksum recomputed")

    def save(self, source, path):
        shutil.copyfile(source, path)
        with open(path, "r+b") as fh:
            for off, data in self.edits:
                fh.seek(off)
                fh.write(data)
            fh.truncate(self.length)

    def describe(self):
        parts = []
        for off, length, text in self.notes:
            parts.append(f"[{off:#x}, +{length}) {text}" if length else text)
        if self.length != self.size:
            parts.append(f"truncated to {self.length} bytes (of {self.size})")
        return parts


def pick_region(rng, lay):
    cats = sorted(lay.regions)
    name, off, length = rng.choice(lay.regions[rng.choice(cats)])
    return name, off, length


def extreme_values(rng, lay, f, original):
    maxv = (1 << (8 * f.width)) - 1
    vol, csize, count = lay.size, lay.cluster_bytes, lay.cluster_count
    values = [0, 1, maxv, maxv >> 1, (maxv >> 1) + 1, original + 1, original - 1, original * 2,
              original ^ (1 << rng.randrange(8 * f.width))]
    if f.role == "size":
        values += [vol, vol + 1, 2 * vol, 0xFFFFFFFF, 1 << 32, 1 << 40, (1 << 62) + 1,
                   csize * count + csize, csize - 1, 0x7FFFFFFF]
    elif f.role == "cluster":
        values += [2, count, count + 1, count + 2, count + 3, 0x0FFFFFF7, 0x0FFFFFFF, 0xFFFFFFF7,
                   rng.randrange(2, count + 2) if count > 0 else 2]
    elif f.role == "sectors":
        values += [vol // 512, vol // 512 + 1, vol // 256, 0xFFFFFFFF, 1 << 40]
    elif f.role == "offset":
        values += [lay.record_bytes - 1, lay.record_bytes, lay.record_bytes + 8, original + 8,
                   original - 8, 0xFFFF, 7]
    elif f.role == "count":
        values += [2, 3, 0x7F, 0x80, 0xFF, 0xFFFF]
    elif f.role == "shift":
        values += [8, 9, 12, 16, 25, 31, 32, 63, 0x80, 0xF6]
    elif f.role == "ref":
        values += [5, 0, 24, (1 << 48) - 1, lay.size // lay.record_bytes]
    elif f.role == "vcn":
        values += [1 << 62, 1 << 32, count, count + 1]
    elif f.role == "flags":
        values += [0xFF, 0x10, 0x02, 0x01, 0x8000]
    return rng.choice(values) & maxv


def corrupt(kind, base, lay, rng):
    c = Corruption(base)
    size = len(base)
    if kind == "flip-meta":
        for _ in range(rng.choice((1, 1, 2, 3, 4, 8, 16, 32))):
            name, off, length = pick_region(rng, lay)
            o = off + rng.randrange(length)
            bit = rng.randrange(8)
            c.flip(o, bit, f"bit {bit} flipped in {name}")
    elif kind == "flip-any":
        for _ in range(rng.choice((1, 4, 16, 64, 256))):
            o = rng.randrange(size)
            bit = rng.randrange(8)
            c.flip(o, bit, f"bit {bit} flipped")
    elif kind in ("zero-meta", "garbage-meta"):
        name, off, length = pick_region(rng, lay)
        if rng.random() < 0.5 and length > 16:
            start = off + rng.randrange(length)
            length = rng.randint(1, min(off + length - start, 4096))
            off = start
        if kind == "zero-meta":
            c.write(off, bytes(length), f"zeroed ({name})")
        elif rng.random() < 0.25:
            c.write(off, b"\xff" * length, f"0xFF over ({name})")
        else:
            c.write(off, rng.randbytes(length), f"random bytes over ({name})")
    elif kind == "extreme-field":
        cats = sorted(lay.fields)
        for _ in range(rng.choice((1, 1, 2, 3))):
            f = rng.choice(lay.fields[rng.choice(cats)])
            c.put(f, extreme_values(rng, lay, f, read_uint(c.read(f.offset, f.width), 0, f.width)), "extreme")
    elif kind == "huge-size":
        corrupt_huge_size(c, rng, lay)
    elif kind == "chain":
        corrupt_chain(c, rng, lay)
    elif kind == "cycle":
        for _ in range(rng.choice((1, 1, 2))):
            text, off, width, value, fixup = rng.choice(lay.cycles)
            c.write(off, (value & ((1 << (8 * width)) - 1)).to_bytes(width, "little"), f"cycle: {text}")
            if fixup:
                c.fixups.add(fixup)
    elif kind == "truncate":
        how = rng.choice(("anywhere", "first sectors", "in metadata"))
        if how == "anywhere":
            c.length = rng.randrange(size)
        elif how == "first sectors":
            c.length = rng.randrange(4096)
        else:
            name, off, length = pick_region(rng, lay)
            c.length = off + rng.randrange(length)
            if rng.random() < 0.5:
                c.length -= c.length % 512
            c.notes.append((0, 0, f"cut inside {name}"))
    c.finish(rng)
    return c


def encode_runs(runs):
    """An NTFS run list of (length, lcn) pairs; lcn None is a sparse run."""
    data = bytearray()
    prev = 0
    for length, lcn in runs:
        lb = min(8, max(1, (length.bit_length() + 8) // 8))
        if lcn is None:
            data.append(lb)
            data += (length & ((1 << (8 * lb)) - 1)).to_bytes(lb, "little")
            continue
        delta = lcn - prev
        ob = min(8, max(1, (delta.bit_length() + 8) // 8))
        data.append(ob << 4 | lb)
        data += (length & ((1 << (8 * lb)) - 1)).to_bytes(lb, "little")
        data += (delta & ((1 << (8 * ob)) - 1)).to_bytes(ob, "little")
        prev = lcn
    data.append(0)
    return data


def corrupt_huge_size(c, rng, lay):
    """A file's sizes set far past the volume, often with data that could go on that long:
    a looped chain, a huge sparse run, a huge run of real clusters."""
    t = rng.choice(lay.files)
    vol = lay.size
    for f in t.sizes:
        if len(t.sizes) == 1 or rng.random() < 0.75:
            c.put(f, rng.choice((vol + 1, 2 * vol, 16 * vol, 0x7FFFFFFF, 0xFFFFFFFF, 1 << 32, 1 << 40,
                                 (1 << 63) - 1, (1 << 64) - 1)), "huge size")
    if rng.random() < 0.4:
        return
    if t.chain:
        last, first = t.chain[-1], t.chain[0]
        target = rng.choice((first, last))
        for copy in range(lay.fat[3]):
            fat_set(c, lay.fat, last, target, copy, f"FAT {copy + 1}: the chain of {t.name} loops ({last} -> {target})")
    elif t.runs:
        off, room = t.runs
        total = lay.cluster_count
        runs = rng.choice(([(1 << 40, None)], [(1 << 32, None)], [(1, 0), ((1 << 40), None)],
                           [(total, 0)], [(1 << 31, 0)], [(total // 2, 1), (total // 2, 1)]))
        c.write(off, encode_runs(runs)[:room], f"data runs {runs} of {t.name}")


def corrupt_chain(c, rng, lay):
    if lay.fs == "ntfs":
        name, off, room = rng.choice(lay.runlists)
        total = lay.cluster_count
        runs = []
        for _ in range(rng.choice((1, 1, 2, 3))):
            length = rng.choice((1, 8, total, total + 1, 1 << 31, 1 << 40, (1 << 63) - 1, 0))
            lcn = rng.choice((0, 1, total - 1, total, total + 100, 1 << 40, -1, -(1 << 20), 0x7FFFFFFFFFFF, None))
            runs.append((length, lcn))
        data = encode_runs(runs)
        if rng.random() < 0.2:
            data = bytearray([rng.choice((0x88, 0xFF, 0x0F, 0xF0, 0x11))]) + rng.randbytes(16)
        c.write(off, data[:room], f"data runs {runs} in {name}")
        return
    chains = [ch for ch in lay.chains if ch.clusters]
    if not chains:
        return
    kind = lay.fat[0]
    count = lay.cluster_count
    copies = lay.fat[3]
    for _ in range(rng.choice((1, 1, 2, 4))):
        ch = rng.choice(chains)
        i = rng.randrange(len(ch.clusters))
        cl = ch.clusters[i]
        other = rng.choice(chains).clusters
        edit, value = rng.choice((
            ("loop to itself", cl),
            ("loop to the chain's start", ch.clusters[0]),
            ("cross-link", rng.choice(other)),
            ("free", 0),
            ("reserved", 1),
            ("bad cluster", fat_eoc(kind) - 1),
            ("end of chain", 0xFFFFFFFF),
            ("past the last cluster", count + 2),
            ("far past the last cluster", 0x0FFFFFF0 if kind != "exfat" else 0xFFFFFF00),
        ))
        if kind == "fat12":
            value &= 0xFFF
        elif kind == "fat16":
            value &= 0xFFFF
        elif kind == "fat32":
            value &= 0x0FFFFFFF
        for copy in (range(copies) if rng.random() < 0.5 else (0,)):
            fat_set(c, lay.fat, cl, value, copy, f"FAT {copy + 1} entry {cl} of {ch.name}: {edit} ({value:#x})")


# ---------------------------------------------------------------- runs


@dataclass
class Result:
    fs: str
    index: int
    kind: str
    mode: str
    changes: list
    command: list
    status: object = None      # exit status, or "signal N", "timeout"
    seconds: float = 0.0
    listed: int = 0
    saved: int = 0
    failures: list = field(default_factory=list)  # (check, signature, detail)
    kept: str = ""


def snapshot(root, skip):
    """Every path under root (skip excluded): files by size and time, folders, links."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        if dirpath == skip:
            dirnames[:] = []
            continue
        rel = os.path.relpath(dirpath, root)
        for d in list(dirnames):
            p = os.path.join(dirpath, d)
            if p == skip:
                dirnames.remove(d)
                continue
            if os.path.islink(p):
                out[os.path.join(rel, d)] = ("link", os.readlink(p))
                dirnames.remove(d)
            else:
                out[os.path.join(rel, d)] = ("dir",)
        for f in filenames:
            p = os.path.join(dirpath, f)
            try:
                st = os.lstat(p)
            except OSError:
                continue
            if os.path.islink(p):
                out[os.path.join(rel, f)] = ("link", os.readlink(p))
            else:
                out[os.path.join(rel, f)] = ("file", st.st_size, st.st_mtime_ns)
    return out


def save_stats(save):
    files, biggest, total, odd = 0, ("", 0), 0, []
    for dirpath, dirnames, filenames in os.walk(save):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            try:
                st = os.lstat(p)
            except OSError:
                continue
            if st_mod.S_ISREG(st.st_mode):
                files += 1
                total += st.st_size
                if st.st_size > biggest[1]:
                    biggest = (os.path.relpath(p, save), st.st_size)
            elif not st_mod.S_ISDIR(st.st_mode):
                odd.append(os.path.relpath(p, save))
    return files, biggest, total, odd


def tree_bytes(path, cap):
    total = 0
    for dirpath, _dirs, filenames in os.walk(path):
        for f in filenames:
            try:
                total += os.lstat(os.path.join(dirpath, f)).st_size
            except OSError:
                pass
            if total > cap:
                return total
    return total


def sanitizer_signature(text):
    """The kind of the first sanitizer report and its first frame in this project's code."""
    kind = None
    m = re.search(r"ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer): ([\w-]+)", text)
    if m:
        kind = f"{m.group(1)}: {m.group(2)}"
    u = re.search(r"(\S+:\d+:\d+): runtime error: ([^\n]*)", text)
    if u and (not m or u.start() < m.start()):
        return f"UBSan: {u.group(2)[:120]} at {project_path(u.group(1))}"
    if not kind:
        return None
    t = re.search(r"terminate called after throwing an instance of '([^']+)'", text)
    if t:
        kind += f" (uncaught {t.group(1)})"
    for fm in re.finditer(r"#\d+ 0x[0-9a-f]+ in (.+?) (/\S+:\d+)", text[m.start():]):
        if not fm.group(2).startswith("/usr/") and re.search(r"/(src|tests)/", fm.group(2)):
            func = re.sub(r"\(.*", "", fm.group(1).replace("(anonymous namespace)", "{anon}"))
            return f"{kind} in {func} {project_path(fm.group(2))}"
    return kind


def project_path(path):
    """A source path from the project's root (src/..., tests/...), wherever it was built."""
    m = re.search(r"(?:^|/)((?:src|tests)/\S+)$", path)
    return m.group(1) if m else path


class Sweep:
    def __init__(self, args):
        self.args = args
        self.out = Path(args.out).resolve()
        self.images = {}
        self.sources = {}   # private copies of the fixture images
        self.layouts = {}
        self.lock = threading.Lock()
        self.results = []
        self.done = 0
        self.total = 0
        self.asan = b"__asan_init" in Path(args.scan_image).read_bytes()
        self.live = set()   # process groups of running runs
        self.kinds = tuple(k for k in KINDS if k in args.kinds.split(","))

    def stop_all(self):
        with self.lock:
            for pid in list(self.live):
                try:
                    os.killpg(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass

    def load(self, fs):
        """Takes a private copy of the fixture image (the fixture folder may be rebuilt meanwhile)."""
        fixtures = Path(self.args.fixtures)
        path = fixtures / f"{fs}.img"
        lock = fixtures / ".lock"
        with open(lock if lock.exists() else os.devnull, "rb") as fh:
            fcntl.flock(fh, fcntl.LOCK_SH)   # build-all.sh holds it while it rebuilds
            if not path.is_file():
                skipped = fixtures / f"{fs}.skipped"
                why = skipped.read_text().strip() if skipped.exists() else "no image"
                print(f"corrupt-sweep: {fs} skipped: {why}", flush=True)
                return False
            self.sources[fs] = self.out / "fixtures" / f"{fs}.img"
            self.sources[fs].parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(path, self.sources[fs])
        img = self.sources[fs].read_bytes()
        self.images[fs] = img
        self.layouts[fs] = parse_layout(img, fs)
        lay = self.layouts[fs]
        if (lay.fs != "ntfs" and not lay.chains or lay.fs == "ntfs" and not lay.runlists or not lay.cycles
                or not lay.files):
            raise SystemExit(f"corrupt-sweep: {fs}: the layout parse found too little ({path})")
        return True

    def env(self, root):
        env = dict(os.environ)
        home = root / "home"
        env.update({
            "HOME": str(home), "TMPDIR": str(root / "tmp"), "TMP": str(root / "tmp"), "TEMP": str(root / "tmp"),
            "XDG_CONFIG_HOME": str(root / "xdg/config"), "XDG_DATA_HOME": str(root / "xdg/data"),
            "XDG_CACHE_HOME": str(root / "xdg/cache"), "XDG_STATE_HOME": str(root / "xdg/state"),
            "XDG_RUNTIME_DIR": str(root / "xdg/runtime"), "PWD": str(root / "work"),
            "ASAN_OPTIONS": (f"halt_on_error=1:exitcode={SANITIZER_EXIT}:detect_leaks=1:handle_abort=1:"
                             "abort_on_error=0:disable_coredump=1:allocator_may_return_null=0:"
                             "max_allocation_size_mb=4096:rss_limit_mb=6144:print_summary=1"),
            "UBSAN_OPTIONS": f"halt_on_error=1:print_stacktrace=1:exitcode={SANITIZER_EXIT}",
            "LSAN_OPTIONS": f"exitcode={SANITIZER_EXIT}",
        })
        env.pop("XDG_DATA_DIRS", None)
        env.pop("XDG_CONFIG_DIRS", None)
        return env

    def repro(self, r):
        a = self.args
        return (f"python3 {Path(__file__).resolve()} --scan-image {Path(a.scan_image).resolve()} "
                f"--fixtures {Path(a.fixtures).resolve()} --seed {a.seed} --timeout {a.timeout}"
                + (f" --kinds {a.kinds}" if self.kinds != KINDS else "")
                + f" --only {r.fs}:{r.index} --keep /tmp/sweep-fails")

    def run_one(self, fs, index):
        a = self.args
        rng = random.Random(f"{a.seed}:{fs}:{index}")
        kind = rng.choice(self.kinds)
        mode = MODES[index % len(MODES)]
        lay = self.layouts[fs]
        base = self.images[fs]
        c = corrupt(kind, base, lay, rng)
        rundir = self.out / "runs" / f"{fs}-{index:04d}"
        shutil.rmtree(rundir, ignore_errors=True)
        root = rundir / "root"
        for sub in ("home", "tmp", "work", "xdg/config", "xdg/data", "xdg/cache", "xdg/state", "xdg/runtime"):
            (root / sub).mkdir(parents=True, exist_ok=True)
        os.chmod(root / "xdg/runtime", 0o700)
        copy = root / f"{fs}-{index:04d}.img"
        c.save(self.sources[fs], copy)
        save = root / "work" / "save"
        cmd = [str(Path(a.scan_image).resolve()), str(copy), "--mode", mode, "--save", str(save)]
        r = Result(fs, index, kind, mode, c.describe(), cmd)
        del c
        before = snapshot(str(root), str(save))
        out_path, err_path = rundir / "stdout.txt", rundir / "stderr.txt"
        cap = max(16 * len(base), 1 << 30)
        hang = runaway = False
        start = time.monotonic()
        with open(out_path, "wb") as fo, open(err_path, "wb") as fe:
            proc = subprocess.Popen(cmd, cwd=root / "work", env=self.env(root), stdin=subprocess.DEVNULL,
                                    stdout=fo, stderr=fe, start_new_session=True, restore_signals=False)
            with self.lock:
                self.live.add(proc.pid)
            next_check = start + 1.0
            while True:
                try:
                    status = proc.wait(timeout=0.2)
                    break
                except subprocess.TimeoutExpired:
                    pass
                now = time.monotonic()
                if now - start > a.timeout:
                    hang = True
                elif now >= next_check:
                    next_check = now + 1.0
                    grown = out_path.stat().st_size + err_path.stat().st_size
                    runaway = grown + tree_bytes(save, cap) > cap
                if hang or runaway:
                    # SIGABRT first: under ASan it prints where the process was.
                    for sig, grace in ((signal.SIGABRT, 5.0), (signal.SIGKILL, 30.0)):
                        try:
                            os.killpg(proc.pid, sig)
                        except ProcessLookupError:
                            pass
                        try:
                            proc.wait(timeout=grace)
                            break
                        except subprocess.TimeoutExpired:
                            continue
                    status = proc.wait()
                    break
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # nothing of the run may live on
        except (ProcessLookupError, PermissionError):
            pass
        with self.lock:
            self.live.discard(proc.pid)
        r.seconds = time.monotonic() - start
        r.status = "timeout" if hang else f"signal {-status}" if status < 0 else status
        with open(err_path, "rb") as fh:
            fh.seek(max(0, err_path.stat().st_size - (4 << 20)))  # a report comes last
            stderr = fh.read().decode("utf-8", "replace")
        with open(out_path, "rb") as fh:
            stdout = fh.read(256 << 20)
        self.check(r, before, root, save, stdout, stderr, status, hang, runaway, len(base), cap)
        if a.keep and any(f[0] in a.keep_checks.split(",") for f in r.failures):
            keep = Path(a.keep)
            keep.mkdir(parents=True, exist_ok=True)
            stem = f"seed{a.seed}-{fs}-{index:04d}"
            shutil.copyfile(copy, keep / f"{stem}.img")
            with open(keep / f"{stem}.txt", "w") as fh:
                fh.write(f"{self.report(r)}\n\n--- corruption\n" + "\n".join(r.changes)
                         + f"\n--- stderr\n{stderr[-200000:]}\n--- stdout (head)\n"
                         + stdout[:200000].decode("utf-8", "replace"))
            r.kept = str(keep / f"{stem}.img")
        shutil.rmtree(rundir, ignore_errors=True)
        with self.lock:
            self.results.append(r)
            self.done += 1
            if r.failures:
                print(self.report(r), flush=True)
            elif a.verbose:
                print(f"ok {fs}:{index} {kind} {mode} status {r.status} {r.seconds:.1f}s", flush=True)
            if self.done % 50 == 0:
                print(f"corrupt-sweep: {self.done}/{self.total} runs", flush=True)
        return r

    def check(self, r, before, root, save, stdout, stderr, status, hang, runaway, volume, cap):
        fail = r.failures.append
        sig = sanitizer_signature(stderr)
        if hang:
            fail(("hang", f"hang{' (' + sig + ')' if sig else ''}", f"still running after {self.args.timeout} s"))
        elif sig:
            fail(("sanitizer", sig, f"exit {status}"))
        elif runaway:
            fail(("runaway", "runaway save", f"save folder and listing past {cap} bytes"))
        elif isinstance(status, int) and status < 0:
            fail(("crash", f"signal {-status}", stderr.strip()[-300:]))
        elif status == SANITIZER_EXIT and self.asan:
            fail(("sanitizer", "sanitizer exit status without a report", stderr.strip()[-300:]))
        elif status == 2 and "usage:" in stderr:
            raise SystemExit(f"corrupt-sweep: scan-image refused its arguments: {stderr.strip()}")

        after = snapshot(str(root), str(save))
        changed = []
        for p in sorted(set(before) | set(after)):
            if p not in after:
                changed.append(f"removed {p}")
            elif p not in before:
                changed.append(f"created {p}")
            elif before[p] != after[p]:
                changed.append(f"changed {p}")
        files, biggest, total, odd = save_stats(save)
        changed += [f"non-file in save: {p}" for p in odd]
        if changed:
            generic = sorted({re.sub(r"[^/]*-\d{4}\.img", "IMAGE", x) for x in changed})
            fail(("outside", "outside: " + "; ".join(generic[:6]) + (" ..." if len(generic) > 6 else ""),
                  "; ".join(changed[:20])))
        if biggest[1] > volume:
            fail(("oversize", "saved file larger than the volume",
                  f"{biggest[0]}: {biggest[1]} bytes > volume {volume} bytes (save total {total})"))

        listed = 0
        bad_lines, raw_control = [], []
        lines = stdout.split(b"\n")
        if lines[-1] == b"":
            lines.pop()  # the last line's end
        for line in lines:
            m = LISTING_LINE.match(line)
            if not m:
                bad_lines.append(line)
                continue
            if m.group(1) == b"f":
                listed += 1
            if CONTROL.search(m.group(4)):
                raw_control.append(line)
        r.listed, r.saved = listed, files
        if bad_lines or raw_control:
            what = "malformed lines" if bad_lines else "raw control characters in names"
            sample = (bad_lines or raw_control)[0][:120]
            fail(("listing", f"listing: {what}",
                  f"{len(bad_lines)} malformed, {len(raw_control)} with control characters; first {sample!r}"))
        if status == 0 and not hang and files < listed:
            fail(("short-save", "short save with exit status 0",
                  f"listed {listed} files, the save folder holds {files}, exit status 0"))

    def report(self, r):
        lines = [f"FAIL {r.fs}:{r.index} kind {r.kind} mode {r.mode} exit {r.status} "
                 f"({r.seconds:.1f} s, listed {r.listed}, saved {r.saved})"]
        for check, signature, detail in r.failures:
            lines.append(f"  [{check}] {signature}")
            if detail and detail != signature:
                lines.append(f"      {detail}")
        lines.append("  corruption: " + ("; ".join(r.changes[:12]) or "none")
                     + (f" (+{len(r.changes) - 12} more)" if len(r.changes) > 12 else ""))
        lines.append(f"  reproduce: {self.repro(r)}")
        lines.append(f"  run: {' '.join(r.command)}")
        if r.kept:
            lines.append(f"  kept: {r.kept}")
        return "\n".join(lines)

    def summary(self):
        res = sorted(self.results, key=lambda r: (FILE_SYSTEMS.index(r.fs), r.index))
        failed = [r for r in res if r.failures]
        print()
        copies = f"copies {self.args.only}" if self.args.only else f"{self.args.count} copies per file system"
        print(f"corrupt-sweep: seed {self.args.seed}, {copies}, "
              f"time limit {self.args.timeout} s, scan-image {'with' if self.asan else 'without'} sanitizers")

        def table(title, key, names):
            parts = []
            for n in names:
                rs = [r for r in res if key(r) == n]
                if rs:
                    nf = sum(1 for r in rs if r.failures)
                    parts.append(f"{n} {len(rs)}" + (f" ({nf} failed)" if nf else ""))
            print(f"  {title}: " + ", ".join(parts))
        table("file systems", lambda r: r.fs, FILE_SYSTEMS)
        table("kinds", lambda r: r.kind, KINDS)
        table("modes", lambda r: r.mode, MODES)
        statuses = {}
        for r in res:
            statuses[str(r.status)] = statuses.get(str(r.status), 0) + 1
        print("  exit status: " + ", ".join(f"{k} {v}" for k, v in sorted(statuses.items())))
        by_check = {c: sum(1 for r in res if any(f[0] == c for f in r.failures)) for c in CHECKS}
        print(f"  timeouts {by_check['hang']}, sanitizer reports {by_check['sanitizer']}, "
              f"crashes {by_check['crash']}")
        print("  failures by check: " + ", ".join(f"{c} {n}" for c, n in by_check.items()))
        if self.results:
            slowest = max(res, key=lambda r: r.seconds)
            print(f"  slowest run: {slowest.fs}:{slowest.index} {slowest.mode} {slowest.seconds:.1f} s")
        groups = {}
        for r in failed:
            for check, signature, _ in r.failures:
                groups.setdefault((check, signature), []).append(r)
        if groups:
            print("  failures by cause:")
            for (check, signature), rs in sorted(groups.items(), key=lambda kv: (CHECKS.index(kv[0][0]), -len(kv[1]))):
                ids = " ".join(f"{r.fs}:{r.index}" for r in rs[:12]) + (" ..." if len(rs) > 12 else "")
                print(f"    [{check}] {signature}: {len(rs)} runs ({ids})")
        print(f"runs: {len(res)}, passed: {len(res) - len(failed)}, failed: {len(failed)}", flush=True)
        return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("--scan-image", required=True, help="the scan-image binary")
    ap.add_argument("--fixtures", required=True, help="the fixture folder (fat12.img, ...)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=10, help="copies per file system")
    ap.add_argument("--timeout", type=float, default=20.0, help="seconds per run")
    ap.add_argument("--out", default=None, help="work folder (default: a new folder under the system temp)")
    ap.add_argument("--jobs", type=int, default=min(os.cpu_count() or 1, 2))
    ap.add_argument("--fs", default=",".join(FILE_SYSTEMS), help="comma-separated file systems")
    ap.add_argument("--kinds", default=",".join(KINDS), help="comma-separated corruption kinds to draw from")
    ap.add_argument("--only", default="", help="fs:index[,fs:index...]: just these copies")
    ap.add_argument("--keep", default="", help="keep failing copies and their output in this folder")
    ap.add_argument("--keep-checks", default=",".join(CHECKS),
                    help="keep only runs failing one of these checks (comma-separated)")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    if not os.access(args.scan_image, os.X_OK):
        print(f"corrupt-sweep: {args.scan_image} is not an executable", file=sys.stderr)
        return 2
    made_out = args.out is None
    if made_out:
        import tempfile
        args.out = tempfile.mkdtemp(prefix="corrupt-sweep-")

    # Limits every run inherits: no core files, no file past twice the largest
    # image (a write past it fails with EFBIG: SIGXFSZ stays ignored).
    if any(k not in KINDS for k in args.kinds.split(",")):
        print(f"corrupt-sweep: --kinds takes {','.join(KINDS)}", file=sys.stderr)
        return 2
    sweep = Sweep(args)
    if args.only:
        todo = []
        for item in args.only.split(","):
            fs, _, idx = item.partition(":")
            if fs not in FILE_SYSTEMS or not idx.isdigit():
                print(f"corrupt-sweep: bad --only item {item!r}", file=sys.stderr)
                return 2
            todo.append((fs, int(idx)))
    else:
        names = [n for n in args.fs.split(",") if n]
        if any(n not in FILE_SYSTEMS for n in names):
            print(f"corrupt-sweep: --fs takes {','.join(FILE_SYSTEMS)}", file=sys.stderr)
            return 2
        todo = [(fs, i) for i in range(args.count) for fs in names]
    for fs in sorted({fs for fs, _ in todo}, key=FILE_SYSTEMS.index):
        if not sweep.load(fs):
            todo = [t for t in todo if t[0] != fs]
    if not todo:
        print("corrupt-sweep: no fixture image to sweep")
        return 77
    biggest = max(len(img) for img in sweep.images.values())
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    resource.setrlimit(resource.RLIMIT_FSIZE, (2 * biggest, 2 * biggest))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    if not sweep.asan:
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
    sweep.total = len(todo)
    print(f"corrupt-sweep: {len(todo)} runs, seed {args.seed}, {args.jobs} at a time, work folder {sweep.out}",
          flush=True)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs))
    try:
        for fut in [pool.submit(sweep.run_one, fs, i) for fs, i in todo]:
            fut.result()
    except BaseException:
        pool.shutdown(wait=False, cancel_futures=True)
        sweep.stop_all()
        raise
    pool.shutdown()
    status = sweep.summary()
    shutil.rmtree(sweep.out / "fixtures", ignore_errors=True)
    if made_out:
        shutil.rmtree(args.out, ignore_errors=True)
    else:
        try:
            (sweep.out / "runs").rmdir()
        except OSError:
            pass
    return status


if __name__ == "__main__":
    sys.exit(main())
