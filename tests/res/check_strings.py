#!/usr/bin/env python3
"""Checks the string table src/res/StringTable.inc against the code.

  - every row of the table reads as {id, IDS_NAME, "text"}; no id and no
    name has two rows; a name is IDS_ and upper-case words (the build makes
    res/StringIds.h of the names);
  - every string id the code under src/ looks up exists in the table:
    LoadString(N) or LoadString(IDS_NAME), the file's own helpers that pass
    an id on to LoadString (Str(N), StringText(N), SaveStr(N), ...),
    ternaries of ids (LoadString(on ? 111 : IDS_TOTAL)) and hand-named ids
    (IDS_NAME = N, or a constant handed to LoadString by name).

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
ROW = re.compile(r'^\{(\d+), (\w+), "((?:[^"\\]|\\.)*)"\},\s*$')
ID_NAME = re.compile(r"^IDS_[A-Z0-9]+(?:_[A-Z0-9]+)*$")
IDENT = r"[A-Za-z_]\w*"
# A function head: name(params) [const] [noexcept] [-> type] {
FUNC_HEAD = re.compile(r"\b(" + IDENT + r")\s*\(([^()]*)\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>&*\s]+)?\{")
NAMED_ID = re.compile(r"\b(IDS_\w+)\s*=\s*(\d+)\b")
CONSTANT = re.compile(r"\b(" + IDENT + r")\s*=\s*(\d+)\b")
INT_LITERAL = re.compile(r"^\d+[uU]?$")
INTEGER_TYPE = re.compile(r"^(?:const\s+)?(?:unsigned(?:\s+int)?|unsigned\s+long|int|long|UINT|DWORD|size_t|u?int(?:16|32|64)_t)$")
MANY = 1 << 30  # the parameter count of a variadic function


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


def param_is_integer(params, index):
    """Whether parameter index of a parameter list has an integer type (a
    string id cannot be a pointer, a reference or a class)."""
    p = split_args(params)[index].split("=")[0].strip()
    kind = re.sub(r"\s*" + IDENT + r"$", "", p)
    return INTEGER_TYPE.match(kind) is not None


def arg_count(args):
    return 0 if not args.strip() else len(split_args(args))


def id_indices(entries, count, member_call=False):
    """The argument indices that hold a string id in a call with count
    arguments of a helper with these (index, parameter count, member)
    entries: a name may belong to several functions (a free function and a
    member of some class) whose ids sit at different places. A call through
    an object (x.f(), x->f()) calls only a member."""
    return sorted({index for index, params, member in entries
                   if index < count <= params and (member or not member_call)})


def class_ranges(text):
    """(start, end) of the body of every class or struct of a file."""
    ranges = []
    for m in re.finditer(r"\b(?:class|struct)\s+" + IDENT + r"\b[^;{}()]*\{", text):
        end = matching(text, m.end() - 1, "{", "}")
        ranges.append((m.end(), end if end >= 0 else len(text)))
    return ranges


def arg_values(arg):
    """The id expressions an argument can take: the branches of a ternary,
    or the argument itself."""
    if "?" in arg:
        branches = split_args(re.sub(r"(?<!:):(?!:)", ",", arg.split("?", 1)[1], count=1))
        return [b.strip("() ") for b in branches]
    return [arg.strip("() ")]


class Source:
    def __init__(self, path, root):
        self.path = path
        self.rel = path.relative_to(root).as_posix()
        self.text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))

    def line_of(self, index):
        return self.text.count("\n", 0, index) + 1


def find_calls(src, name, members=False):
    """(argument list text, index) of every call of name in src; with
    members, calls of a member function of that name (x.name(), x->name())
    too."""
    for m in re.finditer((r"(?<!\w)" if members else r"(?<![\w.>])") + re.escape(name) + r"\s*\(", src.text):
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


def find_wrappers(sources, known=None):
    """Functions that pass one of their integer parameters on as a string id:
    {scope: {name: {(parameter index, parameter count, member)}}}; scope is
    a file's path for functions private to it (static or in an anonymous
    namespace) and "" (every file) for the others; member: a member function
    of a class. A call inside a body counts whether it calls a free function
    or, through an object, a member (ctx->sink->Ask(id)). Found again until
    nothing new appears, so that helpers of helpers count. known: the
    helpers already found in other sources (the same form); not changed."""
    known = {"": {"LoadString": {(0, 1, False)}}} if known is None else \
        {k: {n: set(e) for n, e in v.items()} for k, v in known.items()}
    hidden = {src.rel: private_ranges(src.text) for src in sources}
    namespaces = {m.group(1) for src in sources for m in re.finditer(r"\bnamespace\s+(" + IDENT + ")", src.text)}
    heads = {}
    for src in sources:
        found = []
        classes = class_ranges(src.text)
        for m in FUNC_HEAD.finditer(src.text):
            name = m.group(1)
            if name in ("if", "for", "while", "switch", "return", "catch"):
                continue
            body_end = matching(src.text, m.end() - 1, "{", "}")
            if body_end < 0:
                continue
            private = any(a <= m.start() < b for a, b in hidden[src.rel]) or re.search(
                r"\bstatic\s[^;{}]*$", src.text[max(0, m.start() - 80):m.start()])
            owner = re.search(r"(" + IDENT + r")\s*::\s*$", src.text[max(0, m.start() - 120):m.start()])
            member = (owner.group(1) not in namespaces) if owner else any(a <= m.start() < b for a, b in classes)
            params = m.group(2)
            count = MANY if "..." in params else arg_count(params)
            body = _Body(src.text[m.end():body_end])
            called = set(re.findall(r"(" + IDENT + r")\s*\(", body.text))
            found.append((name, src.rel if private else "", params, param_names(params), count, member, body, called))
        heads[src.rel] = found
    changed = True
    while changed:
        changed = False
        for src in sources:
            visible = visible_wrappers(known, src.rel)
            for name, scope, params, names, count, member, body, called in heads[src.rel]:
                for callee in called & visible.keys():
                    for args, at in find_calls(body, callee, members=True):
                        parts = split_args(args)
                        through_object = re.search(r"(?:\.|->)\s*$", body.text[max(0, at - 4):at]) is not None
                        for index in id_indices(visible[callee], arg_count(args), through_object):
                            arg = parts[index]
                            if not arg or arg not in names or not param_is_integer(params, names.index(arg)):
                                continue
                            entry = (names.index(arg), count, member)
                            entries = known.setdefault(scope, {}).setdefault(name, set())
                            if entry not in entries:
                                entries.add(entry)
                                visible.setdefault(name, set()).add(entry)
                                changed = True
    return known


def visible_wrappers(known, rel):
    """{name: entries} of the helpers a file sees: every file's and its own."""
    visible = {n: set(e) for n, e in known[""].items()}
    for n, e in known.get(rel, {}).items():
        visible.setdefault(n, set()).update(e)
    return visible


class _Body:
    def __init__(self, text):
        self.text = text


def read_table(inc):
    """({id: (text, line)}, {name: id}, faults) of the table file."""
    rows = collections.OrderedDict()
    names = {}
    faults = []
    for lineno, line in enumerate(inc.read_text(encoding="utf-8").splitlines(), 1):
        stripped = line.strip()
        if not stripped or stripped.startswith("//"):
            continue
        m = ROW.match(stripped)
        if not m:
            faults.append("%s:%d: not a table row: %s" % (inc.name, lineno, stripped))
            continue
        sid, name, text = int(m.group(1)), m.group(2), m.group(3)
        if not ID_NAME.match(name):
            faults.append("%s:%d: id %d: %s is not a name of IDS_ and upper-case words" % (inc.name, lineno, sid, name))
        elif name in names:
            faults.append("%s:%d: name %s is given to ids %d and %d" % (inc.name, lineno, name, names[name], sid))
        else:
            names[name] = sid
        if sid in rows:
            if rows[sid][0] == text:
                faults.append("%s:%d: id %d is listed twice" % (inc.name, lineno, sid))
            else:
                faults.append("%s:%d: id %d has two texts: %r (line %d) and %r"
                              % (inc.name, lineno, sid, rows[sid][0], rows[sid][1], text))
            continue
        rows[sid] = (text, lineno)
    return rows, names, faults


def id_of_argument(value):
    """The literal number (int) or the identifier (str) an id argument is,
    or None for any other expression."""
    value = re.sub(r"^static_cast<\w+>\((.*)\)$", r"\1", value).strip("() ")
    if INT_LITERAL.match(value):
        return int(value.rstrip("uU"))
    if re.fullmatch(r"(?:\w+::)*" + IDENT, value):
        return value.split("::")[-1]
    return None


def used_ids(sources, names=None):
    """{id: first place} for every string id the code looks up, and
    {name: first place} for every IDS_ name it looks up that names no row.
    names: {IDS_NAME: id} of the table."""
    names = names or {}
    unknown = {}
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
        for name, entries in visible_wrappers(wrappers, src.rel).items():
            for args, at in find_calls(src, name):
                parts = split_args(args)
                for value in [v for index in id_indices(entries, arg_count(args)) for v in arg_values(parts[index])]:
                    short = id_of_argument(value)
                    if isinstance(short, int):
                        note(short, src, at)
                    elif short is not None:
                        if short in local_constants[src.rel]:
                            note(local_constants[src.rel][short], src, at)
                        elif len(constants.get(short, ())) == 1:
                            note(next(iter(constants[short])), src, at)
                        elif short in names:
                            note(names[short], src, at)
                        elif ID_NAME.match(short):
                            unknown.setdefault(short, "%s:%d" % (src.rel, src.line_of(at)))
        for m in NAMED_ID.finditer(src.text):
            note(int(m.group(2)), src, m.start())
    return used, unknown


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parents[2])
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args()
    root = a.root.resolve()
    inc = root / "src" / "res" / "StringTable.inc"
    table, names, faults = read_table(inc)
    sources = [Source(p, root) for p in sorted((root / "src").rglob("*")) if p.suffix in SOURCE_SUFFIXES]
    used, unknown = used_ids(sources, names)
    if a.list:
        for sid in sorted(used):
            print("%d\t%s" % (sid, used[sid]))
    for sid in sorted(used):
        if sid not in table:
            faults.append("%s: string id %d is not in the table" % (used[sid], sid))
    for name in sorted(unknown):
        faults.append("%s: string id %s is not in the table" % (unknown[name], name))
    for f in faults:
        print(f)
    print("%d rows in the table, %d ids used by the code, %d faults" % (len(table), len(used), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
