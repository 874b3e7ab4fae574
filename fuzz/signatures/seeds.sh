#!/usr/bin/env bash
# Seeds for fuzz_signatures_probes: files of the kinds the probes size, each
# padded to whole sectors (the target reads whole sectors only). Made by the
# tools at hand where one writes the kind (zip and 7zz archives, an AU sound
# and a PNG spectrogram from sox, an HTML page from pydoc), the others
# (JPEG, TIFF, BMP, GIF, RAR, AVI, Office compound files) by the probes'
# test sample writer, tests/signatures/make_samples.py, which builds them
# from their published layouts; small sounds, movies, PDFs and packages by
# tests/signatures/make_typed_files.py (sox, ffmpeg, zip and its own
# writers; what a missing tool makes is left out).
#   seeds.sh OUTDIR [FIXTURE_DIR [TARGET]]
set -euo pipefail
mkdir -p "$1"
out=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
py=$(command -v /usr/bin/python3 || command -v python3)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir samples tree typed
"$py" "$here/../../tests/signatures/make_samples.py" samples
"$py" "$here/../../tests/signatures/make_typed_files.py" typed --only \
  short.wav,short.mp3,hand.mp3,old.mov,faststart.mp4,avix.avi,simple.pdf,crlf.pdf,updated.pdf,comment.zip,zipfile.docx,zipfile.ods
rm typed/manifest.tsv
printf 'raw recovery finds files by their headers\n' >tree/a.txt
printf '%s\n' one two three >tree/b.txt
zip -q -X tool.zip tree/a.txt tree/b.txt
7zz a -tzip -bso0 -bsp0 tool-7zz.zip tree >/dev/null
sox -n -r 8000 -c 1 tool.au synth 0.05 sine 440
sox -n -r 8000 -n synth 0.2 sine 300-3000 spectrogram -x 100 -y 64 -o tool.png
"$py" -m pydoc -w this >/dev/null && mv this.html tool.html
for f in samples/* typed/* tool.*; do
  name=$(basename "$f")
  cp "$f" "$out/$name"
  truncate -s $(( ($(stat -c %s "$f") + 511) / 512 * 512 )) "$out/$name"
done
