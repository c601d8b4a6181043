#!/usr/bin/env python3
"""The download benchmark's HTTP server: the files of one folder over plain
HTTP/1.1 on 127.0.0.1, with Content-Length, the body sent by sendfile(2)
straight from the page cache, so that the server costs next to nothing
beside the client it serves. Range requests are answered as a static
server answers them: one range with a 206 and its Content-Range, several
with a multipart/byteranges body; an ETag goes with every file, and an
If-Range that does not match it gets the whole file.

    bench_http_server.py FOLDER

Binds a port of the system's choice and prints it as the first line of its
standard output; serves until it is ended (SIGTERM). "GET /.sent" answers
the body bytes sent so far, as a decimal number. A whole file closes its
connection, so that a body cut short ends in an end of file rather than a
client waiting for bytes that never come; a range response keeps it open
for the next request, as a client that fetches many ranges expects.
"""
import http.server
import os
import sys
import threading

MULTIPART_BOUNDARY = "kaldo-bench-byteranges"


def parse_ranges(header, size):
    """The (first, last) pairs of a Range header, or None when it is not one
    this server serves (then the whole file goes)."""
    if not header.startswith("bytes="):
        return None
    ranges = []
    for part in header[len("bytes="):].split(","):
        first, sep, last = part.strip().partition("-")
        if not sep:
            return None
        try:
            if first == "":
                n = int(last)
                first, last = max(size - n, 0), size - 1
            else:
                first = int(first)
                last = size - 1 if last == "" else min(int(last), size - 1)
        except ValueError:
            return None
        if first > last or first >= size:
            return None
        ranges.append((first, last))
    return ranges or None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "bench"
    sys_version = ""
    # As nginx and Apache do on kept-alive connections: without it, the
    # last short segment of a response waits for the client's delayed
    # acknowledgement, 40 ms a request.
    disable_nagle_algorithm = True

    def count(self, n):
        with self.server.lock:
            self.server.sent += n

    def do_GET(self):
        if self.path == "/.sent":
            with self.server.lock:
                text = str(self.server.sent).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)
            return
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
            st = os.fstat(f.fileno())
            size = st.st_size
            etag = '"%x-%x"' % (st.st_mtime_ns, size)
            ranges = parse_ranges(self.headers.get("Range", ""), size) if size else None
            if_range = self.headers.get("If-Range")
            if ranges and if_range is not None and if_range != etag:
                ranges = None
            if not ranges:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.send_header("ETag", etag)
                self.send_header("Accept-Ranges", "bytes")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.flush()
                # socket.sendfile uses os.sendfile on a blocking socket.
                self.count(self.connection.sendfile(f))
                return
            if len(ranges) == 1:
                first, last = ranges[0]
                self.send_response(206)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
                self.send_header("Content-Length", str(last - first + 1))
                self.send_header("ETag", etag)
                self.end_headers()
                self.wfile.flush()
                self.count(self.connection.sendfile(f, first, last - first + 1))
                return
            parts = []
            for first, last in ranges:
                head = ("--%s\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Range: bytes %d-%d/%d\r\n\r\n" % (MULTIPART_BOUNDARY, first, last, size))
                parts.append((head.encode(), first, last))
            tail = ("\r\n--%s--\r\n" % MULTIPART_BOUNDARY).encode()
            # Every boundary after a line break, the first too, as Apache sends it.
            length = sum(2 + len(h) + last - first + 1 for h, first, last in parts) + len(tail)
            self.send_response(206)
            self.send_header("Content-Type", "multipart/byteranges; boundary=" + MULTIPART_BOUNDARY)
            self.send_header("Content-Length", str(length))
            self.send_header("ETag", etag)
            self.end_headers()
            for head, first, last in parts:
                self.wfile.write(b"\r\n" + head)
                self.wfile.flush()
                self.count(self.connection.sendfile(f, first, last - first + 1))
            self.wfile.write(tail)
            self.wfile.flush()

    def log_message(self, format, *args):
        # A line per request would only slow the runs down.
        pass


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench_http_server.py FOLDER")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.folder = sys.argv[1]
    server.lock = threading.Lock()
    server.sent = 0
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
