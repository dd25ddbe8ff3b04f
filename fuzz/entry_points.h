// What the fuzz targets do with one input, shared with the regression test that replays the
// inputs they found: the bytes go to a file, and the file goes through the same calls the
// plug-in makes (OpenAc3, DecodeAc3 until the stream ends, CloseAc3), or through the
// settings record's load and save.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "decoder/driver.h"
#include "demux/dvd_title.h"
#include "demux/program_stream.h"
#include "demux/ps_scan.h"
#include "output/listening.h"
#include "settings/preferences.h"

namespace fuzz_entry {

// A private folder under $TMPDIR (or /tmp) for the files of one input, removed with them
// when the input is done: libFuzzer ends its processes without running exit handlers.
class Scratch {
public:
    Scratch()
    {
        const char *tmp = getenv("TMPDIR");
        fDir = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/sorvil-fuzz-XXXXXX";
        if (!mkdtemp(&fDir[0]))
            abort();
    }
    ~Scratch()
    {
        nftw(
            fDir.c_str(),
            [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 8,
            FTW_DEPTH | FTW_PHYS);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    const std::string &Dir() const { return fDir; }

    std::string Write(const std::string &name, const uint8_t *data, size_t size) const
    {
        std::string path = fDir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        if (!f)
            abort();
        if (size && fwrite(data, 1, size, f) != size)
            abort();
        fclose(f);
        return path;
    }

private:
    std::string fDir;
};

// Decodes the stream at path to its end; returns the number of frames handed out.
inline int decode_file(const std::string &path)
{
    alignas(16) static char out[kFrameBytes];
    int frames = 0;
    if (OpenAc3(path.c_str())) {
        while (DecodeAc3(out) == 0)
            frames++;
    }
    CloseAc3();
    return frames;
}

// A raw AC-3 stream (one that starts with a pack start code takes the demultiplexer's path,
// as it would in the plug-in).
// The listening controls vary with the input's length, so that every mode meets damaged
// words; they change which samples come out, never which frames.
inline int raw_ac3(const uint8_t *data, size_t size)
{
    Scratch scratch;
    listening_s l;
    l.drc = drc_mode(size % 3);
    l.drc_cut = int32_t(size % 101);
    l.drc_boost = int32_t(100 - size % 101);
    l.dialogue_level = size % 5 == 0 ? 0 : -1 - int32_t(size % 31);
    l.fold = fold_down(size / 3 % 4);
    l.dual = dual_mono(size / 12 % 3);
    set_listening(l);
    const int frames = decode_file(scratch.Write("input.ac3", data, size));
    set_listening(listening_s());
    return frames;
}

// Plays the stream at path to a few frames, then, when before_seek (which may choose another
// track) says so, on from the middle of its length, as a switch of tracks and a seek do; then
// to its end. Returns the number of frames handed out.
inline int play_then_seek(const std::string &path, bool (*before_seek)())
{
    alignas(16) static char out[kFrameBytes];
    int frames = 0;
    if (OpenAc3(path.c_str())) {
        int32_t length = demux_length_ms(BitRate);
        while (frames < 4 && DecodeAc3(out) == 0)
            frames++;
        int64_t pos, found;
        if (bs && before_seek() && demux_find_time(int64_t(length) * 45, &pos, &found)) {
            if (demux_restart_at(pos))
                Ac3InputMoved();
        }
        while (bs && DecodeAc3(out) == 0)
            frames++;
    }
    CloseAc3();
    demux_default_track();
    return frames;
}

// A program stream: the name sends every input through the demultiplexer. Its length is
// read from its time stamps, and after a few frames it is played on from the middle of that
// length, as a seek does.
inline int program_stream(const uint8_t *data, size_t size)
{
    Scratch scratch;
    return play_then_seek(scratch.Write("input.vob", data, size), [] { return true; });
}

// A transport stream: known by its packets, whatever its name. Its length is read from its
// time stamps; after a few frames its last track plays on from the middle of that length, as
// a switch of track does.
inline int transport_stream(const uint8_t *data, size_t size)
{
    Scratch scratch;
    return play_then_seek(scratch.Write("input.ts", data, size),
                          [] { return demux_select_track(demux_track_count() - 1); });
}

// A Matroska file: the name sends it to the Matroska reader whatever its head. It plays its
// first track to a few frames, then its second (if any) from the middle of its length, as a
// switch of tracks and a seek do.
inline int matroska(const uint8_t *data, size_t size)
{
    Scratch scratch;
    return play_then_seek(scratch.Write("input.mka", data, size), [] {
        ps_track_info track;
        for (int32_t i = 0; i < demux_track_count(); ++i)
            demux_track_at(i, &track);
        if (demux_track_count() > 1)
            demux_select_track(1);
        return true;
    });
}

// A disc: the input holds VIDEO_TS.IFO, VTS_01_0.IFO and VTS_01_1.VOB, each after its size
// (4 bytes, little-endian; the last file takes what is left). The folder plays as a disc does:
// its titles are read from the IFO files, and the longest plays; then title 2 from its
// second chapter, as --title and --chapter ask.
inline int dvd_disc(const uint8_t *data, size_t size)
{
    Scratch scratch;
    const char *const names[] = {"VIDEO_TS.IFO", "VTS_01_0.IFO", "VTS_01_1.VOB"};
    if (mkdir((scratch.Dir() + "/VIDEO_TS").c_str(), 0700) != 0)
        abort();
    for (int i = 0; i < 3; ++i) {
        size_t n = size;
        if (i < 2) {
            n = size < 4 ? 0 : size_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24);
            data += size < 4 ? size : 4;
            size -= size < 4 ? size : 4;
            if (n > size)
                n = size;
        }
        scratch.Write(std::string("VIDEO_TS/") + names[i], data, n);
        data += n;
        size -= n;
    }
    int frames = 0;
    dvd_request(0, 0);
    frames += decode_file(scratch.Dir());
    dvd_title_entry title;
    for (int32_t i = 0; i < dvd_title_count(); ++i)
        dvd_title_at(i, &title);
    dvd_request(2, 2);
    frames += decode_file(scratch.Dir());
    dvd_request(0, 0);
    return frames;
}

// Loads the input as a settings file, saves it into a folder not yet there, loads the saved
// file again: the second load must see what the first one held.
inline int preferences(const uint8_t *data, size_t size)
{
    Scratch scratch;
    std::string in = scratch.Write("input.preferences", data, size);
    std::string out = scratch.Dir() + "/saved/Tambry/InpPlugin_Sorvil.preferences";
    {
        Preferences loaded(in);
        loaded.PrefsDataFile = out;
        if (!loaded.Save())
            abort();
        Preferences again(out);
        if (again.reserved != loaded.reserved || again.gainlevel != loaded.gainlevel ||
            again.gain2level != loaded.gain2level || again.gaincenter != loaded.gaincenter ||
            again.gainrear != loaded.gainrear || again.gainlfe != loaded.gainlfe ||
            again.drcmode != loaded.drcmode || again.drccut != loaded.drccut ||
            again.drcboost != loaded.drcboost || again.dialoguelevel != loaded.dialoguelevel ||
            again.folddown != loaded.folddown || again.dualmono != loaded.dualmono)
            abort();
        // Whatever the file held, the listening controls are loaded in range.
        const listening_s l = saved_listening(loaded);
        if (int32_t(l.drc) != loaded.drcmode || l.drc_cut != loaded.drccut ||
            l.drc_boost != loaded.drcboost || l.dialogue_level != loaded.dialoguelevel ||
            int32_t(l.fold) != loaded.folddown || int32_t(l.dual) != loaded.dualmono)
            abort();
        // A change saved over the input itself keeps every other field as loaded.
        Preferences merged(in);
        merged.drcmode = (merged.drcmode + 1) % 3;
        if (!merged.Save())
            abort();
        Preferences after(in);
        if (after.drcmode != merged.drcmode || after.gainlevel != loaded.gainlevel ||
            after.gainlfe != loaded.gainlfe || after.drccut != loaded.drccut ||
            after.dialoguelevel != loaded.dialoguelevel || after.dualmono != loaded.dualmono)
            abort();
    }  // neither saves again on the way out: nothing changed since
    return 0;
}

}  // namespace fuzz_entry
