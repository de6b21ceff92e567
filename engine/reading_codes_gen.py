#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

"""Generates engine/reading_codes_table.cpp, the reading codes of the GB2312 characters that the
Chinese orders of text index keys use.

    python3 engine/reading_codes_gen.py [/usr/share/unicode/Unihan_Readings.txt.bz2] > engine/reading_codes_table.cpp

Input: the Unihan readings file of Debian's unicode-data package. For every pair with lead byte
0xB0..0xF7 and trail byte 0xA1..0xFE the character's Mandarin readings are collected in this order:
kMandarin, then the further readings of kXHC1983, then those of kTGHZ2013; tone marks are dropped
and duplicates removed. A character with one reading gets its code in the first table; one with
several gets 0x8000 + the number of its row in the second table, which holds up to three codes,
the first of them the one that orders the character. Pairs that are no character get 0.

A code is (initial << 8) | final. The numbering of initials and finals is ours; a few numbers are
fixed so that the codes stored by existing index files hold (a 0x21, ai 0x1B, ong 0x01, uo 0x0C,
zh 0x28, g 0x35, no initial 0). Every component stays below 0x4F, so a code never turns into a zero
byte once it is shifted by 0x4F50 for storage in a key.
"""

import bz2
import sys
import unicodedata

INITIALS = ["b", "p", "m", "f", "d", "t", "n", "l", "g", "k", "h", "j", "q", "x",
            "zh", "ch", "sh", "r", "z", "c", "s", "y", "w"]
PINNED_INITIALS = {"": 0x00, "zh": 0x28, "g": 0x35}
PINNED_FINALS = {"a": 0x21, "ai": 0x1B, "ong": 0x01, "uo": 0x0C}
COMPONENT_LIMIT = 0x4F
ROW_WIDTH = 3


def toneless(syllable):
    """Drops tone marks; u with diaeresis becomes v, as pinyin keyboards write it."""
    out = []
    for ch in unicodedata.normalize("NFD", syllable.lower()):
        if ch == "\u0308":
            if out and out[-1] == "u":
                out[-1] = "v"
            continue
        if unicodedata.combining(ch):
            continue
        out.append(ch)
    return "".join(out).replace("\u00fc", "v")


def split_syllable(s):
    """Initial and final of a toneless syllable. A syllable without a vowel after its initial
    (m, n, ng, hm, hng) keeps as much as possible in its final."""
    for ini in sorted(INITIALS, key=len, reverse=True):
        if s.startswith(ini) and len(s) > len(ini):
            return ini, s[len(ini):]
    return "", s


def readings_of(fields):
    result = []

    def add(text):
        r = toneless(text)
        if r and r not in result:
            result.append(r)

    for r in fields.get("kMandarin", "").split():
        add(r)
    for key in ("kXHC1983", "kTGHZ2013"):
        for item in fields.get(key, "").split():
            values = item.split(":", 1)[1] if ":" in item else item
            for r in values.split(","):
                add(r)
    return result


def numbering(names, pinned, start):
    numbers = dict(pinned)
    used = set(numbers.values())
    n = start
    for name in names:
        if name in numbers:
            continue
        while n in used:
            n += 1
        numbers[name] = n
        used.add(n)
    assert max(numbers.values()) < COMPONENT_LIMIT, "component numbers must stay below 0x4F"
    return numbers


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode/Unihan_Readings.txt.bz2"
    unihan = {}
    with bz2.open(path, "rt", encoding="utf-8") as f:
        for line in f:
            if not line.startswith("U+"):
                continue
            cp, key, value = line.rstrip("\n").split("\t", 2)
            if key in ("kMandarin", "kXHC1983", "kTGHZ2013"):
                unihan.setdefault(int(cp[2:], 16), {})[key] = value

    chars = []  # (lead, trail, readings)
    for lead in range(0xB0, 0xF8):
        for trail in range(0xA1, 0xFF):
            try:
                ch = bytes([lead, trail]).decode("gb2312")
            except UnicodeDecodeError:
                chars.append((lead, trail, []))
                continue
            r = readings_of(unihan.get(ord(ch), {}))
            if not r:
                sys.exit("no reading for %s (%02X%02X)" % (ch, lead, trail))
            chars.append((lead, trail, r))

    finals = set()
    for _, _, rs in chars:
        for r in rs[:ROW_WIDTH]:
            finals.add(split_syllable(r)[1])
    initial_no = numbering(INITIALS, PINNED_INITIALS, 1)
    final_no = numbering(sorted(finals), PINNED_FINALS, 1)

    def code(r):
        ini, fin = split_syllable(r)
        return (initial_no[ini] << 8) | final_no[fin]

    table, rows = [], []
    for lead, trail, rs in chars:
        if not rs:
            table.append(0)
        elif len(rs) == 1:
            table.append(code(rs[0]))
        else:
            row = [code(r) for r in rs[:ROW_WIDTH]]
            row += [0] * (ROW_WIDTH - len(row))
            table.append(0x8000 | len(rows))
            rows.append(row)
    assert len(rows) < 0x8000

    out = sys.stdout
    out.write("// SPDX-License-Identifier: Apache-2.0\n// Copyright The staff-register authors\n\n")
    out.write("// clang-format off\n")
    out.write("// Generated by engine/reading_codes_gen.py from the Unihan readings; do not edit.\n")
    out.write("// Regenerate: python3 engine/reading_codes_gen.py > engine/reading_codes_table.cpp\n")
    out.write("#include \"engine/reading_codes.h\"\n\nnamespace engine::reading {\n\n")
    out.write("// Initials: %s\n" % ", ".join("%s=%d" % (k or "-", v) for k, v in
                                                 sorted(initial_no.items(), key=lambda kv: kv[1])))
    out.write("// Finals: %s\n" % ", ".join("%s=%d" % (k, v) for k, v in
                                               sorted(final_no.items(), key=lambda kv: kv[1])))
    out.write("const uint16_t kTable[kTableSize] = {\n")
    for i in range(0, len(table), 12):
        out.write("    " + " ".join("0x%04X," % v for v in table[i:i + 12]) + "\n")
    out.write("};\n\n")
    out.write("const int kRowCount = %d;\n" % len(rows))
    out.write("const uint16_t kRows[][3] = {\n")
    for row in rows:
        out.write("    {0x%04X, 0x%04X, 0x%04X},\n" % tuple(row))
    out.write("};\n\n}  // namespace engine::reading\n")


if __name__ == "__main__":
    main()
