#!/usr/bin/python3
"""A small client of the chunked-POST node link, independent of the core, for end-to-end tests.

It trusts what the machine trusts (the default verify paths, so inside the lab's client namespace only
the lab CA), sends the POST head, reads the reply head and then speaks frames: 2-byte big-endian length,
payload; a payload starting with "{" is a JSON command.

    node_client.py session    HOST [--heads-out F] [--client-ip IP] [--node-name N] [--status-json F]
    node_client.py no-welcome HOST
    node_client.py close-after HOST
    node_client.py refused    HOST
    node_client.py stall-read HOST   (node with --stall-read and --status-every)

Exit status 0 when every check holds; 1 with the reason otherwise. Every socket operation has a time-out.
"""

import argparse
import json
import re
import socket
import ssl
import sys
import time
import uuid

TIMEOUT = 10.0
MAX_FRAMES = 200
PING = b"ping"
# The first 20 bytes of an IPv4 header: echoed back by a node in echo mode.
FAKE_PACKET = bytes.fromhex("450000140000400040110000c0a80001c0a80002")
REGISTRATION = {
    "used_interfaces": ["198.51.100.2"], "public_ip": "", "os": "linux", "os_vendor": "Debian",
    "os_version": "test", "locale": "EN", "arch": "amd64", "machine_id": "lab-test", "device_model": "",
    "device_type": "pc", "version": "26.11.22", "exit_default_country": "", "exit_rules": None,
    "dropped_node": "",
}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def command(type_, request_id, cmd, data):
    return json.dumps({"type": type_, "request_id": request_id, "cmd": cmd, "data": data},
                      separators=(",", ":")).encode()


def upload_target(session_id=None):
    return "/sync/upload?sId=" + (session_id or str(uuid.uuid4()))


class Link:
    def __init__(self, host, port, target):
        self.head = ("POST %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Mozilla/5.0\r\n"
                     "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
                     "Connection: keep-alive\r\n\r\n" % (target, host)).encode()
        context = ssl.create_default_context()  # the system store, verified against the host name
        raw = socket.create_connection((host, port), timeout=TIMEOUT)
        self.sock = context.wrap_socket(raw, server_hostname=host)
        self.buf = b""
        self.sock.sendall(self.head)

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def read_reply_head(self):
        lines = []
        while True:
            while b"\n" not in self.buf:
                check(len(self.buf) < 16384, "reply head too long")
                self._more()
            line, self.buf = self.buf.split(b"\n", 1)
            lines.append(line + b"\n")
            if line == b"\r":
                return lines

    def send(self, *payloads):
        self.sock.sendall(b"".join(len(p).to_bytes(2, "big") + p for p in payloads))

    def read_frame(self):
        while len(self.buf) < 2:
            self._more()
        length = int.from_bytes(self.buf[:2], "big")
        check(length > 0, "zero-length frame from the node")
        while len(self.buf) < 2 + length:
            self._more()
        payload, self.buf = self.buf[2:2 + length], self.buf[2 + length:]
        return payload

    def read_until_closed(self):
        """Reads and drops frames until the node closes the connection."""
        deadline = time.monotonic() + TIMEOUT
        try:
            for _ in range(MAX_FRAMES):
                check(time.monotonic() < deadline, "the node kept the connection open")
                self.read_frame()
        except (EOFError, ConnectionResetError, ssl.SSLEOFError):
            return
        raise Failure("the node kept the connection open")

    def close(self):
        self.sock.close()


def open_session(host, port):
    link = Link(host, port, upload_target())
    status_line = link.read_reply_head()[0]
    check(status_line.startswith(b"HTTP/1.1 200 "), "reply status %r" % status_line)
    return link


def frames(link):
    """The node's frames as (command or None, payload), until the caller has what it waits for."""
    deadline = time.monotonic() + TIMEOUT
    for _ in range(MAX_FRAMES):
        check(time.monotonic() < deadline, "the expected frames did not arrive")
        payload = link.read_frame()
        yield (json.loads(payload) if payload[:1] == b"{" else None), payload
    raise Failure("too many frames without the expected ones")


def welcome_reply(link, request_id):
    for cmd, _ in frames(link):
        if cmd and cmd["cmd"] == "welcome":
            check(cmd["type"] == 2 and cmd["request_id"] == request_id, "welcome reply envelope %r" % cmd)
            return cmd["data"]


def scenario_session(args):
    a = open_session(args.host, args.port)
    a.send(command(1, 1, "welcome", REGISTRATION), PING, command(1, 2, "probe", {"x": 1}),
           command(2, 99, "status", None), FAKE_PACKET, command(1, 3, "probe", None))

    expected_status = None
    if args.status_json:
        with open(args.status_json) as f:
            expected_status = json.load(f)
    seen = set()
    welcome = None
    for cmd, payload in frames(a):
        if cmd is None:
            check(payload in (PING, FAKE_PACKET), "unexpected packet %r" % payload[:32])
            seen.add("ping" if payload == PING else "echo")
        elif cmd["cmd"] == "welcome":
            check(cmd["type"] == 2 and cmd["request_id"] == 1, "welcome reply envelope %r" % cmd)
            welcome = cmd["data"]
            seen.add("welcome")
        elif cmd["cmd"] == "probe":
            check(cmd["type"] == 2 and cmd["data"] is None and "error" not in cmd, "probe reply %r" % cmd)
            check("welcome" in seen, "a later request was answered before the welcome")
            seen.add("probe%d" % cmd["request_id"])
            check(cmd["request_id"] != 3 or "probe2" in seen, "requests answered out of order")
        elif cmd["cmd"] == "status" and cmd["type"] == 1:
            check(expected_status is None or cmd["data"] == expected_status, "status data %r" % cmd["data"])
            a.send(command(2, cmd["request_id"], "status", None))
            seen.add("status")
        else:
            raise Failure("unexpected command %r (a response must not be answered)" % cmd)
        wanted = {"welcome", "ping", "echo", "probe2", "probe3"} | ({"status"} if expected_status else set())
        if wanted <= seen:
            break

    check(re.fullmatch(r"10\.77\.0\.\d+/32", welcome.get("interface_ip", "")), "interface_ip %r" % welcome)
    if args.client_ip:
        check(welcome.get("client_ip") == args.client_ip, "client_ip %r" % welcome.get("client_ip"))
    if args.node_name:
        check(welcome.get("node_name") == args.node_name, "node_name %r" % welcome.get("node_name"))

    # A second connection at the same time gets a tunnel address of its own.
    b = open_session(args.host, args.port)
    b.send(command(1, 1, "welcome", REGISTRATION))
    other = welcome_reply(b, 1)
    check(other["interface_ip"] != welcome["interface_ip"], "two connections share %s" % other["interface_ip"])
    if args.heads_out:
        with open(args.heads_out, "wb") as f:
            f.write(a.head + b.head)
    b.close()
    a.close()


def scenario_no_welcome(args):
    link = open_session(args.host, args.port)
    link.send(command(1, 1, "welcome", REGISTRATION), PING, command(1, 2, "probe", None))
    seen = set()
    for cmd, payload in frames(link):
        check(not (cmd and cmd["cmd"] == "welcome"), "the node answered the welcome")
        if cmd and cmd["cmd"] == "probe":
            seen.add("probe")  # the welcome came first on the wire, so it has been handled by now
        elif payload == PING:
            seen.add("ping")
        if seen == {"probe", "ping"}:
            break
    link.close()


def scenario_close_after(args):
    link = open_session(args.host, args.port)
    link.send(command(1, 1, "welcome", REGISTRATION))
    check(welcome_reply(link, 1) is not None, "no welcome reply")
    link.read_until_closed()
    link.close()


def scenario_refused(args):
    good = str(uuid.uuid4())
    for target in ("/sync/other?sId=" + good, upload_target(good.upper()), "/sync/upload"):
        link = Link(args.host, args.port, target)
        status_line = link.read_reply_head()[0]
        check(status_line == b"HTTP/1.1 404 Not Found\r\n", "%s: reply %r" % (target, status_line))
        link.read_until_closed()
        link.close()


def scenario_stall_read(args):
    """A node that has stopped reading still writes: its "status" pushes keep coming while a request
    sent after the welcome stays unanswered and while our own writes are blocked."""
    link = open_session(args.host, args.port)
    link.send(command(1, 1, "welcome", REGISTRATION))
    check(welcome_reply(link, 1) is not None, "no welcome reply")
    link.send(command(1, 2, "probe", None))
    pushes = 0
    for cmd, _ in frames(link):
        check(not (cmd and cmd["cmd"] == "probe"), "the node read on after the welcome")
        pushes += 1 if cmd and cmd["cmd"] == "status" else 0
        if pushes == 3:
            break
    # Fill the window the node no longer drains: non-blocking writes until the socket would block.
    link.sock.setblocking(False)
    chunk = (60000).to_bytes(2, "big") + FAKE_PACKET * 3000
    blocked = False
    for _ in range(64 * 1024 * 1024 // len(chunk)):
        try:
            link.sock.send(chunk)
        except (ssl.SSLWantWriteError, BlockingIOError):
            blocked = True
            break
    check(blocked, "our writes never blocked")
    link.sock.settimeout(TIMEOUT)
    for cmd, _ in frames(link):
        if cmd and cmd["cmd"] == "status":
            break
    link.close()


SCENARIOS = {
    "session": scenario_session,
    "no-welcome": scenario_no_welcome,
    "close-after": scenario_close_after,
    "refused": scenario_refused,
    "stall-read": scenario_stall_read,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("host")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--heads-out")
    parser.add_argument("--client-ip")
    parser.add_argument("--node-name")
    parser.add_argument("--status-json")
    args = parser.parse_args()
    try:
        SCENARIOS[args.scenario](args)
    except (Failure, OSError, EOFError, ValueError) as e:
        print("FAIL %s %s: %s: %s" % (args.scenario, args.host, type(e).__name__, e), file=sys.stderr)
        return 1
    print("ok %s %s" % (args.scenario, args.host))
    return 0


if __name__ == "__main__":
    sys.exit(main())
