#!/usr/bin/env python3
"""An independent writer and reader of protected data blocks, for the interoperability test.

block_codec.py encode KEYHEX BLOCKSIZE < plain > blocks
block_codec.py decode KEYHEX < blocks > plain
"""
import sys
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def cipher(key):
    return Cipher(algorithms.AES(key), modes.CBC(bytes(16)))


def encode_block(key, plain):
    padder = padding.PKCS7(128).padder()
    compressed = padder.update(zlib.compress(plain)) + padder.finalize()
    enc = cipher(key).encryptor()
    payload = (enc.update(compressed) + enc.finalize()).replace(b"\0", b"\0\0") + b"\0"
    header = b"1.0".ljust(11) + b"\n"
    for value, width in ((len(payload), 15), (len(plain), 15), (zlib.crc32(plain), 11)):
        header += str(value).encode().ljust(width) + b"\n"
    return header + payload


def decode(key, data):
    out = b""
    while data:
        header, data = data[:56], data[56:]
        assert header[:11].split() == [b"1.0"], header
        payload_length, plain_length, crc = (int(header[i:i + w]) for i, w in ((12, 15), (28, 15), (44, 11)))
        payload, data = data[:payload_length], data[payload_length:]
        assert payload[-1:] == b"\0"
        dec = cipher(key).decryptor()
        padded = dec.update(payload[:-1].replace(b"\0\0", b"\0")) + dec.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        plain = zlib.decompress(unpadder.update(padded) + unpadder.finalize())
        assert len(plain) == plain_length and zlib.crc32(plain) == crc
        out += plain
    return out


def main():
    key = bytes.fromhex(sys.argv[2])
    data = sys.stdin.buffer.read()
    if sys.argv[1] == "encode":
        size = int(sys.argv[3])
        sys.stdout.buffer.write(b"".join(encode_block(key, data[i:i + size]) for i in range(0, len(data), size)))
    else:
        sys.stdout.buffer.write(decode(key, data))


main()
