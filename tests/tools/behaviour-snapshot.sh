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
# ZIP, one ZIP per file) the sha256 and size of every saved file. The same
# for an ISO image (optical), RAID 5 and RAID 0 sets split from the sample
# disk (whole and with a member missing), the sample disk with its table
# wiped (lost-volume search), and the PST and DBX samples (pst-image and
# dbx-image listings and EML exports). --compare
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

# An EML file with its MIME boundaries (made from the clock and a random
# number) replaced by one text, also inside base64-encoded attached mails.
eml_without_boundaries() {
    python3 -c '
import base64, re, sys
pattern = re.compile(rb"__=_Part_Boundary_[0-9]+_[0-9]+\.[0-9]+")
def clean(data):
    data = pattern.sub(b"BOUNDARY", data)
    def block(m):
        try:
            decoded = base64.b64decode(b"".join(m.group(0).split()), validate=True)
        except Exception:
            return m.group(0)
        return clean(decoded) if b"__=_Part_Boundary_" in decoded else m.group(0)
    return re.sub(rb"(?:[A-Za-z0-9+/=]{40,}\r?\n)+", block, data)
sys.stdout.buffer.write(clean(sys.stdin.buffer.read()))
'
}

# Saved files by path: size and sha256. A ZIP archive is listed by its size
# and then entry by entry (name, size, CRC, content hash): the archive's own
# hash is left out, since entries carry the time of saving.
list_saved() {
    local dir=$1
    (cd "$dir" && find . -type f -print0 | sort -z | while IFS= read -r -d '' f; do
        if [[ $f == *.eml ]]; then
            # MIME boundaries are made from the clock and a random number.
            printf '%s\t%s\t%s\n' "$(stat -c %s "$f")" "$(eml_without_boundaries < "$f" | sha256sum | cut -d' ' -f1)" "$f"
        elif [[ $f != *.zip ]]; then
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
# ---- The other drivers: optical media, RAID sets, lost volumes, PST and DBX.
# Their inputs are made here, the same bytes on every run.
tools=$(dirname "$scan_image")
pst_image=$tools/pst/pst-image
dbx_image=$tools/dbx/dbx-image
shared=${MORVANE_SHARED_DIR:-$(dirname "$(dirname "$fixtures")")/../shared}

# run NAME ARGS...: a listing with its messages and exit status.
run() {
    local name=$1
    shift
    "$@" > "$out/$name.tsv" 2> "$out/$name.err"
    echo "exit $?" >> "$out/$name.err"
}
# run_saved NAME DEST ARGS...: a run that saves into DEST, listed as files.
run_saved() {
    local name=$1 dest=$2
    shift 2
    rm -rf "$dest"
    mkdir -p "$dest"
    "$@" > "$out/$name.tsv" 2> "$out/$name.err"
    echo "exit $?" >> "$out/$name.err"
    sed -i "s#$work#WORK#g" "$out/$name.tsv" "$out/$name.err"
    list_saved "$dest" > "$out/$name.saved"
    rm -rf "$dest"
}

sample=$fixtures/sample-disk.img
if [[ -f $sample ]]; then
    # Optical: an ISO 9660 image with Rock Ridge and Joliet of a fixed tree.
    if command -v genisoimage > /dev/null; then
        tree=$work/iso-tree
        mkdir -p "$tree/docs/deep/er/still" "$tree/media"
        printf 'plain text\n' > "$tree/README"
        head -c 200000 "$sample" > "$tree/media/part.bin"
        printf 'deep\n' > "$tree/docs/deep/er/still/leaf.txt"
        find "$tree" -exec touch -h -d '2020-01-02 03:04:05 UTC' {} +
        SOURCE_DATE_EPOCH=1577934245 genisoimage -quiet -R -J -V SNAPSHOT -o "$work/disc.iso" "$tree" 2> /dev/null
        run optical.info "$scan_image" "$work/disc.iso" --optical-info
        run optical.quick "$scan_image" "$work/disc.iso" --optical --mode quick
        run_saved optical.save "$work/optical-out" "$scan_image" "$work/disc.iso" --optical --mode quick --save "$work/optical-out"
    fi
    # RAID 5 (64 KiB blocks, left-asynchronous) of three members made from
    # the sample disk, whole and with one member missing; RAID 0 of two.
    python3 - "$sample" "$work" << 'PY'
import sys
src, work = sys.argv[1], sys.argv[2]
data = open(src, 'rb').read()
block = 64 * 1024
def write(name, members):
    for i, m in enumerate(members):
        open(f"{work}/{name}{i}.img", 'wb').write(bytes(m))
n = 3
members = [bytearray() for _ in range(n)]
stripes = (len(data) + block * (n - 1) - 1) // (block * (n - 1))
for s in range(stripes):
    parity = (n - 1) - (s % n)
    chunks = [data[(s * (n - 1) + k) * block:(s * (n - 1) + k + 1) * block].ljust(block, b'\0') for k in range(n - 1)]
    p = bytearray(block)
    for c in chunks:
        for i in range(0, block, 8):
            p[i:i + 8] = (int.from_bytes(p[i:i + 8], 'little') ^ int.from_bytes(c[i:i + 8], 'little')).to_bytes(8, 'little')
    k = 0
    for d in range(n):
        if d == parity:
            members[d] += p
        else:
            members[d] += chunks[k]
            k += 1
write('r5m', members)
m0, m1 = bytearray(), bytearray()
for s in range((len(data) + 2 * block - 1) // (2 * block)):
    m0 += data[2 * s * block:(2 * s + 1) * block].ljust(block, b'\0')
    m1 += data[(2 * s + 1) * block:(2 * s + 2) * block].ljust(block, b'\0')
write('r0m', [m0, m1])
PY
    r5="$work/r5m0.img,$work/r5m1.img,$work/r5m2.img"
    r5missing="$work/r5m0.img,-,$work/r5m2.img"
    r0="$work/r0m0.img,$work/r0m1.img"
    for v in 1 2 3; do
        run raid5.v$v.quick "$scan_image" --raid "5:64:left-async:$r5" --volume "$v" --mode quick
        run raid5-missing.v$v.deleted "$scan_image" --raid "5:64:left-async:$r5missing" --volume "$v" --mode deleted
        run raid0.v$v.quick "$scan_image" --raid "0:64:left-async:$r0" --volume "$v" --mode quick
        run_saved raid5-missing.v$v.save "$work/raid-out" "$scan_image" --raid "5:64:left-async:$r5missing" --volume "$v" --mode quick --save "$work/raid-out"
    done
    run raid5.disk.raw "$scan_image" --raid "5:64:left-async:$r5" --disk --mode raw
    # Lost volumes: the sample disk with its partition table wiped.
    cp "$sample" "$work/lost.img"
    dd if=/dev/zero of="$work/lost.img" bs=1 seek=446 count=66 conv=notrunc status=none
    run lostvol.quick "$scan_image" "$work/lost.img" --disk --lost-volumes
    run lostvol.deep "$scan_image" "$work/lost.img" --disk --lost-volumes --deep
    for v in 1 2 3; do
        run_saved lostvol.v$v.save "$work/lost-out" "$scan_image" "$work/lost.img" --disk --lost-volume "$v" --deep --mode quick --save "$work/lost-out"
    done
    rm -f "$work"/r5m*.img "$work"/r0m*.img "$work/lost.img"
fi

# PST: the shared samples and enron.pst (fetched by the tests), listed whole
# and deleted only, and exported as EML.
for pst in "$shared"/fixtures/pst/*.pst "$(dirname "$tools")/../testdata/pst/enron.pst"; do
    [[ -f $pst && -x $pst_image ]] || continue
    name=pst.$(basename "$pst" .pst | tr ' ' '_')
    run "$name.all" "$pst_image" "$pst"
    run "$name.deleted" "$pst_image" "$pst" --deleted
    # The export's folder carries the day's date: list the files below it.
    rm -rf "$work/pst-out"
    mkdir -p "$work/pst-out"
    "$pst_image" "$pst" --export eml "$work/pst-out" > /dev/null 2> "$out/$name.eml.err"
    echo "exit $?" >> "$out/$name.eml.err"
    sed -i 's#output .*#output (dated folder)#' "$out/$name.eml.err"
    for d in "$work"/pst-out/*/; do [[ -d $d ]] && list_saved "$d"; done > "$out/$name.eml.saved"
    rm -rf "$work/pst-out"
done

# DBX: the shared sample, listed whole and deleted only, saved as EML.
for dbx in "$shared"/fixtures/dbx/*.dbx; do
    [[ -f $dbx && -x $dbx_image ]] || continue
    name=dbx.$(basename "$dbx" .dbx)
    run "$name.all" "$dbx_image" "$dbx"
    run "$name.deleted" "$dbx_image" "$dbx" --deleted
    run_saved "$name.eml" "$work/dbx-out" "$dbx_image" "$dbx" --deleted --save-eml "$work/dbx-out"
done

echo "behaviour-snapshot: $(find "$out" -type f | wc -l) records in $out"
