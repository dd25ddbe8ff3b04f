// The program stream parser's input: format detection, bytes across window refills, the end
// of input, repositioning and the inputs it must refuse.
#include "demux/ps_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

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

struct Reader {
    ps_reader r{};
    FILE *file;

    explicit Reader(FILE *f) : file(f) { EXPECT_EQ(0, ps_reader_open(&r, f)); }
    ~Reader()
    {
        ps_reader_close(&r);
        fclose(file);  // the reader never closes its file
    }
    uint32_t word()
    {
        const unsigned char *p = ps_reader_look(&r, 4);
        ps_reader_take(&r, 4);
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
};

TEST(PsReader, FormatIsChosenFromTheFileBytes)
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
        {"", true, 0},                // empty counts as text and reads as zeros
        {"0001B", true, 0x00010000},  // a lone last digit holds no byte
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        Reader r(temp_file(c.content));
        EXPECT_EQ(c.hex, r.r.hex_text);
        EXPECT_EQ(c.first_word, r.word());
    }
}

// Every size around the window's edges, in both formats, read in steps of mixed sizes and
// checked against the file byte for byte: the input ends exactly at the last byte, and looks
// past it read zeros whatever earlier fills left in the window.
TEST(PsReader, DeliversEveryByteAndEndsAtTheLastOne)
{
    const size_t sizes[] = {0,
                            1,
                            4,
                            4095,
                            kPsReaderUnit - 1,
                            kPsReaderWindow - 1,
                            kPsReaderWindow,
                            kPsReaderWindow + 3,
                            3 * kPsReaderWindow + 17};
    for (bool hex : {false, true}) {
        for (size_t size : sizes) {
            SCOPED_TRACE(std::to_string(size) + (hex ? " as text" : ""));
            const Bytes data = random_bytes(size, uint32_t(size));
            Reader r(hex ? temp_file(to_hex_text(data, 77, "\r\n")) : temp_file(data));
            ASSERT_EQ(hex || size == 0, r.r.hex_text);  // an empty file counts as text
            std::mt19937 rng(uint32_t(size) + 7);
            size_t pos = 0;
            while (pos < size) {
                EXPECT_FALSE(ps_reader_ended(&r.r));
                const int32_t want = rng() % 4 ? int32_t(rng() % 40) : int32_t(rng() % kPsReaderUnit);
                const int32_t got = ps_reader_fill(&r.r, want);
                ASSERT_EQ(std::min<size_t>(size_t(want), size - pos), size_t(got));
                ASSERT_EQ(int64_t(pos), ps_reader_position(&r.r));
                ASSERT_TRUE(std::equal(data.begin() + ptrdiff_t(pos), data.begin() + ptrdiff_t(pos) + got,
                                       ps_reader_at(&r.r)))
                    << "at " << pos;
                ps_reader_take(&r.r, got);
                pos += size_t(got);
            }
            EXPECT_EQ(0, ps_reader_fill(&r.r, 1));
            EXPECT_TRUE(ps_reader_ended(&r.r));
            const unsigned char *past = ps_reader_look(&r.r, 100);
            EXPECT_EQ(Bytes(100, 0), Bytes(past, past + 100));
            ps_reader_take(&r.r, 100);
            EXPECT_TRUE(ps_reader_ended(&r.r));
        }
    }
}

TEST(PsReader, RepositionGoesOnFromThePositionGiven)
{
    const Bytes data = random_bytes(2 * kPsReaderWindow + 500, 99);
    Reader r(temp_file(data));
    ps_reader_fill(&r.r, 10);
    ps_reader_take(&r.r, 10);
    for (int64_t pos : {int64_t(kPsReaderWindow) + 3, int64_t(5), int64_t(data.size()) - 2}) {
        ASSERT_EQ(0, ps_reader_reposition(&r.r, pos));
        EXPECT_EQ(pos, ps_reader_position(&r.r));
        const int32_t got = ps_reader_fill(&r.r, 64);
        ASSERT_EQ(std::min<int64_t>(64, int64_t(data.size()) - pos), got);
        EXPECT_TRUE(std::equal(data.begin() + pos, data.begin() + pos + got, ps_reader_at(&r.r)));
    }
    EXPECT_EQ(-1, ps_reader_reposition(&r.r, -1));

    Reader text(temp_file(to_hex_text(data, 64, "\n")));  // text is read only in order
    EXPECT_EQ(-1, ps_reader_reposition(&text.r, 0));
}

TEST(PsReader, RefusesInputsItCannotRewind)
{
    ps_reader r{};
    CaptureStderr();
    EXPECT_EQ(-1, ps_reader_open(&r, nullptr));
    EXPECT_EQ("\ndemux_open_bit_stream_r() : invalid *FILE pointer.", GetCapturedStderr());

    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(4, write(fds[1], "\x00\x00\x01\xBA", 4));
    close(fds[1]);
    FILE *p = fdopen(fds[0], "rb");
    CaptureStderr();
    EXPECT_EQ(-1, ps_reader_open(&r, p));
    EXPECT_EQ("\ndemux_open_bit_stream_r() : Could not seek -> pos 0.", GetCapturedStderr());
    EXPECT_FALSE(ps_reader_is_open(&r));
    EXPECT_EQ(0, ps_reader_fill(&r, 4));  // a closed reader reads nothing and never hangs
    EXPECT_EQ(0, ps_reader_look(&r, 4)[3]);
    EXPECT_TRUE(ps_reader_ended(&r));
    EXPECT_EQ(-1, ps_reader_reposition(&r, 0));
    fclose(p);  // a failed open leaves the file to its owner
}

TEST(PsReader, ReopenStartsOverAndCloseIsIdempotent)
{
    const Bytes a = random_bytes(3000, 1), b = random_bytes(3000, 2);
    ps_reader r{};
    FILE *fa = temp_file(a);
    ASSERT_EQ(0, ps_reader_open(&r, fa));
    ASSERT_EQ(4, ps_reader_fill(&r, 4));
    EXPECT_EQ(a[0], ps_reader_at(&r)[0]);
    ps_reader_close(&r);
    ps_reader_close(&r);
    EXPECT_FALSE(ps_reader_is_open(&r));
    EXPECT_EQ(0, fseek(fa, 0, SEEK_SET)) << "the file is still open";
    fclose(fa);

    FILE *fb = temp_file(b);  // left at its end by the write: the open rewinds it
    ASSERT_EQ(0, ps_reader_open(&r, fb));
    EXPECT_FALSE(r.hex_text);
    ASSERT_EQ(3000, ps_reader_fill(&r, 4000));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), ps_reader_at(&r)));
    ps_reader_take(&r, 3000);
    EXPECT_TRUE(ps_reader_ended(&r));
    ps_reader_close(&r);
    fclose(fb);
}

}  // namespace
