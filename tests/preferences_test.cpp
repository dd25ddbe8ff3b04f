// The settings record: reading the file (the 24 bytes of the gains and the listening controls
// behind them) with its defaults and limits, saving it
// without ever losing the previous file or what another instance saved, the saved file's
// mode, where it lives, and the load at image load and save at image unload of the dlopen'ed
// add-on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "decoder/output_frame.h"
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

// The tag and the six listening controls behind the 24 bytes of the gains.
const int32_t kTag = 0x314C7653;  // "SvL1"
Bytes listening_bytes(std::initializer_list<int32_t> controls = {0, 100, 100, 0, 0, 0})
{
    Bytes out = le32s({kTag});
    Bytes rest = le32s(controls);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A whole file as this build writes it: the six gain fields and the listening controls.
Bytes whole_file(std::initializer_list<int32_t> gains,
                 std::initializer_list<int32_t> controls = {0, 100, 100, 0, 0, 0})
{
    Bytes out = le32s(gains);
    Bytes rest = listening_bytes(controls);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

Bytes joined(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Controls {
    int32_t drc, cut, boost, dialogue, fold, dual;
    bool operator==(const Controls &o) const
    {
        return drc == o.drc && cut == o.cut && boost == o.boost && dialogue == o.dialogue && fold == o.fold &&
               dual == o.dual;
    }
};

std::ostream &operator<<(std::ostream &os, const Controls &c)
{
    return os << "{" << c.drc << ", " << c.cut << ", " << c.boost << ", " << c.dialogue << ", " << c.fold
              << ", " << c.dual << "}";
}

Controls controls_of(const Preferences &p)
{
    return {p.drcmode, p.drccut, p.drcboost, p.dialoguelevel, p.folddown, p.dualmono};
}

const Controls kDefaultControls = {0, 100, 100, 0, 0, 0};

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

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// Runs check as a user without privileges, so that file modes bind: when the tests run as
// root, in a child process as nobody, with the folder's entries handed to nobody. Returns
// what failed, empty when nothing did.
std::string as_plain_user(const std::string &dir, const std::function<std::string()> &check)
{
    if (geteuid() != 0)
        return check();
    const uid_t nobody = 65534;
    for (const std::string &name :
         std::vector<std::string>{"", "/Tambry", "/Tambry/InpPlugin_Sorvil.preferences"})
        if (lchown((dir + name).c_str(), nobody, nobody) != 0 && errno != ENOENT)
            return "cannot hand " + dir + name + " to nobody";
    int report[2];
    if (pipe(report) != 0)
        return "no pipe";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        std::string failed = setgid(nobody) == 0 && setuid(nobody) == 0 ? check() : "cannot become nobody";
        ssize_t ignored = write(report[1], failed.data(), failed.size());
        (void)ignored;
        fflush(nullptr);
        _exit(0);
    }
    close(report[1]);
    std::string failed;
    char buf[256];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
        failed.append(buf, size_t(n));
    close(report[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return "the child did not finish";
    return failed;
}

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
        {"no file", {}, {0, 0, 0, 0, 0, 0}},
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

// A file that exists is read as it always was: a missing gain level is 100, not the off of a
// new installation.
TEST_F(Prefs, EmptyFileReadsAsBefore)
{
    ASSERT_TRUE(shell::write_file(path, Bytes{}));
    Preferences prefs(path);
    expect_fields(fields_of(prefs), {0, 100, 0, 0, 0, 0});
    prefs.PrefsDataFile.clear();
}

TEST_F(Prefs, ReadsTheListeningControls)
{
    // Each control counts when the tag and all four of its bytes are there; one missing or
    // outside its values is its default or the nearest end of its range. The gains are read
    // as ever, whatever follows them.
    const Bytes gains = le32s({7, 80, 200, 300, 250, 500});
    const Fields gainFields = {7, 80, 200, 300, 250, 500};
    struct Case {
        const char *what;
        Bytes file;
        Controls want;
    } cases[] = {
        {"no file", {}, kDefaultControls},
        {"24 bytes: an older build's", gains, kDefaultControls},
        {"the tag alone", joined(gains, le32s({kTag})), kDefaultControls},
        {"the tag cut", joined(gains, Bytes{0x53, 0x76, 0x4C}), kDefaultControls},
        {"all six", joined(gains, listening_bytes({2, 40, 60, -24, 3, 1})), {2, 40, 60, -24, 3, 1}},
        {"mode and cut, boost cut short",
         joined(gains, joined(le32s({kTag, 1, 55}), Bytes{30, 0})),
         {1, 55, 100, 0, 0, 0}},
        {"the last field cut",
         [&] {
             Bytes b = joined(gains, listening_bytes({1, 10, 20, -3, 2, 2}));
             b.pop_back();
             return b;
         }(),
         {1, 10, 20, -3, 2, 0}},
        {"another tag", joined(gains, le32s({0x314C7654, 2, 40, 60, -24, 3, 1})), kDefaultControls},
        {"an older file's longer bytes", le32s({7, 80, 200, 300, 250, 500, 7, 8}), kDefaultControls},
        {"impossible values", joined(gains, listening_bytes({7, -3, 500, 5, -1, 99})), {0, 0, 100, 0, 0, 0}},
        {"far ends",
         joined(gains, listening_bytes({-1, INT32_MAX, INT32_MIN, INT32_MIN, 4, 3})),
         {0, 100, 0, -31, 0, 0}},
        {"the range's ends", joined(gains, listening_bytes({2, 0, 0, -31, 3, 2})), {2, 0, 0, -31, 3, 2}},
        {"dialogue just past -1",
         joined(gains, listening_bytes({0, 100, 100, -32, 0, 0})),
         {0, 100, 100, -31, 0, 0}},
        {"a later build's fields behind ours",
         joined(gains, listening_bytes({1, 50, 50, -20, 1, 1, 99, 98})),
         {1, 50, 50, -20, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        if (!c.file.empty()) {
            ASSERT_TRUE(shell::write_file(path, c.file));
        }
        Preferences prefs(path);
        EXPECT_EQ(controls_of(prefs), c.want);
        if (!c.file.empty())
            expect_fields(fields_of(prefs), gainFields);
        prefs.PrefsDataFile.clear();
    }
}

TEST_F(Prefs, ListeningControlsMergeAsTheGainsDo)
{
    // Two instances change different controls: both are kept; a value the file holds that
    // reads as another (7 as off) stays as it is when this instance left it alone; a later
    // build's fields past ours are carried over.
    const Bytes tail = le32s({99, 98});
    ASSERT_TRUE(
        shell::write_file(path, joined(whole_file({7, 50, 1, 2, 3, 4}, {7, 100, 100, 0, 0, 0}), tail)));
    {
        Preferences first(path);
        Preferences second(path);
        first.drccut = 40;
        second.folddown = 2;
        second.gainrear = 250;
        EXPECT_TRUE(first.Save());
        EXPECT_TRUE(second.Save());
    }
    Bytes now;
    ASSERT_TRUE(shell::read_file(path, now));
    EXPECT_EQ(now, joined(whole_file({7, 50, 1, 2, 250, 4}, {7, 40, 100, 0, 2, 0}), tail));

    // An older build has saved its 24 bytes since this instance loaded: its gains are kept
    // and this instance's controls written whole behind them.
    {
        Preferences prefs(path);
        prefs.drcmode = 1;
        ASSERT_TRUE(shell::write_file(path, le32s({7, 60, 1, 2, 3, 4})));
    }
    ASSERT_TRUE(shell::read_file(path, now));
    EXPECT_EQ(now, whole_file({7, 60, 1, 2, 3, 4}, {1, 40, 100, 0, 2, 0}));
}

TEST(SavedListening, AChangeIsSavedAndHeardLeavingTheRunsOwnChoices)
{
    // The program's own record: put back as it was, since it is saved at exit.
    const listening_s savedBefore = saved_listening();
    const listening_s heardBefore = listening_setting();
    listening_s forThisRun;
    forThisRun.fold = fold_down::ltrt;  // as a command line sets it
    forThisRun.drc_cut = 30;
    set_listening(forThisRun);

    listening_s wanted;
    wanted.drc = drc_mode::heavy;
    wanted.dual = dual_mono::second;  // not named: neither saved nor heard
    wanted.dialogue_level = 12;       // named, out of range: off
    change_saved_listening(wanted, kListenDrc | kListenDialogue);
    const listening_s heard = listening_setting();
    EXPECT_EQ(heard.drc, drc_mode::heavy);
    EXPECT_EQ(heard.fold, fold_down::ltrt);
    EXPECT_EQ(heard.drc_cut, 30);
    EXPECT_EQ(heard.dual, dual_mono::both);
    EXPECT_EQ(heard.dialogue_level, 0);
    EXPECT_EQ(ThePrefs.drcmode, int32_t(drc_mode::heavy));
    EXPECT_EQ(ThePrefs.dialoguelevel, 0);
    EXPECT_EQ(ThePrefs.folddown, int32_t(savedBefore.fold));
    EXPECT_EQ(ThePrefs.drccut, savedBefore.drc_cut);

    change_saved_listening(savedBefore, ~0u);
    set_listening(heardBefore);
}

TEST_F(Prefs, SavesLittleEndianFields)
{
    {
        Preferences prefs(path);  // no file: defaults, written back by the destructor
    }
    Bytes saved;
    ASSERT_TRUE(shell::read_file(path, saved));
    EXPECT_EQ(saved, whole_file({0, 0, 0, 0, 0, 0}));

    // An older build's file of 24 bytes gets the listening controls behind its gains.
    ASSERT_TRUE(shell::write_file(path, le32s({7, 0, 1, 2, 3, 4})));
    {
        Preferences prefs(path);
        prefs.gainrear = 250;
        EXPECT_TRUE(prefs.Save());
        Bytes now;
        ASSERT_TRUE(shell::read_file(path, now));
        EXPECT_EQ(now, whole_file({7, 0, 1, 2, 250, 4}));
        prefs.gainlfe = -2;
        prefs.dialoguelevel = -27;
        prefs.folddown = 2;
    }
    ASSERT_TRUE(shell::read_file(path, saved));
    EXPECT_EQ(saved, whole_file({7, 0, 1, 2, 250, -2}, {0, 100, 100, -27, 2, 0}));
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
    EXPECT_EQ(saved.size(), 52u);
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
    // What it says goes through a pipe: a file would meet the size limit too.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int err = dup(2);
    dup2(ends[1], 2);
    bool saved = prefs.Save();
    dup2(err, 2);
    close(err);
    close(ends[1]);
    setrlimit(RLIMIT_FSIZE, &old);
    std::string said;
    char chunk[512];
    for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, size_t(n));
    close(ends[0]);
    signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(saved);
    EXPECT_EQ(count_of(said, "Preferences::Save() : cannot save " + path), 1u) << said;
    Bytes now;
    ASSERT_TRUE(shell::read_file(path, now));
    EXPECT_EQ(now, previous);
    EXPECT_EQ(names_in(dir + "/Tambry"), std::vector<std::string>{"InpPlugin_Sorvil.preferences"});
    prefs.PrefsDataFile.clear();
}

// A settings file that is a symbolic link (into a dotfiles folder, say) stays one: the save
// goes through the link, into its target's folder; a link to a missing file makes that file.
TEST_F(Prefs, SaveGoesThroughASymbolicLink)
{
    const std::string dotfiles = dir + "/dotfiles";
    ASSERT_EQ(mkdir(dotfiles.c_str(), 0700), 0);
    for (bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "a link to a missing file" : "a link to a file");
        const std::string target = dotfiles + (dangling ? "/missing.prefs" : "/sorvil.prefs");
        if (!dangling) {
            ASSERT_TRUE(shell::write_file(target, le32s({0, 90, 10, 20, 30, 40})));
        }
        unlink(path.c_str());
        ASSERT_EQ(symlink(dangling ? "../dotfiles/missing.prefs" : target.c_str(), path.c_str()), 0);
        {
            Preferences prefs(path);
            prefs.gainrear = 250;
        }
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        Bytes now;
        ASSERT_TRUE(shell::read_file(target, now));
        ASSERT_GE(now.size(), 24u);
        now.resize(24);  // the gains; the listening controls follow
        EXPECT_EQ(now, dangling ? le32s({0, 0, 0, 0, 250, 0}) : le32s({0, 90, 10, 20, 250, 40}));
        EXPECT_EQ(names_in(dir + "/Tambry"), std::vector<std::string>{"InpPlugin_Sorvil.preferences"});
    }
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

TEST_F(Prefs, OnlyARegularFileIsRead)
{
    // Each is read as no file (without waiting for a FIFO's writer) and left as it is.
    struct Case {
        const char *what;
        std::function<int()> make;
        mode_t type;
    } cases[] = {
        {"a FIFO", [&] { return mkfifo(path.c_str(), 0600); }, S_IFIFO},
        {"a folder", [&] { return mkdir(path.c_str(), 0700); }, S_IFDIR},
        {"a link to a device", [&] { return symlink("/dev/zero", path.c_str()); }, S_IFLNK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.make(), 0);
        {
            shell::Watchdog watchdog(10, "loading the settings from a FIFO");
            Preferences prefs(path);
            expect_fields(fields_of(prefs), {0, 0, 0, 0, 0, 0});
            prefs.gainrear = 250;
        }
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        if (S_ISDIR(st.st_mode))
            rmdir(path.c_str());
        else
            unlink(path.c_str());
    }
}

TEST_F(Prefs, UnreadableFileIsKept)
{
    // The user's gains stay in the file rather than being overwritten by the defaults.
    Bytes previous = le32s({7, 90, 10, 20, 30, 40});
    ASSERT_TRUE(shell::write_file(path, previous));
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);
    testing::internal::CaptureStderr();
    std::string failed = as_plain_user(dir, [&]() -> std::string {
        Preferences prefs(path);
        if (prefs.gainlevel != 0 || prefs.gainrear != 0)
            return "not the defaults";
        prefs.gainrear = 250;
        return "";
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed, "");
    EXPECT_EQ(count_of(err, "cannot read " + path + ": Permission denied"), 1u) << err;
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    Bytes now;
    ASSERT_TRUE(shell::read_file(path, now));
    EXPECT_EQ(now, previous);
}

TEST_F(Prefs, ModeOfTheSavedFile)
{
    // A replaced regular file lends its read and write bits; a new file (also one replacing a
    // link to something else) gets what the umask leaves of 0666.
    std::string program = dir + "/program";
    struct Case {
        const char *what;
        std::function<int()> make;  // null: no file
        mode_t umask;
        mode_t want;
    } cases[] = {
        {"new, umask 022", nullptr, 022, 0644},
        {"new, umask 077", nullptr, 077, 0600},
        {"regular 0640",
         [&] {
             return shell::write_file(path, le32s({0, 50})) ? chmod(path.c_str(), 0640) : -1;
         },
         022, 0640},
        {"regular 0664 under umask 077",
         [&] {
             return shell::write_file(path, le32s({0, 50})) ? chmod(path.c_str(), 0664) : -1;
         },
         077, 0664},
        {"link to a set-user-ID program",
         [&] {
             return shell::write_file(program, Bytes(100, 0x7F)) && chmod(program.c_str(), 04755) == 0
                        ? symlink(program.c_str(), path.c_str())
                        : -1;
         },
         022, 0644},
        // A device of the test's own (a FIFO without the right to make one): a save that
        // wrongly went through the link would replace the system's /dev/zero.
        {"link to a device",
         [&] {
             const std::string device = dir + "/zero";
             unlink(device.c_str());
             const bool made = mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0 ||
                               mkfifo(device.c_str(), 0666) == 0;
             return made ? symlink(device.c_str(), path.c_str()) : -1;
         },
         077, 0600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        if (c.make) {
            ASSERT_EQ(c.make(), 0);
        }
        mode_t old = umask(c.umask);
        bool saved;
        {
            Preferences prefs(path);
            saved = prefs.Save();
        }
        umask(old);
        EXPECT_TRUE(saved);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.want);
    }
    // What the link led to is untouched.
    struct stat st;
    ASSERT_EQ(stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(04755));
    EXPECT_EQ(st.st_size, 100);
}

TEST_F(Prefs, OnlyWhatChangedIsWrittenBack)
{
    // Another instance saves while this one is loaded; this one changed nothing (a gain moved
    // and moved back) and leaves that save alone.
    Bytes other = le32s({7, 50, 1, 2, 3, 4});
    ASSERT_TRUE(shell::write_file(path, le32s({7, 90, 10, 20, 30, 40})));
    {
        Preferences idle(path);
        idle.gainrear = 99;
        idle.gainrear = 30;
        ASSERT_TRUE(shell::write_file(path, other));
    }
    Bytes now;
    ASSERT_TRUE(shell::read_file(path, now));
    EXPECT_EQ(now, other);

    // A change is saved, the reserved field carried with it.
    {
        Preferences busy(path);
        busy.gainrear = 250;
    }
    ASSERT_TRUE(shell::read_file(path, now));
    EXPECT_EQ(now, whole_file({7, 50, 1, 2, 250, 4}));

    // Two instances change different gains: the last to save keeps the other's change.
    {
        Preferences first(path);
        Preferences second(path);
        first.gainlevel = 30;
        second.gaincenter = 120;
        EXPECT_TRUE(first.Save());
        EXPECT_TRUE(second.Save());
        second.gainrear = 260;  // and again later, over its own save
        EXPECT_TRUE(second.Save());
    }
    ASSERT_TRUE(shell::read_file(path, now));
    EXPECT_EQ(now, whole_file({7, 30, 1, 120, 260, 4}));

    // Without a file the defaults are written once, but not over a file made meanwhile.
    unlink(path.c_str());
    {
        Preferences fresh(path);
        ASSERT_TRUE(shell::write_file(path, other));
    }
    ASSERT_TRUE(shell::read_file(path, now));
    EXPECT_EQ(now, other);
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
        expect_fields(fields_of(nowhere), {0, 0, 0, 0, 0, 0});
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
            while (plugin->GetAudio(&buffer, kFrameBytes) == kFrameBytes) {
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
    EXPECT_EQ(saved, whole_file({0, 0, 0, 0, 0, 0}));
}

TEST_F(ImagePrefs, SavedListeningHeardAndOnlyTheKeysChangeSaved)
{
    // The saved controls are what a play hears after Init; the host's choice for its run
    // (SetListening) is not saved, its dynamic range step (SetDrcMode) is.
    ASSERT_TRUE(shell::write_file(path, whole_file({0, 100, 0, 0, 0, 0}, {1, 50, 100, -20, 1, 0})));
    {
        shell::LoadedPlugin plugin;
        ASSERT_NE(plugin.get(), nullptr) << plugin.Error();
        plugin->Init();
        listening_s heard;
        ASSERT_TRUE(plugin->GetListening(&heard));
        EXPECT_EQ(heard.drc, drc_mode::line);
        EXPECT_EQ(heard.drc_cut, 50);
        EXPECT_EQ(heard.dialogue_level, -20);
        EXPECT_EQ(heard.fold, fold_down::loro);
        heard.fold = fold_down::ltrt;
        heard.dual = dual_mono::first;
        plugin->SetListening(heard);
        plugin->SetDrcMode(drc_mode::heavy);
        ASSERT_TRUE(plugin->GetListening(&heard));
        EXPECT_EQ(heard.drc, drc_mode::heavy);
        EXPECT_EQ(heard.fold, fold_down::ltrt);
        EXPECT_EQ(heard.dual, dual_mono::first);
    }
    Bytes saved;
    ASSERT_TRUE(shell::read_file(path, saved));
    EXPECT_EQ(saved, whole_file({0, 100, 0, 0, 0, 0}, {2, 50, 100, -20, 1, 0}));
}

TEST_F(ImagePrefs, StoredFileUntouchedWhenNothingChanged)
{
    // Also a value read as another (gain level 1001 as 100) or a short file: the same values
    // are read from it next time.
    for (const Bytes &stored :
         {le32s({7, 80, 200, 300, 250, 500}), le32s({7, 0, 0, 0, 0, 0}), le32s({0, 1001, 1, 1, 1, 1}),
          le32s({3, 60}), whole_file({7, 80, 200, 300, 250, 500}, {9, 101, -1, 3, 7, 8})}) {
        ASSERT_TRUE(shell::write_file(path, stored));
        struct stat before, after;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        LoadAndUnload(true);
        Bytes saved;
        ASSERT_TRUE(shell::read_file(path, saved));
        EXPECT_EQ(saved, stored);
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "not rewritten";
    }
}

}  // namespace
