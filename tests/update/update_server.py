#!/usr/bin/env python3
"""A small update server for the tests.

Serves ROOT/www on 127.0.0.1 at a free port and prints the port on its first
line of output. Every request line is appended to ROOT/requests.log. Sidecar
files next to a served file change how it is sent:
  <file>.truncate  N  announce the full Content-Length, send N bytes, close
  <file>.slow      S  sleep S seconds after each 4 KiB chunk
"""
import http.server
import os
import sys
import time
import urllib.parse

ROOT = sys.argv[1]
WWW = os.path.join(ROOT, "www")


def sidecar(path, suffix, kind):
    try:
        with open(path + suffix) as f:
            return kind(f.read().strip())
    except OSError:
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def serve(self, head):
        with open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write("%s %s\n" % (self.command, self.path))
        rel = os.path.normpath(urllib.parse.unquote(self.path.split("?")[0])).lstrip("/")
        full = os.path.join(WWW, rel)
        if rel.startswith("..") or not os.path.isfile(full):
            self.send_error(404)
            return
        with open(full, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if head:
            return
        cut = sidecar(full, ".truncate", int)
        slow = sidecar(full, ".slow", float)
        body = data if cut is None else data[:cut]
        try:
            for i in range(0, len(body), 4096):
                self.wfile.write(body[i:i + 4096])
                self.wfile.flush()
                if slow:
                    time.sleep(slow)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def do_GET(self):
        self.serve(False)

    def do_HEAD(self):
        self.serve(True)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
