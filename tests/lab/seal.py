#!/usr/bin/env python3
"""Seals lines into a record ("v=1;data=" + base64(nonce || AES-256-GCM ciphertext)), as the core stores its
node and reserve lists.

usage: seal.py KEY LINE...
"""
import base64
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main() -> int:
    key, lines = sys.argv[1].encode(), sys.argv[2:]
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, "\n".join(lines).encode(), None)
    print("v=1;data=" + base64.b64encode(nonce + sealed).decode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
