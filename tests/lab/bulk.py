#!/usr/bin/env python3
"""Bulk TCP transfers with a SHA-256 of what arrived, for end-to-end tests in network namespaces.

    bulk.py sink ADDR PORT          accept one connection, read it to the end, print the SHA-256
    bulk.py source ADDR PORT FILE [RATE]
                                    accept one connection, send FILE (at most RATE bytes a second), close
    bulk.py send ADDR PORT FILE     connect, send FILE, close
    bulk.py fetch ADDR PORT         connect, read to the end, print the SHA-256
Every socket operation has a 60 s time limit.
"""
import hashlib
import os
import socket
import sys
import time

TIMEOUT = 60


def listen(addr, port):
    srv = socket.create_server((addr, int(port)))
    srv.settimeout(TIMEOUT)
    print("listening", flush=True)
    conn, _ = srv.accept()
    srv.close()
    conn.settimeout(TIMEOUT)
    return conn


def digest(conn):
    h = hashlib.sha256()
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    while True:
        n = conn.recv_into(buf)
        if n == 0:
            return h.hexdigest()
        h.update(view[:n])


def send_file(conn, path, rate=0):
    with open(path, "rb") as f:
        if rate <= 0:
            conn.sendfile(f)
        else:
            start, sent = time.monotonic(), 0
            while chunk := f.read(64 << 10):
                conn.sendall(chunk)
                sent += len(chunk)
                ahead = start + sent / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
    conn.shutdown(socket.SHUT_WR)


def main():
    mode, addr, port = sys.argv[1:4]
    if mode == "sink":
        print(digest(listen(addr, port)))
    elif mode == "source":
        conn = listen(addr, port)
        send_file(conn, sys.argv[4], int(sys.argv[5]) if len(sys.argv) > 5 else 0)
        conn.recv(1)  # until the reader closes
    else:
        conn = socket.create_connection((addr, int(port)), timeout=TIMEOUT)
        if mode == "send":
            send_file(conn, sys.argv[4])
            conn.recv(1)
        else:
            print(digest(conn))


if __name__ == "__main__":
    main()
