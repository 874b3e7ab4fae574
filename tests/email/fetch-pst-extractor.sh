#!/usr/bin/env bash
# fetch-pst-extractor.sh DIR: installs the npm packages pst-extractor (MIT), a
# PST reader that takes each table's header where the files Outlook writes
# have it, and @kenjiuno/decompressrtf (BSD-2-Clause) into DIR/node_modules,
# for pst_extractor_items.js. Does nothing when they are there. Without npm
# or a network it says so and exits 0: the tests that use them then skip
# (and fail under CI).
set -u
dir=${1:?usage: fetch-pst-extractor.sh DIR}
packages=(pst-extractor@1.12.0 @kenjiuno/decompressrtf@0.1.4)
module=$dir/node_modules/pst-extractor/package.json

. "$(dirname "$0")/../pst/npm-fetch-lib.sh"
npm_fetch_needed pst-extractor "$module" npm node
mkdir -p "$dir" || exit 1
if ! npm install --silent --no-audit --no-fund --prefix "$dir" "${packages[@]}" >"$dir/npm.log" 2>&1; then
    echo "pst-extractor: npm install ${packages[*]} failed (no network?); the tests that use it will skip"
    sed -n 1,5p "$dir/npm.log"
    exit 0
fi
echo "pst-extractor: installed into $dir"
