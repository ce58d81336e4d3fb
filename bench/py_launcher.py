#!/usr/bin/env python3
"""The launcher's job done the plain Python way, as a yardstick for the native program.

Serves one page file on the IPv4 loopback with http.server in a thread, starts the browser named
by ONDREL_BROWSER with the same five switches and a fresh tempfile.mkdtemp profile, waits for it
to end and removes the profile.

Usage: py_launcher.py PAGE_FILE
"""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

with open(sys.argv[1], "rb") as f:
    PAGE = f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/ping":
            self.send_response(204)
            self.end_headers()
        elif path == "/":
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Length", str(len(PAGE)))
            self.end_headers()
            self.wfile.write(PAGE)
        else:
            body = b"404 page not found\n"
            self.send_response(404)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    do_POST = do_GET

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/" % server.server_address[1]
    profile = tempfile.mkdtemp(prefix="ondrel-")
    try:
        subprocess.run(
            [os.environ["ONDREL_BROWSER"], "--app=" + url, "--user-data-dir=" + profile,
             "--no-first-run", "--no-default-browser-check", "--window-size=1280,860"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
