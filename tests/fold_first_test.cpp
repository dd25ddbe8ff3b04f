// Blocks of three channels or more are folded to stereo on their coefficients, before the
// transform. These tests hold that path to the fold of the channels' own samples, on ffmpeg's
// streams of every mode and on the writer's short blocks, and follow the overlap across the
// changes that move a stream between the folded and the channel-by-channel path: a change of
// mode, and a channel gain turned on or off while playing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder/driver.h"
#include "decoder/imdct.h"
#include "decoder/output_frame.h"
#include "decoder/records.h"
#include "output/downmix.h"
#include "output/listening.h"
#include "settings/preferences.h"
#include "support/ac3_writer.h"
#include "support/restore_prefs.h"

namespace {

using ac3w::Frame;

[[maybe_unused]] const auto *g_restore_prefs = ::testing::AddGlobalTestEnvironment(new RestorePrefs);

void set_gains(int32_t centre)
{
    ThePrefs.gainlevel = ThePrefs.gain2level = ThePrefs.gainrear = ThePrefs.gainlfe = 0;
    ThePrefs.gaincenter = centre;
    ThePrefs.changed = true;
}

class FoldFirst : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_gains(0);
        set_listening(listening_s());
    }
    void TearDown() override
    {
        set_gains(0);
        set_listening(listening_s());
        set_block_observer(nullptr, nullptr);
    }
};

std::string fixture(const std::string &name) { return std::string(SORVIL_FIXTURES) + "/" + name + ".ac3"; }
std::string tmp(const std::string &name) { return std::string(SORVIL_TEST_TMP) + "/fold_first_" + name; }

// The whole output of a file, with no observer (which would have the channels transformed
// too), from silence as the plug-in plays a file. before(n) runs ahead of the n-th buffer.
template <typename Before>
std::vector<int16_t> decode_plain(const std::string &path, Before before)
{
    std::vector<int16_t> out;
    if (!OpenAc3(path.c_str())) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    imdct_clear_tail();
    std::vector<char> frame(kFrameBytes);
    for (unsigned n = 0;; n++) {
        before(n);
        if (DecodeAc3(frame.data()) != 0)
            break;
        const int16_t *s = reinterpret_cast<const int16_t *>(frame.data());
        out.insert(out.end(), s, s + 2 * kFrameSamples);
    }
    return out;
}

std::vector<int16_t> decode_plain(const std::string &path)
{
    return decode_plain(path, [](unsigned) {});
}

// The largest difference between two outputs over stereo frames [from, to).
int largest_difference(const std::vector<int16_t> &a, const std::vector<int16_t> &b, size_t from, size_t to)
{
    int most = 0;
    for (size_t i = 2 * from; i < 2 * to && i < a.size() && i < b.size(); i++)
        most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

int peak(const std::vector<int16_t> &a, size_t from, size_t to)
{
    int most = 0;
    for (size_t i = 2 * from; i < 2 * to && i < a.size(); i++)
        most = std::max(most, std::abs(int(a[i])));
    return most;
}

// --- The fold of the channels -------------------------------------------------------------

// Each block's channels, as the observer gets them, folded by the channel-by-channel mix.
struct ChannelFold {
    std::vector<int16_t> stereo;
    unsigned long_and_short = 0, short_only = 0;
};

void fold_channels(const stream_samples_s *samples, const bsi_s *b, void *user)
{
    auto &cf = *static_cast<ChannelFold *>(user);
    auto rows = std::make_unique<stream_samples_s>(*samples);
    rows->folded = rows->carry = false;
    int16_t out[2 * 256];
    downmix(rows.get(), out, b);
    cf.stereo.insert(cf.stereo.end(), out, out + 2 * 256);
    unsigned shorts = 0;
    for (int ch = 0; ch < b->nfchans; ch++)
        shorts += audblk.blksw[ch] != 0;
    cf.long_and_short += shorts > 0 && shorts < b->nfchans;
    cf.short_only += shorts == b->nfchans;
}

TEST_F(FoldFirst, SidesAreTheFoldOfTheChannels)
{
    std::vector<std::string> files;
    for (const char *name :
         {"a2_1_48k_256", "a2_1_cpl_32k_128", "a2_1_lfe_44k_320", "a2_2_44k_384", "a2_2_side_cpl_48k_128",
          "a3_0_cpl_48k_128", "a3_0_lfe_32k_320", "a3_1_32k_384", "a3_1_lfe_cpl_44k_160", "a3_2_cpl_44k_192",
          "a3_2_lfe_48k_448", "a3_2_lfe_nocpl_44k_448", "a3_2_lfe_noise_44k_384"})
        files.push_back(fixture(name));
    // ffmpeg writes no short blocks: the writer's switch per channel and block, and blocks of
    // short ones alone.
    std::vector<Frame> frames;
    for (int i = 0; i < 4; i++) {
        Frame f = ac3w::level_frame(7, 1, 3, uint32_t(300 + i));
        for (int blk = 0; blk < 6; blk++)
            for (int ch = 0; ch < 5; ch++)
                f.blocks[blk].blksw[ch] = uint8_t(i == 3 || ((blk + ch + i) % 3) == 0);
        frames.push_back(f);
    }
    files.push_back(tmp("short_blocks.ac3"));
    ASSERT_TRUE(ac3w::write_stream(frames, files.back()));

    const fold_down folds[] = {fold_down::design, fold_down::loro, fold_down::ltrt};
    ChannelFold all;
    for (const std::string &path : files) {
        for (fold_down fold : folds) {
            SCOPED_TRACE(path + ", " + mode_name(fold));
            listening_s l;
            l.fold = fold;
            set_listening(l);
            ChannelFold cf;
            set_block_observer(fold_channels, &cf);
            const std::vector<int16_t> sides = decode_plain(path);
            set_block_observer(nullptr, nullptr);
            ASSERT_GE(sides.size(), 4u * 2 * kFrameSamples);
            ASSERT_EQ(cf.stereo.size(), sides.size());
            // Only the rounding differs: of the sum in one, of each row's product in the other.
            EXPECT_LE(largest_difference(sides, cf.stereo, 0, sides.size() / 2), 1);
            EXPECT_GT(peak(sides, 0, sides.size() / 2), 1000);
            all.long_and_short += cf.long_and_short;
            all.short_only += cf.short_only;
        }
    }
    EXPECT_GT(all.long_and_short, 0u);
    EXPECT_GT(all.short_only, 0u);
}

// --- Moving between the two paths ---------------------------------------------------------

// A loud frame's overlap, played by a silent frame after it, sounds the same whatever the
// silent frame's mode: the overlap is where its own block's mode put it.
TEST_F(FoldFirst, OverlapPlaysAsItsOwnModeAcrossAChangeOfMode)
{
    struct Case {
        int acmod, lfeon;
    };
    const Case loud_modes[] = {{7, 1}, {2, 0}, {5, 0}, {1, 0}, {3, 1}};
    const Case quiet_modes[] = {{7, 1}, {2, 0}, {1, 0}, {6, 0}, {0, 0}};
    for (const Case &loud : loud_modes) {
        std::vector<int16_t> same;  // the silent frame in the loud one's mode
        for (const Case &quiet : quiet_modes) {
            SCOPED_TRACE("loud mode " + std::to_string(loud.acmod) + std::to_string(loud.lfeon) +
                         ", quiet mode " + std::to_string(quiet.acmod) + std::to_string(quiet.lfeon));
            const std::vector<Frame> frames = {ac3w::level_frame(loud.acmod, loud.lfeon, 2, 7),
                                               ac3w::level_frame(loud.acmod, loud.lfeon, 2, 8),
                                               ac3w::level_frame(quiet.acmod, quiet.lfeon, 24, 9)};
            const std::string path = tmp("mode_change.ac3");
            ASSERT_TRUE(ac3w::write_stream(frames, path));
            const std::vector<int16_t> out = decode_plain(path);
            ASSERT_EQ(out.size(), 3u * 2 * kFrameSamples);
            const size_t junction = 2 * kFrameSamples;
            // The overlap is loud; the rest of the silent frame is silent.
            EXPECT_GT(peak(out, junction, junction + 256), 500);
            EXPECT_LE(peak(out, junction + 256, 3 * kFrameSamples), 1);
            if (same.empty()) {
                ASSERT_TRUE(quiet.acmod == 7);
                same = out;
                continue;
            }
            EXPECT_LE(largest_difference(out, same, 0, 3 * kFrameSamples), 2);
        }
    }
}

// A channel gain turned on takes the stream channel by channel from the next buffer (the
// first block plays the folded overlap as it was); turned off, back to the folded path.
// Either way the output is the one of the setting it turns to, from the block after.
TEST_F(FoldFirst, ChannelGainTurnedOnOrOffWhilePlaying)
{
    const std::string path = fixture("a3_2_lfe_48k_448");
    set_gains(0);
    const std::vector<int16_t> off = decode_plain(path);
    set_gains(100);
    const std::vector<int16_t> on = decode_plain(path);
    ASSERT_EQ(on.size(), off.size());
    const size_t frames = off.size() / (2 * kFrameSamples);
    ASSERT_GT(frames, 8u);
    ASSERT_GT(largest_difference(on, off, 0, frames * kFrameSamples), 100)
        << "the centre gain changes nothing";

    const unsigned at = 5;
    for (int32_t from : {0, 100}) {
        SCOPED_TRACE(from ? "turned off" : "turned on");
        set_gains(from);
        const std::vector<int16_t> turned =
            decode_plain(path, [&](unsigned n) { n == at ? set_gains(100 - from) : void(); });
        const std::vector<int16_t> &before = from ? on : off, &after = from ? off : on;
        ASSERT_EQ(turned.size(), off.size());
        const size_t change = at * kFrameSamples;
        EXPECT_EQ(largest_difference(turned, before, 0, change), 0);
        EXPECT_LE(largest_difference(turned, after, change + 256, frames * kFrameSamples), from ? 1 : 0);
        // The block at the change: the new setting's own part of it, and the old path's
        // overlap as that path played it, which a curve turned on does not lift.
        const int settings_differ = largest_difference(on, off, change, change + 256);
        EXPECT_LE(largest_difference(turned, after, change, change + 256), from ? 1 : 2 * settings_differ);
    }
}

}  // namespace
