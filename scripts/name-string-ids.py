#!/usr/bin/env python3
"""Use the names of the string table instead of numbers at every string lookup.

The table src/res/StringTable.inc gives every row a name ({591, IDS_NAME,
"text"}); the build writes them to res/StringIds.h. This script rewrites the
C++ sources under src/ and tests/:

  * At every call that tests/res/check_strings.py recognises as a string
    lookup (LoadString(N) and the helpers that pass an id on to it, found
    from the code: Str, StringText, SaveStr, ...), a number that is the id
    argument, or a branch of a ternary there, becomes the row's name:
    LoadString(on ? 111 : 110) -> LoadString(on ? IDS_MARKED : IDS_TOTAL).
    A number that is not in the table, and any other expression, is left as
    it is and listed.
  * Hand-written id constants (`constexpr int IDS_X = N;`, and a constant
    `kName = N` that is handed to a lookup by name) are removed; their uses
    take the generated name (the same name where it is IDS_ already).
  * A file whose code then uses a generated name gets
    `#include "res/StringIds.h"` in its block of project includes.

Nothing else changes: numbers outside the id argument of a lookup, texts and
string literals stay. Running it again changes nothing.

  * A statement that a longer name takes over 120 columns is wrapped with
    clang-format (that statement only), when clang-format is installed;
    what is still too long is listed.

Usage: scripts/name-string-ids.py [--root DIR] [--dry-run] [--verbose] [--no-wrap]
  --root     the source tree (default: the folder above this script)
  --dry-run  report what would change, write nothing
  --verbose  list every rewritten call site
  --no-wrap  leave long lines as they are (they are listed)
Exit status 1 if the table cannot be read."""
import argparse
import collections
import importlib.util
import pathlib
import re
import shutil
import subprocess
import sys

TREES = ("src", "tests")
INCLUDE = "res/StringIds.h"
INCLUDE_LINE = '#include "%s"' % INCLUDE
COLUMNS = 120
# The layout of the sources, for wrapping the lines a longer name made too long.
CLANG_FORMAT_STYLE = "{BasedOnStyle: Google, IndentWidth: 4, ColumnLimit: 120, AccessModifierOffset: -4}"
INT_TYPES = r"(?:unsigned(?:\s+int)?|int|uint32_t|UINT|size_t)"
# A declaration of integer constants on lines of its own, with an optional
# trailing comment: constexpr unsigned kA = 1, kB = 2;
CONSTANT_DECL = re.compile(r"^[ \t]*((?:(?:inline|static)\s+)*constexpr\s+" + INT_TYPES + r"\s+)"
                           r"((?:[A-Za-z_]\w*\s*=\s*\d+[uU]?\s*,\s*)*[A-Za-z_]\w*\s*=\s*\d+[uU]?)"
                           r"\s*;[ \t]*(?://[^\n]*)?\n", re.M)
DECLARATOR = re.compile(r"([A-Za-z_]\w*)\s*=\s*(\d+)[uU]?")


def load_checker(root):
    path = root / "tests" / "res" / "check_strings.py"
    spec = importlib.util.spec_from_file_location("check_strings", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def arg_spans(text, start, end):
    """(start, end) of every top-level argument in text[start:end], the same
    split as the checker's split_args."""
    spans, depth, first = [], 0, start
    for i in range(start, end):
        c = text[i]
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            spans.append((first, i))
            first = i + 1
    spans.append((first, end))
    return spans


def value_spans(text, start, end):
    """(start, end) of each id expression of an argument: the two branches
    of a ternary, or the argument itself."""
    arg = text[start:end]
    q = arg.find("?")
    if q < 0:
        return [(start, end)]
    m = re.search(r"(?<!:):(?!:)", arg[q + 1:])
    if not m:
        return [(start, end)]
    colon = start + q + 1 + m.start()
    return [(start + q + 1, colon), (colon + 1, end)]


class Edits:
    """Replacements of one file, applied from the end so offsets hold."""

    def __init__(self):
        self.items = {}

    def add(self, start, end, text):
        self.items[(start, end)] = text

    def apply(self, text):
        for (start, end), new in sorted(self.items.items(), reverse=True):
            text = text[:start] + new + text[end:]
        return text


class Rewriter:
    def __init__(self, root, verbose, wrap):
        self.root = root
        self.verbose = verbose
        self.wrap = wrap
        self.cs = load_checker(root)
        _, self.names, faults = self.cs.read_table(root / "src" / "res" / "StringTable.inc")
        if faults or not self.names:
            raise SystemExit("the string table has faults or no names:\n  " + "\n  ".join(faults or ["(no rows)"]))
        self.name_of = {sid: name for name, sid in self.names.items()}
        self.sources = []
        for tree in TREES:
            base = root / tree
            if base.is_dir():
                self.sources += [self.cs.Source(p, root) for p in sorted(base.rglob("*"))
                                 if p.suffix in self.cs.SOURCE_SUFFIXES and p.is_file()]
        self.sources_by_rel = {s.rel: s for s in self.sources}
        # Bytes that are not UTF-8 survive the round trip; offsets into the
        # text without comments are offsets into the file's text.
        self.raw = {s.rel: (root / s.rel).read_text(encoding="utf-8", errors="surrogateescape") for s in self.sources}
        for s in self.sources:
            s.text = self.cs.strip_comments(self.raw[s.rel])
        self.edits = collections.defaultdict(Edits)
        self.rewritten = []      # (place, old, new)
        self.left = []           # (place, argument, why) of id arguments left alone
        self.expressions = []    # (file, start, end, place) of id arguments that are other expressions
        self.computed = []       # (place, argument) of ids computed from a name (first id + offset)
        self.long_lines = []     # places the rewrite took over 120 columns
        self.constants = []      # what happened to each hand-named constant
        self.handed_uses = collections.defaultdict(set)  # constant name -> (file, offset) of its uses as an id
        self.includes = []

    # ---- where lookups are ----
    def wrappers(self):
        """{file: {helper name: entries}} visible in each file (entries as
        the checker's find_wrappers gives them). Helpers found in src/ are
        seen everywhere; a test's own helpers only in its folder's tests,
        which include them."""
        src = [s for s in self.sources if s.rel.startswith("src/")]
        tests = [s for s in self.sources if not s.rel.startswith("src/")]
        known = self.cs.find_wrappers(src)
        visible = {s.rel: self.cs.visible_wrappers(known, s.rel) for s in src}
        by_folder = collections.defaultdict(list)
        for s in tests:
            by_folder[s.rel.rsplit("/", 1)[0]].append(s)
        for files in by_folder.values():
            found = self.cs.find_wrappers(files, known)
            visible.update({s.rel: self.cs.visible_wrappers(found, s.rel) for s in files})
        return visible

    def calls(self, src, name):
        """(callee start, open paren, close paren) of every call of name."""
        for args, at in self.cs.find_calls(src, name):
            open_index = src.text.index("(", at)
            yield at, open_index, open_index + 1 + len(args)

    def constant_values(self):
        """{file: {name: value}} of the integer constants each file defines,
        and {name: set of values} over all files."""
        local, every = {}, collections.defaultdict(set)
        for s in self.sources:
            mine = {}
            for m in self.cs.CONSTANT.finditer(s.text):
                mine.setdefault(m.group(1), int(m.group(2)))
                every[m.group(1)].add(int(m.group(2)))
            local[s.rel] = mine
        return local, every

    # ---- the rewrite ----
    def rewrite_call_sites(self):
        visible = self.wrappers()
        local, every = self.constant_values()
        named_constants = {}  # (defining scope, name) -> value, constants handed to lookups
        for s in self.sources:
            for helper, entries in visible[s.rel].items():
                for at, open_index, close in self.calls(s, helper):
                    spans = arg_spans(s.text, open_index + 1, close)
                    count = self.cs.arg_count(s.text[open_index + 1:close])
                    qualifier = re.search(r"((?:::)?(?:\w+::)+)$", s.text[max(0, at - 80):at])
                    prefix = "morvane::" if qualifier and re.match(r"(?:::)?morvane::", qualifier.group(1)) else ""
                    for index in self.cs.id_indices(entries, count):
                        for vs, ve in value_spans(s.text, *spans[index]):
                            self.rewrite_value(s, vs, ve, prefix, local, every, named_constants)
        # An expression holding numbers is listed unless each of them is the id
        # of a lookup inside it (ConsoleMessage(this, Str(318), ...)).
        for rel, vs, ve, place in self.expressions:
            text = self.sources_by_rel[rel].text
            numbers = [m for m in re.finditer(r"(?<![\w.])\d+[uU]?(?![\w.])", text[vs:ve])]
            named = self.edits[rel].items
            if any((vs + m.start(), vs + m.end()) not in named for m in numbers):
                self.left.append((place, " ".join(text[vs:ve].split()), "an expression"))
        return named_constants

    def rewrite_value(self, s, vs, ve, prefix, local, every, named_constants):
        value = s.text[vs:ve]
        what = self.cs.id_of_argument(value)
        place = "%s:%d" % (s.rel, s.line_of(vs))
        if isinstance(what, int):
            number = re.search(r"(?<![\w.])\d+[uU]?(?![\w.])", value)
            if what in self.name_of and number:
                new = prefix + self.name_of[what]
                self.edits[s.rel].add(vs + number.start(), vs + number.end(), new)
                self.rewritten.append((place, number.group(0), new))
            else:
                self.left.append((place, value.strip(), "not in the table"))
        elif isinstance(what, str):
            if what in self.names:
                return  # named already
            use = re.search(r"\b%s\b" % re.escape(what), value)
            self.handed_uses[what].add((s.rel, vs + use.start()))
            if what in local[s.rel]:
                named_constants.setdefault((s.rel, what), local[s.rel][what])
            elif len(every.get(what, ())) == 1:
                named_constants.setdefault(("", what), next(iter(every[what])))
        elif re.search(r"(?<![\w.])\d+(?![\w.])", value):
            self.expressions.append((s.rel, vs, ve, place))
        elif re.search(r"\w\s*[-+]\s*\w", value):
            self.computed.append((place, " ".join(value.split())))

    def rewrite_constants(self, handed):
        """Removes the hand-written definitions of string id constants and
        renames their uses to the generated names."""
        decls = []  # (file, match, [(name, value)])
        defs = collections.defaultdict(list)  # name -> [(file, value)]
        for s in self.sources:
            for m in CONSTANT_DECL.finditer(self.raw[s.rel]):
                if s.text[m.start(2):m.end(2)] != m.group(2):
                    continue  # in a comment or a literal
                declarators = [(d.group(1), int(d.group(2))) for d in DECLARATOR.finditer(m.group(2))]
                decls.append((s, m, declarators))
                for name, value in declarators:
                    defs[name].append((s, value))
        for (scope, name), value in sorted(handed.items()):
            if name not in defs:
                self.left.append((scope or "(a header)", name, "an id constant not defined as `constexpr <int> %s = N;`"
                                  % name))
        replaced = {}  # name -> (generated name, files to rename in)
        for name, places in sorted(defs.items()):
            values = {value for _, value in places}
            is_named_id = self.cs.ID_NAME.match(name) is not None
            if not is_named_id and not any(n == name for _, n in handed):
                continue
            if len(values) != 1:
                self.constants.append("%s: defined with several values %s; left alone" % (name, sorted(values)))
                continue
            value = values.pop()
            if value not in self.name_of:
                self.constants.append("%s = %d: not in the table; left alone" % (name, value))
                continue
            new = self.name_of[value]
            if is_named_id and name != new and name in self.names:
                self.constants.append("%s = %d: the table gives this name to id %d; left alone"
                                      % (name, value, self.names[name]))
                continue
            private = all(not s.rel.endswith((".h", ".hpp")) for s, _ in places)
            files = [s for s, _ in places] if private else self.sources
            if not is_named_id:
                # A constant that is also used where no string is looked up
                # may be something else that happens to have the value.
                own = [(s.rel, m.start(2), m.end(2)) for s, m, d in decls if any(n == name for n, _ in d)]
                other = [(s, w.start()) for s in files for w in re.finditer(r"\b%s\b" % re.escape(name), s.text)
                         if (s.rel, w.start()) not in self.handed_uses[name]
                         and not any(rel == s.rel and a <= w.start() < b for rel, a, b in own)]
                if other:
                    s, at = other[0]
                    self.constants.append("%s = %d: also used where no string is looked up (%s:%d); left alone"
                                          % (name, value, s.rel, s.line_of(at)))
                    continue
            replaced[name] = (new, files)
            self.constants.append("%s = %d -> %s (definition removed in %s)"
                                  % (name, value, new, ", ".join(sorted({s.rel for s, _ in places}))))
        for s, m, declarators in decls:
            kept = [d for d in DECLARATOR.finditer(m.group(2)) if d.group(1) not in replaced]
            if len(kept) == len(declarators):
                continue
            if kept:
                self.edits[s.rel].add(m.start(2), m.end(2), ", ".join(d.group(0) for d in kept))
            else:
                self.edits[s.rel].add(m.start(), m.end(), "")
        for name, (new, files) in replaced.items():
            if name == new:
                continue
            for s in files:
                for w in re.finditer(r"(?<![\w.>])(?:(?:::)?\w+::)*\b%s\b" % re.escape(name), self.raw[s.rel]):
                    if any(a <= w.start() < b for a, b in self.edits[s.rel].items):
                        continue
                    qualified = "::" in w.group(0)
                    self.edits[s.rel].add(w.start(), w.end(), ("morvane::" if qualified else "") + new)

    def add_includes(self, texts):
        pattern = re.compile(r"\b(%s)\b" % "|".join(sorted(map(re.escape, self.names), key=len, reverse=True)))
        for rel, text in texts.items():
            if INCLUDE_LINE in text or rel == "src/res/StringTable.cpp":
                continue
            if not pattern.search(self.cs.strip_comments(text)):
                continue
            texts[rel] = insert_include(rel, text)
            self.includes.append(rel)

    def run(self, dry_run):
        handed = self.rewrite_call_sites()
        self.rewrite_constants(handed)
        texts = {rel: self.edits[rel].apply(t) if rel in self.edits else t for rel, t in self.raw.items()}
        for rel in texts:
            if rel in self.edits and texts[rel] != self.raw[rel]:
                texts[rel] = tidy_removed_paragraphs(self.raw[rel], texts[rel])
        self.add_includes(texts)
        changed = [rel for rel in texts if texts[rel] != self.raw[rel]]
        for rel in changed:
            if self.wrap:
                texts[rel] = wrap_long_lines(rel, self.raw[rel], texts[rel])
            self.long_lines += ["%s:%d" % (rel, n) for n in new_long_lines(self.raw[rel], texts[rel])]
        if not dry_run:
            for rel in changed:
                (self.root / rel).write_text(texts[rel], encoding="utf-8", errors="surrogateescape")
        return changed


def insert_include(rel, text):
    """text with INCLUDE_LINE among its project includes (sorted into the
    last block of "..." includes of the file's head), or in a block of its own
    after the last include."""
    lines = text.split("\n")
    head_end = 0
    for i, line in enumerate(lines):
        s = line.strip()
        if s == "" or s.startswith(("//", "/*", "*", "#")):
            head_end = i + 1
            continue
        break
    own = pathlib.PurePosixPath(rel).stem
    blocks, block = [], []
    for i in range(head_end):
        if lines[i].startswith('#include "'):
            block.append(i)
        elif block:
            blocks.append(block)
            block = []
    if block:
        blocks.append(block)
    blocks = [b for b in blocks if not (len(b) == 1 and b[0] == first_include(lines)
                                        and pathlib.PurePosixPath(include_path(lines[b[0]])).stem == own
                                        and not rel.endswith((".h", ".hpp")))]
    if blocks:
        block = blocks[-1]
        at = next((i for i in block if include_path(lines[i]) > INCLUDE), block[-1] + 1)
        lines.insert(at, INCLUDE_LINE)
        return "\n".join(lines)
    last = max((i for i in range(head_end) if lines[i].startswith("#include")), default=None)
    if last is None:
        last = next((i for i in range(head_end) if lines[i].startswith("#pragma once")), -1)
    lines[last + 1:last + 1] = ["", INCLUDE_LINE]
    return "\n".join(lines)


def new_long_lines(before, after):
    """Numbers of the lines of after over COLUMNS that before did not have."""
    old = set(before.split("\n"))
    return [n for n, line in enumerate(after.split("\n"), 1) if len(line) > COLUMNS and line not in old]


def wrap_long_lines(rel, before, after):
    """after with the statements the rewrite took over COLUMNS wrapped by
    clang-format (only those lines); after as it is without clang-format."""
    lines = new_long_lines(before, after)
    if not lines or not shutil.which("clang-format"):
        return after
    p = subprocess.run(["clang-format", "--style=" + CLANG_FORMAT_STYLE, "--assume-filename=" + rel] +
                       ["--lines=%d:%d" % (n, n) for n in lines],
                       input=after, capture_output=True, text=True, encoding="utf-8", errors="surrogateescape")
    return p.stdout if p.returncode == 0 and p.stdout else after


def first_include(lines):
    return next((i for i, line in enumerate(lines) if line.startswith("#include")), -1)


def include_path(line):
    m = re.match(r'#include "([^"]*)"', line)
    return m.group(1) if m else ""


def tidy_removed_paragraphs(before, after):
    """After definitions were removed: a paragraph (lines between blank
    lines) left with nothing but its heading comment goes too, and no two
    blank lines are left where there was none."""
    def paragraphs(text):
        out, cur = [], []
        for line in text.split("\n"):
            if line.strip():
                cur.append(line)
            else:
                out.append(cur)
                out.append(None)
                cur = []
        out.append(cur)
        return out

    old_code = collections.Counter(tuple(p) for p in paragraphs(before) if p)
    result = []
    for p in paragraphs(after):
        if p is None:
            result.append("")
            continue
        only_comments = p and all(line.strip().startswith("//") for line in p)
        if only_comments and old_code[tuple(p)] == 0:
            continue  # a heading whose definitions are gone
        result.extend(p)
    text = "\n".join(result)
    # Collapse blank runs the removal made; blank runs that were there stay.
    if "\n\n\n" not in before:
        while "\n\n\n" in text:
            text = text.replace("\n\n\n", "\n\n")
    return text


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parents[1])
    ap.add_argument("--dry-run", action="store_true")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--no-wrap", action="store_true")
    a = ap.parse_args()
    r = Rewriter(a.root.resolve(), a.verbose, not a.no_wrap)
    changed = r.run(a.dry_run)
    if a.verbose:
        for place, old, new in r.rewritten:
            print("rewritten %s: %s -> %s" % (place, old, new))
    for line in r.constants:
        print("constant %s" % line)
    for place, value, why in r.left:
        print("left alone %s: %s (%s)" % (place, value, why))
    for place, value in r.computed:
        print("computed id (no name to give) %s: %s" % (place, value))
    for rel in r.includes:
        print("include added: %s" % rel)
    for place in r.long_lines:
        print("over %d columns now (wrap by hand): %s" % (COLUMNS, place))
    print("%d call-site ids named, %d left alone, %d constants replaced, %d includes added, %d files %s"
          % (len(r.rewritten), len(r.left), sum("->" in c for c in r.constants), len(r.includes), len(changed),
             "would change" if a.dry_run else "changed"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
