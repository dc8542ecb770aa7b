#!/usr/bin/env python3
"""Independent IP-signature computation for the tests: AES-256 over one 16-byte block
(CBC with a zero IV, no padding), then standard base64.

usage: ip_signature.py KEY_HEX ipv4 DOTTED   -> signature of the dotted text in a zero block
       ip_signature.py KEY_HEX ipv6 TEXT     -> signature of the 16 address bytes
       ip_signature.py KEY_HEX block HEX32   -> signature of the given 16 bytes
"""
import base64
import ipaddress
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def main():
    key = bytes.fromhex(sys.argv[1])
    kind, value = sys.argv[2], sys.argv[3]
    if kind == "ipv4":
        block = value.encode("ascii").ljust(16, b"\0")
    elif kind == "ipv6":
        block = ipaddress.IPv6Address(value).packed
    else:
        block = bytes.fromhex(value)
    assert len(key) == 32 and len(block) == 16
    enc = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).encryptor()
    print(base64.b64encode(enc.update(block) + enc.finalize()).decode("ascii"))


if __name__ == "__main__":
    main()
