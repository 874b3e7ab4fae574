#!/usr/bin/env python3
"""Captures what the test agent (tests/tools/agent/morvane_agent.py) answers
a session of commands, as the seeds of fuzz_remote_protocol.

    capture_replies.py AGENT DISK SANDBOX OUTDIR

Each seed is the byte that picks the target's reader and the message as it
came over the wire: 0 the list messages of "4*" (disk and partition records,
the end markers), 1 the sector blocks of "5*" (followed by the bytes asked
for and the count allowed), 2 the folder blocks of "3*", 3 the text replies
of the folder and file commands, 4 the fields the agent logged for them.
"""
import os
import socket
import struct
import subprocess
import sys

AGENT, DISK, SANDBOX, OUT = sys.argv[1:5]
LIST_MSG, BLOCK, FOLDER_BLOCK = 1532, 65540, 8010
log_path = os.path.join(SANDBOX, "commands.log")

agent = subprocess.Popen([sys.executable, AGENT, "--disk", DISK, "--sandbox", SANDBOX, "--max-seconds", "60",
                          "--command-log", log_path], stdout=subprocess.PIPE, text=True)
try:
    port = int(agent.stdout.readline().split()[1])
    conn = socket.create_connection(("127.0.0.1", port), timeout=20)
    count = {}

    def seed(mode, data):
        k = count.get(mode, 0)
        count[mode] = k + 1
        with open(os.path.join(OUT, "reader%d-%d" % (mode, k)), "wb") as f:
            f.write(bytes([mode]) + data)

    def take(n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                sys.exit("the agent closed the connection")
            data += chunk
        return data

    def text_reply():
        data = b""
        while not data.endswith(b"\0"):
            data += take(1)
        return data

    # The drive list: a record or marker message, each record acknowledged.
    conn.sendall(b"4*")
    while True:
        msg = take(LIST_MSG)
        seed(0, msg)
        if msg.startswith(b"NULLNULL"):
            break
        if not msg.startswith(b"NULL"):
            conn.sendall(b"1532")
    # Sectors: the MBR and the partition's boot sector.
    for sector, wanted in ((0, 4096), (63, 512)):
        conn.sendall(b"5*%d*%d*0*0\0" % (sector, wanted))
        block = take(BLOCK)
        seed(1, block + struct.pack("<IH", wanted, 1))
    # A folder listing, then the commands with text replies.
    conn.sendall(b"3*C:\\\0")
    while True:
        block = take(FOLDER_BLOCK)
        seed(2, block)
        if struct.unpack_from("<H", block, 8000)[0] == 0:
            break
    for command, reply_bytes in ((b"6*C:\\Recovered\\Photos\0", 0), (b"7*C:\\Recovered\0", 0),
                                 (b"7*C:\\Missing\0", 0), (b"9*report.txt\0", 0), (b"13*", 16),
                                 (b"10*report.txt\0", 0), (b"10*missing.txt\0", 0),
                                 (b"14*0*0*3567587328*30000000*report.txt*2\0", 16),
                                 (b"14*0*0*0*0*missing.txt*2\0", 16)):
        conn.sendall(command)
        seed(3, take(reply_bytes) if reply_bytes else text_reply())
    conn.sendall(b"1*")
    conn.close()
finally:
    agent.kill()
    agent.wait()
with open(log_path, encoding="utf-8") as f:
    for line in f:
        command, _, fields = line.rstrip("\n").partition("*")
        if fields:
            seed(4, fields.encode("utf-8"))
