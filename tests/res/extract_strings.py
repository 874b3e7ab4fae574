#!/usr/bin/env python3
"""Collects every (string id, text) pair that the design documents quote and
compares them with src/res/StringTable.inc.

Usage: extract_strings.py --docs DIR [--dump] [--conflicts] [--check] [--write-inc]
  --dump       list every pair found, with file and line
  --check      compare the table with the documents (exit 1 on a difference)
  --write-inc  rewrite src/res/StringTable.inc from the documents plus the
               decisions in string_overrides.tsv
A developer's tool: the build and the tests do not run it."""
import argparse
import collections
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
INC = ROOT / "src" / "res" / "StringTable.inc"
OVERRIDES = HERE / "string_overrides.tsv"

ID = r"(\d{3})"
TEXT = r'"([^"\n]*)"'
LOW, HIGH = 101, 999

PATTERNS = [
    # string 331 "Scanning Data" / strings 324 "..." / string 102 ("...") / string 119 is "..."
    ("sid-text", re.compile(r"\bstrings?\s+" + ID + r"\s*(?:\(|is\s+|=\s*|:\s*)?\s*(?:the product name\s+|the text\s+)?" + TEXT)),
    # a list after "strings"/"string table": ..., 101 "About" and 104 "Help"
    ("list-id-text", re.compile(r"(?:^|[\s,;(:])" + ID + r"\s+" + TEXT)),
    # "Label" (127) / "Size(KB)" (256, width ...) / "Minimize" (string 213)
    ("text-paren-id", re.compile(TEXT + r"\s*\((?:string\s+|strings?\s+id\s+)?" + ID + r"\b(?!\s*[x×%])")),
    # | 336 | "Update ..." |
    ("table-row", re.compile(r"^\|\s*" + ID + r"\s*\|\s*" + TEXT)),
    # "Minimize" is string 213 / "text" = string 123
    ("text-is-string", re.compile(TEXT + r",?\s+is\s+string\s+" + ID)),
]


def unescape(text):
    # A quoted text shows "\n" and "\t" where the program has those characters;
    # other backslashes (paths like "\Log") stay as they are.
    out = []
    i = 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in "ntr":
            out.append({"n": "\n", "t": "\t", "r": "\r"}[text[i + 1]])
            i += 2
            continue
        out.append(text[i])
        i += 1
    return "".join(out)


def extract(docs, skip_lines=()):
    found = []  # (id, text, file, line, pattern)
    for path in sorted(docs.glob("*.md")):
        for lineno, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            for name, rx in PATTERNS:
                for m in rx.finditer(line):
                    if name in ("text-paren-id", "text-is-string"):
                        text, sid = m.group(1), m.group(2)
                    else:
                        sid, text = m.group(1), m.group(2)
                    sid = int(sid)
                    if not (LOW <= sid <= HIGH):
                        continue
                    if any(snippet in line for snippet in skip_lines):
                        continue
                    if (name == "text-paren-id" and "string" not in m.group(0)
                            and re.search(r"(?<!\d)\d{3}\s*$", line[:m.start()])):
                        continue  # '254 "Name" (220)': the number is a column width
                    if name == "list-id-text" and re.search(r"(?:bitmap|image|icon|control|template|width|height|cursor)\s*$", line[:m.start(1)].rstrip(" (:")):
                        continue
                    found.append((sid, text, path.name, lineno, name, line))
    return found


def load_overrides():
    """id<TAB>decision: 'text:<escaped text>' keeps that text, 'drop' removes
    a false match, '<file name>' prefers that document's text;
    skip<TAB>snippet ignores the lines that contain snippet."""
    rules, skip = {}, set()
    if OVERRIDES.exists():
        for raw in OVERRIDES.read_text(encoding="utf-8").splitlines():
            if not raw.strip() or raw.startswith("#"):
                continue
            parts = raw.split("\t")
            if parts[0] == "skip":
                skip.add(parts[1])
                continue
            rules[int(parts[0])] = parts[1:]
    return rules, skip


def resolve(found, rules):
    by_id = collections.defaultdict(list)
    for f in found:
        by_id[f[0]].append(f)
    table, conflicts = {}, {}
    for sid, rows in sorted(by_id.items()):
        texts = collections.OrderedDict()
        for r in rows:
            texts.setdefault(r[1], []).append(r)
        rule = rules.get(sid)
        if rule and rule[0] == "drop":
            continue
        if rule and rule[0].startswith("text:"):
            table[sid] = rule[0][5:]
            if len(texts) > 1:
                conflicts[sid] = (texts, rule)
            continue
        if rule and rule[0].endswith(".md"):
            chosen = [t for t, rs in texts.items() if any(r[2] == rule[0] for r in rs)]
            table[sid] = chosen[0] if chosen else next(iter(texts))
            conflicts[sid] = (texts, rule)
            continue
        if len(texts) > 1:
            conflicts[sid] = (texts, None)
        # Without a decision take the longest text (shorter ones are usually
        # quotes cut at a line's end).
        table[sid] = max(texts, key=len)
    for sid, rule in rules.items():
        if sid not in table and rule[0].startswith("text:"):
            table[sid] = rule[0][5:]
    return table, conflicts


def c_escape(s):
    out = []
    for ch in s:
        o = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif o < 0x20:
            out.append("\\x%02x" % o)
        else:
            out.append(ch)
    return "".join(out)


def c_unescape(s):
    return bytes(s, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")


def read_inc():
    rows = {}
    rx = re.compile(r'^\{(\d+), "((?:[^"\\]|\\.)*)"\},')
    for line in INC.read_text(encoding="utf-8").splitlines():
        m = rx.match(line)
        if m:
            rows[int(m.group(1))] = c_unescape(m.group(2))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=pathlib.Path, required=True, help="folder of the design documents (*.md)")
    ap.add_argument("--dump", action="store_true")
    ap.add_argument("--conflicts", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--write-inc", action="store_true")
    a = ap.parse_args()
    rules, skip_lines = load_overrides()
    found = extract(a.docs, skip_lines)
    table, conflicts = resolve(found, rules)
    if a.dump:
        for f in sorted(found):
            print("%d\t%r\t%s:%d\t%s" % (f[0], f[1], f[2], f[3], f[4]))
    if a.conflicts:
        for sid, (texts, rule) in conflicts.items():
            print("== %d  rule=%s" % (sid, rule))
            for t, rs in texts.items():
                print("   %r  <- %s" % (t, ", ".join("%s:%d(%s)" % (r[2], r[3], r[4]) for r in rs)))
    if a.write_inc:
        with open(INC, "w", encoding="utf-8") as f:
            f.write("// String table rows {id, UTF-8 text}, sorted by id. Kept in step with the\n")
            f.write("// design documents by tests/res/extract_strings.py --check.\n")
            for sid in sorted(table):
                f.write('{%d, "%s"},\n' % (sid, c_escape(unescape(table[sid]))))
        print("wrote %d strings to %s" % (len(table), INC))
    if a.check:
        have = read_inc()
        bad = 0
        for sid, text in sorted(table.items()):
            want = unescape(text)
            if have.get(sid) != want:
                bad += 1
                print("MISMATCH %d: table %r, documents %r" % (sid, have.get(sid), want))
        for sid in sorted(set(have) - set(table)):
            print("EXTRA %d in the table: %r" % (sid, have[sid]))
        print("%d ids in the documents, %d in the table, %d differences" % (len(table), len(have), bad))
        return 1 if bad else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
