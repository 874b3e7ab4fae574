#!/usr/bin/env python3
"""Regroup AppState's members into one record per subsystem.

Reads scripts/appstate-records.tsv (member -> record), rewrites every use of a
moved member in src/, tests/, bench/ and fuzz/ (`x.m_member` -> `x.record.m_member`,
`x->m_member` -> `x->record.m_member`) and installs scripts/AppState.h.new over
src/app/AppState.h, adapted to the members the current header really has.

Which uses are rewritten:
  * A member name that no other class declares is rewritten wherever it follows
    `.` or `->` (string and character literals are left alone; comments are
    rewritten so that they keep naming the right member).
  * A shared name (the SaveRequest/FtpSettings members, which plain SaveRequest
    objects also have, and any name another class declares as well) is
    rewritten only where the expression before `.`/`->` denotes an AppState:
    a variable, member or parameter declared as AppState (or AppState&,
    AppState*, unique_ptr<AppState>) in the file or in the headers it includes,
    a call of a function that returns AppState&, or one of EXTRA_APPSTATE_BASES.
    Sites left alone are listed so that a human (or --fix-build) can judge them.

--fix-build DIR lets the compiler judge: it builds DIR (ninja -k 0), reads
"no member named" errors and adds (or takes away) the record at the reported
place, and repeats until the build has no such error left.

The header is adapted to the tree it meets: members the table lists but the
current AppState lacks are skipped (and left out of the new header), members
the table does not know stay at the top level of AppState with a warning,
members marked for removal that gained a use stay too, and forward
declarations, includes and glossary entries added since the baseline commit
are carried over. A second run on a regrouped tree does nothing (but
--fix-build still runs).

Usage:
  scripts/regroup-appstate.py [--root DIR] [--dry-run] [--baseline-header FILE]
                              [--fix-build BUILD_DIR [--targets T ...]] [--jobs N]
"""

import argparse
import os
import re
import subprocess
import sys
from collections import defaultdict

HEADER = "src/app/AppState.h"
# The commit whose AppState.h scripts/AppState.h.new was written from; changes made to the header
# since then are carried into the new header (or reported).
BASELINE_COMMIT = "f61fcb146d93b08c5ac511f50013ce2e0ed13748"
NEW_HEADER = "scripts/AppState.h.new"
TSV = "scripts/appstate-records.tsv"
TREES = ("src", "tests", "bench", "fuzz")
SOURCE_EXT = (".cpp", ".cc", ".cxx", ".h", ".hpp", ".inc")

# Members of AppState that stay at the top level in the new header.
TOP_LEVEL = {"m_log", "AddLog", "FlushLog", "AppState", "~AppState", "operator="}

# Expressions that denote an AppState but are not found by the declaration scan
# below (add here when a shared name is left alone at a site that is an AppState).
EXTRA_APPSTATE_BASES = set()

# Names that are never an AppState even where a declaration scan says so.
NOT_APPSTATE_BASES = {"this"}

# Special cases, recorded so that the next run does the same:
#  * SaveRequest and FtpSettings are base classes of SaveRecord (app.save), so a
#    `SaveRequest&` or `FtpSettings&` that was bound to an AppState must now be
#    bound to app.save. No such binding exists at the time of writing; the
#    compiler reports any that appear ("cannot convert/bind ... AppState").
#  * m_nSortColumn is also a member of CFileListModel and CEditList; their
#    own uses are unqualified and stay; `m_app.m_nSortColumn` is AppState's.
#  * m_nScanMode is also a member of FoundList (unqualified inside FoundList).
#  * m_log is also a member of a test helper (unqualified there); it stays at
#    the top level of AppState anyway.


def warn(msg):
    print("WARNING: " + msg)


def note(msg):
    print("note: " + msg)


# ---------------------------------------------------------------------------
# Records table

def read_records(root):
    records = {}       # member -> record ("-" = remove)
    bases = {}         # member -> base class it comes from
    order = []
    with open(os.path.join(root, TSV), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            cols = line.split("\t")
            if cols[0] == "member":
                continue
            if len(cols) < 2 or not re.fullmatch(r"m_\w+", cols[0]) or not re.fullmatch(r"-|\w+", cols[1]):
                sys.exit(f"{TSV}: bad line: {line!r}")
            if cols[0] in records:
                sys.exit(f"{TSV}: {cols[0]} listed twice")
            records[cols[0]] = cols[1]
            order.append(cols[0])
            if len(cols) > 2 and cols[2].startswith("base:"):
                bases[cols[0]] = cols[2][5:]
    return records, bases, order


# ---------------------------------------------------------------------------
# Light C++ scanning

def code_mask(text):
    """Per character: 'c' code, 's' string/char literal, 'm' comment."""
    mask = bytearray(b"c" * len(text))
    i, n = 0, len(text)
    while i < n:
        ch = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            mask[i:j] = b"m" * (j - i)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            mask[i:j] = b"m" * (j - i)
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                           or text[i - 1] in "uUL8"):
            m = re.match(r'R"([^()\\\s]{0,16})\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            mask[i:j] = b"s" * (j - i)
            i = j
        elif ch in "\"'":
            # a digit separator (1'000) is not a literal
            if ch == "'" and i > 0 and text[i - 1].isalnum() and text[i - 1] not in "uUL8":
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != ch and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            mask[i:j] = b"s" * (j - i)
            i = j
        else:
            i += 1
    return mask


def strip_comments(text):
    mask = code_mask(text)
    return "".join(c if mask[i] != ord("m") or c == "\n" else " " for i, c in enumerate(text))


IDENT = re.compile(r"[A-Za-z_]\w*")


def base_key(text, pos):
    """Key of the expression that ends just before pos (the '.' or '->'):
    'name' for an identifier, 'name()' for a call, '*' when unknown."""
    i = pos - 1
    while i >= 0 and text[i] in " \t\r\n":
        i -= 1
    if i < 0:
        return "*"
    if text[i] == ")":
        depth = 0
        while i >= 0:
            if text[i] == ")":
                depth += 1
            elif text[i] == "(":
                depth -= 1
                if depth == 0:
                    break
            i -= 1
        i -= 1
        while i >= 0 and text[i] in " \t":
            i -= 1
        j = i + 1
        while i >= 0 and (text[i].isalnum() or text[i] == "_"):
            i -= 1
        name = text[i + 1:j]
        return name + "()" if name else "*"
    if text[i] == "]":
        return "*"
    j = i + 1
    while i >= 0 and (text[i].isalnum() or text[i] == "_"):
        i -= 1
    name = text[i + 1:j]
    return name if name and not name[0].isdigit() else "*"


# Declarations that make an identifier (or a call) denote an AppState.
APPSTATE_DECL = re.compile(
    r"\b(?:const\s+)?AppState\s*(?:const\s*)?(?:&&?|\*)?\s*(?:const\s*)?(?:\*\s*)?([A-Za-z_]\w*)\s*(\(|[;,)=\[{])")
APPSTATE_PTR_DECL = re.compile(
    r"\b(?:std::)?(?:unique_ptr|shared_ptr|optional|reference_wrapper)<\s*(?:const\s+)?AppState\s*>\s*&?\s*([A-Za-z_]\w*)")
CLASS_DECL = r"\b(?:const\s+)?CLS\s*(?:const\s*)?(?:&&?|\*)?\s*([A-Za-z_]\w*)\s*[;,)=\[{(]"


class Tree:
    def __init__(self, root):
        self.root = root
        self.files = []
        for top in TREES:
            for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
                dirnames[:] = sorted(d for d in dirnames if d != "__pycache__" and not d.startswith("build"))
                for name in sorted(filenames):
                    if name.endswith(SOURCE_EXT):
                        self.files.append(os.path.relpath(os.path.join(dirpath, name), root))
        self.text = {}
        for rel in self.files:
            with open(os.path.join(root, rel), encoding="utf-8", errors="surrogateescape") as f:
                self.text[rel] = f.read()
        self._includes = {}
        self._decl_cache = {}

    def includes(self, rel):
        if rel in self._includes:
            return self._includes[rel]
        out = []
        for m in re.finditer(r'^\s*#\s*include\s*"([^"]+)"', self.text.get(rel, ""), re.M):
            inc = m.group(1)
            for cand in (os.path.join(os.path.dirname(rel), inc), os.path.join("src", inc), os.path.join("tests", inc),
                         os.path.join("bench", inc), os.path.join("fuzz", inc), inc):
                cand = os.path.normpath(cand)
                if cand in self.text:
                    out.append(cand)
                    break
        self._includes[rel] = out
        return out

    def closure(self, rel):
        seen, stack = [], [rel]
        while stack:
            f = stack.pop()
            if f in seen:
                continue
            seen.append(f)
            stack.extend(self.includes(f))
        # a .cpp also sees the members of its own header's class
        stem = os.path.splitext(rel)[0]
        for ext in (".h", ".hpp"):
            if stem + ext in self.text and stem + ext not in seen:
                seen.append(stem + ext)
        return seen

    def declared(self, rel, kind):
        key = (rel, kind)
        if key not in self._decl_cache:
            text = strip_comments(self.text.get(rel, ""))
            names = set()
            if kind == "AppState":
                for m in APPSTATE_DECL.finditer(text):
                    names.add(m.group(1) + "()" if m.group(2) == "(" else m.group(1))
                for m in APPSTATE_PTR_DECL.finditer(text):
                    names.add(m.group(1))
            else:
                for m in re.finditer(CLASS_DECL.replace("CLS", kind), text):
                    names.add(m.group(1))
            names -= {"operator"}
            self._decl_cache[key] = names
        return self._decl_cache[key]


def other_declarations(tree, names):
    """Names that some class other than AppState also declares (unqualified declarations)."""
    found = defaultdict(set)
    pat = re.compile(r"(?<![\w.>])(" + "|".join(sorted(names)) + r")\b\s*(\[[^\]]*\])?\s*(=[^=]|\{|;|,)")
    for rel, text in tree.text.items():
        if rel == HEADER:
            continue
        code = strip_comments(text)
        for m in pat.finditer(code):
            pre = code[:m.start()].rstrip()
            if pre.endswith(".") or pre.endswith("->") or pre.endswith("::"):
                continue
            line_start = code.rfind("\n", 0, m.start()) + 1
            line = code[line_start:m.start()]
            # an assignment inside a function body (`m_x = ...;`) is a use, not a declaration
            if not re.search(r"[\w>\]*&]\s*$", line) or re.search(r"\b(return|if|while|case)\b", line):
                continue
            if re.fullmatch(r"\s*", line):
                continue
            found[m.group(1)].add(rel)
    return found


# ---------------------------------------------------------------------------
# Header handling

def struct_body(text, name):
    m = re.search(r"\bstruct\s+" + name + r"\b[^;{]*\{", text)
    if not m:
        return None
    i, depth = m.end(), 1
    while i < len(text) and depth:
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
        i += 1
    return m.start(), m.end(), i - 1  # start of 'struct', start of body, index of closing '}'


def body_items(body):
    """Split a struct body into items: (name, text with its leading comments)."""
    items, buf, comments, depth = [], "", "", 0
    lines = body.split("\n")
    for line in lines:
        stripped = line.strip()
        if depth == 0 and not buf and (stripped.startswith("//") or not stripped):
            comments = comments + line + "\n" if stripped.startswith("//") else ""
            continue
        buf += line + "\n"
        code = strip_comments(line)
        depth += code.count("{") - code.count("}")
        code_all = strip_comments(buf).strip()
        if depth == 0 and (code_all.endswith(";") or code_all.endswith("}")):
            decl = re.sub(r"\s+", " ", code_all)
            m = re.search(r"(~?\b[A-Za-z_]\w*|operator\s*\S+?)\s*\(", decl)
            n = re.search(r"\b([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*(=|\{|;)", decl)
            if n and (not m or n.start() < m.start()):
                name = n.group(1)
            elif m:
                name = m.group(1).replace(" ", "")
            else:
                name = decl
            if re.match(r"(public|private|protected)\s*:", decl):
                name = None
            items.append((name, comments + buf))
            buf, comments = "", ""
    return items


def appstate_items(header_text):
    """Members (and methods) of AppState and of its base classes, by name."""
    span = struct_body(header_text, "AppState")
    if not span:
        sys.exit(f"{HEADER}: struct AppState not found")
    items = [it for it in body_items(header_text[span[1]:span[2]]) if it[0]]
    head = header_text[span[0]:span[1]]
    m = re.search(r"AppState\s*:\s*([^{]+)\{", head)
    base_names = [b.strip().split()[-1] for b in m.group(1).split(",")] if m else []
    for base in base_names:
        bspan = struct_body(header_text, base)
        if bspan:
            items += [(n, t) for n, t in body_items(header_text[bspan[1]:bspan[2]]) if n]
    return items, base_names


def build_header(root, current, records, tree, baseline):
    """The new header text, adapted to the current header's members."""
    with open(os.path.join(root, NEW_HEADER), encoding="utf-8") as f:
        new = f.read()
    items, _ = appstate_items(current)
    current_names = [n for n, _ in items]
    listed = set(records)
    unknown = [(n, t) for n, t in items if n not in listed and n not in TOP_LEVEL]
    missing = [n for n in records if n not in current_names]
    kept_removed = []
    for n, t in items:
        if records.get(n) == "-" and uses_of(tree, n):
            kept_removed.append((n, t))

    # Drop declarations of members the current header no longer has.
    for n in missing:
        pat = re.compile(r"^[^\n/]*\b" + re.escape(n) + r"\b\s*(\[[^\]]*\])?\s*(=[^\n]*|\{[^\n]*|;[^\n]*)\n", re.M)
        new, count = pat.subn("", new, count=1)
        if count:
            note(f"{n}: not in the current AppState; its declaration was left out of the new header")
        else:
            note(f"{n}: not in the current AppState (nothing to remove from the new header)")
        # glossary lines naming it go too
        new = re.sub(r"^//[^\n]*\b(\w+\.)?" + re.escape(n) + r"\b[^\n]*\n", "", new, flags=re.M)

    # Members the table does not know, and removed members that gained a use, stay at the top level.
    extra = unknown + kept_removed
    # Their bodies (inline methods) name moved members without an object: give them the record.
    moved = {m: r for m, r in records.items() if r != "-" and m in current_names}
    if moved:
        unqualified = re.compile(r"(?<![\w.>:])(" + "|".join(sorted(moved, key=len, reverse=True)) + r")\b")
        extra = [(n, unqualified.sub(lambda m: moved[m.group(1)] + "." + m.group(1), t)) for n, t in extra]
    if extra:
        block = "\n    // Members not yet placed in a record (regroup-appstate.py kept them here; place them).\n"
        block += "".join(t if t.endswith("\n") else t + "\n" for _, t in extra)
        span = struct_body(new, "AppState")
        new = new[:span[2]].rstrip(" ") + block.rstrip("\n") + "\n" + new[span[2]:]
        if unknown:
            warn("members of the current AppState that scripts/appstate-records.tsv does not list stay at the top "
                 "level: " + ", ".join(n for n, _ in unknown))
        for n, _ in kept_removed:
            warn(f"{n} is marked for removal but is used now; it stays at the top level")

    # Forward declarations of the current header that the members kept at the top level need.
    added, dropped = [], []
    extra_text = "".join(t for _, t in extra)
    for m in re.finditer(r"^(struct|class)\s+(\w+);[^\n]*$", current, re.M):
        if re.search(r"\b(struct|class)\s+" + m.group(2) + r"\b", new):
            continue
        (added if re.search(r"\b" + m.group(2) + r"\b", extra_text) else dropped).append(m.group(0))
    if added:
        anchor = "class Settings;"
        pos = new.find(anchor)
        pos = new.find("\n", pos) + 1 if pos >= 0 else new.find("namespace morvane {\n") + len("namespace morvane {\n")
        new = new[:pos] + "\n".join(added) + "\n" + new[pos:]
        note("forward declarations carried over from the current header: " + ", ".join(a.split()[1] for a in added))
    if dropped:
        note("forward declarations of the current header that nothing in the new AppState uses (left out): "
             + ", ".join(a.split()[1].rstrip(";") for a in dropped))
    for m in re.finditer(r'^#include [<"][^>"]+[>"]', current, re.M):
        if m.group(0) not in new:
            pos = new.find('#include "app/RunLog.h"')
            pos = new.find("\n", pos) + 1
            new = new[:pos] + m.group(0) + "\n" + new[pos:]
            note("include carried over from the current header: " + m.group(0))

    # Forward declarations nothing refers to any more (their members went away).
    for m in list(re.finditer(r"^(struct|class)\s+(\w+);[^\n]*\n", new, re.M)):
        name = m.group(2)
        if len(re.findall(r"\b" + name + r"\b", strip_comments(new))) == 1:
            new = new.replace(m.group(0), "", 1)
            note(f"forward declaration of {name} dropped (nothing in AppState uses it)")

    # Types the new header defines that the current header no longer defines (moved to another header).
    span = struct_body(new, "AppState")
    record_types = set(re.findall(r"^\s+(\w+)\s+\w+;", new[span[1]:span[2]], re.M))
    for m in list(re.finditer(r"((?:^//[^\n]*\n)*)^(?:struct|class|enum(?: class)?)\s+(\w+)\b[^;{]*\{.*?^\};?[^\n]*\n\n?",
                              new, re.M | re.S)):
        name = m.group(2)
        if name in record_types or name == "AppState":
            continue
        if not re.search(r"^(struct|class|enum(\s+class)?)\s+" + name + r"\b[^;]*\{", current, re.M):
            new = new.replace(m.group(0), "", 1)
            note(f"type {name} is no longer defined in the current header; left out of the new one "
                 "(check that its new header is included)")

    new = merge_glossary(current, new, records, moved, baseline)

    # Other types, functions or texts outside AppState that the current header added.
    cur_outside = outside_appstate(current)
    new_outside = outside_appstate(new)
    strange = [l for l in cur_outside if l not in new_outside and not re.match(r"(struct|class)\s+\w+;|#include", l)]
    if strange:
        warn("the current header has lines outside AppState that the new header lacks; carry them over by hand:\n    "
             + "\n    ".join(strange))
    return new, missing, unknown, kept_removed


def glossary_entries(text):
    """The glossary of a header's leading comment: list of (first member named, lines)."""
    lines = text.split("\n")
    try:
        start = next(i for i, l in enumerate(lines) if l.startswith("// Glossary:"))
    except StopIteration:
        return [], None, None
    i = start + 1
    while i < len(lines) and lines[i].startswith("//") and not lines[i].startswith("//   "):
        i += 1  # the glossary's own introduction
    body_start = i
    entries = []
    while i < len(lines) and lines[i].startswith("//"):
        line = lines[i]
        indent = len(line) - len(line[2:].lstrip()) - 2
        if entries and (indent > 3 or not line[2:].strip()):
            entries[-1][1].append(line)
        else:
            m = re.match(r"//\s+(?:\w+\.)?(m_\w+|[A-Z]\w+)", line)
            entries.append([m.group(1) if m else line, [line]])
        i += 1
    return entries, body_start, i


def normalise(lines, records):
    text = " ".join(l[2:] for l in lines)
    text = re.sub(r"\b(?:" + "|".join(sorted(set(records.values()) - {"-"})) + r")\.(?=m_)", "", text)
    text = re.sub(r"\b(app\.save|SaveRecord|AppState)\b", "", text)
    return re.sub(r"\s+", "", text)


def merge_glossary(current, new, records, moved, baseline):
    """Carries glossary entries the current header has changed or added (against the baseline
    header this script was written for) into the new header."""
    cur, _, _ = glossary_entries(current)
    mine, _, end = glossary_entries(new)
    if not cur or not mine:
        return new
    mine_norm = {normalise(lines, records) for _, lines in mine}
    mine_norm |= {normalise(lines, records) for _, lines in glossary_entries(baseline)[0]} if baseline else set()
    mine_by_key = {key: lines for key, lines in mine}
    removed = {m for m, r in records.items() if r == "-"}
    lines = new.split("\n")
    changed = []
    for key, cur_lines in cur:
        if normalise(cur_lines, records) in mine_norm or key in removed:
            continue
        # members named get their record, as elsewhere in the header
        fixed = [re.sub(r"(?<![\w.])(m_\w+)", lambda m: (moved[m.group(1)] + "." if m.group(1) in moved else "")
                        + m.group(1), l) for l in cur_lines]
        if key in mine_by_key:
            old = mine_by_key[key]
            at = next(i for i in range(len(lines)) if lines[i:i + len(old)] == old)
            lines[at:at + len(old)] = fixed
            end += len(fixed) - len(old)
            changed.append(key)
        else:
            lines[end:end] = fixed
            end += len(fixed)
            changed.append(key)
    if changed:
        warn("glossary entries changed or added in the current header were carried over (check their wording "
             "and place): " + ", ".join(changed))
    return "\n".join(lines)


def outside_appstate(text):
    span = struct_body(text, "AppState")
    rest = text[:span[0]] + text[span[2]:] if span else text
    rest = strip_comments(rest)
    return {l.strip() for l in rest.split("\n") if l.strip()}


def uses_of(tree, name):
    pat = re.compile(r"\b" + re.escape(name) + r"\b")
    return [rel for rel, t in tree.text.items() if rel != HEADER and pat.search(strip_comments(t))]


# ---------------------------------------------------------------------------
# Rewriting uses

def rewrite_tree(tree, moves, shared, dry_run):
    """moves: member -> record. Returns per-file counts and the shared sites left alone."""
    names = sorted(moves, key=len, reverse=True)
    if not names:
        return {}, []
    access = re.compile(r"(\.|->)(\s*)(" + "|".join(names) + r")\b")
    funcs = set()
    for rel in tree.files:
        funcs |= {n for n in tree.declared(rel, "AppState") if n.endswith("()")}
    counts, left, long_lines = {}, [], []
    for rel in tree.files:
        if rel == HEADER:
            continue
        text = tree.text[rel]
        if not access.search(text):
            continue
        mask = code_mask(text)
        visible = set(EXTRA_APPSTATE_BASES) | funcs
        others = set()
        for f in tree.closure(rel):
            visible |= tree.declared(f, "AppState")
            for cls in ("SaveRequest", "FtpSettings"):
                others |= tree.declared(f, cls)
        visible -= NOT_APPSTATE_BASES
        out, last, n = [], 0, 0
        for m in access.finditer(text):
            if mask[m.start()] == ord("s"):
                continue
            if m.start() > 0 and text[m.start() - 1] == "." and m.group(1) == ".":
                continue  # `..` (ellipsis) is no member access
            if mask[m.start()] == ord("m") and (m.group(2) or m.start() == 0
                                               or not re.match(r"[\w)\]]", text[m.start() - 1])):
                continue  # in a comment only `obj.m_x` is an access; `... lists. m_x` ends a sentence
            member = m.group(3)
            if member in shared:
                key = base_key(text, m.start())
                bare = key[:-2] if key.endswith("()") else key
                if key not in visible or (bare in others and key == bare):
                    if mask[m.start()] == ord("c"):
                        line = text.count("\n", 0, m.start()) + 1
                        left.append((rel, line, key, member, bare in others and key == bare))
                    continue
            out.append(text[last:m.start(3)])
            out.append(moves[member] + ".")
            last = m.start(3)
            n += 1
        if n:
            out.append(text[last:])
            tree.text[rel] = "".join(out)
            counts[rel] = n
            before = set(text.split("\n"))
            for i, line in enumerate(tree.text[rel].split("\n"), 1):
                if len(line) > 120 and line not in before:
                    long_lines.append((rel, i))
            if not dry_run:
                with open(os.path.join(tree.root, rel), "w", encoding="utf-8", errors="surrogateescape") as f:
                    f.write(tree.text[rel])
    return counts, left, long_lines


# ---------------------------------------------------------------------------
# Letting the compiler judge

ERR_MISSING = [
    re.compile(r"^(?P<file>[^:\n]+):(?P<line>\d+):(?P<col>\d+): error: '(?:const )?(?:struct |class )?morvane::AppState' "
               r"has no member named '(?P<member>m_\w+)'"),
    re.compile(r"^(?P<file>[^:\n]+):(?P<line>\d+):(?P<col>\d+): error: no member named '(?P<member>m_\w+)' in "
               r"'(?:const )?morvane::AppState'"),
    re.compile(r"^(?P<file>[^:\n]+):(?P<line>\d+):(?P<col>\d+): error: '(?P<member>m_\w+)' was not declared in this scope"),
    re.compile(r"^(?P<file>[^:\n]+):(?P<line>\d+):(?P<col>\d+): error: use of undeclared identifier '(?P<member>m_\w+)'"),
]
ERR_EXTRA = [
    re.compile(r"^(?P<file>[^:\n]+):(?P<line>\d+):(?P<col>\d+): error: '(?:const )?(?:struct |class )?(?P<cls>[\w:]+)' "
               r"has no member named '(?P<record>\w+)'"),
    re.compile(r"^(?P<file>[^:\n]+):(?P<line>\d+):(?P<col>\d+): error: no member named '(?P<record>\w+)' in "
               r"'(?:const )?(?P<cls>[\w:]+)'"),
]


def fix_with_compiler(root, build_dir, moves, jobs, dry_run, targets=()):
    records = set(moves.values())
    for round_no in range(1, 16):
        env = dict(os.environ, LC_ALL="C", LANG="C")  # plain quotes in the compilers' messages
        proc = subprocess.run(["ninja", "-C", build_dir, "-k", "0", "-j", str(jobs), *targets], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace", env=env)
        proc.stdout = re.sub("[\u2018\u2019]", "'", proc.stdout)
        if proc.returncode == 0:
            print(f"fix-build: round {round_no}: the build succeeds")
            return True
        edits = defaultdict(set)  # file -> {(line, col, action, name)}
        for raw in proc.stdout.split("\n"):
            for pat, action in [(p, "add") for p in ERR_MISSING] + [(p, "drop") for p in ERR_EXTRA]:
                m = pat.match(raw)
                if not m:
                    continue
                path = m.group("file")
                if not os.path.isabs(path):
                    path = os.path.join(build_dir, path)
                rel = os.path.relpath(os.path.realpath(path), os.path.realpath(root))
                if rel.startswith("..") or rel.split(os.sep)[0] not in TREES:
                    continue
                if action == "add" and m.group("member") in moves:
                    edits[rel].add((int(m.group("line")), int(m.group("col")), "add", m.group("member")))
                elif action == "drop" and m.group("record") in records and "AppState" not in m.group("cls"):
                    edits[rel].add((int(m.group("line")), int(m.group("col")), "drop", m.group("record")))
                break
        if not edits:
            tail = "\n".join(l for l in proc.stdout.split("\n") if " error: " in l)[:6000]
            print(f"fix-build: round {round_no}: the build fails with errors this script does not fix:\n{tail}")
            return False
        changed = 0
        for rel, sites in edits.items():
            path = os.path.join(root, rel)
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                lines = f.read().split("\n")
            for line_no, col, action, name in sorted(sites, reverse=True):
                line = lines[line_no - 1]
                if action == "add":
                    # the reported column is at the member; take the nearest use of the name not yet in a record
                    cands = [m.start() for m in re.finditer(r"(?<![\w.])" + name + r"\b", line)]
                    cands += [m.start(1) for m in re.finditer(r"(?:->|\.)\s*(" + name + r")\b", line)
                              if not line[:m.start()].endswith(moves[name])]
                    if not cands:
                        continue
                    pos = min(cands, key=lambda p: abs(p - (col - 1)))
                    lines[line_no - 1] = line[:pos] + moves[name] + "." + line[pos:]
                    print(f"fix-build: {rel}:{line_no}: {name} -> {moves[name]}.{name}")
                else:
                    cands = [m.start() for m in re.finditer(r"(?<![\w])" + name + r"\.(?=\s*m_)", line)]
                    if not cands:
                        continue
                    pos = min(cands, key=lambda p: abs(p - (col - 1)))
                    lines[line_no - 1] = line[:pos] + line[pos + len(name) + 1:]
                    print(f"fix-build: {rel}:{line_no}: {name}. taken away (not an AppState)")
                changed += 1
            if not dry_run:
                with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                    f.write("\n".join(lines))
        if not changed:
            print("fix-build: the reported sites could not be edited; stopping")
            return False
    return False


# ---------------------------------------------------------------------------

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", default=os.path.dirname(here), help="tree to rewrite (default: this checkout)")
    ap.add_argument("--dry-run", action="store_true", help="report what would change, write nothing")
    ap.add_argument("--fix-build", metavar="BUILD_DIR", help="configured build directory to let the compiler judge")
    ap.add_argument("--baseline-header", metavar="FILE",
                    help=f"AppState.h as of the baseline (default: git show {BASELINE_COMMIT[:7]}:{HEADER})")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--targets", nargs="*", default=[], help="ninja targets for --fix-build (default: all)")
    args = ap.parse_args()
    root = os.path.abspath(args.root)

    with open(os.path.join(root, HEADER), encoding="utf-8") as f:
        current = f.read()
    if "struct SourceRecord" in current and "SourceRecord source;" in current:
        print(f"{HEADER} already holds the records; nothing to do")
        if args.fix_build:
            records, _, _ = read_records(root)
            sys.exit(0 if fix_with_compiler(root, args.fix_build, {m: r for m, r in records.items() if r != "-"},
                                            args.jobs, args.dry_run, args.targets) else 1)
        return

    records, bases, _ = read_records(root)
    baseline = None
    if args.baseline_header:
        with open(args.baseline_header, encoding="utf-8") as f:
            baseline = f.read()
    else:
        proc = subprocess.run(["git", "-C", root, "show", f"{BASELINE_COMMIT}:{HEADER}"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
        if proc.returncode == 0:
            baseline = proc.stdout
        else:
            warn(f"the baseline header ({BASELINE_COMMIT[:7]}) is not available; every glossary entry that differs "
                 "from the new header's is carried over")
    tree = Tree(root)
    items, base_names = appstate_items(current)
    current_names = {n for n, _ in items}
    # Members moved: listed with a record and present in the current header.
    moves = {m: r for m, r in records.items() if r != "-" and m in current_names}
    for m, r in records.items():
        if m not in current_names:
            note(f"{m} ({'removal' if r == '-' else r}): not a member of the current AppState; skipped")

    # Names that other classes also declare need an AppState base to be rewritten.
    other = other_declarations(tree, set(moves))
    shared = set(bases) & set(moves)
    for name, files in sorted(other.items()):
        shared.add(name)
        note(f"{name} is also declared outside AppState ({', '.join(sorted(files)[:3])}); rewritten only on AppState "
             "expressions")
    for base in base_names:
        if base not in ("SaveRequest", "FtpSettings"):
            warn(f"AppState has a base class {base} that the table does not know; its members stay as they are")

    new_header, missing, unknown, kept_removed = build_header(root, current, records, tree, baseline)
    for n, _ in kept_removed:
        moves.pop(n, None)

    counts, left, long_lines = rewrite_tree(tree, moves, shared, args.dry_run)
    total = sum(counts.values())
    print(f"rewrote {total} uses in {len(counts)} files")
    for rel, n in sorted(counts.items()):
        print(f"  {rel}: {n}")
    plain = [site for site in left if site[4]]
    unsure = [site for site in left if not site[4]]
    if plain:
        print(f"left alone: {len(plain)} uses of shared names on expressions declared as SaveRequest/FtpSettings "
              f"in {len({s[0] for s in plain})} files")
    if unsure:
        print("shared member names left alone (the expression was not recognised as an AppState; "
              "the compiler or a human judges):")
        for rel, line, key, member, _ in unsure:
            print(f"  {rel}:{line}: {key} . {member}")

    if long_lines:
        print(f"rewritten lines now longer than 120 columns ({len(long_lines)}; wrap them by hand):")
        for rel, line in long_lines:
            print(f"  {rel}:{line}")

    if not args.dry_run:
        with open(os.path.join(root, HEADER), "w", encoding="utf-8") as f:
            f.write(new_header)
        print(f"installed {NEW_HEADER} over {HEADER}")

    ok = True
    if args.fix_build:
        ok = fix_with_compiler(root, args.fix_build, moves, args.jobs, args.dry_run, args.targets)

    print("\nCheck by hand after this run:")
    print("  * build everything and run every test; compare the behaviour snapshot")
    print("  * members kept at the top level (listed above as WARNING): give each a record in the TSV and the header")
    print("  * comments in the header that name members the run left out (e.g. the order note in ScanRecord)")
    print("  * rewritten lines longer than 120 columns (listed above)")
    print("  * forward declarations/includes carried over, and any lines the WARNING lists outside AppState")
    print("  * a SaveRequest&/FtpSettings& once bound to an AppState must be bound to app.save")
    print("  * comments that name members without an object (`m_bAbort`) are not rewritten; names with an")
    print("    object (`app.m_bSetRaw`) are")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
