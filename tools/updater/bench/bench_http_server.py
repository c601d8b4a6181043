#!/usr/bin/env python3
"""The download benchmark's HTTP server: the files of one folder over plain
HTTP/1.1 on 127.0.0.1, with Content-Length, the body sent by sendfile(2)
straight from the page cache, so that the server costs next to nothing
beside the client it serves.

    bench_http_server.py FOLDER

Binds a port of the system's choice and prints it as the first line of its
standard output; serves until it is ended (SIGTERM). Every response closes
its connection, so that a body cut short ends in an end of file rather than
a client waiting for bytes that never come.
"""
import http.server
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "bench"
    sys_version = ""

    def do_GET(self):
        # Only plain names of the folder: nothing above it, no query.
        name = self.path.split("?", 1)[0].lstrip("/")
        if not name or "/" in name or name in (".", ".."):
            self.send_error(404)
            return
        try:
            f = open(os.path.join(self.server.folder, name), "rb")
        except OSError:
            self.send_error(404)
            return
        with f:
            size = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            # socket.sendfile uses os.sendfile on a blocking socket.
            self.connection.sendfile(f)

    def log_message(self, format, *args):
        # A line per request would only slow the runs down.
        pass


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench_http_server.py FOLDER")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.folder = sys.argv[1]
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
