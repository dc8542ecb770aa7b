#!/usr/bin/env python3
"""Independent statement of the empty-message rule for the tests. Arguments come in pairs, a
message file and the file of the body the host hands out for it; prints "empty" or "full" for
each pair. Empty: at most one non-blank body byte, and no Subject header or a subject of at
most one character (after "Subject:" and its blanks, on its first line). The header block
ends at the first empty line; the last Subject counts."""
import sys


def empty(data, body):
    subject = None
    for line in data.split(b"\n"):
        if line.rstrip(b"\r") == b"":
            break
        if line[:8].lower() == b"subject:":
            subject = line[8:].split(b"\r")[0].lstrip(b" \t")
    visible = sum(1 for b in body if not bytes([b]).isspace())
    return visible <= 1 and (subject is None or len(subject) <= 1)


for message, body in zip(sys.argv[1::2], sys.argv[2::2]):
    with open(message, "rb") as m, open(body, "rb") as b:
        print("empty" if empty(m.read(), b.read()) else "full")
