// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors
/* The plain C writer of vs_sqlite.py: reads the records of an unprotected data file of text, int
 * and date-time fields straight from the file and writes the bytes `zdb dump FILE --csv` writes
 * for them (row, id, deleted, then the values; texts from GBK to UTF-8 by glibc's iconv, one call
 * for the texts of 4,096 records). The benchmark compares its output with zdb's byte for byte; it
 * refuses what it does not write as zdb does (other field types, texts that need quoting, dates
 * that are not whole days), so that its time is a limit for the same work and never less work.
 *
 *     cc -O2 -o csv_writer csv_writer.c && ./csv_writer FILE.zdb > out.csv
 */
#include <fcntl.h>
#include <iconv.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kHeader = 112, kDescriptors = 116, kDescriptor = 72, kBatch = 4096 };
enum { kInt = 3, kDateTime = 8, kText = 10 };

static uint32_t get32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void die(const char* what) {
    fprintf(stderr, "csv_writer: %s\n", what);
    exit(1);
}

static char* out;
static size_t outAt, outCap;

static void flushOut(void) {
    size_t done = 0;
    while (done < outAt) {
        ssize_t n = write(1, out + done, outAt - done);
        if (n <= 0) die("cannot write");
        done += (size_t)n;
    }
    outAt = 0;
}

static void put(const char* s, size_t n) {
    if (outAt + n > outCap) flushOut();
    memcpy(out + outAt, s, n);
    outAt += n;
}

static void putNumber(long long v) {
    char b[24], *p = b + sizeof b;
    unsigned long long u = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
    do
        *--p = (char)('0' + u % 10);
    while (u /= 10);
    if (v < 0) *--p = '-';
    put(p, (size_t)(b + sizeof b - p));
}

/* Days since 1899-12-30 as YYYY-MM-DD (the civil calendar from day numbers). */
static void putDay(long long days) {
    long long z = days - 25569 + 719468; /* 1970-01-01 is day 25569 */
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = (unsigned)(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = (long long)yoe + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    char b[10] = {(char)('0' + y / 1000),
                  (char)('0' + y / 100 % 10),
                  (char)('0' + y / 10 % 10),
                  (char)('0' + y % 10),
                  '-',
                  (char)('0' + m / 10),
                  (char)('0' + m % 10),
                  '-',
                  (char)('0' + d / 10),
                  (char)('0' + d % 10)};
    put(b, sizeof b);
}

int main(int argc, char** argv) {
    if (argc != 2) die("usage: csv_writer FILE.zdb");
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) die("cannot open the file");
    unsigned char head[kDescriptors];
    if (pread(fd, head, sizeof head, 0) != (ssize_t)sizeof head || memcmp(head, "QZDB", 4))
        die("not an unprotected data file");
    const int64_t count = (int32_t)get32(head + 16);
    const size_t size = get32(head + 24);
    const int fields = (int)get32(head + kHeader);
    if (fields < 1 || fields > 64) die("bad field count");
    int type[64], offset[64], width[64];
    unsigned char d[kDescriptor];
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == (iconv_t)-1) die("no GBK converter");
    outCap = 1 << 20;
    out = malloc(outCap);
    put("row,id,deleted", 14);
    for (int i = 0; i < fields; ++i) {
        if (pread(fd, d, sizeof d, kDescriptors + (off_t)kDescriptor * i) != (ssize_t)sizeof d)
            die("short descriptor");
        type[i] = (int)get32(d + 20);
        offset[i] = (int)get32(d + 24);
        width[i] = (int)get32(d + 28);
        if (type[i] != kInt && type[i] != kDateTime && type[i] != kText)
            die("a field type it lacks");
        char name[64], *in = (char*)d, *o = name;
        size_t inLeft = strnlen((char*)d, 17), outLeft = sizeof name;
        if (iconv(cd, &in, &inLeft, &o, &outLeft) == (size_t)-1) die("bad name");
        put(",", 1);
        put(name, (size_t)(o - name));
    }
    put("\r\n", 2);
    const off_t start = kDescriptors + (off_t)kDescriptor * fields;
    unsigned char* records = malloc(size * kBatch);
    size_t gbkCap = size * kBatch + kBatch * (size_t)fields;
    char* gbk = malloc(gbkCap);
    char* utf8 = malloc(gbkCap * 2);
    for (int64_t first = 0; first < count; first += kBatch) {
        const size_t n = (size_t)(count - first < kBatch ? count - first : kBatch);
        if (pread(fd, records, n * size, start + (off_t)(first * (int64_t)size)) !=
            (ssize_t)(n * size))
            die("short read");
        /* The texts of the batch, each ended by a line feed (never a byte of a GBK pair). */
        size_t g = 0;
        for (size_t r = 0; r < n; ++r)
            for (int i = 0; i < fields; ++i)
                if (type[i] == kText) {
                    const char* t = (const char*)records + r * size + offset[i];
                    const size_t len = strnlen(t, (size_t)width[i]);
                    if (memchr(t, ',', len) || memchr(t, '"', len) || memchr(t, '\n', len) ||
                        memchr(t, '\r', len))
                        die("a text that needs quoting");
                    memcpy(gbk + g, t, len);
                    g += len;
                    gbk[g++] = '\n';
                }
        char *in = gbk, *o = utf8;
        size_t inLeft = g, outLeft = gbkCap * 2;
        if (iconv(cd, &in, &inLeft, &o, &outLeft) == (size_t)-1) die("a text iconv refuses");
        const char* text = utf8;
        for (size_t r = 0; r < n; ++r) {
            const unsigned char* rec = records + r * size;
            const int32_t id = (int32_t)get32(rec);
            putNumber(first + (int64_t)r + 1);
            put(",", 1);
            putNumber(id);
            put(id < 0 ? ",yes" : ",no", id < 0 ? 4 : 3);
            for (int i = 0; i < fields; ++i) {
                put(",", 1);
                const unsigned char* b = rec + offset[i];
                if (type[i] == kText) {
                    const char* end = strchr(text, '\n');
                    put(text, (size_t)(end - text));
                    text = end + 1;
                } else if (type[i] == kInt) {
                    putNumber((int32_t)get32(b));
                } else {
                    double v;
                    memcpy(&v, b, 8);
                    if (!(v > 0 && v <= 2958465.0) || (double)(long long)v != v)
                        die("a date that is not a whole day");
                    putDay((long long)v);
                }
            }
            put("\r\n", 2);
        }
    }
    flushOut();
    return 0;
}
