#!/usr/bin/env python3
"""Writes ipset_lpm.txt: random IP set entries and lookups with their expected results.

The expected results come from Python's ipaddress module and a plain longest-prefix search
over one 128-bit space, where IPv4 a.b.c.d/n is ::ffff:a.b.c.d/(n + 96). Run once; the output
is committed beside this script.

Line formats (tab-separated):
  A <entry text> <first> <second> <expected add result: 0 added, 1 refused, 2 present>
  L <lookup text> <1 found / 0 not found> <first> <second>
"""

import ipaddress
import random
import sys
from pathlib import Path

SEED = 61142
MAPPED = 0xFFFF << 32

rng = random.Random(SEED)
model = {}  # (prefix128, network128) -> (first, second)
lines = []


def net128(addr128, prefix):
    if prefix == 0:
        return 0
    return addr128 >> (128 - prefix) << (128 - prefix)


def rand_value():
    if rng.random() < 0.06:
        return 0, 0  # stored, but counts as absent
    first = rng.randint(-2**31, 2**31 - 1)
    second = rng.randint(-2**31, 2**31 - 1)
    if first == 0 and second == 0:
        first = 1
    return first, second


def v4_text(net, prefix, addr):
    """An entry text for an IPv4 block in one of the forms the set accepts."""
    octets = [int(x) for x in str(addr).split(".")]
    style = rng.random()
    if style < 0.15 and prefix < 32:
        # Short form: only as many fields as needed, the missing ones zero.
        octets = [int(x) for x in str(net.network_address).split(".")]
        keep = 4
        while keep > 1 and octets[keep - 1] == 0:
            keep -= 1
        keep = rng.randint(keep, 4)
        body = ".".join(str(o) for o in octets[:keep])
    elif style < 0.25:
        body = ".".join(f"{o:03d}" for o in octets)  # leading zeros are decimal here
    else:
        body = ".".join(str(o) for o in octets)
    if prefix == 32 and rng.random() < 0.5:
        text = body
    else:
        text = f"{body}/{prefix}"
    if rng.random() < 0.1:
        text = " " * rng.randint(1, 3) + text + " " * rng.randint(0, 2)
    return text


def v6_text(prefix, addr):
    style = rng.random()
    if style < 0.2:
        body = addr.exploded
    elif style < 0.3:
        body = addr.compressed.upper()
    else:
        body = addr.compressed
    if prefix == 128 and rng.random() < 0.5:
        return body
    return f"{body}/{prefix}"


def add(text, key, value):
    old = model.get(key)
    if old is None:
        code = 0
        model[key] = value
    elif old == (0, 0):
        code = 1
    else:
        code = 2
    lines.append(f"A\t{text}\t{value[0]}\t{value[1]}\t{code}")


def add_v4(region, lo, hi):
    prefix = rng.randint(lo, hi)
    base = int(region.network_address) | rng.getrandbits(32 - region.prefixlen)
    addr = ipaddress.IPv4Address(base)
    net = ipaddress.IPv4Network((base, prefix), strict=False)
    key = (prefix + 96, MAPPED | int(net.network_address))
    add(v4_text(net, prefix, addr if rng.random() < 0.3 else net.network_address), key, rand_value())


def add_v6(region, lo, hi):
    prefix = rng.randint(lo, hi)
    base = int(region.network_address) | rng.getrandbits(128 - region.prefixlen)
    net = ipaddress.IPv6Network((base, prefix), strict=False)
    addr = ipaddress.IPv6Address(base) if rng.random() < 0.3 else net.network_address
    key = (prefix, int(net.network_address))
    add(v6_text(prefix, addr), key, rand_value())


v4_regions = [ipaddress.IPv4Network(n) for n in ("10.0.0.0/8", "192.168.0.0/16", "172.16.0.0/12", "81.0.0.0/8")]
v6_regions = [ipaddress.IPv6Network(n) for n in ("2001:db8::/32", "fd00::/8", "2a00:1450::/32", "::/96")]

# A few wide blocks, including IPv6 ones that cover IPv4-mapped addresses.
add("::ffff:0:0/96", (96, MAPPED), (0, 0))
add("::ffff:0:0/97", (97, MAPPED), (7, 97))
add("::/88", (88, 0), (8, 88))
add("2000::/3", (3, 0x2000 << 112), (9, 3))
add("10/8", (104, MAPPED | (10 << 24)), (10, 8))

for _ in range(900):
    region = rng.choice(v4_regions)
    add_v4(region, region.prefixlen, 32)
for _ in range(900):
    region = rng.choice(v6_regions)
    add_v6(region, region.prefixlen, 128)

# IPv6 texts of IPv4-mapped blocks share the keys of the IPv4 entries.
for _ in range(60):
    prefix = rng.randint(8, 32)
    net = ipaddress.IPv4Network((int(rng.choice(v4_regions).network_address) | rng.getrandbits(8), prefix),
                                strict=False)
    text = f"::ffff:{net.network_address}/{prefix + 96}"
    add(text, (prefix + 96, MAPPED | int(net.network_address)), rand_value())

existing = [l.split("\t") for l in lines]


def find_key(text):
    """The key of an entry text this script wrote (IPv4 fields are decimal)."""
    text = text.strip()
    if ":" in text:
        body, _, p = text.partition("/")
        prefix = int(p) if p else 128
        return prefix, net128(int(ipaddress.IPv6Address(body)), prefix)
    body, _, p = text.partition("/")
    prefix = int(p) if p else 32
    fields = [int(f) for f in body.split(".")] + [0, 0, 0]
    v4 = (fields[0] << 24) | (fields[1] << 16) | (fields[2] << 8) | fields[3]
    return prefix + 96, net128(MAPPED | v4, prefix + 96)


# Entries added again: present, or refused when held with {0, 0}.
for parts in rng.sample(existing, 150):
    key = find_key(parts[1])
    old = model[key]
    code = 1 if old == (0, 0) else 2
    lines.append(f"A\t{parts[1]}\t{rng.randint(1, 99)}\t0\t{code}")


def expect(addr128):
    for prefix in range(128, -1, -1):
        v = model.get((prefix, net128(addr128, prefix)))
        if v is not None and v != (0, 0):
            return v
    return None


def lookup(text, addr128):
    v = expect(addr128)
    if v is None:
        lines.append(f"L\t{text}\t0\t0\t0")
    else:
        lines.append(f"L\t{text}\t1\t{v[0]}\t{v[1]}")


keys = list(model)
for _ in range(4000):
    r = rng.random()
    if r < 0.6:
        # Inside (or near) a stored block.
        prefix, net = rng.choice(keys)
        addr = net | rng.getrandbits(128 - prefix) if prefix < 128 else net
    elif r < 0.8:
        addr = MAPPED | rng.getrandbits(32)
    else:
        addr = rng.getrandbits(128)
    if addr >> 32 == 0xFFFF:
        v4 = ipaddress.IPv4Address(addr & 0xFFFFFFFF)
        text = str(v4) if rng.random() < 0.8 else f"::ffff:{v4}"
    else:
        a6 = ipaddress.IPv6Address(addr)
        text = a6.compressed if rng.random() < 0.8 else a6.exploded
    lookup(text, addr)

out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("ipset_lpm.txt")
out.write_text("\n".join(lines) + "\n")
