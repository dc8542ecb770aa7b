#!/usr/bin/env bash
# Builds the archive fixtures of the file-operator tests with Debian's archivers (packages in
# scripts/install-deps). The outputs are committed: tests never run the archivers.
# Usage: tests/analysis/flexproc/data/make_archives.sh  (writes into archives/ beside it)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out="$here/archives"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
cd "$work"

# The three flat members every format carries.
printf 'Alpha member: plain text in an archive.\n' > alpha.txt
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 4)' > beta.bin
printf 'Gamma member\nsecond line\n' > gamma.txt
touch -d '2020-01-02 03:04:05 UTC' alpha.txt beta.bin gamma.txt
files=(alpha.txt beta.bin gamma.txt)

rm -f "$out"/flat.* "$out"/nameless.7z
7z a -bd -y -mtm=off -mtc=off -mta=off "$out/flat.7z" "${files[@]}" >/dev/null
ar rcD "$out/flat.a" "${files[@]}"
gcab -c -n "$out/flat.cab" "${files[@]}"
printf '%s\n' "${files[@]}" | cpio -o -H newc --reproducible --quiet > "$out/flat.cpio"
genisoimage -quiet -R -V FLAT -o "$out/flat.iso" "${files[@]}"
tar --sort=name --mtime=@1577934245 --owner=0 --group=0 --numeric-owner -cf "$out/flat.tar" "${files[@]}"
gzip -n -9 -c "$out/flat.tar" > "$out/flat.tar.gz"
bzip2 -9 -c "$out/flat.tar" > "$out/flat.tar.bz2"
xz -9 -c "$out/flat.tar" > "$out/flat.tar.xz"
lz4 -q -9 -c "$out/flat.tar" > "$out/flat.tar.lz4"
zstd -q -19 -c "$out/flat.tar" > "$out/flat.tar.zst"
compress -c "$out/flat.tar" > "$out/flat.tar.Z"
zip -X -q "$out/flat.zip" "${files[@]}"

# A 7-Zip member stored without a name (read from standard input).
7z a -bd -y -si "$out/nameless.7z" < alpha.txt >/dev/null

# The multipart message of the built-in list's golden test: quoted-printable text, base64 HTML
# with links, the flat ZIP as an attachment and an RFC 2047 subject.
python3 - "$out/flat.zip" "$here/builtin_message.eml" <<'PY'
import base64, sys
zip_bytes = open(sys.argv[1], "rb").read()
html = ("<html><head><title>Offer</title></head><body><!-- hidden comment -->"
        "<p class=\"x\">Hello <a href=\"http://click.example.com/track?u=1&amp;v=2\">Click here</a> "
        "and see <a href=\"https://b\u00fccher.example/list\">b&uuml;cher</a> for 4 five 6 seven.</p>"
        "<img src=\"http://img.example.com/p.gif\" alt=\"pixel\">Call 1-800-555-0199 now!"
        "</body></html>\n").encode("utf-8")
subject = base64.b64encode("Gr\u00f6\u00dfe aus K\u00f6ln - offer 123".encode("utf-8")).decode()
def b64(data):
    text = base64.b64encode(data).decode()
    return "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76)) + "\r\n"
lines = [
    "Received: from mail.example.net (mail.example.net [192.0.2.7])",
    "\tby mx.example.com with ESMTP id 1A2B",
    "\tfor <bob@example.com>; Mon, 6 Jan 2020 10:00:00 +0000",
    "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.net>",
    "To: Bob <bob@example.com>",
    "Cc: carol@example.org",
    "Reply-To: \"Sales, Team!\" <sales@example.net>",
    "Subject: =?UTF-8?B?" + subject + "?=",
    "Message-ID: <20200106.1000@example.net>",
    "X-Mailer: Golden Mailer 1.0",
    "DKIM-Signature: v=1; a=rsa-sha256; d=example.net; s=sel;",
    "\tb=abcdef",
    "Authentication-Results: mx.example.com; spf=pass smtp.mailfrom=example.net",
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=\"outer\"",
    "",
    "This is a multi-part message.",
    "--outer",
    "Content-Type: text/plain; charset=utf-8",
    "Content-Transfer-Encoding: quoted-printable",
    "",
    "Call us at (555) 123-4567 or one two three.",
    "Visit http://example.com/of=",
    "fer?id=3D42 today =E2=80=94 caf=C3=A9 and zero n1ne.",
    "--outer",
    "Content-Type: text/html; charset=utf-8",
    "Content-Transfer-Encoding: base64",
    "",
]
text = "\r\n".join(lines) + "\r\n" + b64(html)
text += "\r\n".join([
    "--outer",
    "Content-Type: application/zip; name=\"flat.zip\"",
    "Content-Transfer-Encoding: base64",
    "Content-Disposition: attachment; filename=\"flat.zip\"",
    "",
]) + "\r\n" + b64(zip_bytes) + "--outer--\r\n"
open(sys.argv[2], "w", newline="").write(text)
PY
