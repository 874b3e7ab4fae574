#!/usr/bin/env python3
"""Runs test sets while loop devices come and go.

A user's machine has USB disks attached and detached while the program
runs, and other processes open them; the screens must keep what was chosen,
and their tests must pass there as on a quiet machine. This runs each test
of the sets given (a ctest regular expression) as ctest would run it (its
command, environment and time-out, read from ctest's listing) while a loop
device over a small file of this run's own is attached and detached every
100 ms, and FAT32, NTFS and exFAT loop devices are attached, opened and
detached every second (tests/support/loop_churn.py). Only those devices are
touched; they are detached when the run ends, however it ends. Exit status:
0 when every test passed, 1 when one failed, 77 (skipped) when loop devices
cannot be made here (outside CI).
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import loop_churn  # noqa: E402  (in the test support folder)

SKIP = 77


loop_devices_of = loop_churn.loop_devices_of


class Churn:
    """Attaches and detaches a loop device over image every period seconds."""

    def __init__(self, image, period):
        self.image, self.period = image, period
        self.cycles = 0
        self.errors = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            start = time.monotonic()
            r = subprocess.run(["losetup", "-f", "--show", self.image], capture_output=True, text=True)
            if r.returncode != 0:
                self.errors.append(r.stderr.strip())
            self.stop.wait(self.period / 2)
            for dev in loop_devices_of(self.image):
                subprocess.run(["losetup", "-d", dev], capture_output=True)
            self.cycles += 1
            self.stop.wait(max(0.0, self.period - (time.monotonic() - start)))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=30)
        for _ in range(50):  # the device goes once the kernel lets it go
            devices = loop_devices_of(self.image)
            if not devices:
                break
            for dev in devices:
                subprocess.run(["losetup", "-d", dev], capture_output=True)
            time.sleep(0.1)


def listed_tests(build, regex):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1", "-R", regex],
                         capture_output=True, text=True, check=True).stdout
    tests = []
    for t in json.loads(out).get("tests", []):
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        if "command" in t:
            tests.append((t["name"], t["command"], props))
    return tests


def run_one(name, command, props):
    env = dict(os.environ)
    for item in props.get("ENVIRONMENT", []):
        key, _, value = item.partition("=")
        env[key] = value
    timeout = float(props.get("TIMEOUT", 900))
    try:
        r = subprocess.run(command, cwd=props.get("WORKING_DIRECTORY"), env=env, capture_output=True, text=True,
                           timeout=timeout)
        return r.returncode, r.stdout + r.stderr
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        return -1, out + "\ntimed out after %d s" % timeout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--sets", required=True, help="ctest regular expression of the tests to run")
    parser.add_argument("--period", type=float, default=0.1)
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    ci = os.environ.get("CI") == "true"

    def cannot(why):
        print("cannot churn loop devices here: " + why)
        return 1 if ci else SKIP

    if os.geteuid() != 0:
        return cannot("not root")
    if not shutil.which("losetup"):
        return cannot("losetup is not installed")
    tests = listed_tests(args.build, args.sets)
    if not tests:
        print("no test matches " + args.sets)
        return 1
    with tempfile.TemporaryDirectory(prefix="morvane-churn-") as folder:
        image = os.path.join(folder, "churn.img")
        with open(image, "wb") as f:
            f.truncate(1 << 20)
        probe = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
        if probe.returncode != 0:
            return cannot(probe.stderr.strip())
        subprocess.run(["losetup", "-d", probe.stdout.strip()], capture_output=True)
        failed = []
        lock = threading.Lock()

        def run_and_report(test):
            name, command, props = test
            start = time.monotonic()
            code, output = run_one(name, command, props)
            with lock:
                print("%-60s %s %6.1f s" % (name, "passed" if code == 0 else "FAILED", time.monotonic() - start),
                      flush=True)
                if code != 0:
                    failed.append(name)
                    print(output[-6000:], flush=True)

        formatted, why = loop_churn.make_images(folder)
        if formatted is None:
            return cannot(why)
        with Churn(image, args.period) as churn, loop_churn.LoopChurn(formatted) as opened:
            with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
                list(pool.map(run_and_report, tests))
        print("%d attach/detach cycles of the loop device and %d of the FAT32, NTFS and exFAT ones over %d tests"
              % (churn.cycles, opened.cycles, len(tests)))
        for errors in (churn.errors, opened.errors):
            if errors:
                print("losetup or open failed %d times: %s" % (len(errors), errors[0]))
        if churn.cycles < 10 or opened.cycles < 2:
            print("the loop devices hardly came and went")
            failed.append("churn")
    if failed:
        print("failed under device changes: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
