#!/usr/bin/python3
"""Writes files of the types raw recovery sizes, made by the real tools where
Debian has one, and by small writers of our own for the layouts a test needs
to choose (MP3 frames, MP4 boxes, PDF updates, ZIP packages).

Usage: make_typed_files.py OUTDIR [--big] [--seed N] [--only NAME,NAME,...]

Writes OUTDIR/manifest.tsv, one line per file written:
    name <TAB> type code <TAB> extension the find gets <TAB> maker
and a line "missing <TAB> tool" for every tool that was not there (the files
it makes are left out). --big adds the 64 MiB videos; --seed N (0 by
default) makes another set of the same kinds (other contents, tones and
lengths), for a corpus of many. The same run on the same tools writes the
same bytes.
"""
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

OUT = sys.argv[1]
BIG = "--big" in sys.argv
ONLY = None
if "--only" in sys.argv:
    ONLY = set(sys.argv[sys.argv.index("--only") + 1].split(","))
SEED = int(sys.argv[sys.argv.index("--seed") + 1]) if "--seed" in sys.argv else 0
rnd = random.Random(91 + SEED)
manifest = []
missing = set()


def noise(n):
    return rnd.randbytes(n)


def wanted(name):
    return ONLY is None or name in ONLY


def put(name, code, ext, maker, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
    manifest.append((name, code, ext, maker))


def have(tool):
    if shutil.which(tool):
        return True
    missing.add(tool)
    return False


def run(args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def made(name, code, ext, maker, path):
    with open(path, "rb") as f:
        put(name, code, ext, maker, f.read())


TMP = tempfile.mkdtemp(prefix="typed-")


def tmp(name):
    return os.path.join(TMP, name)


# ---- JPEG (PIL, jpegtran, ImageMagick) -----------------------------------------------

def pil():
    try:
        from PIL import Image  # noqa: F401
        return True
    except ImportError:
        missing.add("python3-pil")
        return False


def noise_picture(w, h):
    from PIL import Image
    return Image.frombytes("RGB", (w, h), noise(w * h * 3))


def jpeg_bytes(img, **kw):
    b = io.BytesIO()
    img.save(b, "JPEG", **kw)
    return b.getvalue()


def exif_with_thumbnail(thumb):
    """APP1 Exif: IFD0 (Make, DateTime) and IFD1 naming the thumbnail JPEG
    that follows the directories inside the segment."""
    def ifd(entries, next_ifd, data_at):
        out = struct.pack("<H", len(entries))
        blob = b""
        for tag, typ, count, value in entries:
            if isinstance(value, bytes):
                out += struct.pack("<HHII", tag, typ, count, data_at + len(blob))
                blob += value
            else:
                out += struct.pack("<HHII", tag, typ, count, value)
        return out + struct.pack("<I", next_ifd), blob

    make = b"Vornhal Test Camera\x00"
    date = b"2019:06:07 08:09:10\x00"
    ifd0_at = 8
    ifd0_len = 2 + 2 * 12 + 4
    ifd1_at = ifd0_at + ifd0_len + len(make) + len(date)
    ifd1_len = 2 + 2 * 12 + 4
    thumb_at = ifd1_at + ifd1_len
    d0, b0 = ifd([(0x010F, 2, len(make), make), (0x0132, 2, len(date), date)], ifd1_at, ifd0_at + ifd0_len)
    d1, _ = ifd([(0x0201, 4, 1, thumb_at), (0x0202, 4, 1, len(thumb))], 0, 0)
    tiff = b"II*\x00" + struct.pack("<I", ifd0_at) + d0 + b0 + d1 + thumb
    payload = b"Exif\x00\x00" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def mpf_jpeg(primary, preview):
    """The primary picture with an APP2 MPF index after its SOI, and the
    preview picture right after its EOI, as cameras write them."""
    def segment(preview_offset, seg_len=0):
        ifd = struct.pack("<H", 3)
        ifd += struct.pack("<HHI4s", 0xB000, 7, 4, b"0100")
        ifd += struct.pack("<HHII", 0xB001, 4, 1, 2)
        entries_at = 8 + len(ifd) + 12 + 4
        ifd += struct.pack("<HHII", 0xB002, 7, 32, entries_at) + struct.pack("<I", 0)
        entries = struct.pack("<IIIHH", 0x20030000, len(primary) + seg_len, 0, 0, 0)
        entries += struct.pack("<IIIHH", 0x00010002, len(preview), preview_offset, 0, 0)
        payload = b"MPF\x00" + b"II*\x00" + struct.pack("<I", 8) + ifd + entries
        return b"\xff\xe2" + struct.pack(">H", len(payload) + 2) + payload

    seg_len = len(segment(0))
    # The offset counts from the TIFF header: SOI (2), marker and length (4), "MPF\0" (4).
    first = primary[:2] + segment(len(primary) + seg_len - 10, seg_len) + primary[2:]
    return first + preview


def jpegs():
    if not pil():
        return
    if wanted("pil_small.jpg"):
        put("pil_small.jpg", 14, "jpg", "PIL", jpeg_bytes(noise_picture(400, 300), quality=85))
    big = noise_picture(1400, 1000)
    if wanted("pil_big.jpg") or wanted("restart.jpg"):
        data = jpeg_bytes(big, quality=95)
        put("pil_big.jpg", 14, "jpg", "PIL", data)
        if have("jpegtran"):
            with open(tmp("big.jpg"), "wb") as f:
                f.write(data)
            run(["jpegtran", "-restart", "1", "-outfile", tmp("restart.jpg"), tmp("big.jpg")])
            made("restart.jpg", 14, "jpg", "jpegtran -restart", tmp("restart.jpg"))
    if wanted("exif_thumb.jpg"):
        # The thumbnail's own SOI and EOI lie inside APP1.
        thumb = jpeg_bytes(noise_picture(160, 120), quality=80)
        main = jpeg_bytes(noise_picture(1500, 1100), quality=93)
        put("exif_thumb.jpg", 14, "jpg", "PIL + Exif thumbnail", main[:2] + exif_with_thumbnail(thumb) + main[2:])
    if wanted("mpf.jpg"):
        put("mpf.jpg", 14, "jpg", "PIL + MPF index (a camera's preview after the picture)", mpf_jpeg(
            jpeg_bytes(noise_picture(1400, 1000), quality=92), jpeg_bytes(noise_picture(640, 480), quality=85)))
    if wanted("progressive.jpg"):
        put("progressive.jpg", 14, "jpg", "PIL progressive", jpeg_bytes(noise_picture(1400, 1000), quality=92,
                                                                          progressive=True))
    if wanted("magick.jpg") and have("convert"):
        run(["convert", "-seed", str(91 + SEED), "-size", "1200x900", "xc:gray", "+noise", "Random", "-quality", "90", tmp("magick.jpg")])
        made("magick.jpg", 14, "jpg", "ImageMagick", tmp("magick.jpg"))
    if wanted("bare.jpg") and have("cjpeg"):
        # Metadata stripped as exiftool -all= and messengers do: SOI, then
        # the quantization tables right away.
        noise_picture(900, 700).save(tmp("bare.ppm"))
        run(["cjpeg", "-quality", "88", "-outfile", tmp("cjpeg.jpg"), tmp("bare.ppm")])
        with open(tmp("cjpeg.jpg"), "rb") as f:
            data = f.read()
        pos, out = 2, data[:2]
        while data[pos] == 0xFF and 0xE0 <= data[pos + 1] <= 0xEF:
            pos += 2 + struct.unpack(">H", data[pos + 2:pos + 4])[0]
        put("bare.jpg", 14, "jpg", "cjpeg, metadata segments stripped", out + data[pos:])


# ---- HEIF pictures (ImageMagick's HEIC and AVIF writers) -------------------------------

def heifs():
    if not have("convert"):
        return
    for name, fmt in (("magick.heic", "heic"), ("magick.avif", "avif")):
        if wanted(name):
            run(["convert", "-seed", str(91 + SEED), "-size", "480x360", "plasma:", "-quality", "70", tmp(name)])
            made(name, 73, fmt, "ImageMagick (%s)" % fmt.upper(), tmp(name))


# ---- GIF (PIL, ImageMagick) ------------------------------------------------------------

def gifs():
    if not pil():
        return
    if wanted("pil.gif"):
        frames = [noise_picture(160, 120).convert("P") for _ in range(6)]
        b = io.BytesIO()
        frames[0].save(b, "GIF", save_all=True, append_images=frames[1:], duration=80, loop=0)
        put("pil.gif", 18, "gif", "PIL (animated)", b.getvalue())
    if wanted("magick.gif") and have("convert"):
        run(["convert", "-seed", str(91 + SEED), "-size", "400x300", "plasma:", "-set", "comment", "carving",
             tmp("magick.gif")])
        made("magick.gif", 18, "gif", "ImageMagick", tmp("magick.gif"))


# ---- PNG -------------------------------------------------------------------------------

def pngs():
    if not pil():
        return
    for name, (w, h) in (("pil_small.png", (200, 150)), ("pil_big.png", (800, 600))):
        if wanted(name):
            b = io.BytesIO()
            noise_picture(w, h).save(b, "PNG")
            put(name, 19, "png", "PIL", b.getvalue())
    if wanted("magick.png") and have("convert"):
        run(["convert", "-seed", str(91 + SEED), "-size", "640x480", "plasma:", "-set", "comment", "made for the carving tests",
             "+set", "date:create", "+set", "date:modify", "-define", "png:exclude-chunks=date,time",
             tmp("magick.png")])
        made("magick.png", 19, "png", "ImageMagick", tmp("magick.png"))


# ---- WAV (sox) and AVI, MP4, MOV, MP3 (ffmpeg) ---------------------------------------

def sounds():
    if not have("sox"):
        return
    for name, seconds, channels in (("short.wav", 0.5, "1"), ("tone.wav", 3, "2"), ("long.wav", 12, "2")):
        if wanted(name):
            run(["sox", "-n", "-r", "44100", "-c", channels, "-b", "16", tmp(name), "synth",
                 "%.2f" % (seconds + SEED * 0.37), "sine", str(440 + SEED * 7)])
            made(name, 67, "wav", "sox", tmp(name))


def ffmpeg(args, out):
    run(["ffmpeg", "-v", "error", "-y", "-nostdin"] + args + ["-fflags", "+bitexact", tmp(out)])


def videos():
    if not have("ffmpeg"):
        return
    src = ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
           "sine=frequency=%d:sample_rate=44100" % (440 + SEED * 11)]
    if wanted("small.avi"):
        ffmpeg(src + ["-t", "3", "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-shortest"], "small.avi")
        made("small.avi", 165, "avi", "ffmpeg", tmp("small.avi"))
    if wanted("moov_last.mp4"):
        ffmpeg(src + ["-t", "3", "-c:v", "mpeg4", "-c:a", "aac", "-shortest"], "moov_last.mp4")
        made("moov_last.mp4", 73, "mp4", "ffmpeg (moov after mdat)", tmp("moov_last.mp4"))
    if wanted("faststart.mp4"):
        ffmpeg(src + ["-t", "4", "-c:v", "mpeg4", "-c:a", "aac", "-shortest", "-movflags", "+faststart"],
               "faststart.mp4")
        made("faststart.mp4", 73, "mp4", "ffmpeg -movflags faststart", tmp("faststart.mp4"))
    # Movies of the codecs phones write, their index first: the samples'
    # first bytes can be told from other data.
    encoders = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True, text=True).stdout
    for encoder in ("libx264", "libx265"):
        if encoder not in encoders:
            missing.add("ffmpeg " + encoder)
    if wanted("h264.mp4") and "libx264" in encoders:
        ffmpeg(src + ["-t", "4", "-c:v", "libx264", "-threads", "1", "-c:a", "aac", "-shortest", "-movflags",
                      "+faststart"], "h264.mp4")
        made("h264.mp4", 73, "mp4", "ffmpeg libx264 -movflags faststart", tmp("h264.mp4"))
    if wanted("hevc.mov") and "libx265" in encoders:
        ffmpeg(src + ["-t", "3", "-c:v", "libx265", "-x265-params", "log-level=error:pools=1:frame-threads=1",
                      "-tag:v", "hvc1", "-c:a", "pcm_s16le", "-shortest", "-movflags", "+faststart"], "hevc.mov")
        made("hevc.mov", 73, "mov", "ffmpeg libx265 (QuickTime) -movflags faststart", tmp("hevc.mov"))
    if wanted("clip.mov"):
        ffmpeg(src + ["-t", "2", "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-shortest"], "clip.mov")
        made("clip.mov", 73, "mov", "ffmpeg (QuickTime)", tmp("clip.mov"))
    if wanted("sound.m4a"):
        ffmpeg(["-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=44100" % (550 + SEED * 3), "-t", "3", "-c:a",
                "aac"], "sound.m4a")
        made("sound.m4a", 73, "m4a", "ffmpeg (M4A)", tmp("sound.m4a"))
    if wanted("phone.3gp"):
        ffmpeg(["-f", "lavfi", "-i", "testsrc=size=176x144:rate=15", "-f", "lavfi", "-i", "sine=sample_rate=8000",
                "-t", "2", "-c:v", "mpeg4", "-c:a", "aac", "-shortest"], "phone.3gp")
        made("phone.3gp", 73, "3gp", "ffmpeg (3GP)", tmp("phone.3gp"))
    for name, seconds in (("short.mp3", "5"), ("long.mp3", "70")):
        if wanted(name):
            ffmpeg(["-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=44100" % (330 + SEED * 13), "-t",
                    str(int(seconds) + SEED % 5), "-c:a", "libmp3lame",
                    "-b:a", "128k", "-write_id3v1", "1", "-metadata", "title=Tone", "-metadata", "artist=Test"], name)
            made(name, 66, "mp3", "ffmpeg libmp3lame", tmp(name))
    if wanted("cover.mp3") and have("convert"):
        # A cover picture in the ID3 tag, the title's length chosen so that
        # the picture begins at a sector's start.
        run(["convert", "-seed", str(91 + SEED), "-size", "320x240", "plasma:", tmp("cover.jpg")])
        ffmpeg(["-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=44100" % (410 + SEED * 5), "-t", "4", "-c:a",
                "libmp3lame", "-b:a", "128k"], "plain.mp3")
        with open(tmp("cover.jpg"), "rb") as f:
            head = f.read(16)

        def covered(k):
            ffmpeg(["-i", tmp("plain.mp3"), "-i", tmp("cover.jpg"), "-map", "0", "-map", "1", "-c", "copy",
                    "-id3v2_version", "3", "-metadata", "title=" + "T" * k], "cover.mp3")
            with open(tmp("cover.mp3"), "rb") as f:
                return f.read().find(head)

        first = covered(1)
        covered(1 + (512 - first % 512) % 512)
        made("cover.mp3", 66, "mp3", "ffmpeg libmp3lame + ImageMagick cover (at a sector's start)",
             tmp("cover.mp3"))
    if wanted("noxing.mp3"):
        # Neither a Xing or Info frame nor an ID3v1 tag: nothing states where
        # the frames end.
        ffmpeg(["-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=44100" % (370 + SEED * 7), "-t",
                str(6 + SEED % 3), "-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0"], "noxing.mp3")
        made("noxing.mp3", 66, "mp3", "ffmpeg libmp3lame -write_xing 0", tmp("noxing.mp3"))
    if BIG:
        noisy = ["-f", "lavfi", "-i", "testsrc=size=640x480:rate=25", "-vf", "noise=alls=100:allf=t"]
        if wanted("big.mp4"):
            ffmpeg(noisy + ["-t", "6", "-c:v", "mpeg4", "-q:v", "1"], "big.mp4")
            made("big.mp4", 73, "mp4", "ffmpeg, 64 MiB and more", tmp("big.mp4"))
        if wanted("big.avi"):
            ffmpeg(["-f", "lavfi", "-i", "testsrc=size=640x480:rate=25", "-t", "3", "-c:v", "rawvideo",
                    "-pix_fmt", "bgr24"], "big.avi")
            made("big.avi", 165, "avi", "ffmpeg rawvideo, 64 MiB and more", tmp("big.avi"))


# ---- our own writers: MP3, MP4 / MOV, AVI above 1 GiB, PDF ------------------------------

def id3v2(frames_text):
    body = b""
    for fid, text in frames_text:
        data = b"\x03" + text.encode()
        body += fid + struct.pack(">I", len(data)) + b"\x00\x00" + data
    body += bytes(300)  # padding inside the tag
    size = len(body)
    syncsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
    return b"ID3\x03\x00\x00" + syncsafe + body


def mp3_frames(count, mpeg1=True):
    """MPEG-1 layer III at 128 kbit/s, 44.1 kHz (417/418 bytes), or MPEG-2
    layer III at 64 kbit/s, 22.05 kHz (208/209 bytes), padding alternating."""
    out = b""
    for i in range(count):
        pad = i % 3 == 1
        if mpeg1:
            header = bytes([0xFF, 0xFB, 0x90 | (0x02 if pad else 0), 0x64])
            length = 144 * 128000 // 44100 + pad
        else:
            header = bytes([0xFF, 0xF3, 0x80 | (0x02 if pad else 0), 0x64])
            length = 72 * 64000 // 22050 + pad
        out += header + noise(length - 4)
    return out


def id3v1(title):
    return b"TAG" + title.encode().ljust(30, b"\x00") + bytes(30 + 30 + 4 + 30) + b"\xff"


def own_mp3s():
    if wanted("hand.mp3"):
        put("hand.mp3", 66, "mp3", "own writer (ID3v2.3, MPEG-1 frames, ID3v1)",
            id3v2([(b"TIT2", "Hand made"), (b"TPE1", "Tests")]) + mp3_frames(300) + id3v1("Hand made"))
    if wanted("hand_big.mp3"):
        put("hand_big.mp3", 66, "mp3", "own writer (MPEG-2 frames, no ID3v1)",
            id3v2([(b"TIT2", "Long")]) + mp3_frames(6000, mpeg1=False))


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def large_box(kind, payload):
    return struct.pack(">I", 1) + kind + struct.pack(">Q", 16 + len(payload)) + payload


def own_movies():
    moov = box(b"moov", box(b"mvhd", bytes(100)) + box(b"trak", box(b"tkhd", bytes(84))))
    if wanted("largesize.mp4"):
        # A media box with a 64-bit size, the movie box after it.
        put("largesize.mp4", 73, "mp4", "own writer (64-bit mdat size, moov last)",
            box(b"ftyp", b"isom\x00\x00\x02\x00isomiso2mp41") + box(b"free", b"") +
            large_box(b"mdat", noise(1200000)) + moov)
    if wanted("old.mov"):
        # An old QuickTime movie: the movie box first, no file-type box.
        put("old.mov", 62, "mov", "own writer (QuickTime, moov first)",
            moov + box(b"wide", b"") + box(b"mdat", noise(300000)))


def own_avix():
    if not wanted("avix.avi"):
        return
    # An OpenDML AVI: the first RIFF "AVI " and a RIFF "AVIX" that goes on.
    hdrl = b"LIST" + struct.pack("<I", 4 + 8 + 56) + b"hdrl" + b"avih" + struct.pack("<I", 56) + bytes(56)
    movi = b"LIST" + struct.pack("<I", 4 + 8 + 20000) + b"movi" + b"00dc" + struct.pack("<I", 20000) + noise(20000)
    first = b"AVI " + hdrl + movi
    movix = b"LIST" + struct.pack("<I", 4 + 8 + 30000) + b"movi" + b"00dc" + struct.pack("<I", 30000) + noise(30000)
    second = b"AVIX" + movix
    put("avix.avi", 165, "avi", "own writer (RIFF AVI + RIFF AVIX)",
        b"RIFF" + struct.pack("<I", len(first)) + first + b"RIFF" + struct.pack("<I", len(second)) + second)


class Pdf:
    """A PDF written object by object, with a cross-reference table per
    revision; update() appends an incremental update."""

    def __init__(self, eol=b"\n"):
        self.eol = eol
        self.data = b"%PDF-1.4" + eol + b"%\xe2\xe3\xcf\xd3" + eol
        self.offsets = {}
        self.last_xref = None
        self.size = 1

    def obj(self, num, body):
        self.offsets[num] = len(self.data)
        self.data += b"%d 0 obj" % num + self.eol + body + self.eol + b"endobj" + self.eol
        self.size = max(self.size, num + 1)

    def stream(self, num, content):
        self.obj(num, b"<< /Length %d >>" % len(content) + self.eol + b"stream" + self.eol + content + self.eol +
                 b"endstream")

    def close(self, nums):
        xref = len(self.data)
        e = self.eol
        self.data += b"xref" + e + b"0 1" + e + b"0000000000 65535 f\r\n"
        for n in sorted(nums):
            self.data += b"%d 1" % n + e + b"%010d 00000 n\r\n" % self.offsets[n]
        prev = b" /Prev %d" % self.last_xref if self.last_xref is not None else b""
        self.data += (b"trailer" + e + b"<< /Size %d /Root 1 0 R%s >>" % (self.size, prev) + e + b"startxref" + e +
                      b"%d" % xref + e + b"%%EOF" + e)
        self.last_xref = xref


def page_pdf(text, eol=b"\n", extra_stream=0):
    p = Pdf(eol)
    p.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    p.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    p.obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
             b"/Resources << /Font << /F1 5 0 R >> >> >>")
    p.stream(4, b"BT /F1 24 Tf 72 700 Td (" + text + b") Tj ET")
    p.obj(5, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    nums = [1, 2, 3, 4, 5]
    if extra_stream:
        p.stream(6, zlib.compress(noise(extra_stream), 0))
        nums.append(6)
    p.close(nums)
    return p


def own_pdfs():
    if wanted("simple.pdf"):
        put("simple.pdf", 111, "pdf", "own writer", page_pdf(b"Hello").data)
    if wanted("crlf.pdf"):
        put("crlf.pdf", 111, "pdf", "own writer (CR LF lines)", page_pdf(b"Lines end CR LF", eol=b"\r\n").data)
    if wanted("big.pdf"):
        put("big.pdf", 111, "pdf", "own writer (1.5 MiB stream)", page_pdf(b"Big", extra_stream=1536 * 1024).data)
    if wanted("updated.pdf"):
        # Two incremental updates: each a new page content and its own
        # cross-reference section, whose startxref lies further on.
        p = page_pdf(b"First revision")
        for rev in (b"Second revision", b"Third revision"):
            p.stream(4, b"BT /F1 24 Tf 72 700 Td (" + rev + b") Tj ET")
            p.close([4])
        put("updated.pdf", 111, "pdf", "own writer (two incremental updates)", p.data)


# ---- ZIP (zip, zipfile) and Office documents (LibreOffice, zipfile) ------------------------

def zips():
    if wanted("pyzip_big.zip"):
        b = io.BytesIO()
        with zipfile.ZipFile(b, "w", zipfile.ZIP_STORED) as z:
            for i in range(3):
                z.writestr(zipfile.ZipInfo("data/part%d.bin" % i, (2020, 1, 2, 3, 4, 6)), noise(500000))
        put("pyzip_big.zip", 52, "zip", "python zipfile (stored, 1.5 MB)", b.getvalue())
    if wanted("pystream64.zip"):
        # To a stream that cannot seek, ZIP64 forced: each entry's sizes in
        # a 64-bit data descriptor after its data.
        class Stream(io.RawIOBase):
            def __init__(self):
                self.b = io.BytesIO()

            def writable(self):
                return True

            def write(self, data):
                return self.b.write(data)

        out = Stream()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for i in range(2):
                info = zipfile.ZipInfo("stream/part%d.bin" % i, (2021, 3, 4, 5, 6, 8))
                info.compress_type = zipfile.ZIP_DEFLATED
                with z.open(info, "w", force_zip64=True) as w:
                    w.write(noise(3000) + b"text that packs " * 400)
        put("pystream64.zip", 52, "zip", "python zipfile to a stream, ZIP64 data descriptors", out.b.getvalue())
    if not have("zip"):
        return
    src = tmp("zipsrc")
    os.makedirs(src, exist_ok=True)
    with open(os.path.join(src, "notes.txt"), "wb") as f:
        f.write(b"carving test notes\n" * 2000)
    with open(os.path.join(src, "random.bin"), "wb") as f:
        f.write(noise(200000))
    if wanted("comment.zip"):
        subprocess.run(["zip", "-q", "-X", "-z", tmp("comment.zip"), "notes.txt", "random.bin"], cwd=src,
                       input=b"an archive comment, counted in the archive's size\n", check=True,
                       stdout=subprocess.DEVNULL)
        made("comment.zip", 52, "zip", "zip -z (archive comment)", tmp("comment.zip"))
    if wanted("streamed.zip"):
        # Written to a pipe: every entry's sizes follow its data.
        with open(tmp("streamed.zip"), "wb") as out:
            subprocess.run(["zip", "-q", "-X", "-", "notes.txt", "random.bin"], cwd=src, stdout=out, check=True)
        made("streamed.zip", 52, "zip", "zip - (data descriptors)", tmp("streamed.zip"))
    if wanted("stdin.zip"):
        # Read from a pipe and written to one: the entry of unknown size
        # gets ZIP64 sizes.
        with open(os.path.join(src, "notes.txt"), "rb") as notes, open(tmp("stdin.zip"), "wb") as out:
            zip_ = subprocess.Popen(["zip", "-q", "-X", "-", "-"], stdin=notes, stdout=subprocess.PIPE)
            cat = subprocess.run(["cat"], stdin=zip_.stdout, stdout=out, check=True)
            zip_.stdout.close()
            if zip_.wait() != 0:
                raise RuntimeError("zip - - failed")
        made("stdin.zip", 52, "zip", "zip - - | cat (ZIP64 data descriptor)", tmp("stdin.zip"))


def ooxml(kind):
    """A minimal Office Open XML package laid out as Office writes it:
    [Content_Types].xml first, then the relationships and the parts."""
    main = {"docx": ("word/document.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"),
            "xlsx": ("xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"),
            "pptx": ("ppt/presentation.xml",
                     "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml")}[kind]
    types = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
             '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
             '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
             '<Default Extension="xml" ContentType="application/xml"/>'
             '<Override PartName="/%s" ContentType="%s"/></Types>' % main)
    rels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
            'officeDocument" Target="%s"/></Relationships>' % main[0])
    b = io.BytesIO()
    t = (2021, 3, 4, 5, 6, 8)
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("[Content_Types].xml", t), types)
        z.writestr(zipfile.ZipInfo("_rels/.rels", t), rels)
        z.writestr(zipfile.ZipInfo(main[0], t), "<doc>" + "text " * 2000 + "</doc>")
        z.writestr(zipfile.ZipInfo(os.path.dirname(main[0]) + "/media/image1.bin", t), noise(40000))
    return b.getvalue()


def odf(mime):
    b = io.BytesIO()
    t = (2021, 3, 4, 5, 6, 8)
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype", t), mime, compress_type=zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo("content.xml", t), "<office:document-content>" + "cell " * 1000 + "</x>")
        z.writestr(zipfile.ZipInfo("META-INF/manifest.xml", t), "<manifest:manifest/>")
    return b.getvalue()


def office():
    for kind, code, ext in (("docx", 128, "DOCX"), ("xlsx", 132, "XLSX"), ("pptx", 135, "PPTX")):
        if wanted("zipfile." + kind):
            put("zipfile." + kind, code, ext, "python zipfile (Office layout)", ooxml(kind))
    for name, code, ext, mime in (("zipfile.ods", 177, "ODS", "application/vnd.oasis.opendocument.spreadsheet"),
                                  ("zipfile.odp", 176, "ODP", "application/vnd.oasis.opendocument.presentation")):
        if wanted(name):
            put(name, code, ext, "python zipfile (OpenDocument)", odf(mime))
    todo = [n for n in ("writer.docx", "writer.odt", "writer.pdf", "linearized.pdf", "embedded.pdf") if wanted(n)]
    if not todo or not have("soffice"):
        return
    text = tmp("letter.txt")
    with open(text, "w") as f:
        for i in range(400):
            f.write("Line %d of letter %d written for the carving tests.\n" % (i, SEED))
    env = dict(os.environ, HOME=tmp("home"))
    for target in ("docx", "odt", "pdf"):
        run(["soffice", "--headless", "--norestore", "--convert-to", target, "--outdir", TMP, text], env=env,
            timeout=180)
    made("writer.docx", 128, "DOCX", "LibreOffice", tmp("letter.docx"))
    made("writer.odt", 176, "ODT", "LibreOffice", tmp("letter.odt"))
    made("writer.pdf", 111, "pdf", "LibreOffice", tmp("letter.pdf"))
    if "linearized.pdf" in todo and have("qpdf"):
        run(["qpdf", "--linearize", "--deterministic-id", tmp("letter.pdf"), tmp("linearized.pdf")])
        made("linearized.pdf", 111, "pdf", "qpdf --linearize", tmp("linearized.pdf"))
    if "embedded.pdf" in todo and have("qpdf"):
        # Another PDF attached, its stream left uncompressed: its own
        # "%%EOF" lies inside this one.
        with open(tmp("inner.pdf"), "wb") as f:
            f.write(page_pdf(b"An attached PDF", extra_stream=4096).data)
        run(["qpdf", "--deterministic-id", "--stream-data=uncompress", tmp("letter.pdf"), tmp("embedded.pdf"),
             "--add-attachment", tmp("inner.pdf"), "--creationdate=D:20200101000000Z",
             "--moddate=D:20200101000000Z", "--"])
        made("embedded.pdf", 111, "pdf", "qpdf --add-attachment (a PDF stored uncompressed)", tmp("embedded.pdf"))


for group in (jpegs, gifs, heifs, pngs, sounds, videos, own_mp3s, own_movies, own_avix, own_pdfs, zips, office):
    try:
        group()
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as failed:
        # A tool that is there but does not work counts as missing.
        missing.add("%s (failed)" % os.path.basename(failed.cmd[0]))
with open(os.path.join(OUT, "manifest.tsv"), "w") as f:
    for row in manifest:
        f.write("%s\t%d\t%s\t%s\n" % row)
    for tool in sorted(missing):
        f.write("missing\t%s\n" % tool)
shutil.rmtree(TMP, ignore_errors=True)
