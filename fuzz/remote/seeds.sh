#!/usr/bin/env bash
# Seeds for fuzz_remote_protocol: the replies of the test agent
# (tests/tools/agent/morvane_agent.py) to a session of commands, captured by
# capture_replies.py, over a disk partitioned by sfdisk whose FAT volume
# mkfs.fat made, and a sandbox with folders to list.
#   seeds.sh OUTDIR [FIXTURE_DIR [TARGET]]
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

disk=$work/disk.img
truncate -s 1M "$disk"
printf 'label: dos\nlabel-id: 0x5eed0001\nunit: sectors\nstart=63,size=1985,type=1\n' | sfdisk -q "$disk"
mkfs.fat -F 12 -i 5eed0001 -n AGENTVOL --offset=63 "$disk" 992 >/dev/null 2>&1
mkdir -p "$work/sandbox/C/Recovered" "$work/sandbox/C/Program Files" "$work/sandbox/C/Dokumente und Einstellungen"
"$(command -v /usr/bin/python3 || command -v python3)" "$here/capture_replies.py" \
  "$here/../../tests/tools/agent/morvane_agent.py" "$disk" "$work/sandbox" "$out"
