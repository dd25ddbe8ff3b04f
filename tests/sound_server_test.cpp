// sorvil-play through a real, paced sound server: a PulseAudio daemon of the test's own with a
// null sink, reached through ALSA's "pulse" device, and its monitor recorded. What was heard
// must be the -o decode sample for sample (nothing lost at the start, none repeated, the end
// drained), at the stream's own pace, also with every core busy; pause and seek keys sent
// through a pseudo-terminal must leave the gap and the jump they ask for; and a tmux session
// reads the status line while keys are sent, as a person would see it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "decoder/output_frame.h"
#include "support/plugin_host.h"
#include "support/ffmpeg.h"
#include "support/sound_server.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kPlayer = shell::player_path();
constexpr int kRate = 48000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Interleaved stereo samples; frame i is samples 2i and 2i+1.
using Samples = std::vector<int16_t>;

long frames(const Samples &s) { return long(s.size() / 2); }

bool same_frames(const Samples &a, long at, const Samples &b, long bt, long count)
{
    if (at < 0 || bt < 0 || at + count > frames(a) || bt + count > frames(b))
        return false;
    return memcmp(&a[size_t(at) * 2], &b[size_t(bt) * 2], size_t(count) * 4) == 0;
}

bool silent(const Samples &s, long from, long to)
{
    for (long i = from * 2; i < to * 2 && i < long(s.size()); i++)
        if (s[size_t(i)] != 0)
            return false;
    return true;
}

// Where the 64 frames of the decode at decodeFrame are in the recording, from frame from on;
// -1 when they are not.
long find_in_recording(const Samples &rec, long from, const Samples &dec, long decodeFrame)
{
    for (long i = from; i + 64 <= frames(rec); i++)
        if (same_frames(rec, i, dec, decodeFrame, 64))
            return i;
    return -1;
}

// Frames at which a and b stop being equal, from a's frame at and b's frame bt on.
long equal_run(const Samples &a, long at, const Samples &b, long bt)
{
    long n = 0;
    while (at + n < frames(a) && bt + n < frames(b) && a[size_t(at + n) * 2] == b[size_t(bt + n) * 2] &&
           a[size_t(at + n) * 2 + 1] == b[size_t(bt + n) * 2 + 1])
        n++;
    return n;
}

// Where the decode starts in the recording (the recording's frame of the decode's frame 0,
// negative when the recording began inside the decode's leading silence, which cannot be told
// from the silence before it) and how many frames from the start are heard as decoded.
// false when the start is not in the recording.
bool heard_from_start(const Samples &rec, const Samples &dec, long &start, long &heard)
{
    long at = find_in_recording(rec, 0, dec, 2 * kFrameSamples);
    if (at < 0)
        return false;
    start = at - 2 * kFrameSamples;
    long lead = 0;
    while (lead < frames(dec) && silent(dec, lead, lead + 1))
        lead++;
    if (start < -lead)
        return false;
    long from = start < 0 ? -start : 0;
    heard = from + equal_run(rec, start + from, dec, from);
    return true;
}

// With the player's environment: the same settings file, so the same gains.
bool decode_to_samples(const std::string &file, Samples &out, std::string &error,
                       const std::vector<std::string> &env)
{
    // Beside the test's other files, never in the source tree.
    static const std::string dir = shell::make_temp_dir("sound_decode");
    std::string wav = dir + "/" + file.substr(file.rfind('/') + 1) + ".wav";
    shell::RunResult r = shell::run({kPlayer, "-q", "-o", wav, file}, env);
    std::vector<unsigned char> data;
    if (r.status != 0 || !shell::read_file(wav, data) || data.size() < 44) {
        error = r.err;
        return false;
    }
    out.assign((data.size() - 44) / 4 * 2, 0);
    memcpy(out.data(), data.data() + 44, out.size() * 2);
    return true;
}

// sorvil-play on a pseudo-terminal, as a person at a terminal runs it.
class PtyPlayer {
public:
    ~PtyPlayer()
    {
        if (fPid > 0) {
            kill(fPid, SIGKILL);
            Wait(5000);
        }
        if (fMaster >= 0)
            close(fMaster);
    }

    bool Start(const std::vector<std::string> &args, const std::vector<std::string> &env)
    {
        std::vector<std::string> argv = {kPlayer};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargs;
        for (auto &a : argv)
            cargs.push_back(&a[0]);
        cargs.push_back(nullptr);
        std::vector<std::string> envCopy(env);
        struct winsize size = {};
        size.ws_row = 24;
        size.ws_col = 120;
        fPid = forkpty(&fMaster, nullptr, nullptr, &size);
        if (fPid < 0)
            return false;
        if (fPid == 0) {
            for (auto &e : envCopy)
                putenv(&e[0]);
            execv(cargs[0], cargs.data());
            _exit(127);
        }
        return true;
    }

    // Reads what the program writes for ms milliseconds (it must not block on a full terminal).
    void Pump(int ms)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            struct pollfd p = {fMaster, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[4096];
                ssize_t n = read(fMaster, buf, sizeof buf);
                if (n > 0)
                    fOutput.append(buf, size_t(n));
                else
                    sleep_ms(10);
            }
        }
    }

    bool Send(const std::string &keys)
    {
        return write(fMaster, keys.data(), keys.size()) == ssize_t(keys.size());
    }

    int Wait(int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            int status = 0;
            if (waitpid(fPid, &status, WNOHANG) == fPid) {
                fPid = -1;
                Pump(20);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            Pump(20);
        }
        return -1;
    }

    const std::string &Output() const { return fOutput; }

private:
    pid_t fPid = -1;
    int fMaster = -1;
    std::string fOutput;
};

class SoundServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = shell::make_temp_dir("sound");
        ASSERT_FALSE(dir.empty());
        if (!server.Start(kRate))
            GTEST_SKIP() << "the sound server cannot start, so these tests cannot run: " << server.Error();
        env = server.Env();
        env.push_back("XDG_CONFIG_HOME=" + dir);
    }

    // The 3 s 5.1 fixture, copies times over: one longer stream of the same frames.
    std::string long_stream(int copies)
    {
        std::vector<unsigned char> one, all;
        EXPECT_TRUE(shell::read_file(shell::fixture("sample_5_1.ac3"), one));
        for (int i = 0; i < copies; i++)
            all.insert(all.end(), one.begin(), one.end());
        std::string path = dir + "/long_" + std::to_string(copies) + ".ac3";
        EXPECT_TRUE(shell::write_file(path, all));
        return path;
    }

    // Plays file to the sink while recording its monitor.
    shell::RunResult play_recorded(const std::string &file, Samples &rec, double &wall,
                                   const std::vector<std::string> &options = {})
    {
        EXPECT_TRUE(server.StartRecording(dir + "/rec.raw")) << server.Error();
        std::vector<std::string> argv = {kPlayer, "--play", "--device", "pulse"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(file);
        Clock::time_point start = Clock::now();
        shell::RunResult r = shell::run(argv, env);
        wall = seconds_since(start);
        EXPECT_TRUE(server.StopRecording(rec));
        return r;
    }

    // The recording holds exactly the decode, with silence before and after it.
    void expect_recording_is_decode(const Samples &rec, const Samples &dec)
    {
        ASSERT_GT(frames(dec), 4 * kFrameSamples);
        long start = 0, run = 0;
        ASSERT_TRUE(heard_from_start(rec, dec, start, run)) << "the recording misses the start";
        EXPECT_EQ(run, frames(dec)) << "recording and decode part at frame " << run << " of " << frames(dec);
        EXPECT_TRUE(silent(rec, 0, start)) << "something before the stream";
        EXPECT_TRUE(silent(rec, start + frames(dec), frames(rec))) << "something after the stream (a repeat)";
        printf("recorded %ld frames: %ld of silence, the decode's %ld frames (%ld equal), %ld of silence\n",
               frames(rec), start, frames(dec), run, frames(rec) - start - frames(dec));
    }

    std::string dir;
    sound::SoundServer server;
    std::vector<std::string> env;
};

TEST_F(SoundServer, RecordingEqualsTheDecodeSampleForSample)
{
    std::string file = shell::fixture("sample_5_1.ac3");
    Samples dec, rec;
    std::string error;
    ASSERT_TRUE(decode_to_samples(file, dec, error, env)) << error;
    double wall = 0;
    shell::RunResult r = play_recorded(file, rec, wall);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_recording_is_decode(rec, dec);
}

TEST_F(SoundServer, PlaysInRealTime)
{
    std::string file = long_stream(5);
    Samples dec, rec;
    std::string error;
    ASSERT_TRUE(decode_to_samples(file, dec, error, env)) << error;
    double wall = 0;
    shell::RunResult r = play_recorded(file, rec, wall);
    ASSERT_EQ(r.status, 0) << r.err;
    double length = double(frames(dec)) / kRate;
    // The device holds half a second: a play may end up to that much after the stream's end
    // would be heard, never before it.
    EXPECT_GE(wall, length * 0.97);
    EXPECT_LE(wall, length * 1.03 + 0.5);
    printf("stream %.3f s, played in %.3f s of wall time\n", length, wall);
    expect_recording_is_decode(rec, dec);
}

TEST_F(SoundServer, NoUnderrunWithEveryCoreBusy)
{
    std::string file = long_stream(4);
    Samples dec, rec;
    std::string error;
    ASSERT_TRUE(decode_to_samples(file, dec, error, env)) << error;
    unsigned cores = std::thread::hardware_concurrency();
    if (cores == 0)
        cores = 2;
    std::vector<pid_t> spinners;
    for (unsigned i = 0; i < cores; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(60);  // bounded even if the test dies before stopping it
            for (volatile unsigned long n = 0;; n++) {
            }
        }
        if (pid > 0)
            spinners.push_back(pid);
    }
    double wall = 0;
    shell::RunResult r = play_recorded(file, rec, wall, {"-v"});
    for (pid_t pid : spinners) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(": 0 underruns on audio device 'pulse'"), std::string::npos) << r.err;
    size_t line = r.err.find("underruns");
    line = line == std::string::npos ? 0 : r.err.rfind('\n', line) + 1;
    printf("%u spinning processes; %s\n", cores, r.err.substr(line, r.err.find('\n', line) - line).c_str());
    expect_recording_is_decode(rec, dec);
}

TEST_F(SoundServer, PauseKeyLeavesAGapAndResumesAtTheSameSample)
{
    std::string file = long_stream(3);
    Samples dec, rec;
    std::string error;
    ASSERT_TRUE(decode_to_samples(file, dec, error, env)) << error;
    ASSERT_TRUE(server.StartRecording(dir + "/rec.raw")) << server.Error();
    PtyPlayer player;
    ASSERT_TRUE(player.Start({"--device", "pulse", file}, env));
    player.Pump(2000);
    ASSERT_TRUE(player.Send(" "));
    Clock::time_point paused = Clock::now();
    player.Pump(1500);
    ASSERT_TRUE(player.Send(" "));
    double pausedFor = seconds_since(paused);
    EXPECT_EQ(player.Wait(20000), 0) << player.Output();
    ASSERT_TRUE(server.StopRecording(rec));
    EXPECT_NE(player.Output().find("[paused]"), std::string::npos) << player.Output();

    long start = 0, before = 0;  // before: heard before the pause
    ASSERT_TRUE(heard_from_start(rec, dec, start, before)) << "the recording misses the start";
    ASSERT_LT(before, frames(dec)) << "no pause in the recording";
    long gapStart = start + before;
    long gapEnd = gapStart;
    while (gapEnd < frames(rec) && silent(rec, gapEnd, gapEnd + 1))
        gapEnd++;
    // Where the decode itself is silent the two cannot be told apart: it resumes at the
    // decode's first sound from the pause on.
    long resumeAt = before;
    while (resumeAt < frames(dec) && silent(dec, resumeAt, resumeAt + 1))
        resumeAt++;
    EXPECT_EQ(equal_run(rec, gapEnd, dec, resumeAt), frames(dec) - resumeAt)
        << "not resumed at the same sample";
    EXPECT_TRUE(silent(rec, gapEnd + frames(dec) - resumeAt, frames(rec)));
    double gap = double(gapEnd - gapStart) / kRate;
    printf("paused for %.3f s, silence in the recording %.3f s\n", pausedFor, gap);
    EXPECT_NEAR(gap, pausedFor, 0.25);
}

TEST_F(SoundServer, VolumeKeysScaleWhatIsHeardInDecibels)
{
    // Three presses of 9 (2 dB each): from where they take effect the recording is the decode
    // at -6 dB; before it, the decode itself.
    std::string file = long_stream(2);
    Samples dec, rec;
    std::string error;
    ASSERT_TRUE(decode_to_samples(file, dec, error, env)) << error;
    ASSERT_TRUE(server.StartRecording(dir + "/rec.raw")) << server.Error();
    PtyPlayer player;
    ASSERT_TRUE(player.Start({"--device", "pulse", file}, env));
    player.Pump(1000);
    ASSERT_TRUE(player.Send("999"));
    EXPECT_EQ(player.Wait(20000), 0) << player.Output();
    ASSERT_TRUE(server.StopRecording(rec));
    EXPECT_NE(player.Output().find("vol -6 dB"), std::string::npos) << player.Output();

    long start = 0, before = 0;
    ASSERT_TRUE(heard_from_start(rec, dec, start, before))
        << "the recording misses the start: " << frames(rec) << " frames recorded";
    ASSERT_LT(before, frames(dec) - 2 * kRate) << "the volume did not change";
    // The last two seconds, sample by sample against the decode scaled by 10^(-6/20).
    const double want = std::pow(10.0, -6 / 20.0);
    double cross = 0, power = 0, worst = 0;
    for (long i = frames(dec) - 2 * kRate; i < frames(dec); i++) {
        for (int ch = 0; ch < 2; ch++) {
            double d = dec[size_t(i) * 2 + ch], r = rec[size_t(start + i) * 2 + ch];
            cross += d * r;
            power += d * d;
            worst = std::max(worst, std::fabs(r - d * want));
        }
    }
    ASSERT_GT(power, 0);
    EXPECT_NEAR(cross / power, want, 0.001);
    EXPECT_LE(worst, 1.0) << "not the decode scaled and rounded";
}

TEST_F(SoundServer, SeekKeyContinuesAtTheDecodeOfTheNewPosition)
{
    std::string file = long_stream(5);
    Samples dec, rec;
    std::string error;
    ASSERT_TRUE(decode_to_samples(file, dec, error, env)) << error;
    ASSERT_TRUE(server.StartRecording(dir + "/rec.raw")) << server.Error();
    PtyPlayer player;
    ASSERT_TRUE(player.Start({"--device", "pulse", file}, env));
    player.Pump(2000);
    ASSERT_TRUE(player.Send("\033[C"));  // right: 10 s on
    EXPECT_EQ(player.Wait(20000), 0) << player.Output();
    ASSERT_TRUE(server.StopRecording(rec));

    long start = 0, before = 0;
    ASSERT_TRUE(heard_from_start(rec, dec, start, before)) << "the recording misses the start";
    ASSERT_LT(before, frames(dec) - 10 * kRate) << "no jump in the recording";
    long jumpedAt = start + before;
    while (jumpedAt < frames(rec) && silent(rec, jumpedAt, jumpedAt + 1))
        jumpedAt++;
    // After a jump the decoder's dither differs from the full decode's: the best match within
    // two frames of the target, by the error over one second.
    long expected = before + 10 * kRate;
    long best = -1;
    double bestNoise = 0, signal = 0;
    for (long b = expected - 2 * kFrameSamples; b <= expected + 2 * kFrameSamples; b++) {
        double noise = 0, sig = 0;
        for (long i = 0; i < kRate; i++)
            for (int c = 0; c < 2; c++) {
                double d = dec[size_t(b + i) * 2 + c];
                double e = d - rec[size_t(jumpedAt + i) * 2 + c];
                noise += e * e;
                sig += d * d;
            }
        if (best < 0 || noise < bestNoise) {
            best = b;
            bestNoise = noise;
            signal = sig;
        }
    }
    double snr = 10 * std::log10(signal / std::max(bestNoise, 1.0));
    printf("jump heard at %.3f s: continues at the decode's %.3f s (target %.3f s), SNR %.1f dB\n",
           double(before) / kRate, double(best) / kRate, double(expected) / kRate, snr);
    EXPECT_GE(snr, 40.0);
    EXPECT_LE(std::labs(best - expected), kFrameSamples);
}

// A tmux session of its own running sorvil-play: keys sent as typed, the screen read back.
class TmuxSession {
public:
    TmuxSession(const std::string &dir, const std::vector<std::string> &env) : fDir(dir), fEnv(env)
    {
        // A socket path must fit in 108 bytes, whatever folder the build is in.
        char pattern[] = "/tmp/sorvil-tmux-XXXXXX";
        if (mkdtemp(pattern))
            fSocketDir = pattern;
    }
    ~TmuxSession()
    {
        Tmux({"kill-server"});
        unlink((fSocketDir + "/tmux.sock").c_str());
        rmdir(fSocketDir.c_str());
    }

    bool Start(const std::string &command, int columns = 110, int rows = 12)
    {
        // Ctrl-C reaches the whole foreground group: the shell around the player ignores it, so
        // that it still prints the player's exit status and the terminal's settings after it.
        std::string script = "trap '' INT; " + command + "; echo exit=$?; stty -a; sleep 600";
        return Tmux({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows), "sh",
                     "-c", script});
    }

    bool Resize(int columns) { return Tmux({"resize-window", "-t", "0", "-x", std::to_string(columns)}); }

    bool Keys(const std::vector<std::string> &keys)
    {
        std::vector<std::string> args = {"send-keys", "-t", "0"};
        args.insert(args.end(), keys.begin(), keys.end());
        return Tmux(args);
    }

    std::string Screen()
    {
        std::string out;
        Tmux({"capture-pane", "-p", "-t", "0"}, &out);
        return out;
    }

    // Waits up to timeoutMs for text to be on the screen; the screen as last seen.
    // Polls the screen until shown(screen) holds; the timeout bounds a wait that fails, a
    // loaded machine only makes the wait longer.
    bool WaitUntil(const std::function<bool(const std::string &)> &shown, int timeoutMs, std::string &screen)
    {
        for (int waited = 0;; waited += 50) {
            screen = Screen();
            if (shown(screen))
                return true;
            if (waited >= timeoutMs)
                return false;
            sleep_ms(50);
        }
    }

    bool WaitFor(const std::string &text, int timeoutMs, std::string &screen)
    {
        return WaitUntil([&](const std::string &s) { return s.find(text) != std::string::npos; }, timeoutMs,
                         screen);
    }

private:
    bool Tmux(const std::vector<std::string> &args, std::string *out = nullptr)
    {
        std::vector<std::string> argv = {"tmux", "-S", fSocketDir + "/tmux.sock", "-f", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        sound::Child tmux;
        std::string path = fDir + "/tmux.out";
        if (!tmux.Start(argv, fEnv, path))
            return false;
        bool ok = tmux.Wait(10000) == 0;
        if (out) {
            std::vector<unsigned char> data;
            shell::read_file(path, data);
            out->assign(data.begin(), data.end());
        }
        return ok;
    }

    std::string fDir;
    std::string fSocketDir;
    std::vector<std::string> fEnv;
};

// The position on the status line: the last "M:SS.s / " on the screen, in ms; -1 if none.
long shown_position(const std::string &screen)
{
    size_t slash = screen.rfind(" / ");
    if (slash == std::string::npos)
        return -1;
    size_t start = screen.rfind(' ', slash - 1);
    if (start == std::string::npos)
        return -1;
    int m = 0, sec = 0, tenth = 0;
    if (sscanf(screen.c_str() + start + 1, "%d:%d.%d", &m, &sec, &tenth) != 3)
        return -1;
    return (m * 60L + sec) * 1000 + tenth * 100;
}

int32_t saved_gain_level(const std::string &configHome)
{
    std::vector<unsigned char> data;
    if (!shell::read_file(configHome + "/Tambry/InpPlugin_Sorvil.preferences", data) || data.size() < 24)
        return -1;
    return int32_t(data[4] | data[5] << 8 | data[6] << 16 | uint32_t(data[7]) << 24);
}

// The saved settings' int32 field at offset (the listening controls lie from 28 on); -1000
// when the file does not hold it.
int32_t saved_field(const std::string &configHome, size_t offset)
{
    std::vector<unsigned char> data;
    if (!shell::read_file(configHome + "/Tambry/InpPlugin_Sorvil.preferences", data) ||
        data.size() < offset + 4)
        return -1000;
    const unsigned char *p = data.data() + offset;
    return int32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
}

TEST_F(SoundServer, TmuxKeysAndStatusLine)
{
    if (system("tmux -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    std::string file = long_stream(5);
    TmuxSession tmux(dir, env);
    ASSERT_TRUE(tmux.Start(sig::shell_quote(kPlayer) + " --device pulse " + sig::shell_quote(file)));
    std::string screen;
    ASSERT_TRUE(tmux.WaitFor(" / 0:15.0  vol 0 dB", 5000, screen)) << screen;

    ASSERT_TRUE(tmux.Keys({"Space"}));
    ASSERT_TRUE(tmux.WaitFor("[paused]", 5000, screen)) << screen;
    long pausedAt = shown_position(screen);
    sleep_ms(500);
    EXPECT_EQ(shown_position(tmux.Screen()), pausedAt) << "the position moved while paused";

    // The volume: 0 dB is the top, 2 dB steps below it, m mutes and the next step unmutes.
    ASSERT_TRUE(tmux.Keys({"+"}));
    ASSERT_TRUE(tmux.Keys({"-", "9"}));
    EXPECT_TRUE(tmux.WaitFor("vol -4 dB  [paused]", 5000, screen)) << screen;
    ASSERT_TRUE(tmux.Keys({"m"}));
    EXPECT_TRUE(tmux.WaitFor("muted  [paused]", 5000, screen)) << screen;
    ASSERT_TRUE(tmux.Keys({"0", "Space"}));
    EXPECT_TRUE(tmux.WaitUntil(
        [](const std::string &s) {
            return s.find("vol -2 dB") != std::string::npos && s.find("[paused]") == std::string::npos;
        },
        5000, screen))
        << screen;

    // h shows the keys; a key that does nothing, or t with one track, says so.
    ASSERT_TRUE(tmux.Keys({"h"}));
    EXPECT_TRUE(tmux.WaitFor("m mute", 5000, screen)) << screen;
    ASSERT_TRUE(tmux.Keys({"x"}));
    EXPECT_TRUE(tmux.WaitFor("sorvil-play: 'x' does nothing here; h shows the keys", 5000, screen)) << screen;
    ASSERT_TRUE(tmux.Keys({"t"}));
    EXPECT_TRUE(tmux.WaitFor("one AC-3 track: t has nothing to switch to", 5000, screen)) << screen;

    // The status line follows the position: each key's jump shows within the wait.
    ASSERT_TRUE(tmux.Keys({"Right"}));
    EXPECT_TRUE(tmux.WaitUntil([&](const std::string &s) { return shown_position(s) >= pausedAt + 10000; },
                               5000, screen))
        << screen;
    ASSERT_TRUE(tmux.Keys({"Left"}));
    EXPECT_TRUE(tmux.WaitUntil(
        [&](const std::string &s) {
            const long at = shown_position(s);
            return at >= 0 && at < pausedAt + 5000;
        },
        5000, screen))
        << screen;

    ASSERT_TRUE(tmux.Keys({"q"}));
    ASSERT_TRUE(tmux.WaitFor("exit=0", 3000, screen)) << screen;
    ASSERT_TRUE(tmux.WaitFor("icanon", 3000, screen)) << screen;  // stty's report
    // The terminal is back as it was: line editing and echo.
    EXPECT_NE(screen.find(" icanon"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" echo "), std::string::npos) << screen;
    // The keys leave the plug-in's gains alone: a new installation's, all off.
    EXPECT_EQ(saved_gain_level(dir), 0);
}

TEST_F(SoundServer, DrcKeyStepsTheModeAndSavesIt)
{
    // d steps off -> line -> heavy -> off, shown on the status line when not off and saved;
    // the fold-down given for this run is not saved with it.
    if (system("tmux -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    std::string file = long_stream(5);
    TmuxSession tmux(dir, env);
    ASSERT_TRUE(tmux.Start(
        sig::shell_quote(kPlayer) + " --device pulse --fold-down ltrt " + sig::shell_quote(file), 110, 30));
    std::string screen;
    ASSERT_TRUE(tmux.WaitFor(" / 0:15.0  vol 0 dB", 5000, screen)) << screen;
    EXPECT_EQ(screen.find("drc"), std::string::npos) << "off is not shown: " << screen;

    ASSERT_TRUE(tmux.Keys({"d"}));
    EXPECT_TRUE(tmux.WaitFor(" / 0:15.0  drc line  vol 0 dB", 5000, screen)) << screen;
    EXPECT_NE(screen.find("sorvil-play: dynamic range line (saved)"), std::string::npos) << screen;
    ASSERT_TRUE(tmux.Keys({"d"}));
    EXPECT_TRUE(tmux.WaitFor(" / 0:15.0  drc heavy  vol 0 dB", 5000, screen)) << screen;
    ASSERT_TRUE(tmux.Keys({"d"}));
    EXPECT_TRUE(tmux.WaitFor("sorvil-play: dynamic range off (saved)", 5000, screen)) << screen;
    EXPECT_TRUE(tmux.WaitUntil(
        [](const std::string &s) {
            return s.find(" / 0:15.0  vol 0 dB") != std::string::npos &&
                   s.find("  drc ") == std::string::npos;
        },
        5000, screen))
        << screen;
    ASSERT_TRUE(tmux.Keys({"d", "h"}));
    EXPECT_TRUE(tmux.WaitFor("d dynamic range: off, line, heavy (saved)", 5000, screen)) << screen;

    // Narrow, the status line is cut to the width: the name gives way, then the end of the
    // line; the mode is still there.
    ASSERT_TRUE(tmux.Resize(30));
    EXPECT_TRUE(tmux.WaitUntil(
        [](const std::string &s) {
            std::istringstream lines(s);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("0:0", 0) == 0 && line.find("/ 0:15.0  drc line") != std::string::npos &&
                    line.size() < 30)
                    return true;
            return false;
        },
        5000, screen))
        << screen;

    ASSERT_TRUE(tmux.Resize(110));
    ASSERT_TRUE(tmux.Keys({"q"}));
    ASSERT_TRUE(tmux.WaitFor("exit=0", 3000, screen)) << screen;
    EXPECT_EQ(saved_field(dir, 28), 1) << "line saved";
    EXPECT_EQ(saved_field(dir, 44), 0) << "the run's fold-down is not saved";
    EXPECT_EQ(saved_gain_level(dir), 0);
}

TEST_F(SoundServer, StatusLineFitsANarrowTerminal)
{
    // 40 columns: the line, longer than that, is cut to fit and redrawn in place, not
    // printed again on every redraw; a resize draws it again to the new width.
    if (system("tmux -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    std::string file = dir + "/a-rather-long-file-name-for-a-narrow-terminal.ac3";
    ASSERT_TRUE(shell::copy_file(long_stream(5), file));
    TmuxSession tmux(dir, env);
    ASSERT_TRUE(tmux.Start(sig::shell_quote(kPlayer) + " --device pulse " + sig::shell_quote(file), 40, 30));
    std::string screen;
    ASSERT_TRUE(tmux.WaitFor(" / 0:15.0  vol 0 dB", 5000, screen)) << screen;
    sleep_ms(2000);  // some 20 redraws
    screen = tmux.Screen();
    std::istringstream lines(screen);
    std::string line;
    int shown = 0;
    while (std::getline(lines, line)) {
        EXPECT_LT(line.size(), 40u) << line;
        if (line.find(" / 0:15.0") != std::string::npos) {
            shown++;
            EXPECT_EQ(line.rfind("...", 0), 0u) << "the name gives way first: " << line;
            EXPECT_NE(line.find(".ac3  0:0"), std::string::npos) << "its end is kept: " << line;
        }
    }
    EXPECT_EQ(shown, 1) << screen;

    ASSERT_TRUE(tmux.Resize(100));
    EXPECT_TRUE(tmux.WaitFor("a-rather-long-file-name-for-a-narrow-terminal.ac3  ", 5000, screen)) << screen;
    ASSERT_TRUE(tmux.Keys({"q"}));
    ASSERT_TRUE(tmux.WaitFor("exit=0", 3000, screen)) << screen;
}

TEST_F(SoundServer, TrackKeySwitchesToTheNextTrack)
{
    if (system("tmux -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    TmuxSession tmux(dir, env);
    std::string file = shell::fixture("vob_two.vob");  // 0x80 (2/0) and 0x81 (1/0), 1.6 s
    ASSERT_TRUE(tmux.Start(sig::shell_quote(kPlayer) + " --device pulse " + sig::shell_quote(file)));
    std::string screen;
    ASSERT_TRUE(tmux.WaitFor("track 1/2  vol 0 dB", 3000, screen)) << screen;
    ASSERT_TRUE(tmux.Keys({"t"}));
    ASSERT_TRUE(tmux.WaitFor("exit=0", 5000, screen)) << screen;
    EXPECT_NE(screen.find("sorvil-play: track 2 of 2 (0x81)"), std::string::npos) << screen;
    // The status line, drawn again below the message, ends on the second track.
    EXPECT_NE(screen.find("track 2/2  vol 0 dB"), std::string::npos) << screen;
    printf("%s", screen.substr(0, screen.find("exit=")).c_str());
}

TEST_F(SoundServer, PageKeysGoFromChapterToChapterOfADisc)
{
    if (system("tmux -V >/dev/null 2>&1") != 0 || system("command -v dvdauthor >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux or dvdauthor is not installed (scripts/install-deps.sh installs them)";
    // A 12 s title in chapters of 3 s, tracks en and fr (tests/make_test_disc.sh).
    ASSERT_EQ(0, system(("sh " + sig::shell_quote(std::string(SORVIL_FIXTURES) + "/../make_test_disc.sh") +
                         " " + sig::shell_quote(dir + "/disc"))
                            .c_str()));
    TmuxSession tmux(dir, env);
    ASSERT_TRUE(
        tmux.Start(sig::shell_quote(kPlayer) + " --device pulse " + sig::shell_quote(dir + "/disc/DVD")));
    std::string screen;
    ASSERT_TRUE(tmux.WaitFor("chapter 1/4  vol 0 dB", 5000, screen)) << screen;
    ASSERT_TRUE(tmux.Keys({"NPage"}));
    ASSERT_TRUE(tmux.WaitFor("sorvil-play: chapter 2 of 4", 3000, screen)) << screen;
    ASSERT_TRUE(tmux.Keys({"NPage"}));
    ASSERT_TRUE(tmux.WaitFor("sorvil-play: chapter 3 of 4", 3000, screen)) << screen;
    ASSERT_TRUE(tmux.WaitFor("chapter 3/4  vol 0 dB", 3000, screen)) << screen;
    // Just after its start: Page Up goes to the chapter before.
    ASSERT_TRUE(tmux.Keys({"PPage"}));
    ASSERT_TRUE(tmux.WaitFor("sorvil-play: chapter 2 of 4", 3000, screen)) << screen;
    ASSERT_TRUE(tmux.Keys({"t"}));
    ASSERT_TRUE(tmux.WaitFor("sorvil-play: track 2 of 2 (0x81, fr)", 3000, screen)) << screen;
    ASSERT_TRUE(tmux.Keys({"q"}));
    ASSERT_TRUE(tmux.WaitFor("exit=0", 5000, screen)) << screen;
    printf("%s", screen.substr(0, screen.find("exit=")).c_str());
}

TEST_F(SoundServer, CtrlCRestoresTheTerminal)
{
    if (system("tmux -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    std::string file = long_stream(5);
    TmuxSession tmux(dir, env);
    ASSERT_TRUE(tmux.Start(sig::shell_quote(kPlayer) + " --device pulse " + sig::shell_quote(file)));
    std::string screen;
    ASSERT_TRUE(tmux.WaitFor(" / 0:15.0  vol 0 dB", 5000, screen)) << screen;
    ASSERT_TRUE(tmux.Keys({"Space"}));  // while paused, too
    ASSERT_TRUE(tmux.WaitFor("[paused]", 5000, screen)) << screen;
    ASSERT_TRUE(tmux.Keys({"C-c"}));
    ASSERT_TRUE(tmux.WaitFor("exit=130", 3000, screen)) << screen;
    ASSERT_TRUE(tmux.WaitFor("icanon", 3000, screen)) << screen;
    EXPECT_NE(screen.find(" icanon"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" echo "), std::string::npos) << screen;
}

}  // namespace
