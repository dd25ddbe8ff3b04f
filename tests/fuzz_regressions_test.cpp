// Replays the inputs that once broke the decoder, the parser or the settings file
// (tests/fixtures/regress/, named <program>-<what they broke>) and the seed corpora
// (fuzz/corpus/<program>/) through the fuzz programs' entry points, in the normal build: each
// must run to its end. In the sanitizer build this also checks them for memory errors, leaks
// and undefined behaviour; scripts/fuzz-smoke.sh starts its runs from them too.
//
// The inputs, each small and made to reproduce one fault that was fixed:
//   raw_ac3-reserved-fscod, raw_ac3-frmsizecod-63: a header with a reserved sample rate or
//     frame size code before real frames, once taken for a frame;
//   raw_ac3-sync-word-at-the-end: a sync word in the last two bytes, found after the input
//     ended, which handed the previous frame out again;
//   raw_ac3-zero-run: 64 KiB of zeros between frames, once searched bit by bit;
//   raw_ac3-bit-flips: a 5.1 stream with a bit flipped every 300 bytes (exponents that
//     underflow, samples beyond any 16-bit value);
//   program_stream-damaged-pes-length: one packet length corrupted, which cost every pack
//     up to the next packet of the same stream rather than only the packet it hit;
//   program_stream-stray-bytes: junk between packs, with a start code of a reserved id in it;
//   program_stream-end-code-at-the-end: the end code in the last four bytes, missed when the
//     end of input was flagged with bytes still unread;
//   program_stream-header-overruns-packet: a packet header longer than its packet;
//   program_stream-pack-header-field: a flag program streams forbid, which ends the stream;
//   program_stream-oversized-packet: a 20000-byte payload, beyond the packet buffer;
//   program_stream-hex-odd-digit: a hex-text stream ending in a lone digit;
//   transport_stream-adaptation-field-overruns: adaptation fields that claim more bytes than
//     the packet holds; transport_stream-error-indicator: packets marked damaged, their
//     payload garbled; transport_stream-map-names-missing-pid: a map whose first AC-3 stream
//     has no packets; transport_stream-starts-mid-packet: a recording cut inside a packet;
//   matroska-empty-strip-settings: header stripping with no bytes to give back;
//   matroska-seek-id-past-its-seek: a SeekHead child sized past its parent, after which
//     libebml's tree held an element it had let go;
//   matroska-element-out-of-place: well-formed sizes, but an element where its parent has no
//     such child, which libebml's tree was left holding freed;
//   matroska-name-leaks-in-libebml: a track Name, whose read libebml leaks: not read;
//   prefs-three-byte-last-field: a short file whose last field has three of its four bytes,
//     which must not be read as a value.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/entry_points.h"
#include "support/plugin_host.h"

// As in the fuzz programs: libdvdread copes with a failed allocation of a damaged IFO's size.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}

namespace {

const std::string kRegress = std::string(SORVIL_FIXTURES) + "/regress";
const std::string kCorpus = std::string(SORVIL_FIXTURES) + "/../../fuzz/corpus";

typedef int (*entry_fn)(const uint8_t *, size_t);

struct Program {
    const char *name;  // the fuzz program, without "_fuzz"
    entry_fn entry;
};

const Program kPrograms[] = {
    {"raw_ac3", fuzz_entry::raw_ac3},
    {"program_stream", fuzz_entry::program_stream},
    {"transport_stream", fuzz_entry::transport_stream},
    {"matroska", fuzz_entry::matroska},
    {"prefs", fuzz_entry::preferences},
    {"dvd_disc", fuzz_entry::dvd_disc},
};

std::vector<std::string> files_in(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name[0] != '.' && name.compare(0, prefix.size(), prefix) == 0)
                names.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void replay(const Program &p, const std::vector<std::string> &files)
{
    for (const std::string &path : files) {
        std::vector<unsigned char> data;
        ASSERT_TRUE(shell::read_file(path, data)) << path;
        shell::Watchdog watchdog(60, path.c_str());
        testing::internal::CaptureStderr();
        p.entry(data.data(), data.size());
        testing::internal::GetCapturedStderr();
    }
}

TEST(FuzzRegressions, EveryFoundInputRunsToItsEnd)
{
    size_t replayed = 0;
    for (const Program &p : kPrograms) {
        std::vector<std::string> files = files_in(kRegress, std::string(p.name) + "-");
        EXPECT_FALSE(files.empty()) << "no inputs for " << p.name << " in " << kRegress;
        replay(p, files);
        replayed += files.size();
    }
    // Any file there that names no program would be skipped silently.
    EXPECT_EQ(replayed, files_in(kRegress, "").size());
}

TEST(FuzzRegressions, SeedCorporaRunToTheirEnd)
{
    for (const Program &p : kPrograms) {
        std::vector<std::string> files = files_in(kCorpus + "/" + p.name + "_fuzz", "");
        EXPECT_FALSE(files.empty()) << p.name;
        replay(p, files);
    }
}

// The seeds are real streams: the entry points decode them, not just open them.
TEST(FuzzRegressions, SeedStreamsDecodeToFrames)
{
    std::vector<unsigned char> raw, ps;
    ASSERT_TRUE(shell::read_file(kCorpus + "/raw_ac3_fuzz/a3_2_lfe_48k_448-2frames.ac3", raw));
    ASSERT_TRUE(shell::read_file(kCorpus + "/program_stream_fuzz/vob_tiny.vob", ps));
    testing::internal::CaptureStderr();
    int raw_frames = fuzz_entry::raw_ac3(raw.data(), raw.size());
    int ps_frames = fuzz_entry::program_stream(ps.data(), ps.size());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(raw_frames, 2);
    // One packet of 1536 bytes: four frames of 384, and all four again after the seek to the
    // middle of its 128 ms, which goes back to the one packet's start.
    EXPECT_EQ(ps_frames, 4 + 4);
}

}  // namespace
