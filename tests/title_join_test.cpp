// A DVD title cut into VOB files at a pack boundary, with a frame straddling the cut: played
// part after part, with or without the title's IFO, it must give the decode of the uncut
// stream sample for sample, with no frame concealed or lost at the join.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "decoder/driver.h"
#include "demux/program_stream.h"
#include "support/plugin_host.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct Played {
    std::vector<char> pcm;
    std::string log;
};

// The files opened one after another, as the media player plays consecutive songs.
Played play(const std::vector<std::string> &paths)
{
    Played p;
    CaptureStderr();
    for (const std::string &path : paths) {
        if (!OpenAc3(path.c_str()))
            continue;
        char frame[kFrameBytes];
        for (int guard = 0; guard < 100000 && DecodeAc3(frame) == 0; ++guard)
            p.pcm.insert(p.pcm.end(), frame, frame + kFrameBytes);
        CloseAc3();
    }
    p.log = GetCapturedStderr();
    return p;
}

// The first pack boundary after `from` where the next packet of substream 0x80 ends a frame
// begun before it (its first access unit is not at its start).
size_t cut_inside_frame(const std::vector<unsigned char> &d, size_t from)
{
    for (size_t p = from / 2048 * 2048; p + 2048 <= d.size(); p += 2048) {
        const size_t i = p + 14 + (d[p + 13] & 7);
        if (i + 14 > d.size() || d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || d[i + 3] != 0xBD)
            continue;
        const size_t sub = i + 9 + d[i + 8];
        if (d[sub] == 0x80 && (d[sub + 2] << 8 | d[sub + 3]) > 1)
            return p;
    }
    return 0;
}

class TitleJoin : public testing::Test {
protected:
    void SetUp() override
    {
        whole = shell::fixture("vob_big.vob");
        const std::vector<unsigned char> d = shell::file_bytes(whole);
        ASSERT_GT(d.size(), 200000u);
        // Three parts: two cuts, each inside a frame.
        const size_t a = cut_inside_frame(d, d.size() / 3), b = cut_inside_frame(d, d.size() * 2 / 3);
        ASSERT_TRUE(a > 0 && b > a);
        const size_t at[] = {0, a, b, d.size()};
        for (int k = 0; k < 3; ++k) {
            parts.push_back(dir + "/VTS_01_" + std::to_string(k + 1) + ".VOB");
            ASSERT_TRUE(shell::write_file(
                parts.back(),
                std::vector<unsigned char>(d.begin() + long(at[k]), d.begin() + long(at[k + 1]))));
        }
        play({whole});  // the transform's tail from the last stream is then alike for both
        reference = play({whole});
    }
    void TearDown() override
    {
        m_allvobs = 1;
        for (const std::string &p : parts)
            remove(p.c_str());
        rmdir(dir.c_str());
    }

    std::string dir = shell::make_temp_dir("join");
    std::string whole;
    std::vector<std::string> parts;
    Played reference;
};

TEST_F(TitleJoin, PartsPlayedInTurnDecodeAsTheWhole)
{
    play({whole});
    const Played joined = play(parts);
    EXPECT_EQ(joined.log.find("1 failed their check"), std::string::npos) << joined.log;
    ASSERT_EQ(joined.pcm.size(), reference.pcm.size());
    EXPECT_TRUE(joined.pcm == reference.pcm);
}

TEST_F(TitleJoin, APartAloneEndsWithItsLastFrameWholeAndStartsAtItsFirst)
{
    // The middle part: its first bytes end the first part's frame, its last frame ends in
    // the third part. Neither end fails a check.
    const Played middle = play({parts[1]});
    EXPECT_NE(middle.log.find(" 0 failed their check, 0 buffers concealed"), std::string::npos) << middle.log;
    const Played first = play({parts[0]});
    const Played last = play({parts[2]});
    EXPECT_EQ(first.pcm.size() + middle.pcm.size() + last.pcm.size(), reference.pcm.size());
}

TEST_F(TitleJoin, WithoutJoiningTheCutFramesFailTheirChecks)
{
    m_allvobs = 0;
    const Played apart = play(parts);
    EXPECT_NE(apart.log.find(" 1 failed their check"), std::string::npos) << apart.log;
    EXPECT_LT(apart.pcm.size(), reference.pcm.size());
}

TEST_F(TitleJoin, TheHostPlaysThePartsAsTheWhole)
{
    const shell::RunResult want = shell::run({shell::player_path(), "-q", "--raw", whole});
    const shell::RunResult got =
        shell::run({shell::player_path(), "-q", "--raw", parts[0], parts[1], parts[2]});
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out.size(), want.out.size());
    EXPECT_TRUE(got.out == want.out);
}

}  // namespace
