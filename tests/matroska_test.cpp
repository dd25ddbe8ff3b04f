// Matroska and WebM files through sorvil-play: files made by ffmpeg (two AC-3 tracks with
// languages, one beside a video, one without an index) and files written here for what ffmpeg
// does not write (lacing, BlockGroups, header stripping, unknown sizes, the WebM DocType).
// Each track plays exactly as the same frames as a raw stream, with its length and its seeks;
// damaged files never crash, hang or play louder than intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/output_frame.h"
#include "support/ffmpeg.h"
#include "support/plugin_host.h"

namespace {

using shell::play;
using sig::ffmpeg;
using sig::shell_quote;
using Bytes = std::vector<unsigned char>;

std::string info(const std::vector<std::string> &args) { return play(args).out; }

std::string info_value(const std::string &text, const std::string &key)
{
    const size_t at = text.find(key + "=");
    if (at == std::string::npos)
        return std::string();
    const size_t end = text.find_first_of(" \n", at);
    return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

std::vector<int16_t> samples(const std::string &pcm)
{
    std::vector<int16_t> out(pcm.size() / 2);
    if (!out.empty())
        memcpy(out.data(), pcm.data(), out.size() * 2);
    return out;
}

constexpr size_t kFrameSamples = 2 * 1536;

// Frames more than 1 dB louder (RMS) than the same frame of want, as the damage tests count.
int louder_frames(const std::string &got, const std::string &want)
{
    const std::vector<int16_t> a = samples(got), b = samples(want);
    int louder = 0;
    for (size_t at = 0; at + kFrameSamples <= a.size() && at + kFrameSamples <= b.size();
         at += kFrameSamples) {
        double ea = 0, eb = 0;
        for (size_t i = at; i < at + kFrameSamples; i++) {
            ea += double(a[i]) * a[i];
            eb += double(b[i]) * b[i];
        }
        if (ea > eb * 1.2589 + kFrameSamples)
            louder++;
    }
    return louder;
}

// The largest difference between the output of a seek and the full decode from the frame the
// seek's output starts at (the full decode's last frames); -1 when it is no tail of it.
int seek_difference(const std::string &full, const std::string &seek, size_t *first_frame)
{
    const std::vector<int16_t> a = samples(full), b = samples(seek);
    if (b.empty() || b.size() > a.size() || (a.size() - b.size()) % kFrameSamples)
        return -1;
    *first_frame = (a.size() - b.size()) / kFrameSamples;
    int most = 0;
    for (size_t i = 0; i < b.size(); i++)
        most = std::max(most, std::abs(int(a[a.size() - b.size() + i]) - int(b[i])));
    return most;
}

// --- Matroska written by hand --------------------------------------------------------------

Bytes id_bytes(uint32_t id)
{
    Bytes out;
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((id >> shift) || !out.empty())
            out.push_back(uint8_t(id >> shift));
    return out;
}

// A size in eight bytes, or the unknown size.
Bytes size_bytes(int64_t size)
{
    Bytes out(8);
    out[0] = 0x01;
    for (int i = 1; i < 8; ++i)
        out[i] = size < 0 ? 0xFF : uint8_t(uint64_t(size) >> (8 * (7 - i)));
    return out;
}

Bytes element(uint32_t id, const Bytes &data, bool unknown_size = false)
{
    Bytes out = id_bytes(id), size = size_bytes(unknown_size ? -1 : int64_t(data.size()));
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes uint_element(uint32_t id, uint64_t value)
{
    Bytes data;
    for (int shift = 56; shift >= 0; shift -= 8)
        if ((value >> shift) || !data.empty() || shift == 0)
            data.push_back(uint8_t(value >> shift));
    return element(id, data);
}

Bytes text_element(uint32_t id, const std::string &text)
{
    return element(id, Bytes(text.begin(), text.end()));
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

enum lacing { NO_LACING = 0, XIPH = 1, EBML = 3, FIXED = 2 };  // the flag bits' values

// A block of track 1 at this offset from its cluster's time, its frames laced as asked.
Bytes block(int16_t offset, const std::vector<Bytes> &frames, lacing how, bool simple)
{
    const int bits = how == XIPH ? 1 : how == EBML ? 3 : how == FIXED ? 2 : 0;
    Bytes out = {0x81, uint8_t(uint16_t(offset) >> 8), uint8_t(offset),
                 uint8_t((simple ? 0x80 : 0) | bits << 1)};
    if (how != NO_LACING) {
        out.push_back(uint8_t(frames.size() - 1));
        for (size_t i = 0; i + 1 < frames.size(); ++i) {
            size_t n = frames[i].size();
            if (how == XIPH) {
                for (; n >= 255; n -= 255)
                    out.push_back(255);
                out.push_back(uint8_t(n));
            } else if (how == EBML) {
                // The first size as is, the others as differences from the one before.
                const int64_t value = i == 0 ? int64_t(n) : int64_t(n) - int64_t(frames[i - 1].size()) + 8191;
                out.push_back(uint8_t(0x40 | value >> 8));
                out.push_back(uint8_t(value));
            }
        }
    }
    for (const Bytes &f : frames)
        out.insert(out.end(), f.begin(), f.end());
    return simple ? element(0xA3, out) : element(0xA0, element(0xA1, out));
}

struct HandMade {
    std::string doc_type = "matroska";
    bool unknown_sizes = false;  // the segment's and the clusters', as a live recording has them
    bool duration = true;
    int strip = 0;  // header bytes taken from each frame, given in the track's ContentEncoding
    bool laced = false;
    bool blocks = true;  // false: the track has no frames at all
};

// A file of the frames of a raw stream (all of one size), four to a cluster.
Bytes hand_made(const Bytes &frames_raw, size_t frame_size, const HandMade &how)
{
    std::vector<Bytes> frames;
    for (size_t at = 0; at + frame_size <= frames_raw.size(); at += frame_size)
        frames.emplace_back(frames_raw.begin() + long(at + size_t(how.strip)),
                            frames_raw.begin() + long(at + frame_size));
    Bytes encoding;
    if (how.strip)
        encoding = element(
            0x6D80,
            element(0x6240, element(0x5034, cat({uint_element(0x4254, 3),
                                                 element(0x4255, Bytes(frames_raw.begin(),
                                                                       frames_raw.begin() + how.strip))}))));
    const Bytes track =
        element(0xAE, cat({uint_element(0xD7, 1), uint_element(0x83, 2), text_element(0x86, "A_AC3"),
                           text_element(0x22B59C, "ger"), text_element(0x536E, "Deutsch"), encoding}));
    Bytes duration;
    if (how.duration) {
        const double ms = double(frames.size()) * 32;
        uint64_t bits;
        memcpy(&bits, &ms, 8);
        Bytes d(8);
        for (int i = 0; i < 8; ++i)
            d[size_t(i)] = uint8_t(bits >> (8 * (7 - i)));
        duration = element(0x4489, d);
    }
    Bytes segment = cat(
        {element(0x1549A966, cat({uint_element(0x2AD7B1, 1000000), duration})), element(0x1654AE6B, track)});
    for (size_t first = 0; how.blocks && first < frames.size(); first += 4) {
        Bytes cluster = uint_element(0xE7, first * 32);
        const size_t n = std::min<size_t>(4, frames.size() - first);
        if (how.laced && n == 4) {
            // One of each kind: 2 frames Xiph-laced, 1 in a BlockGroup, 1 EBML-laced alone.
            const Bytes a = block(0, {frames[first], frames[first + 1]}, first % 8 ? FIXED : XIPH, true);
            const Bytes b = block(64, {frames[first + 2]}, NO_LACING, false);
            const Bytes c = block(96, {frames[first + 3]}, EBML, true);
            cluster = cat({cluster, a, b, c});
        } else {
            for (size_t i = 0; i < n; ++i)
                cluster = cat({cluster, block(int16_t(i * 32), {frames[first + i]}, NO_LACING, true)});
        }
        segment = cat({segment, element(0x1F43B675, cluster, how.unknown_sizes)});
    }
    return cat({element(0x1A45DFA3, cat({uint_element(0x4286, 1), text_element(0x4282, how.doc_type)})),
                element(0x18538067, segment, how.unknown_sizes)});
}

class Matroska : public testing::Test {
protected:
    void SetUp() override
    {
        if (!sig::have_ffmpeg())
            GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
        dir = shell::make_temp_dir("matroska");
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Our decode of the track of a file that ffmpeg copies out as a raw stream.
    std::string extracted(const std::string &file, int track)
    {
        const std::string raw = path("extracted.ac3");
        EXPECT_EQ("", ffmpeg("-i " + shell_quote(file) + " -map 0:a:" + std::to_string(track - 1) +
                             " -c copy -f ac3 " + shell_quote(raw)));
        const shell::RunResult r = play({"--raw", raw});
        EXPECT_EQ(0, r.status) << r.err;
        return r.out;
    }

    // Plays each AC-3 track as its frames play by themselves, with a length within a frame of
    // theirs; a seek starts at the frame that holds the target.
    void expect_tracks_play(const std::string &file, int tracks)
    {
        for (int track = 1; track <= tracks; ++track) {
            SCOPED_TRACE("track " + std::to_string(track));
            const std::string want = extracted(file, track);
            ASSERT_GT(want.size(), 20 * kFrameSamples * 2);
            const std::string n = std::to_string(track);
            const shell::RunResult got = play({"--raw", "--track", n, file});
            EXPECT_EQ(0, got.status) << got.err;
            EXPECT_TRUE(want == got.out) << "output differs from the track's own frames: " << got.out.size()
                                         << " bytes against " << want.size();
            const double frames = double(want.size()) / (kFrameSamples * 2);
            const std::string text = info({"--info", "--track", n, file});
            EXPECT_NEAR(atof(info_value(text, "song_length_ms").c_str()), frames * 32, 32) << text;
            const shell::RunResult seek = play({"--raw", "--track", n, "--seek", "650ms", file});
            size_t first = 0;
            const int difference = seek_difference(got.out, seek.out, &first);
            EXPECT_GE(difference, 0) << "a seek's output is no tail of the whole";
            EXPECT_LE(difference, 256) << "a seek lands elsewhere (differences beyond the dither)";
            EXPECT_EQ(650u / 32, first) << "the first frame after a seek is the one holding the target";
        }
    }

    // The raw stream of a fixture and its frame size (a fixed bit rate: all frames alike).
    Bytes raw_frames(const std::string &fixture, size_t *frame_size)
    {
        const Bytes raw = shell::file_bytes(shell::fixture(fixture));
        const int frames = shell::count_ac3_frames(shell::fixture(fixture));
        EXPECT_GT(frames, 20);
        *frame_size = frames > 0 ? raw.size() / size_t(frames) : 1;
        return raw;
    }

    std::string dir;
};

TEST_F(Matroska, TwoTracksWithLanguagesPlayAsTheirFrames)
{
    const std::string mka = path("two.mka");
    ASSERT_EQ("", ffmpeg("-i " + shell_quote(shell::fixture("a2_0_48k_192.ac3")) + " -i " +
                         shell_quote(shell::fixture("a3_2_lfe_48k_448.ac3")) +
                         " -map 0:a -map 1:a -c:a copy -metadata:s:a:0 language=eng"
                         " -metadata:s:a:1 language=fra -f matroska " +
                         shell_quote(mka)));
    expect_tracks_play(mka, 2);
    const std::string text = info({"--info", mka});
    EXPECT_EQ("matroska", info_value(text, "container"));
    EXPECT_EQ("1", info_value(text, "is_our"));
    EXPECT_NE(std::string::npos, text.find("track=1 id=0x01 lang=eng")) << text;
    EXPECT_NE(std::string::npos, text.find("track=2 id=0x02 lang=fra")) << text;
    // The language chooses the track too.
    EXPECT_TRUE(play({"--raw", "--alang", "fra", mka}).out == play({"--raw", "--track", "2", mka}).out);
}

TEST_F(Matroska, BesideVideoAndWithoutAnIndex)
{
    const std::string mkv = path("video.mkv");
    const std::string audio = shell::fixture("a3_2_lfe_48k_448.ac3");
    // The video no longer than the audio: the file's duration is the audio's.
    ASSERT_EQ("", ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -i " + shell_quote(audio) +
                         " -map 0:v -map 1:a -c:v mpeg4 -b:v 50k -c:a copy " + shell_quote(mkv)));
    expect_tracks_play(mkv, 1);
    // Written to a pipe, the muxer leaves the Cues out: seeks search the clusters.
    const std::string piped = path("piped.mka");
    ASSERT_EQ("", ffmpeg("-i " + shell_quote(audio) + " -c copy -f matroska - > " + shell_quote(piped)));
    const Bytes bytes = shell::file_bytes(piped);
    const unsigned char cues[] = {0x1C, 0x53, 0xBB, 0x6B};
    ASSERT_EQ(bytes.end(), std::search(bytes.begin(), bytes.end(), cues, cues + 4))
        << "the file has an index";
    expect_tracks_play(piped, 1);
}

TEST_F(Matroska, WhatFfmpegDoesNotWrite)
{
    size_t frame_size = 0;
    const Bytes raw = raw_frames("a2_0_48k_192.ac3", &frame_size);
    const std::string want = play({"--raw", shell::fixture("a2_0_48k_192.ac3")}).out;
    struct Case {
        const char *what;
        HandMade how;
        const char *container;
    };
    HandMade webm, laced, live, stripped;
    webm.doc_type = "webm";
    laced.laced = true;
    live.unknown_sizes = true;
    live.duration = false;
    stripped.strip = 2;
    stripped.laced = true;
    const Case cases[] = {
        {"WebM DocType", webm, "webm"},
        {"Xiph, EBML and fixed-size lacing, a BlockGroup", laced, "matroska"},
        {"unknown sizes, no Duration", live, "matroska"},
        {"header stripping", stripped, "matroska"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("hand.mka");
        ASSERT_TRUE(shell::write_file(file, hand_made(raw, frame_size, c.how)));
        const shell::RunResult got = play({"--raw", file});
        EXPECT_EQ(0, got.status) << got.err;
        EXPECT_TRUE(want == got.out) << got.out.size() << " bytes against " << want.size();
        const std::string text = info({"--info", file});
        EXPECT_EQ(c.container, info_value(text, "container"));
        EXPECT_EQ("ger", info_value(text, "lang"));
        EXPECT_NEAR(atof(info_value(text, "song_length_ms").c_str()),
                    double(want.size()) / (kFrameSamples * 2) * 32, 32);
        size_t first = 0;
        const int difference = seek_difference(got.out, play({"--raw", "--seek", "650ms", file}).out, &first);
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, 256);
        EXPECT_EQ(650u / 32, first);
    }
}

TEST_F(Matroska, NothingToPlayIsSaidSo)
{
    size_t frame_size = 0;
    const Bytes raw = raw_frames("a2_0_48k_192.ac3", &frame_size);
    HandMade empty;
    empty.blocks = false;
    const std::string file = path("empty.mka");
    ASSERT_TRUE(shell::write_file(file, hand_made(raw, frame_size, empty)));
    shell::RunResult r = play({"--raw", file});
    EXPECT_NE(0, r.status);
    EXPECT_LT(r.status, 128);
    EXPECT_EQ(0u, r.out.size());
    // Tracks of other audio only.
    const std::string other = path("other.mka");
    ASSERT_EQ("", ffmpeg("-f lavfi -i sine=d=0.5 -c:a pcm_s16le " + shell_quote(other)));
    r = play({"--raw", other});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("not an AC-3 stream")) << r.err;
    EXPECT_EQ("0", info_value(info({"--info", other}), "is_our"));
}

TEST_F(Matroska, DamageIsNeverLouderThanIntact)
{
    size_t frame_size = 0;
    const Bytes raw = raw_frames("a2_0_noise_48k_192.ac3", &frame_size);
    const std::string mka = path("intact.mka");
    ASSERT_EQ("", ffmpeg("-i " + shell_quote(shell::fixture("a2_0_noise_48k_192.ac3")) +
                         " -c copy -cluster_time_limit 200 " + shell_quote(mka)));
    const Bytes file = shell::file_bytes(mka);
    HandMade live_how;
    live_how.unknown_sizes = true;
    live_how.duration = false;
    live_how.laced = true;
    const Bytes live = hand_made(raw, frame_size, live_how);
    const std::string intact = play({"--raw", mka}).out;
    ASSERT_GT(intact.size(), 0u);
    const unsigned char cluster_id[] = {0x1F, 0x43, 0xB6, 0x75};
    auto nth_cluster = [&](const Bytes &b, int n) {
        auto at = b.begin();
        for (int i = 0; i <= n && at != b.end(); ++i)
            at = std::search(i ? at + 1 : at, b.end(), cluster_id, cluster_id + 4);
        return size_t(at - b.begin());
    };
    // Rewrites the size of the element whose id is at `at` (its length kept): all ones is the
    // unknown size, else a size far past the end of the file.
    auto resize = [](Bytes b, size_t at, bool unknown) {
        size_t id = b[at] & 0x80 ? 1 : b[at] & 0x40 ? 2 : b[at] & 0x20 ? 3 : 4;
        size_t len = 1;
        while (len < 8 && !(b[at + id] & (0x80 >> (len - 1))))
            ++len;
        // The length marker, then ones (the unknown size) or a value just short of them.
        for (size_t i = 0; i < len; ++i)
            b[at + id + i] = i == 0 ? uint8_t(0xFF >> (len - 1)) : 0xFF;
        if (!unknown)
            b[at + id + len - 1] = 0xF0;
        return b;
    };
    auto cut = [](const Bytes &b, size_t n) {
        return Bytes(b.begin(), b.begin() + long(std::min(n, b.size())));
    };
    auto flip = [](Bytes b, size_t from, size_t step) {
        for (size_t at = from; at < b.size(); at += step)
            b[at] ^= 0xFF;
        return b;
    };
    auto zeros = [](Bytes b, size_t at, size_t n) {
        for (size_t i = at; i < at + n && i < b.size(); ++i)
            b[i] = 0;
        return b;
    };
    ASSERT_LT(nth_cluster(file, 3), file.size()) << "the damage needs a few clusters";
    ASSERT_TRUE(file[4] & 0x80);  // the EBML header's size in one byte: the segment follows it
    const unsigned char tracks_id[] = {0x16, 0x54, 0xAE, 0x6B};
    const size_t tracks_at =
        size_t(std::search(file.begin(), file.end(), tracks_id, tracks_id + 4) - file.begin());
    ASSERT_LT(tracks_at, file.size());
    struct Case {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"cut in the EBML header", cut(file, 20)},
        {"cut in the Tracks", cut(file, tracks_at + 12)},
        {"cut in a block", cut(file, file.size() / 2 + 77)},
        {"segment size past the end", resize(file, 5 + (file[4] & 0x7F), false)},
        {"cluster size past the end", resize(file, nth_cluster(file, 1), false)},
        {"cluster of unknown size", resize(file, nth_cluster(file, 1), true)},
        {"first cluster of unknown size", resize(file, nth_cluster(file, 0), true)},
        {"no Tracks element",
         [&] {
             Bytes b(file);
             b[tracks_at + 3] ^= 1;
             return b;
         }()},
        {"bytes flipped", flip(file, 1500, 997)},
        {"zeros in a cluster", zeros(file, nth_cluster(file, 1) + 40, 400)},
        {"live recording cut", cut(live, live.size() * 2 / 3)},
        {"live recording, sizes of blocks damaged", flip(live, 700, 1531)},
        {"live recording, zeros", zeros(live, live.size() / 3, 2000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string damaged = path("damaged.mka");
        ASSERT_TRUE(shell::write_file(damaged, c.bytes));
        const shell::RunResult r = play({"--raw", damaged});
        EXPECT_LT(r.status, 128) << r.err;  // no signal
        EXPECT_EQ(0, louder_frames(r.out, intact));
        const shell::RunResult seek = play({"--raw", "--seek", "500ms", damaged});
        EXPECT_LT(seek.status, 128) << seek.err;
        EXPECT_LT(play({"--info", damaged}).status, 128);
    }
}

// Through the plug-in's slots, as the media player and the Streams tab switch tracks: the
// play goes on from where it was, in the other track, whose frames follow as it plays alone.
TEST_F(Matroska, SwitchWhilePlayingGoesOnInTheOtherTrack)
{
    const std::string mka = path("switch.mka");
    ASSERT_EQ("", ffmpeg("-i " + shell_quote(shell::fixture("a2_0_48k_192.ac3")) + " -i " +
                         shell_quote(shell::fixture("a3_2_lfe_48k_448.ac3")) +
                         " -map 0:a -map 1:a -c:a copy -f matroska " + shell_quote(mka)));
    const std::vector<int16_t> second = samples(play({"--raw", "--track", "2", mka}).out);
    ASSERT_EQ(32 * kFrameSamples, second.size());
    shell::LoadedPlugin plugin;
    ASSERT_NE(plugin.get(), nullptr) << plugin.Error();
    shell::Watchdog watchdog{120, "matroska track switch"};
    PlayerInfoStruct player;
    ASSERT_TRUE(plugin->InitPlaying(mka.c_str(), &player));
    EXPECT_EQ(2, plugin->CountTracks());
    EXPECT_EQ(1024, player.SongLength);
    auto next = [&](std::vector<int16_t> *append) {
        char *buffer = nullptr;
        const int n = plugin->GetAudio(&buffer, kFrameBytes);
        if (n == kFrameBytes && append) {
            const int16_t *s = reinterpret_cast<const int16_t *>(buffer);
            append->insert(append->end(), s, s + kFrameSamples);
        }
        return n;
    };
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(kFrameBytes, next(nullptr));
    ASSERT_TRUE(plugin->SelectTrack(1));
    std::vector<int16_t> after;
    while (next(&after) == kFrameBytes) {
    }
    EXPECT_EQ(1, plugin->CurrentTrack());
    ASSERT_EQ(22 * kFrameSamples, after.size()) << "the play goes on to the end from where it was";
    // After the frame that fades out and the one that fades in: the other track's own frames.
    int most = 0;
    for (size_t i = 2 * kFrameSamples; i < after.size(); ++i)
        most = std::max(most, std::abs(int(after[i]) - int(second[10 * kFrameSamples + i])));
    EXPECT_LE(most, 256);
    plugin->CleanupPlaying();
}

}  // namespace
