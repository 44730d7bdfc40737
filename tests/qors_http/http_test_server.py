#!/usr/bin/env python3
"""Loopback HTTP(S) server for the HTTP client tests.

Binds 127.0.0.1 on a free port and writes the port to --port-file once it listens. Every request
is appended to --log as one JSON line (method, path, headers, body). What a path answers:

  /status/N        status N, body "status N"
  /echo            200, the request headers and body as JSON
  /gzip, /zstd     200, a body of "compressed body " * 1000 in that encoding (500 naming the
                   failure when /usr/bin/zstd cannot run)
  /bad-gzip        200, a gzip body cut short
  /big/N           200, N bytes of "a" (streamed, no length)
  /redirect/N      302 to /redirect/N-1, /redirect/0 answers 200 "arrived"
  /to/URL          302 to the rest of the path (for other schemes)
  /stall           accepts the request and never answers
  /stall-body      200 with a length of 1000 bytes, sends 10 of them and then nothing
  /reply           the status in REPLY_DIR/status (default 200) and the body in REPLY_DIR/body
  /api/...         the same as /reply
  anything else    200 "hello"
"""
import argparse, gzip, http.server, json, os, socket, ssl, subprocess, sys, threading, time

args = None
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def record(self, body):
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("latin-1")}
        with log_lock:
            with open(args.log, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)
        p = self.path
        if p.startswith("/status/"):
            n = int(p[8:])
            return self.reply(n, ("status %d" % n).encode())
        if p == "/echo":
            data = {"headers": [[k, v] for k, v in self.headers.items()], "body": body.decode("latin-1")}
            return self.reply(200, json.dumps(data).encode())
        if p in ("/gzip", "/zstd", "/bad-gzip"):
            plain = b"compressed body " * 1000
            if p == "/zstd":
                # A helper that cannot run is answered as such, never as an empty or cut reply.
                try:
                    done = subprocess.run(["/usr/bin/zstd", "-c", "-q"], input=plain, capture_output=True)
                except OSError as e:
                    return self.reply(500, ("test server: cannot run /usr/bin/zstd: %s" % e).encode())
                if done.returncode != 0:
                    return self.reply(500, ("test server: /usr/bin/zstd failed (exit %d): %s" % (
                        done.returncode, done.stderr.decode("latin-1"))).encode())
                packed = done.stdout
            else:
                packed = gzip.compress(plain)
                if p == "/bad-gzip":
                    packed = packed[: len(packed) // 2]
            return self.reply(200, packed, [("Content-Encoding", "zstd" if p == "/zstd" else "gzip")])
        if p.startswith("/big/"):
            n = int(p[5:])
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command == "HEAD":
                self.close_connection = True
                return
            chunk = b"a" * 65536
            try:
                while n > 0:
                    self.wfile.write(chunk[: min(n, len(chunk))])
                    n -= len(chunk)
            except OSError:
                pass
            self.close_connection = True
            return
        if p.startswith("/redirect/"):
            n = int(p[10:])
            if n == 0:
                return self.reply(200, b"arrived")
            return self.reply(302, b"", [("Location", "/redirect/%d" % (n - 1))])
        if p.startswith("/to/"):
            return self.reply(302, b"", [("Location", p[4:])])
        if p == "/stall":
            time.sleep(600)
            return
        if p == "/stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(b"a" * 10)
                self.wfile.flush()
                time.sleep(600)
            return
        if p == "/reply" or p.startswith("/version/") or p.startswith("/api/"):
            d = args.reply_dir
            status = 200
            body = b""
            if d and os.path.exists(os.path.join(d, "status")):
                status = int(open(os.path.join(d, "status")).read().strip() or 200)
            if d and os.path.exists(os.path.join(d, "body")):
                body = open(os.path.join(d, "body"), "rb").read()
            return self.reply(status, body, [("Content-Type", "application/json")])
        return self.reply(200, b"hello")

    do_GET = do_POST = do_HEAD = do_PUT = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = super().get_request()
        if args.cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.cert, args.key)
            sock.settimeout(10)
            try:
                sock = ctx.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError):
                sock.close()
                raise
            sock.settimeout(None)
        return sock, addr


def main():
    global args
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--reply-dir")
    args = ap.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
