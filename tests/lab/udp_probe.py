#!/usr/bin/env python3
"""UDP datagrams for end-to-end tests in network namespaces.

    udp_probe.py listen PORT SECONDS          print the payload of the first datagram to PORT, or "nothing"
    udp_probe.py ask SPORT ADDR PORT SECONDS  send "out" from local port SPORT to ADDR:PORT, then print the
                                              payload of the first datagram back, or "nothing"
    udp_probe.py craft SRC SPORT DST DPORT TEXT
                                              send a datagram with any source address (a raw socket: the
                                              packet is built here, header and all)
"""
import socket
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def craft(src, sport, dst, dport, text):
    payload = text.encode()
    udp = struct.pack("!HHHH", int(sport), int(dport), 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    s.sendto(header + udp, (dst, 0))


def main():
    mode = sys.argv[1]
    if mode in ("listen", "ask"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", int(sys.argv[2])))
        s.settimeout(float(sys.argv[-1]))
        if mode == "ask":
            s.sendto(b"out", (sys.argv[3], int(sys.argv[4])))
        print("listening", flush=True)
        try:
            data, _ = s.recvfrom(2048)
            print(data.decode(errors="replace"), flush=True)
        except socket.timeout:
            print("nothing", flush=True)
    elif mode == "craft":
        craft(*sys.argv[2:7])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
