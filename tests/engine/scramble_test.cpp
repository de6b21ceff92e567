// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include <gtest/gtest.h>

#include <random>

#include "core_fixture.h"
#include "engine/file.h"
#include "engine/password_check.h"
#include "engine/scrambled_file.h"

using namespace coretest;

namespace {

// Null when the file cannot be opened, which callers check before use. The raw file passes into
// the returned object. DenyNone lets several objects hold one path open at once, as the round-trip
// test needs.
std::unique_ptr<engine::ScrambledFile> openScrambled(const std::string& path,
                                                     const std::string& password) {
    std::unique_ptr<engine::File> raw;
    if (engine::File::open(path, false, engine::ShareMode::DenyNone, &raw) != 0) return nullptr;
    return std::make_unique<engine::ScrambledFile>(std::move(raw), password);
}

// Two lowercase digits a byte, high half first: 0xb2 gives "b2".
std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += {d[p[i] >> 4], d[p[i] & 15]};
    return s;
}

}  // namespace

// These values pin the format: files written by one build must open in every other. They were
// worked out independently from the description in data_format.h.
TEST(Scramble, FormatIsFixed) {
    EXPECT_EQ(engine::passwordCheck("abc"), "1da49b1463fdb374aef067d41fda3403");
    // No file is behind this object, since apply works on the caller's buffer alone.
    engine::ScrambledFile f(nullptr, "abc");
    unsigned char ks[16] = {};
    // Over zeros, the result shows what apply adds at offset 0. Bytes 0 to 3 stay plain, hence the
    // eight leading zero digits.
    f.apply(0, ks, 8);
    EXPECT_EQ(hex(ks, 8), "00000000b27e0f5a");
    unsigned char far[8] = {};
    // Offset 12388 pins that the result depends on the position, and here no byte is exempt.
    f.apply(3 * 4096 + 100, far, 8);
    EXPECT_EQ(hex(far, 8), "2610fcba212c39fe");
}

TEST(Scramble, PasswordCheckIgnoresLetterCase) {
    std::string c = engine::passwordCheck("pw");
    ASSERT_EQ(c.size(), 32u);
    std::string upper = c;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(engine::passwordCheckMatches(upper, c));
    // Letter case is ignored in the hex digits of the check, not in the password itself.
    EXPECT_FALSE(engine::passwordCheckMatches(engine::passwordCheck("pW"), c));
    EXPECT_FALSE(engine::passwordCheckMatches(c.substr(0, 31), c));
}

// Any range reads back what was written, whatever order and alignment; bytes 0 to 3 stay plain.
TEST(Scramble, RandomRangesRoundTrip) {
    TempDir dir;
    std::string path = dir.file("s");
    // 20813 bytes, not a multiple of 4096, so ranges also meet a partial tail.
    const size_t size = 5 * 4096 + 333;
    writeAll(path, std::string(size, '\0'));
    auto f = openScrambled(path, "\xC3\xDC\xC2\xEB pw");
    ASSERT_TRUE(f);
    std::string model(size, '\0');
    // The zeros on disk were written raw and would not read back as zeros past byte 3; writing
    // them through f brings file and model into step.
    ASSERT_EQ(f->write(0, model.data(), size), 0);
    // A fixed seed makes a failing range repeat on the next run.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        size_t at = rng() % size, n = 1 + rng() % 9000;
        // Writes are clipped so the file keeps its size: at 20000, a length of 9000 becomes 813.
        if (at + n > size) n = size - at;
        std::string chunk(n, '\0');
        for (char& c : chunk)
            c = static_cast<char>(rng());
        const std::string before = chunk;
        ASSERT_EQ(f->write(static_cast<int64_t>(at), chunk.data(), n), 0);
        ASSERT_TRUE(chunk == before) << "the caller's buffer must not change";
        model.replace(at, n, chunk);
    }
    for (int i = 0; i < 100; ++i) {
        // Reads are not clipped: one running past the end must succeed with a short count, 813 for
        // 9000 bytes at 20000.
        size_t at = rng() % size, n = 1 + rng() % 9000;
        std::string back(n, '\0');
        size_t got = 0;
        ASSERT_EQ(f->read(static_cast<int64_t>(at), back.data(), n, &got), 0);
        ASSERT_EQ(got, std::min(n, size - at));
        back.resize(got);
        ASSERT_TRUE(back == model.substr(at, got)) << at << "+" << n;
    }
    std::string disk = readAll(path);
    EXPECT_EQ(disk.substr(0, 4), model.substr(0, 4));
    EXPECT_TRUE(disk.substr(4, 64) != model.substr(4, 64));
    // Another object with the same password reads the same; another password does not.
    auto again = openScrambled(path, "\xC3\xDC\xC2\xEB pw");
    auto other = openScrambled(path, "\xC3\xDC\xC2\xEB pW");
    std::string a(size, '\0'), b(size, '\0');
    size_t got = 0;
    ASSERT_EQ(0, again->read(0, a.data(), size, &got));
    ASSERT_EQ(0, other->read(0, b.data(), size, &got));
    EXPECT_TRUE(a == model);
    // The first four bytes are left out because they read the same under either password.
    EXPECT_TRUE(b.substr(4) != model.substr(4));
}

TEST(Scramble, EmptyPasswordPassesBytesUnchanged) {
    TempDir dir;
    std::string path = dir.file("e");
    writeAll(path, "");
    auto f = openScrambled(path, "");
    ASSERT_EQ(f->write(0, "plain text", 10), 0);
    EXPECT_EQ(readAll(path), "plain text");
    // The text is written again after rekey, so what is checked is writing under the new key.
    f->rekey("k");
    ASSERT_EQ(f->write(0, "plain text", 10), 0);
    EXPECT_EQ(readAll(path).substr(0, 4), "plai");
    EXPECT_NE(readAll(path), "plain text");
}
