#!/usr/bin/env python3
"""Independent reader of the outer statistics report for the tests: takes the "stats=" line
of the report on standard input, base64-decodes it, decrypts it (AES-256-CBC, zero IV, PKCS#7)
and inflates it (zlib), and writes the inner report to standard output.

usage: stats_decode.py KEY_HEX < outer-report
"""
import base64
import sys
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def main():
    key = bytes.fromhex(sys.argv[1])
    lines = sys.stdin.buffer.read().split(b"\n")
    stats = [l for l in lines if l.startswith(b"stats=")][0][len(b"stats="):]
    dec = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).decryptor()
    padded = dec.update(base64.b64decode(stats, validate=True)) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    sys.stdout.buffer.write(zlib.decompress(unpadder.update(padded) + unpadder.finalize()))


if __name__ == "__main__":
    main()
