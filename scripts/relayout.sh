#!/usr/bin/env bash
# Moves the sources into the two-world layout: core code (no Qt) in
# src/<area>/, screens (Qt Widgets) in src/gui/<area>/.
#
#   scripts/relayout.sh [--no-git] [--force] [--dry-run] [--fingerprints]
#
# Run once, from any folder, on a tree that configures. What goes where is
# read from the tree itself: a configure run lists the sources and links of
# every library (morvane_core_<x>, morvane_gui_<x>); each library has a
# destination folder (LIB_DEST below) and takes the files of its own folder
# there (a file it names from another folder stays put); headers follow the
# .cpp of the same name, and a header without Qt that core code includes
# stays in its core folder. Then every mention of a moved file (includes,
# comments, CMake, README, scripts) gets the new path; the CMakeLists.txt of
# the changed folders are written from the templates below, with the source
# and DEPENDS lists of the configure run; and the result is checked: every
# .cpp under src/ is named by exactly one CMakeLists.txt, src/CMakeLists.txt
# adds exactly the folders present, no core file includes Qt or a screen's
# header.
#
# Before it moves anything it stops (exit 2) when the tree holds something
# the templates do not know: a library without a destination, a .cpp in no
# library, or a replaced CMake file changed beyond its source and DEPENDS
# lists (a new comment or property, say: carry it into the template, then
# record the file's new fingerprint, printed by --fingerprints). --force
# moves anyway. --no-git moves with plain renames (a copy of the tree without
# .git); otherwise tracked files move with `git mv`, untracked ones with a
# rename. --dry-run prints the moves and stops.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
exec python3 - "$@" <<'PY'
import hashlib
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path.cwd()
SRC = ROOT / "src"
SELF = "scripts/relayout.sh"
args = set(sys.argv[1:])
unknown = args - {"--no-git", "--force", "--dry-run", "--fingerprints"}
if unknown:
    sys.exit(f"relayout: unknown option {' '.join(sorted(unknown))}")
USE_GIT = "--no-git" not in args and (ROOT / ".git").exists()
FORCE = "--force" in args
DRY = "--dry-run" in args

# Library (target name) -> folder under src/ that holds its sources.
LIB_DEST = {
    "morvane_core_platform": "platform",
    "morvane_core_res": "res",
    "morvane_core_app": "app",
    "morvane_core_device": "device",
    "morvane_core_remote": "remote",
    "morvane_core_scan": "scan",
    "morvane_core_signatures": "signatures",
    "morvane_core_raw": "engines/raw",
    "morvane_core_fat": "engines/fat",
    "morvane_core_exfat": "engines/exfat",
    "morvane_core_ntfs": "engines/ntfs",
    "morvane_core_engines": "engines",
    "morvane_core_save": "save",
    "morvane_core_update": "update",
    "morvane_gui_ui": "gui/ui",
    "morvane_gui_app": "gui/start",
    "morvane_gui_screens": "gui/start",
    "morvane_gui_console": "gui/console",
    "morvane_gui_consoleread": "gui/console",
    "morvane_gui_save": "gui/save",
    "morvane_gui_remote": "gui/remote",
    "morvane_gui_signatures": "gui/signatures",
    "morvane_gui_update": "gui/update",
}
# Folders whose files are split between several destinations.
SPLIT = ["app", "device", "scan", "engines/fat", "save", "signatures"]
# Folders that move as a whole.
WHOLE = {"ui": "gui/ui"}
# A header with no .cpp of its name: where a name pattern sends it (core
# destination, GUI destination when the header uses Qt).
NAME_RULES = [
    ("device", r"^(Agent|Remote|Firewall)", "remote", "gui/remote"),
    ("engines/fat", r"^Exfat", "engines/exfat", "engines/exfat"),
    ("app", r"^(AutoUpdater|UpdateThread)", "update", "gui/update"),
    ("app", r"^Update", "update", "gui/update"),
]
# Otherwise a header with Qt goes to its area's screens folder.
AREA_GUI = {"app": "gui/start", "device": "gui/remote", "scan": "gui/console", "save": "gui/save",
            "signatures": "gui/signatures"}
# A screens folder's core counterpart (where a shared header without Qt stays).
GUI_CORE = {"gui/start": "app", "gui/remote": "remote", "gui/console": "scan", "gui/save": "save",
            "gui/signatures": "signatures", "gui/update": "update", "gui/ui": "ui"}
# The CMake fragments and lists replaced by templates, with the fingerprint of
# what they held when the templates were written (see fingerprint()).
# The fragments move (history kept) to the CMakeLists.txt named here.
REPLACED = {
    "src/CMakeLists.txt": ("fe5ce4b73e9aa586", None),
    "src/app/CMakeLists.txt": ("988045786b3bd9ac", None),
    "src/app/screens.cmake": ("fff5f257bd4854c9", "src/gui/start/CMakeLists.txt"),
    "src/app/update.cmake": ("4a1638bda7c4bc32", "src/update/CMakeLists.txt"),
    "src/device/CMakeLists.txt": ("c92d068e34fd6fc4", None),
    "src/device/remote.cmake": ("f45dc61b45829530", "src/remote/CMakeLists.txt"),
    "src/scan/CMakeLists.txt": ("9fdec0d142b4e206", None),
    "src/scan/console.cmake": ("068ce3b760ff6914", "src/gui/console/CMakeLists.txt"),
    "src/engines/fat/CMakeLists.txt": ("caa01484729c15d6", None),
    "src/engines/fat/exfat.cmake": ("ed1e3f5eeb8f0927", "src/engines/exfat/CMakeLists.txt"),
    "src/save/CMakeLists.txt": ("5d274bcd05a49bbb", None),
    "src/save/dialogs.cmake": ("52d182c66cf7801e", "src/gui/save/CMakeLists.txt"),
    "src/signatures/CMakeLists.txt": ("8ada8ac704dfc2f6", None),
    "src/ui/CMakeLists.txt": ("5e330e94f8f3cbbf", "src/gui/ui/CMakeLists.txt"),
}

SRC_CMAKE = """\
# Core folders (no Qt) first, then the screens (src/gui, Qt Widgets). Each
# folder adds its own core or GUI libraries (cmake/MorvaneTargets.cmake); a
# folder may test for a library of a folder listed before it.
set(MORVANE_SRC_FOLDERS
  platform res app device remote scan signatures engines/raw engines/fat engines/exfat engines/ntfs engines
  save update)
foreach(folder IN LISTS MORVANE_SRC_FOLDERS)
  add_subdirectory(${folder})
endforeach()
if(MORVANE_BUILD_GUI)
  add_subdirectory(gui)
endif()

# The core libraries must form a graph without cycles.
include(${PROJECT_SOURCE_DIR}/cmake/MorvaneGraphCheck.cmake)
morvane_check_core_graph()

get_property(core_libs GLOBAL PROPERTY MORVANE_CORE_LIBS)
add_library(morvane_core INTERFACE)
target_link_libraries(morvane_core INTERFACE ${core_libs})

if(MORVANE_BUILD_GUI)
  get_property(gui_libs GLOBAL PROPERTY MORVANE_GUI_LIBS)
  add_library(morvane_gui INTERFACE)
  target_link_libraries(morvane_gui INTERFACE ${gui_libs} morvane_core Qt6::Widgets)

  add_executable(morvane main.cpp ProgramScreens.cpp)
  target_link_libraries(morvane PRIVATE morvane_gui)
  _morvane_common(morvane)
  install(TARGETS morvane)
endif()
"""

TEMPLATES = {
    "src/CMakeLists.txt": SRC_CMAKE,
    "src/app/CMakeLists.txt": """\
# The application state and what runs on it (core, no Qt): start-up, the
# drive list, the scan worker and the engines' sink (EngineHost, ScanWorker),
# the filter worker, the found list's filing and status line on the state
# (scan/FoundFiling.cpp) and the header lists' files
# (signatures/HeaderListApp.cpp). Above scan, signatures and device; the
# engines never link it.
morvane_add_core_library(app
  SOURCES @sources:morvane_core_app@
  DEPENDS @depends:morvane_core_app@)
""",
    "src/update/CMakeLists.txt": """\
# The update client: version check, download and its thread (core, no Qt).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
morvane_add_core_library(update
  SOURCES @sources:morvane_core_update@
  DEPENDS @depends:morvane_core_update@)
""",
    "src/device/CMakeLists.txt": """\
# Device layer and drive inventory (core, no Qt).
morvane_add_core_library(device
  SOURCES @sources:morvane_core_device@
  DEPENDS @depends:morvane_core_device@)
""",
    "src/remote/CMakeLists.txt": """\
# Remote recovery agent: wire format, client, the remote read hook and the
# firewall stand-in (core, no Qt).
morvane_add_core_library(remote
  SOURCES @sources:morvane_core_remote@
  DEPENDS @depends:morvane_core_remote@)
""",
    "src/scan/CMakeLists.txt": """\
# The found list, its views and marking, the scan sink, the engine table and
# the dispatch choice, filter and find logic (core, no Qt). The scan worker
# and FoundFiling.cpp run on the application state: they are built into the
# app library.
morvane_add_core_library(scan
  SOURCES @sources:morvane_core_scan@
  DEPENDS @depends:morvane_core_scan@)
""",
    "src/engines/fat/CMakeLists.txt": """\
# The FAT12/16/32 engine (core, no Qt).
morvane_add_core_library(fat
  SOURCES @sources:morvane_core_fat@
  DEPENDS @depends:morvane_core_fat@)
""",
    "src/engines/exfat/CMakeLists.txt": """\
# The exFAT engine (core, no Qt).
morvane_add_core_library(exfat
  SOURCES @sources:morvane_core_exfat@
  DEPENDS @depends:morvane_core_exfat@)
""",
    "src/save/CMakeLists.txt": """\
# Saving recovered data: the saving thread and its per-engine sources, the
# destinations (local folder, FTP), the ZIP writer, file times and the logic
# of the saving screens (core, no Qt).
morvane_add_core_library(save
  SOURCES @sources:morvane_core_save@
  DEPENDS @depends:morvane_core_save@)
""",
    "src/signatures/CMakeLists.txt": """\
# Signatures of raw recovery: header entries and lists, the signature file,
# and the format probes (core, no Qt). HeaderListApp.cpp (the lists' files on
# the application state) is built into the app library.
morvane_add_core_library(signatures
  SOURCES @sources:morvane_core_signatures@
  DEPENDS @depends:morvane_core_signatures@)
""",
    "src/gui/CMakeLists.txt": """\
# The screens (Qt Widgets), added only with MORVANE_BUILD_GUI. Each folder
# adds its morvane_gui_<x> libraries, which may use the core libraries and
# other screens' libraries.
set(MORVANE_GUI_FOLDERS ui start console save remote signatures update)
foreach(folder IN LISTS MORVANE_GUI_FOLDERS)
  add_subdirectory(${folder})
endforeach()
""",
    "src/gui/ui/CMakeLists.txt": """\
# The program's own controls, the skin and the message box.
morvane_add_gui_library(ui
  SOURCES @sources:morvane_gui_ui@
  DEPENDS @depends:morvane_gui_ui@)
""",
    "src/gui/start/CMakeLists.txt": """\
# The application object (app), and the start screen with its dialogs
# (screens): splash, skinned main window, feature bars and pages, option
# panel and task routing, About, Settings, log viewer.
morvane_add_gui_library(app
  SOURCES @sources:morvane_gui_app@
  DEPENDS @depends:morvane_gui_app@)

morvane_add_gui_library(screens
  SOURCES @sources:morvane_gui_screens@
  DEPENDS @depends:morvane_gui_screens@)

# Files shipped with the program (licence text, help pages), copied into
# the build tree so that the program finds them before it is installed.
set(MORVANE_SHARE_DIR ${CMAKE_BINARY_DIR}/share/vornhal)
configure_file(${PROJECT_SOURCE_DIR}/src/res/eula.dat ${MORVANE_SHARE_DIR}/eula.dat COPYONLY)
file(GLOB _morvane_help_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/res/help/*.html)
foreach(page IN LISTS _morvane_help_pages)
  get_filename_component(name ${page} NAME)
  configure_file(${page} ${MORVANE_SHARE_DIR}/help/${name} COPYONLY)
endforeach()
target_compile_definitions(morvane_gui_screens PRIVATE
  MORVANE_BUILD_SHARE_DIR="${MORVANE_SHARE_DIR}"
  MORVANE_INSTALL_SHARE_DIR="${CMAKE_INSTALL_PREFIX}/share/vornhal")
install(FILES ${PROJECT_SOURCE_DIR}/src/res/eula.dat DESTINATION share/vornhal)
install(FILES ${_morvane_help_pages} DESTINATION share/vornhal/help)
""",
    "src/gui/console/CMakeLists.txt": """\
# The screens of scanning and browsing results: the scan progress dialog, the
# recovery console with its views, list, filter, find, quick search and
# preview host, and the Drive and Photo Recovery pages. The start screen's
# library gives the hand-over (option panel, console hook, page factories),
# help pages, the log viewer and its save question.
morvane_add_gui_library(console
  SOURCES @sources:morvane_gui_console@
  DEPENDS @depends:morvane_gui_console@)

# The hex preview's reader over the savers' engine sources, apart so that
# the console itself does not need the savers.
morvane_add_gui_library(consoleread
  SOURCES @sources:morvane_gui_consoleread@
  DEPENDS @depends:morvane_gui_consoleread@)
""",
    "src/gui/save/CMakeLists.txt": """\
# The saving screens: destination dialogs, FTP settings and folder browser,
# save filter, the saving thread's prompts, the saving progress dialog and
# the Recover flow the console runs. Re-Connect of a remote source talks to
# the agent client (core_remote).
morvane_add_gui_library(save
  SOURCES @sources:morvane_gui_save@
  DEPENDS @depends:morvane_gui_save@)
""",
    "src/gui/remote/CMakeLists.txt": """\
# The remote recovery page and its folder browser. RemoteScreensRegistration
# plugs them into the start screen and the save dialogs, hence the screens
# and save libraries.
morvane_add_gui_library(remote
  SOURCES @sources:morvane_gui_remote@
  DEPENDS @depends:morvane_gui_remote@)
""",
    "src/gui/signatures/CMakeLists.txt": """\
# The signature editors and the file-type choice.
morvane_add_gui_library(signatures
  SOURCES @sources:morvane_gui_signatures@
  # ui: the program's dialogs, lists and message box; screens: help and task routing.
  DEPENDS @depends:morvane_gui_signatures@)
""",
    "src/gui/update/CMakeLists.txt": """\
# The update wizard and the start-up update check.
morvane_add_gui_library(update
  SOURCES @sources:morvane_gui_update@
  DEPENDS @depends:morvane_gui_update@)
""",
}

README_LAYOUT = """\
Core code (no Qt) lives in `src/<area>/`, the screens (Qt Widgets) in
`src/gui/<area>/`; include paths start below `src/` (`scan/FoundList.h`,
`gui/ui/MessageBox.h`). A core folder never includes Qt or a header of
`src/gui/`, and it links only the libraries its CMakeLists.txt names in
DEPENDS; these form a graph without cycles, which the configure step checks:
`platform` and `res` at the bottom, then `device`, `scan` and `signatures`,
then the engines and `app` (neither links the other), and `remote`, `save`
and `update` on top. A screens folder may include any core header and the
screens folders its DEPENDS names.

- `src/platform/`: raw device I/O, the device map (disks, volumes, attached images), settings, paths, text, the bounded byte reader.
- `src/res/`: string table and shipped files.
- `src/app/`: application state, start-up, run log, shared services, saved records, the scan and filter workers.
- `src/device/`: drive list, disk identity and SMART, sector access, the block source engines read.
- `src/remote/`: the remote recovery agent's wire format and client, the remote read hook.
- `src/scan/`: found-item list, views, marking, filter and find, the scan sink and engine dispatch.
- `src/engines/`: the engine table; `raw/` (the shared raw scheme), `fat/`, `exfat/` and `ntfs/` engines.
- `src/save/`: saving to a folder, an FTP server or the remote agent's machine, ZIP archives, the logic of the saving screens.
- `src/signatures/`: file-type signatures and format probes for raw recovery.
- `src/update/`: the update client.
- `src/gui/ui/`: the skin and the program's own controls and message box.
- `src/gui/start/`: the application object, the start screen, task routing, About, Settings and the log viewer.
- `src/gui/console/`: the scan progress dialog, the recovery console and its views, the hex preview.
- `src/gui/save/`, `src/gui/remote/`, `src/gui/signatures/`, `src/gui/update/`: the saving dialogs, the remote recovery screens, the signature editors, the update wizard and check.
- `src/main.cpp`, `src/ProgramScreens.cpp`: the program, wiring the screens together.
- `tests/`, `bench/`, `fuzz/`: tests (mostly mirroring `src/`), benchmarks that print figures, fuzz targets.
"""

# Exact edits of files that name a moved folder rather than a moved file.
TEXT_EDITS = [
    ("cmake/MorvaneGraphCheck.cmake",
     '"Fix the DEPENDS of morvane_add_core_library in the folders named (src/*/CMakeLists.txt "\n'
     '                          "and their .cmake files): a library may only depend on libraries below it.")',
     '"Fix the DEPENDS of morvane_add_core_library in the folders named (src/<area>/CMakeLists.txt): "\n'
     '                          "a library may only depend on libraries below it.")'),
    # The update sources are in src/update and src/gui/update.
    ("tests/update/AutoUpdater_test.cpp",
     'const fs::path app = test::SourceDir() / "src" / "app";',
     'const fs::path src = test::SourceDir() / "src";'),
    ("tests/update/AutoUpdater_test.cpp",
     "for (const auto& e : fs::directory_iterator(app)) {",
     "for (const auto& e : fs::recursive_directory_iterator(src)) {"),
]

QT_RE = re.compile(r'^\s*#\s*include\s*<Q[A-Za-z]|\bQ_OBJECT\b', re.M)
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
TEXT_SUFFIXES = {".cpp", ".h", ".hpp", ".inc", ".txt", ".cmake", ".py", ".sh", ".md", ".json", ".in", ".yml", ".yaml"}
flags = []


def flag(msg):
    flags.append(msg)
    print("FLAG: " + msg, file=sys.stderr)


def rel(p):
    return Path(p).resolve().relative_to(ROOT).as_posix()


def fingerprint(text):
    """The text without its source and DEPENDS lists (both come from the configure run)."""
    text = re.sub(r"[\w./${}-]+\.cpp\b", "", text)
    text = re.sub(r"\bDEPENDS\b[^)]*", "", text)
    text = " ".join(text.split())
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def has_qt(path):
    return bool(QT_RE.search(path.read_text(encoding="utf-8", errors="surrogateescape")))


class Lib:
    def __init__(self, target, srcdir):
        self.target = target
        self.gui = target.startswith("morvane_gui_")
        self.srcdir = Path(srcdir).resolve()
        self.sources = []  # absolute .cpp paths
        self.links = []    # LINK_LIBRARIES as the configure run saw them

    def depends(self):
        """The DEPENDS list of morvane_add_*_library for this library's links."""
        out = []
        for link in self.links:
            if link in ("Threads::Threads", "Qt6::Widgets"):
                continue  # added by morvane_add_*_library itself
            m = re.fullmatch(r"morvane_(core|gui)_(\w+)", link)
            if m and self.gui:
                name = m.group(2) if m.group(1) == "gui" else "core_" + m.group(2)
            elif m:
                name = m.group(2)
            else:
                name = link
            if name not in out:
                out.append(name)
        return out


def read_libraries():
    """{target: Lib} of every morvane_core_*/morvane_gui_* library, from a configure run of the tree."""
    dump = """
function(_relayout_dump)
  get_property(core GLOBAL PROPERTY MORVANE_CORE_LIBS)
  get_property(gui GLOBAL PROPERTY MORVANE_GUI_LIBS)
  set(out "")
  foreach(t IN LISTS core gui)
    get_target_property(dir ${t} SOURCE_DIR)
    string(APPEND out "T\t${t}\t${dir}\n")
    get_target_property(srcs ${t} SOURCES)
    foreach(s IN LISTS srcs)
      string(APPEND out "S\t${t}\t${s}\n")
    endforeach()
    get_target_property(links ${t} LINK_LIBRARIES)
    foreach(l IN LISTS links)
      string(APPEND out "L\t${t}\t${l}\n")
    endforeach()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/relayout-libraries.tsv "${out}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _relayout_dump)
"""
    with tempfile.TemporaryDirectory(prefix="relayout-") as tmp:
        inc = Path(tmp) / "dump.cmake"
        inc.write_text(dump)
        cmd = ["cmake", "-S", str(ROOT), "-B", str(Path(tmp) / "b"), "-G", "Ninja",
               "-DMORVANE_BUILD_GUI=ON", "-DMORVANE_BUILD_TESTS=OFF", "-DMORVANE_BUILD_BENCH=OFF",
               "-DMORVANE_BUILD_FUZZ=OFF", "-DMORVANE_UNITY=OFF", "-DMORVANE_PCH=OFF", "-DMORVANE_SANITIZE=OFF",
               f"-DCMAKE_PROJECT_INCLUDE={inc}"]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("relayout: the tree does not configure:\n" + r.stdout[-3000:] + r.stderr[-3000:])
        libs = {}
        for line in (Path(tmp) / "b" / "relayout-libraries.tsv").read_text().splitlines():
            kind, target, value = line.split("\t")
            if kind == "T":
                libs[target] = Lib(target, value)
            elif kind == "S":
                p = Path(value) if os.path.isabs(value) else libs[target].srcdir / value
                p = p.resolve()
                if p.suffix == ".cpp" and SRC in p.parents:
                    libs[target].sources.append(p)
            else:
                libs[target].links.append(value)
        return libs


def includers_index(files):
    """{included path relative to src: [including file]} over src/."""
    index = {}
    for f in files:
        text = f.read_text(encoding="utf-8", errors="surrogateescape")
        for inc in INCLUDE_RE.findall(text):
            index.setdefault(inc, []).append(f)
    return index


def plan():
    libs = read_libraries()
    moves = {}  # old absolute path -> new absolute path
    owner = {}  # .cpp absolute path -> library
    for target, lib in libs.items():
        if target not in LIB_DEST:
            flag(f"library {target} has no destination folder (add it to LIB_DEST)")
            continue
        dest_dir = (SRC / LIB_DEST[target]).resolve()
        for s in lib.sources:
            owner[s] = target
            # A library's own files go with it; a file it takes from another
            # folder (${PROJECT_SOURCE_DIR}/src/...) stays there.
            if s.parent == lib.srcdir and s.parent != dest_dir:
                moves[s] = dest_dir / s.name
    all_cpp = sorted(p.resolve() for p in SRC.rglob("*.cpp"))
    for p in all_cpp:
        if p not in owner and p.parent != SRC:
            flag(f"{rel(p)} is in no library: it stays where it is")
    # Folders moved as a whole.
    for old, new in WHOLE.items():
        for p in sorted((SRC / old).rglob("*")):
            if p.is_file() and p.name != "CMakeLists.txt" and p.resolve() not in moves:
                moves[p.resolve()] = (SRC / new / p.relative_to(SRC / old)).resolve()
    # Headers of the split folders.
    headers = []
    for area in SPLIT:
        for p in sorted((SRC / area).iterdir()):
            if p.is_dir() or p.suffix in (".cpp",) or p.name == "CMakeLists.txt" or p.suffix == ".cmake":
                continue
            if p.suffix not in (".h", ".hpp"):
                flag(f"{rel(p)}: not a source or header; it stays where it is")
                continue
            headers.append((area, p.resolve()))
    header_dest = {}
    for area, h in headers:
        cpp = h.with_suffix(".cpp")
        qt = has_qt(h)
        dest = None
        if cpp in moves:
            dest = moves[cpp].parent
        elif cpp.exists():
            dest = None  # stays with its .cpp
        else:
            for rarea, pattern, core, gui in NAME_RULES:
                if rarea == area and re.search(pattern, h.name):
                    dest = SRC / (gui if qt else core)
                    break
            else:
                if qt and area in AREA_GUI:
                    dest = SRC / AREA_GUI[area]
        if dest is not None and dest != h.parent:
            header_dest[h] = dest.resolve()
    # A header without Qt that core code includes stays in (or goes to) the core folder.
    sources = [p.resolve() for p in SRC.rglob("*") if p.suffix in (".cpp", ".h", ".hpp", ".inc")]
    index = includers_index(sources)

    def final(p):
        if p in moves:
            return moves[p]
        if p in header_dest:
            return header_dest[p] / p.name
        return p

    def is_core(p):
        r = final(p).relative_to(SRC).as_posix()
        return "/" in r and not r.startswith("gui/") and not r.startswith("ui/")

    changed = True
    while changed:
        changed = False
        for h, dest in list(header_dest.items()):
            drel = dest.relative_to(SRC).as_posix()
            if not drel.startswith("gui/") or has_qt(h):
                continue
            users = index.get(h.relative_to(SRC).as_posix(), [])
            if any(is_core(u) for u in users):
                core = (SRC / GUI_CORE[drel]).resolve()
                if core == h.parent:
                    del header_dest[h]
                else:
                    header_dest[h] = core
                changed = True
    for h, dest in header_dest.items():
        moves[h] = dest / h.name
    for target, lib in libs.items():
        for s in lib.sources:
            if lib.gui and is_core(s):
                flag(f"{rel(s)} of {target} (GUI) stays in a core folder")
    return libs, moves


def check_replaced():
    for name, (fp, _) in REPLACED.items():
        p = ROOT / name
        if not p.exists():
            flag(f"{name} is gone: check its template")
            continue
        got = fingerprint(p.read_text())
        if "--fingerprints" in args:
            print(f'    "{name}": ("{got}", ...),')
        elif got != fp:
            flag(f"{name} changed beyond its source list since the templates were written "
                 f"(fingerprint {got}): carry the change into its template")


def is_tracked(p):
    if not USE_GIT:
        return False
    r = subprocess.run(["git", "ls-files", "--error-unmatch", "--", rel(p)], capture_output=True)
    return r.returncode == 0


def move(old, new):
    new.parent.mkdir(parents=True, exist_ok=True)
    if new.exists():
        sys.exit(f"relayout: {rel(new)} exists already")
    if is_tracked(old):
        subprocess.run(["git", "mv", "--", rel(old), rel(new)], check=True)
    else:
        old.rename(new)


def text_files():
    skip_dirs = {".git", "build", "__pycache__"}
    for dirpath, dirnames, filenames in os.walk(ROOT):
        dirnames[:] = [d for d in dirnames if d not in skip_dirs and not d.startswith("build")]
        for f in filenames:
            p = Path(dirpath) / f
            r = rel(p)
            if r == SELF or r.startswith("src/res/help/"):
                continue
            if p.suffix in TEXT_SUFFIXES or f in ("CMakeLists.txt", "run") or r.startswith("scripts/"):
                yield p


def rewrite_paths(path_map):
    """Every mention of a moved file: "scan/X.h" in includes and comments, "src/scan/X.cpp" anywhere."""
    keys = sorted(path_map, key=len, reverse=True)
    alt = "|".join(re.escape(k) for k in keys)
    pattern = re.compile(r"(?<![\w.-])src/(" + alt + r")(?![\w.])|(?<![\w./-])(" + alt + r")(?![\w.])")

    def repl(m):
        if m.group(1):
            return "src/" + path_map[m.group(1)]
        return path_map[m.group(2)]

    count = 0
    for p in text_files():
        text = p.read_text(encoding="utf-8", errors="surrogateescape")
        new = pattern.sub(repl, text)
        if new != text:
            p.write_text(new, encoding="utf-8", errors="surrogateescape")
            count += 1
    print(f"relayout: paths rewritten in {count} files")


def wrap_sources(names, indent=10, width=120):
    lines, line = [], ""
    for n in names:
        if line and len(" " * indent + line + " " + n) > width:
            lines.append(line)
            line = n
        else:
            line = f"{line} {n}" if line else n
    lines.append(line)
    return ("\n" + " " * indent).join(lines)


def write_cmake(libs, moves):
    for name, text in TEMPLATES.items():
        path = ROOT / name
        for what, target in re.findall(r"@(sources|depends):(morvane_\w+)@", text):
            lib = libs.get(target)
            if lib is None:
                flag(f"{name}: no library {target} in the tree")
                continue
            if what == "sources":
                names, others = [], []
                for s in lib.sources:
                    s = moves.get(s, s)
                    if s.parent == path.parent:
                        names.append(s.name)
                    else:
                        others.append("${PROJECT_SOURCE_DIR}/" + rel(s))
                if not names and not others:
                    flag(f"{name}: library {target} has no sources")
                # Files of other folders one a line, after the folder's own.
                listed = ("\n" + " " * 10).join(([wrap_sources(names)] if names else []) + others)
                text = text.replace(f"@sources:{target}@", listed)
            else:
                text = text.replace(f"@depends:{target}@", wrap_sources(lib.depends()))
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def replace_readme_layout():
    readme = ROOT / "README.md"
    text = readme.read_text()
    m = re.search(r"(## Layout\n\n)(.*?)(\n## )", text, re.S)
    if not m:
        flag("README.md: no Layout section found; describe the new layout by hand")
        return
    readme.write_text(text[:m.start(2)] + README_LAYOUT + text[m.end(2):])


def apply_text_edits():
    for name, old, new in TEXT_EDITS:
        p = ROOT / name
        text = p.read_text() if p.exists() else ""
        if old not in text:
            flag(f"{name}: text to change not found ({old!r}); make the change by hand")
            continue
        p.write_text(text.replace(old, new))


def cmake_sources(cm):
    """The .cpp files a CMakeLists.txt under src/ names, as absolute paths."""
    text = re.sub(r"#[^\n]*", "", cm.read_text())
    out = []
    for token in re.findall(r"[\w./${}-]+\.cpp\b", text):
        if token.startswith("${PROJECT_SOURCE_DIR}/"):
            out.append((ROOT / token[len("${PROJECT_SOURCE_DIR}/"):]).resolve())
        elif token.startswith("${CMAKE_CURRENT_SOURCE_DIR}/"):
            out.append((cm.parent / token[len("${CMAKE_CURRENT_SOURCE_DIR}/"):]).resolve())
        elif "$" not in token:
            out.append((cm.parent / token).resolve())
        else:
            flag(f"{rel(cm)}: cannot check the source {token}")
    return out


def verify():
    # Every .cpp under src/ is named by exactly one CMakeLists.txt, and every
    # named file exists; folders with sources have a CMakeLists.txt.
    named = {}
    for cm in sorted(SRC.rglob("CMakeLists.txt")):
        for f in cmake_sources(cm):
            named.setdefault(f, []).append(cm)
    for p in sorted(SRC.rglob("*.cpp")):
        lists = named.get(p.resolve(), [])
        if len(lists) != 1:
            flag(f"{rel(p)} is named by {len(lists)} CMakeLists.txt files")
    for f, lists in sorted(named.items()):
        if not f.exists():
            flag(f"{rel(lists[0])} names {f.name}, which does not exist")
    for d in sorted({p.parent for p in SRC.rglob("*") if p.suffix in (".cpp", ".h", ".hpp") and p.parent != SRC}):
        if not (d / "CMakeLists.txt").exists() and any(d.glob("*.cpp")):
            flag(f"{rel(d)} holds sources but has no CMakeLists.txt")
    # src/CMakeLists.txt and src/gui/CMakeLists.txt add exactly the folders that exist.
    added = {"gui"}
    for cm, prefix in ((SRC / "CMakeLists.txt", ""), (SRC / "gui" / "CMakeLists.txt", "gui/")):
        m = re.search(r"set\(MORVANE_(?:SRC|GUI)_FOLDERS\s+([^)]*)\)", cm.read_text())
        added |= {prefix + f for f in m.group(1).split()} if m else set()
    present = {cm.parent.relative_to(SRC).as_posix() for cm in SRC.rglob("CMakeLists.txt") if cm.parent != SRC}
    for f in sorted(present - added):
        flag(f"src/{f} has a CMakeLists.txt that no list adds")
    for f in sorted(added - present):
        flag(f"src/{f} is added but does not exist")
    # Core files never include a screen's header or Qt.
    for p in sorted(SRC.rglob("*")):
        r = p.relative_to(SRC).as_posix()
        if p.suffix not in (".cpp", ".h", ".hpp") or "/" not in r or r.startswith("gui/"):
            continue
        text = p.read_text(encoding="utf-8", errors="surrogateescape")
        for inc in INCLUDE_RE.findall(text):
            if inc.startswith("gui/"):
                flag(f"src/{r} (core) includes {inc}")
        if QT_RE.search(text):
            flag(f"src/{r} (core) uses Qt")
    # Nothing left in the folders that moved as a whole.
    for d in WHOLE:
        if (SRC / d).exists():
            flag(f"src/{d} is not empty after the move")
    # No fragments left.
    for p in sorted(SRC.rglob("*.cmake")):
        if re.search(r"\bmorvane_add_(core|gui)_library\b", p.read_text()):
            flag(f"{rel(p)} still adds a library: fold it into its folder's CMakeLists.txt")


def main():
    if (SRC / "gui").exists():
        sys.exit("relayout: src/gui exists already: the tree has its new layout")
    check_replaced()
    if "--fingerprints" in args:
        return 0
    libs, moves = plan()
    fragments = {ROOT / name: ROOT / dest for name, (_, dest) in REPLACED.items() if dest}
    for old, new in sorted(moves.items()):
        print(f"  {rel(old)} -> {new.relative_to(ROOT).as_posix()}")
    for old, new in sorted(fragments.items()):
        print(f"  {rel(old)} -> {new.relative_to(ROOT).as_posix()} (rewritten)")
    if DRY:
        return 2 if flags else 0
    if flags and not FORCE:
        print(f"relayout: {len(flags)} problem(s) above; nothing moved (--force moves anyway)", file=sys.stderr)
        return 2
    path_map = {old.relative_to(SRC).as_posix(): new.relative_to(SRC).as_posix() for old, new in moves.items()}
    for old, new in sorted(moves.items()):
        move(old, new)
    for old, new in sorted(fragments.items()):
        move(old, new)
    for d in sorted((p for p in SRC.rglob("*") if p.is_dir()), key=lambda p: -len(p.parts)):
        if not any(d.iterdir()):
            d.rmdir()
    write_cmake(libs, moves)
    rewrite_paths(path_map)
    replace_readme_layout()
    apply_text_edits()
    verify()
    if flags:
        print(f"relayout: done, with {len(flags)} problem(s) to fix by hand (above)", file=sys.stderr)
        return 1
    print(f"relayout: done: {len(moves)} files moved")
    return 0


sys.exit(main())
PY
