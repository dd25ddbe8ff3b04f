// The containers AC-3 frames are read from, and the one set of calls through which the driver
// and the playback reach a demultiplexed stream, whatever its container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct ps_track_info;

// g_fUseDemuxer holds one of these: 0 reads the file's bytes (or its wrapping) as the stream.
enum input_kind : int32_t {
    INPUT_RAW = 0,
    INPUT_PROGRAM_STREAM = 1,    // MPEG-2 and MPEG-1 program streams, DVD titles
    INPUT_TRANSPORT_STREAM = 2,  // MPEG transport streams: 188-byte packets, or 192 (M2TS)
    INPUT_MATROSKA = 3,          // Matroska and WebM
};

// A demultiplexer beside the program stream parser. Each call means what the demux_ call of
// the same name in program_stream.h means; the track ids of ps_track_info are the container's
// own (a PID, a track number), and its lang the container's language code.
struct demux_ops {
    // As demux_ac3: appends to g_ac3demuxQ. A null file closes the stream; its track list
    // stays readable until the next stream is opened.
    int32_t (*read)(FILE *file);
    int32_t (*track_count)();
    bool (*track_at)(int32_t index, ps_track_info *out);
    int32_t (*selected_track)();
    bool (*select_track)(int32_t index);
    void (*default_track)();
    int32_t (*length_ms)(int32_t bit_rate, bool *by_stamps);
    bool (*find_time)(int64_t ticks, int64_t *pos, int64_t *found);
    bool (*restart_at)(int64_t pos);
    // The container's name as --info gives it, of the stream opened last ("mpeg-ts", "m2ts").
    const char *(*name)();
};

// The reader of a kind; null for the raw input and the program stream (its calls are the
// demux_ ones themselves), and for a container this build cannot read.
const demux_ops *demux_ops_for(int32_t kind);

// How many bytes of a file's head input_kind_of_head wants to see.
constexpr int32_t kContainerHeadBytes = 1024;

// The container the first n bytes of the file at path show; a name decides only when the
// bytes start with neither an AC-3 sync word nor a container's own signature.
input_kind input_kind_of_head(const unsigned char *head, size_t n, const char *path);
