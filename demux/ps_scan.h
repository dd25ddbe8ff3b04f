// Reads a program stream's time stamps and AC-3 tracks from its bytes, without the
// streaming parser: the tracks in the first mebibyte, the length from the first and last
// time stamps of a track, and the pack where a given time begins. Files are read with
// pread, so the streaming parser's position is left alone.
#pragma once

#include <cstdint>

constexpr int32_t kPsFirstAc3 = 0x80;  // AC-3 substreams of private stream 1: 0x80..0x87
constexpr int32_t kPsLastAc3 = 0x87;
constexpr int32_t kPsMaxTracks = kPsLastAc3 - kPsFirstAc3 + 1;
constexpr int64_t kPsNoTime = -1;  // a time stamp that is not there
constexpr int32_t kPsHeadScan = 1 << 20;

// 5 bytes of a PTS or DTS field (both MPEG-1 and MPEG-2 forms): 33 bits at 90 kHz.
int64_t ps_time_stamp(const unsigned char *p);

// The AC-3 frame header at p (n bytes): channel mode, rate, bit rate, langcod.
struct ps_frame_header {
    int32_t acmod;
    int32_t lfeon;
    int32_t sample_rate;  // Hz
    int32_t bit_rate;     // kbit/s
    int32_t langcod;      // -1 when the frame carries none
};
bool ps_read_frame_header(const unsigned char *p, int32_t n, ps_frame_header *out);

struct ps_track_info {
    int32_t id;  // substream
    bool have_header;
    ps_frame_header header;
    int64_t first_pts;  // of its first packet that carries one; kPsNoTime when none was seen
    char lang[4];       // the container's language code ("eng"), "" when it gives none
};

// A private stream 1 packet of an AC-3 substream, as a walk meets it.
struct ps_audio_packet {
    int64_t pack_pos;  // file position of the pack that holds it; -1 before the first pack
    int64_t pack_scr;  // that pack's system clock reference, 90 kHz
    int32_t sub;
    int64_t pts;                // kPsNoTime when the packet carries none
    const unsigned char *data;  // after the 4-byte substream header
    int32_t size;
    int32_t first_unit;  // offset in data of the first frame that starts in it; -1 when none
};

// Called for each AC-3 packet; false stops the walk.
typedef bool (*ps_packet_fn)(const ps_audio_packet &packet, void *user);

struct ps_walk_result {
    int64_t first_pack_pos, first_scr;  // -1 when no pack was met
    int64_t last_pack_pos, last_scr;
    int32_t mux_rate;  // of the last pack, in 50 bytes/s; 0 when none
};

// Walks the packs of buf (n bytes, at file position base) from the first pack start code in
// it to the last unit that lies wholly inside it; a unit it cannot read makes it search for
// the next pack start code.
ps_walk_result ps_walk(const unsigned char *buf, int32_t n, int64_t base, ps_packet_fn fn, void *user);

// Where the scans read: a file descriptor, with pread, or a reader of the stream's own (a
// disc's title, whose bytes lie in several files); read fills all n bytes or fails.
struct ps_source {
    int fd = -1;
    bool (*read)(void *user, unsigned char *buf, int32_t n, int64_t pos) = nullptr;
    void *user = nullptr;
};

// A buffer of a file's bytes for one reader's scans, grown as they ask and kept for the life of
// the image: its probes run on the decode thread, one at a time, and its head scan at the start
// of a play.
struct ps_scan_area {
    unsigned char *data = nullptr;
    int32_t size = 0;
    ps_scan_area() = default;
    ps_scan_area(const ps_scan_area &) = delete;
    ps_scan_area &operator=(const ps_scan_area &) = delete;
    ~ps_scan_area();
    unsigned char *get(int32_t n);  // null when it cannot grow to n bytes
};

// Reads n bytes at pos of src (a file of size bytes; fewer at its end) into area; null when
// pos lies past the end or the read fails. *n: the bytes read.
const unsigned char *ps_read_chunk(const ps_source &src, ps_scan_area &area, int64_t size, int64_t pos,
                                   int32_t *n);

// What the first mebibyte of a file holds.
struct ps_layout {
    int64_t size;
    int32_t count;  // tracks, in substream order
    ps_track_info tracks[kPsMaxTracks];
    ps_walk_result head;
};

// False when the first mebibyte cannot be read. A file with no track gives count 0.
bool ps_scan_head(const ps_source &src, int64_t size, ps_layout *out);

// Adds a track met later in the stream; keeps the substream order. Returns its index.
int32_t ps_add_track(ps_layout *layout, int32_t id);

// The length of the stream as the track with the given index plays it, in ms; 0 when it
// cannot be told. bit_rate (kbit/s) times the bytes after the last time stamp. *by_stamps
// tells whether the time stamps gave it (else the packs' clock or declared rate did, and the
// time stamps are no guide for a seek either).
int32_t ps_length_ms(const ps_source &src, const ps_layout &layout, int32_t track, int32_t bit_rate,
                     bool *by_stamps);

// The place to start playing the track at a time: the pack that holds the track's first
// packet whose time stamp is at most pts (90 kHz) and close to it, found by a few steps of
// interpolation and bisection on probed packs. Its time stamp goes to *found.
bool ps_find_time(const ps_source &src, const ps_layout &layout, int32_t track, int64_t pts, int64_t *pos,
                  int64_t *found);
