#!/usr/bin/python3
"""Loopback HTTP peer for the HTTP client and model download tests.

Binds 127.0.0.1 on a free port, prints "PORT <n>" on stdout and exits by itself
after --lifetime seconds. Files of --root are served by their base name at any
path, so a real repository path ("/<account>/whisper.cpp/resolve/main/<file>")
works unchanged. Behaviour is switched at run time:

  POST /_control/default   JSON object: the behaviour for every request
  POST /_control/script    JSON list: one behaviour per coming request (FIFO),
                           used before the default
  POST /_control/reset     clears script, default and log
  GET  /_log               JSON list of the requests seen (method, path, headers)

A behaviour is an object with any of:
  status        answer this status with `body` instead of serving a file
  headers       extra response headers
  body          body text for `status`
  ranges        false: ignore Range and always answer 200 with the whole file
  range_start   answer 206 with this start in Content-Range (wrong start)
  content_range literal Content-Range header value for a 206
  cut_after     send the headers of the full body, then close after this many bytes
  short_length  send a clean body of only this many bytes (Content-Length too)
  rate          bytes per second for the body (slow line; also for `status`)
  delay         seconds to wait before answering
  path          apply only to request paths containing this text
"""
import argparse
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE_LOCK = threading.Lock()
STATE = {"default": {}, "script": [], "log": []}
ROOT = "."


def take_behaviour(path):
    with STATE_LOCK:
        for i, b in enumerate(STATE["script"]):
            if "path" not in b or b["path"] in path:
                return STATE["script"].pop(i)
        d = STATE["default"]
        if "path" in d and d["path"] not in path:
            return {}
        return dict(d)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _json(self, code, value):
        data = json.dumps(value).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do_POST(self):
        body = self._read_body()
        if self.path.startswith("/_control/"):
            what = self.path[len("/_control/"):]
            with STATE_LOCK:
                if what == "default":
                    STATE["default"] = json.loads(body or b"{}")
                elif what == "script":
                    STATE["script"].extend(json.loads(body or b"[]"))
                elif what == "reset":
                    STATE["default"], STATE["script"], STATE["log"] = {}, [], []
            return self._json(200, {"ok": True})
        self._record(body)
        self._answer()

    def do_GET(self):
        if self.path == "/_log":
            with STATE_LOCK:
                return self._json(200, STATE["log"])
        self._record(b"")
        self._answer()

    def _record(self, body):
        with STATE_LOCK:
            STATE["log"].append({
                "method": self.command,
                "path": self.path,
                "client_port": self.client_address[1],
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            })

    def _answer(self):
        b = take_behaviour(self.path)
        if b.get("delay"):
            time.sleep(float(b["delay"]))
        if "status" in b:
            data = str(b.get("body", "")).encode()
            self.send_response(int(b["status"]))
            for k, v in (b.get("headers") or {}).items():
                self.send_header(k, str(v))
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                rate = b.get("rate")
                try:
                    if rate:
                        # The same slow line as for files, for error bodies.
                        chunk = max(1, min(16384, int(rate) // 20))
                        for at in range(0, len(data), chunk):
                            self.wfile.write(data[at:at + chunk])
                            time.sleep(chunk / float(rate))
                    else:
                        self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True
            return
        if self.path.split("?", 1)[0] == "/echo":
            return self._json(200, {"headers": {k.lower(): v for k, v in self.headers.items()}})
        name = os.path.basename(self.path.split("?", 1)[0])
        full = os.path.join(ROOT, name)
        if not name or not os.path.isfile(full):
            data = b"Not Found"
            self.send_response(404)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        self._serve_file(full, b)

    def _serve_file(self, full, b):
        size = os.path.getsize(full)
        start = 0
        rng = self.headers.get("Range")
        ranged = False
        if rng and b.get("ranges", True) and rng.startswith("bytes="):
            spec = rng[len("bytes="):].split(",")[0]
            first = spec.split("-")[0]
            if first.isdigit():
                start = int(first)
                ranged = True
                if start >= size:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
        if "range_start" in b or "content_range" in b:
            ranged = True
        length = size - start
        if ranged:
            self.send_response(206)
            shown = b.get("range_start", start)
            cr = b.get("content_range", "bytes %d-%d/%d" % (shown, size - 1, size))
            if cr is not None:
                self.send_header("Content-Range", cr)
        else:
            self.send_response(200)
        for k, v in (b.get("headers") or {}).items():
            self.send_header(k, str(v))
        send = length
        if "short_length" in b:
            send = min(length, int(b["short_length"]))
            self.send_header("Content-Length", str(send))
        else:
            self.send_header("Content-Length", str(length))
        self.send_header("Accept-Ranges", "bytes" if b.get("ranges", True) else "none")
        self.end_headers()
        if "cut_after" in b:
            send = min(send, int(b["cut_after"]))
        rate = b.get("rate")
        with open(full, "rb") as f:
            try:
                if rate:
                    f.seek(start)
                    chunk = max(1, min(16384, int(rate) // 20))
                    left = send
                    while left > 0:
                        data = f.read(min(chunk, left))
                        if not data:
                            break
                        self.wfile.write(data)
                        left -= len(data)
                        time.sleep(len(data) / float(rate))
                else:
                    self.connection.sendfile(f, start, send)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
                return
        if "cut_after" in b and send < length:
            # Drop the connection in the middle of the announced body.
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up early are part of the tests, not peer faults.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def main():
    global ROOT
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("--lifetime", type=float, default=60.0)
    args = ap.parse_args()
    ROOT = args.root
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
