// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "engine/index_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "engine/byte_order.h"
#include "engine/database.h"
#include "engine/errors.h"
#include "engine/file.h"
#include "engine/index_file.h"
#include "engine/index_tree.h"
#include "engine/journal.h"
#include "engine/paths.h"
#include "engine/record_cursor.h"
#include "engine/scrambled_file.h"

namespace engine {

namespace {

// The memory a rebuild's sort may use; more entries than fit are sorted in runs that go to a
// temporary file and are merged from there.
size_t gSortBudgetBytes = size_t(64) << 20;
// Fewer entries than this per run would make the merge read in tiny pieces.
constexpr size_t kMinRunEntries = 64;
// The most threads one sort runs on.
constexpr int kMaxSortThreads = 64;

bool samePath(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x -= 0x20;
        if (y >= 'a' && y <= 'z') y -= 0x20;
        if (x != y) return false;
    }
    return true;
}

// Sorts the (key, record) entries of a rebuild within a fixed memory budget, on one thread or
// several. An entry is the key's sortable form and the record number big-endian (so one memcmp
// orders entries), followed by the normalized key the tree stores. Entries gather in runs; a full
// run is sorted (by a 16-byte prefix, then memcmp) and written to a temporary file; at the end the
// runs are merged. Cost grows as n log n at every size, and memory stays at the budget.
//
// With several threads, the caller's thread hands batches of records to the threads, each of
// which builds the entries of its batches into a run of its own (a share of the budget) and sorts
// and spills it; each thread writes its runs to a file of its own. A thread takes batches in the
// order they were handed out, so each run holds its entries in record order, as one pass makes
// them; and since the record number ends every entry, the merged order is one total order whatever
// the number of threads: the same entries come out in the same order with any of them. The runs are
// merged in groups on threads of their own, and the groups' streams on another, so the caller's
// thread (which builds the tree) only reads the result.
class EntrySorter {
  public:
    // info: the index whose keys addRecord makes (null when only add is used).
    EntrySorter(int keySize, size_t budget, const std::string& directory, int threads,
                const IndexInfo* info = nullptr, int recordSize = 0)
        : K_(size_t(keySize)),
          width_(2 * K_ + 4),
          order_(K_ + 4),
          directory_(directory),
          info_(info),
          recordSize_(size_t(std::max(recordSize, 0))) {
        // Without info the caller makes the entries: one thread.
        const size_t n = info ? size_t(std::clamp(threads, 1, kMaxSortThreads)) : 1;
        const size_t capacity = std::max(kMinRunEntries, budget / n / (width_ + sizeof(Item)));
        for (size_t i = 0; i < n; ++i)
            makers_.push_back(std::make_unique<RunMaker>(*this, capacity));
        if (n > 1) {
            batchItem_ = recordSize_;
            batchItems_ = std::max<size_t>(1, kBatchBytes / batchItem_);
            try {
                for (size_t i = 0; i < n; ++i)
                    workers_.emplace_back([this, i] { work(*makers_[i]); });
            } catch (const std::system_error&) {
                // No more threads to be had: those that started do the work.
            }
        }
    }
    ~EntrySorter() {
        stopGroups();
        stopWorkers();
    }
    EntrySorter(const EntrySorter&) = delete;
    EntrySorter& operator=(const EntrySorter&) = delete;

    // An entry made by the caller, for a sorter of one thread.
    int add(const unsigned char* sortable, int32_t record, const unsigned char* normal) {
        return makers_[0]->add(sortable, record, normal);
    }
    // A record (recordSize bytes) whose entry the sorter makes for info.
    int addRecord(const unsigned char* record, int32_t row) {
        if (workers_.empty()) return makers_[0]->addRecord(record, row);
        unsigned char* e = batchSlot();
        if (!e) return failed();
        std::memcpy(e, record, recordSize_);
        return endSlot(row);
    }

    // Sorts what is left; with spilled runs, spills it too and sets the merge up.
    int finish() {
        if (!workers_.empty()) {
            if (batch_ && batch_->n > 0) dispatch();
            stopWorkers();
            if (int rc = failed()) return rc;
        }
        bool spilled = false;
        for (const auto& m : makers_)
            spilled |= !m->runs.empty();
        // The last runs, sorted (and spilled when others were) by their threads at once.
        if (int rc = eachMaker([&](RunMaker& m) { return m.finish(spilled); })) return rc;
        batches_.clear();
        free_.clear();
        for (const auto& m : makers_) {
            if (spilled) {  // the merge's buffers take their place
                std::vector<unsigned char>().swap(m->run);
                std::vector<Item>().swap(m->items);
                std::vector<unsigned char>().swap(m->out);
            }
            count_ += m->count;
            if (spilled) {
                for (const SpilledRun& r : m->runs)
                    sources_.push_back(std::make_unique<Source>(Source::fromFile(r)));
            } else if (m->inRun > 0) {
                sources_.push_back(std::make_unique<Source>(Source::memory(*m)));
            }
        }
        if (spilled) {
            const size_t runs = sources_.size();
            const size_t perRun = std::max(width_ * kMinRunEntries,
                                           makers_[0]->capacity * makers_.size() * width_ / runs);
            for (const auto& src : sources_) {
                src->buffer.resize(perRun - perRun % width_);
                if (int rc = refill(*src)) return rc;
            }
        }
        // With threads, spilled runs are merged on threads of their own: in groups, whose streams
        // a thread of its own merges in turn, so that this thread only reads the result.
        top_.sorter = this;
        std::vector<Source*> merged;
        for (const auto& src : sources_)
            merged.push_back(src.get());
        if (spilled && makers_.size() > 1) {
            const size_t groups = std::min(sources_.size() / 4, kMaxGroups);
            if (groups >= 2) {
                std::vector<std::vector<Source*>> parts(groups);
                for (size_t i = 0; i < merged.size(); ++i)
                    parts[i % groups].push_back(merged[i]);
                merged.clear();
                for (std::vector<Source*>& part : parts) {
                    Source* stream = nullptr;
                    if (int rc = startGroup(std::move(part), &stream)) return rc;
                    merged.push_back(stream);
                }
            }
            Source* stream = nullptr;
            if (int rc = startGroup(std::move(merged), &stream)) return rc;
            merged = {stream};
        }
        top_.sources = std::move(merged);
        top_.start();
        return 0;
    }

    int64_t count() const { return count_; }
    // The system's reason for the last failure of the spill file, 0 when there was none.
    int systemError() const {
        for (const auto& m : makers_)
            if (int e = m->file.systemError()) return e;
        return 0;
    }
    // Room for the entries expected, up to one run, made once instead of grown by copies.
    void expect(int64_t entries) {
        const int64_t each = (entries + int64_t(makers_.size()) - 1) / int64_t(makers_.size());
        for (const auto& m : makers_)
            m->expect(each);
    }

    // The next entry in key order: its normalized key and record.
    int next(const unsigned char** normal, int32_t* record) {
        const unsigned char* e = nullptr;
        if (int rc = top_.next(&e)) return rc;
        if (!e) return kIndexCreateFailed;
        *record = int32_t(uint32_t(e[K_]) << 24 | uint32_t(e[K_ + 1]) << 16 |
                          uint32_t(e[K_ + 2]) << 8 | uint32_t(e[K_ + 3]));
        *normal = e + K_ + 4;
        return 0;
    }

  private:
    // A batch of records or entries for a thread, at most kBatches of them under way (a few MiB
    // whatever the number of threads), and the pieces a run is written to its file in.
    static constexpr size_t kBatchBytes = size_t(256) << 10;
    static constexpr size_t kBatches = 16;
    static constexpr size_t kSpillBytes = size_t(256) << 10;

    // A run's entry in the sort: the first 16 bytes of its key as two numbers, and its place in
    // the run (which is record order) with the top bit set when the key goes on after 16 bytes.
    // Most comparisons end at the numbers, ties of equal keys at the place, so the key bytes
    // themselves are compared only for long keys that share 16 bytes.
    struct Item {
        uint64_t high, low;
        uint32_t place;
    };
    static constexpr uint32_t kLongKey = 0x80000000u;
    class SpillFile;
    struct SpilledRun {
        SpillFile* file = nullptr;
        int64_t offset = 0, bytes = 0;
    };

    // The temporary file the runs of one thread go to (one each, so that their writes do not wait
    // for each other), each run in a stretch of its own.
    class SpillFile {
      public:
        explicit SpillFile(const std::string& directory) : directory_(directory) {}
        ~SpillFile() {
            if (fd_ >= 0) ::close(fd_);
        }
        SpillFile(const SpillFile&) = delete;
        SpillFile& operator=(const SpillFile&) = delete;
        // Room for `bytes` at the end of the file: *offset is where it starts.
        int reserve(int64_t bytes, int64_t* offset) {
            std::lock_guard<std::mutex> hold(mutex_);
            if (fd_ < 0) {
                // Unnamed, beside the index (the same disk the index itself needs), else in /tmp.
                fd_ = ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
                if (fd_ < 0) fd_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
                if (fd_ < 0) return ioError(errno);
            }
            *offset = length_;
            length_ += bytes;
            return 0;
        }
        int write(const unsigned char* p, size_t n, int64_t offset) {
            for (size_t done = 0; done < n;) {
                ssize_t w = ::pwrite(fd_, p + done, n - done, offset + int64_t(done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return ioError(w < 0 ? errno : ENOSPC);
                done += size_t(w);
            }
            return 0;
        }
        int read(unsigned char* p, size_t n, int64_t offset) {
            for (size_t done = 0; done < n;) {
                ssize_t r = ::pread(fd_, p + done, n - done, offset + int64_t(done));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return ioError(r < 0 ? errno : EIO);
                done += size_t(r);
            }
            return 0;
        }
        int systemError() const { return systemError_.load(); }

      private:
        int ioError(int e) {
            int none = 0;
            systemError_.compare_exchange_strong(none, e);
            return e == ENOSPC || e == EFBIG ? kDiskFull : kIndexCreateFailed;
        }
        const std::string directory_;
        std::mutex mutex_;
        int fd_ = -1;
        int64_t length_ = 0;
        std::atomic<int> systemError_{0};
    };

    // One thread's run: entries gathered, sorted, spilled when full.
    struct RunMaker {
        RunMaker(EntrySorter& s, size_t cap)
            : sorter(s),
              capacity(cap),
              file(s.directory_),
              key(s.K_),
              normal(s.K_),
              sortable(s.K_) {}
        EntrySorter& sorter;
        const size_t capacity;
        size_t inRun = 0;
        int64_t count = 0;
        std::vector<unsigned char> run;
        std::vector<Item> items;
        std::vector<SpilledRun> runs;
        SpillFile file;
        std::vector<unsigned char> key, normal, sortable, out;

        void expect(int64_t entries) {
            run.resize(std::min<size_t>(capacity, size_t(std::max<int64_t>(entries, 1))) *
                       sorter.width_);
        }
        unsigned char* slot() {
            const size_t width = sorter.width_;
            if (run.empty()) run.resize(std::min<size_t>(capacity, 4096) * width);
            if ((inRun + 1) * width > run.size())
                run.resize(std::min(capacity, 2 * inRun + 1) * width);
            ++count;
            return run.data() + inRun++ * width;
        }
        int add(const unsigned char* sortableKey, int32_t record, const unsigned char* carried) {
            if (inRun == capacity) {
                if (int rc = spill()) return rc;
            }
            const size_t K = sorter.K_;
            unsigned char* e = slot();
            std::memcpy(e, sortableKey, K);
            be32(e + K, uint32_t(record));
            std::memcpy(e + K + 4, carried, K);
            return 0;
        }
        int addRecord(const unsigned char* record, int32_t row) {
            const IndexInfo& info = *sorter.info_;
            buildKey(info, record, key.data());
            normalizeKey(info, key.data(), normal.data());
            sortableKey(info, normal.data(), sortable.data());
            return add(sortable.data(), row, normal.data());
        }
        int finish(bool spillRest) {
            if (spillRest) return inRun > 0 ? spill() : 0;
            sort();
            return 0;
        }

        void sort() {
            const size_t K = sorter.K_, width = sorter.width_;
            items.resize(inRun);
            for (size_t i = 0; i < inRun; ++i) {
                const unsigned char* e = run.data() + i * width;
                uint64_t part[2] = {0, 0};
                for (size_t b = 0; b < 16 && b < K; ++b)
                    part[b / 8] |= uint64_t(e[b]) << (56 - 8 * (b % 8));
                bool tail = false;
                for (size_t b = 16; b < K && !tail; ++b)
                    tail = e[b] != 0;
                items[i] = {part[0], part[1], uint32_t(i) | (tail ? kLongKey : 0)};
            }
            const unsigned char* base = run.data();
            std::sort(items.begin(), items.end(), [=](const Item& a, const Item& b) {
                if (a.high != b.high) return a.high < b.high;
                if (a.low != b.low) return a.low < b.low;
                if ((a.place | b.place) & kLongKey) {
                    const int c =
                        std::memcmp(base + size_t(a.place & ~kLongKey) * width + 16,
                                    base + size_t(b.place & ~kLongKey) * width + 16, K - 16);
                    if (c != 0) return c < 0;
                }
                return (a.place & ~kLongKey) < (b.place & ~kLongKey);
            });
        }

        int spill() {
            const size_t width = sorter.width_;
            sort();
            SpilledRun r;
            r.bytes = int64_t(inRun * width);
            r.file = &file;
            if (int rc = file.reserve(r.bytes, &r.offset)) return rc;
            out.resize(std::min<size_t>(inRun, kSpillBytes / width + 1) * width);
            int64_t at = r.offset;
            for (size_t i = 0; i < inRun;) {
                size_t n = 0;
                for (; i < inRun && (n + 1) * width <= out.size(); ++i, ++n)
                    std::memcpy(out.data() + n * width,
                                run.data() + size_t(items[i].place & ~kLongKey) * width, width);
                if (int rc = file.write(out.data(), n * width, at)) return rc;
                at += int64_t(n * width);
            }
            runs.push_back(r);
            inRun = 0;
            return 0;
        }
    };

    // A block of merged entries, handed from a group's thread to the merge of the groups.
    static constexpr size_t kBlockBytes = size_t(128) << 10;
    static constexpr size_t kGroupBlocks = 6;
    static constexpr size_t kMaxGroups = 4;
    struct Block {
        std::vector<unsigned char> bytes;
        size_t have = 0;
    };
    struct Group;
    // What a merge reads from: a spilled run through a buffer, a run still in memory, or the
    // stream of a group's merge.
    struct Source {
        const unsigned char* entry = nullptr;  // the head entry, null when done
        // spilled
        SpillFile* file = nullptr;
        int64_t offset = 0, left = 0;
        std::vector<unsigned char> buffer;
        size_t pos = 0, have = 0;
        // in memory
        const RunMaker* maker = nullptr;
        size_t at = 0;
        // a group's stream: the block handed over last
        Group* group = nullptr;
        std::unique_ptr<Block> block;
        static Source fromFile(const SpilledRun& r) {
            Source s;
            s.file = r.file;
            s.offset = r.offset;
            s.left = r.bytes;
            return s;
        }
        static Source memory(const RunMaker& m) {
            Source s;
            s.maker = &m;
            s.entry = m.run.data() + size_t(m.items[0].place & ~kLongKey) * m.sorter.width_;
            return s;
        }
    };
    struct Head {
        uint64_t prefix;  // the entry's first 8 bytes, most of the comparisons
        uint32_t source;
    };
    // The entries of some sources in order, smallest first, by a heap of their heads.
    struct Merge {
        EntrySorter* sorter = nullptr;
        std::vector<Source*> sources;
        std::vector<Head> heap;
        bool started = false;

        // Heap order: the source whose head entry is greatest sinks, so the front is the
        // smallest.
        bool later(const Head& a, const Head& b) const {
            if (a.prefix != b.prefix) return a.prefix > b.prefix;
            // The rest 8 bytes at a time, as numbers (equal keys, which are common, end at the
            // record number, the last bytes).
            const unsigned char* x = sources[a.source]->entry;
            const unsigned char* y = sources[b.source]->entry;
            const size_t n = sorter->order_;
            size_t i = 8;
            for (; i + 8 <= n; i += 8) {
                const uint64_t u = word(x + i), v = word(y + i);
                if (u != v) return u > v;
            }
            if (i < n) {  // the last few bytes (the record number's, often), as one number
                uint64_t u = 0, v = 0;
                for (; i < n; ++i) {
                    u = u << 8 | x[i];
                    v = v << 8 | y[i];
                }
                if (u != v) return u > v;
            }
            return a.source > b.source;
        }
        static uint64_t word(const unsigned char* p) {
            uint64_t v;
            std::memcpy(&v, p, 8);
            return __builtin_bswap64(v);
        }
        uint64_t prefix(const unsigned char* e) const {
            if (sorter->order_ >= 8) return word(e);
            uint64_t v = 0;
            for (size_t b = 0; b < sorter->order_; ++b)
                v |= uint64_t(e[b]) << (56 - 8 * b);
            return v;
        }
        struct Order {
            const Merge* merge;
            bool operator()(const Head& a, const Head& b) const { return merge->later(a, b); }
        };
        Order order() const { return Order{this}; }
        void start() {
            for (size_t i = 0; i < sources.size(); ++i)
                if (sources[i]->entry) heap.push_back({prefix(sources[i]->entry), uint32_t(i)});
            std::make_heap(heap.begin(), heap.end(), order());
        }
        // The next entry (valid until the next call), null after the last one. The front of
        // the heap is the source handed out last: it moves on and sinks to its place.
        int next(const unsigned char** entry) {
            if (started && !heap.empty()) {
                Source& s = *sources[heap[0].source];
                if (int rc = sorter->advance(s)) return rc;
                if (s.entry) {
                    heap[0].prefix = prefix(s.entry);
                } else {
                    heap[0] = heap.back();
                    heap.pop_back();
                }
                sink();
            }
            started = true;
            *entry = heap.empty() ? nullptr : sources[heap[0].source]->entry;
            return 0;
        }
        void sink() {
            const size_t n = heap.size();
            size_t i = 0;
            for (;;) {
                size_t c = 2 * i + 1;
                if (c >= n) break;
                if (c + 1 < n && later(heap[c], heap[c + 1])) ++c;
                if (!later(heap[i], heap[c])) break;
                std::swap(heap[i], heap[c]);
                i = c;
            }
        }
    };

    // A group of runs merged on a thread of its own into blocks of entries, which the merge of
    // the groups reads in turn. Three blocks a group: one being read, two being filled.
    struct Group {
        Merge merge;
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::unique_ptr<Block>> full;
        std::vector<std::unique_ptr<Block>> free;
        bool done = false, stop = false, here = false;
        int error = 0;
        std::thread thread;
    };
    // Fills one block from g's merge; true when it was the last.
    bool fillBlock(Group& g, Block& b, int* rc) {
        b.have = 0;
        const size_t size = b.bytes.size();
        while (b.have < size) {
            const unsigned char* e = nullptr;
            if ((*rc = g.merge.next(&e)) != 0 || !e) return true;
            std::memcpy(b.bytes.data() + b.have, e, width_);
            b.have += width_;
        }
        return false;
    }
    void mergeGroup(Group& g) {
        for (;;) {
            std::unique_ptr<Block> b;
            {
                std::unique_lock<std::mutex> hold(g.mutex);
                g.changed.wait(hold, [&] { return g.stop || !g.free.empty(); });
                if (g.stop) return;
                b = std::move(g.free.back());
                g.free.pop_back();
            }
            int rc = 0;
            bool last = true;
            try {
                last = fillBlock(g, *b, &rc);
            } catch (const std::bad_alloc&) {
                rc = kNoMemory;
            } catch (...) {
                rc = kIndexCreateFailed;
            }
            std::lock_guard<std::mutex> hold(g.mutex);
            if (rc) g.error = rc;
            if (b->have > 0) g.full.push_back(std::move(b));
            g.done = last || rc;
            g.changed.notify_all();
            if (g.done) return;
        }
    }
    // A group without a thread: the reader fills its blocks itself.
    void mergeGroupHere(Group& g) { g.here = true; }
    // The stream's next block from its group; its entry null once the group is done.
    int nextBlock(Source& s) {
        Group& g = *s.group;
        s.entry = nullptr;
        s.pos = 0;
        if (g.here) {
            if (!s.block) {
                s.block = std::make_unique<Block>();
                s.block->bytes.resize(std::max<size_t>(1, kBlockBytes / width_) * width_);
            }
            if (g.done) return 0;
            int rc = 0;
            g.done = fillBlock(g, *s.block, &rc);
            if (rc) return rc;
            if (s.block->have > 0) s.entry = s.block->bytes.data();
            return 0;
        }
        std::unique_lock<std::mutex> hold(g.mutex);
        if (s.block) {
            g.free.push_back(std::move(s.block));
            g.changed.notify_all();
        }
        g.changed.wait(hold, [&] { return !g.full.empty() || g.done || g.stop; });
        if (g.full.empty()) return g.error ? g.error : g.stop ? kIndexCreateFailed : 0;
        s.block = std::move(g.full.front());
        g.full.pop_front();
        s.entry = s.block->bytes.data();
        return 0;
    }
    // A group merging `sources` on a thread of its own (on demand here when no thread is to be
    // had); *stream is what reads its blocks.
    int startGroup(std::vector<Source*> sources, Source** stream) {
        groups_.push_back(std::make_unique<Group>());
        Group& g = *groups_.back();
        g.merge.sorter = this;
        g.merge.sources = std::move(sources);
        g.merge.start();
        for (size_t b = 0; b < kGroupBlocks; ++b) {
            g.free.push_back(std::make_unique<Block>());
            g.free.back()->bytes.resize(std::max<size_t>(1, kBlockBytes / width_) * width_);
        }
        try {
            g.thread = std::thread([this, &g] { mergeGroup(g); });
        } catch (const std::system_error&) {
            mergeGroupHere(g);
        }
        streams_.push_back(std::make_unique<Source>());
        streams_.back()->group = &g;
        *stream = streams_.back().get();
        return nextBlock(**stream);
    }
    // Every group first, then the joins: a group may be waiting for the stream of another.
    void stopGroups() {
        for (const auto& g : groups_) {
            std::lock_guard<std::mutex> hold(g->mutex);
            g->stop = true;
            g->changed.notify_all();
        }
        for (const auto& g : groups_)
            if (g->thread.joinable()) g->thread.join();
    }

    static void be32(unsigned char* p, uint32_t v) {
        p[0] = static_cast<unsigned char>(v >> 24);
        p[1] = static_cast<unsigned char>(v >> 16);
        p[2] = static_cast<unsigned char>(v >> 8);
        p[3] = static_cast<unsigned char>(v);
    }

    int refill(Source& s) {
        s.pos = 0;
        s.have = size_t(std::min<int64_t>(s.left, int64_t(s.buffer.size())));
        s.entry = nullptr;
        if (s.have == 0) return 0;
        if (int rc = s.file->read(s.buffer.data(), s.have, s.offset)) return rc;
        s.offset += int64_t(s.have);
        s.left -= int64_t(s.have);
        s.entry = s.buffer.data();
        return 0;
    }
    int advance(Source& s) {
        if (s.group) {
            s.pos += width_;
            if (s.pos < s.block->have) {
                s.entry = s.block->bytes.data() + s.pos;
                return 0;
            }
            return nextBlock(s);
        }
        if (s.maker) {
            const RunMaker& m = *s.maker;
            s.entry = ++s.at < m.inRun
                          ? m.run.data() + size_t(m.items[s.at].place & ~kLongKey) * width_
                          : nullptr;
            return 0;
        }
        s.pos += width_;
        if (s.pos == s.have) return refill(s);
        s.entry = s.buffer.data() + s.pos;
        return 0;
    }

    // Runs f on every run maker, on threads of their own when there are several; the first
    // failure.
    template <typename F>
    int eachMaker(F f) {
        if (makers_.size() == 1) return f(*makers_[0]);
        std::vector<int> codes(makers_.size(), 0);
        std::vector<std::thread> threads;
        auto run = [&](size_t i) {
            try {
                codes[i] = f(*makers_[i]);
            } catch (const std::bad_alloc&) {
                codes[i] = kNoMemory;
            } catch (...) {
                codes[i] = kIndexCreateFailed;
            }
        };
        for (size_t i = 0; i < makers_.size(); ++i) {
            try {
                threads.emplace_back(run, i);
            } catch (const std::system_error&) {
                run(i);  // no thread to be had: on this one
            }
        }
        for (std::thread& t : threads)
            t.join();
        for (int c : codes)
            if (c) return c;
        return 0;
    }

    // The batches handed to the threads.
    struct Batch {
        std::vector<unsigned char> bytes;
        std::vector<int32_t> rows;
        size_t n = 0;
    };
    unsigned char* batchSlot() {
        if (!batch_) {
            std::unique_lock<std::mutex> hold(mutex_);
            // At most two batches a thread under way: memory stays put.
            room_.wait(hold, [&] {
                return failure_ != 0 || !free_.empty() ||
                       made_ < std::min(2 * workers_.size() + 2, kBatches);
            });
            if (failure_) return nullptr;
            if (!free_.empty()) {
                batch_ = std::move(free_.back());
                free_.pop_back();
            } else {
                ++made_;
                hold.unlock();
                batch_ = std::make_unique<Batch>();
                batch_->bytes.resize(batchItems_ * batchItem_);
                batch_->rows.resize(batchItems_);
            }
            batch_->n = 0;
        }
        return batch_->bytes.data() + batch_->n * batchItem_;
    }
    int endSlot(int32_t row) {
        batch_->rows[batch_->n++] = row;
        if (batch_->n == batchItems_) dispatch();
        return 0;
    }
    void dispatch() {
        std::lock_guard<std::mutex> hold(mutex_);
        batches_.push_back(std::move(batch_));
        work_.notify_one();
    }
    int failed() {
        std::lock_guard<std::mutex> hold(mutex_);
        return failure_;
    }
    void fail(int code) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (failure_ == 0) failure_ = code;
        room_.notify_all();
    }
    void work(RunMaker& m) {
        for (;;) {
            std::unique_ptr<Batch> b;
            {
                std::unique_lock<std::mutex> hold(mutex_);
                work_.wait(hold, [&] { return closed_ || !batches_.empty(); });
                if (batches_.empty()) return;
                b = std::move(batches_.front());
                batches_.pop_front();
                if (failure_) b->n = 0;  // the sort has failed: nothing more to do
            }
            int rc = 0;
            try {
                for (size_t i = 0; i < b->n && rc == 0; ++i) {
                    const unsigned char* item = b->bytes.data() + i * batchItem_;
                    rc = m.addRecord(item, b->rows[i]);
                }
            } catch (const std::bad_alloc&) {
                rc = kNoMemory;
            } catch (...) {
                rc = kIndexCreateFailed;
            }
            if (rc) fail(rc);
            std::lock_guard<std::mutex> hold(mutex_);
            free_.push_back(std::move(b));
            room_.notify_one();
        }
    }
    void stopWorkers() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            closed_ = true;
            work_.notify_all();
        }
        for (std::thread& t : workers_)
            t.join();
        workers_.clear();
    }

    const size_t K_, width_, order_;
    const std::string directory_;
    const IndexInfo* info_;
    const size_t recordSize_;
    std::vector<std::unique_ptr<RunMaker>> makers_;
    int64_t count_ = 0;
    std::vector<std::unique_ptr<Source>> sources_;
    std::vector<std::unique_ptr<Group>> groups_;
    std::vector<std::unique_ptr<Source>> streams_;
    Merge top_;
    // The threads and what they share.
    size_t batchItem_ = 0, batchItems_ = 0, made_ = 0;
    std::unique_ptr<Batch> batch_;
    std::mutex mutex_;
    std::condition_variable work_, room_;  // a batch to take, room for one more
    std::deque<std::unique_ptr<Batch>> batches_;
    std::vector<std::unique_ptr<Batch>> free_;
    bool closed_ = false;
    int failure_ = 0;
    std::vector<std::thread> workers_;
};

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

struct IndexSet::Impl {
    struct Open {
        std::unique_ptr<File> file;
        std::string path;
        IndexInfo info;
    };
    std::vector<Open> list;
    bool locking = true;
};

IndexSet::IndexSet() = default;
IndexSet::~IndexSet() = default;
IndexSet::IndexSet(IndexSet&&) noexcept = default;
IndexSet& IndexSet::operator=(IndexSet&&) noexcept = default;

int IndexSet::open(Database& db, const std::vector<std::string>& names) {
    close();
    auto staged = std::make_unique<Impl>();
    staged->locking = indexLocking(db.shareMode());
    for (const std::string& name : names) {
        if (name.empty()) continue;
        Impl::Open o;
        o.path = paths::indexFilePath(name, db.path());
        for (const Impl::Open& other : staged->list)
            if (samePath(other.path, o.path)) return kIndexAlreadyOpen;
        if (int rc = openIndexFile(db, o.path, &o.file, &o.info)) return rc;
        if (db.journal_) o.file = db.journal_->wrap(std::move(o.file), o.path);
        staged->list.push_back(std::move(o));
    }
    if (!staged->list.empty()) impl_ = std::move(staged);
    return 0;
}

void IndexSet::setSortLimit(size_t bytes) {
    gSortBudgetBytes = bytes;
}

void IndexSet::close() {
    impl_.reset();
}
bool IndexSet::empty() const {
    return !impl_ || impl_->list.empty();
}
int IndexSet::count() const {
    return impl_ ? static_cast<int>(impl_->list.size()) : 0;
}
const std::string& IndexSet::path(int i) const {
    return impl_->list.at(i).path;
}
const IndexInfo& IndexSet::info(int i) const {
    return impl_->list.at(i).info;
}
File& IndexSet::file(int i) {
    return *impl_->list.at(i).file;
}
bool IndexSet::locking() const {
    return !impl_ || impl_->locking;
}

bool IndexSet::isKeyField(int field) const {
    if (!impl_) return false;
    for (const Impl::Open& o : impl_->list)
        for (int k = 0; k < o.info.keyFieldCount; ++k)
            if (o.info.parts[k].field == field) return true;
    return false;
}

int IndexSet::afterAppend(Database&, int record) {
    if (empty()) return 0;
    int result = 0;
    for (Impl::Open& o : impl_->list) {
        // A new record is all zeros after its identifier, so its key is too.
        std::vector<unsigned char> key(o.info.keySize, 0);
        IndexAccess access(*o.file, o.info, impl_->locking);
        int rc = access.insertKey(key.data(), record, true);
        if (result == 0) result = rc;
    }
    return result;
}

int IndexSet::afterWrite(Database& db, int record, int field, const std::string& oldRecord,
                         const std::string& newRecord) {
    if (empty()) return 0;
    int result = 0;
    for (Impl::Open& o : impl_->list) {
        bool uses = false;
        for (int k = 0; k < o.info.keyFieldCount; ++k)
            uses |= o.info.parts[k].field == field;
        if (!uses) continue;
        const size_t size = static_cast<size_t>(db.recordSize());
        if (oldRecord.size() != size || newRecord.size() != size) {
            if (result == 0) result = kIndexUpdateFailed;
            continue;
        }
        std::vector<unsigned char> oldKey(o.info.keySize), newKey(o.info.keySize);
        buildKey(o.info, reinterpret_cast<const unsigned char*>(oldRecord.data()), oldKey.data());
        buildKey(o.info, reinterpret_cast<const unsigned char*>(newRecord.data()), newKey.data());
        IndexAccess access(*o.file, o.info, impl_->locking);
        int rc = access.updateKey(oldKey.data(), newKey.data(), record);
        if (result == 0) result = rc;
    }
    return result;
}

int IndexSet::rebuild(Database& db, int threads) {
    int result = 0;
    for (int i = 0; i < count(); ++i) {
        int rc = rebuildIndex(db, i, threads);
        if (result == 0) result = rc;
    }
    return result;
}

int IndexSet::reset(Database& db) {
    int result = 0;
    for (int i = 0; i < count(); ++i) {
        int rc = resetIndex(db, i);
        if (result == 0) result = rc;
    }
    return result;
}

int IndexSet::resetIndex(Database& db, int i) {
    Impl::Open& o = impl_->list.at(i);
    if (db.lockDatabase() != 0) return kLockFailed;
    int rc;
    try {
        IndexAccess access(*o.file, o.info, impl_->locking);
        rc = access.reset();
        if (rc == kLockViolation || rc == kSharingViolation) rc = kLockFailed;
    } catch (...) {
        rc = kIndexCreateFailed;
    }
    // The end of the operation: the reset becomes durable, or is put back.
    return db.unlockDatabaseAfter(rc);
}

int IndexSet::recordKeys(Database& db, int i, std::vector<std::string>* keys) {
    const IndexInfo& info = impl_->list.at(i).info;
    keys->clear();
    int rc = 0;
    try {
        RecordCursor cursor(db);
        rc = cursor.start();
        std::vector<unsigned char> key(info.keySize);
        while (rc == 0) {
            const unsigned char* record = nullptr;
            int64_t row = 0;
            if ((rc = cursor.next(&record, &row)) != 0 || !record) break;
            std::string normal(info.keySize, '\0');
            buildKey(info, record, key.data());
            normalizeKey(info, key.data(), reinterpret_cast<unsigned char*>(normal.data()));
            keys->push_back(std::move(normal));
        }
    } catch (const std::bad_alloc&) {
        rc = kNoMemory;
    }
    return rc == kLockViolation || rc == kSharingViolation ? kLockFailed : rc;
}

namespace {

// Empties the index in `file` and fills it with every record's key (marked-deleted records
// included), read under the database lock the caller holds.
int buildIndex(Database& db, File& file, const IndexInfo& info, bool locking,
               const std::string& path, int threads) {
    int rc = 0;
    try {
        IndexAccess access(file, info, locking);
        // Held from the first read to the last write, so nobody sees the index half built.
        rc = access.begin(false);
        if (rc == kLockViolation || rc == kSharingViolation) rc = kLockFailed;
        EntrySorter sorter(info.keySize, gSortBudgetBytes, directoryOf(path), threads, &info,
                           db.recordSize());
        RecordCursor cursor(db);  // inside the database lock taken by the caller
        if (rc == 0) rc = cursor.start();
        sorter.expect(cursor.count());
        while (rc == 0) {
            const unsigned char* record = nullptr;
            int64_t row = 0;
            if ((rc = cursor.next(&record, &row)) != 0 || !record) break;
            rc = sorter.addRecord(record, static_cast<int32_t>(row));
        }
        if (int f = cursor.finish(); rc == 0) rc = f;
        if (rc == 0) rc = sorter.finish();
        if (rc == 0)
            rc = access.buildSorted(sorter.count(), [&](const unsigned char** k, int32_t* r) {
                return sorter.next(k, r);
            });
        if (rc != 0 && sorter.systemError() != 0) noteFileFailure(path, sorter.systemError());
        int e = access.end();
        if (rc == 0) rc = e;
    } catch (const std::bad_alloc&) {
        rc = kNoMemory;
    } catch (...) {
        rc = kIndexCreateFailed;
    }
    return rc;
}

}  // namespace

int IndexSet::rebuildIndex(Database& db, int i, int threads) {
    Impl::Open& o = impl_->list.at(i);
    if (db.lockDatabase() != 0) return kLockFailed;
    const int rc = buildIndex(db, *o.file, o.info, impl_->locking, o.path, threads);
    // The end of the operation: the rebuild becomes durable, or the old index is put back.
    return db.unlockDatabaseAfter(rc);
}

int makeIndexFile(Database& db, const std::string& path, const IndexDefinition& def, bool replace,
                  int threads) {
    if (db.readOnly()) return kIndexCreateFailed;
    const std::string temp = File::stagingName(path);
    if (int rc = db.lockDatabase()) return rc;
    int rc = createIndexFile(db, temp, def);
    if (rc == 0) {
        std::unique_ptr<File> file;
        IndexInfo info;
        // Nobody else knows the name: no lock is needed, and none is taken.
        rc = openIndexFile(db, temp, &file, &info);
        if (rc == 0) rc = buildIndex(db, *file, info, false, temp, threads);
        if (rc == 0 && syncWrites()) rc = file->sync();
        file.reset();
        if (rc == 0) rc = File::rename(temp, path, replace);
        if (rc == 0 && syncWrites()) rc = File::syncFolderOf(path);
        if (rc) File::discard(temp);
    }
    const int urc = db.unlockDatabase();  // nothing of the set was written
    return rc ? rc : urc;
}

struct EntrySort::Impl {
    Impl(int keySize, const std::string& directory)
        : sorter(keySize, gSortBudgetBytes, directory, 1) {}
    EntrySorter sorter;
    int64_t handed = 0;
};

EntrySort::EntrySort(int keySize, const std::string& directory)
    : impl_(std::make_unique<Impl>(keySize, directory)) {}

EntrySort::~EntrySort() = default;

int EntrySort::add(const unsigned char* sortable, int32_t record, const unsigned char* carried) {
    try {
        return impl_->sorter.add(sortable, record, carried);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

void EntrySort::expect(int64_t entries) {
    try {
        impl_->sorter.expect(entries);
    } catch (const std::bad_alloc&) {
        // grown by the adds instead
    }
}

int EntrySort::finish() {
    try {
        return impl_->sorter.finish();
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

int EntrySort::next(bool* more, const unsigned char** carried, int32_t* record) {
    *more = impl_->handed < impl_->sorter.count();
    if (!*more) return 0;
    ++impl_->handed;
    return impl_->sorter.next(carried, record);
}

}  // namespace engine
