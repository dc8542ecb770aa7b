#!/usr/bin/env python3
"""Independent writer of backend whitelist files for the tests: the rule text's length in
decimal, ":", then AES-256-CBC (zero IV, PKCS#7 padding) of zlib.compress(text).

usage: awl_writer.py KEY_HEX OUT [ANNOUNCED [raw]]   (rule text on standard input; ANNOUNCED
        replaces the length written and "raw" leaves the text uncompressed, to make refused files)
"""
import sys
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def main():
    key = bytes.fromhex(sys.argv[1])
    text = sys.stdin.buffer.read()
    announced = sys.argv[3] if len(sys.argv) > 3 else str(len(text))
    padder = padding.PKCS7(128).padder()
    raw = len(sys.argv) > 4 and sys.argv[4] == "raw"
    plain = padder.update(text if raw else zlib.compress(text)) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).encryptor()
    with open(sys.argv[2], "wb") as out:
        out.write(announced.encode("ascii") + b":" + enc.update(plain) + enc.finalize())


if __name__ == "__main__":
    main()
