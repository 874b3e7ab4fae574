#!/usr/bin/env python3
"""Attaches, opens and detaches FAT32, NTFS and exFAT loop devices every second.

What another process does on a busy machine (other test runs, a desktop's
disk tools): a test run beside it must pass as on a quiet machine. Run it as
root beside the run, for instance

    python3 tests/support/loop_churn.py --duration 3600 &
    ctest --test-dir build/asan ...
    kill %1

Each period it attaches a loop device over each of three small images made
here (mkfs.fat -F 32, mkfs.ntfs, mkfs.exfat), opens it, reads its first
sectors and holds it open for --hold seconds; every other cycle it detaches
the devices while it still holds them (losetup -d then only marks them to
clear once let go), the other cycles after letting go. It stops on SIGINT or
SIGTERM, or after --duration seconds, detaching every device it attached, and
prints the cycles done. Exit status 77 when loop devices cannot be made here
(not root, no losetup or no mkfs tool), 0 otherwise.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77

# (file name, size in MiB, command that formats the file)
IMAGES = [
    ("churn-fat32.img", 40, ["mkfs.fat", "-F", "32", "-n", "CHURNFAT"]),
    ("churn-ntfs.img", 16, ["mkfs.ntfs", "-F", "-f", "-q", "-L", "CHURNNTFS"]),
    ("churn-exfat.img", 16, ["mkfs.exfat", "-L", "CHURNEXFAT"]),
]


def loop_devices_of(image):
    out = subprocess.run(["losetup", "-j", image], capture_output=True, text=True).stdout
    return [line.split(":", 1)[0] for line in out.splitlines() if ":" in line]


def make_images(folder):
    """The formatted images, or a reason why they cannot be made."""
    paths = []
    for name, mib, command in IMAGES:
        if not shutil.which(command[0]):
            return None, command[0] + " is not installed"
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.truncate(mib << 20)
        r = subprocess.run(command + [path], capture_output=True, text=True)
        if r.returncode != 0:
            return None, " ".join(command) + ": " + (r.stderr or r.stdout).strip()
        paths.append(path)
    return paths, ""


class LoopChurn:
    """Attaches, opens, holds and detaches a loop device over each image each period."""

    def __init__(self, images, period=1.0, hold=0.5):
        self.images, self.period, self.hold = images, period, hold
        self.cycles = 0
        self.errors = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def cycle(self):
        devices, held = [], []
        for image in self.images:
            r = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
            if r.returncode != 0:
                self.errors.append(r.stderr.strip())
                continue
            devices.append(r.stdout.strip())
        for device in devices:
            try:
                fd = os.open(device, os.O_RDONLY)
                os.pread(fd, 4096, 0)
                held.append(fd)
            except OSError as e:
                self.errors.append("%s: %s" % (device, e))
        detach_while_held = self.cycles % 2 == 0
        if detach_while_held:
            for device in devices:
                subprocess.run(["losetup", "-d", device], capture_output=True)
        self.stop.wait(self.hold)
        for fd in held:
            os.close(fd)
        if not detach_while_held:
            for device in devices:
                subprocess.run(["losetup", "-d", device], capture_output=True)
        self.cycles += 1

    def run(self):
        while not self.stop.is_set():
            start = time.monotonic()
            self.cycle()
            self.stop.wait(max(0.0, self.period - (time.monotonic() - start)))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=60)
        for _ in range(50):  # a device goes once the kernel lets it go
            left = [d for image in self.images for d in loop_devices_of(image)]
            if not left:
                break
            for device in left:
                subprocess.run(["losetup", "-d", device], capture_output=True)
            time.sleep(0.1)


def cannot_churn():
    """Why loop devices cannot be churned here ("" when they can)."""
    if os.geteuid() != 0:
        return "not root"
    if not shutil.which("losetup"):
        return "losetup is not installed"
    return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--period", type=float, default=1.0)
    parser.add_argument("--hold", type=float, default=0.5, help="seconds each device is held open")
    parser.add_argument("--duration", type=float, default=0, help="seconds to run (0: until stopped)")
    args = parser.parse_args()
    why = cannot_churn()
    if why:
        print("cannot churn loop devices here: " + why)
        return SKIP
    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    with tempfile.TemporaryDirectory(prefix="morvane-loop-churn-") as folder:
        images, why = make_images(folder)
        if images is None:
            print("cannot churn loop devices here: " + why)
            return SKIP
        start = time.monotonic()
        with LoopChurn(images, args.period, args.hold) as churn:
            done.wait(args.duration if args.duration > 0 else None)
        print("%d cycles of FAT32, NTFS and exFAT loop devices in %.0f s" % (churn.cycles, time.monotonic() - start))
        if churn.errors:
            print("%d failures, the first: %s" % (len(churn.errors), churn.errors[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
