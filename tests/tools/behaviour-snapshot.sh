#!/usr/bin/env bash
# Records what the program does on every fixture image, so that a change
# meant to leave behaviour alone can be checked byte for byte:
#
#   tests/tools/behaviour-snapshot.sh SCAN_IMAGE FIXTURE_DIR OUT_DIR
#   tests/tools/behaviour-snapshot.sh --compare OLD_DIR NEW_DIR
#
# For each image, each of its volumes and each scan (quick, deleted quick/deep, advance, raw on the
# volume, raw on the whole disk) OUT_DIR gets the listing, the messages and
# the exit status of scan-image, and for the saving runs (plain folder, one
# ZIP, one ZIP per file) the sha256 and size of every saved file. --compare
# prints the differences and exits 1 when there are any.
set -u

if [[ ${1:-} == --compare ]]; then
    [[ $# -eq 3 ]] || { echo "usage: $0 --compare OLD_DIR NEW_DIR" >&2; exit 2; }
    if diff -r "$2" "$3"; then
        echo "behaviour-snapshot: identical ($(find "$2" -type f | wc -l) records)"
        exit 0
    fi
    echo "behaviour-snapshot: DIFFERENT" >&2
    exit 1
fi

[[ $# -eq 3 ]] || { echo "usage: $0 SCAN_IMAGE FIXTURE_DIR OUT_DIR" >&2; exit 2; }
scan_image=$(realpath "$1")
fixtures=$(realpath "$2")
out=$3
mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name|arguments
scans=(
    "quick|--mode quick"
    "deleted-quick|--mode deleted --deleted-style quick"
    "deleted-deep|--mode deleted --deleted-style deep"
    "advance|--mode advance"
    "raw|--mode raw"
    "disk-raw|--disk --mode raw"
)
saves=(
    "save-quick|--mode quick|"
    "save-deleted|--mode deleted --deleted-style deep|"
    "save-raw|--mode raw|"
    "save-zip-one|--mode quick|--zip one"
    "save-zip-each|--mode quick|--zip each"
)

# Saved files by path: size and sha256. A ZIP archive is listed by its size
# and then entry by entry (name, size, CRC, content hash): the archive's own
# hash is left out, since entries carry the time of saving.
list_saved() {
    local dir=$1
    (cd "$dir" && find . -type f -print0 | sort -z | while IFS= read -r -d '' f; do
        if [[ $f != *.zip ]]; then
            printf '%s\t%s\t%s\n' "$(stat -c %s "$f")" "$(sha256sum < "$f" | cut -d' ' -f1)" "$f"
        else
            printf '%s\tzip\t%s\n' "$(stat -c %s "$f")" "$f"
            unzip -Z1 "$f" 2>/dev/null | LC_ALL=C sort | while IFS= read -r entry; do
                printf '  entry\t%s\t%s\n' "$(unzip -p "$f" "$entry" 2>/dev/null | sha256sum | cut -d' ' -f1)" "$entry"
            done
            unzip -v "$f" 2>/dev/null | awk 'NR > 3 && $1 ~ /^[0-9]+$/ && NF >= 8 { $5 = ""; $6 = ""; print "  entry-info " $0 }' | LC_ALL=C sort
        fi
    done)
}

for image in "$fixtures"/*.img; do
    base=$(basename "$image" .img)
    # Every volume the drive list shows for the image (a disk image may hold
    # several), then the whole image as a disk.
    volumes=()
    for v in 1 2 3 4 5 6 7 8; do
        "$scan_image" "$image" --volume "$v" --mode quick > /dev/null 2> "$work/probe.err"
        grep -q 'no such volume' "$work/probe.err" && break
        volumes+=("$v")
    done
    for v in "${volumes[@]}"; do
        name=$base.v$v
        for entry in "${scans[@]}"; do
            mode=${entry%%|*}
            args=${entry#*|}
            [[ $args == --disk* && $v != 1 ]] && continue
            [[ $args == --disk* ]] || args="--volume $v $args"
            # shellcheck disable=SC2086
            "$scan_image" "$image" $args > "$out/$name.$mode.tsv" 2> "$out/$name.$mode.err"
            echo "exit $?" >> "$out/$name.$mode.err"
        done
        for entry in "${saves[@]}"; do
            IFS='|' read -r mode args zip <<< "$entry"
            dest="$work/$name.$mode"
            mkdir -p "$dest"
            # shellcheck disable=SC2086
            "$scan_image" "$image" --volume "$v" $args --save "$dest" $zip > /dev/null 2> "$out/$name.$mode.err"
            echo "exit $?" >> "$out/$name.$mode.err"
            list_saved "$dest" > "$out/$name.$mode.saved"
            rm -rf "$dest"
        done
    done
done
echo "behaviour-snapshot: $(find "$out" -type f | wc -l) records in $out"
