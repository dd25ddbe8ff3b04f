// DVD discs as they are authored, played through sorvil-play: a folder holding VIDEO_TS, the
// VIDEO_TS folder, its IFO files and an image made with genisoimage. The disc is authored in
// the run with ffmpeg and dvdauthor (tests/make_test_disc.sh), its first title cut into two
// VOB files at a pack boundary inside a frame, as an authoring tool cuts a film at 1 GiB. A
// title must play as the program stream it was authored from: sample for sample the decode
// of the AC-3 track ffmpeg extracts from that stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/plugin_host.h"

namespace {

using shell::play;

std::string g_dir;  // the disc and its sources; empty when the tools are missing
std::string g_skip;

bool have_tool(const std::string &name)
{
    return shell::run({"/bin/sh", "-c", "command -v " + name + " >/dev/null"}).status == 0;
}

bool sh(const std::string &command)
{
    const shell::RunResult r = shell::run({"/bin/sh", "-c", command});
    if (r.status != 0)
        ADD_FAILURE() << command << ": " << r.err;
    return r.status == 0;
}

// The first pack boundary from the middle on where the next packet of substream 0x80 ends a
// frame begun before it.
size_t cut_inside_frame(const std::vector<unsigned char> &d)
{
    for (size_t p = d.size() / 2 / 2048 * 2048; p + 2048 <= d.size(); p += 2048) {
        const size_t i = p + 14 + (d[p + 13] & 7);
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || d[i + 3] != 0xBD)
            continue;
        const size_t sub = i + 9 + d[i + 8];
        if (d[sub] == 0x80 && (d[sub + 2] << 8 | d[sub + 3]) > 1)
            return p;
    }
    return 0;
}

std::string disc(const std::string &path) { return g_dir + "/" + path; }

class DvdDisc : public testing::Test {
protected:
    // The disc, authored once per test program, on the first test's way in: a failure there
    // fails that test (a failure in a suite's set-up would only skip them).
    static void author()
    {
        static bool tried = false;
        if (tried)
            return;
        tried = true;
        for (const char *tool : {"ffmpeg", "dvdauthor", "genisoimage"})
            if (!have_tool(tool)) {
                g_skip = std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
                return;
            }
        const std::string dir = shell::make_temp_dir("disc");
        if (!sh("sh " + std::string(SORVIL_FIXTURES) + "/../make_test_disc.sh " + dir))
            return;
        g_dir = dir;
        const std::string vob = disc("DVD/VIDEO_TS/VTS_01_1.VOB");
        const std::vector<unsigned char> d = shell::file_bytes(vob);
        const size_t cut = cut_inside_frame(d);
        ASSERT_GT(cut, 0u);
        ASSERT_TRUE(shell::write_file(vob, std::vector<unsigned char>(d.begin(), d.begin() + long(cut))));
        ASSERT_TRUE(shell::write_file(disc("DVD/VIDEO_TS/VTS_01_2.VOB"),
                                      std::vector<unsigned char>(d.begin() + long(cut), d.end())));
        sh("genisoimage -quiet -dvd-video -V SORVIL -o " + disc("disc.iso") + " " + disc("DVD"));
        sh("cp " + disc("disc.iso") + " " + disc("image.bin"));
        for (int t = 1; t <= 3; ++t)
            sh("ffmpeg -nostdin -loglevel error -y -i " + disc("t" + std::to_string(t) + ".mpg") +
               " -map 0:a:0 -c copy -f ac3 " + disc("t" + std::to_string(t) + ".ac3"));
    }
    static void TearDownTestSuite()
    {
        if (!g_dir.empty())
            shell::run({"/bin/rm", "-rf", g_dir});
        g_dir.clear();
    }
    void SetUp() override
    {
        author();
        if (!g_skip.empty())
            GTEST_SKIP() << g_skip;
        ASSERT_FALSE(g_dir.empty()) << "the test disc could not be authored";
    }

    // Our decode of the title's first track as ffmpeg extracts it from the stream the title
    // was authored from.
    static std::string reference(int title)
    {
        const shell::RunResult r = play({"--raw", disc("t" + std::to_string(title) + ".ac3")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GT(r.out.size(), 100000u);
        return r.out;
    }
};

TEST_F(DvdDisc, EveryFormOfTheDiscPlaysItsLongestTitle)
{
    const std::string want = reference(1);
    for (const char *path : {"DVD", "DVD/VIDEO_TS", "DVD/VIDEO_TS/VIDEO_TS.IFO", "DVD/VIDEO_TS/VTS_01_0.IFO",
                             "disc.iso", "image.bin"}) {
        SCOPED_TRACE(path);
        const shell::RunResult got = play({"--raw", disc(path)});
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out.size(), want.size());
        EXPECT_TRUE(got.out == want);
        const shell::RunResult info = play({"--info", disc(path)});
        EXPECT_NE(info.out.find("is_our=1\n"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("song_length_ms=12000\n"), std::string::npos) << info.out;
    }
}

TEST_F(DvdDisc, TheTitlesVobFilesWithoutTheirIfoPlayAsTheTitle)
{
    const shell::RunResult got =
        play({"--raw", disc("DVD/VIDEO_TS/VTS_01_1.VOB"), disc("DVD/VIDEO_TS/VTS_01_2.VOB")});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == reference(1));
}

TEST_F(DvdDisc, ATitleSetsIfoPlaysTheLongestTitleOfThatSet)
{
    const shell::RunResult got = play({"--raw", disc("DVD/VIDEO_TS/VTS_02_0.IFO")});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == reference(3));
}

TEST_F(DvdDisc, ATitleWhoseDataEndsEarlyPlaysWhatIsThere)
{
    // The second VOB file missing, and the image cut inside the first title's data.
    sh("cp -r " + disc("DVD") + " " + disc("short") + " && rm " + disc("short/VIDEO_TS/VTS_01_2.VOB"));
    sh("head -c 1200000 " + disc("disc.iso") + " > " + disc("short.iso"));
    const std::string want = reference(1);
    const struct {
        const char *path;
        const char *message;
    } cases[] = {
        {"short", "title 1 ends early: its VOB files hold 0.7 MB of the 1.5 MB its IFO gives"},
        {"short.iso", "title 1 could not be read past 0.5 of its 1.5 MB"},
    };
    for (const auto &c : cases) {
        const char *path = c.path;
        SCOPED_TRACE(path);
        const shell::RunResult got = play({"--raw", disc(path)});
        // What is there is played, and the rest said to be missing.
        EXPECT_EQ(got.status, 1);
        // (The sizes are those of ffmpeg's mux of the test disc, to a tenth of a MB.)
        EXPECT_EQ(got.err, "sorvil-play: " + disc(path) + ": " + c.message + "\n");
        EXPECT_GT(got.out.size(), 6144u * 10);
        ASSERT_LT(got.out.size(), want.size());
        // All but the last frame, which the end of the data may cut.
        const size_t whole = got.out.size() - 6144;
        EXPECT_TRUE(got.out.compare(0, whole, want, 0, whole) == 0);
    }
}

TEST_F(DvdDisc, WhatIsNoDiscOrCannotBeReadIsRefusedWithAMessage)
{
    sh("mkdir -p " + disc("nodvd/files") + " " + disc("noifo/VIDEO_TS"));
    sh("cp -r " + disc("DVD") + " " + disc("novobs") + " && rm " + disc("novobs/VIDEO_TS/VTS_0*.VOB"));
    sh("cp -r " + disc("DVD") + " " + disc("zeroed") + " && head -c 6144 /dev/zero > " +
       disc("zeroed/VIDEO_TS/VIDEO_TS.IFO") + " && cp " + disc("zeroed/VIDEO_TS/VIDEO_TS.IFO") + " " +
       disc("zeroed/VIDEO_TS/VIDEO_TS.BUP"));
    sh("head -c 100000 " + disc("disc.iso") + " > " + disc("stub.iso"));
    const struct {
        const char *path;
        const char *message;
    } cases[] = {
        {"nodvd", "cannot open: Is a directory"},
        {"noifo", "no DVD video titles"},
        {"zeroed", "no DVD video titles"},
        {"stub.iso", "no DVD video titles"},
        {"novobs", "no title can be played (title 1: its VOB files are missing)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        for (const char *mode : {"--raw", "--info"}) {
            const shell::RunResult r = play({mode, disc(c.path)});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(std::string("sorvil-play: ") + disc(c.path) + ": "), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }
}

}  // namespace

namespace {

TEST_F(DvdDisc, InfoListsTheTitlesTheChaptersAndTheTracksLanguages)
{
    const shell::RunResult r = play({"--info", disc("DVD")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line : {
             "track=1 id=0x80 lang=en mode=3/2 lfe=1 sample_rate=48000 bit_rate=384 current=1\n",
             "track=2 id=0x81 lang=fr mode=2/0 lfe=0 sample_rate=48000 bit_rate=192\n",
             "container=dvd\n",
             "titles=3\n",
             "title=1 length_ms=12000 chapters=4 tracks=2 current=1\n",
             "title=2 length_ms=4000 chapters=1 tracks=4\n",
             "title=3 length_ms=6000 chapters=2 tracks=4\n",
             "chapter=1 start_ms=0\n",
             "chapter=4 start_ms=9000\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    const shell::RunResult set2 = play({"--info", "--title", "2", disc("DVD")});
    EXPECT_NE(set2.out.find("track=4 id=0x83 lang=it "), std::string::npos) << set2.out;
    EXPECT_NE(set2.out.find("chapter=1 start_ms=0\n"), std::string::npos) << set2.out;
    EXPECT_EQ(set2.out.find("chapter=2 "), std::string::npos) << set2.out;
}

TEST_F(DvdDisc, TitleChoosesWhatPlays)
{
    for (int title = 1; title <= 3; ++title) {
        SCOPED_TRACE(title);
        const shell::RunResult got = play({"--raw", "--title", std::to_string(title), disc("disc.iso")});
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(got.out == reference(title));
    }
}

TEST_F(DvdDisc, AChapterPlaysFromItsStartToTheTitlesEnd)
{
    const std::string whole = reference(1);
    const shell::RunResult got = play({"--raw", "--chapter", "3", disc("DVD")});
    ASSERT_EQ(got.status, 0) << got.err;
    // From about 6 s on (the chapter's cell starts at a video unit), to the same last frame.
    const size_t second = 48000 * 4;
    ASSERT_GT(got.out.size(), 5 * second);
    ASSERT_LT(got.out.size(), 7 * second);
    const size_t skip = whole.size() - got.out.size();
    const int16_t *a = reinterpret_cast<const int16_t *>(got.out.data());
    const int16_t *b = reinterpret_cast<const int16_t *>(whole.data() + skip);
    int worst = 0;
    // After the first two frames (the transform's overlap), only the dither differs.
    for (size_t i = 2 * 3072; i < got.out.size() / 2; ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    EXPECT_LE(worst, 2);
}

TEST_F(DvdDisc, AlangPicksTheFirstTrackOfALanguage)
{
    const struct {
        const char *alang;
        const char *current;
    } cases[] = {
        {"fr", "track=2 id=0x81 lang=fr "},    {"FRE", "track=2 id=0x81 lang=fr "},
        {"de,fr", "track=2 id=0x81 lang=fr "}, {"fra,en", "track=2 id=0x81 lang=fr "},
        {"en", "track=1 id=0x80 lang=en "},    {"xx", "track=1 id=0x80 lang=en "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.alang);
        const shell::RunResult r = play({"--info", "--alang", c.alang, disc("DVD")});
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t at = r.out.find(c.current);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(r.out.find('\n', at) - 9, 9), "current=1") << r.out;
    }
    const shell::RunResult it = play({"--info", "--title", "3", "--alang", "ita", disc("DVD")});
    EXPECT_NE(it.out.find("lang=it mode=2/0 lfe=0 sample_rate=48000 bit_rate=96 current=1\n"),
              std::string::npos)
        << it.out;
}

TEST_F(DvdDisc, ATitleOrChapterTheDiscHasNotIsRefused)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--title", "9"}, "no title 9 on the disc"},
        {{"--chapter", "5"}, "no chapter 5 in title 1 (it has 4)"},
        {{"--title", "2", "--chapter", "2"}, "no chapter 2 in title 2 (it has 1)"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--raw");
        args.push_back(disc("DVD"));
        const shell::RunResult r = play(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

// Marks the packets from byte `from` on as scrambled and garbles their payloads, as a CSS
// disc read without its keys looks.
void scramble(const std::string &path, size_t from)
{
    std::vector<unsigned char> d = shell::file_bytes(path);
    for (size_t p = from / 2048 * 2048; p + 2048 <= d.size(); p += 2048) {
        size_t i = p + 14 + (d[p + 13] & 7);
        while (i + 9 < p + 2048 && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            const size_t length = size_t(d[i + 4]) << 8 | d[i + 5];
            if (d[i + 3] != 0xBB && d[i + 3] != 0xBE && d[i + 3] != 0xBF && (d[i + 6] & 0xC0) == 0x80) {
                d[i + 6] |= 0x10;
                for (size_t k = i + 9 + d[i + 8] + 4; k < i + 6 + length && k < p + 2048; ++k)
                    d[k] ^= 0x5A;
            }
            i += 6 + length;
        }
    }
    ASSERT_TRUE(shell::write_file(path, d));
}

TEST_F(DvdDisc, AnEncryptedDiscIsRefusedAndNeverPlayedAsNoise)
{
    sh("cp -r " + disc("DVD") + " " + disc("encrypted"));
    for (const char *vob : {"VTS_01_1.VOB", "VTS_01_2.VOB", "VTS_02_1.VOB"})
        scramble(disc("encrypted/VIDEO_TS/") + vob, 0);
    for (const char *mode : {"--raw", "--info"}) {
        const shell::RunResult r = play({mode, disc("encrypted")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "sorvil-play: " + disc("encrypted") +
                      ": the disc is encrypted and cannot be read (only unencrypted discs can be played)\n");
        if (std::string(mode) == "--raw") {
            EXPECT_EQ(r.out.size(), 0u);
        }
    }

    // Scrambled from the middle on: the clear half plays, then the stream ends; nothing of
    // the scrambled half reaches the output.
    sh("cp " + disc("t1.mpg") + " " + disc("half.mpg"));
    const std::vector<unsigned char> whole = shell::file_bytes(disc("half.mpg"));
    scramble(disc("half.mpg"), whole.size() / 2);
    const shell::RunResult half = play({"--raw", disc("half.mpg")});
    EXPECT_EQ(half.status, 0) << half.err;
    const std::string want = reference(1);
    ASSERT_GT(half.out.size(), want.size() / 3);
    ASSERT_LT(half.out.size(), want.size() * 2 / 3);
    const size_t clear = half.out.size() - 6144;
    EXPECT_TRUE(half.out.compare(0, clear, want, 0, clear) == 0);
}

}  // namespace

namespace {

// The damaged discs that the disc fuzz program's regression inputs hold (VIDEO_TS.IFO,
// VTS_01_0.IFO and VTS_01_1.VOB, each but the last after its size), unpacked into folders.
TEST(DamagedDisc, EachSaysWhatIsWrongAndPlaysWhatIsThere)
{
    const std::string dir = shell::make_temp_dir("damaged");
    const struct {
        const char *input;
        const char *message;  // "... ends early": plays what is there, then says so
    } cases[] = {
        {"vts-ifo-truncated", "no title can be played (title 1: its title set's IFO cannot be read)"},
        {"vmg-tables-zeroed", "no DVD video titles (VIDEO_TS.IFO is missing or damaged)"},
        {"cells-past-the-end",
         "no title can be played (title 1: its cells are damaged or lie past the end of its VOB files)"},
        {"cell-ends-before-it-starts",
         "no title can be played (title 1: its cells are damaged or lie past the end of its VOB files)"},
        {"no-cells", "no title can be played (title 1: it has no cells)"},
        {"vob-missing", "no title can be played (title 1: its VOB files are missing)"},
        {"ifo-freed-twice-in-libdvdread", "its IFO files are damaged (libdvdread cannot read them)"},
        // The chain's links are not followed; the VOB file of these inputs is cut short.
        {"pgc-loops-to-itself", "title 1 ends early: its VOB files hold 0.0 MB of the 0.1 MB its IFO gives"},
        {"vob-short", "title 1 ends early: its VOB files hold 0.0 MB of the 0.1 MB its IFO gives"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        const std::vector<unsigned char> d =
            shell::file_bytes(std::string(SORVIL_FIXTURES) + "/regress/dvd_disc-" + c.input);
        ASSERT_GT(d.size(), 8u);
        const std::string disc = dir + "/" + c.input;
        ASSERT_EQ(0, shell::run({"/bin/mkdir", "-p", disc + "/VIDEO_TS"}).status);
        size_t at = 0;
        for (const char *name : {"VIDEO_TS.IFO", "VTS_01_0.IFO", "VTS_01_1.VOB"}) {
            size_t n = d.size() - at;
            if (std::string(name) != "VTS_01_1.VOB") {
                // As the fuzz program reads it: a size cut short is 0, one too large takes the rest.
                n = d.size() - at < 4 ? 0
                                      : size_t(d[at]) | size_t(d[at + 1]) << 8 | size_t(d[at + 2]) << 16 |
                                            size_t(d[at + 3]) << 24;
                at = std::min(at + 4, d.size());
                n = std::min(n, d.size() - at);
            }
            ASSERT_TRUE(shell::write_file(
                disc + "/VIDEO_TS/" + name,
                std::vector<unsigned char>(d.begin() + long(at), d.begin() + long(at + n))));
            at += n;
        }
        const shell::RunResult r = play({"--raw", disc});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "sorvil-play: " + disc + ": " + c.message + "\n");
        if (std::string(c.message).find("ends early") != std::string::npos) {
            EXPECT_GT(r.out.size(), 0u);
        } else {
            EXPECT_EQ(r.out.size(), 0u);
        }
    }
    shell::run({"/bin/rm", "-rf", dir});
}

}  // namespace
