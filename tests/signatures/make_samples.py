#!/usr/bin/env python3
"""Writes small sample files of every format the raw-recovery probes read.

Usage: make_samples.py OUTDIR

Made with the standard library (zipfile, zlib, struct); formats without a
writer there (JPEG with EXIF, TIFF, RAR, AVI, AU, GIF, OLE compound files)
are built byte by byte from their published layouts.
"""
import io
import os
import random
import struct
import sys
import zipfile
import zlib

OUT = sys.argv[1]
rnd = random.Random(1234)


def put(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def noise(n, avoid=None):
    b = bytearray(rnd.randrange(256) for _ in range(n))
    if avoid is not None:
        b = bytearray(x if x != avoid else avoid - 1 for x in b)
    return bytes(b)


# ---- PNG -------------------------------------------------------------------
def chunk(tag, data):
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)


def png(w, h, texts=(), after_idat=(), idat_bytes=None):
    raw = b"".join(b"\x00" + noise(w * 3) for _ in range(h))
    comp = zlib.compress(raw)
    step = idat_bytes or (len(comp) + 1) // 2
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    for k, v in texts:
        out += chunk(b"tEXt", k + b"\x00" + v)
    for i in range(0, len(comp), step):
        out += chunk(b"IDAT", comp[i:i + step])
    for tag, data in after_idat:
        out += chunk(tag, data)
    return out + chunk(b"IEND", b"")


put("photo.png", png(40, 30, [(b"CreationTime", b"2012:05:03 14:22:10"), (b"Source", b"Camera X")]))
put("plain.png", png(17, 9))
# Text chunks after the image data, as ImageMagick and many editors write them.
put("text_after_idat.png", png(8, 8, after_idat=[(b"tEXt", b"Comment\x00written after the image data")]))
put("ztxt_after_idat.png", png(8, 8, after_idat=[(b"zTXt", b"date:create\x00\x00" + zlib.compress(b"2020-01-02"))]))
put("itxt_after_idat.png", png(8, 8, after_idat=[(b"iTXt", b"Title\x00\x00\x00fr\x00Titre\x00caf\xc3\xa9"),
                                                (b"tIME", struct.pack(">HBBBBB", 2020, 1, 2, 3, 4, 5))]))
# A picture of several clusters as an editor saves it: many IDAT chunks, then
# every kind of text chunk.
put("editor_text_after_idat.png",
    png(160, 90, idat_bytes=8192,
        after_idat=[(b"tEXt", b"date:create\x002020-01-02T03:04:05+00:00"),
                    (b"zTXt", b"Comment\x00\x00" + zlib.compress(b"written after the image data " * 8)),
                    (b"iTXt", b"Title\x00\x00\x00fr\x00Titre\x00caf\xc3\xa9")]))


# ---- JPEG --------------------------------------------------------------------
def seg(marker, payload):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(payload) + 2) + payload


def exif_le(entries):
    """entries: list of (tag, type, count, bytes) ; values > 4 bytes stored after the IFD."""
    n = len(entries)
    ifd = struct.pack("<H", n)
    data_off = 8 + 2 + 12 * n + 4
    values = b""
    for tag, typ, count, val in entries:
        if len(val) <= 4:
            ifd += struct.pack("<HHI", tag, typ, count) + val.ljust(4, b"\x00")
        else:
            ifd += struct.pack("<HHII", tag, typ, count, data_off + len(values))
            values += val
    ifd += struct.pack("<I", 0)
    return b"II*\x00" + struct.pack("<I", 8) + ifd + values


def jpeg_body(w, h):
    dqt = seg(0xDB, b"\x00" + bytes(range(1, 65)))
    sof = seg(0xC0, struct.pack(">BHHB", 8, h, w, 3) + b"\x01\x22\x00\x02\x11\x01\x03\x11\x01")
    dht = seg(0xC4, b"\x00" + bytes(16) + b"")
    sos = seg(0xDA, b"\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00")
    return dqt + sof + dht + sos + noise(3000, avoid=0xFF) + b"\xff\xd9"


tiff = exif_le([
    (0x010F, 2, 6, b"Maker\x00"),
    (0x0110, 2, 8, b"Model 1\x00"),
    (0x0132, 2, 20, b"2012:05:03 14:22:11\x00"),
])
put("exif.jpg", b"\xff\xd8" + seg(0xE1, b"Exif\x00\x00" + tiff) + jpeg_body(3888, 2592))
put("jfif.jpg", b"\xff\xd8" + seg(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00") + jpeg_body(640, 480))


# ---- BMP ---------------------------------------------------------------------
def bmp(w, h, bits=24, image_size_field=True, file_size_field=True):
    row = ((w * bits + 31) // 32) * 4
    pixels = noise(row * abs(h))
    size = 54 + len(pixels)
    return (b"BM" + struct.pack("<IHHI", size if file_size_field else 0, 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 0, len(pixels) if image_size_field else 0,
                        2835, 2835, 0, 0) + pixels)


put("image.bmp", bmp(33, 20))
put("no_image_size.bmp", bmp(33, 20, image_size_field=False))
put("top_down.bmp", bmp(12, -7))
put("wide.bmp", bmp(10000, 1))
put("no_sizes.bmp", bmp(16, 4, image_size_field=False, file_size_field=False))


# ---- GIF ---------------------------------------------------------------------
def gif(w, h, flags):
    out = b"GIF89a" + struct.pack("<HHBBB", w, h, flags, 0, 0)
    if flags & 0x80:
        out += noise(3 * (2 ** ((flags & 7) + 1)))
    out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    out += b"\x21\xf9\x04\x00\x0a\x00\x00\x00"
    out += b"\x2c" + struct.pack("<HHHHB", 0, 0, w, h, 0x81) + noise(12)
    out += b"\x02" + b"\xff" + noise(255) + b"\x10" + noise(16) + b"\x00"
    out += b"\x21\xfe\x05hello\x00"
    return out + b"\x3b"


put("anim.gif", gif(10, 8, 0xF7))
put("no_table.gif", gif(10, 8, 0x07))


# ---- TIFF ----------------------------------------------------------------------
def tiff_file(be, extra_tags=(), strips=1, doc=None):
    e = ">" if be else "<"
    w, h = 16, 8
    pix = noise(w * h)
    rows = h // strips
    tags = [
        (0x0100, 3, 1, struct.pack(e + "H", w)),
        (0x0101, 3, 1, struct.pack(e + "H", h)),
        (0x0102, 3, 1, struct.pack(e + "H", 8)),
        (0x0103, 3, 1, struct.pack(e + "H", 1)),
        (0x0106, 3, 1, struct.pack(e + "H", 1)),
        (0x0110, 2, 9, b"CamModel\x00"),
        (0x0111, 4, strips, None),
        (0x0116, 3, 1, struct.pack(e + "H", rows)),
        (0x0117, 4, strips, None),
        (0x0132, 2, 20, b"2011:01:02 03:04:05\x00"),
    ] + list(extra_tags)
    if doc is not None:
        tags.append((0x010D, 2, len(doc) + 1, doc + b"\x00"))
    tags.sort(key=lambda t: t[0])
    n = len(tags)
    ifd_size = 2 + 12 * n + 4
    values_at = 8 + ifd_size
    # value area: texts, then strip tables, then pixels
    values = b""
    offsets = {}
    for t in tags:
        if t[3] is not None and len(t[3]) > 4:
            offsets[t[0]] = values_at + len(values)
            values += t[3]
            if len(values) % 2:
                values += b"\x00"
    pix_at = values_at + len(values) + (8 * strips if strips > 1 else 0)
    strip_offs = [pix_at + i * rows * w for i in range(strips)]
    strip_cnts = [rows * w] * strips
    if strips > 1:
        offsets[0x0111] = values_at + len(values)
        values += b"".join(struct.pack(e + "I", x) for x in strip_offs)
        offsets[0x0117] = values_at + len(values)
        values += b"".join(struct.pack(e + "I", x) for x in strip_cnts)
    ifd = struct.pack(e + "H", n)
    for tag, typ, count, val in tags:
        if tag == 0x0111 and strips == 1:
            val = struct.pack(e + "I", strip_offs[0])
        if tag == 0x0117 and strips == 1:
            val = struct.pack(e + "I", strip_cnts[0])
        if tag in offsets:
            ifd += struct.pack(e + "HHII", tag, typ, count, offsets[tag])
        else:
            ifd += struct.pack(e + "HHI", tag, typ, count) + val.ljust(4, b"\x00")
    ifd += struct.pack(e + "I", 0)
    head = (b"MM\x00*" if be else b"II*\x00") + struct.pack(e + "I", 8)
    return head + ifd + values + pix


put("image_le.tif", tiff_file(False))
put("image_be.tif", tiff_file(True))
put("strips.tif", tiff_file(False, strips=4))
put("dng.tif", tiff_file(False, extra_tags=[(0xC612, 1, 4, b"\x01\x04\x00\x00")]))
put("subifd.tif", tiff_file(False, extra_tags=[(0x014A, 4, 1, b"\x00\x00\x00\x00")]))
put("subifd_iptc.tif", tiff_file(False, extra_tags=[(0x014A, 4, 1, b"\x00\x00\x00\x00"),
                                                    (0x83BB, 4, 1, b"\x00\x00\x00\x00")]))
put("docname.tif", tiff_file(False, doc=b"NEWscan.tiff"))

# ---- ZIP and Office Open XML ----------------------------------------------------------


def zip_bytes(parts, comment=b"", compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data in parts:
            z.writestr(name, data)
        z.comment = comment
    return buf.getvalue()


class Unseekable(io.RawIOBase):
    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


put("archive.zip", zip_bytes([("a.txt", b"alpha " * 200), ("dir/b.bin", noise(3000))], comment=b"archive comment"))
put("stored.zip", zip_bytes([("x.txt", b"x" * 100)], compression=zipfile.ZIP_STORED))
u = Unseekable()
with zipfile.ZipFile(u, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("streamed.txt", b"streamed " * 100)
put("streamed.zip", bytes(u.data))

CT = b'<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'
put("doc.docx", zip_bytes([("[Content_Types].xml", CT), ("_rels/.rels", b"<r/>"), ("word/document.xml", b"<w:document/>" * 50)]))
put("book.xlsx", zip_bytes([("[Content_Types].xml", CT), ("xl/workbook.xml", b"<workbook/>" * 50)]))
put("deck.pptx", zip_bytes([("[Content_Types].xml", CT), ("ppt/presentation.xml", b"<p/>" * 50)]))

# ---- Sun audio -------------------------------------------------------------------------
put("sound.au", b".snd" + struct.pack(">IIIII", 24, 1000, 2, 8000, 1) + noise(1000))
put("unknown_size.au", b".snd" + struct.pack(">IIIII", 24, 0xFFFFFFFF, 2, 8000, 1) + noise(1000))


# ---- AVI -------------------------------------------------------------------------------
def riff_chunk(tag, data):
    return tag + struct.pack("<I", len(data)) + data + (b"\x00" if len(data) % 2 else b"")


def avi(first=b"LIST"):
    hdrl = riff_chunk(first, b"hdrl" + riff_chunk(b"avih", bytes(56)))
    junk = riff_chunk(b"JUNK", bytes(301))
    movi = riff_chunk(b"LIST", b"movi" + riff_chunk(b"00dc", noise(4000)) + riff_chunk(b"01wb", noise(777)))
    idx = riff_chunk(b"idx1", bytes(32))
    body = b"AVI " + hdrl + junk + movi + idx
    return b"RIFF" + struct.pack("<I", len(body)) + body


put("movie.avi", avi())
put("bad_first.avi", avi(first=b"abcd"))


# ---- RAR (version 4 layout) --------------------------------------------------------------
def rar():
    out = b"Rar!\x1a\x07\x00"
    out += struct.pack("<HBHH", 0x90CF, 0x73, 0, 13) + bytes(6)
    for name, data in ((b"one.txt", noise(700)), (b"two.bin", noise(1500))):
        head = struct.pack("<BHHIIBIIBBHI", 0x74, 0x8000, 32 + len(name), len(data), len(data), 2,
                           zlib.crc32(data), 0, 29, 0x30, len(name), 0x20) + name
        out += struct.pack("<H", zlib.crc32(head) & 0xFFFF) + head + data
    out += struct.pack("<HBHH", 0x3DC4, 0x7B, 0x4000, 7)
    return out


put("archive.rar", rar())


# ---- OLE compound files --------------------------------------------------------------------
def ole(stream_name, sector_shift=9, data_sectors=8, root="Root Entry"):
    def dirent(name, typ, start, size):
        n = name.encode("utf-16-le") + b"\x00\x00"
        return (n.ljust(64, b"\x00") + struct.pack("<HBB", len(n), typ, 1) + struct.pack("<iii", -1, -1, -1) +
                bytes(16) + bytes(4) + bytes(16) + struct.pack("<iI", start, size) + bytes(4))
    header = (bytes([0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1]) + bytes(16) +
              struct.pack("<HHHH", 0x3E, 3, 0xFFFE, sector_shift) + struct.pack("<H", 6) + bytes(6) +
              struct.pack("<IIIIIIIII", 0, 1, 1, 0, 0x1000, 0xFFFFFFFE, 0, 0xFFFFFFFE, 0))
    difat = [0] + [0xFFFFFFFF] * 108
    header += b"".join(struct.pack("<I", x) for x in difat)
    assert len(header) == 512
    fat = [0xFFFFFFFD, 0xFFFFFFFE] + [3 + i for i in range(data_sectors - 1)] + [0xFFFFFFFE]
    fat += [0xFFFFFFFF] * (128 - len(fat))
    fat_sector = b"".join(struct.pack("<I", x) for x in fat)
    directory = dirent(root, 5, -2, 0) + dirent(stream_name, 2, 2, data_sectors * 512)
    directory += bytes(512 - len(directory))
    return header + fat_sector + directory + noise(data_sectors * 512)


put("word.doc", ole("WordDocument"))
put("book.xls", ole("Workbook"))
put("deck.ppt", ole("PowerPoint Document"))
put("pub.pub", ole("Quill"))
put("shift12.doc", ole("WordDocument", sector_shift=12))
put("noroot.doc", ole("WordDocument", root="Something"))

# ---- HTML ------------------------------------------------------------------------------------
page = b"<head><title>Holiday pictures</title></head><body>" + b"<p>text</p>" * 40 + b"</body></html>\r\n"
put("upper.html", b'<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN">\r\n<html>' + page)
put("lower.html", b"<!doctype html><html>" + page)
put("mixed.html", b"<!DOCTYPE html><html>" + page)
put("bare.html", b"<html>" + page)
