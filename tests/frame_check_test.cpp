// The frame check words: ffmpeg's encoder writes both on every frame of every committed stream,
// the test-side writer does too, and a flipped bit in either part is caught by that part.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder/frame_check.h"
#include "decoder/tables.h"
#include "support/ac3_writer.h"
#include "support/plugin_host.h"

namespace {

std::vector<std::string> ac3_files_in(const std::string &folder)
{
    std::vector<std::string> paths;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ac3") == 0)
                paths.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    return paths;
}

uint32_t words_of(const uint8_t *frame)
{
    const int fscod = frame[4] >> 6, frmsizecod = frame[4] & 63;
    return fscod < 3 && frmsizecod < 38 ? frmsizecod_table[frmsizecod][1 + fscod] : 0;
}

// The bitwise definition, for comparison with the table-driven one.
uint16_t crc_bit_by_bit(const uint8_t *p, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++)
        for (int b = 7; b >= 0; b--) {
            const bool top = ((crc >> 15) ^ (p[i] >> b)) & 1;
            crc = uint16_t(crc << 1) ^ (top ? 0x8005 : 0);
        }
    return crc;
}

TEST(FrameCheck, TableDrivenCrcMatchesTheBitwiseDefinition)
{
    std::vector<uint8_t> data(4000);
    srand(7);
    for (uint8_t &b : data)
        b = uint8_t(rand());
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 255, 1120, 3999}) {
        EXPECT_EQ(frame_crc16_tables(data.data(), n), crc_bit_by_bit(data.data(), n)) << n << " bytes";
        EXPECT_EQ(frame_crc16(data.data(), n), crc_bit_by_bit(data.data(), n)) << n << " bytes";
    }
    // Continuing a register is the same as one pass.
    EXPECT_EQ(frame_crc16_tables(data.data() + 100, 900, frame_crc16_tables(data.data(), 100)),
              frame_crc16_tables(data.data(), 1000));
}

// The CRC of a frame's parts takes a faster way where the processor has one (16 bytes at a
// time): it agrees with the tables at every length from none to past four blocks of 64 bytes,
// at frame sizes, from any alignment and from any register.
TEST(FrameCheck, FastCrcMatchesTheTablesAtEveryLengthAlignmentAndStart)
{
    std::vector<uint8_t> data(4000);
    srand(11);
    for (uint8_t &b : data)
        b = uint8_t(rand());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; n++)
        lengths.push_back(n);
    for (size_t n : {382, 766, 1118, 1790, 2508, 3838})
        lengths.push_back(n);
    for (size_t n : lengths)
        for (size_t at = 0; at < 16; at++)
            for (uint16_t start : {0x0000, 0x0001, 0x8000, 0xFFFF, 0x1234}) {
                ASSERT_EQ(frame_crc16(data.data() + at, n, start),
                          frame_crc16_tables(data.data() + at, n, start))
                    << n << " bytes at " << at << " from " << start;
            }
}

TEST(FrameCheck, EveryFrameOfEveryCommittedStreamPassesBoth)
{
    std::vector<std::string> paths = ac3_files_in(SORVIL_FIXTURES);
    const std::vector<std::string> seeds =
        ac3_files_in(std::string(SORVIL_FIXTURES) + "/../../fuzz/corpus/raw_ac3_fuzz");
    paths.insert(paths.end(), seeds.begin(), seeds.end());
    ASSERT_GT(paths.size(), 30u);
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> bytes = shell::file_bytes(path);
        ASSERT_FALSE(bytes.empty());
        size_t pos = 0, frames = 0;
        while (pos + 5 <= bytes.size()) {
            ASSERT_EQ(bytes[pos], 0x0B) << "frame " << frames;
            ASSERT_EQ(bytes[pos + 1], 0x77) << "frame " << frames;
            const uint32_t words = words_of(&bytes[pos]);
            ASSERT_GT(words, 0u);
            const size_t left = bytes.size() - pos;
            const uint32_t available = left < 2 * words ? uint32_t(left) : 2 * words;
            const frame_check_s c = check_frame(&bytes[pos], available, words);
            if (available == 2 * words) {
                EXPECT_TRUE(c.first_ok) << "frame " << frames;
                EXPECT_TRUE(c.second_ok) << "frame " << frames;
            } else {
                // A seed cut inside its last frame: what is missing cannot pass.
                EXPECT_FALSE(c.second_ok);
                EXPECT_EQ(c.first_ok,
                          available >= frame_first_part_bytes(words) &&
                              frame_crc16(&bytes[pos + 2], frame_first_part_bytes(words) - 2) == 0);
            }
            pos += 2 * words;
            frames++;
        }
        EXPECT_GT(frames, 0u);
    }
}

// One frame from the test-side writer per sample rate, including 44.1 kHz frames with and
// without the odd code's extra word.
std::vector<std::vector<uint8_t>> writer_frames()
{
    struct Case {
        int fscod, frmsizecod, acmod;
    };
    const Case cases[] = {{0, 16, 2}, {1, 17, 1}, {1, 26, 7}, {1, 27, 2}, {2, 14, 3}, {0, 37, 7}};
    std::vector<std::vector<uint8_t>> frames;
    for (const Case &c : cases) {
        ac3w::Frame f;
        f.fscod = uint8_t(c.fscod);
        f.frmsizecod = uint8_t(c.frmsizecod);
        f.acmod = uint8_t(c.acmod);
        ac3w::Block &b = f.blocks[0];
        b.cplstre = 1;
        b.rematstr = 1;
        for (int ch = 0; ch < 5; ch++) {
            b.chexpstr[ch] = 1;
            b.chbwcod[ch] = 12;
            b.fgaincod[ch] = 4;
        }
        b.baie = 1;
        b.snroffste = 1;
        b.csnroffst = 10;
        f.seed = uint32_t(c.frmsizecod);
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(ac3w::write_frame(f, bytes, nullptr, &error)) << error;
        EXPECT_EQ(bytes.size(), 2u * frmsizecod_table[c.frmsizecod][1 + c.fscod]);
        frames.push_back(bytes);
    }
    return frames;
}

TEST(FrameCheck, WrittenFramesPassAndAFlippedBitFailsItsOwnPart)
{
    for (std::vector<uint8_t> &frame : writer_frames()) {
        const uint32_t words = uint32_t(frame.size() / 2);
        const uint32_t first = frame_first_part_bytes(words);
        SCOPED_TRACE(std::to_string(words) + " words");
        frame_check_s c = check_frame(frame.data(), uint32_t(frame.size()), words);
        EXPECT_TRUE(c.first_ok);
        EXPECT_TRUE(c.second_ok);
        // Every bit after the sync word, the check words included.
        for (uint32_t bit = 16; bit < 8 * frame.size(); bit++) {
            frame[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
            c = check_frame(frame.data(), uint32_t(frame.size()), words);
            frame[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
            const bool in_first = bit / 8 < first;
            ASSERT_EQ(c.first_ok, !in_first) << "bit " << bit;
            ASSERT_EQ(c.second_ok, in_first) << "bit " << bit;
        }
        c = check_frame(frame.data(), uint32_t(frame.size()) - 1, words);
        EXPECT_TRUE(c.first_ok);
        EXPECT_FALSE(c.second_ok) << "a frame cut short";
        c = check_frame(frame.data(), first - 1, words);
        EXPECT_FALSE(c.first_ok);
    }
}

}  // namespace
