#!/usr/bin/env bash
# Seeds for the PST target: the shared sample PSTs beside the checkout, cut
# to the target's 64 KiB input limit (the header, the first pages and
# blocks). Without the shared folder the target starts from nothing.
#   seeds.sh OUTDIR [FIXTURE_DIR [TARGET]]
set -euo pipefail
out=$1
mkdir -p "$out"
shared=$(cd "$(dirname "$0")/../../.." && pwd)/shared/fixtures/pst
[ -d "$shared" ] || exit 0
i=0
for f in "$shared"/*.pst; do
  [ -f "$f" ] || continue
  head -c 65536 "$f" >"$out/sample-$i.pst"
  i=$((i + 1))
done
