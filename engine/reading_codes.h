// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Reading codes of the GB2312 characters (lead byte 0xB0..0xF7, trail byte 0xA1..0xFE), by which
// text index keys are ordered under the Chinese orders. A code is (initial << 8) | final of the
// character's first Mandarin reading; 0 means the pair is no character. The tables are generated
// data: reading_codes_gen.py writes reading_codes_table.cpp.
#pragma once

#include <cstdint>

namespace engine::reading {

constexpr int kLeadFirst = 0xB0, kLeadLast = 0xF7;
constexpr int kTrailFirst = 0xA1, kTrailLast = 0xFE;
constexpr int kTrailCount = kTrailLast - kTrailFirst + 1;               // 94
constexpr int kTableSize = (kLeadLast - kLeadFirst + 1) * kTrailCount;  // 72 x 94

// First table, indexed by (lead - 0xB0) * 94 + (trail - 0xA1): bit 15 clear, the code; bit 15
// set, 0x8000 + a row of the second table (characters with several readings).
extern const uint16_t kTable[kTableSize];
// Second table: up to three codes per row, unused slots 0.
extern const int kRowCount;
extern const uint16_t kRows[][3];

inline bool inTable(unsigned char lead, unsigned char trail) {
    return lead >= kLeadFirst && lead <= kLeadLast && trail >= kTrailFirst && trail <= kTrailLast;
}

// The code that orders the pair: 0 outside the table or for a pair that is no character.
inline uint16_t code(unsigned char lead, unsigned char trail) {
    if (!inTable(lead, trail)) return 0;
    uint16_t e = kTable[(lead - kLeadFirst) * kTrailCount + (trail - kTrailFirst)];
    if (!(e & 0x8000)) return e;
    int row = e & 0x7FFF;
    return row < kRowCount ? kRows[row][0] : 0;
}

// The second Chinese order renumbers a few components so that some readings sort together.
inline uint16_t remapSecondOrder(uint16_t d) {
    auto lowRule = [](int c) {
        switch (c) {
            case 1:
                return 19;
            case 2:
                return 20;
            case 3:
                return 21;
            case 11:
                return 10;
            case 31:
                return 25;
            case 47:
                return 48;
            case 49:
                return 39;
            default:
                return c;
        }
    };
    int l = lowRule(d & 0xFF);
    int h = d >> 8;
    int hh;
    if ((l == 15 || l == 16 || l == 17 || l == 22) && (h == 50 || h == 55 || h == 44))
        hh = h == 50 ? 39 : h == 55 ? 54 : 42;
    else if (h == 1 || h == 2 || h == 3 || h == 11 || h == 31 || h == 47 || h == 49)
        hh = lowRule(h);
    else if (l == 10 && h == 55)
        hh = 54;
    else if (l == 22 && h == 26)
        hh = 42;
    else
        hh = h;
    return static_cast<uint16_t>(hh * 256 + l);
}

}  // namespace engine::reading
