#!/usr/bin/env python3
"""A loopback HTTP(S) server that stands in for the cloud endpoint and the
update feed in tests.

    cloud_stand_in.py --port-file F --record F --script F
                      [--root DIR] [--tls-cert PEM --tls-key PEM]

It listens on 127.0.0.1, port 0 (the kernel picks one), and writes the port
number to the port file once it accepts connections. Every request is
appended to the record file as one JSON line, before the reply goes out:
{"method", "path" (with its query), "headers" (names in lower case), "body"}.

The script file (JSON, read again at every request, so a test may change it
while the server runs) scripts replies per path (without the query):

    {"routes": {"/functions/v1/advice": [REPLY, REPLY, ...]}, "default": REPLY}

A route key may also name a method first ("OPTIONS /functions/v1/x"): it
serves only that method, before the path's own route. The replies of a route
are used in order; the last one repeats. A path with no
route is served from --root when given (404 when the file is missing), else
with the default reply, else 404. A REPLY:

    {"status": 200, "body": "text", "headers": {"Name": "value"},
     "delay_ms": 0,          wait before answering
     "hang": false,          never answer (the connection stays open)
     "truncate": false,      announce the body's length, send half, close
     "stall_after": -1,      send this many body bytes, then never send more
     "body_file": "name"}    the body from a file below --root

Only the Python standard library is used.
"""

import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
SERVED = {}  # path -> replies used so far


def load_script(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def next_reply(script, method, path):
    routes = script.get("routes", {})
    key = method + " " + path
    replies = routes.get(key)
    if not replies:
        key = path
        replies = routes.get(path)
    if not replies:
        return None
    with LOCK:
        used = SERVED.get(key, 0)
        SERVED[key] = used + 1
    return replies[min(used, len(replies) - 1)]


def safe_file(root, relative):
    if not root:
        return None
    full = os.path.realpath(os.path.join(root, relative.lstrip("/")))
    base = os.path.realpath(root)
    if full != base and not full.startswith(base + os.sep):
        return None
    return full if os.path.isfile(full) else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", errors="replace"),
        }
        line = json.dumps(entry) + "\n"
        with LOCK:
            with open(self.server.record_path, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()

    def send_bytes(self, status, body, headers, truncate=False, stall_after=-1):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        if truncate:
            self.send_header("Connection", "close")
        self.end_headers()
        if truncate:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if stall_after >= 0:
            self.wfile.write(body[:stall_after])
            self.wfile.flush()
            while True:
                time.sleep(3600)
        self.wfile.write(body)
        self.wfile.flush()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.record(body)
        script = load_script(self.server.script_path)
        route = self.path.split("?", 1)[0]
        reply = next_reply(script, self.command, route)
        if reply is None:
            served = safe_file(self.server.root, route)
            if self.server.root is not None and self.command == "GET":
                if served is None:
                    self.send_bytes(404, b"not found", {"Content-Type": "text/plain"})
                else:
                    with open(served, "rb") as f:
                        self.send_bytes(200, f.read(), {"Content-Type": "application/octet-stream"})
                return
            reply = script.get("default")
        if reply is None:
            self.send_bytes(404, b"not found", {"Content-Type": "text/plain"})
            return
        if reply.get("delay_ms", 0) > 0:
            time.sleep(reply["delay_ms"] / 1000.0)
        if reply.get("hang"):
            while True:
                time.sleep(3600)
        if "body_file" in reply:
            served = safe_file(self.server.root, reply["body_file"])
            content = open(served, "rb").read() if served else b""
        else:
            content = reply.get("body", "").encode("utf-8")
        headers = {"Content-Type": "application/json"}
        headers.update(reply.get("headers", {}))
        self.send_bytes(int(reply.get("status", 200)), content, headers,
                        truncate=bool(reply.get("truncate")),
                        stall_after=int(reply.get("stall_after", -1)))

    do_GET = handle_any
    do_POST = handle_any
    do_OPTIONS = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--root")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.record_path = args.record
    server.script_path = args.script
    server.root = args.root
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    open(args.record, "a").close()
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(temporary, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
