#!/usr/bin/env python3
"""The build's generator of res/StringIds.h (src/res/GenerateStringIds.cmake)
over small string tables.

Usage: string_ids_tools_test.py [--cmake CMAKE] [unittest options]"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GENERATOR = ROOT / "src" / "res" / "GenerateStringIds.cmake"
CMAKE = shutil.which("cmake") or "cmake"

TABLE = ('// rows\n{101, IDS_ABOUT, "About"},\n{102, IDS_HELP, "Help; or not"},\n'
         '{110, IDS_TOTAL, "Total "},\n{111, IDS_MARKED, "Marked "},\n{575, IDS_CANNOT_CREATE_FILE, "x"},\n')


def generate(table, output):
    with tempfile.TemporaryDirectory() as tmp:
        inc = pathlib.Path(tmp) / "StringTable.inc"
        inc.write_text(table, encoding="utf-8")
        return subprocess.run([CMAKE, "-DTABLE=%s" % inc, "-DOUTPUT=%s" % output, "-P", str(GENERATOR)],
                              capture_output=True, text=True)


class Generator(unittest.TestCase):
    def test_one_constant_per_row(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = pathlib.Path(tmp) / "res" / "StringIds.h"
            p = generate(TABLE, out)
            self.assertEqual(p.returncode, 0, p.stderr)
            text = out.read_text()
            self.assertTrue(text.startswith("#pragma once\n"))
            self.assertIn("namespace morvane {\n", text)
            lines = [line for line in text.splitlines() if "constexpr" in line]
            self.assertEqual(lines, ["inline constexpr unsigned IDS_ABOUT = 101;",
                                     "inline constexpr unsigned IDS_HELP = 102;",
                                     "inline constexpr unsigned IDS_TOTAL = 110;",
                                     "inline constexpr unsigned IDS_MARKED = 111;",
                                     "inline constexpr unsigned IDS_CANNOT_CREATE_FILE = 575;"])

    def test_unchanged_output_is_not_written_again(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = pathlib.Path(tmp) / "StringIds.h"
            self.assertEqual(generate(TABLE, out).returncode, 0)
            os.utime(out, (1000000, 1000000))
            self.assertEqual(generate(TABLE.replace('"About"', '"About us"'), out).returncode, 0)
            self.assertEqual(out.stat().st_mtime, 1000000)
            self.assertEqual(generate(TABLE + '{112, IDS_IN, " in"},\n', out).returncode, 0)
            self.assertNotEqual(out.stat().st_mtime, 1000000)

    def test_bad_names_stop_the_build(self):
        for extra, expected in [
            ('{103, IDS_HELP, "Again"},\n', "IDS_HELP is given to two rows"),
            ('{103, IDS_lower, "x"},\n', "IDS_lower is not"),
            ('{103, HELP, "x"},\n', "HELP is not"),
            ('{102, IDS_HELP_TWO, "x"},\n', "id 102 is listed twice"),
        ]:
            with self.subTest(expected), tempfile.TemporaryDirectory() as tmp:
                p = generate(TABLE + extra, pathlib.Path(tmp) / "StringIds.h")
                self.assertNotEqual(p.returncode, 0)
                # CMake wraps its message where the path's length puts it.
                self.assertIn(expected, " ".join(p.stderr.split()))


if __name__ == "__main__":
    if "--cmake" in sys.argv:
        i = sys.argv.index("--cmake")
        CMAKE = sys.argv[i + 1]
        del sys.argv[i:i + 2]
    unittest.main()
