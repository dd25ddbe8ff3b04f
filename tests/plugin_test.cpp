// The add-on as the media player sees it: its one export, file recognition, the type it
// describes and song information, all through InputPlugin on the dlopen'ed in_sorvil.so.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "decoder/output_frame.h"
#include "platform/message.h"
#include "platform/storage.h"
#include "support/plugin_host.h"

namespace {

// Checks the add-on's answers without starting a play. gtest builds a fresh fixture object for
// each test, so each one gets its own LoadedPlugin and passes no state to the next. Most checks
// hand the interface made-up paths, from which name matching and song information must work
// without a file; the MIME attribute test is the one that writes real files. Two checks rest on
// the machine, on the nm tool and on user extended attributes, and skip rather than fail where
// these are missing.
class Plugin : public ::testing::Test {
protected:
    // A fatal assertion in SetUp keeps the test body from running, so the bodies can use plugin->
    // without checking for null.
    void SetUp() override { ASSERT_NE(plugin.get(), nullptr) << plugin.Error(); }
    shell::LoadedPlugin plugin;
};

TEST_F(Plugin, EntryPointAndIdentity)
{
    EXPECT_EQ(plugin.Version(), 3);
    EXPECT_STREQ(plugin->Name, "Ac3");
    EXPECT_STREQ(plugin->Description, "Sorvil Tambry plugin for BeOS");
    EXPECT_EQ(plugin->HostValue, 0);
    EXPECT_FALSE(plugin->HostFlag);
    EXPECT_EQ(plugin->GetUserData(), nullptr);
    EXPECT_TRUE(plugin->CanCrossFade(nullptr, nullptr));
    EXPECT_FALSE(plugin->Edit("/music/a.ac3", false));
    EXPECT_TRUE(plugin->About(true));
    EXPECT_TRUE(plugin->Prefs(true));
    // The controls the plug-in ignores.
    plugin->Pause(true);
    // These return nothing to compare; the check is that each call comes back with no file
    // playing.
    plugin->NewSpeed(200);
    plugin->NewVolume(50);
    plugin->NewPanning(-10);
    plugin->AbortPlaying();
}

TEST_F(Plugin, ExportsOnlyNewPlugin)
{
    EXPECT_NE(dlsym(plugin.Image(), "NewPlugin"), nullptr);
    EXPECT_EQ(dlsym(plugin.Image(), "OpenAc3"), nullptr);
    EXPECT_EQ(dlsym(plugin.Image(), "ThePrefs"), nullptr);
    // dlsym on a handle also searches the libraries the image depends on, so null means that none
    // of those offers the name either.
    EXPECT_EQ(dlsym(plugin.Image(), "create_sem"), nullptr);

    // Every function the image defines in its dynamic symbol table.
    FILE *nm = popen(("nm -D --defined-only " + shell::plugin_path() + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::string functions;
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        std::istringstream fields(line);
        std::string address, kind, name;
        // Keeps code symbols: T is global, W weak, i an indirect function. Data symbols are passed
        // over, so an exported variable would not show up here.
        if (fields >> address >> kind >> name && (kind == "T" || kind == "W" || kind == "i"))
            functions += name + " ";
    }
    int status = pclose(nm);
    // popen succeeds even when the shell cannot find nm; that shows only as a non-zero status with
    // no output. If names were read despite a bad status, they are still compared.
    if (status != 0 && functions.empty())
        GTEST_SKIP() << "nm not available";
    EXPECT_EQ(functions, "NewPlugin ");
}

TEST_F(Plugin, RecognisesFilesByName)
{
    struct Case {
        const char *path;
        bool ours;
    } cases[] = {
        {"/music/track.ac3", true},
        {"/music/track.AC3", true},
        {"/music/VTS_01_1.VOB", true},
        {"/music/VTS_01_1.vob", true},
        {"track.ac3", true},
        {"/music/track.ac3.txt", false},  // only the text after the last '.' counts
        {"/music/track", false},
        {"/music/track.mpg", false},
        {"/music/track.m2v", false},
        {"/music/live.ac3/track", false},
        {"/music/track.ac", false},
        {"/music/track.ac3x", false},
        {"HTTP://example.org/track.ac3", false},
        {"http://example.org/track.vob", false},
        {"Http://x", false},
        {"http:/x.ac3", true},
        {"", false},
    };
    // The scheme is matched in any case and needs both slashes: "http:/x.ac3" is an ordinary path
    // and is judged by its extension.
    for (const Case &c : cases)
        EXPECT_EQ(plugin->IsOur(c.path), c.ours) << c.path;
    EXPECT_FALSE(plugin->IsOur(nullptr));
}

TEST_F(Plugin, RecognisesFilesByMimeAttribute)
{
    std::string dir = shell::make_temp_dir("mime");
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/stream";
    ASSERT_TRUE(shell::write_file(path, {0x0B, 0x77}));
    // With no extension and no type attribute yet, the content alone does not make the file ours.
    EXPECT_FALSE(plugin->IsOur(path.c_str()));
    // The length 9 leaves out the terminating null. Flags of 0 create the attribute or replace it,
    // which lets the loop below set one type after another on the same file.
    if (setxattr(path.c_str(), "user.mime_type", "audio/ac3", 9, 0) != 0)
        GTEST_SKIP() << "no user attributes here: " << strerror(errno);

    struct Case {
        const char *type;
        bool ours;
    } cases[] = {
        {"audio/ac3", true},   {"audio/x-ac3", true}, {"Audio/AC3", true},
        {"audio/mpeg", false}, {"audio/ac3 ", false}, {"audio", false},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(setxattr(path.c_str(), "user.mime_type", c.type, strlen(c.type), 0), 0);
        // Case is ignored, but the rest must match exactly: the trailing space in "audio/ac3 " is
        // enough to refuse it.
        EXPECT_EQ(plugin->IsOur(path.c_str()), c.ours) << c.type;
    }
    // The type wins over the name.
    std::string named = dir + "/notes.txt";
    ASSERT_TRUE(shell::write_file(named, {0}));
    ASSERT_EQ(setxattr(named.c_str(), "user.mime_type", "audio/x-ac3", 11, 0), 0);
    EXPECT_TRUE(plugin->IsOur(named.c_str()));
}

TEST_F(Plugin, DescribesItsMimeType)
{
    BMimeType type;
    ASSERT_TRUE(plugin->GetMimeType(&type, 0));
    EXPECT_STREQ(type.Type(), "audio/x-ac3");
    EXPECT_STREQ(type.LongDescription(), "Dolby AC3 File");
    BMessage extensions;
    ASSERT_EQ(type.GetFileExtensions(&extensions), B_OK);
    const char *ext = nullptr;
    ASSERT_EQ(extensions.FindString("extensions", 0, &ext), B_OK);
    EXPECT_STREQ(ext, "ac3");
    // No second entry: ac3 is the only extension listed.
    EXPECT_NE(extensions.FindString("extensions", 1, &ext), B_OK);

    BMimeType spdif;
    ASSERT_TRUE(plugin->GetMimeType(&spdif, 1));
    EXPECT_STREQ(spdif.Type(), "audio/x-spdif");

    BMimeType transport;
    ASSERT_TRUE(plugin->GetMimeType(&transport, 2));
    EXPECT_STREQ(transport.Type(), "video/mp2t");
    BMessage names;
    ASSERT_EQ(transport.GetFileExtensions(&names), B_OK);
    std::string listed;
    for (int32 i = 0; names.FindString("extensions", i, &ext) == B_OK; ++i)
        listed += std::string(ext) + " ";
    // Joining the names checks their order and number as well as their text.
    EXPECT_EQ(listed, "ts m2ts mts m2t tp trp ");
    // Then the Matroska and WebM types, audio and video alike.
    const char *const kMatroska[] = {"audio/x-matroska", "video/x-matroska", "audio/webm", "video/webm"};
    for (int i = 0; i < 4; ++i) {
        BMimeType t;
        ASSERT_TRUE(plugin->GetMimeType(&t, 3 + i));
        EXPECT_STREQ(t.Type(), kMatroska[i]);
    }

    BMimeType other("text/plain");
    other.SetLongDescription("Plain text");
    // Indexes 0 to 2 are checked above and 3 to 6 are the four Matroska and WebM types, so 7 is
    // the first past the end. The preset type and description show that a refused call leaves the
    // caller's object alone.
    EXPECT_FALSE(plugin->GetMimeType(&other, 7));
    EXPECT_FALSE(plugin->GetMimeType(&other, -1));
    EXPECT_STREQ(other.Type(), "text/plain");
    EXPECT_STREQ(other.LongDescription(), "Plain text");
}

TEST_F(Plugin, SongInfoWithoutOpeningTheFile)
{
    struct Case {
        std::string path;
        std::string title;
    } cases[] = {
        {"/music/live/track.ac3", "track.ac3"},
        {"track.ac3", "track.ac3"},  // no '/': the whole path
        {"/music/live/", ""},
        {std::string(150, 'x'), std::string(99, 'x')},  // cut to fit, terminated
        {"/m/" + std::string(120, 'y') + ".ac3", std::string(99, 'y')},
    };
    for (const Case &c : cases) {
        PlayerInfoStruct info;
        // A non-zero fill exposes fields that are left unset, and a title without its own
        // terminator would run on into the fill.
        memset(&info, 0xAB, sizeof info);
        ASSERT_TRUE(plugin->GetSongInfo(c.path.c_str(), &info)) << c.path;
        // A title holds at most 99 characters. The last case's name has 124, so the cut takes its
        // extension too.
        EXPECT_EQ(std::string(info.Title), c.title);
        EXPECT_EQ(info.InfoKind, 0);
        EXPECT_EQ(info.SongLength, 0);
        EXPECT_EQ(info.SongBitRate, 0);
        EXPECT_EQ(info.SongSampleRate, 48000);
        EXPECT_EQ(info.FlagA, 1);
        EXPECT_EQ(info.FlagB, 0);
        // The host's own fields and the play position are not touched.
        PlayerInfoStruct fill;
        // A second filled record gives the expected value of each field whatever its width.
        memset(&fill, 0xAB, sizeof fill);
        EXPECT_EQ(info.CurrentTime, fill.CurrentTime);
        EXPECT_EQ(info.HostReserved, fill.HostReserved);
        EXPECT_EQ(info.HostFlags[0], 0xAB);
        EXPECT_EQ(info.HostFlags[1], 0xAB);
    }
    PlayerInfoStruct info;
    EXPECT_FALSE(plugin->GetSongInfo(nullptr, &info));
}

TEST_F(Plugin, StopsWhatItNeverStarted)
{
    // Nothing plays: the playback calls fail or do nothing, and nothing waits.
    shell::Watchdog watchdog(20, "idle playback calls");
    char *buffer = nullptr;
    EXPECT_EQ(plugin->GetAudio(&buffer, kFrameBytes), -1);
    plugin->JumpTo(100);
    plugin->CleanupPlaying();
    // Neither the jump nor the cleanup may leave anything behind that would let GetAudio deliver a
    // frame.
    EXPECT_EQ(plugin->GetAudio(&buffer, kFrameBytes), -1);
}

}  // namespace
