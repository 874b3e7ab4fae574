#!/usr/bin/env python3
"""Checks the string table src/res/StringTable.inc against the code.

  - every row of the table reads as {id, "text"}, and no id has two rows;
  - every string id the code under src/ looks up exists in the table:
    LoadString(N), the file's own helpers that pass an id on to LoadString
    (Str(N), StringText(N), SaveStr(N), ...), ternaries of ids
    (LoadString(on ? 111 : 110)) and named ids (IDS_NAME = N, or a constant
    handed to LoadString by name).

Reads nothing outside the repository. Exit status 1 on any fault.
Usage: check_strings.py [--root DIR] [--list]
  --root  the source tree (default: two folders above this script)
  --list  print every id the code uses, with the first place using it"""
import argparse
import collections
import pathlib
import re
import sys

SOURCE_SUFFIXES = {".cpp", ".h", ".hpp", ".cc"}
ROW = re.compile(r'^\{(\d+), "((?:[^"\\]|\\.)*)"\},\s*$')
IDENT = r"[A-Za-z_]\w*"
# A function head: name(params) [const] [noexcept] [-> type] {
FUNC_HEAD = re.compile(r"\b(" + IDENT + r")\s*\(([^()]*)\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>&*\s]+)?\{")
NAMED_ID = re.compile(r"\b(IDS_\w+)\s*=\s*(\d+)\b")
CONSTANT = re.compile(r"\b(" + IDENT + r")\s*=\s*(\d+)\b")
INT_LITERAL = re.compile(r"^\d+[uU]?$")


def strip_comments(text):
    """The text with comments and the insides of string and character
    literals replaced by blanks (newlines kept), so that neither is taken
    for code."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and i + 1 < n and text[i + 1] == "/":
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif c == "/" and i + 1 < n and text[i + 1] == "*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + "".join(ch if ch == "\n" else " " for ch in text[i + 2:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + (text[j - 1] if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, open_index, open_ch, close_ch):
    """Index of the bracket closing the one at open_index, or -1."""
    depth = 0
    i, n = open_index, len(text)
    while i < n:
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        if c == open_ch:
            depth += 1
        elif c == close_ch:
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return -1


def split_args(text):
    """Top-level comma-separated parts of an argument list."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts]


def param_names(params):
    names = []
    for p in split_args(params):
        p = p.split("=")[0].strip()
        m = re.search(r"(" + IDENT + r")\s*$", p)
        names.append(m.group(1) if m else "")
    return names


def arg_values(arg):
    """The id expressions an argument can take: the branches of a ternary,
    or the argument itself."""
    if "?" in arg:
        branches = split_args(arg.split("?", 1)[1].replace(":", ",", 1))
        return [b.strip("() ") for b in branches]
    return [arg.strip("() ")]


class Source:
    def __init__(self, path, root):
        self.path = path
        self.rel = path.relative_to(root).as_posix()
        self.text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))

    def line_of(self, index):
        return self.text.count("\n", 0, index) + 1


def find_calls(src, name):
    """(argument list text, index) of every call of name in src."""
    for m in re.finditer(r"(?<![\w.>])" + re.escape(name) + r"\s*\(", src.text):
        open_index = m.end() - 1
        close = matching(src.text, open_index, "(", ")")
        if close < 0:
            continue
        # A definition or declaration is not a call.
        before = src.text[max(0, m.start() - 40):m.start()]
        if re.search(r"\b(?:QString|std::string|string|void|int|bool|auto|unsigned)\s*[&*]?\s*$", before):
            continue
        yield src.text[open_index + 1:close], m.start()


def private_ranges(text):
    """(start, end) of every anonymous namespace of a file."""
    ranges = []
    for m in re.finditer(r"\bnamespace\s*\{", text):
        end = matching(text, m.end() - 1, "{", "}")
        ranges.append((m.start(), end if end >= 0 else len(text)))
    return ranges


def find_wrappers(sources):
    """Functions that pass one of their parameters on as a string id:
    {scope: {name: parameter index}}; scope is a file's path for functions
    private to it (static or in an anonymous namespace) and "" (every file)
    for the others. Found again
    until nothing new appears, so that helpers of helpers count."""
    known = {"": {"LoadString": 0}}
    hidden = {src.rel: private_ranges(src.text) for src in sources}
    changed = True
    while changed:
        changed = False
        for src in sources:
            visible = dict(known[""])
            visible.update(known.get(src.rel, {}))
            for m in FUNC_HEAD.finditer(src.text):
                name = m.group(1)
                private = any(a <= m.start() < b for a, b in hidden[src.rel]) or re.search(
                    r"\bstatic\s[^;{}]*$", src.text[max(0, m.start() - 80):m.start()])
                scope = src.rel if private else ""
                if name in ("if", "for", "while", "switch", "return", "catch") or name in visible:
                    continue
                body_end = matching(src.text, m.end() - 1, "{", "}")
                if body_end < 0:
                    continue
                body = src.text[m.end():body_end]
                params = param_names(m.group(2))
                for callee, index in visible.items():
                    for args, _ in find_calls(_Body(body), callee):
                        parts = split_args(args)
                        if index < len(parts) and parts[index] in params and parts[index]:
                            known.setdefault(scope, {})[name] = params.index(parts[index])
                            visible[name] = known[scope][name]
                            changed = True
                            break
                    if name in visible:
                        break
    return known


class _Body:
    def __init__(self, text):
        self.text = text


def read_table(inc):
    rows = collections.OrderedDict()
    faults = []
    for lineno, line in enumerate(inc.read_text(encoding="utf-8").splitlines(), 1):
        stripped = line.strip()
        if not stripped or stripped.startswith("//"):
            continue
        m = ROW.match(stripped)
        if not m:
            faults.append("%s:%d: not a table row: %s" % (inc.name, lineno, stripped))
            continue
        sid, text = int(m.group(1)), m.group(2)
        if sid in rows:
            if rows[sid][0] == text:
                faults.append("%s:%d: id %d is listed twice" % (inc.name, lineno, sid))
            else:
                faults.append("%s:%d: id %d has two texts: %r (line %d) and %r"
                              % (inc.name, lineno, sid, rows[sid][0], rows[sid][1], text))
            continue
        rows[sid] = (text, lineno)
    return rows, faults


def used_ids(sources):
    """{id: first place} for every string id the code looks up."""
    wrappers = find_wrappers(sources)
    constants = collections.defaultdict(set)  # name -> values over src/
    local_constants = {}
    for src in sources:
        local = {}
        for m in CONSTANT.finditer(src.text):
            constants[m.group(1)].add(int(m.group(2)))
            local.setdefault(m.group(1), int(m.group(2)))
        local_constants[src.rel] = local
    used = {}

    def note(sid, src, index):
        used.setdefault(sid, "%s:%d" % (src.rel, src.line_of(index)))

    for src in sources:
        visible = dict(wrappers[""])
        visible.update(wrappers.get(src.rel, {}))
        for name, index in visible.items():
            for args, at in find_calls(src, name):
                parts = split_args(args)
                if index >= len(parts):
                    continue
                for value in arg_values(parts[index]):
                    value = re.sub(r"^static_cast<\w+>\((.*)\)$", r"\1", value).strip("() ")
                    if INT_LITERAL.match(value):
                        note(int(value.rstrip("uU")), src, at)
                    elif re.fullmatch(r"(?:\w+::)*" + IDENT, value):
                        short = value.split("::")[-1]
                        if short in local_constants[src.rel]:
                            note(local_constants[src.rel][short], src, at)
                        elif len(constants.get(short, ())) == 1:
                            note(next(iter(constants[short])), src, at)
        for m in NAMED_ID.finditer(src.text):
            note(int(m.group(2)), src, m.start())
    return used


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parents[2])
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args()
    root = a.root.resolve()
    inc = root / "src" / "res" / "StringTable.inc"
    table, faults = read_table(inc)
    sources = [Source(p, root) for p in sorted((root / "src").rglob("*")) if p.suffix in SOURCE_SUFFIXES]
    used = used_ids(sources)
    if a.list:
        for sid in sorted(used):
            print("%d\t%s" % (sid, used[sid]))
    for sid in sorted(used):
        if sid not in table:
            faults.append("%s: string id %d is not in the table" % (used[sid], sid))
    for f in faults:
        print(f)
    print("%d rows in the table, %d ids used by the code, %d faults" % (len(table), len(used), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
