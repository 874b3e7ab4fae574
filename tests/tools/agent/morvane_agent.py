#!/usr/bin/env python3
"""A remote recovery agent for tests and benchmarks.

Serves image files as the agent machine's disks and a sandbox folder as its
file system, over the agent wire format, on 127.0.0.1 only.

    morvane_agent.py --disk IMG [--disk IMG ...] --sandbox DIR [--port 0]
                     [--split N] [--split-delay-ms MS]
                     [--bad-checksum K] [--bad-partition-checksum]
                     [--not-available-after N] [--lose-state-after N]
                     [--drop-after N] [--drop-on-write N]
                     [--drop-read-after-create N] [--error-folder NAME]
                     [--command-log FILE] [--max-seconds S]

It prints "PORT <n>" on its first output line once it listens.

Drives: each disk's MBR partitions become partition records with root paths
"C:\\", "D:\\", ... (in disk and partition order). Every drive letter is a
folder of the same name inside the sandbox (created on demand); the file
commands start in the sandbox's "C" folder. Paths are confined to the
sandbox: ".." never leaves a drive's folder and names with separators are
refused.

Fault switches (each fault fires once over the agent's whole run):
  --split N               every message goes out in pieces of N bytes
  --bad-checksum K        the first K sector blocks carry a wrong checksum
  --bad-partition-checksum  every partition record carries a wrong checksum
  --not-available-after N answer the (N+1)-th "5*" with "15*"
  --lose-state-after N    answer the (N+1)-th "5*" with "3*"
  --drop-after N          close the connection on the (N+1)-th "5*"
  --drop-on-write N       close the connection on the (N+1)-th "11*" or "12*"
                          (the open file keeps what it holds, as a cut
                          connection leaves it)
  --drop-read-after-create N  close the connection on the first "5*" after
                          the (N+1)-th "9*"
  --error-folder NAME     listing a folder of that name answers with an error text

The agent copies sectors for "12*" and "11*" from the disk of the most
recent "5*" request (disk 0 before any). "12*" with the zero flag writes
zero bytes; with the compressed flag it decompresses one LZNT1 unit.
"""
import argparse
import calendar
import datetime
import os
import socket
import struct
import sys
import threading
import time

SECTOR = 512
LIST_MSG = 1532
BLOCK = 65540
FOLDER_BLOCK = 8010
NO_FIELD_COMMANDS = {1, 2, 4, 13, 16}
MAX_ZERO_BYTES = 64 << 20   # one "12*" zero fill
MAX_UNIT_BYTES = 4 << 20    # one compression unit


def checksum(data, words):
    """RFC 1071 over little-endian words, folded twice."""
    view = memoryview(data)[: words * 2]
    s = sum(view.cast("H")) if words else 0
    s = (s & 0xFFFF) + (s >> 16)
    s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def lznt1_decompress(data, capacity):
    """LZNT1 chunks of `data` into at most `capacity` bytes.

    Each chunk fills a 4096-byte window (a short chunk is followed by zeros up
    to the next window). Returns the bytes up to the end of the last chunk's
    output and whether the data decoded without damage; a damaged chunk ends
    the output where it broke.
    """
    out = bytearray()
    ip = 0
    n = len(data)
    while ip + 2 <= n and len(out) < capacity:
        header = data[ip] | (data[ip + 1] << 8)
        if header == 0:
            break
        stored = (header & 0x0FFF) + 1
        if ip + 2 + stored > n or capacity - len(out) < 4096:
            return bytes(out), False
        chunk = data[ip + 2: ip + 2 + stored]
        window = bytearray()
        broken = False
        if header & 0x8000:
            cp = 0
            while cp < stored and len(window) < 4096 and not broken:
                flags = chunk[cp]
                cp += 1
                for bit in range(8):
                    if cp >= stored or len(window) >= 4096:
                        break
                    if not flags & (1 << bit):
                        window.append(chunk[cp])
                        cp += 1
                        continue
                    if cp + 2 > stored or not window:
                        broken = True
                        break
                    token = chunk[cp] | (chunk[cp + 1] << 8)
                    cp += 2
                    p = len(window)
                    k = 0
                    q = p - 1
                    while q >= 16:
                        k += 1
                        q >>= 1
                    displacement = (token >> (12 - k)) + 1
                    length = (token & (0x0FFF >> k)) + 3
                    if displacement > p or p + length > 4096:
                        broken = True
                        break
                    for _ in range(length):  # overlapping copies repeat what was just written
                        window.append(window[-displacement])
        else:
            window = bytearray(chunk[:4096])
        if broken:
            out += window
            return bytes(out[:capacity]), False
        if ip + 2 + stored + 2 <= n and (data[ip + 2 + stored] | (data[ip + 3 + stored] << 8)) != 0:
            window = window.ljust(4096, b"\0")  # a later chunk starts at the next window
        out += window
        ip += 2 + stored
    return bytes(out[:capacity]), bool(out)


def utf16_field(text, units):
    raw = text.encode("utf-16-le")[: (units - 1) * 2]
    return raw + b"\0" * (units * 2 - len(raw))


class Disk:
    def __init__(self, path, letters):
        self.path = path
        self.fd = os.open(path, os.O_RDONLY)
        self.size = os.fstat(self.fd).st_size
        self.partitions = []
        mbr = os.pread(self.fd, 512, 0)
        if len(mbr) == 512 and mbr[510:512] == b"\x55\xaa":
            for i in range(4):
                e = mbr[446 + 16 * i: 462 + 16 * i]
                ptype = e[4]
                start, count = struct.unpack_from("<II", e, 8)
                if ptype == 0 or count == 0:
                    continue
                boot = os.pread(self.fd, 512, start * SECTOR).ljust(512, b"\0")
                letter = letters.pop(0) if letters else "Z"
                self.partitions.append((start, count, letter + ":\\", "Vol" + letter, boot, ptype))

    def read(self, sector, length):
        data = os.pread(self.fd, length, sector * SECTOR)
        return data

    def disk_record(self):
        rec = utf16_field("Morvane Test Disk", 32) + utf16_field("SN-" + os.path.basename(self.path), 34)
        rec += struct.pack("<QII", self.size // SECTOR, 0xDEADBEEF, 0xDEADBEEF)  # links are ignored
        assert len(rec) == 148
        return rec

    @staticmethod
    def partition_record(p):
        start, count, root, label, boot, ptype = p
        rec = struct.pack("<QQ", start, count) + utf16_field(root, 32) + utf16_field(label, 32)
        rec += boot + struct.pack("<II", ptype, 0xDEADBEEF)
        assert len(rec) == 664
        return rec


class Faults:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.bad_checksum = args.bad_checksum
        self.not_available_after = args.not_available_after
        self.lose_state_after = args.lose_state_after
        self.drop_after = args.drop_after
        self.drop_on_write = args.drop_on_write
        self.drop_read_after_create = args.drop_read_after_create
        self.drop_next_read = False
        self.reads = 0
        self.writes = 0
        self.creates = 0

    def on_read(self):
        """Which fault (if any) this sector request gets."""
        with self.lock:
            n = self.reads
            self.reads += 1
            if self.drop_next_read:
                self.drop_next_read = False
                return "drop"
            if self.drop_after is not None and n == self.drop_after:
                self.drop_after = None
                return "drop"
            if self.not_available_after is not None and n == self.not_available_after:
                self.not_available_after = None
                return "15"
            if self.lose_state_after is not None and n == self.lose_state_after:
                self.lose_state_after = None
                return "3"
            if self.bad_checksum > 0:
                self.bad_checksum -= 1
                return "bad"
            return None

    def on_create(self):
        """Arms the drop of the next read after the chosen file creation."""
        with self.lock:
            n = self.creates
            self.creates += 1
            if self.drop_read_after_create is not None and n == self.drop_read_after_create:
                self.drop_read_after_create = None
                self.drop_next_read = True

    def on_write(self):
        """Whether this file write drops the connection."""
        with self.lock:
            n = self.writes
            self.writes += 1
            if self.drop_on_write is not None and n == self.drop_on_write:
                self.drop_on_write = None
                return True
            return False


class Dropped(Exception):
    pass


class Session:
    def __init__(self, conn, agent):
        self.conn = conn
        self.agent = agent
        self.args = agent.args
        self.buf = b""
        self.cur = self.drive_dir("C")
        self.open_file = None
        self.last_disk = 0

    # ---- transport ----
    def send(self, data):
        split = self.args.split
        if split and split < len(data):
            for i in range(0, len(data), split):
                self.conn.sendall(data[i: i + split])
                time.sleep(self.args.split_delay_ms / 1000.0)
        else:
            self.conn.sendall(data)

    def fill(self, n):
        while len(self.buf) < n:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise Dropped()
            self.buf += chunk

    def take(self, n):
        self.fill(n)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def take_until_zero(self, limit=4096):
        while b"\0" not in self.buf:
            if len(self.buf) > limit:
                raise Dropped()
            chunk = self.conn.recv(65536)
            if not chunk:
                raise Dropped()
            self.buf += chunk
        i = self.buf.index(b"\0")
        out, self.buf = self.buf[:i], self.buf[i + 1:]
        return out

    def skip_zeros(self):
        while True:
            self.buf = self.buf.lstrip(b"\0")
            if self.buf:
                return
            chunk = self.conn.recv(65536)
            if not chunk:
                raise Dropped()
            self.buf += chunk

    def log(self, text):
        self.agent.log(text)

    # ---- paths ----
    def drive_dir(self, letter):
        d = os.path.join(self.agent.sandbox, letter.upper())
        os.makedirs(d, exist_ok=True)
        return d

    def resolve(self, path, base=None):
        """A Windows-style path (absolute "X:\\a\\b" or relative) inside the sandbox, or None."""
        if len(path) >= 2 and path[1] == ":" and path[0].isalpha():
            root = self.drive_dir(path[0])
            cur = root
            rest = path[2:]
        else:
            cur = base or self.cur
            root = None
            rest = path
        for part in rest.replace("/", "\\").split("\\"):
            if part in ("", "."):
                continue
            if part == "..":
                parent = os.path.dirname(cur)
                if os.path.commonpath([parent, self.agent.sandbox]) != self.agent.sandbox or parent == self.agent.sandbox:
                    return None
                cur = parent
                continue
            if any(c in part for c in '<>:"|?*') or any(ord(c) < 32 for c in part):
                return None
            cur = os.path.join(cur, part)
        del root
        return cur

    # ---- commands ----
    def run(self):
        while True:
            self.skip_zeros()
            if self.buf[:1] == b"F":
                self.take(4)  # "FAIL": the next "5*" asks again
                self.log("FAIL")
                continue
            head = self.take_until_star()
            try:
                cmd = int(head)
            except ValueError:
                self.log("bad command %r" % head)
                raise Dropped()
            fields = b""
            if cmd not in NO_FIELD_COMMANDS:
                fields = self.take_until_zero()
            elif cmd in (1, 16):
                pass  # their zero is skipped with the padding
            text = fields.decode("utf-8", "replace")
            self.log("%d*%s" % (cmd, text))
            if cmd in (1, 2, 16):
                return
            handler = getattr(self, "cmd_%d" % cmd, None)
            if handler is None:
                self.log("unknown command %d" % cmd)
                continue
            handler(text)

    def take_until_star(self):
        while b"*" not in self.buf[:8]:
            if len(self.buf) >= 8:
                raise Dropped()
            chunk = self.conn.recv(65536)
            if not chunk:
                raise Dropped()
            self.buf += chunk
        i = self.buf.index(b"*")
        out, self.buf = self.buf[:i], self.buf[i + 1:]
        return out

    def list_message(self, record, corrupt=False):
        msg = bytearray(LIST_MSG)
        msg[: len(record)] = record
        c = checksum(bytes(record), len(record) // 2)
        if corrupt:
            c ^= 0x5A5A
        struct.pack_into("<H", msg, 1530, c)
        return bytes(msg)

    def marker(self, text):
        msg = bytearray(LIST_MSG)
        msg[: len(text) + 1] = text.encode() + b"\0"
        return bytes(msg)

    def expect_ack(self):
        ack = self.take(4)
        if ack.rstrip(b"\0") != str(LIST_MSG).encode():
            self.log("unexpected ack %r" % ack)

    def cmd_4(self, _):
        disks = self.agent.disks
        for di, disk in enumerate(disks):
            self.send(self.list_message(disk.disk_record()))
            self.expect_ack()
            for p in disk.partitions:
                self.send(self.list_message(Disk.partition_record(p), self.args.bad_partition_checksum))
                self.expect_ack()
            last = di == len(disks) - 1
            self.send(self.marker("NULLNULL" if last else "NULL"))
        if not disks:
            self.send(self.marker("NULL"))

    def cmd_5(self, text):
        parts = text.split("*")
        sector, wanted, received, index = (int(parts[0]), int(parts[1]), int(parts[2]), int(parts[3]))
        self.last_disk = index
        fault = self.agent.faults.on_read()
        if fault == "drop":
            self.log("dropping the connection")
            raise Dropped()
        if fault == "15":
            self.send(b"15*\0")
            return
        if fault == "3":
            self.send(b"3*\0")
            return
        if index >= len(self.agent.disks) or wanted <= 0 or wanted > 65536:
            self.send(b"15*\0")
            return
        disk = self.agent.disks[index]
        data = disk.read(sector + received // SECTOR, wanted).ljust(wanted, b"\0")
        block = bytearray(BLOCK)
        block[:wanted] = data
        c = checksum(data, wanted // 2)
        if fault == "bad":
            c ^= 0xFFFF if c not in (0, 0xFFFF) else 0x1234
        struct.pack_into("<HH", block, 65536, c, 1)
        self.send(bytes(block))

    def cmd_3(self, text):
        path = self.resolve(text)
        free = self.agent.free_bytes()
        if path is None or not os.path.isdir(path):
            self.send(self.folder_block("Path not found", free))
            self.send(self.folder_block("", free, end=True))
            return
        if self.args.error_folder and os.path.basename(path.rstrip("/")) == self.args.error_folder:
            self.send(self.folder_block("Access is denied", free))
            return
        names = sorted(n for n in os.listdir(path) if os.path.isdir(os.path.join(path, n)))
        chunk = ""
        for n in names:
            item = n + "*"
            if len(chunk) + len(item) > 4000:
                self.send(self.folder_block(chunk, free))
                chunk = ""
            chunk += item
        if chunk:
            self.send(self.folder_block(chunk, free))
        self.send(self.folder_block("", free, end=True))

    def folder_block(self, text, free, end=False):
        b = bytearray(FOLDER_BLOCK)
        raw = text.encode("utf-16-le")[:8000]
        b[: len(raw)] = raw
        c = 0 if end else checksum(bytes(b[:8000]), 4000)
        struct.pack_into("<HQ", b, 8000, c, free)
        return bytes(b)

    def reply(self, text):
        self.send(text.encode() + b"\0")

    def cmd_6(self, text):
        path = self.resolve(text)
        if path is None:
            self.reply("DIRFAIL")
            return
        try:
            os.makedirs(path, exist_ok=True)
        except OSError:
            self.reply("DIRFAIL")
            return
        self.cur = path
        self.reply(self.win_path(path))

    def win_path(self, path):
        rel = os.path.relpath(path, self.agent.sandbox).split(os.sep)
        return rel[0] + ":\\" + "\\".join(rel[1:])

    def cmd_7(self, text):
        path = self.resolve(text)
        if path is None or not os.path.isdir(path):
            self.reply("SETDIRN")
            return
        self.cur = path
        self.reply(self.win_path(path))

    def file_path(self, name):
        if not name or "\\" in name or "/" in name or name in (".", ".."):
            return None
        return self.resolve(name)

    def cmd_9(self, text):
        self.agent.faults.on_create()
        path = self.file_path(text)
        if self.open_file:
            self.open_file.close()
            self.open_file = None
        try:
            if path is None:
                raise OSError("refused")
            self.open_file = open(path, "wb")
        except OSError:
            self.reply("FILEFAIL")
            return
        self.reply("OK")

    def cmd_10(self, text):
        path = self.file_path(text)
        if path is not None and os.path.isfile(path):
            self.reply("%d-Y" % os.path.getsize(path))
        else:
            self.reply("0-N")

    def current_disk(self):
        disks = self.agent.disks
        return disks[self.last_disk] if self.last_disk < len(disks) else None

    def drop_on_write(self):
        if self.agent.faults.on_write():
            self.log("dropping the connection")
            if self.open_file:
                self.open_file.close()
                self.open_file = None
            raise Dropped()

    def cmd_11(self, text):
        self.drop_on_write()
        # Record sector, second-half sector (0: none), attribute offset in the
        # record, volume start: both sectors count from the volume's start.
        try:
            rec_sector, second, offset, vol_start = (int(x) for x in text.split("*")[:4])
        except ValueError:
            self.reply("0")
            return
        disk = self.current_disk()
        written = 0
        if disk and self.open_file and rec_sector > 0 and second >= 0 and vol_start >= 0:
            # The record is 1024 bytes, or the size its header allocates
            # (4096 on volumes of 4 KiB sectors) when its update sequence
            # covers it; the sequence has one word per 512 bytes.
            head = disk.read(vol_start + rec_sector, 32).ljust(32, b"\0")
            usa_off, usa_count = struct.unpack_from("<HH", head, 4)
            size = struct.unpack_from("<I", head, 28)[0]
            if size not in (2048, 4096) or usa_count != size // 512 + 1:
                size = 1024
            half = size // 2
            rec = bytearray(disk.read(vol_start + rec_sector, size).ljust(size, b"\0"))
            if second:
                rec[half:size] = disk.read(vol_start + second, half).ljust(half, b"\0")
            if usa_off + 2 * usa_count <= size and usa_count >= 3:
                for i in range(1, min(usa_count, size // 512 + 1)):
                    rec[i * 512 - 2: i * 512] = rec[usa_off + 2 * i: usa_off + 2 * i + 2]
            if 0 <= offset < size - 24:
                vlen, voff = struct.unpack_from("<IH", rec, offset + 16)
                if offset + voff + vlen <= size:
                    self.open_file.write(rec[offset + voff: offset + voff + vlen])
                    written = vlen
        self.reply(str(written))

    def cmd_12(self, text):
        # Sector, length, count, zero flag, compressed flag. Zero flag: write
        # `length` zero bytes. Compressed flag: `length` stored sectors at
        # `sector` hold one LZNT1 compression unit of count x 8192 bytes.
        self.drop_on_write()
        f = text.split("*")
        try:
            sector, length, count = int(f[0]), int(f[1]), int(f[2])
            zero, compressed = f[3] == "1", f[4] == "1"
        except (ValueError, IndexError):
            self.reply("0")
            return
        disk = self.current_disk()
        if not disk or not self.open_file or length <= 0 or sector < 0:
            self.reply("0")
            return
        if zero:
            if length > MAX_ZERO_BYTES:
                self.reply("0")
                return
            left = length
            while left > 0:
                n = min(left, 65536)
                self.open_file.write(b"\0" * n)
                left -= n
            self.reply(str(length))
            return
        if compressed:
            capacity = count * 8192
            if count <= 0 or capacity > MAX_UNIT_BYTES or length * SECTOR > capacity:
                self.reply("0")
                return
            data, ok = lznt1_decompress(disk.read(sector, length * SECTOR), capacity)
            self.open_file.write(data)
            # The client checks the answer against the length field: a whole
            # unit answers with it, a damaged one with 0.
            self.reply(str(length) if ok else "0")
            return
        data = disk.read(sector, length)
        self.open_file.write(data)
        self.reply(str(len(data)))

    def cmd_13(self, _):
        if self.open_file:
            self.open_file.close()
            self.open_file = None
        self.send(b"CLOSED".ljust(16, b"\0"))

    @staticmethod
    def dos_to_unix(time_word, date_word):
        try:
            dt = datetime.datetime(1980 + (date_word >> 9), (date_word >> 5) & 15, date_word & 31,
                                   time_word >> 11, (time_word >> 5) & 63, (time_word & 31) * 2)
        except ValueError:
            return None
        return calendar.timegm(dt.timetuple())

    def cmd_14(self, text):
        f = text.split("*")
        c_lo, c_hi, m_lo, m_hi = (int(x) for x in f[:4])
        name, kind = f[4], int(f[5])
        path = self.file_path(name)
        mtime = None
        if kind == 2:
            # FILETIME to whole seconds in integers: a float can land a whole
            # second on the one before.
            ft = (m_hi << 32) | m_lo
            mtime = ft // 10_000_000 - 11644473600 if ft else None
        elif kind == 1:
            mtime = self.dos_to_unix(m_lo & 0xFFFF, m_hi & 0xFFFF)
        elif kind == 3:
            # exFAT: the low half holds the 10 ms count and the UTC offset,
            # the high half the DOS time and date.
            mtime = self.dos_to_unix(m_hi & 0xFFFF, m_hi >> 16)
            ten_ms, offset = m_lo & 0xFF, (m_lo >> 8) & 0xFF
            if mtime is not None and ten_ms <= 199:
                mtime += ten_ms // 100
            if mtime is not None and offset & 0x80:
                quarters = offset & 0x7F
                if quarters & 0x40:
                    quarters -= 128
                mtime -= quarters * 15 * 60
        del c_lo, c_hi  # this file system keeps no creation time
        if path and os.path.isfile(path) and mtime is not None:
            os.utime(path, (mtime, mtime))
            self.send(b"TIMESET".ljust(16, b"\0"))
        else:
            self.send(b"TIMEFAIL".ljust(16, b"\0"))


class Agent:
    def __init__(self, args):
        self.args = args
        self.sandbox = os.path.realpath(args.sandbox)
        os.makedirs(self.sandbox, exist_ok=True)
        letters = [chr(c) for c in range(ord("C"), ord("Z") + 1)]
        self.disks = [Disk(p, letters) for p in args.disk]
        self.faults = Faults(args)
        self.log_lock = threading.Lock()
        self.log_file = open(args.command_log, "a") if args.command_log else None

    def log(self, text):
        if self.log_file:
            with self.log_lock:
                self.log_file.write(text + "\n")
                self.log_file.flush()

    def free_bytes(self):
        st = os.statvfs(self.sandbox)
        return st.f_bavail * st.f_frsize

    def serve(self):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", self.args.port))
        srv.listen(4)
        print("PORT %d" % srv.getsockname()[1], flush=True)
        if self.args.max_seconds:
            threading.Timer(self.args.max_seconds, lambda: os._exit(3)).start()
        while True:
            conn, _ = srv.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            session = Session(conn, self)
            try:
                session.run()
            except (Dropped, ConnectionError, OSError):
                pass
            finally:
                if session.open_file:
                    session.open_file.close()
                conn.close()
                self.log("closed")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--disk", action="append", default=[])
    p.add_argument("--sandbox", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--split", type=int, default=0)
    p.add_argument("--split-delay-ms", type=float, default=1.0)
    p.add_argument("--bad-checksum", type=int, default=0)
    p.add_argument("--bad-partition-checksum", action="store_true")
    p.add_argument("--not-available-after", type=int)
    p.add_argument("--lose-state-after", type=int)
    p.add_argument("--drop-after", type=int)
    p.add_argument("--drop-on-write", type=int)
    p.add_argument("--drop-read-after-create", type=int)
    p.add_argument("--error-folder")
    p.add_argument("--command-log")
    p.add_argument("--max-seconds", type=float, default=0)
    Agent(p.parse_args()).serve()


if __name__ == "__main__":
    main()
