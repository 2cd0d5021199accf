#!/usr/bin/python3
"""A small HTTPS file server for the updater tests.

  updater_server.py --root DIR --certs DIR

Makes a test CA and a certificate for 127.0.0.1 / localhost in --certs (openssl CLI) unless
they are there, listens on 127.0.0.1 on a free port and prints "port N" once it serves.
GET /a/b answers the file DIR/a/b; a file DIR/a/b.status holding a number sets the status
(the body stays the file's, or empty). Every request is printed as "GET /a/b".
"""
import argparse
import http.server
import os
import ssl
import subprocess
import sys


def make_certs(d):
    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, cert = os.path.join(d, "server.key"), os.path.join(d, "server.csr"), os.path.join(d, "server.pem")
    if os.path.exists(cert):
        return cert, key
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=Halvo test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    ext = os.path.join(d, "san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return cert, key


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."

    def do_GET(self):
        print("GET " + self.path, flush=True)
        rel = os.path.normpath(self.path.split("?", 1)[0]).lstrip("/")
        if rel.startswith(".."):
            self.send_error(403)
            return
        path = os.path.join(self.root, rel)
        status = 200 if os.path.isfile(path) else 404
        if os.path.isfile(path + ".status"):
            with open(path + ".status") as f:
                status = int(f.read().strip())
        body = b""
        if os.path.isfile(path):
            with open(path, "rb") as f:
                body = f.read()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "application/json" if path.endswith(".json") else "application/octet-stream")
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--certs", required=True)
    a = ap.parse_args()
    cert, key = make_certs(a.certs)
    Handler.root = a.root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
