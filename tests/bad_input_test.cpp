// Damaged and hostile files through the plug-in as the media player drives it (NewPlugin,
// InitPlaying, GetAudio to the end, CleanupPlaying): each one either fails to open with a
// message or plays to its end, also when the host seeks in it, and a damaged stream yields
// about as many buffers as its intact twin, because damage costs the frames it hits and not
// the rest of the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "decoder/output_frame.h"
#include "support/plugin_host.h"

namespace {

constexpr double kDamagedRatio = 0.8;  // buffers of a damaged stream / buffers of its twin

const char kSurround[] = "sample_5_1.ac3";  // 94 frames of 1792 bytes, 3/2 with LFE
constexpr size_t kSurroundFrameBytes = 1792;
const char kProgram[] = "vob_big.vob";  // 168 AC-3 packets, 188 frames of 1792 bytes
constexpr size_t kProgramFrameBytes = 1792;

enum class Expect { Refused, Plays, Either };

struct Case {
    std::string name;
    // Makes the input in the given folder and returns its path.
    std::function<std::string(const std::string &dir)> make;
    Expect expect;
    int twin = -1;  // buffers of the intact twin, when there is one
    bool needs_non_root = false;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::vector<unsigned char> fixture_bytes(const char *name)
{
    std::vector<unsigned char> data;
    EXPECT_TRUE(shell::read_file(shell::fixture(name), data)) << name;
    return data;
}

std::string write_bytes(const std::string &path, const std::vector<unsigned char> &data)
{
    EXPECT_TRUE(shell::write_file(path, data)) << path;
    return path;
}

// AC-3 payload bytes of the selected packets (private stream 1, substream 0x80) that lie
// wholly in the first n bytes of a well-formed program stream.
size_t ac3_bytes_in_prefix(const std::vector<unsigned char> &d, size_t n)
{
    size_t pos = 0, bytes = 0;
    while (pos + 6 <= n && d[pos] == 0 && d[pos + 1] == 0 && d[pos + 2] == 1) {
        unsigned id = d[pos + 3];
        if (id == 0xBA) {
            pos += 14 + (d[pos + 13] & 7);
        } else if (id == 0xB9) {
            pos += 4;
        } else {
            size_t length = size_t(d[pos + 4]) << 8 | d[pos + 5];
            size_t end = pos + 6 + length;
            if (end > n)
                break;
            if (id == 0xBD) {
                size_t header = d[pos + 8];
                if (d[pos + 9 + header] == 0x80)
                    bytes += length - header - 7;
            }
            pos = end;
        }
    }
    return bytes;
}

std::vector<unsigned char> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> out(n);
    for (auto &b : out)
        b = static_cast<unsigned char>(gen());
    return out;
}

// Opens a FIFO for writing as soon as a reader has it open, writes some stream bytes and
// closes; gives up when told to stop. Never blocks: the open does not wait for a reader.
class FifoWriter {
public:
    explicit FifoWriter(const std::string &path)
        : fThread([this, path] {
              std::vector<unsigned char> data = fixture_bytes(kSurround);
              data.resize(16384);
              while (!fStop) {
                  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
                  if (fd >= 0) {
                      fConnected = true;
                      ssize_t n = write(fd, data.data(), data.size());
                      (void)n;
                      close(fd);
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~FifoWriter()
    {
        fStop = true;
        fThread.join();
    }
    bool Connected() const { return fConnected; }

private:
    std::atomic<bool> fStop{false};
    std::atomic<bool> fConnected{false};
    std::thread fThread;
};

std::vector<Case> cases()
{
    std::vector<Case> all;
    auto refused = [&](const std::string &name, std::function<std::string(const std::string &)> make,
                       bool needs_non_root = false) {
        all.push_back({name, make, Expect::Refused, -1, needs_non_root});
    };

    refused("empty_file", [](const std::string &dir) { return write_bytes(dir + "/empty.ac3", {}); });
    refused("directory", [](const std::string &dir) {
        std::string path = dir + "/folder.ac3";
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
        return path;
    });
    // Opening a FIFO for reading waits for a writer: the plug-in refuses every file that is
    // not a regular one before it opens anything, whether a writer comes or not.
    refused("fifo_without_writer", [](const std::string &dir) {
        std::string path = dir + "/fifo.ac3";
        EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
        return path;
    });
    refused("fifo_with_writer", [](const std::string &dir) {
        std::string path = dir + "/fifo.vob";
        EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
        return path;
    });
    refused("endless_device", [](const std::string &) { return std::string("/dev/zero"); });
    refused(
        "unreadable_file",
        [](const std::string &dir) {
            std::string path = dir + "/locked.ac3";
            write_bytes(path, fixture_bytes(kSurround));
            EXPECT_EQ(chmod(path.c_str(), 0), 0);
            return path;
        },
        true);
    refused("missing_file", [](const std::string &dir) { return dir + "/missing.ac3"; });

    // Cut anywhere: the complete frames play, and a frame cut short may add one buffer.
    for (size_t cut : {4, 7, 100, 1791, 1792, 1793, 1800, 3584, 5000, 84224, 100001, 168447}) {
        all.push_back({"surround_cut_at_" + std::to_string(cut),
                       [cut](const std::string &dir) {
                           std::vector<unsigned char> d = fixture_bytes(kSurround);
                           d.resize(cut);
                           return write_bytes(dir + "/cut.ac3", d);
                       },
                       cut < kSurroundFrameBytes ? Expect::Either : Expect::Plays,
                       int(cut / kSurroundFrameBytes)});
    }
    for (size_t cut : {4, 14, 2048, 4200, 6200, 60000, 200000, 600001, 1000000, 1222655}) {
        const std::vector<unsigned char> whole = fixture_bytes(kProgram);
        int twin = int(ac3_bytes_in_prefix(whole, cut) / kProgramFrameBytes);
        all.push_back({"program_stream_cut_at_" + std::to_string(cut),
                       [cut](const std::string &dir) {
                           std::vector<unsigned char> d = fixture_bytes(kProgram);
                           d.resize(cut);
                           return write_bytes(dir + "/cut.vob", d);
                       },
                       twin > 0 ? Expect::Plays : Expect::Either, twin});
    }

    all.push_back(
        {"random_bytes",
         [](const std::string &dir) { return write_bytes(dir + "/random.ac3", random_bytes(65536, 1)); },
         Expect::Either});
    all.push_back(
        {"random_bytes_named_vob",
         [](const std::string &dir) { return write_bytes(dir + "/random.vob", random_bytes(65536, 2)); },
         Expect::Either});
    all.push_back({"random_bytes_after_a_valid_header",
                   [](const std::string &dir) {
                       std::vector<unsigned char> d = fixture_bytes(kSurround);
                       d.resize(16);
                       std::vector<unsigned char> junk = random_bytes(65536, 3);
                       d.insert(d.end(), junk.begin(), junk.end());
                       return write_bytes(dir + "/header_then_junk.ac3", d);
                   },
                   Expect::Either});
    all.push_back({"random_bytes_after_a_pack_start_code",
                   [](const std::string &dir) {
                       std::vector<unsigned char> d = {0x00, 0x00, 0x01, 0xBA};
                       std::vector<unsigned char> junk = random_bytes(65536, 4);
                       d.insert(d.end(), junk.begin(), junk.end());
                       return write_bytes(dir + "/pack_then_junk.vob", d);
                   },
                   Expect::Either});
    all.push_back({"surround_with_a_bit_flipped_every_300_bytes",
                   [](const std::string &dir) {
                       std::vector<unsigned char> d = fixture_bytes(kSurround);
                       for (size_t i = 150, k = 0; i < d.size(); i += 300, k++)
                           d[i] ^= static_cast<unsigned char>(1u << (k % 8));
                       return write_bytes(dir + "/flipped.ac3", d);
                   },
                   // Every frame fails its check: concealed silence is no audio, nothing plays.
                   Expect::Plays, 0});
    // About one per pack.
    all.push_back({"program_stream_with_a_bit_flipped_every_2000_bytes",
                   [](const std::string &dir) {
                       std::vector<unsigned char> d = fixture_bytes(kProgram);
                       for (size_t i = 1000, k = 0; i < d.size(); i += 2000, k++)
                           d[i] ^= static_cast<unsigned char>(1u << (k % 8));
                       return write_bytes(dir + "/flipped.vob", d);
                   },
                   Expect::Plays, 188});
    // Every tenth packet's length is wrong: zero, a few bytes, past the packet's end, or
    // the largest the field holds.
    all.push_back({"program_stream_with_corrupt_packet_lengths",
                   [](const std::string &dir) {
                       std::vector<unsigned char> d = fixture_bytes(kProgram);
                       static const int kWrong[4] = {0, 3, -1, 0xFFFF};
                       size_t pos = 0;
                       int packet = 0;
                       while (pos + 6 <= d.size() && d[pos] == 0 && d[pos + 1] == 0 && d[pos + 2] == 1) {
                           unsigned id = d[pos + 3];
                           if (id == 0xBA) {
                               pos += 14 + (d[pos + 13] & 7);
                               continue;
                           }
                           size_t length = size_t(d[pos + 4]) << 8 | d[pos + 5];
                           if (packet % 10 == 9) {
                               int wrong = kWrong[(packet / 10) % 4];
                               size_t value = wrong < 0 ? length + 40 : size_t(wrong);
                               d[pos + 4] = static_cast<unsigned char>(value >> 8);
                               d[pos + 5] = static_cast<unsigned char>(value);
                           }
                           packet++;
                           pos += 6 + length;
                       }
                       return write_bytes(dir + "/bad_lengths.vob", d);
                   },
                   Expect::Plays, 188});
    // A stream followed by a hole of 4 GiB: it plays its frames and then has to get through
    // the zeros to the end of the file.
    all.push_back({"surround_then_4_gib_of_zeros",
                   [](const std::string &dir) {
                       std::string path = write_bytes(dir + "/sparse.ac3", fixture_bytes(kSurround));
                       EXPECT_EQ(truncate(path.c_str(), off_t(4) << 30), 0);
                       return path;
                   },
                   Expect::Plays, 94});
    return all;
}

struct Outcome {
    bool opened = false;
    int buffers = 0;
    int last = 0;  // the last GetAudio result
    std::string err;
};

class BadInput : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { ASSERT_NE(plugin.get(), nullptr) << plugin.Error(); }

    // Plays the file to its end the way the media player does.
    Outcome Play(const std::string &path)
    {
        Outcome o;
        PlayerInfoStruct info;
        memset(&info, 0, sizeof info);
        testing::internal::CaptureStderr();
        o.opened = plugin->InitPlaying(path.c_str(), &info);
        if (o.opened) {
            // Far more than any fixture holds: a stream that never ends fails here.
            for (int i = 0; i < 100000; i++) {
                char *buffer = nullptr;
                o.last = plugin->GetAudio(&buffer, kFrameBytes);
                if (o.last != kFrameBytes)
                    break;
                o.buffers++;
            }
            plugin->CleanupPlaying();
        }
        o.err = testing::internal::GetCapturedStderr();
        return o;
    }

    // Plays again, jumping to the middle after two buffers and back to the start five
    // buffers later; returns the last GetAudio result, which must be the end.
    int PlayWithSeeks(const std::string &path)
    {
        PlayerInfoStruct info;
        memset(&info, 0, sizeof info);
        testing::internal::CaptureStderr();
        int last = -2;
        if (plugin->InitPlaying(path.c_str(), &info)) {
            for (int i = 0; i < 100000; i++) {
                if (i == 2)
                    plugin->JumpTo(info.SongLength / 2);
                if (i == 7)
                    plugin->JumpTo(0);
                char *buffer = nullptr;
                last = plugin->GetAudio(&buffer, kFrameBytes);
                if (last != kFrameBytes)
                    break;
            }
            plugin->CleanupPlaying();
        }
        testing::internal::GetCapturedStderr();
        return last;
    }

    shell::LoadedPlugin plugin;
};

TEST_P(BadInput, OpensWithAMessageOrPlaysToItsEnd)
{
    const Case &c = GetParam();
    if (c.needs_non_root && geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    std::string dir = shell::make_temp_dir("bad-input");
    ASSERT_FALSE(dir.empty());
    std::string path = c.make(dir);

    shell::Watchdog watchdog(120, c.name.c_str());
    Outcome o;
    if (c.name == "fifo_with_writer") {
        FifoWriter writer(path);
        o = Play(path);
        EXPECT_FALSE(writer.Connected()) << "the plug-in opened the FIFO";
    } else {
        o = Play(path);
    }

    if (c.expect == Expect::Refused) {
        EXPECT_FALSE(o.opened) << "played " << o.buffers << " buffers";
    }
    if (c.expect == Expect::Plays) {
        EXPECT_TRUE(o.opened) << o.err;
    }
    if (!o.opened) {
        EXPECT_NE(o.err.find(path), std::string::npos) << "no message names the file: " << o.err;
    } else {
        EXPECT_EQ(o.last, 0) << "GetAudio ends with 0 at the end of the stream, after " << o.buffers;
    }
    if (o.opened && c.twin >= 0) {
        EXPECT_GE(o.buffers, kDamagedRatio * c.twin) << "its intact twin gives " << c.twin;
        EXPECT_LE(o.buffers, c.twin + 1) << "its intact twin gives " << c.twin;
    }
    if (o.opened) {
        EXPECT_EQ(PlayWithSeeks(path), 0) << "a play with seeks ends like any other";
    }
    RecordProperty("buffers", o.buffers);
    printf("%s: %s, %d buffers (twin %d)\n", c.name.c_str(), o.opened ? "played" : "refused", o.buffers,
           c.twin);

    if (path.compare(0, dir.size() + 1, dir + "/") == 0) {  // not /dev/zero
        chmod(path.c_str(), 0644);
        unlink(path.c_str());
        rmdir(path.c_str());
    }
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &test) { return test.param.name; });

}  // namespace
