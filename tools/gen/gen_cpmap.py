#!/usr/bin/env python3
"""Writes foundation/generated_cpmap.inc: the rows of the built-in look-alike map, which folds
characters that look like ASCII into the ASCII text they resemble.

Candidates, for every assigned code point from U+0080 to U+1F1FF:
1. Its NFKD decomposition with combining marks removed, when that is printable ASCII (a
   space-only result only for space separators): accented letters, ligatures, fullwidth forms,
   mathematical letters, enclosed and squared forms, superscripts, Roman numerals.
2. Otherwise, for Latin, Greek, Cyrillic, Armenian, Cherokee, Canadian syllabics and common
   symbols, its confusable skeleton (UTS #39) without combining marks when that is printable
   ASCII. Skeletons are spelled in the skeleton alphabet, so they are turned back into the
   character a reader sees: "rn" is "m", "''" is '"', a digit-like "l" is "1" and an upper-case
   one "I", a digit-like "O" is "0".
3. Fixed rows that override both: the zero-width characters that are dropped, line separators,
   negative circled and squared letters, regional indicators, and a few look-alikes that the
   skeletons spell otherwise.

Every replacement has 1 to 7 bytes; the pool of replacement texts (shared where one text holds
another) stays within 4096 bytes, as the packed row format needs.

Needs ICU's Python binding (Debian: python3-icu), e.g. /usr/bin/python3 tools/gen/gen_cpmap.py
Usage: tools/gen/gen_cpmap.py [output path]
"""

import os
import sys

import icu

HIGHEST = 0x1F1FF
MAX_REPLACEMENT = 7
MAX_POOL = 4096

SKELETON_SCRIPTS = {"Latn", "Grek", "Cyrl", "Armn", "Cher", "Cans", "Zyyy", "Zinh"}

EMPTY = [0x00AD, 0x200B, 0x200C, 0x200D, 0x2062, 0x2063, 0x2064]

FIXED = {
    0x0085: "\n",
    0x2028: "\n",
    0x2029: "\n",
    0x00A0: " ",
    0x3000: " ",
    0x00C6: "AE",
    0x00E6: "ae",
    0x0142: "l",
    0x0152: "OE",
    0x0153: "oe",
    0x03BF: "o",
    0x0410: "A",
    0x041D: "H",
    0x0430: "a",
    0x0584: "p",
    0x00B9: "1",
    0x207C: "=",
    0x2160: "I",
    0x2176: "vii",
    0x2482: "(15)",
    0x24CB: "V",
    0x32B8: "43",
    0x33B0: "ps",
    0xFF04: "$",
    0xFF21: "A",
    0x1D400: "A",
    0x1D7CE: "0",
}
for i in range(0x2000, 0x200B):
    FIXED[i] = " "
for i in range(26):
    letter = chr(ord("A") + i)
    FIXED[0x1F150 + i] = letter  # negative circled capital letters
    FIXED[0x1F170 + i] = letter  # negative squared capital letters
    FIXED[0x1F1E6 + i] = letter  # regional indicator symbols

MARKS = (
    icu.UCharCategory.NON_SPACING_MARK,
    icu.UCharCategory.ENCLOSING_MARK,
    icu.UCharCategory.COMBINING_SPACING_MARK,
)
NUMBERS = (icu.UCharCategory.DECIMAL_DIGIT_NUMBER, icu.UCharCategory.OTHER_NUMBER)


def without_marks(s):
    return "".join(ch for ch in s if icu.Char.charType(ch) not in MARKS)


def printable(s):
    return 0 < len(s) <= MAX_REPLACEMENT and all(0x20 <= ord(ch) < 0x7F for ch in s)


def candidate(cp, nfkd, spoof):
    ch = chr(cp)
    kind = icu.Char.charType(ch)
    if kind == icu.UCharCategory.UNASSIGNED:
        return None
    d = without_marks(str(nfkd.normalize(ch)))
    if printable(d) and (d.strip() or kind == icu.UCharCategory.SPACE_SEPARATOR):
        return d
    if icu.Script.getScript(ch).getShortName() not in SKELETON_SCRIPTS:
        return None
    s = without_marks(str(spoof.getSkeleton(0, ch)))
    if not printable(s) or not s.strip():
        return None
    s = s.replace("rn", "m").replace("''", '"')
    if s == "l":
        if kind in NUMBERS:
            s = "1"
        elif kind == icu.UCharCategory.UPPERCASE_LETTER:
            s = "I"
    elif s == "O" and kind in NUMBERS:
        s = "0"
    return s


def build_rows():
    nfkd = icu.Normalizer2.getNFKDInstance()
    spoof = icu.SpoofChecker()
    rows = {}
    for cp in range(0x80, HIGHEST + 1):
        if 0xD800 <= cp < 0xE000:
            continue
        r = candidate(cp, nfkd, spoof)
        if r is not None:
            rows[cp] = r
    rows.update(FIXED)
    for cp in EMPTY:
        rows[cp] = ""
    return rows


def build_pool(texts):
    """Packs the texts into one pool, reusing a text found inside the pool or overlapping the
    pool's tail; returns the pool and each text's offset."""
    pool = ""
    offsets = {}
    for t in sorted(texts, key=lambda s: (-len(s), s)):
        at = pool.find(t)
        if at < 0:
            overlap = 0
            for k in range(len(t) - 1, 0, -1):
                if pool.endswith(t[:k]):
                    overlap = k
                    break
            at = len(pool) - overlap
            pool += t[overlap:]
        offsets[t] = at
    return pool, offsets


def c_string(s):
    out = []
    for ch in s:
        if ch == "\n":
            out.append("\\n")
        elif ch in '"\\':
            out.append("\\" + ch)
        elif ch == "?":
            out.append("\\?")  # no trigraphs
        else:
            out.append(ch)
    return "".join(out)


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "foundation", "generated_cpmap.inc")
    rows = build_rows()
    pool, offsets = build_pool({t for t in rows.values() if t})
    if len(pool) > MAX_POOL:
        raise SystemExit(f"pool of {len(pool)} bytes does not fit the packed format")

    def packed(text):
        if not text:
            return 1
        off = offsets[text]
        assert off < MAX_POOL and 1 <= len(text) <= MAX_REPLACEMENT
        return (off << 4) | (len(text) << 1)

    bmp = sorted(cp for cp in rows if cp <= 0xFFFF)
    supp = sorted(cp for cp in rows if cp > 0xFFFF)
    lines = [
        f"// Generated by tools/gen/gen_cpmap.py from ICU {icu.ICU_VERSION} (Unicode {icu.UNICODE_VERSION});",
        "// do not edit. Rows {code point, packed}: bit 0 empty replacement, bits 1-3 length,",
        "// bits 4-15 offset in the pool.",
        f"constexpr uint32_t kBuiltinHighest = 0x{HIGHEST:X};",
        "",
        f"constexpr char kBuiltinPool[] = // {len(pool)} bytes",
    ]
    for i in range(0, len(pool), 80):
        lines.append(f'    "{c_string(pool[i:i + 80])}"')
    lines[-1] += ";"
    lines.append("")
    lines.append(f"constexpr vq_cpmap_row16 kBuiltinBmpRows[] = {{  // {len(bmp)} rows")
    for cp in bmp:
        lines.append(f"    {{0x{cp:04X}, 0x{packed(rows[cp]):04X}}},  // {rows[cp]!r}")
    lines.append("};")
    lines.append("")
    lines.append(f"constexpr vq_cpmap_row32 kBuiltinSuppRows[] = {{  // {len(supp)} rows")
    for cp in supp:
        lines.append(f"    {{0x{cp:05X}, 0x{packed(rows[cp]):04X}}},  // {rows[cp]!r}")
    lines.append("};")
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{path}: {len(bmp)} + {len(supp)} rows, pool {len(pool)} bytes")


if __name__ == "__main__":
    main()
