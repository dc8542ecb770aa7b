#!/usr/bin/env python3
# Makes a hot-set payload from the plain text on stdin: the version line, then base64 wrapped at
# 76 columns with CRLF of AES-256-CBC (zero IV, PKCS#7) over a big-endian length and zlib data.
#   hotset_payload.py KEY_HEX VERSION [ANNOUNCED_LENGTH]
import base64
import struct
import sys
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

key = bytes.fromhex(sys.argv[1])
version = sys.argv[2]
text = sys.stdin.buffer.read()
length = int(sys.argv[3]) if len(sys.argv) > 3 else len(text)
plain = struct.pack(">I", length) + zlib.compress(text)
padder = padding.PKCS7(128).padder()
padded = padder.update(plain) + padder.finalize()
enc = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).encryptor()
cipher = enc.update(padded) + enc.finalize()
b64 = base64.b64encode(cipher).decode()
lines = [b64[i:i + 76] for i in range(0, len(b64), 76)]
sys.stdout.buffer.write((version + "\n" + "\r\n".join(lines) + "\r\n").encode())
