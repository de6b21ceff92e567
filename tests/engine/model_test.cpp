// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Thousands of random operations against a trivial in-memory model of the records: after every
// step every value of every record, the identifiers, the count and the auxiliary file's block
// accounting are compared.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "records_fixture.h"

using namespace rectest;

namespace {

// Expected state of one record. A negative id means marked for purging; values is indexed by field
// number, 0 to 11.
struct ModelRecord {
    int32_t id;
    std::vector<std::string> values;  // as readField must return them
};

// Produces random input together with the result the engine should give for it. Choices of
// operation and of data share one generator, so adding or removing a single pick changes the rest
// of the run for a given seed.
class Model {
  public:
    explicit Model(uint32_t seed) : rng_(seed) {}

    // A value to write to field f and the value readField must give back afterwards.
    std::pair<std::string, std::string> value(int f) {
        switch (f) {
            case fBool: {
                // One nonzero byte is enough for true: 00 01 reads back as FF FF. Two draws in
                // three exclude zero bytes.
                std::string v = bytes(2, pick(0, 2) == 0);
                return {v, (v[0] || v[1]) ? "\xFF\xFF" : std::string(2, '\0')};
            }
            case fDate: {
                // One draw in five may fall far outside the limits. Values are clamped, not
                // refused: 6000000 and 2958465.5 both read back as 2958465.
                double d = pick(0, 4) == 0 ? double(pick(-3000000, 6000000))
                                           : double(pick(-657434, 2958465)) + pick(0, 99) / 100.0;
                double c = std::min(std::max(d, -657434.0), 2958465.0);
                return {bytesOf(d), bytesOf(c)};
            }
            case fText: {
                // Up to 14 bytes go into a field that keeps 10. Reading stops at the first zero
                // and includes it, so 14 nonzero bytes come back as 11 and "ab", zero, "cd" as 3.
                std::string v = bytes(size_t(pick(0, 14)), pick(0, 3) == 0);
                std::string stored = v.substr(0, 10);
                size_t zero = stored.find('\0');
                return {v, zero == std::string::npos ? stored + std::string(1, '\0')
                                                     : stored.substr(0, zero + 1)};
            }
            case fBytes: {
                std::string v = bytes(blobSize(), true);
                return {v, v};
            }
            case fMemo: {
                std::string v = bytes(blobSize(), false);
                // Plants a zero in one memo out of ten; the text after it must not come back. An
                // empty memo still reads as a single terminator.
                if (!v.empty() && pick(0, 9) == 0) v[size_t(pick(0, int(v.size()) - 1))] = '\0';
                return {v, v.substr(0, v.find('\0')) + std::string(1, '\0')};
            }
            default: {
                // Indexed by field number. The two zero entries keep the place of the 2-byte and
                // 8-byte fields that have cases of their own above.
                static const size_t sizes[] = {1, 2, 4, 8, 4, 8, 0, 0, 4};
                std::string v = bytes(sizes[f], true);
                return {v, v};
            }
        }
    }

    // What a new record must read as: zero bytes in the fixed-size fields, a lone terminator for
    // text and memo, and nothing at all for the byte field.
    static std::vector<std::string> blank() {
        return {std::string(1, '\0'), std::string(2, '\0'), std::string(4, '\0'),
                std::string(8, '\0'), std::string(4, '\0'), std::string(8, '\0'),
                std::string(2, '\0'), std::string(8, '\0'), std::string(4, '\0'),
                std::string(1, '\0'), std::string(),        std::string(1, '\0')};
    }

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  private:
    size_t blobSize() {
        switch (pick(0, 9)) {
            case 0:
                return 0;
            case 1:
                return size_t(pick(495, 505));
            case 2:
                return size_t(pick(1, 3000));
            default:
                return size_t(pick(1, 700));
        }
    }
    std::string bytes(size_t n, bool zeros) {
        std::string s(n, '\0');
        for (char& c : s)
            c = char(zeros ? pick(0, 255) : pick(1, 255));
        return s;
    }
    std::mt19937 rng_;
};

void runModel(uint32_t seed, int steps) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TestDb t;
    Model m(seed);
    std::vector<ModelRecord> recs;
    // Identifiers are not reused: deleting, purging and emptying leave this counter alone, and the
    // engine's next identifier must agree with it.
    int32_t nextId = 1;
    const int rs = t.db.recordSize();
    const int64_t dataStart = t.db.dataStart();

    for (int step = 0; step < steps; ++step) {
        const int n = int(recs.size());
        int op = m.pick(0, 99);
        std::string what;
        if (op < 25 || n == 0) {
            what = "append";
            ASSERT_EQ(t.db.appendRecord(), 0);
            recs.push_back({nextId++, Model::blank()});
            ASSERT_EQ(t.db.currentRecord, n);
        } else if (op < 70) {
            int r = m.pick(0, n - 1), f = m.pick(0, 11);
            what = "write " + std::to_string(r) + "." + std::to_string(f);
            auto [written, read] = m.value(f);
            ASSERT_EQ(writeValue(t.db, r, f, written), 0) << what;
            recs[size_t(r)].values[size_t(f)] = read;
        } else if (op < 80) {
            // Ranges may start past the end, run over it or have a count of 0 or less, and still
            // return 0. With 5 records, deleting 4 from record 4 removes one.
            int first = m.pick(0, n + 1), count = m.pick(-1, 4);
            what = "delete " + std::to_string(first) + "," + std::to_string(count);
            ASSERT_EQ(t.db.deleteRecords(first, count), 0) << what;
            if (count > 0 && first < n)
                recs.erase(recs.begin() + first, recs.begin() + std::min(n, first + count));
        } else if (op < 87) {
            // Marking is no operation of the engine: another tool's write to the identifier.
            int r = m.pick(0, n - 1);
            what = "mark " + std::to_string(r);
            int fd = ::open(t.path.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            unsigned char raw[4];
            // The identifier is the first 4 bytes of a record. Taking the absolute value first
            // keeps an already marked record marked.
            int32_t id = -std::abs(recs[size_t(r)].id);
            std::memcpy(raw, &id, 4);
            ASSERT_EQ(pwrite(fd, raw, 4, dataStart + int64_t(r) * rs), 4);
            ::close(fd);
            recs[size_t(r)].id = id;
        } else if (op < 92) {
            what = "purge";
            // A first record of -1 selects the marked records, and the count, here -1 to 3, must
            // make no difference.
            ASSERT_EQ(t.db.deleteRecords(-1, m.pick(-1, 3)), 0);
            std::erase_if(recs, [](const ModelRecord& r) { return r.id < 0; });
        } else if (op < 95) {
            int k = m.pick(1, 20);
            what = "bulk " + std::to_string(k);
            // The identifiers in the block are zero; the engine has to fill in consecutive ones.
            std::string block(size_t(k) * rs, '\0');
            ASSERT_EQ(t.db.appendRecords(block.data(), k), 0);
            for (int i = 0; i < k; ++i)
                recs.push_back({nextId++, Model::blank()});
        } else if (op < 97) {
            what = "reopen";
            // Nothing held in memory may be needed: the checks below must pass from the files
            // alone.
            ASSERT_EQ(t.reopen(), 0);
        } else if (op < 98 || n > 40) {
            what = "empty";
            ASSERT_EQ(t.db.emptyDatabase(), 0);
            recs.clear();
        } else {
            what = "count";
        }
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);

        int count = 0, next = 0;
        ASSERT_EQ(t.db.recordCount(&count, &next), 0);
        ASSERT_EQ(count, int(recs.size()));
        ASSERT_EQ(next, nextId);
        // Reads the identifiers from the file by path rather than through the open database.
        std::vector<int32_t> ids = recordIds(t.path, rs, int(dataStart));
        ASSERT_EQ(ids.size(), recs.size());
        for (size_t r = 0; r < recs.size(); ++r) {
            ASSERT_EQ(ids[r], recs[r].id) << "record " << r;
            for (int f = 0; f < 12; ++f)
                ASSERT_EQ(readValue(t.db, int(r), f), recs[r].values[size_t(f)])
                    << "record " << r << " field " << f;
        }
        ASSERT_NO_FATAL_FAILURE(expectExactAccounting(t.db));
        // A fatal assertion in a helper leaves just that helper, so the loop has to look for
        // failures itself.
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(Model, RandomOperationsMatchTheModel) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        runModel(seed, 1000);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
