#!/usr/bin/env python3
"""The corruption sweep's checks against a stand-in scan-image that misbehaves on purpose.

Each case runs corrupt-sweep.py on one copy of fat12.img with a stand-in that
does one wrong thing (or nothing wrong), and expects exactly that check to
fail: a sweep whose checks never fire would pass whatever scan-image does.

  corrupt-sweep-checks.py FIXTURE_DIR
"""

import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

# The stand-in: argv is COPY --mode M --save DIR, like scan-image's.
STAND_IN = r'''#!/usr/bin/env python3
import os, signal, sys, time
what = os.environ["SWEEP_STAND_IN"]
image, save = sys.argv[1], sys.argv[sys.argv.index("--save") + 1]
os.makedirs(save, exist_ok=True)

def saved(name, size=3):
    with open(os.path.join(save, name), "wb") as fh:
        fh.write(b"x" * size)

listing = ["f\tlive\t3\ta.txt", "d\tlive\t0\tsub", "f\tdeleted\t3\tsub/b.txt"]
status = 0
if what == "short":
    saved("a.txt")
elif what == "short-reported":
    saved("a.txt")
    status = 1
else:
    saved("a.txt")
    saved("b.txt")
if what == "hang":
    time.sleep(600)
elif what == "home":
    open(os.path.join(os.environ["HOME"], "settings.dat"), "w").write("x")
elif what == "temp-left":
    open(os.path.join(os.environ["TMPDIR"], "work.tmp"), "w").write("x")
elif what == "temp-removed":
    p = os.path.join(os.environ["TMPDIR"], "work.tmp")
    open(p, "w").write("x")
    os.unlink(p)
elif what == "escape":
    saved("../escaped.txt")
elif what == "image":
    with open(image, "r+b") as fh:
        fh.write(b"\0")
elif what == "link":
    os.symlink("/etc/passwd", os.path.join(save, "link"))
elif what == "oversize":
    saved("big.bin", os.path.getsize(image) + 1)
elif what == "asan":
    sys.stderr.write("==1==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x1\n"
                     "    #0 0x1 in morvane::Reader() /nowhere/src/engines/x.cpp:1\n")
    status = 86
elif what == "ubsan":
    sys.stderr.write("/nowhere/src/engines/x.cpp:7:9: runtime error: shift exponent 64 is too large\n")
    status = 86
elif what == "crash":
    sys.stdout.write("\n".join(listing) + "\n")
    sys.stdout.flush()
    os.kill(os.getpid(), signal.SIGSEGV)
elif what == "newline":
    listing.append("f\tlive\t3\tname with\nnewline")
    saved("c.txt")
elif what == "control":
    listing.append("f\tlive\t3\tname with\ttab")
    saved("c.txt")
sys.stdout.write("\n".join(listing) + "\n")
sys.exit(status)
'''

# case -> the one check expected to fail ("" for none)
CASES = {
    "clean": "",
    "temp-removed": "",
    "short-reported": "",
    "short": "short-save",
    "hang": "hang",
    "home": "outside",
    "temp-left": "outside",
    "escape": "outside",
    "image": "outside",
    "link": "outside",
    "oversize": "oversize",
    "asan": "sanitizer",
    "ubsan": "sanitizer",
    "crash": "crash",
    "newline": "listing",
    "control": "listing",
}


def main():
    fixtures = sys.argv[1]
    if not (Path(fixtures) / "fat12.img").is_file():
        print(f"no fat12.img in {fixtures}")
        return 77
    with tempfile.TemporaryDirectory(prefix="sweep-checks-") as tmp:
        stand_in = Path(tmp) / "scan-image"
        stand_in.write_text(STAND_IN)
        stand_in.chmod(0o755)

        def run(case):
            env = dict(os.environ, SWEEP_STAND_IN=case)
            return subprocess.run(
                [sys.executable, str(HERE / "corrupt-sweep.py"), "--scan-image", str(stand_in),
                 "--fixtures", fixtures, "--seed", "1", "--only", "fat12:0", "--timeout", "3",
                 "--out", str(Path(tmp) / case)],
                env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            runs = dict(zip(CASES, pool.map(run, CASES)))
    failed = 0
    for case, expected in CASES.items():
        proc = runs[case]
        m = re.search(r"failures by check: (.*)", proc.stdout)
        counts = dict(re.findall(r"([\w-]+) (\d+)", m.group(1))) if m else {}
        fired = sorted(c for c, n in counts.items() if n != "0")
        want = [expected] if expected else []
        ok = m is not None and fired == want and proc.returncode == (1 if expected else 0)
        print(f"{'ok  ' if ok else 'FAIL'} {case}: expected {want or 'no failure'}, "
              f"got {fired or 'no failure'}, exit {proc.returncode}")
        if not ok:
            failed += 1
            print(proc.stdout[-3000:] + proc.stderr[-3000:])
    print(f"sweep checks: {len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
