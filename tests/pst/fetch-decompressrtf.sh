#!/usr/bin/env bash
# fetch-decompressrtf.sh DIR: installs the npm package @kenjiuno/decompressrtf
# (BSD-2-Clause), an independent decompressor of compressed RTF bodies, into
# DIR/node_modules for the tests that compare our decoder with it. Does
# nothing when it is there. Without npm or a network it says so and exits 0:
# the tests that use it then skip (and fail under CI).
set -u
dir=${1:?usage: fetch-decompressrtf.sh DIR}
package=@kenjiuno/decompressrtf@0.1.4
module=$dir/node_modules/@kenjiuno/decompressrtf/lib/index.js

. "$(dirname "$0")/npm-fetch-lib.sh"
npm_fetch_needed decompressrtf "$module" npm node
mkdir -p "$dir" || exit 1
if ! npm install --silent --no-audit --no-fund --prefix "$dir" "$package" >"$dir/npm.log" 2>&1; then
    echo "decompressrtf: npm install $package failed (no network?); the tests that use it will skip"
    sed -n 1,5p "$dir/npm.log"
    exit 0
fi
echo "decompressrtf: installed into $dir"
