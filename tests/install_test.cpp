// The installation: `cmake --install` into a fresh prefix gives a sorvil-play that finds its
// plug-in by itself from any folder and decodes as the build's does, with the manual page and
// the user's README beside it; `cpack -G DEB` packs the same files, declares what they need
// and passes lintian without an error or a warning.
#include <gtest/gtest.h>

#include <sstream>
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
    for (const std::string &file :
         {std::string("/bin/sorvil-play"), std::string("/" SORVIL_PLUGIN_DIR "/in_sorvil.so"),
          std::string("/share/man/man1/sorvil-play.1.gz"), std::string("/share/doc/sorvil-play/README"),
          std::string("/share/doc/sorvil-play/copyright"),
          std::string("/share/doc/sorvil-play/changelog.gz")})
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
        {"/bin/sh", "-c",
         "zcat " + sig::shell_quote(prefix + "/share/man/man1/sorvil-play.1.gz") + " | groff -man -ww -z"});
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
    for (const std::string &file :
         {std::string("./usr/bin/sorvil-play"), std::string("./usr/" SORVIL_PLUGIN_DIR "/in_sorvil.so"),
          std::string("./usr/share/man/man1/sorvil-play.1.gz"),
          std::string("./usr/share/doc/sorvil-play/copyright")})
        EXPECT_NE(files.find(file), std::string::npos) << file << "\n" << files;

    // Debian's own checks find nothing to warn of (information, at -I, is not a fault).
    if (!shell::file_exists("/usr/bin/lintian"))
        GTEST_SKIP() << "lintian is not installed (scripts/install-deps.sh installs it)";
    std::string report;
    sig::run_capture("lintian -EvIL +pedantic " + sig::shell_quote(deb) + " 2>&1; true", report);
    std::istringstream lines(report);
    std::string line, faults;
    while (std::getline(lines, line))
        if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0)
            faults += line + "\n";
    EXPECT_EQ(faults, "") << report;
    EXPECT_NE(report.find("sorvil-play"), std::string::npos) << "lintian looked at nothing: " << report;
}

}  // namespace
