#!/usr/bin/env python3
"""The lab's download site: the files of a folder over HTTPS, 404 for anything else. A file NAME.302 beside
a path makes the site answer that path with a redirect to the address NAME.302 holds.

    download_site.py ADDRESS PORT ROOT CERT KEY

Prints "listening" once it serves; every request is logged on standard error as
"GET /path STATUS".
"""
import functools
import http.server
import os
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        redirect = self.translate_path(self.path) + ".302"
        if os.path.isfile(redirect):
            with open(redirect) as f:
                location = f.read().strip()
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def list_directory(self, path):  # folders are not files of the site
        self.send_error(404)
        return None

    def log_request(self, code="-", size="-"):
        sys.stderr.write("%s %s %s\n" % (self.command, self.path, getattr(code, "value", code)))
        sys.stderr.flush()


def main():
    address, port, root, cert, key = sys.argv[1:6]
    server = http.server.ThreadingHTTPServer(
        (address, int(port)), functools.partial(Handler, directory=root))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
