#!/usr/bin/env python3
"""Opens a sealed record ("v=1;data=" + base64(nonce || AES-256-GCM ciphertext)) and prints its lines.

usage: open_sealed.py KEY RECORD
"""
import base64
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main() -> int:
    key, record = sys.argv[1].encode(), sys.argv[2]
    prefix = "v=1;data="
    if not record.startswith(prefix):
        print("not a sealed record", file=sys.stderr)
        return 1
    raw = base64.b64decode(record[len(prefix):], validate=True)
    plain = AESGCM(key).decrypt(raw[:12], raw[12:], None)
    sys.stdout.write(plain.decode() + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
