#!/usr/bin/env python3
"""Scripted HTTP(S) server for the updater's tests, on 127.0.0.1 only.

  http_test_server.py start --dir DIR --data DATA [--wine-prefix PREFIX]
  http_test_server.py stop --dir DIR

`start` runs the server detached and returns once it listens; it writes
DIR/http_test_server.ports ("name=port" lines for http, https,
https_untrusted, proxy, and closed: a port nothing listens on) and
DIR/http_test_server.pid. `stop` ends it. The server also ends by itself
after an hour without requests, in case nobody stops it.

What a request gets depends on its path; query parameters give details:
  /ok?size=N                 200, Content-Length, N bytes of the test body
                             (a resource: see below)
  /chunked?size=N            200, the same body chunked
  /close?size=N              200, no length: the body ends with the connection
                             (these three send the head with the body's
                             first bytes in one write)
  /status/<code>             that status with a small body (none for 204/304)
  /redirect/<n>?to=<target>  302 to /redirect/<n-1>, the last hop to <target>
  /headers                   JSON of the request's headers, in order
  /fail?times=K&status=S&t=  status S for the first K requests of the token,
                             then the /ok body (size=N)
  /slow?size=N&chunk=C&delay_ms=D  the body in pieces of C bytes, D ms apart
                             (a resource)
  /stall?size=N&after=M      states N bytes, sends M, then nothing until the
                             client goes (or 10 minutes pass)
  /hang                      never answers
  /fs/<escaped path>         a file below a folder named updater_test_*
                             (a test's sandbox); Windows paths of Wine
                             programs (Z:\\x, C:\\x) are mapped to this system
                             (a resource)
  /log?t=<token>             JSON list of the requests that carried t=<token>
                             (t=connect:<host> lists the CONNECTs for <host>),
                             each with "reply" (the status sent), "sent" (the
                             body bytes written) and "client_port" (the
                             connection's port on the client's side)
  /pac?via=<host>&proxy=<listener>[&if_url_has=<text>]  a proxy
                             configuration script that sends requests for
                             <host> (whose URL holds <text>, when given) to
                             that listener (proxy or proxy_auth) and every
                             other one DIRECT

The resources (/ok, /slow, /fs, and /fail once it serves) carry an ETag and
a Last-Modified and answer a single range of the Range header (bytes=a-b,
bytes=a-, bytes=-n) with 206, Content-Range and Content-Length; a range that
starts beyond the end gets 416 with "bytes */<size>", several ranges or a
malformed header the whole body. An If-Range that is neither the strong
ETag nor the Last-Modified gets the whole body with 200. Parameters change
that, to play the servers that updates meet:
  ranges=ignore              200 with the whole body, whatever was asked
  etag=weak|none             a weak ETag (W/"..."), or none
  last_modified=none         no Last-Modified
  revise_after=K&t=          from the (K+1)th request of the token on, another
                             ETag and Last-Modified (the same bytes)
  corrupt=O                  a 206 whose range holds byte O comes with every
                             byte of its body inverted
  content_range=<text>       a 206 states this Content-Range instead
  extra=N                    a 206 states and sends N bytes more than its range
  length=none                no Content-Length: the body ends with the
                             connection
  cut=N&cuts=K&t=            the first K (default 1) requests of the token
                             stop after N body bytes and close the connection
  endless=1                  no Content-Length, and after the body zeros
                             without end, until the client goes (or 10
                             minutes pass)
  trickle=D&trickle_after=M&trickles=K&t=  M body bytes (default 0) at once,
                             then one byte every D ms; only for the first K
                             requests of the token when trickles is given

Byte i of the test body is (i*31+7) % 251. The proxy listener tunnels
CONNECT host:port and serves absolute-form requests (GET http://host/...),
taking every host name for 127.0.0.1. The proxy_auth listener does the same
for requests whose Proxy-Authorization is Basic PROXY_USER:PROXY_PASSWORD and
answers every other one 407 (closing the connection after a CONNECT); it
records its requests with their status, 407 ones included.
"""

import argparse
import base64
import email.utils
import http.server
import io
import json
import os
import select
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

PORTS_FILE = "http_test_server.ports"
PID_FILE = "http_test_server.pid"
LOG_FILE = "http_test_server.log"
IDLE_LIMIT_S = 3600
PROXY_USER = "kaldo"
PROXY_PASSWORD = "pa:ss@word"
PROXY_LISTENERS = ("proxy", "proxy_auth")
WAIT_LIMIT_S = 600


def body_bytes(start, end):
    return bytes((i * 31 + 7) % 251 for i in range(start, end))


class State:
    """What all listeners share: the request records and the fail counters."""

    def __init__(self, wine_prefix):
        self.lock = threading.Lock()
        self.records = {}
        self.fail_counts = {}
        self.tunnel_ports = set()  # local ports of the proxy's upstream connections
        self.ports = {}  # listener name -> port
        self.last_activity = time.monotonic()
        self.wine_prefix = wine_prefix

    def touch(self):
        with self.lock:
            self.last_activity = time.monotonic()

    def record(self, token, entry):
        with self.lock:
            self.records.setdefault(token, []).append(entry)

    def log(self, token):
        with self.lock:
            return list(self.records.get(token, []))

    def count_fail(self, token):
        return self.count(token)

    def count(self, key):
        """How many times the key was counted, this time included."""
        with self.lock:
            n = self.fail_counts.get(key, 0) + 1
            self.fail_counts[key] = n
            return n

    def note_reply(self, entry, status=None, sent=0):
        """What the server answered to a recorded request, as it goes."""
        if entry is None:
            return
        with self.lock:
            if status is not None:
                entry["reply"] = status
            entry["sent"] = entry.get("sent", 0) + sent


def native_path(path, wine_prefix):
    """A path as the test program wrote it, as a path of this system."""
    p = path
    if p.startswith("\\\\?\\"):
        p = p[4:]
    if len(p) >= 2 and p[1] == ":" and p[0].isalpha():
        drive = p[0].lower()
        rest = p[2:].replace("\\", "/")
        if drive == "z":
            return rest
        if drive == "c" and wine_prefix:
            return os.path.join(wine_prefix, "drive_c") + rest
        return None
    return p


def sandboxed(path):
    """Only files below a test sandbox (a folder updater_test_*) are served."""
    parts = path.split("/")
    if ".." in parts or not path.startswith("/"):
        return False
    return any(part.startswith("updater_test_") for part in parts[:-1])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KaldoTestServer/1.0"

    def version_string(self):
        return self.server_version

    def parse_request(self):
        # Each request of a kept connection has its own record, or none.
        self.entry = None
        return super().parse_request()

    def send_response(self, code, message=None):
        self.server.state.note_reply(self.entry, status=code)
        super().send_response(code, message)

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        self.server.log_line("%s %s" % (self.server.name, format % args))

    def setup(self):
        self.server.state.touch()
        if self.server.tls_context is not None:
            self.request.settimeout(30)
            try:
                self.request = self.server.tls_context.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.server.log_line("%s handshake: %s" % (self.server.name, e))
                self.request.close()
                raise
            self.request.settimeout(None)
        super().setup()

    # Request helpers.

    def query(self):
        parsed = urllib.parse.urlsplit(self.target_path)
        return parsed.path, dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))

    def int_param(self, params, name, default):
        try:
            return int(params.get(name, default))
        except ValueError:
            return default

    def send_head(self, status, length=None, extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def head_bytes(self, status, length=None, extra=()):
        """The head send_head would write, returned instead of sent."""
        real = self.wfile
        self.wfile = io.BytesIO()
        try:
            self.send_head(status, length, extra)
            return self.wfile.getvalue()
        finally:
            self.wfile = real

    def send_small(self, status, text, content_type="text/plain; charset=utf-8", extra=()):
        data = text.encode("utf-8")
        if status in (204, 304) or 100 <= status < 200:
            self.send_head(status, None, extra)  # no body by definition
            return
        self.send_head(status, len(data), tuple(extra) + (("Content-Type", content_type),))
        self.wfile.write(data)

    def send_body(self, size, chunk=256 * 1024, delay=0.0, head=b""):
        """The test body in pieces; a head given goes out with the first one."""
        if head and not size:
            self.wfile.write(head)
        sent = 0
        while sent < size:
            n = min(chunk, size - sent)
            self.wfile.write(head + body_bytes(sent, sent + n))
            head = b""
            self.wfile.flush()
            sent += n
            self.server.state.note_reply(self.entry, sent=n)
            if delay and sent < size:
                time.sleep(delay)

    def wait_for_client_to_go(self):
        """Keeps the connection open, silent, until the peer closes it."""
        self.wfile.flush()
        deadline = time.monotonic() + WAIT_LIMIT_S
        sock = self.connection
        while time.monotonic() < deadline:
            ready, _, _ = select.select([sock], [], [], 1.0)
            if ready:
                try:
                    if not sock.recv(4096):
                        break
                except OSError:
                    break
        self.close_connection = True

    # Dispatch.

    def do_GET(self):
        self.server.state.touch()
        self.target_path = self.path
        self.via_proxy = (self.server.name in PROXY_LISTENERS
                          or self.client_address[1] in self.server.state.tunnel_ports)
        if self.server.name in PROXY_LISTENERS:
            if not self.path.startswith("http://"):
                self.send_small(400, "the proxy takes absolute-form requests and CONNECT\n")
                return
            parts = urllib.parse.urlsplit(self.path)
            self.target_path = parts.path or "/"
            if parts.query:
                self.target_path += "?" + parts.query
        path, params = self.query()
        token = params.get("t")
        authorized = self.proxy_authorized()
        self.entry = None
        if token is not None and path != "/log":
            self.entry = {
                "method": self.command,
                "target": self.path,
                "path": path,
                "listener": self.server.name,
                "via_proxy": self.via_proxy,
                "user_agent": self.headers.get("User-Agent"),
                "headers": [[k, v] for k, v in self.headers.items()],
                "status": None if authorized else 407,
                "client_port": self.client_address[1],
                "sent": 0,
            }
            self.server.state.record(token, self.entry)
        if not authorized:
            self.refuse_unauthorized()
            return
        route = path.split("/")[1] if path.count("/") >= 1 else ""
        handler = getattr(self, "route_" + route, None)
        if handler is None:
            self.send_small(404, "no such test endpoint: %s\n" % path)
            return
        handler(path, params)

    def proxy_authorized(self):
        """Whether the proxy_auth listener takes the request (the others take all)."""
        if self.server.name != "proxy_auth":
            return True
        expected = "Basic " + base64.b64encode(
            ("%s:%s" % (PROXY_USER, PROXY_PASSWORD)).encode("utf-8")).decode("ascii")
        return self.headers.get("Proxy-Authorization") == expected

    def refuse_unauthorized(self):
        self.send_small(407, "proxy credentials needed\n",
                        extra=(("Proxy-Authenticate", 'Basic realm="kaldo-test"'),))

    def do_CONNECT(self):
        self.server.state.touch()
        if self.server.name not in PROXY_LISTENERS:
            self.send_small(405, "CONNECT only at the proxy\n")
            return
        host, _, port = self.path.rpartition(":")
        authorized = self.proxy_authorized()
        self.server.state.record("connect:" + host, {
            "method": self.command,
            "target": self.path,
            "listener": self.server.name,
            "headers": [[k, v] for k, v in self.headers.items()],
            "status": None if authorized else 407,
        })
        if not authorized:
            self.refuse_unauthorized()
            self.close_connection = True
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        except (OSError, ValueError) as e:
            self.send_small(502, "cannot reach %s: %s\n" % (self.path, e))
            return
        local_port = upstream.getsockname()[1]
        with self.server.state.lock:
            self.server.state.tunnel_ports.add(local_port)
        try:
            self.send_response(200, "Connection established")
            self.end_headers()
            self.wfile.flush()
            upstream.settimeout(None)
            self.relay(self.connection, upstream)
        finally:
            with self.server.state.lock:
                self.server.state.tunnel_ports.discard(local_port)
            upstream.close()
            self.close_connection = True

    def relay(self, a, b):
        deadline = time.monotonic() + WAIT_LIMIT_S
        peers = {a: b, b: a}
        while time.monotonic() < deadline:
            ready, _, _ = select.select([a, b], [], [], 1.0)
            for sock in ready:
                try:
                    data = sock.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                peers[sock].sendall(data)

    # Resources: ranges, validators, and the faults of the parameters.

    def requested_range(self, size):
        """The one range of the Range header as (first, last), "unsatisfiable",
        or None for the whole body."""
        value = self.headers.get("Range")
        if value is None or not value.startswith("bytes=") or "," in value:
            return None
        first, dash, last = value[len("bytes="):].strip().partition("-")
        if not dash or not (first.isdigit() or last.isdigit()):
            return None
        if not first:
            n = int(last)
            if n == 0:
                return "unsatisfiable"
            return max(0, size - n), size - 1
        if not first.isdigit() or (last and not last.isdigit()):
            return None
        a = int(first)
        b = int(last) if last else None
        if b is not None and b < a:
            return None
        if a >= size:
            return "unsatisfiable"
        return a, size - 1 if b is None else min(b, size - 1)

    def serve_resource(self, params, size, read, etag_base, modified, chunk=256 * 1024, delay=0.0, together=True):
        """`size` bytes that read(start, end) gives, as a resource. `together`
        sends the head with the body's first bytes in one write."""
        token = params.get("t", "")
        version = 0
        if "revise_after" in params:
            if self.server.state.count("revise:" + token) > self.int_param(params, "revise_after", 1):
                version = 1
        validators = []
        etag_kind = params.get("etag", "strong")
        etag = None
        if etag_kind != "none":
            etag = '%s-v%d"' % (etag_base, version)
            if etag_kind == "weak":
                etag = "W/" + etag
            validators.append(("ETag", etag))
        last_modified = None
        if params.get("last_modified") != "none":
            last_modified = email.utils.formatdate(modified + version * 3600, usegmt=True)
            validators.append(("Last-Modified", last_modified))

        wanted = None if params.get("ranges") == "ignore" else self.requested_range(size)
        condition = self.headers.get("If-Range")
        if wanted is not None and condition is not None:
            strong = etag is not None and not etag.startswith("W/")
            if not ((strong and condition == etag) or condition == last_modified):
                wanted = None
        if wanted == "unsatisfiable":
            self.send_small(416, "range not satisfiable\n",
                            extra=tuple(validators) + (("Content-Range", "bytes */%d" % size),))
            return

        extra = [("Content-Type", "application/octet-stream")] + validators
        if params.get("ranges") != "ignore":
            extra.append(("Accept-Ranges", "bytes"))
        if wanted is None:
            status, start, end = 200, 0, size
            body = read(0, size)
        else:
            status, start, end = 206, wanted[0], wanted[1] + 1
            body = read(start, end)
            if "corrupt" in params and start <= self.int_param(params, "corrupt", -1) < end:
                body = bytes(b ^ 0xFF for b in body)
            more = self.int_param(params, "extra", 0)
            if more > 0:
                body += read(end, min(size, end + more))
                body += b"\0" * (more - (min(size, end + more) - end))
            extra.append(("Content-Range", params.get("content_range", "bytes %d-%d/%d" % (start, end - 1, size))))
        length = len(body)
        if params.get("length") == "none":
            length = None
            extra.append(("Connection", "close"))
            self.close_connection = True
        endless = params.get("endless") == "1"
        if endless and length is not None:
            length = None
            extra.append(("Connection", "close"))
            self.close_connection = True
        if "cut" in params and self.server.state.count("cut:" + token) <= self.int_param(params, "cuts", 1):
            body = body[:max(0, self.int_param(params, "cut", 0))]
            self.close_connection = True
        trickle_from = len(body)
        if "trickle" in params and ("trickles" not in params or self.server.state.count("trickle:" + token)
                                    <= self.int_param(params, "trickles", 1)):
            trickle_from = min(len(body), max(0, self.int_param(params, "trickle_after", 0)))
        head = self.head_bytes(status, length, tuple(extra))
        if not together:
            self.wfile.write(head)
            self.wfile.flush()
            head = b""
        self.write_counted(head, body[:trickle_from], chunk, delay)
        every = max(1, self.int_param(params, "trickle", 1000)) / 1000.0
        for i in range(trickle_from, len(body)):
            time.sleep(every)
            self.wfile.write(body[i:i + 1])
            self.wfile.flush()
            self.server.state.note_reply(self.entry, sent=1)
        if endless:
            self.write_endless()

    def write_endless(self):
        """Zeros until the client goes, each piece noted as it goes out."""
        filler = b"\0" * 65536
        deadline = time.monotonic() + WAIT_LIMIT_S
        try:
            while time.monotonic() < deadline:
                self.wfile.write(filler)
                self.wfile.flush()
                self.server.state.note_reply(self.entry, sent=len(filler))
        except OSError:
            pass
        self.close_connection = True

    def write_counted(self, head, body, chunk, delay):
        """The body in pieces (the head, if any, with the first), each noted
        in the request's record as it goes out."""
        if not body:
            self.wfile.write(head)
        sent = 0
        while sent < len(body):
            piece = body[sent:sent + chunk]
            self.wfile.write(head + piece)
            head = b""
            self.wfile.flush()
            sent += len(piece)
            self.server.state.note_reply(self.entry, sent=len(piece))
            if delay and sent < len(body):
                time.sleep(delay)

    # Endpoints.

    def route_ok(self, path, params):
        size = self.int_param(params, "size", 100)
        # A fixed date, so that the validators stay the same across runs.
        self.serve_resource(params, size, body_bytes, '"ok-%d' % size, 1767225600)

    def route_chunked(self, path, params):
        size = self.int_param(params, "size", 100)
        # The head goes out with the first chunk (or the last one, for an
        # empty body), as busy servers send them: the client then finds body
        # bytes buffered along with the head.
        pending = self.head_bytes(200, None, (("Content-Type", "application/octet-stream"),
                                              ("Transfer-Encoding", "chunked")))
        sent = 0
        while sent < size:
            n = min(100_000, size - sent)
            self.wfile.write(pending + b"%x\r\n" % n + body_bytes(sent, sent + n) + b"\r\n")
            pending = b""
            sent += n
        self.wfile.write(pending + b"0\r\n\r\n")

    def route_close(self, path, params):
        size = self.int_param(params, "size", 100)
        self.send_body(size, head=self.head_bytes(200, None, (("Content-Type", "application/octet-stream"),
                                                              ("Connection", "close"))))
        self.close_connection = True

    def route_status(self, path, params):
        try:
            code = int(path.split("/")[2])
        except (IndexError, ValueError):
            self.send_small(400, "status code expected\n")
            return
        reason = http.HTTPStatus(code).phrase if code in http.HTTPStatus._value2member_map_ else ""
        self.send_small(code, "%d %s\n" % (code, reason))

    def route_redirect(self, path, params):
        try:
            hops = int(path.split("/")[2])
        except (IndexError, ValueError):
            hops = 0
        if hops < 1 or "to" not in params:
            self.send_small(400, "/redirect/<n>?to=<target> with n >= 1\n")
            return
        if hops == 1:
            location = params["to"]
        else:
            rest = dict(params)
            location = "/redirect/%d?%s" % (hops - 1, urllib.parse.urlencode(rest))
        self.send_small(302, "redirect\n", extra=(("Location", location),))

    def route_headers(self, path, params):
        text = json.dumps({"headers": [[k, v] for k, v in self.headers.items()]})
        self.send_small(200, text, "application/json")

    def route_fail(self, path, params):
        times = self.int_param(params, "times", 1)
        status = self.int_param(params, "status", 503)
        token = params.get("t", "")
        if self.server.state.count_fail(token) <= times:
            self.send_small(status, "failing on purpose\n")
            return
        self.route_ok(path, params)

    def route_slow(self, path, params):
        size = self.int_param(params, "size", 100)
        chunk = max(1, self.int_param(params, "chunk", 10))
        delay = self.int_param(params, "delay_ms", 100) / 1000.0
        self.serve_resource(params, size, body_bytes, '"slow-%d' % size, 1767225600, chunk, delay, together=False)

    def route_stall(self, path, params):
        size = self.int_param(params, "size", 1000)
        after = min(size, self.int_param(params, "after", 0))
        self.send_head(200, size, (("Content-Type", "application/octet-stream"),))
        self.wfile.write(body_bytes(0, after))
        self.wait_for_client_to_go()

    def route_hang(self, path, params):
        self.wait_for_client_to_go()

    def route_fs(self, path, params):
        escaped = urllib.parse.urlsplit(self.target_path).path[len("/fs/"):]
        name = native_path(urllib.parse.unquote(escaped), self.server.state.wine_prefix)
        if name is None or not sandboxed(name):
            self.send_small(403, "only files of a test sandbox are served\n")
            return
        try:
            with open(name, "rb") as f:
                data = f.read()
                stat = os.fstat(f.fileno())
        except OSError as e:
            self.send_small(404, "%s\n" % e)
            return
        self.serve_resource(params, len(data), lambda start, end: data[start:end],
                            '"fs-%d-%x' % (len(data), stat.st_mtime_ns), int(stat.st_mtime), together=False)

    def route_pac(self, path, params):
        listener = params.get("proxy", "proxy")
        port = self.server.state.ports.get(listener)
        if port is None or "via" not in params:
            self.send_small(400, "/pac?via=<host>&proxy=<proxy listener>\n")
            return
        condition = "host == %s" % json.dumps(params["via"])
        if "if_url_has" in params:
            condition += " && url.indexOf(%s) >= 0" % json.dumps(params["if_url_has"])
        script = ('function FindProxyForURL(url, host) {\n'
                  '  if (%s) return "PROXY 127.0.0.1:%d";\n'
                  '  return "DIRECT";\n'
                  '}\n') % (condition, port)
        self.send_small(200, script, "application/x-ns-proxy-autoconfig")

    def route_log(self, path, params):
        self.send_small(200, json.dumps(self.server.state.log(params.get("t", ""))), "application/json")


class Listener(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, name, state, tls_context, log_line):
        self.name = name
        self.state = state
        self.tls_context = tls_context
        self.log_line = log_line
        super().__init__(("127.0.0.1", 0), Handler)

    def handle_error(self, request, client_address):
        self.log_line("%s: error with %s: %s" % (self.name, client_address, sys.exc_info()[1]))


def tls_context(data, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(data, name + ".pem"), os.path.join(data, name + ".key"))
    return context


def serve(args):
    log = open(os.path.join(args.dir, LOG_FILE), "a", buffering=1)
    log_lock = threading.Lock()

    def log_line(text):
        with log_lock:
            log.write("%s %s\n" % (time.strftime("%H:%M:%S"), text))

    state = State(args.wine_prefix)
    listeners = [
        Listener("http", state, None, log_line),
        Listener("https", state, tls_context(args.data, "server"), log_line),
        Listener("https_untrusted", state, tls_context(args.data, "untrusted"), log_line),
        Listener("proxy", state, None, log_line),
        Listener("proxy_auth", state, None, log_line),
    ]
    for listener in listeners:
        threading.Thread(target=listener.serve_forever, daemon=True).start()

    state.ports = {l.name: l.server_address[1] for l in listeners}
    ports = "".join("%s=%d\n" % (l.name, l.server_address[1]) for l in listeners)
    # A port that nothing listens on, for refused connections.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        ports += "closed=%d\n" % probe.getsockname()[1]
    temp = os.path.join(args.dir, PORTS_FILE + ".tmp")
    with open(temp, "w") as f:
        f.write(ports)
    os.replace(temp, os.path.join(args.dir, PORTS_FILE))
    log_line("listening: " + ports.replace("\n", " "))

    def end(reason):
        for name in (PORTS_FILE, PID_FILE):
            try:
                os.remove(os.path.join(args.dir, name))
            except FileNotFoundError:
                pass
        log_line("stopped: " + reason)
        os._exit(0)

    signal.signal(signal.SIGTERM, lambda *_: end("told to"))
    signal.signal(signal.SIGINT, lambda *_: end("interrupted"))
    while True:
        time.sleep(5)
        with state.lock:
            idle = time.monotonic() - state.last_activity
        if idle > args.idle_limit:
            end("idle for %ds" % idle)


def running_pid(directory):
    """The pid of a server started for this folder that still runs."""
    try:
        with open(os.path.join(directory, PID_FILE)) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return None
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if b"http_test_server.py" not in f.read():
                return None
    except OSError:
        return None
    return pid


def alive(pid):
    """Whether the process runs; an ended one that nobody reaped yet does not."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rpartition(")")[2].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def stop(args):
    pid = running_pid(args.dir)
    if pid is not None:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and alive(pid):
            time.sleep(0.05)
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
    for name in (PORTS_FILE, PID_FILE):
        try:
            os.remove(os.path.join(args.dir, name))
        except FileNotFoundError:
            pass
    return 0


def start(args):
    stop(args)  # a server left over from a run whose cleanup never came
    os.makedirs(args.dir, exist_ok=True)
    command = [sys.executable, os.path.abspath(__file__), "serve", "--dir", args.dir, "--data", args.data,
               "--idle-limit", str(args.idle_limit)]
    if args.wine_prefix:
        command += ["--wine-prefix", args.wine_prefix]
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True, close_fds=True)
    with open(os.path.join(args.dir, PID_FILE), "w") as f:
        f.write("%d\n" % child.pid)
    ports = os.path.join(args.dir, PORTS_FILE)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if os.path.exists(ports):
            with open(ports) as f:
                sys.stdout.write(f.read())
            return 0
        if child.poll() is not None:
            sys.stderr.write("the test server ended at once (status %d); see %s\n"
                             % (child.returncode, os.path.join(args.dir, LOG_FILE)))
            return 1
        time.sleep(0.05)
    sys.stderr.write("the test server wrote no ports file within 30 s\n")
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("command", choices=["start", "stop", "serve"])
    parser.add_argument("--dir", required=True, help="where the ports, pid and log files go")
    parser.add_argument("--data", help="folder of the test certificates")
    parser.add_argument("--wine-prefix", default="", help="Wine prefix whose drive_c is C:")
    parser.add_argument("--idle-limit", type=int, default=IDLE_LIMIT_S, help="seconds without requests before ending")
    args = parser.parse_args()
    args.dir = os.path.abspath(args.dir)
    if args.command == "stop":
        return stop(args)
    if not args.data:
        parser.error("--data is needed to start the server")
    args.data = os.path.abspath(args.data)
    if args.command == "start":
        return start(args)
    serve(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
