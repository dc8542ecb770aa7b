#!/usr/bin/env python3
"""Freezes expected.tsv: for each msg_*.txt beside this script (the e-mail samples of Python's
own test suite, from Debian's libpython3.11-testsuite: `apt-get download
libpython3.11-testsuite`, `dpkg-deb -x`, test/test_email/data/msg_*.txt), the leaf parts that
Python's `email` package (compat32 policy) finds, in walk order, with their effective content
type, charset and file name.

Where the MIME tree's own rules give another answer, OVERRIDES holds that answer for the whole
message and the table carries the reason as a comment above its rows.

Usage: tests/analysis/data/email/gen_expected.py   (rewrites expected.tsv in place)
"""

import email
import glob
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# message -> (reason, [(type, charset, filename), ...]); None stands for "none".
OVERRIDES = {
    "msg_14.txt": (
        "\"Content-Type: text\" has no '/', so the whole header is passed over: the default\n"
        "text/plain applies and its charset parameter is never read (Python still reads it).",
        [("text/plain", None, None)]),
    "msg_15.txt": (
        "the inner multipart/alternative reuses the outer boundary, so every line of it delimits\n"
        "the outer body: the inner part keeps an empty body and stays discrete, and after the\n"
        "first closing line the next delimiter ends a blank child and starts the image part.",
        [("multipart/alternative", None, None), ("text/plain", "iso-8859-1", None),
         ("text/html", "iso-8859-1", None), ("text/plain", None, None), ("image/gif", None, "xx.gif")]),
    "msg_16.txt": (
        "message/delivery-status is no message/rfc822, so it is one discrete leaf (Python reads its\n"
        "body as a list of header blocks).",
        [("text/plain", "iso-8859-1", None), ("message/delivery-status", None, None),
         ("text/plain", "us-ascii", None)]),
    "msg_36.txt": (
        "message/external-body is no message/rfc822, so each is one discrete leaf, and a \"name\"\n"
        "parameter of a message type is a file name (Python descends into the external bodies).",
        [("text/plain", None, None), ("message/external-body", None, None),
         ("message/external-body", None, "draft-ietf-mboned-mix-00.txt")]),
    "msg_37.txt": (
        "two delimiter lines in a row enclose an empty child, which is a text/plain leaf (Python\n"
        "drops them).",
        [("text/x-one", None, None), ("text/plain", None, None), ("text/x-two", None, None),
         ("text/plain", None, None), ("text/plain", None, None), ("text/plain", None, None),
         ("text/x-two", None, None)]),
    "msg_39.txt": (
        "the multipart/alternative parts reuse the boundary of the multipart/mixed part around\n"
        "them, so their lines delimit the mixed body: each alternative keeps an empty body, every\n"
        "piece becomes a child of the mixed part, and the closing lines end blank text/plain children.",
        [("multipart/alternative", None, None), ("application/octet-stream", None, None),
         ("application/octet-stream", None, None), ("text/plain", None, None),
         ("multipart/alternative", None, None), ("application/octet-stream", None, None),
         ("application/octet-stream", None, None), ("text/plain", None, None),
         ("multipart/alternative", None, None), ("application/octet-stream", None, None),
         ("application/octet-stream", None, None), ("text/plain", None, None),
         ("text/plain", "us-ascii", None)]),
    "msg_42.txt": (
        "the embedded message's multipart body holds only its closing delimiter: a multipart with\n"
        "no children and no leaf (Python shows it as an empty leaf).",
        [("text/plain", None, None)]),
    "msg_43.txt": (
        "message/delivery-status is no message/rfc822, so it is one discrete leaf (Python reads its\n"
        "body as 26 header blocks).",
        [("text/plain", "utf-8", None), ("message/delivery-status", None, None),
         ("text/rfc822-headers", None, None)]),
}


def cell(value):
    if value is None:
        return "-"
    text = str(value)
    assert "\t" not in text and "\n" not in text, text
    return text


def python_leaves(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f)
    rows = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        rows.append((part.get_content_type(), part.get_content_charset(), part.get_filename()))
    return rows


def main():
    lines = [
        "# Leaf parts of Python's e-mail test messages, frozen by gen_expected.py from Python's email",
        "# package (compat32). Columns: message, leaf index, effective type, charset, file name;",
        "# '-' is none. A 'leaves' row gives the count. Types and charsets compare ASCII-caselessly.",
    ]
    for path in sorted(glob.glob(os.path.join(HERE, "msg_*.txt"))):
        name = os.path.basename(path)
        rows = python_leaves(path)
        if name in OVERRIDES:
            reason, rows = OVERRIDES[name]
            for text in reason.split("\n"):
                lines.append(f"# {name}: {text}")
        lines.append(f"{name}\tleaves\t{len(rows)}")
        for i, (ctype, charset, filename) in enumerate(rows):
            lines.append(f"{name}\t{i}\t{cell(ctype)}\t{cell(charset)}\t{cell(filename)}")
    with open(os.path.join(HERE, "expected.tsv"), "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
