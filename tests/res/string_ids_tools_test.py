#!/usr/bin/env python3
"""The tools around the names of the string table, on small trees: the build's
generator of res/StringIds.h (src/res/GenerateStringIds.cmake) and the
rewrite of numeric ids into names (scripts/name-string-ids.py).

Usage: string_ids_tools_test.py [--cmake CMAKE] [unittest options]"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GENERATOR = ROOT / "src" / "res" / "GenerateStringIds.cmake"
REWRITER = ROOT / "scripts" / "name-string-ids.py"
CHECKER = ROOT / "tests" / "res" / "check_strings.py"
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
                self.assertIn(expected, p.stderr.replace("\n", " "))


def make_tree(tmp, files):
    root = pathlib.Path(tmp)
    (root / "src" / "res").mkdir(parents=True)
    (root / "src" / "res" / "StringTable.inc").write_text(TABLE, encoding="utf-8")
    (root / "tests" / "res").mkdir(parents=True)
    shutil.copy(CHECKER, root / "tests" / "res" / "check_strings.py")
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text), encoding="utf-8")
    return root


def rewrite(root):
    p = subprocess.run([sys.executable, str(REWRITER), "--root", str(root), "--no-wrap"],
                       capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


class Rewrite(unittest.TestCase):
    FILES = {
        "src/a/Texts.h": """\
            #pragma once
            #include <string>

            namespace morvane {

            // Message ids of the checks.
            inline constexpr int IDS_ABOUT = 101;
            inline constexpr int IDS_TOTAL = 110;

            inline constexpr unsigned kCannotCreate = 575;  // "x"
            inline constexpr int kColumns = 101;
            const std::string& Str(unsigned id);

            }  // namespace morvane
            """,
        "src/a/Texts.cpp": """\
            #include "a/Texts.h"

            #include <vector>

            #include "res/StringTable.h"

            namespace morvane {

            namespace {
            constexpr unsigned kAsk = 102, kWidth = 7;
            constexpr int kRows = 110;  // also a row count
            }

            const std::string& Str(unsigned id) { return LoadString(id); }

            void F(bool on, int n) {
                Str(101);
                LoadString(on ? 110 : 111u);
                Str(kCannotCreate);
                Str(kAsk);
                Resize(101, kWidth);           // not a lookup
                LoadString(999);               // not in the table
                Str(n + 1);                    // computed
                Str(kRows);
                std::vector<int> rows(kRows);
                // LoadString(102) in a comment
                const char* s = "LoadString(102)";
                int k = kColumns + IDS_ABOUT;
            }

            }  // namespace morvane
            """,
        "tests/a/Texts_test.cpp": """\
            #include <gtest/gtest.h>

            #include "a/Texts.h"

            using namespace morvane;

            TEST(Texts, Names) {
                EXPECT_EQ(morvane::LoadString(102), Str(102));
                EXPECT_EQ(LoadString(kCannotCreate), "x");
                EXPECT_EQ(101, 101);
            }
            """,
    }

    def test_numbers_and_hand_named_ids_become_names(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = make_tree(tmp, self.FILES)
            code, out = rewrite(root)
            self.assertEqual(code, 0, out)
            header = (root / "src/a/Texts.h").read_text()
            self.assertNotIn("IDS_ABOUT", header)
            self.assertNotIn("Message ids", header)
            self.assertNotIn("kCannotCreate", header)
            self.assertIn("inline constexpr int kColumns = 101;", header)
            cpp = (root / "src/a/Texts.cpp").read_text()
            for expected in ['#include "a/Texts.h"\n\n#include <vector>\n\n'
                             '#include "res/StringIds.h"\n#include "res/StringTable.h"\n',
                             "    Str(IDS_ABOUT);\n",
                             "    LoadString(on ? IDS_TOTAL : IDS_MARKED);\n",
                             "    Str(IDS_CANNOT_CREATE_FILE);\n",
                             "namespace {\nconstexpr unsigned kWidth = 7;\nconstexpr int kRows = 110;  // also a row count\n}\n",
                             "    Str(IDS_HELP);\n",
                             "    Resize(101, kWidth);",
                             "    LoadString(999);",
                             "    Str(n + 1);",
                             "// LoadString(102) in a comment",
                             '"LoadString(102)"',
                             "int k = kColumns + IDS_ABOUT;"]:
                self.assertIn(expected, cpp)
            test = (root / "tests/a/Texts_test.cpp").read_text()
            self.assertIn('#include "a/Texts.h"\n#include "res/StringIds.h"\n', test)
            self.assertIn("EXPECT_EQ(morvane::LoadString(morvane::IDS_HELP), Str(IDS_HELP));", test)
            self.assertIn('EXPECT_EQ(LoadString(IDS_CANNOT_CREATE_FILE), "x");', test)
            self.assertIn("EXPECT_EQ(101, 101);", test)
            self.assertIn("src/a/Texts.cpp:22: 999 (not in the table)", out)
            self.assertIn("src/a/Texts.cpp:23: n + 1", out)
            self.assertIn("kRows = 110: also used where no string is looked up (src/a/Texts.cpp:25)", out)
            self.assertIn("    Str(kRows);\n", cpp)
            self.assertIn("5 call-site ids named", out)
            self.assertIn("4 constants replaced", out)

    def test_second_run_changes_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = make_tree(tmp, self.FILES)
            rewrite(root)
            first = {p: p.read_bytes() for p in root.rglob("*") if p.is_file()}
            code, out = rewrite(root)
            self.assertEqual(code, 0, out)
            self.assertIn("0 call-site ids named", out)
            self.assertIn("0 files changed", out)
            self.assertEqual(first, {p: p.read_bytes() for p in root.rglob("*") if p.is_file()})

    def test_checker_accepts_the_rewritten_tree(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = make_tree(tmp, self.FILES)
            rewrite(root)
            p = subprocess.run([sys.executable, str(root / "tests/res/check_strings.py"), "--root", str(root)],
                               capture_output=True, text=True)
            # 999 stays a fault of the code; every named id is found.
            self.assertIn("string id 999 is not in the table", p.stdout)
            self.assertIn("6 ids used by the code, 1 faults", p.stdout)


if __name__ == "__main__":
    if "--cmake" in sys.argv:
        i = sys.argv.index("--cmake")
        CMAKE = sys.argv[i + 1]
        del sys.argv[i:i + 2]
    unittest.main()
