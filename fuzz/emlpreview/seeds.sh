#!/usr/bin/env bash
# Seeds for the EML preview target: small hand-written messages with
# encoded headers, attachments in base64 and quoted-printable, hostile
# names, an HTML body with inline images, a Latin-1 text and a cut one.
#   seeds.sh OUTDIR [FIXTURE_DIR [TARGET]]
set -euo pipefail
out=$1
mkdir -p "$out"
printf '%s\r\n' 'From: =?ISO-8859-1?Q?J=F6rg?= <j@example.com>' 'To: b@example.com' \
  'Subject: =?UTF-8?B?R3LDvMOfZQ==?=' 'Content-Type: multipart/mixed; boundary="B1"' '' \
  '--B1' 'Content-Type: text/plain; charset=us-ascii' '' 'See the files.' \
  '--B1' 'Content-Type: application/octet-stream' 'Content-Transfer-Encoding: base64' \
  'Content-Disposition: attachment; filename="../../report.bin"' '' 'AAECAwQFBgcICQoLDA0ODw==' \
  '--B1' 'Content-Type: text/plain; charset=utf-8' 'Content-Transfer-Encoding: quoted-printable' \
  "Content-Disposition: attachment; filename*=UTF-8''caf%C3%A9.txt" '' 'caf=C3=A9 =3D 1=' 'x' \
  '--B1' 'Content-Type: message/rfc822' '' 'Subject: inner' '' 'inner body' '--B1--' >"$out/mixed"
printf '%s\r\n' 'Subject: html' 'Content-Type: multipart/related; boundary=R' '' \
  '--R' 'Content-Type: text/html; charset=utf-8' '' \
  '<html><body onload="x()"><script>a()</script><style><!-- p{background:url(cid:i@x)} --></style>' \
  '<p>Hi</p><img src="cid:i@x"><img src="http://t/p.gif"><a href="mailto:a@x">m</a><form><input></form>' \
  '<iframe src="ftp://x/">in</iframe><img src="java&#115;cript:1" style="x:url(http://y)"></body></html>' \
  '--R' 'Content-Type: image/png; name=i.png' 'Content-ID: <i@x>' 'Content-Transfer-Encoding: base64' '' \
  'iVBORw0KGgo=' '--R--' >"$out/html"
printf 'Subject: caf\xe9\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\ncaf\xe9 <b>\r\n' >"$out/latin1"
printf '%s\r\n' 'Content-Type: multipart/mixed; boundary=C' '' '--C' 'Content-Type: application/pdf' \
  'Content-Transfer-Encoding: base64' 'Content-Disposition: attachment; filename=a.pdf' '' 'JVBERi0xLjQK' 'JVBER' >"$out/cut"
