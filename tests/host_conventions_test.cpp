// sorvil-play's command-line conventions: "-" as standard input (a regular file in place, a
// pipe through a temporary copy, anything else refused), "--" ending the options, -q keeping
// notices back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ffmpeg.h"
#include "support/plugin_host.h"

namespace {

using shell::run;
using shell::RunResult;

const std::string kPlayer = shell::player_path();
const char kFixture[] = "a2_0_48k_192.ac3";

class Conventions : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = shell::make_temp_dir("conventions");
        ASSERT_FALSE(dir.empty());
        RunResult r = run({kPlayer, "-q", "-o", dir + "/reference.wav", shell::fixture(kFixture)});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(shell::read_file(dir + "/reference.wav", reference));
    }

    // Runs a shell command line; the WAV it wrote to dir/out.wav is compared by the caller.
    RunResult sh(const std::string &command) { return run({"/bin/sh", "-c", command}, {"TMPDIR=" + dir}); }

    bool output_is_reference()
    {
        std::vector<unsigned char> out;
        return shell::read_file(dir + "/out.wav", out) && out == reference;
    }

    std::string player() const { return sig::shell_quote(kPlayer); }
    std::string fixture() const { return sig::shell_quote(shell::fixture(kFixture)); }
    std::string out() const { return sig::shell_quote(dir + "/out.wav"); }

    std::string dir;
    std::vector<unsigned char> reference;
};

TEST_F(Conventions, RegularFileOnStandardInputPlaysInPlace)
{
    RunResult r = sh(player() + " -o " + out() + " - < " + fixture());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(output_is_reference());
}

TEST_F(Conventions, PipeIsCopiedFirstWithAMessage)
{
    RunResult r = sh("cat " + fixture() + " | " + player() + " -o " + out() + " -");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("copying standard input to a temporary file"), std::string::npos) << r.err;
    EXPECT_TRUE(output_is_reference());
    // The copy is gone afterwards.
    std::string left;
    sig::run_capture("ls " + sig::shell_quote(dir) + " | grep sorvil-play-", left);
    EXPECT_EQ(left, "");

    r = sh("cat " + fixture() + " | " + player() + " -q -o " + out() + " -");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "-q keeps the notice back";
    EXPECT_TRUE(output_is_reference());
}

// The copy is bounded (SORVIL_STDIN_LIMIT_MIB, 4 GiB by default) and unlinked as soon as it is
// made: an endless pipe ends with a message, and not even a kill leaves the copy behind.
TEST_F(Conventions, EndlessPipeIsBoundedAndLeavesNothing)
{
    RunResult r = sh("yes | SORVIL_STDIN_LIMIT_MIB=2 " + player() + " -o " + out() + " -");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("standard input: longer than the 2 MiB copied from a pipe: play it from a file"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(shell::file_exists(dir + "/out.wav"));

    r = sh("yes | " + player() + " -q -o " + out() + " - & sleep 0.5; kill -9 $!; wait $!; ls " +
           sig::shell_quote(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("sorvil-play-"), std::string::npos) << r.out;
}

// Standard input is read once: a second "-" says so, the others still play.
TEST_F(Conventions, StandardInputIsPlayedOnce)
{
    RunResult r = sh("cat " + fixture() + " | " + player() + " -q -o " + out() + " - -");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("standard input: already read (it can be played once)"), std::string::npos) << r.err;
    EXPECT_TRUE(output_is_reference());
}

TEST_F(Conventions, StandardInputThatIsNeitherIsRefused)
{
    // A character device (here /dev/null) may never end: refused, the other file still plays.
    RunResult r = sh(player() + " -o " + out() + " - " + fixture() + " < /dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("standard input: cannot open: not a regular file or a pipe"), std::string::npos)
        << r.err;
    EXPECT_TRUE(output_is_reference());
}

TEST_F(Conventions, DoubleDashEndsTheOptions)
{
    ASSERT_TRUE(shell::copy_file(shell::fixture(kFixture), dir + "/-q.ac3"));
    RunResult r = sh("cd " + sig::shell_quote(dir) + " && " + player() + " -o out.wav -- -q.ac3");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(output_is_reference());
    r = sh("cd " + sig::shell_quote(dir) + " && " + player() + " -o out.wav -- --nothing");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--nothing: cannot open"), std::string::npos) << r.err;
}

}  // namespace
