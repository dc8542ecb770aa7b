#!/bin/sh
# Regenerates the sample header blocks from Debian's spamassassin package: each file is the
# header block of one shipped sample message, through the blank line that ends it.
set -eu
out=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get download spamassassin
dpkg-deb -x spamassassin_*.deb tree
for name in sample-nonspam sample-spam; do
    awk '{ print } /^\r?$/ { exit }' "tree/usr/share/doc/spamassassin/examples/$name.txt" > "$out/$name.hdr"
done
