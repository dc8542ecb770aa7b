#!/usr/bin/env python3
"""Writes the generated messages of corpus/: archive attachments (every fixture but the ISO
image, a ZIP behind other bytes, an "MZ" stub), binary attachments that are no archive, quoted-
printable HTML with links, a forwarded message and short multipart boundaries. Deterministic."""
import base64
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
ARCHIVES = os.path.join(HERE, "..", "..", "analysis", "flexproc", "data", "archives")
OUT = os.path.join(HERE, "corpus")


def b64(data):
    text = base64.b64encode(data).decode()
    return "\n".join(text[i:i + 76] for i in range(0, len(text), 76))


def attachment(name, data, ctype="application/octet-stream", boundary="XYZ"):
    return (f"From: sender@example.org\nTo: rcpt@example.net\nSubject: file {name}\n"
            f"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"{boundary}\"\n\n"
            f"--{boundary}\nContent-Type: text/plain\n\nSee the file.\n"
            f"--{boundary}\nContent-Type: {ctype}; name=\"{name}\"\n"
            f"Content-Disposition: attachment; filename=\"{name}\"\n"
            f"Content-Transfer-Encoding: base64\n\n{b64(data)}\n--{boundary}--\n")


def main():
    rng = random.Random(47)
    os.makedirs(OUT, exist_ok=True)
    messages = {}
    for name in sorted(os.listdir(ARCHIVES)):
        if name.endswith(".iso"):
            continue
        with open(os.path.join(ARCHIVES, name), "rb") as f:
            data = f.read()
        messages["archive-" + name.replace(".", "-")] = attachment(name, data)
        if name == "flat.zip":
            messages["archive-zip-behind-bytes"] = attachment("behind.bin", bytes(rng.randrange(256) for _ in range(700)) + data)
            messages["archive-zip-mz-stub"] = attachment("setup.exe", b"MZ" + bytes(126) + data)
    messages["binary-pdf"] = attachment("doc.pdf", b"%PDF-1.4\n" + bytes(rng.randrange(256) for _ in range(3000)) + b"\n%%EOF\n", "application/pdf")
    messages["binary-png"] = attachment("img.png", b"\x89PNG\r\n\x1a\n" + bytes(rng.randrange(256) for _ in range(2000)), "image/png")
    messages["binary-random"] = attachment("blob.bin", bytes(rng.randrange(256) for _ in range(5000)), boundary="b12-boundary")
    links = "".join(f"<a href=3D\"http://site{i}.example.com/p?q=3D{i}\">link {i}</a><br>=\n" for i in range(60))
    messages["html-qp-links"] = ("From: news@example.org\nTo: rcpt@example.net\nSubject: links\nMIME-Version: 1.0\n"
                                 "Content-Type: multipart/alternative; boundary=\"ab\"\n\n--ab\nContent-Type: text/plain\n\n"
                                 "Plain version http://plain.example.com/\n--ab\nContent-Type: text/html; charset=utf-8\n"
                                 f"Content-Transfer-Encoding: quoted-printable\n\n<html><body>{links}</body></html>\n--ab--\n")
    inner = attachment("inner.zip", open(os.path.join(ARCHIVES, "flat.zip"), "rb").read(), boundary="inner-boundary-0123456789")
    messages["forwarded"] = ("From: fwd@example.org\nTo: rcpt@example.net\nSubject: Fwd: file\nMIME-Version: 1.0\n"
                             "Content-Type: multipart/mixed; boundary=\"-\"\n\n---\nContent-Type: text/plain\n\nForwarded.\n"
                             f"---\nContent-Type: message/rfc822\n\n{inner}\n-----\n")
    messages["hostile-dashes"] = ("From: a@example.org\nSubject: dashes\nMIME-Version: 1.0\n"
                                  "Content-Type: multipart/mixed; boundary=\"XYZ\"\n\n--XYZ\nContent-Type: text/plain\n\n"
                                  + "-\n" * 3000 + "--XY\n--XYZZ\n-- XYZ\n--XYZ--\n")
    for name, text in messages.items():
        with open(os.path.join(OUT, name + ".eml"), "w", newline="\n") as f:
            f.write(text)


main()
