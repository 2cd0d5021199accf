#!/usr/bin/python3
"""A small local HTTPS server for tests, and the test certificates it serves.

Make a throw-away PKI (needs the openssl CLI):
    tls_server.py --make-pki DIR
writes into DIR: ca.crt/ca.key (a test CA), server.crt/server.key (signed by it, for
localhost and 127.0.0.1), wrong-name.crt/wrong-name.key (signed by it, for elsewhere.invalid
only) and other-ca.crt (a second CA that signed neither).

Serve:
    tls_server.py --cert DIR/server.crt --key DIR/server.key --port 0 --record FILE
prints "PORT <n>" as its first line on standard output once it listens, then answers every
request (any method) with --status and --body (plus any --header), and writes one JSON line
per request to --record (standard output when "-"): method, path, version, request_line,
headers (a list of [name, value] in arrival order) and body (text, invalid UTF-8 replaced).
A client that fails the TLS handshake is dropped and recorded nowhere. Stop it with SIGTERM.
"""
import argparse
import http.server
import json
import pathlib
import ssl
import subprocess
import sys
import threading


def make_pki(directory: pathlib.Path) -> None:
    directory.mkdir(parents=True, exist_ok=True)

    def openssl(*args: str) -> None:
        subprocess.run(["openssl", *args], cwd=directory, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for name in ("ca", "other-ca"):
        openssl("req", "-x509", *ec, "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "2",
                "-subj", f"/CN=Halvo test {name}",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, names in (("server", "DNS:localhost,IP:127.0.0.1"), ("wrong-name", "DNS:elsewhere.invalid")):
        openssl("req", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        (directory / f"{name}.ext").write_text(
            f"subjectAltName={names}\n"
            "basicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--make-pki", metavar="DIR", help="write the test CA and server certificate into DIR and exit")
    p.add_argument("--cert", help="server certificate (PEM)")
    p.add_argument("--key", help="server private key (PEM)")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port; 0 picks a free one (printed as PORT <n>)")
    p.add_argument("--status", type=int, default=200, help="status of every answer (default 200)")
    p.add_argument("--body", default="", help="body of every answer (default empty)")
    p.add_argument("--header", action="append", default=[], metavar="'NAME: VALUE'",
                   help="extra answer header, repeatable (for example 'Location: https://...')")
    p.add_argument("--record", default="-", metavar="FILE", help="where request records go (default -: stdout)")
    a = p.parse_args()

    if a.make_pki:
        make_pki(pathlib.Path(a.make_pki))
        return 0
    if not a.cert or not a.key:
        p.error("--cert and --key are required to serve")

    out = sys.stdout if a.record == "-" else open(a.record, "a", encoding="utf-8")
    lock = threading.Lock()
    body = a.body.encode("utf-8")
    extra = []
    for h in a.header:
        name, sep, value = h.partition(":")
        if not sep:
            p.error(f"--header needs 'NAME: VALUE', got {h!r}")
        extra.append((name.strip(), value.strip()))

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def handle_one_request(self):
            try:
                super().handle_one_request()
            except (ssl.SSLError, ConnectionError):
                self.close_connection = True

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            data = self.rfile.read(length) if length > 0 else b""
            record = {
                "method": self.command,
                "path": self.path,
                "version": self.request_version,
                "request_line": self.requestline,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": data.decode("utf-8", errors="replace"),
            }
            with lock:
                out.write(json.dumps(record) + "\n")
                out.flush()
            self.send_response(a.status)
            for name, value in extra:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = answer

        def log_message(self, fmt, *args):
            sys.stderr.write("tls_server: " + (fmt % args) + "\n")

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    httpd = http.server.ThreadingHTTPServer((a.host, a.port), Handler)
    httpd.daemon_threads = True
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)

    # The handshake runs in the request thread, so a stalled client cannot block the others.
    def finish_request(request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write(f"tls_server: handshake refused: {e}\n")
            return
        Handler(request, client_address, httpd)

    httpd.finish_request = finish_request
    sys.stdout.write(f"PORT {httpd.server_address[1]}\n")
    sys.stdout.flush()
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
