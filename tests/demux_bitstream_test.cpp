// The demultiplexer's bit reader: format detection, bit extraction across window fills and
// 1 MiB blocks, end of input, the start code search and the inputs it must refuse.
#include "demux/demux_bitstream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

FILE *temp_file(const void *data, size_t size)
{
    FILE *f = tmpfile();
    if (f && size)
        fwrite(data, 1, size, f);
    return f;
}

FILE *temp_file(const Bytes &b) { return temp_file(b.data(), b.size()); }
FILE *temp_file(const std::string &s) { return temp_file(s.data(), s.size()); }

Bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &v : b)
        v = uint8_t(rng());
    return b;
}

// Upper-case hex, `per_line` digits to a line, with the given line end.
std::string to_hex_text(const Bytes &b, size_t per_line, const char *eol)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    size_t on_line = 0;
    for (uint8_t v : b) {
        for (int d : {v >> 4, v & 15}) {
            s += digits[d];
            if (++on_line == per_line) {
                s += eol;
                on_line = 0;
            }
        }
    }
    return s + eol;
}

// Reference: n bits at bit position pos, zeros past the end.
uint32_t ref_bits(const Bytes &b, uint64_t pos, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) {
        uint32_t bit = pos / 8 < b.size() ? (b[pos / 8] >> (7 - pos % 8)) & 1 : 0;
        v = (v << 1) | bit;
    }
    return v;
}

struct Reader {
    bit_stream_struc bs{};
    FILE *file = nullptr;

    explicit Reader(FILE *f, int32_t size = 4096) : file(f)
    {
        EXPECT_EQ(0, demux_open_bit_stream_r(&bs, f, size));
    }
    ~Reader() { demux_close_bit_stream_r(&bs); }
    uint32_t get(int n) { return demux_getbits(&bs, n); }
    bool eof() { return Feof(bs.file) != 0; }
};

TEST(DemuxBitstream, FormatIsChosenFromTheFileBytes)
{
    struct Case {
        std::string content;
        bool hex;
        uint32_t first_word;
    } cases[] = {
        {std::string("\x00\x00\x01\xBA\x44", 5), false, 0x000001BA},
        {"000001BA\n", true, 0x000001BA},
        {"0000\r\n01BA\r\n\x1a", true, 0x000001BA},  // digits split across lines, DOS end mark
        {"000001ba\n", false, 0x30303030},           // lower case is no text
        {"000001BA G\n", false, 0x30303030},
        {"00 00 01 BA\n", false, 0x30302030},
        {"", true, 0},  // empty counts as text and reads as zeros
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        Reader r(temp_file(c.content));
        EXPECT_EQ(c.hex, r.bs.hex_text != 0);
        EXPECT_EQ(c.first_word, r.get(32));
    }
}

// Every size around the window and block edges, read with a walk of mixed widths and
// checked against the file bit for bit; Feof turns true exactly at the last bit, and
// reads beyond yield zeros however much earlier fills left in the window.
TEST(DemuxBitstream, DeliversEveryBitAndEndsAtTheLastOne)
{
    const size_t sizes[] = {
        0, 1, 5, 2048, 4091, 4092, 4093, 4095, 4096, 4097, 8184, 8185, 1048576 + 3 * 4092 + 7};
    for (bool hex : {false, true}) {
        for (size_t size : sizes) {
            if (hex && size > 10000)
                continue;  // text mode reads a character per call; the byte path covers blocks
            SCOPED_TRACE(testing::Message() << (hex ? "hex " : "bytes ") << size);
            Bytes data = random_bytes(size, uint32_t(size) + 1);
            for (auto &v : data)
                v |= 1;  // no zero bytes, so zeros past the end are the reader's own
            FILE *f = hex ? temp_file(to_hex_text(data, 61, "\n")) : temp_file(data);
            Reader r(f);
            ASSERT_EQ(hex || size == 0, r.bs.hex_text != 0);  // empty counts as text
            std::mt19937 rng(7);
            uint64_t pos = 0;
            const uint64_t total = uint64_t(size) * 8;
            while (pos < total) {
                ASSERT_FALSE(r.eof()) << "at bit " << pos;
                int n = int(rng() % 33);
                if (pos + n > total)
                    n = int(total - pos);
                ASSERT_EQ(ref_bits(data, pos, n), demux_look_ahead(&r.bs, n)) << "at bit " << pos;
                ASSERT_EQ(ref_bits(data, pos, n), r.get(n)) << "at bit " << pos;
                pos += n;
            }
            if (size) {  // an empty file is known to be empty only once read
                EXPECT_TRUE(r.eof());
            }
            for (int i = 0; i < 3000; ++i)
                ASSERT_EQ(0u, r.get(32)) << "read " << i << " past the end";
            EXPECT_EQ(0u, demux_look_ahead(&r.bs, 32));
            EXPECT_TRUE(r.eof());
            EXPECT_EQ(double(total) + 3000 * 32, r.bs.total_bits);
        }
    }
}

TEST(DemuxBitstream, SingleBitsComeMostSignificantFirst)
{
    Reader r(temp_file(Bytes{0xA5, 0x0F}));
    uint32_t got = 0;
    for (int i = 0; i < 16; ++i)
        got = (got << 1) | demux_get1bit(&r.bs);
    EXPECT_EQ(0xA50Fu, got);
    EXPECT_TRUE(r.eof());
}

TEST(DemuxBitstream, TooWideReadIsClampedWithAMessage)
{
    Reader r(temp_file(Bytes{0x12, 0x34, 0x56, 0x78, 0x9A}));
    CaptureStdout();
    uint32_t peek = demux_look_ahead(&r.bs, 40);
    uint32_t got = r.get(33);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(0x12345678u, peek);
    EXPECT_EQ(0x12345678u, got);
    EXPECT_EQ(std::string("Cannot read or write more than 32 bits at a time.\n")
                  .append("Cannot read or write more than 32 bits at a time.\n"),
              out);
    EXPECT_EQ(0x9Au, r.get(8));
}

TEST(DemuxBitstream, SeekSyncAlignsToABytePastTheReadBits)
{
    // Standing 3 bits into the first byte, the search drops its other 5 bits; the
    // bytes 00 00 01 that follow are then the prefix, and 0xB3 comes next.
    Reader r(temp_file(Bytes{0x00, 0x00, 0x00, 0x01, 0xB3, 0x00}));
    r.get(3);
    EXPECT_EQ(1, demux_seek_sync(&r.bs, 1, 24));
    EXPECT_EQ(0xB3u, r.get(8));

    // A prefix that ends the file is found; none at all ends the search.
    Reader tail(temp_file(Bytes{0x47, 0x00, 0x00, 0x01}));
    EXPECT_EQ(1, demux_seek_sync(&tail.bs, 1, 24));
    Bytes ff(10000, 0xFF);
    ff[9998] = 0x00;
    ff[9999] = 0x00;  // half a prefix at the very end
    Reader none(temp_file(ff));
    EXPECT_EQ(0, demux_seek_sync(&none.bs, 1, 24));
    EXPECT_TRUE(none.eof());
}

// Long runs of zeros and of 0xFF are passed in bulk; every prefix must still be found where
// a byte-by-byte search finds it, whether it adjoins a run or straddles a window fill or a
// 1 MiB block.
TEST(DemuxBitstream, SeekSyncFindsEveryPrefixAroundLongRuns)
{
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        Bytes data;
        while (data.size() < 3 * 1048576) {
            size_t len = rng() % 4 == 0 ? 1 + rng() % 1500000 : 1 + rng() % 9000;
            switch (rng() % 4) {
            case 0: data.insert(data.end(), len, 0x00); break;
            case 1: data.insert(data.end(), len, 0xFF); break;
            default:  // few kinds of bytes, so that prefixes and near misses are common
                for (size_t i = 0; i < len % 64; ++i)
                    data.push_back(uint8_t("\x00\x00\x01\xFF\x02\xBA"[rng() % 6]));
            }
        }
        Reader r(temp_file(data));
        size_t pos = 0;
        for (;;) {
            size_t p = pos + 3;
            while (p <= data.size() && !(data[p - 3] == 0 && data[p - 2] == 0 && data[p - 1] == 1))
                ++p;
            if (p > data.size()) {
                EXPECT_EQ(0, demux_seek_sync(&r.bs, 1, 24)) << "seed " << seed;
                break;
            }
            ASSERT_EQ(1, demux_seek_sync(&r.bs, 1, 24)) << "seed " << seed << ", prefix ending at " << p;
            ASSERT_EQ(double(p) * 8, r.bs.total_bits) << "seed " << seed;
            ASSERT_EQ(p < data.size() ? data[p] : 0u, r.get(8)) << "seed " << seed << ", after " << p;
            pos = p + 1;
        }
    }
}

TEST(DemuxBitstream, FeofOfNullFileAndOfAFreshStream)
{
    EXPECT_NE(0, Feof(nullptr));
    Reader r(temp_file(Bytes(2048, 0x11)));
    EXPECT_FALSE(r.eof());
    r.get(8);
    EXPECT_FALSE(r.eof());  // the first fill met the end; 2047 bytes are still unread
}

TEST(DemuxBitstream, RepositionedFileYieldsTheBufferedBlockFirst)
{
    const size_t size = 1048576 + 5000;
    Bytes data = random_bytes(size, 99);
    Reader r(temp_file(data));
    for (size_t i = 0; i < 10; ++i)
        ASSERT_EQ(data[i], r.get(8));
    fseek(r.file, 0, SEEK_SET);  // as a seek elsewhere in the player does
    for (size_t i = 10; i < 1048576; ++i)
        ASSERT_EQ(data[i], r.get(8)) << i;
    for (size_t i = 0; i < 100; ++i)
        ASSERT_EQ(data[i], r.get(8)) << "from the new position, " << i;
}

TEST(DemuxBitstream, RefusesInputsItCannotRewind)
{
    bit_stream_struc bs{};
    CaptureStderr();
    EXPECT_EQ(-1, demux_open_bit_stream_r(&bs, nullptr, 4096));
    EXPECT_EQ("\ndemux_open_bit_stream_r() : invalid *FILE pointer.", GetCapturedStderr());

    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(4, write(fds[1], "\x00\x00\x01\xBA", 4));
    close(fds[1]);
    FILE *p = fdopen(fds[0], "rb");
    CaptureStderr();
    EXPECT_EQ(-1, demux_open_bit_stream_r(&bs, p, 4096));
    EXPECT_EQ("\ndemux_open_bit_stream_r() : Could not seek -> pos 0.", GetCapturedStderr());
    EXPECT_EQ(nullptr, bs.file);
    EXPECT_EQ(nullptr, bs.buffer);
    EXPECT_EQ(0u, demux_getbits(&bs, 32));  // a closed reader reads nothing and never hangs
    EXPECT_EQ(0, demux_seek_sync(&bs, 1, 24));
    fclose(p);  // a failed open leaves the file to its owner
}

TEST(DemuxBitstream, ReopenStartsOverAndCloseIsIdempotent)
{
    Bytes a = random_bytes(3000, 1), b = random_bytes(3000, 2);
    bit_stream_struc bs{};
    FILE *fa = temp_file(a);
    ASSERT_EQ(0, demux_open_bit_stream_r(&bs, fa, 4096));
    EXPECT_EQ(ref_bits(a, 0, 32), demux_getbits(&bs, 32));
    demux_close_bit_stream_r(&bs);
    demux_close_bit_stream_r(&bs);
    EXPECT_EQ(nullptr, bs.file);

    FILE *fb = temp_file(b);  // left at its end by the write: the open rewinds it
    ASSERT_EQ(0, demux_open_bit_stream_r(&bs, fb, 4096));
    EXPECT_FALSE(bs.hex_text);
    for (size_t i = 0; i < b.size(); ++i)
        ASSERT_EQ(b[i], demux_getbits(&bs, 8));
    EXPECT_NE(0, Feof(fb));
    demux_close_bit_stream_r(&bs);
}

TEST(DemuxBitstream, ByteSourceHandsOutTheFileAndResets)
{
    Bytes data = random_bytes(100, 5);
    FILE *f = temp_file(data);
    rewind(f);
    unsigned char c = 0;
    EXPECT_EQ(0, FastReadChar(&c, 0, nullptr));
    for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(1, FastReadChar(&c, 1, f));
        ASSERT_EQ(data[i], c);
    }
    EXPECT_EQ(0, FastReadChar(&c, 1, f));
    fclose(f);
}

}  // namespace
