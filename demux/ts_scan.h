// Transport stream packets, their tables and their PES headers, and the scans that read a
// transport stream's tracks and time stamps with pread, apart from the streaming reader.
#pragma once

#include <cstdint>

#include "demux/ps_scan.h"

constexpr int32_t kTsPacket = 188;
constexpr int32_t kM2tsPacket = 192;  // a 4-byte arrival time code, then the packet
constexpr int32_t kTsMaxTracks = 16;
constexpr int32_t kTsMaxPrograms = 16;
constexpr int32_t kTsHeadScan = 4 << 20;
constexpr int32_t kTsNullPid = 0x1FFF;

// The packet grid of a file: units of `stride` bytes, the sync byte `lead` bytes into each.
struct ts_grid {
    int32_t stride;  // 188, or 192 for M2TS; 0 when no grid was found
    int32_t lead;    // 0, or 4 for M2TS
    int64_t first;   // file position of the first whole unit
};

// Finds the grid in buf (n bytes at file position base): the first offset from which the sync
// bytes of several units in a row are in place (of as many as the bytes hold, at least one).
// Stray bytes before the first packet are passed over while several packets fit after them.
ts_grid ts_find_grid(const unsigned char *buf, int32_t n, int64_t base);
// The first unit start at or after pos.
int64_t ts_align(const ts_grid &grid, int64_t pos);

// One packet's header. The payload lies wholly inside the packet.
struct ts_packet {
    int32_t pid;
    int32_t cc;  // continuity counter
    bool error;  // transport error indicator: the packet was damaged in reception
    bool start;  // payload unit start
    bool scrambled;
    bool discontinuity;  // the adaptation field says the counter or the clock jumps here
    const unsigned char *payload;
    int32_t size;  // 0 when the packet carries none
};

// p: the packet's 188 bytes. False when they are no packet (no sync byte, an adaptation field
// longer than the packet).
bool ts_read_packet(const unsigned char *p, ts_packet *out);

// A PES header at the start of a packet's payload (p, n bytes): its size and time stamp.
// -1 when it is not whole there or is malformed.
int32_t ts_read_pes_header(const unsigned char *p, int32_t n, int64_t *pts);

// The offset of the first plausible AC-3 sync word in p[0..n): 0x0B77 with a valid rate and
// frame size when those bytes are there. -1 when there is none.
int32_t ts_find_frame_start(const unsigned char *p, int32_t n);

// The MPEG-2 CRC of the tables: over a whole section, its CRC included, it is 0.
uint32_t ts_crc32(const unsigned char *p, int32_t n);

// An AC-3 elementary stream of a program's map.
struct ts_es {
    int32_t pid;
    char lang[4];
};

// A program map: its AC-3 streams, in the order it lists them.
struct ts_program {
    int32_t number;
    int32_t pmt_pid;
    int32_t version;  // -1 before its map was read
    uint32_t crc;
    int32_t count;
    ts_es es[kTsMaxTracks];
};

// The programs of the last PAT, in its order.
struct ts_programs {
    int32_t pat_version;  // -1 before a PAT was read
    uint32_t pat_crc;
    int32_t count;
    ts_program programs[kTsMaxPrograms];
};

void ts_programs_reset(ts_programs *p);
// A whole section (table id to CRC, n bytes) read from a PSI PID. True when it changed the
// programs' AC-3 streams or their list.
bool ts_programs_section(ts_programs *p, int32_t pid, const unsigned char *section, int32_t n);
// The PID is that of the PAT or of a program's map.
bool ts_programs_is_psi(const ts_programs &p, int32_t pid);

// Gathers the sections of one PSI PID from its packets, which may split them.
struct ts_section_reader {
    int32_t pid;
    int32_t len;  // bytes gathered; -1 when waiting for the next section start
    int32_t cc;   // the last packet's counter; -1 none
    unsigned char buf[3 + 1021 + 188];
};
void ts_section_reset(ts_section_reader *s, int32_t pid);
// Feeds one packet of the PID; calls fn with each whole section it completes.
typedef void (*ts_section_fn)(const unsigned char *section, int32_t n, int32_t pid, void *user);
void ts_section_feed(ts_section_reader *s, const ts_packet &packet, ts_section_fn fn, void *user);

// What the first few mebibytes of a file hold.
struct ts_layout {
    int64_t size;
    ts_grid grid;
    bool have_tables;  // a PAT and a map were read; else the tracks were found by their payload
    int32_t count;     // tracks, programs in PAT order, each in its map's order
    ps_track_info tracks[kTsMaxTracks];
    bool carried[kTsMaxTracks];  // packets of the track were met in the head
    // For a length from the byte rate: the span of the first track's time stamps in the head.
    int64_t head_first_pos, head_last_pos, head_last_pts;
};

// False when the head cannot be read or holds no packet grid.
bool ts_scan_head(const ps_source &src, int64_t size, ts_layout *out);
// The same over the first n bytes of a file of `size` bytes, held in buf.
bool ts_scan_bytes(const unsigned char *buf, int32_t n, int64_t size, ts_layout *out);
// Adds a track (by PID) at the end of the list, unless it is there; its index, -1 when full.
int32_t ts_add_track(ts_layout *layout, int32_t pid, const char *lang);
int32_t ts_track_index(const ts_layout &layout, int32_t pid);

// The length of the track with the given index in ms, as ps_length_ms.
int32_t ts_length_ms(const ps_source &src, const ts_layout &layout, int32_t track, int32_t bit_rate,
                     bool *by_stamps);
// The unit that holds the start of the track's last PES packet whose time stamp is at most
// ticks after the track's first, and close to it; that time (after the first) goes to *found.
bool ts_find_time(const ps_source &src, const ts_layout &layout, int32_t track, int64_t ticks, int64_t *pos,
                  int64_t *found);
