#!/usr/bin/python3
# The version endpoint and the release hosting site of one end-to-end update round, on
# 127.0.0.1:443 in a private network namespace (see private_network):
#   release_server.py CERT KEY VERSION IMAGE READY_FILE
# POST /version/latest answers {"url": <release page of VERSION>}; GET and HEAD of the image's
# download path serve the file IMAGE. READY_FILE is created once the server listens.
import http.server
import json
import ssl
import sys

cert, key, version, image, ready = sys.argv[1:6]
page = "https://releases.vexaloom.net/vexaloom/vexaloom/releases/tag/" + version
download = "/vexaloom/vexaloom/releases/download/%s/vexaloom-%s-" % (version, version)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, head_only=False):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head_only:
            self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        if self.path == "/version/latest":
            self.reply(200, json.dumps({"url": page}).encode())
        else:
            self.reply(404, b"")

    def serve_image(self, head_only):
        if self.path.startswith(download) and self.path.endswith(".dmg"):
            with open(image, "rb") as f:
                self.reply(200, f.read(), head_only)
        else:
            self.reply(404, b"", head_only)

    def do_GET(self):
        self.serve_image(False)

    def do_HEAD(self):
        self.serve_image(True)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
open(ready, "w").close()
server.serve_forever()
