#!/usr/bin/env bash
# Formats the C++ files (*.cpp, *.h) of src/, tests/, bench/ and fuzz/ with
# clang-format 14 in the style of .clang-format. Generated tables (*.inc)
# are left as their generators write them.
#
#   scripts/format.sh            formats the files in place
#   scripts/format.sh --check    changes nothing; lists the files that would
#                                change and exits 1 when there are any
#
# CLANG_FORMAT names the program (default clang-format-14, else
# clang-format when it is version 14); FORMAT_JOBS the files formatted at
# once (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

cf=${CLANG_FORMAT:-}
if [ -z "$cf" ]; then
  if command -v clang-format-14 >/dev/null 2>&1; then
    cf=clang-format-14
  else
    cf=clang-format
  fi
fi
if ! version=$("$cf" --version 2>/dev/null); then
  echo "format.sh: $cf not found (install clang-format-14)" >&2
  exit 2
fi
# Other versions lay out some constructs differently: the check would fail
# on files that are in fact formatted.
if ! [[ $version =~ version\ 14\. ]]; then
  echo "format.sh: $cf is not clang-format 14 ($version)" >&2
  exit 2
fi

jobs=${FORMAT_JOBS:-$(nproc)}
list_files() {
  find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z
}

if [ $check = 0 ]; then
  list_files | xargs -0 -r -n 16 -P "$jobs" "$cf" -i --style=file
  exit 0
fi

# One line per file that would change; "!" before a file clang-format failed on.
check_files() {
  local f tmp
  tmp=$(mktemp)
  for f in "$@"; do
    if ! "$CF" --style=file "$f" >"$tmp"; then
      echo "! $f"
    elif ! cmp -s "$tmp" "$f"; then
      echo "$f"
    fi
  done
  rm -f "$tmp"
}
export -f check_files
export CF=$cf
changed=$(list_files | xargs -0 -r -n 16 -P "$jobs" bash -c 'check_files "$@"' _ | sort)
if [ -n "$changed" ]; then
  echo "format.sh: these files are not formatted (run scripts/format.sh):"
  echo "$changed"
  exit 1
fi
echo "format.sh: every file is formatted"
