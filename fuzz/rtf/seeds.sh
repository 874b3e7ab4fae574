#!/usr/bin/env bash
# Seeds for the RTF converter's target: small hand-written documents with
# tables, formatting, paragraphs, escapes of every kind and nested groups.
#   seeds.sh OUTDIR [FIXTURE_DIR [TARGET]]
set -euo pipefail
out=$1
mkdir -p "$out"
printf '%s' '{\rtf1 Hello}' >"$out/plain"
printf '%s\r\n' '{\rtf1\ansi\ansicpg1252\deff0{\fonttbl{\f0\fswiss Arial;}{\f1\froman{\*\panose 02020603050405020304}Times New Roman;}}' \
  '{\colortbl;\red255\green0\blue0;\red0\green0\blue255;}' \
  '{\*\generator Riched20 10.0;}\viewkind4\uc1\pard\f0\fs20 Dear \b reader\b0 ,\par' \
  '\qc\cf1\f1\fs28 caf\'"'"'e9 \i na\'"'"'efve\i0  \ul under\ulnone\par' \
  '\qr\cf2 \{braces\} and \\ and a<b>&"q\par}' >"$out/letter"
printf '%s' '{\rtf1\ansi\ansicpg932{\fonttbl\f0\fnil MS Mincho;}\f0 \'"'"'82\'"'"'a0\'"'"'83e \uc1\u8364?\u-10179?\u-8704? \uc0\u233 x\~y\-z\_w\par\par}' >"$out/unicode"
printf '%s' '{\rtf1 a{{{{{{{{{{\b deep}}}}}}}}}} b{}c\par\qj\ql\cf-1\f9\fs-2 end' >"$out/nested-truncated"
