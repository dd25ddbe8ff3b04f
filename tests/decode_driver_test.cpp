// The frame decode driver on real streams: the frame grid, the end of the stream, and
// frames abandoned part-way by the sanity check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/bitstream.h"
#include "decoder/driver.h"
#include "decoder/records.h"
#include "decoder/sanity_check.h"
#include "demux/container.h"
#include "demux/input_format.h"
#include "support/byte_stream.h"
#include "support/plugin_host.h"

namespace {

const std::string kFixture = std::string(SORVIL_FIXTURES) + "/a3_2_lfe_48k_448.ac3";

// Frames in a stream of constant frame size: file length / frame bytes.
int frames_in(const std::vector<uint8_t> &bytes, int frame_bytes) { return int(bytes.size() / frame_bytes); }

// A failed open leaves both members at zero. Once a stream has opened, last_rc holds the nonzero
// code that ended the loop, so the two outcomes can be told apart.
struct Decoded {
    int frames = 0;
    int last_rc = 0;
};

// Never calls CloseAc3: the loop runs until DecodeAc3 returns nonzero, and the stream is expected
// to have closed itself by then, which the first test checks. What the decoder prints to stderr is
// captured and dropped.
Decoded decode_all(const std::string &path)
{
    Decoded d;
    alignas(16) static char out[kFrameBytes];
    testing::internal::CaptureStderr();
    if (OpenAc3(path.c_str())) {
        while ((d.last_rc = DecodeAc3(out)) == 0)
            d.frames++;
    }
    testing::internal::GetCapturedStderr();
    return d;
}

TEST(DecodeDriver, EveryFrameOnceThenTheStreamClosesItself)
{
    const auto bytes = shell::file_bytes(kFixture);
    ASSERT_FALSE(bytes.empty());
    Decoded d = decode_all(kFixture);
    EXPECT_EQ(SampleRate, 48000);
    EXPECT_EQ(BitRate, 448);
    // Integer division leaves out a partial frame at the end of the file, so only whole frames of
    // 1792 bytes are expected.
    EXPECT_EQ(d.frames, frames_in(bytes, 1792));
    EXPECT_EQ(d.last_rc, 2);
    // Nothing here closed the stream, so the null pointers show that the DecodeAc3 call that
    // returned 2 did it.
    EXPECT_EQ(g_pInfile, nullptr);
    EXPECT_EQ(bs, nullptr);
    alignas(16) char out[kFrameBytes];
    EXPECT_EQ(DecodeAc3(out), 2) << "a closed stream stays ended";
}

TEST(DecodeDriver, ReservedCodesAndJunkBeforeTheFirstFrameAreSkipped)
{
    const auto good = shell::file_bytes(kFixture);
    struct Case {
        const char *name;
        std::vector<uint8_t> prefix;
    };
    // 0B 77, crc, then fscod 3 / frmsizecod 63: looks like a sync word, is no frame.
    std::vector<uint8_t> reserved_rate = {0x0B, 0x77, 0x12, 0x34, 0xC0 | 0x10, 0, 0, 0};
    // 0x3F splits into rate code 0, which is valid, and size code 63, which is past the last
    // defined one (37), so here the size alone must rule the header out.
    std::vector<uint8_t> reserved_size = {0x0B, 0x77, 0x12, 0x34, 0x3F, 0, 0, 0};
    std::vector<uint8_t> short_junk(100, 0);
    // Longer than two frames of 1792 bytes and without a 0x0B, so the search for a sync word has
    // to go on well past one frame's length.
    std::vector<uint8_t> long_junk(5000, 0x5A);
    const Case cases[] = {{"reserved_rate", reserved_rate},
                          {"reserved_size", reserved_size},
                          {"short_junk", short_junk},
                          {"long_junk", long_junk}};
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = c.prefix;
        bytes.insert(bytes.end(), good.begin(), good.end());
        std::string path = write_temp_file(std::string("prefixed_") + c.name + ".ac3", bytes);
        Decoded d = decode_all(path);
        EXPECT_EQ(BitRate, 448) << c.name;
        // Counted from the unprefixed bytes: with the 5000 bytes of junk included, the division
        // would ask for at least two frames too many.
        EXPECT_EQ(d.frames, frames_in(good, 1792)) << c.name;
        remove(path.c_str());
    }
}

// The three inputs are an empty file, zeros without a sync word, and a sync word followed by the
// reserved rate code 3.
TEST(DecodeDriver, NoFrameMeansNoStream)
{
    // SampleRate is a global that may still hold an earlier test's value, so a failed open is
    // checked for leaving it as it was, not for a fixed number.
    const int32_t rate_before = SampleRate;
    for (const std::vector<uint8_t> &bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>(3000, 0),
                                              std::vector<uint8_t>{0x0B, 0x77, 0x00, 0x00, 0xC0, 0, 0, 0}}) {
        std::string path = write_temp_file("noframe.ac3", bytes);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(OpenAc3(path.c_str()));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_pInfile, nullptr);
        EXPECT_EQ(bs, nullptr);
        EXPECT_EQ(SampleRate, rate_before);
        remove(path.c_str());
    }
    EXPECT_FALSE(OpenAc3("/nonexistent/track.ac3"));
}

// Breaks two guard words after the block given, so the next check finds two problems.
struct Saboteur {
    // Runs on across frames and is not reset at a frame's start.
    int blocks_seen = 0;
    // The count starts at 0, so -1 matches no block.
    int break_after = -1;
};

// The count is compared before it is raised, so break_after is a zero-based block index: 8 is six
// blocks of the first frame plus blocks 0 and 1 of the second, which makes it that frame's block
// 2. The equality holds for one block only, so later frames are left alone.
void sabotage(const stream_samples_s *, const bsi_s *, void *user)
{
    Saboteur *s = static_cast<Saboteur *>(user);
    if (s->blocks_seen++ == s->break_after) {
        audblk.guard = 0;
        audblk.guard3 = 0;
    }
}

// Works in int because the magnitude of -32768 does not fit in int16_t.
int peak_of(const int16_t *s, int n)
{
    int peak = 0;
    for (int i = 0; i < n; i++)
        peak = std::max(peak, std::abs(int(s[i])));
    return peak;
}

TEST(DecodeDriver, AFrameAbandonedInBlockThreeKeepsItsFirstThreeBlocksAndConcealsTheRest)
{
    Saboteur s;
    s.break_after = 6 + 2;  // block 2 of the second frame
    // The driver is given a pointer to the local s, so the observer has to be cleared before the
    // test returns.
    set_block_observer(sabotage, &s);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(OpenAc3(kFixture.c_str()));
    alignas(16) int16_t first[kFrameBytes / 2], out[kFrameBytes / 2];
    ASSERT_EQ(DecodeAc3(reinterpret_cast<char *>(first)), 0);
    // Samples the decoder failed to write would read 0x5555, or 21845, and could not pass for
    // silence.
    memset(out, 0x55, sizeof out);
    EXPECT_EQ(DecodeAc3(reinterpret_cast<char *>(out)), 0);
    EXPECT_GT(cbErrors, 1u);
    EXPECT_EQ(g_decoded_blocks, 3);
    EXPECT_EQ(g_frame_counts.concealed, 1u);
    const int16_t *block2 = out + 2 * 512, *block3 = out + 3 * 512;
    EXPECT_GT(peak_of(block2, 512), 1000) << "blocks 0 to 2 were decoded";
    // Block 3 is block 2's overlap, fading out, no louder than block 2; then silence.
    EXPECT_GT(peak_of(block3, 256), peak_of(block3 + 256, 256));
    EXPECT_LE(peak_of(block3, 512), peak_of(block2, 512));
    // 1024 samples from the start of block 4 cover blocks 4 and 5, the rest of the frame.
    EXPECT_EQ(peak_of(out + 4 * 512, 1024), 0);

    // The next call decodes the third frame whole: it fades in from silence.
    memset(out, 0x55, sizeof out);
    EXPECT_EQ(DecodeAc3(reinterpret_cast<char *>(out)), 0);
    EXPECT_EQ(cbErrors, 0u);
    EXPECT_EQ(g_decoded_blocks, 6);
    EXPECT_LT(peak_of(out, 32), peak_of(out + 256, 256)) << "the first block rises from silence";
    EXPECT_EQ(audblk.guard, GUARD_VALUE) << "each frame starts from the template";
    set_block_observer(nullptr, nullptr);
    CloseAc3();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_pInfile, nullptr);
    // Still 1 after the third frame and the close: only the abandoned frame was concealed. It does
    // not count as failed either, since its check words were good.
    EXPECT_EQ(g_frame_counts.concealed, 1u);
    EXPECT_EQ(g_frame_counts.failed, 0u);
}

TEST(DecodeDriver, TemplatesCarryTheGuardsOnceAStreamIsOpen)
{
    testing::internal::CaptureStderr();
    ASSERT_TRUE(OpenAc3(kFixture.c_str()));
    audblk = audblk_blank;
    EXPECT_EQ(audblk.guard, GUARD_VALUE);
    EXPECT_EQ(audblk.guard2, GUARD_VALUE);
    EXPECT_EQ(audblk.guard3, GUARD_VALUE);
    EXPECT_EQ(bsi_blank.guard, GUARD_VALUE);
    EXPECT_EQ(decode_sanity_check(), 0u);
    audblk.chbwcod[0] = 63;  // reserved, on an uncoupled channel: lowered and counted once
    audblk.chincpl[0] = 0;
    EXPECT_EQ(decode_sanity_check(), 1u);
    EXPECT_EQ(audblk.chbwcod[0], 60);
    CloseAc3();
    testing::internal::GetCapturedStderr();
}

// Every place the sanity check watches, one at a time: each unused bin of each of the 18 rows,
// each guard word, and the width of an uncoupled channel. Each counts once (the bins are cleared
// again, the guards are not repaired); bin 252 and the width of a coupled or absent channel are
// not problems.
TEST(DecodeDriver, SanityCheckFindsEveryWatchedPlace)
{
    // The init call must come after the structures are zeroed, because it puts back the guard
    // words, and a zero guard counts as a problem. With nfchans at 3, channels 0 to 2 are present
    // and 3 and 4 are absent.
    auto reset = [] {
        audblk = audblk_s{};
        bsi = bsi_s{};
        syncinfo = syncinfo_s{};
        bsi.nfchans = 3;
        decode_sanity_check_init();
    };
    reset();
    ASSERT_EQ(decode_sanity_check(), 0u);
    // Three coupling rows and three for each of five channels make 18. The pointers stay good
    // across reset, which assigns into the same global audblk.
    std::vector<u16 *> rows = {audblk.exp_cpl, audblk.bap_cpl, audblk.cplmant};
    for (int ch = 0; ch < 5; ch++)
        for (u16 *row : {audblk.exp_fbw[ch], audblk.bap_fbw[ch], audblk.chmant[ch]})
            rows.push_back(row);
    for (size_t i = 0; i < rows.size(); i++) {
        // The widest allowed channel, width code 60, ends at 37 + 3 * (60 + 12) = 253, so bin 252
        // is the last one in use and 253 to 255 must stay zero.
        for (int bin = 252; bin < 256; bin++) {
            reset();
            // The low byte of 0x100 is zero, so a check that read only that byte would miss it.
            rows[i][bin] = 0x100;
            EXPECT_EQ(decode_sanity_check(), bin == 252 ? 0u : 1u) << "row " << i << " bin " << bin;
            EXPECT_EQ(rows[i][bin], bin == 252 ? 0x100 : 0) << "row " << i << " bin " << bin;
        }
    }
    for (u32 *guard : {&syncinfo.guard, &bsi.guard, &audblk.guard, &audblk.guard2, &audblk.guard3}) {
        reset();
        *guard = 0;
        EXPECT_EQ(decode_sanity_check(), 1u);
        EXPECT_EQ(decode_sanity_check(), 1u) << "a guard is not repaired";
    }
    reset();
    audblk.chbwcod[1] = 61;
    audblk.chincpl[2] = 1;
    audblk.chbwcod[2] = 62;  // coupled
    audblk.chbwcod[3] = 63;  // at or above nfchans
    EXPECT_EQ(decode_sanity_check(), 1u);
    EXPECT_EQ(audblk.chbwcod[1], 60);
    EXPECT_EQ(audblk.chbwcod[2], 62);
    EXPECT_EQ(audblk.chbwcod[3], 63);
    // The width was lowered to 60 by the check before, so nothing is left to count.
    EXPECT_EQ(decode_sanity_check(), 0u);
    reset();
    // Channel 4 is absent with nfchans at 3, yet its bins are watched, unlike its width. Two bins
    // and one guard add up to 3.
    audblk.exp_fbw[4][255] = 1;
    audblk.chmant[0][253] = 1;
    audblk.guard2 = 0;
    EXPECT_EQ(decode_sanity_check(), 3u);
}

TEST(DecodeDriver, RoutingLooksAtTheBytesBeforeTheName)
{
    const std::vector<uint8_t> pack = {0x00, 0x00, 0x01, 0xBA, 0x44};
    const std::vector<uint8_t> sync = {0x0B, 0x77, 0x00};
    const std::vector<uint8_t> other = {0x12, 0x34, 0x56, 0x78};
    struct Case {
        const char *name;
        const std::vector<uint8_t> *bytes;
        int32_t demux;
    };
    // A pack header or a sync word at the start outweighs the name. With neither, the name
    // decides, in either case of letters, and a program stream extension counts even in the
    // middle, as in track.vob.ac3.
    const Case cases[] = {
        {"plain.ac3", &pack, 1},  {"VTS_01_1.VOB", &sync, 0}, {"VTS_01_1.VOB", &other, 1},
        {"movie.MpG", &other, 1}, {"clip.m2v", &other, 1},    {"track.vob.ac3", &other, 1},
        {"song.ac3", &other, 0},
    };
    for (const Case &c : cases) {
        std::string path = write_temp_file(c.name, *c.bytes);
        EXPECT_EQ(use_demuxer_for(path.c_str()), c.demux) << c.name;
        remove(path.c_str());
    }
    // A program stream extension in a folder's name does not count.
    EXPECT_EQ(use_demuxer_for("/nonexistent/.mpg-cache/song.ac3"), 0);
}

TEST(DecodeDriver, ContainersAreKnownByTheirBytesThenByTheirNames)
{
    // Transport packets start with 0x47 every 188 bytes. In the 192-byte form four bytes precede
    // each packet, so the marks lie at 4, 196 and 388. A single packet is not enough to tell, so
    // x.ac3 falls back to its name.
    std::vector<uint8_t> ts(188 * 3, 0xFF), m2ts(192 * 3, 0xFF), one_packet(188, 0xFF);
    for (size_t at = 0; at < ts.size(); at += 188)
        ts[at] = 0x47;
    for (size_t at = 4; at < m2ts.size(); at += 192)
        m2ts[at] = 0x47;
    one_packet[0] = 0x47;
    const std::vector<uint8_t> ebml = {0x1A, 0x45, 0xDF, 0xA3, 0x9F};
    const std::vector<uint8_t> sync = {0x0B, 0x77, 0x00, 0x00};
    const std::vector<uint8_t> other = {0x12, 0x34, 0x56, 0x78};
    struct Case {
        const char *name;
        const std::vector<uint8_t> *bytes;
        input_kind kind;
    } const cases[] = {
        {"x.ac3", &ts, INPUT_TRANSPORT_STREAM},
        {"x", &m2ts, INPUT_TRANSPORT_STREAM},
        {"x.bin", &ebml, INPUT_MATROSKA},
        {"x.ts", &sync, INPUT_RAW},
        {"x.mkv", &sync, INPUT_RAW},
        {"rec.TS", &other, INPUT_TRANSPORT_STREAM},
        {"a.m2ts", &other, INPUT_TRANSPORT_STREAM},
        {"film.mka", &other, INPUT_MATROSKA},
        {"x.ac3", &one_packet, INPUT_RAW},
        {"x.webm", &other, INPUT_MATROSKA},
        {"x.vob", &other, INPUT_PROGRAM_STREAM},
        {"dir.ts/x", &other, INPUT_RAW},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(input_kind_of_head(c.bytes->data(), c.bytes->size(), c.name), c.kind);
    }
}

}  // namespace
