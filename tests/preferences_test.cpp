// The settings record: reading the 24-byte file with its defaults and limits, saving it
// without ever losing the previous file, where it lives, and the load at image load and save
// at image unload of the dlopen'ed add-on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "settings/preferences.h"
#include "support/plugin_host.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes le32s(std::initializer_list<int32_t> values)
{
    Bytes out;
    for (int32_t v : values)
        for (int i = 0; i < 4; i++)
            out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    return out;
}

struct Fields {
    int32_t reserved, gainlevel, gain2level, gaincenter, gainrear, gainlfe;
};

Fields fields_of(const Preferences &p)
{
    return {p.reserved, p.gainlevel, p.gain2level, p.gaincenter, p.gainrear, p.gainlfe};
}

void expect_fields(const Fields &got, const Fields &want)
{
    EXPECT_EQ(got.reserved, want.reserved);
    EXPECT_EQ(got.gainlevel, want.gainlevel);
    EXPECT_EQ(got.gain2level, want.gain2level);
    EXPECT_EQ(got.gaincenter, want.gaincenter);
    EXPECT_EQ(got.gainrear, want.gainrear);
    EXPECT_EQ(got.gainlfe, want.gainlfe);
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Sets or clears an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char *name, const char *value) : fName(name)
    {
        const char *old = getenv(name);
        fHad = old != nullptr;
        if (old)
            fOld = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar()
    {
        if (fHad)
            setenv(fName.c_str(), fOld.c_str(), 1);
        else
            unsetenv(fName.c_str());
    }

private:
    std::string fName, fOld;
    bool fHad = false;
};

class Prefs : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = shell::make_temp_dir("prefs");
        ASSERT_FALSE(dir.empty());
        path = dir + "/Tambry/InpPlugin_Sorvil.preferences";
        mkdir((dir + "/Tambry").c_str(), 0700);
    }

    std::string dir, path;
};

TEST_F(Prefs, ReadsTheFileWithItsDefaultsAndLimits)
{
    struct Case {
        const char *what;
        Bytes file;  // empty: no file at all
        Fields want;
    } cases[] = {
        {"no file", {}, {0, 100, 0, 0, 0, 0}},
        {"all six", le32s({7, 80, 200, 300, 250, 500}), {7, 80, 200, 300, 250, 500}},
        {"8 bytes", le32s({7, 50}), {7, 50, 0, 0, 0, 0}},
        {"6 bytes: gain level cut", Bytes{7, 0, 0, 0, 50, 0}, {7, 100, 0, 0, 0, 0}},
        {"4 bytes", le32s({9}), {9, 100, 0, 0, 0, 0}},
        {"22 bytes: gain lfe cut", Bytes(22, 1), {0x01010101, 100, 0x01010101, 0x01010101, 0x01010101, 0}},
        {"gain level 1000 kept", le32s({0, 1000, 0, 0, 0, 0}), {0, 1000, 0, 0, 0, 0}},
        {"gain level 1001", le32s({0, 1001, 1, 2, 3, 4}), {0, 100, 1, 2, 3, 4}},
        {"gain level -5", le32s({0, -5, 0, 0, 0, 0}), {0, 100, 0, 0, 0, 0}},
        {"gain level 0 kept", le32s({0, 0, 0, 0, 0, 0}), {0, 0, 0, 0, 0, 0}},
        {"other gains as stored",
         le32s({-1, 1, -3, 5000, 501, INT32_MIN}),
         {-1, 1, -3, 5000, 501, INT32_MIN}},
        {"longer file: first 24 bytes", le32s({1, 2, 3, 4, 5, 6, 7, 8}), {1, 2, 3, 4, 5, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        if (!c.file.empty()) {
            ASSERT_TRUE(shell::write_file(path, c.file));
        }
        Preferences prefs(path);
        expect_fields(fields_of(prefs), c.want);
        EXPECT_TRUE(prefs.changed);
        prefs.PrefsDataFile.clear();  // no save from this one
    }
}

TEST_F(Prefs, EmptyFileMeansDefaults)
{
    ASSERT_TRUE(shell::write_file(path, Bytes{}));
    Preferences prefs(path);
    expect_fields(fields_of(prefs), {0, 100, 0, 0, 0, 0});
    prefs.PrefsDataFile.clear();
}

TEST_F(Prefs, SavesTwentyFourLittleEndianBytes)
{
    {
        Preferences prefs(path);  // no file: defaults, written back by the destructor
    }
    Bytes saved;
    ASSERT_TRUE(shell::read_file(path, saved));
    EXPECT_EQ(saved, le32s({0, 100, 0, 0, 0, 0}));

    ASSERT_TRUE(shell::write_file(path, le32s({7, 0, 1, 2, 3, 4})));
    {
        Preferences prefs(path);
        prefs.gainrear = 250;
        EXPECT_TRUE(prefs.Save());
        Bytes now;
        ASSERT_TRUE(shell::read_file(path, now));
        EXPECT_EQ(now, le32s({7, 0, 1, 2, 250, 4}));
        prefs.gainlfe = -2;
    }
    ASSERT_TRUE(shell::read_file(path, saved));
    EXPECT_EQ(saved, le32s({7, 0, 1, 2, 250, -2}));
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(names_in(dir + "/Tambry"), std::vector<std::string>{"InpPlugin_Sorvil.preferences"});
}

TEST_F(Prefs, SaveCreatesTheFolders)
{
    std::string deep = dir + "/new/config/Tambry/InpPlugin_Sorvil.preferences";
    Preferences prefs(deep);
    EXPECT_TRUE(prefs.Save());
    Bytes saved;
    ASSERT_TRUE(shell::read_file(deep, saved));
    EXPECT_EQ(saved.size(), 24u);
}

TEST_F(Prefs, FailedSaveKeepsThePreviousFile)
{
    Bytes previous = le32s({7, 90, 10, 20, 30, 40});
    ASSERT_TRUE(shell::write_file(path, previous));
    Preferences prefs(path);
    prefs.gainlevel = 55;

    // The write of the new file fails part way: the file size limit stops it at 8 bytes.
    // (This works as root, where a read-only folder would not stop anything.)
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 8;
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool saved = prefs.Save();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(saved);
    Bytes now;
    ASSERT_TRUE(shell::read_file(path, now));
    EXPECT_EQ(now, previous);
    EXPECT_EQ(names_in(dir + "/Tambry"), std::vector<std::string>{"InpPlugin_Sorvil.preferences"});
    prefs.PrefsDataFile.clear();
}

TEST_F(Prefs, FolderWithoutWriteAccessKeepsThePreviousFile)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    Bytes previous = le32s({7, 90, 10, 20, 30, 40});
    ASSERT_TRUE(shell::write_file(path, previous));
    Preferences prefs(path);
    prefs.gainlevel = 55;
    ASSERT_EQ(chmod((dir + "/Tambry").c_str(), 0500), 0);
    EXPECT_FALSE(prefs.Save());
    chmod((dir + "/Tambry").c_str(), 0700);
    Bytes now;
    ASSERT_TRUE(shell::read_file(path, now));
    EXPECT_EQ(now, previous);
    prefs.PrefsDataFile.clear();
}

TEST_F(Prefs, WhereTheFileLives)
{
    {
        EnvVar xdg("XDG_CONFIG_HOME", "/xdg/config");
        EnvVar home("HOME", "/home/someone");
        EXPECT_EQ(Preferences::DefaultPath(), "/xdg/config/Tambry/InpPlugin_Sorvil.preferences");
    }
    for (const char *xdg : {static_cast<const char *>(nullptr), "", "relative/config"}) {
        EnvVar x("XDG_CONFIG_HOME", xdg);
        EnvVar home("HOME", "/home/someone");
        EXPECT_EQ(Preferences::DefaultPath(), "/home/someone/.config/Tambry/InpPlugin_Sorvil.preferences");
    }
    {
        EnvVar x("XDG_CONFIG_HOME", nullptr);
        EnvVar home("HOME", nullptr);
        EXPECT_EQ(Preferences::DefaultPath(), "");
        Preferences nowhere;
        expect_fields(fields_of(nowhere), {0, 100, 0, 0, 0, 0});
        EXPECT_FALSE(nowhere.Save());
    }
}

TEST(WorkingGains, RefreshCopiesTheFiveGainsAndClearsChanged)
{
    // The program's own record: put back as it was, since it is saved at exit.
    Fields old = fields_of(ThePrefs);
    ThePrefs.gainlevel = 90;
    ThePrefs.gain2level = 110;
    ThePrefs.gaincenter = 120;
    ThePrefs.gainrear = 250;
    ThePrefs.gainlfe = 5;
    ThePrefs.changed = true;
    refresh_working_gains();
    EXPECT_EQ(m_gainlevel, 90);
    EXPECT_EQ(m_gain2level, 110);
    EXPECT_EQ(m_gaincenter, 120);
    EXPECT_EQ(m_gainrear, 250);
    EXPECT_EQ(m_gainlfe, 5);
    EXPECT_FALSE(ThePrefs.changed);
    ThePrefs.gainlevel = old.gainlevel;
    ThePrefs.gain2level = old.gain2level;
    ThePrefs.gaincenter = old.gaincenter;
    ThePrefs.gainrear = old.gainrear;
    ThePrefs.gainlfe = old.gainlfe;
    refresh_working_gains();
}

// The add-on's own record: loaded when the image is loaded, saved when it is unloaded.
class ImagePrefs : public Prefs {
protected:
    void SetUp() override
    {
        Prefs::SetUp();
        xdg = new EnvVar("XDG_CONFIG_HOME", dir.c_str());
    }
    void TearDown() override { delete xdg; }

    // Loads the add-on, runs a play so the record is read, unloads it.
    void LoadAndUnload(bool play = false)
    {
        shell::LoadedPlugin plugin;
        ASSERT_NE(plugin.get(), nullptr) << plugin.Error();
        // Saved only at unload.
        Bytes before;
        bool had = shell::read_file(path, before);
        if (play) {
            PlayerInfoStruct info = {};
            ASSERT_TRUE(plugin->InitPlaying(shell::fixture("a2_0_48k_192.ac3").c_str(), &info));
            char *buffer;
            while (plugin->GetAudio(&buffer, 6144) == 6144) {
            }
            plugin->CleanupPlaying();
        }
        Bytes during;
        EXPECT_EQ(shell::read_file(path, during), had);
        EXPECT_EQ(during, before);
    }

    EnvVar *xdg = nullptr;
};

TEST_F(ImagePrefs, DefaultsWrittenAtUnload)
{
    rmdir((dir + "/Tambry").c_str());  // the folder is created too
    LoadAndUnload();
    Bytes saved;
    ASSERT_TRUE(shell::read_file(path, saved));
    EXPECT_EQ(saved, le32s({0, 100, 0, 0, 0, 0}));
}

TEST_F(ImagePrefs, StoredValuesCarriedThrough)
{
    struct Case {
        Bytes stored;
        Bytes written;
    } cases[] = {
        {le32s({7, 80, 200, 300, 250, 500}), le32s({7, 80, 200, 300, 250, 500})},
        {le32s({7, 0, 0, 0, 0, 0}), le32s({7, 0, 0, 0, 0, 0})},
        {le32s({0, 1001, 1, 1, 1, 1}), le32s({0, 100, 1, 1, 1, 1})},
        {le32s({3, 60}), le32s({3, 60, 0, 0, 0, 0})},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(shell::write_file(path, c.stored));
        LoadAndUnload(true);
        Bytes saved;
        ASSERT_TRUE(shell::read_file(path, saved));
        EXPECT_EQ(saved, c.written);
    }
}

}  // namespace
