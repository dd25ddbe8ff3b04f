// The installation: `cmake --install` into a fresh prefix gives a sorvil-play that finds its
// plug-in by itself from any folder and decodes as the build's does, with the manual page and
// the README beside it; `cpack -G DEB` packs the same files and declares what they need.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ffmpeg.h"
#include "support/plugin_host.h"

namespace {

using shell::run;
using shell::RunResult;

const char kFixture[] = "a3_2_lfe_48k_448.ac3";

TEST(Install, InstalledProgramPlaysFromAnyFolder)
{
    std::string dir = shell::make_temp_dir("install");
    ASSERT_FALSE(dir.empty());
    std::string prefix = dir + "/prefix";
    RunResult r = run({SORVIL_CMAKE, "--install", SORVIL_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *file : {"/bin/sorvil-play", "/lib/in_sorvil/in_sorvil.so",
                             "/share/man/man1/sorvil-play.1", "/share/doc/sorvil-play/README.md"})
        EXPECT_TRUE(shell::file_exists(prefix + file)) << file;

    // From the root folder, with no --plugin and no plug-in beside the program.
    std::string fixture = shell::fixture(kFixture);
    std::string installed = dir + "/installed.wav", built = dir + "/built.wav";
    r = run({"/bin/sh", "-c",
             "cd / && exec " + sig::shell_quote(prefix + "/bin/sorvil-play") + " -q -o " +
                 sig::shell_quote(installed) + " " + sig::shell_quote(fixture)});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({shell::player_path(), "-q", "-o", built, fixture});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<unsigned char> a, b;
    ASSERT_TRUE(shell::read_file(installed, a));
    ASSERT_TRUE(shell::read_file(built, b));
    EXPECT_GT(a.size(), 44u);
    EXPECT_TRUE(a == b) << "the installed program decodes differently";

    // The manual page formats without a warning.
    r = run(
        {"/bin/sh", "-c", "groff -man -ww -z " + sig::shell_quote(prefix + "/share/man/man1/sorvil-play.1")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(Install, DebianPackageDeclaresItsDependencies)
{
    std::string dir = shell::make_temp_dir("deb");
    ASSERT_FALSE(dir.empty());
    RunResult r = run({SORVIL_CPACK, "-G", "DEB", "--config",
                       std::string(SORVIL_BUILD_DIR) + "/CPackConfig.cmake", "-B", dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string deb;
    ASSERT_TRUE(sig::run_capture("ls " + sig::shell_quote(dir) + "/*.deb", deb)) << r.out;
    deb = deb.substr(0, deb.find('\n'));

    std::string depends, files;
    ASSERT_TRUE(sig::run_capture("dpkg-deb -f " + sig::shell_quote(deb) + " Depends", depends));
    // The sound card and the C++ runtime at least, as dpkg-shlibdeps found them.
    for (const char *package : {"libasound2", "libstdc++6", "libc6"})
        EXPECT_NE(depends.find(package), std::string::npos) << depends;
    std::string recommends;
    ASSERT_TRUE(sig::run_capture("dpkg-deb -f " + sig::shell_quote(deb) + " Recommends", recommends));
    EXPECT_NE(recommends.find("libasound2-plugins"), std::string::npos) << "for --device pulse";
    ASSERT_TRUE(sig::run_capture("dpkg-deb -c " + sig::shell_quote(deb), files));
    for (const char *file : {"./usr/bin/sorvil-play", "./usr/lib/in_sorvil/in_sorvil.so",
                             "./usr/share/man/man1/sorvil-play.1", "./usr/share/doc/sorvil-play/README.md"})
        EXPECT_NE(files.find(file), std::string::npos) << file << "\n" << files;
}

}  // namespace
