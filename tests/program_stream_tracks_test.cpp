// The AC-3 tracks of a program stream: each decodes as ffmpeg decodes it (within the limit
// the dither sets, measured as ffmpeg against itself), the host lists them and chooses one
// through the plug-in's slots, and a switch while playing fades from one to the other at a
// frame boundary, the position going on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder/driver.h"
#include "decoder/output_frame.h"
#include "decoder/records.h"
#include "demux/demux_queue.h"
#include "demux/program_stream.h"
#include "support/ffmpeg.h"
#include "support/plugin_host.h"
#include "support/snr.h"

namespace {

const char kTwo[] = "vob_two.vob";  // 0x80: 2/0 128 kbit/s tone; 0x81: 1/0 96 kbit/s pink noise

struct Rows {
    int acmod = -1;
    int nfchans = 0;
    std::vector<float> rows[5];
};

void observe(const stream_samples_s *samples, const bsi_s *b, void *user)
{
    Rows &r = *static_cast<Rows *>(user);
    r.acmod = b->acmod;
    r.nfchans = b->nfchans;
    for (int ch = 0; ch < b->nfchans && ch < 5; ch++)
        r.rows[ch].insert(r.rows[ch].end(), samples->channel[ch], samples->channel[ch] + 256);
}

// Our decoder over one track of a program stream, in process: the walk restarted from the
// file's first pack with the track chosen, every block's time samples kept.
bool decode_track(const std::string &path, int track, Rows &out)
{
    testing::internal::CaptureStderr();
    bool ok = OpenAc3(path.c_str()) && demux_select_track(track);
    int64_t pos = 0, found = 0;
    const bool restarted = ok && demux_find_time(0, &pos, &found) && demux_restart_at(pos);
    if (restarted) {
        Ac3InputMoved();
        set_block_observer(observe, &out);
        std::vector<char> frame(kFrameBytes);
        while (DecodeAc3(frame.data()) == 0) {
        }
        set_block_observer(nullptr, nullptr);
    }
    CloseAc3();
    demux_default_track();
    testing::internal::GetCapturedStderr();
    return restarted;
}

TEST(ProgramStreamTracks, EachTrackDecodesAsFfmpegDecodesIt)
{
    if (!sig::have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const std::string vob = shell::fixture(kTwo);
    const std::string dir = shell::make_temp_dir("tracks");
    for (int track = 0; track < 2; ++track) {
        SCOPED_TRACE(track);
        // ffmpeg's decode of the track as it maps it (-map 0:a:N), by way of its own copy of
        // the track's frames, which its AC-3 decoder reads.
        const std::string ac3 = dir + "/track.ac3";
        std::string out;
        ASSERT_TRUE(sig::run_capture("ffmpeg -nostdin -v error -y -i " + sig::shell_quote(vob) +
                                         " -map 0:a:" + std::to_string(track) + " -c copy -f ac3 " +
                                         sig::shell_quote(ac3),
                                     out));
        sig::Pcm ff, ff_cons;
        std::string err;
        ASSERT_TRUE(sig::ffmpeg_decode(ac3, {}, ff, &err)) << err;
        ASSERT_TRUE(sig::ffmpeg_decode(ac3, {"-cons_noisegen", "1"}, ff_cons, &err)) << err;
        remove(ac3.c_str());

        Rows ours;
        ASSERT_TRUE(decode_track(vob, track, ours));
        ASSERT_EQ(ff.channels, ours.nfchans);
        std::vector<int> map = sig::ffmpeg_channel_of_row(ours.acmod, 0);
        for (int r = 0; r < ours.nfchans; ++r) {
            const std::vector<float> &row = ours.rows[r];
            EXPECT_EQ(row.size(), ff.frames());
            size_t n = std::min(row.size(), ff.frames());
            sig::SnrSum mine, self;
            // The first block overlaps with what the decoder held before: left out.
            for (size_t i = 256; i < n; i++) {
                double ref = ff.at(i, map[r]);
                mine.add(ref, row[i]);
                self.add(ref, ff_cons.at(i, map[r]));
            }
            printf("track %d row %d: %.1f dB against ffmpeg, ffmpeg against itself %.1f dB\n", track + 1, r,
                   mine.db(), self.db());
            EXPECT_TRUE(mine.db() >= 60 || (self.db() < 63 && mine.db() >= self.db() - 3))
                << mine.db() << " dB against ffmpeg, " << self.db() << " dB ffmpeg against itself";
        }
    }
    rmdir(dir.c_str());
}

class TrackSlots : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(plugin.get(), nullptr) << plugin.Error(); }

    bool Start(const std::string &path)
    {
        info = PlayerInfoStruct();
        return plugin->InitPlaying(path.c_str(), &info);
    }

    int Next(std::vector<int16_t> *append = nullptr)
    {
        char *buffer = nullptr;
        int n = plugin->GetAudio(&buffer, kFrameBytes);
        if (n == kFrameBytes && append) {
            const int16_t *s = reinterpret_cast<const int16_t *>(buffer);
            append->insert(append->end(), s, s + kFrameSamples * 2);
        }
        return n;
    }

    shell::LoadedPlugin plugin;
    PlayerInfoStruct info;
    shell::Watchdog watchdog{120, "track slots"};
};

TEST_F(TrackSlots, ListsTheTracksAndHoldsTheChoice)
{
    EXPECT_EQ(plugin->CountTracks(), 0) << "nothing plays";
    EXPECT_EQ(plugin->CurrentTrack(), -1);

    ASSERT_TRUE(Start(shell::fixture(kTwo)));
    ASSERT_EQ(plugin->CountTracks(), 2);
    PlayerTrackInfo t[2];
    ASSERT_TRUE(plugin->GetTrackInfo(0, &t[0]));
    ASSERT_TRUE(plugin->GetTrackInfo(1, &t[1]));
    EXPECT_FALSE(plugin->GetTrackInfo(2, &t[0]));
    EXPECT_EQ(t[0].Id, 0x80);
    EXPECT_EQ(t[0].ChannelMode, 2);
    EXPECT_EQ(t[0].BitRate, 128);
    EXPECT_EQ(t[1].Id, 0x81);
    EXPECT_EQ(t[1].ChannelMode, 1);
    EXPECT_EQ(t[1].Lfe, 0);
    EXPECT_EQ(t[1].SampleRate, 48000);
    EXPECT_EQ(t[1].BitRate, 96);
    EXPECT_EQ(t[1].Language, -1);
    EXPECT_EQ(plugin->CurrentTrack(), 0) << "the lowest substream by default";
    EXPECT_FALSE(plugin->SelectTrack(2));
    EXPECT_FALSE(plugin->SelectTrack(-1));

    // Chosen before the first buffer: the play is the second track's from its start, and a
    // seek keeps to it.
    ASSERT_TRUE(plugin->SelectTrack(1));
    EXPECT_EQ(plugin->CurrentTrack(), 1);
    std::vector<int16_t> pcm;
    int frames = 0;
    while (Next(&pcm) == kFrameBytes)
        ++frames;
    EXPECT_EQ(frames, 50);
    EXPECT_EQ(plugin->CurrentTrack(), 1);
    plugin->CleanupPlaying();
    EXPECT_EQ(plugin->CountTracks(), 0);

    // A new play starts with the default again; a raw file has no tracks.
    ASSERT_TRUE(Start(shell::fixture(kTwo)));
    EXPECT_EQ(plugin->CurrentTrack(), 0);
    plugin->CleanupPlaying();
    ASSERT_TRUE(Start(shell::fixture("a2_0_48k_192.ac3")));
    EXPECT_EQ(plugin->CountTracks(), 0);
    EXPECT_FALSE(plugin->SelectTrack(0));
    plugin->CleanupPlaying();
}

double snr_db(const std::vector<int16_t> &ref, const std::vector<int16_t> &test, size_t from)
{
    sig::SnrSum s;
    for (size_t i = from; i < std::min(ref.size(), test.size()); ++i)
        s.add(ref[i], test[i]);
    return s.db();
}

// A copy of a program stream whose AC-3 packets keep a time stamp only on one in `keep` of
// each track's packets (the first of each track always): the others' become stuffing bytes.
std::vector<unsigned char> sparse_stamps(std::vector<unsigned char> d, int keep)
{
    int seen[8] = {};
    const unsigned char code[4] = {0, 0, 1, 0xBD};
    for (auto at = std::search(d.begin(), d.end(), code, code + 4); d.end() - at > 9;
         at = std::search(at + 6 + (at[4] << 8 | at[5]), d.end(), code, code + 4)) {
        const size_t header = size_t(at[8]);
        if (d.end() - at <= long(9 + header) || (at[7] & 0xC0) == 0 || (at[9 + header] & 0xF8) != 0x80)
            continue;
        if (seen[at[9 + header] & 7]++ % keep != 0) {
            at[7] &= 0x3F;
            std::fill(at + 9, at + 14, 0xFF);
        }
        if (d.end() - at < long(6 + (at[4] << 8 | at[5])))
            break;
    }
    return d;
}

TEST_F(TrackSlots, ChosenTrackPlaysAsItsOwnStream)
{
    if (!sig::have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const std::string dir = shell::make_temp_dir("track-slots");
    const std::string ac3 = dir + "/second.ac3";
    std::string out;
    ASSERT_TRUE(sig::run_capture("ffmpeg -nostdin -v error -y -i " + sig::shell_quote(shell::fixture(kTwo)) +
                                     " -map 0:a:1 -c copy -f ac3 " + sig::shell_quote(ac3),
                                 out));
    auto decode = [&](const std::string &path, int track) {
        std::vector<int16_t> pcm;
        EXPECT_TRUE(Start(path));
        if (track >= 0) {
            EXPECT_TRUE(plugin->SelectTrack(track));
        }
        while (Next(&pcm) == kFrameBytes) {
        }
        plugin->CleanupPlaying();
        return pcm;
    };
    // Chosen before the first buffer, the track plays as its own stream does, dither and all:
    // the play starts again with it, its first block from silence as the stream's own first
    // play. So too when the packets carry few time stamps: every frame of the track plays.
    std::vector<int16_t> own = decode(ac3, -1);
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(shell::read_file(shell::fixture(kTwo), bytes));
    const std::string sparse = dir + "/sparse.vob";
    for (int keep : {1, 3, 1000}) {
        SCOPED_TRACE("a time stamp on one packet in " + std::to_string(keep));
        ASSERT_TRUE(shell::write_file(sparse, sparse_stamps(bytes, keep)));
        std::vector<int16_t> chosen = decode(sparse, 1);
        ASSERT_EQ(chosen.size(), own.size());
        EXPECT_TRUE(own == chosen) << snr_db(own, chosen, 0) << " dB";
    }
    remove(sparse.c_str());
    remove(ac3.c_str());
    rmdir(dir.c_str());
}

// The private stream 1 packets of a program stream (MPEG-2 or MPEG-1 form): where each
// starts and its substream.
std::vector<std::pair<size_t, int>> private_packets(const std::vector<unsigned char> &d)
{
    std::vector<std::pair<size_t, int>> found;
    const bool mpeg1 = d.size() > 4 && (d[4] & 0xF0) == 0x20;
    const unsigned char code[4] = {0, 0, 1, 0xBD};
    for (auto p = std::search(d.begin(), d.end(), code, code + 4); d.end() - p > 32;) {
        size_t i = size_t(p - d.begin()) + 6;
        if (mpeg1) {
            while (d[i] == 0xFF)
                ++i;
            if ((d[i] & 0xC0) == 0x40)
                i += 2;
            i += (d[i] & 0xF0) == 0x20 ? 5 : (d[i] & 0xF0) == 0x30 ? 10 : 1;
        } else {
            i += 3 + d[i + 2];
        }
        found.emplace_back(size_t(p - d.begin()), i < d.size() ? d[i] : -1);
        const long length = p[4] << 8 | p[5];
        p = std::search(d.end() - p > 6 + length ? p + 6 + length : d.end(), d.end(), code, code + 4);
    }
    return found;
}

// One bit wrong in a packet's length, in a disc's stream (a pack to each packet) and in an
// MPEG-1 system stream (several packets to a pack): no frame of the other track is lost or
// taken into this one, and the track of that packet keeps its time (a frame the damage cut
// short, or ran into what followed, concealed; at the stream's end a few buffers more or
// fewer, with nothing after them to keep time by).
TEST_F(TrackSlots, DamagedPacketLengthsLoseNoFrameOfTheOtherTrack)
{
    if (!sig::have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const std::string dir = shell::make_temp_dir("track-lengths");
    const std::string mpeg1 = dir + "/two.mpg", damaged = dir + "/damaged.mpg";
    std::string out;
    ASSERT_TRUE(sig::run_capture("ffmpeg -nostdin -v error -y -i " + sig::shell_quote(shell::fixture(kTwo)) +
                                     " -map 0:a:0 -map 0:a:1 -c copy -f mpeg " + sig::shell_quote(mpeg1),
                                 out));
    auto decode = [&](const std::string &path, int track) {
        std::vector<int16_t> pcm;
        EXPECT_TRUE(Start(path));
        EXPECT_TRUE(plugin->SelectTrack(track));
        while (Next(&pcm) == kFrameBytes) {
        }
        plugin->CleanupPlaying();
        return pcm;
    };
    for (const std::string &stream : {shell::fixture(kTwo), mpeg1}) {
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(shell::read_file(stream, bytes));
        const std::vector<int16_t> intact[2] = {decode(stream, 0), decode(stream, 1)};
        ASSERT_EQ(intact[0].size(), 50u * kFrameSamples * 2);
        const auto packets = private_packets(bytes);
        for (int sub : {0x80, 0x81}) {
            std::vector<size_t> of_track;
            for (const auto &p : packets)
                if (p.second == sub)
                    of_track.push_back(p.first);
            ASSERT_GT(of_track.size(), 2u);
            for (size_t at : {of_track.front(), of_track[of_track.size() / 2], of_track.back()})
                for (int bit = 0; bit < 16; ++bit) {
                    SCOPED_TRACE(stream + ": substream " + std::to_string(sub) + ", packet at " +
                                 std::to_string(at) + ", length bit " + std::to_string(bit));
                    std::vector<unsigned char> d = bytes;
                    d[at + 4 + size_t(bit / 8)] ^= uint8_t(1 << (bit % 8));
                    ASSERT_TRUE(shell::write_file(damaged, d));
                    for (int track : {0, 1}) {
                        SCOPED_TRACE("track " + std::to_string(track + 1));
                        const std::vector<int16_t> got = decode(damaged, track);
                        const std::vector<int16_t> &want = intact[track];
                        if (sub - 0x80 != track) {
                            // The first block overlaps with what the decoder held from the last play.
                            EXPECT_TRUE(got.size() == want.size() &&
                                        std::equal(got.begin() + 2 * 256, got.end(), want.begin() + 2 * 256));
                        } else if (at != of_track.back()) {
                            EXPECT_EQ(got.size(), want.size());
                        } else {
                            EXPECT_LE(std::abs(long(got.size()) - long(want.size())), 3L * kFrameSamples * 2);
                        }
                    }
                }
        }
    }
    remove(mpeg1.c_str());
    remove(damaged.c_str());
    rmdir(dir.c_str());
}

TEST_F(TrackSlots, SwitchWhilePlayingFadesAtAFrameBoundary)
{
    ASSERT_TRUE(Start(shell::fixture(kTwo)));
    std::vector<int16_t> before;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(Next(&before), kFrameBytes);
    const int32_t at = info.CurrentTime;
    ASSERT_TRUE(plugin->SelectTrack(1));

    std::vector<int16_t> last, first, rest;
    ASSERT_EQ(Next(&last), kFrameBytes);  // the old track's frame that was next: it fades out
    EXPECT_EQ(info.CurrentTime, at + 32);
    ASSERT_EQ(Next(&first), kFrameBytes);  // the new track's, fading in
    EXPECT_EQ(info.CurrentTime, at + 64);
    EXPECT_EQ(plugin->CurrentTrack(), 1);
    int frames = 0;
    while (Next(&rest) == kFrameBytes)
        ++frames;
    EXPECT_EQ(22 + frames, 50) << "the play goes on to the end from where it was";

    // The old tone is loud up to the fade and silent at its end; the noise starts from
    // silence and is at full level after it.
    auto peak = [](const std::vector<int16_t> &s, size_t from, size_t to) {
        int m = 0;
        for (size_t i = from; i < to; ++i)
            m = std::max(m, std::abs(int(s[i])));
        return m;
    };
    const size_t n = last.size(), fade = 2 * 384;
    const int tone = peak(last, 0, n - fade);
    EXPECT_GT(tone, 1000);
    EXPECT_LT(peak(last, n - 8, n), tone / 50);
    const int noise = peak(first, fade, first.size());
    EXPECT_GT(noise, 1000);
    EXPECT_LT(peak(first, 0, 8), noise / 50);
    plugin->CleanupPlaying();
}

}  // namespace

namespace {

TEST(SorvilPlayTracks, InfoListsTheTracksAndTrackChoosesOne)
{
    shell::RunResult r = shell::run({shell::player_path(), "--info", shell::fixture(kTwo)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("track=1 id=0x80 mode=2/0 lfe=0 sample_rate=48000 bit_rate=128 current=1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("track=2 id=0x81 mode=1/0 lfe=0 sample_rate=48000 bit_rate=96\n"), std::string::npos)
        << r.out;
    r = shell::run({shell::player_path(), "--info", shell::fixture("ps_only81.vob")});
    EXPECT_NE(r.out.find("track=1 id=0x81 "), std::string::npos) << r.out;
    r = shell::run({shell::player_path(), "--info", "--track", "2", shell::fixture(kTwo)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("track=2 id=0x81 mode=1/0 lfe=0 sample_rate=48000 bit_rate=96 current=1\n"),
              std::string::npos)
        << r.out;
    r = shell::run({shell::player_path(), "--info", shell::fixture("a2_0_48k_192.ac3")});
    EXPECT_EQ(r.out.find("track="), std::string::npos) << "a raw file has none";

    const std::string dir = shell::make_temp_dir("track-option");
    const std::string wav = dir + "/out.wav";
    r = shell::run({shell::player_path(), "--quiet", "--track", "2", "-o", wav, shell::fixture(kTwo)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<unsigned char> data;
    ASSERT_TRUE(shell::read_file(wav, data));
    EXPECT_EQ(data.size(), 44u + 50u * kFrameBytes);
    remove(wav.c_str());
    rmdir(dir.c_str());
}

// A copy of a program stream in which the packets of one AC-3 substream that lie before
// (gone_before) or after the file position `at` became padding: a track gone from part of a
// recording, while the file and its other track run on.
std::vector<unsigned char> without_track_part(std::vector<unsigned char> d, int sub, size_t at,
                                              bool gone_before)
{
    const unsigned char code[4] = {0, 0, 1, 0xBD};
    for (auto p = std::search(d.begin(), d.end(), code, code + 4); d.end() - p > 9;) {
        const size_t length = size_t(p[4] << 8 | p[5]);
        const size_t header = size_t(p[8]);
        const auto next = d.end() - p > long(6 + length) ? p + 6 + long(length) : d.end();
        if (d.end() - p > long(9 + header) && p[9 + header] == sub &&
            (size_t(p - d.begin()) < at) == gone_before) {
            p[3] = 0xBE;
            std::fill(p + 6, next, 0xFF);
        }
        p = std::search(next, d.end(), code, code + 4);
    }
    return d;
}

// A track whose packets stop before the file's end plays what it has, and says it is not the
// whole file (exit 1), its length being what plays; one that starts late lasts from its start.
TEST(SorvilPlayTracks, TrackGoneFromPartOfTheFileSaysSoOrLastsAsItPlays)
{
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(shell::read_file(shell::fixture(kTwo), bytes));
    const std::string dir = shell::make_temp_dir("track-gone");
    const std::string vob = dir + "/gone.vob", wav = dir + "/out.wav";
    struct Case {
        const char *what;
        int sub;
        bool gone_before;
        const char *track;
        int status;
    } const cases[] = {
        {"second track gone after a third", 0x81, false, "2", 1},
        {"first track gone after a third", 0x80, false, "1", 1},
        {"second track gone before a third", 0x81, true, "2", 0},
        {"first track gone before a third", 0x80, true, "1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(
            shell::write_file(vob, without_track_part(bytes, c.sub, bytes.size() / 3, c.gone_before)));
        shell::RunResult r =
            shell::run({shell::player_path(), "--quiet", "--track", c.track, "-o", wav, vob});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0)
            EXPECT_NE(r.err.find("track " + std::string(c.track) + " ends about "), std::string::npos)
                << r.err;
        else
            EXPECT_EQ(r.err, "");
        std::vector<unsigned char> data;
        ASSERT_TRUE(shell::read_file(wav, data));
        const long played_ms = long((data.size() - 44) / kFrameBytes) * 32;
        EXPECT_LT(played_ms, 1600 - 150);  // the whole file is 1600 ms
        r = shell::run({shell::player_path(), "--info", "--track", c.track, vob});
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t at = r.out.find("song_length_ms=");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_NEAR(std::atol(r.out.c_str() + at + 15), played_ms, 40) << r.out;
    }
    remove(vob.c_str());
    remove(wav.c_str());
    rmdir(dir.c_str());
}

TEST(SorvilPlayTracks, TrackThatIsNotThereIsAClearError)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"--track", "2", "--raw", shell::fixture("a2_0_48k_192.ac3")}, 1, "needs a program stream"},
        {{"--track", "3", "--raw", shell::fixture(kTwo)}, 1, "no track 3 (the file has 2)"},
        {{"--info", "--track", "2", shell::fixture("vob_one.vob")}, 1, "no track 2 (the file has 1)"},
        {{"--track", "0", "--raw", shell::fixture(kTwo)}, 2, "invalid track for --track"},
        {{"--track", "two", "--raw", shell::fixture(kTwo)}, 2, "invalid track for --track"},
        {{"--raw", shell::fixture(kTwo), "--track"}, 2, "needs a track number"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {shell::player_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.says);
        shell::RunResult r = shell::run(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (c.status == 1 && c.args[0] == "--track") {
            EXPECT_TRUE(r.out.empty()) << "no samples for a file that is refused";
        }
    }
}

}  // namespace

namespace {

// A track that begins after the first mebibyte is listed once the walk meets it, with what
// its first frame header says, and the list stays readable to the end of the play.
TEST_F(TrackSlots, TrackMetAfterTheFirstMebibyteIsListed)
{
    std::vector<unsigned char> d;
    ASSERT_TRUE(shell::read_file(shell::fixture("vob_big.vob"), d));
    ASSERT_GT(d.size(), size_t(1) << 20);
    // The AC-3 packets past the first MiB become substream 0x81: track 0x80 ends there and 0x81
    // begins, both 3/2 with LFE at 448 kbit/s.
    int moved = 0;
    for (size_t i = 0; i + 14 <= d.size();) {
        ASSERT_TRUE(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) << i;
        const int id = d[i + 3];
        if (id == 0xBA) {
            i += 14 + (d[i + 13] & 7);
            continue;
        }
        if (id == 0xB9)
            break;
        const size_t length = size_t(d[i + 4]) << 8 | d[i + 5];
        if (id == 0xBD && i > (size_t(1) << 20) + 8192 && d[i + 9 + d[i + 8]] == 0x80) {
            d[i + 9 + d[i + 8]] = 0x81;
            ++moved;
        }
        i += 6 + length;
    }
    ASSERT_GT(moved, 3);
    const std::string dir = shell::make_temp_dir("later-track");
    const std::string path = dir + "/later.vob";
    ASSERT_TRUE(shell::write_file(path, d));

    ASSERT_TRUE(Start(path));
    EXPECT_EQ(plugin->CountTracks(), 1);
    int frames = 0;
    while (Next() == kFrameBytes)
        ++frames;
    EXPECT_GT(frames, 100);
    ASSERT_EQ(plugin->CountTracks(), 2);
    PlayerTrackInfo t;
    ASSERT_TRUE(plugin->GetTrackInfo(1, &t));
    EXPECT_EQ(t.Id, 0x81);
    EXPECT_EQ(t.ChannelMode, 7);
    EXPECT_EQ(t.Lfe, 1);
    EXPECT_EQ(t.BitRate, 448);
    EXPECT_EQ(plugin->CurrentTrack(), 0);
    plugin->CleanupPlaying();
    remove(path.c_str());
    rmdir(dir.c_str());
}

}  // namespace
