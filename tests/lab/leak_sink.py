#!/usr/bin/env python3
"""The "internet" of the leak tests: HTTP on port 80 and DNS on port 53, over IPv4 and IPv6 at once.

Every request is logged as one line "<http|dns> <source address> <path or name>" on standard output, so a
test can tell from which address a probe arrived (the machine's own, or the node's). HTTP answers 204 for
/generate_204 and 200 "ok" otherwise (the core's network checks fetch these pages); DNS answers every A
query with 192.0.2.80, and any other with no records.

usage: leak_sink.py RESOLVER_ADDRESS...   (DNS is served on these addresses only, so that every answer
                                          leaves from the address its query went to)
"""
import http.server
import socket
import socketserver
import struct
import sys
import threading

LOCK = threading.Lock()


def log(kind, source, what):
    if source.startswith("::ffff:"):
        source = source[len("::ffff:"):]
    with LOCK:
        print(f"{kind} {source} {what}", flush=True)


class Dual(socketserver.ThreadingMixIn, http.server.HTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        log("http", self.client_address[0], self.path)
        body = b"" if self.path == "/generate_204" else b"ok\n"
        self.send_response(204 if self.path == "/generate_204" else 200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def qname(message):
    labels, at = [], 12
    while at < len(message) and message[at] != 0 and len(labels) < 64:
        n = message[at]
        labels.append(message[at + 1:at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    return ".".join(labels), at + 5


def serve_dns(address):
    sock = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    while True:
        message, peer = sock.recvfrom(4096)
        if len(message) < 12:
            continue
        name, end = qname(message)
        log("dns", peer[0], name)
        is_a = message[end - 4:end - 2] == b"\x00\x01"
        answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton("192.0.2.80")
        header = message[:2] + b"\x81\x80" + message[4:6] + struct.pack(">HHH", 1 if is_a else 0, 0, 0)
        sock.sendto(header + message[12:end] + (answer if is_a else b""), peer)


def main():
    for address in sys.argv[1:]:
        threading.Thread(target=serve_dns, args=(address,), daemon=True).start()
    server = Dual(("::", 80), Handler)
    log("listening", "-", "-")
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
