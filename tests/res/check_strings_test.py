#!/usr/bin/env python3
"""The string-table checker on small trees: each fault it must report, and
the forms of lookup it must follow."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).resolve().parent / "check_strings.py"

TABLE = '// rows\n{101, IDS_ABOUT, "About"},\n{102, IDS_HELP, "Help"},\n'


def run(table, files):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "src" / "res").mkdir(parents=True)
        (root / "src" / "res" / "StringTable.inc").write_text(table, encoding="utf-8")
        for name, text in files.items():
            path = root / "src" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        p = subprocess.run([sys.executable, str(CHECKER), "--root", str(root)], capture_output=True, text=True)
        return p.returncode, p.stdout


class CheckStrings(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run(TABLE, {
            "a/A.cpp": 'namespace {\nQString Str(unsigned id) { return Q(LoadString(id)); }\n}\n'
                       'void F(bool on) { Str(101); LoadString(on ? 101 : 102); }\n'
                       '// LoadString(150) in a comment\nconst char* k = "LoadString(151)";\n'
                       '// LoadString(IDS_GONE) in a comment\n',
        })
        self.assertEqual(code, 0, out)
        self.assertIn("2 ids used by the code, 0 faults", out)

    def test_names_of_the_table_count_as_their_ids(self):
        code, out = run(TABLE, {
            "a/A.cpp": 'namespace {\nQString Str(unsigned id) { return Q(LoadString(id)); }\n}\n'
                       'void F(bool on) { Str(IDS_ABOUT); LoadString(on ? morvane::IDS_HELP : IDS_ABOUT); }\n',
        })
        self.assertEqual(code, 0, out)
        self.assertIn("2 ids used by the code, 0 faults", out)

    def test_table_faults(self):
        for table, expected in [
            (TABLE + '{101, IDS_OTHER, "Other"},\n', "id 101 has two texts"),
            (TABLE + '{102, IDS_HELP_AGAIN, "Help"},\n', "id 102 is listed twice"),
            (TABLE + '{103 IDS_NO_COMMA, "No comma"},\n', "not a table row"),
            (TABLE + '{103, "No name"},\n', "not a table row"),
            (TABLE + '{103, IDS_HELP, "Help again"},\n', "name IDS_HELP is given to ids 102 and 103"),
            (TABLE + '{103, IDS_Lower, "Lower"},\n', "IDS_Lower is not a name"),
            (TABLE + '{103, HELP_AGAIN, "No prefix"},\n', "HELP_AGAIN is not a name"),
            (TABLE + '{103, IDS__TWO_BARS, "Empty word"},\n', "IDS__TWO_BARS is not a name"),
            (TABLE + '{103, IDS_TRAILING_, "Trailing bar"},\n', "IDS_TRAILING_ is not a name"),
        ]:
            with self.subTest(expected=expected):
                code, out = run(table, {"A.cpp": "void F() { LoadString(101); }\n"})
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_every_form_of_lookup_is_followed(self):
        cases = {
            "direct": ("void F() { LoadString(150); }\n", 150),
            "ternary": ("void F(bool on) { LoadString(on ? 101 : 151); }\n", 151),
            "private helper": ("namespace {\nQString Text(unsigned id) { return Q(LoadString(id)); }\n}\n"
                               "void F() { Text(152); }\n", 152),
            "helper of a helper": ("QString Str(unsigned id) { return Q(LoadString(id)); }\n"
                                   "void Report(int picture, unsigned id) { Show(Str(id), picture); }\n"
                                   "void F() { Report(3, 153); }\n", 153),
            "qualified helper": ("namespace ui {\ninline QString S(unsigned id) { return Q(LoadString(id)); }\n}\n"
                                 "void F() { ui::S(154); }\n", 154),
            "named id": ("inline constexpr int IDS_BAD_SIZE = 155;\n", 155),
            "constant by name": ("constexpr unsigned kMessage = 156;\nvoid F() { LoadString(kMessage); }\n", 156),
            "name not in the table": ("void F() { LoadString(IDS_GONE); }\n", "IDS_GONE"),
            "name through a helper": ("QString Str(unsigned id) { return Q(LoadString(id)); }\n"
                                      "void F(bool on) { Str(on ? IDS_ABOUT : ids::IDS_GONE); }\n", "IDS_GONE"),
        }
        for name, (text, sid) in cases.items():
            with self.subTest(name):
                code, out = run(TABLE, {"x/X.cpp": text})
                self.assertEqual(code, 1, out)
                self.assertIn("string id %s is not in the table" % sid, out)

    def test_member_and_free_function_of_one_name(self):
        # Sink::Stage takes the id first, the free Stage second; Scan hands a
        # context on, not an id, and Ask's picture and style are no ids.
        code, out = run(TABLE, {
            "s/Sink.cpp": "void Sink::Stage(unsigned id) { Log(LoadString(id)); }\n"
                          "void Stage(Ctx* ctx, unsigned id) { ctx->sink->Stage(id); }\n"
                          "int Ask(Ctx* ctx, unsigned id, int picture, int style) {\n"
                          "    ctx->q->Ask(Text(ctx, id), picture, style);\n"
                          "    return ctx->q->Ask(LoadString(id), picture, style, 0);\n}\n",
            "s/Scan.cpp": "void Scan(Ctx* ctx) { Stage(ctx, 157); Ask(ctx, 158, 223, 401); }\n"
                          "void Run() { Scan(0); }\n",
        })
        self.assertEqual(code, 1, out)
        self.assertIn("string id 157 is not in the table", out)
        self.assertIn("string id 158 is not in the table", out)
        self.assertIn("2 ids used by the code, 2 faults", out)

    def test_private_helper_does_not_reach_other_files(self):
        code, out = run(TABLE, {
            "A.cpp": "namespace {\nQString Text(unsigned id) { return Q(LoadString(id)); }\n}\n",
            "B.cpp": "void F() { Text(150); }\n",
        })
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
