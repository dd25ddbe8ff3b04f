// Damaged streams against their intact twins: bytes flipped at three densities, a burst of
// zeros and a cut, in raw streams and a program stream. Every frame of the twin gives one
// buffer (one more or fewer across a cut; in a raw stream the cut's frames are gone), no frame is more than 1
// dB louder than the twin's, and the frames that pass their check words decode as the twin's do, within the
// dither, apart from the first block after a concealment. A stream whose check words are all zero is decoded
// unverified.
//
// DamageTable (disabled; --gtest_also_run_disabled_tests) measures the same on longer streams
// made by ffmpeg, beside ffmpeg's own decode of the same damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/dither.h"
#include "decoder/driver.h"
#include "decoder/output_frame.h"
#include "support/damage.h"
#include "support/ffmpeg.h"
#include "support/files.h"
#include "support/plugin_host.h"
#include "support/restore_prefs.h"
#include "support/snr.h"

namespace {

[[maybe_unused]] const auto *g_restore_prefs = ::testing::AddGlobalTestEnvironment(new RestorePrefs);

constexpr int kBlock = 512;  // 16-bit samples per block, both sides
constexpr int kFrame = 6 * kBlock;
const double kOneDb = std::pow(10.0, 1.0 / 20);

struct Decode {
    bool opened = false;
    std::vector<int16_t> pcm;  // kFrame per buffer
    std::vector<int> decoded;  // blocks decoded from the stream, per buffer
    frame_counts_s counts;
    std::string said;
    size_t buffers() const { return decoded.size(); }
};

// dither_shift: draws of the dither taken before the first frame, for a decode that differs
// from another only in its dither.
Decode decode(const std::string &path, unsigned dither_shift = 0)
{
    Decode d;
    testing::internal::CaptureStderr();
    d.opened = OpenAc3(path.c_str());
    u16 draws[1024];
    for (unsigned n = 0; n < dither_shift; n += 1024)
        dither_fill(draws, 1024);
    if (d.opened) {
        int16_t out[kFrame];
        for (int guard = 0; guard < 200000 && DecodeAc3(reinterpret_cast<char *>(out)) == 0; guard++) {
            d.pcm.insert(d.pcm.end(), out, out + kFrame);
            d.decoded.push_back(g_decoded_blocks);
        }
        CloseAc3();
    }
    d.counts = g_frame_counts;
    d.said = testing::internal::GetCapturedStderr();
    return d;
}

double rms(const int16_t *s, int n)
{
    double sum = 0;
    for (int i = 0; i < n; i++)
        sum += double(s[i]) * s[i];
    return std::sqrt(sum / n);
}

// A damaged decode measured against its twin, frame by frame. Across a cut the damaged
// stream has `shift` buffers fewer: frames from the cut on are compared with the twin's
// frame that far ahead.
struct Comparison {
    long twin_buffers = 0, buffers = 0;
    int louder = 0;          // frames more than 1 dB louder (RMS) than the twin's
    int passed = 0;          // frames decoded whole
    double passed_snr = 0;   // of those, against the twin (blocks after a concealment left out)
    double dither_snr = 0;   // the same samples of the twin against the twin dithered otherwise
    double worst_frame = 0;  // the lowest SNR of one such frame
};

// The rule of the ffmpeg comparison: 50 dB, or within 3 dB of what the dither alone allows.
bool within_dither(const Comparison &c) { return c.passed_snr >= 50 || c.passed_snr >= c.dither_snr - 3; }

Comparison compare(const std::vector<int16_t> &twin, const std::vector<int16_t> &pcm,
                   const std::vector<int> &decoded, size_t cut_frame,
                   const std::vector<int16_t> *dithered = nullptr)
{
    Comparison c;
    sig::SnrSum self;
    c.twin_buffers = long(twin.size() / kFrame);
    c.buffers = long(pcm.size() / kFrame);
    const long shift = c.twin_buffers - c.buffers;
    sig::SnrSum all;
    c.worst_frame = INFINITY;
    for (long i = 0; i < c.buffers; i++) {
        const long t = size_t(i) > cut_frame ? i + shift : i;
        if (t < 0 || t >= c.twin_buffers)
            continue;
        const int16_t *ours = &pcm[size_t(i) * kFrame], *ref = &twin[size_t(t) * kFrame];
        // Near silence, 1 dB means nothing: a frame may reach one step of the samples.
        if (rms(ours, kFrame) > std::max(rms(ref, kFrame) * kOneDb, 1.0))
            c.louder++;
        if (decoded.empty() || decoded[size_t(i)] < 6)
            continue;
        c.passed++;
        const bool after_concealment = i > 0 && decoded[size_t(i) - 1] < 6;
        sig::SnrSum frame;
        for (int k = after_concealment ? kBlock : 0; k < kFrame; k++) {
            frame.add(ref[k], ours[k]);
            all.add(ref[k], ours[k]);
            if (dithered)
                self.add(ref[k], (*dithered)[size_t(t) * kFrame + size_t(k)]);
        }
        c.worst_frame = std::min(c.worst_frame, frame.db());
    }
    c.passed_snr = all.db();
    c.dither_snr = self.db();
    return c;
}

// Where a program stream's first end code starts; its size when it has none.
long first_end_code(const std::vector<uint8_t> &bytes)
{
    const uint8_t code[4] = {0, 0, 1, 0xB9};
    return long(std::search(bytes.begin(), bytes.end(), code, code + 4) - bytes.begin());
}

struct Stream {
    const char *name;
    const char *fixture;
    size_t frame_bytes;  // of the AC-3 stream
    bool program_stream = false;
};

const Stream kStreams[] = {
    {"5.1 448k 48 kHz", "a3_2_lfe_48k_448.ac3", 1792},
    {"2/0 96k 44.1 kHz", "a2_0_cpl_44k_96.ac3", 417},
    {"1/0 192k 32 kHz", "a1_0_32k_192.ac3", 1152},
    {"program stream 2/0 192k", "vob_one.vob", 768, true},
    {"program stream 5.1 448k", "vob_big.vob", 1792, true},
};

class Damage : public ::testing::TestWithParam<const char *> {};

TEST_P(Damage, KeepsTheTimelineAndIsNeverLouderThanTheIntactTwin)
{
    const std::string kind = GetParam();
    for (const Stream &s : kStreams) {
        const std::string path = std::string(SORVIL_FIXTURES) + "/" + s.fixture;
        const Decode twin = decode(path), dithered = decode(path, 100000);
        ASSERT_TRUE(twin.opened) << path;
        EXPECT_EQ(twin.counts.failed, 0u);
        EXPECT_EQ(twin.counts.concealed, 0u);
        const std::vector<uint8_t> intact = shell::file_bytes(path);
        for (uint32_t seed = 1; seed <= 3; seed++) {
            SCOPED_TRACE(std::string(s.name) + ", " + kind + ", seed " + std::to_string(seed));
            const std::string ext = path.substr(path.size() - 4);
            const std::string damaged = std::string(SORVIL_TEST_TMP) + "/damaged_" + kind + ext;
            const std::vector<uint8_t> bytes = damage::apply(kind, intact, seed);
            ASSERT_TRUE(sig::write_file(damaged, bytes.data(), bytes.size()));
            const Decode d = decode(damaged);
            remove(damaged.c_str());
            ASSERT_TRUE(d.opened);
            // Where the cut or the burst lies: half way through the file, and the stream.
            const size_t middle = twin.buffers() / 2;
            const Comparison c =
                compare(twin.pcm, d.pcm, d.decoded, kind == "cut2k" ? middle : SIZE_MAX, &dithered.pcm);
            printf(
                "%-24s %-9s seed %u: %ld buffers (twin %ld), %u checked, %u failed, %u concealed, %d louder, "
                "%d whole at %.1f dB (dither %.1f dB)\n",
                s.name, kind.c_str(), seed, c.buffers, c.twin_buffers, d.counts.checked, d.counts.failed,
                d.counts.concealed, c.louder, c.passed, c.passed_snr, c.dither_snr);
            // No frame passed its check: the stream gives nothing rather than concealed silence.
            if (d.buffers() == 0) {
                EXPECT_EQ(d.counts.failed, d.counts.checked);
                continue;
            }
            // A program end code made by the damage ends the stream there, as any end code does.
            if (s.program_stream && first_end_code(bytes) < first_end_code(intact)) {
                EXPECT_LE(c.buffers, c.twin_buffers);
                continue;
            }
            // A cut takes its frames out of the stream: nothing in a raw stream tells how many
            // there were. In a program stream the packets' time stamps tell, and the frames of
            // a packet lost to a cut or a damaged packet header keep their time.
            const long lost = kind == "cut2k" ? long((2048 + s.frame_bytes / 2) / s.frame_bytes) : 0;
            if (s.program_stream && kind == "cut2k")
                EXPECT_LE(std::abs(c.buffers - c.twin_buffers), 1);
            else if (kind == "cut2k")
                EXPECT_LE(std::abs(c.buffers - (c.twin_buffers - lost)), 1);
            else
                EXPECT_EQ(c.buffers, c.twin_buffers);
            EXPECT_EQ(c.louder, 0);
            // Where packets were lost (at the two higher densities headers are hit, and more
            // buffers concealed than frames failed tells of it), the frames of the packet after
            // them play early until the next time stamp confirms the loss: compared by index,
            // they are other frames.
            if (s.program_stream &&
                (kind == "flip300" || kind == "flip2000" || d.counts.concealed > d.counts.failed))
                continue;
            // The dither draws of a concealed frame are not drawn, so the frames after it
            // dither differently.
            EXPECT_TRUE(within_dither(c))
                << c.passed << " frames decoded whole: " << c.passed_snr
                << " dB against the twin, the dither allows " << c.dither_snr << " dB";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Damage, ::testing::ValuesIn(damage::kKinds),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param);
                         });

// The check words of every frame set to zero, as an encoder that computes none might leave
// them: after eight frames that parse cleanly and fail, verification is off, with one message.
TEST(DamageNoCheckWords, ZeroedCheckWordsSwitchVerificationOff)
{
    const std::string path = std::string(SORVIL_FIXTURES) + "/a3_2_lfe_48k_448.ac3";
    std::vector<uint8_t> bytes = shell::file_bytes(path);
    for (size_t at = 0; at + 1792 <= bytes.size(); at += 1792) {
        bytes[at + 2] = bytes[at + 3] = 0;
        bytes[at + 1790] = bytes[at + 1791] = 0;
    }
    const std::string zeroed = std::string(SORVIL_TEST_TMP) + "/zeroed_check_words.ac3";
    ASSERT_TRUE(sig::write_file(zeroed, bytes.data(), bytes.size()));
    const Decode twin = decode(path), d = decode(zeroed);
    ASSERT_TRUE(d.opened);
    ASSERT_EQ(d.buffers(), twin.buffers());
    EXPECT_EQ(d.counts.checked, 8u);
    EXPECT_EQ(d.counts.failed, 8u);
    EXPECT_EQ(d.counts.concealed, 8u) << "the eight frames judged are not played";
    size_t messages = 0;
    for (size_t at = d.said.find("no frame has valid check words"); at != std::string::npos;
         at = d.said.find("no frame has valid check words", at + 1))
        messages++;
    EXPECT_EQ(messages, 1u) << d.said;
    // From the ninth frame on, exactly as the intact stream decodes (the judged frames drew
    // their dither too), but for the ninth frame's first block, which fades in.
    for (size_t i = 0; i < d.buffers(); i++)
        EXPECT_EQ(d.decoded[i], i < 8 ? 0 : 6) << "frame " << i;
    const size_t from = 8 * kFrame + kBlock;
    EXPECT_TRUE(std::equal(d.pcm.begin() + long(from), d.pcm.end(), twin.pcm.begin() + long(from)));
    remove(zeroed.c_str());
}

// Damage at a stream's edges: what lies before the first frame found and after the last keeps
// its time, as a gap between two frames does; and a stream in which no frame can be decoded
// gives nothing at all, not a stream of concealed silence.
TEST(DamageAtTheEdges, KeepsTheTimelineOrGivesNothing)
{
    struct Case {
        const char *what;
        const char *fixture;
        int damaged_frames;  // frames kept from the start; 0: all of them
        bool every_first_part, first_sync, last_sync;
        long buffers;  // -1: as many as the twin gives
    } const cases[] = {
        {"no frame passes its check", "a3_2_lfe_48k_448.ac3", 5, true, false, false, 0},
        {"a bit in the first sync word", "a3_2_lfe_48k_448.ac3", 0, false, true, false, -1},
        {"a bit in the last sync word", "a3_2_lfe_48k_448.ac3", 0, false, false, true, -1},
        {"a bit in a program stream's first sync word", "vob_one.vob", 0, false, true, false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = std::string(SORVIL_FIXTURES) + "/" + c.fixture;
        std::vector<uint8_t> bytes = shell::file_bytes(path);
        const bool raw = bytes[0] == 0x0B;
        const size_t frame = 1792;
        if (c.damaged_frames)
            bytes.resize(frame * size_t(c.damaged_frames));
        if (c.every_first_part)
            for (size_t at = 0; at + frame <= bytes.size(); at += frame)
                bytes[at + 2] ^= 0x5A;
        const uint8_t sync[2] = {0x0B, 0x77};
        if (c.first_sync) {
            // In a program stream, the first sync word after the first audio packet's header.
            const uint8_t audio[4] = {0, 0, 1, 0xBD};
            auto from = raw ? bytes.begin() : std::search(bytes.begin(), bytes.end(), audio, audio + 4);
            auto at = std::search(from, bytes.end(), sync, sync + 2);
            ASSERT_NE(at, bytes.end());
            at[1] ^= 0x10;
        }
        if (c.last_sync)
            bytes[bytes.size() - frame] ^= 0x01;
        const std::string damaged = std::string(SORVIL_TEST_TMP) + "/edges" + path.substr(path.size() - 4);
        ASSERT_TRUE(sig::write_file(damaged, bytes.data(), bytes.size()));
        const Decode twin = c.damaged_frames ? Decode() : decode(path), d = decode(damaged);
        remove(damaged.c_str());
        ASSERT_TRUE(d.opened);
        EXPECT_EQ(long(d.buffers()), c.buffers < 0 ? long(twin.buffers()) : c.buffers) << d.said;
        if (c.buffers < 0) {
            const Comparison cmp = compare(twin.pcm, d.pcm, d.decoded, SIZE_MAX);
            EXPECT_EQ(cmp.louder, 0);
        }
    }
}

// The acceptance table: longer streams made by ffmpeg, each damaged in every way, decoded by us
// and by ffmpeg; buffers against the intact twin and frames more than 1 dB louder than it, each
// decoder against its own decode of the twin. A measurement, not a check: run it with
// --gtest_also_run_disabled_tests --gtest_filter='*DamageTable*'.
TEST(DamageTable, DISABLED_OursBesideFfmpegs)
{
    if (!sig::have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const std::string dir = shell::make_temp_dir("damage-table");
    // Tones with a little noise in every channel, each channel its own, so that a damaged
    // frame's loudness shows.
    auto tones = [](int channels, const char *rate, const char *layout) {
        std::string e;
        for (int c = 0; c < channels; c++)
            e += (c ? "|" : "") + std::string("0.25*sin(2*PI*") + std::to_string(220 + 97 * c) +
                 "*t)*(0.6+0.4*sin(2*PI*0.5*t))+0.02*(random(" + std::to_string(c) + ")-0.5)";
        return "-f lavfi -i " + sig::shell_quote("aevalsrc=" + e + ":s=" + rate + ":c=" + layout) + " ";
    };
    struct Made {
        const char *name, *file;
        std::string args;
        const char *format;
    } made[] = {
        {"5.1 448k 48 kHz", "a51.ac3", tones(6, "48000", "5.1") + "-c:a ac3 -b:a 448k", "ac3"},
        {"2/0 192k 44.1 kHz", "a20.ac3", tones(2, "44100", "stereo") + "-c:a ac3 -b:a 192k", "ac3"},
        {"1/0 64k 32 kHz", "a10.ac3", tones(1, "32000", "mono") + "-c:a ac3 -b:a 64k", "ac3"},
        {"program stream 5.1 448k", "a51.vob",
         "-f lavfi -i testsrc=size=160x120:rate=25 " + tones(6, "48000", "5.1") +
             "-map 0:v -map 1:a -c:v mpeg2video -b:v 200k -c:a ac3 -b:a 448k -f dvd",
         "mpeg"},
    };
    auto ffmpeg_pcm = [](const std::string &path, const char *format) {
        std::string out;
        sig::run_capture("ffmpeg -v quiet -f " + std::string(format) + " -i " + sig::shell_quote(path) +
                             " -map 0:a:0 -f s16le -ac 2 - 2>/dev/null",
                         out);
        std::vector<int16_t> pcm(out.size() / 2);
        memcpy(pcm.data(), out.data(), pcm.size() * 2);
        return pcm;
    };
    printf("%-24s %-9s | %-28s | %-22s\n", "stream", "damage", "ours: buffers, louder",
           "ffmpeg: buffers, louder");
    for (const Made &m : made) {
        const std::string path = dir + "/" + m.file;
        std::string out;
        ASSERT_TRUE(sig::run_capture("ffmpeg -v error -y " + m.args +
                                         " -t 20 -fflags +bitexact -flags:a +bitexact " +
                                         sig::shell_quote(path) + " 2>&1",
                                     out))
            << m.args << "\n"
            << out;
        const Decode twin = decode(path);
        ASSERT_TRUE(twin.opened) << path;
        const std::vector<int16_t> ff_twin = ffmpeg_pcm(path, m.format);
        const std::vector<uint8_t> intact = shell::file_bytes(path);
        for (const char *kind : damage::kKinds) {
            const std::string damaged = dir + "/damaged_" + m.file;
            const std::vector<uint8_t> bytes = damage::apply(kind, intact, 1);
            ASSERT_TRUE(sig::write_file(damaged, bytes.data(), bytes.size()));
            const Decode d = decode(damaged);
            const std::vector<int16_t> ff = ffmpeg_pcm(damaged, m.format);
            remove(damaged.c_str());
            const bool cut = std::string(kind) == "cut2k";
            const Comparison ours = compare(twin.pcm, d.pcm, d.decoded, cut ? twin.buffers() / 2 : SIZE_MAX);
            const Comparison theirs = compare(ff_twin, ff, {}, cut ? ff_twin.size() / kFrame / 2 : SIZE_MAX);
            char a[64], b[64];
            snprintf(a, sizeof a, "%ld of %ld, %d louder", ours.buffers, ours.twin_buffers, ours.louder);
            snprintf(b, sizeof b, "%ld of %ld, %d louder", theirs.buffers, theirs.twin_buffers,
                     theirs.louder);
            printf("%-24s %-9s | %-28s | %-22s\n", m.name, kind, a, b);
        }
    }
}

}  // namespace
