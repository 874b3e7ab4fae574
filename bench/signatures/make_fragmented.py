#!/usr/bin/env python3
"""A used, fragmented volume for the carving bench: FAT32 (mtools), exFAT
(exfat-fuse over a loop device) or NTFS (ntfs-3g over the image file).

    make_fragmented.py FS IMAGE SEED FILE...

Live filler files of random bytes are written first; every other one is
deleted, leaving holes. The FILEs are then written in a shuffled order, a
small live filler between each two, so that the file system places them
in the holes, in pieces. The FILEs are deleted, and refill files of random
bytes are written over part of the space they leave. The FILEs are what a
carver is asked to bring back; the fillers and refills stay live.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

FS, IMAGE, SEED = sys.argv[1], sys.argv[2], int(sys.argv[3])
FILES = sys.argv[4:]
rng = random.Random(SEED)
TMP = tempfile.mkdtemp(prefix="fragmented-")


def run(args, timeout=120, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout, **kw)


def blob(n):
    return rng.randbytes(n)


corpus = sum(os.path.getsize(f) for f in FILES)
# The files, as much live data again, and room to spare.
volume_mib = max(64, (corpus * 3) // (1 << 20) + 32)
if FS == "fat32":
    volume_mib = max(volume_mib, 272)  # 4 KiB clusters: FAT32 needs 65525 of them

plan = []  # ("put", name, bytes or path) / ("del", name)
fillers = []
total = 0
while total < corpus * 0.8:
    n = rng.randrange(8, 96) * 1024
    name = "fill%05d.bin" % len(fillers)
    plan.append(("put", name, blob(n)))
    fillers.append(name)
    total += n
plan += [("del", name) for name in fillers[1::2]]
order = list(FILES)
rng.shuffle(order)
names = []
for i, path in enumerate(order):
    name = "f%04d_%s" % (i, os.path.basename(path))
    names.append(name)
    plan.append(("put", name, path))
    plan.append(("put", "gap%05d.bin" % i, blob(rng.randrange(1, 12) * 4096)))
plan += [("del", name) for name in names]
refilled = 0
while refilled < corpus * 0.15:
    n = rng.randrange(4, 64) * 1024
    plan.append(("put", "refill%05d.bin" % refilled, blob(n)))
    refilled += n


def data_of(what):
    if isinstance(what, bytes):
        return what
    with open(what, "rb") as f:
        return f.read()


def on_folder(root):
    for step in plan:
        if step[0] == "put":
            with open(os.path.join(root, step[1]), "wb") as f:
                f.write(data_of(step[2]))
        else:
            os.remove(os.path.join(root, step[1]))
        os.sync()


if os.path.exists(IMAGE):
    os.remove(IMAGE)
with open(IMAGE, "wb") as f:
    f.truncate(volume_mib << 20)

try:
    if FS == "fat32":
        run(["mkfs.fat", "-F", "32", "-s", "8", IMAGE])
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")

        def first_free_from_start():
            # mtools allocates from the FSInfo sector's next-free hint; set
            # to the first cluster, each file takes the first holes.
            with open(IMAGE, "r+b") as f:
                boot = f.read(512)
                f.seek(int.from_bytes(boot[48:50], "little") * 512 + 0x1EC)
                f.write((2).to_bytes(4, "little"))

        # Consecutive steps of one kind in one call, in order.
        i = 0
        while i < len(plan):
            kind = plan[i][0]
            j = i
            while j < len(plan) and plan[j][0] == kind and j - i < 200:
                j += 1
            if kind == "put":
                first_free_from_start()
                paths = []
                for _, name, what in plan[i:j]:
                    p = os.path.join(TMP, name)
                    with open(p, "wb") as f:
                        f.write(data_of(what))
                    paths.append(p)
                run(["mcopy", "-i", IMAGE] + paths + ["::/"], env=env)
                for p in paths:
                    os.remove(p)
            else:
                run(["mdel", "-i", IMAGE] + ["::/" + s[1] for s in plan[i:j]], env=env)
            i = j
    elif FS == "ntfs":
        run(["mkntfs", "-q", "-F", "-Q", "-c", "4096", IMAGE])
        mnt = os.path.join(TMP, "mnt")
        os.makedirs(mnt)
        run(["ntfs-3g", IMAGE, mnt], timeout=30)
        try:
            on_folder(mnt)
        finally:
            run(["umount", mnt], timeout=60)
    elif FS == "exfat":
        run(["mkfs.exfat", "-c", "4096", IMAGE])
        loop = subprocess.run(["losetup", "-f", "--show", IMAGE], check=True, capture_output=True, text=True,
                              timeout=30).stdout.strip()
        mnt = os.path.join(TMP, "mnt")
        os.makedirs(mnt)
        try:
            run(["mount.exfat-fuse", loop, mnt], timeout=30)
            try:
                on_folder(mnt)
            finally:
                run(["umount", mnt], timeout=60)
        finally:
            run(["losetup", "-d", loop], timeout=30)
    else:
        sys.exit("unknown file system " + FS)
finally:
    shutil.rmtree(TMP, ignore_errors=True)

# The deleted files, each with the original it was written from.
for name, path in zip(names, order):
    print(path)
