#include "demux/ps_scan.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "decoder/tables.h"

namespace {

constexpr int kPackStart = 0xBA;
constexpr int kProgramEnd = 0xB9;
constexpr int kPrivateStream1 = 0xBD;
constexpr int64_t kPtsRange = int64_t(1) << 33;
constexpr int32_t kProbeChunk = 64 * 1024;
constexpr int32_t kHeadPiece = 256 * 1024;  // the head scan's reads
constexpr int32_t kProbeLimit = 4 << 20;    // how far past a probed position a time stamp is looked for
constexpr int32_t kTailLimit = 16 << 20;    // how far before the end the last one is looked for
constexpr int kSearchSteps = 24;

bool is_prefix(const unsigned char *p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Offset of the next pack start code at or after i, or -1.
int32_t next_pack(const unsigned char *buf, int32_t n, int32_t i)
{
    for (; i + 4 <= n; ++i) {
        if (buf[i + 2] > 1) {
            i += 2;  // neither of the next two bytes can begin a prefix that ends here
            continue;
        }
        if (is_prefix(buf + i) && buf[i + 3] == kPackStart)
            return i;
    }
    return -1;
}

// The pack header at p (start code included): its size, or 0 when it cannot be read.
// MPEG-2 packs begin their SCR with '01', MPEG-1 packs with '0010'.
int32_t read_pack_header(const unsigned char *p, int32_t n, int64_t *scr, int32_t *mux_rate, bool *mpeg1)
{
    if (n < 12)
        return 0;
    if ((p[4] & 0xC0) == 0x40) {
        if (n < 14)
            return 0;
        *scr = int64_t((p[4] >> 3) & 7) << 30 | int64_t(p[4] & 3) << 28 | int64_t(p[5]) << 20 |
               int64_t(p[6] >> 3) << 15 | int64_t(p[6] & 3) << 13 | int64_t(p[7]) << 5 | (p[8] >> 3);
        *mux_rate = int32_t(p[10]) << 14 | int32_t(p[11]) << 6 | p[12] >> 2;
        *mpeg1 = false;
        int32_t size = 14 + (p[13] & 7);
        return size <= n ? size : 0;
    }
    if ((p[4] & 0xF0) == 0x20) {
        *scr = ps_time_stamp(p + 4);
        *mux_rate = int32_t(p[9] & 0x7F) << 15 | int32_t(p[10]) << 7 | p[11] >> 1;
        *mpeg1 = true;
        return 12;
    }
    return 0;
}

// The optional header of a packet whose body (after the length field) is b[0..n): its size
// and time stamp. -1 when it is malformed.
int32_t read_pes_header(const unsigned char *b, int32_t n, bool mpeg1, int64_t *pts)
{
    *pts = kPsNoTime;
    if (!mpeg1) {
        if (n < 3 || (b[0] & 0xC0) != 0x80)
            return -1;
        int32_t size = 3 + b[2];
        if (size > n)
            return -1;
        if ((b[1] & 0x80) && b[2] >= 5)
            *pts = ps_time_stamp(b + 3);
        return size;
    }
    int32_t i = 0;
    while (i < n && i < 16 && b[i] == 0xFF)
        ++i;  // stuffing
    if (i < n && (b[i] & 0xC0) == 0x40)
        i += 2;  // STD buffer scale and size
    if (i >= n)
        return -1;
    if ((b[i] & 0xF0) == 0x20 || (b[i] & 0xF0) == 0x30) {
        int32_t size = i + ((b[i] & 0xF0) == 0x20 ? 5 : 10);
        if (size > n)
            return -1;
        *pts = ps_time_stamp(b + i);
        return size;
    }
    if (b[i] == 0x0F)
        return i + 1;
    return -1;
}

}  // namespace

int64_t ps_time_stamp(const unsigned char *p)
{
    return int64_t((p[0] >> 1) & 7) << 30 | int64_t(p[1]) << 22 | int64_t(p[2] >> 1) << 15 |
           int64_t(p[3]) << 7 | (p[4] >> 1);
}

bool ps_read_frame_header(const unsigned char *p, int32_t n, ps_frame_header *out)
{
    if (n < 8 || p[0] != 0x0B || p[1] != 0x77)
        return false;
    int fscod = p[4] >> 6;
    int frmsizecod = p[4] & 0x3F;
    if (fscod == 3 || frmsizecod >= 38)
        return false;
    // The header's fields after crc1, fscod and frmsizecod, read MSB first.
    uint64_t bits = 0;
    for (int i = 5; i < 13; ++i)
        bits = bits << 8 | (i < n ? p[i] : 0);
    int used = 0;
    auto get = [&](int width) {
        used += width;
        return int32_t((bits >> (64 - used)) & ((1u << width) - 1));
    };
    if (get(5) > 10)
        return false;  // bsid: a version this decoder does not read
    get(3);            // bsmod
    out->acmod = get(3);
    if ((out->acmod & 1) && out->acmod != 1)
        get(2);
    if (out->acmod & 4)
        get(2);
    if (out->acmod == 2)
        get(2);
    out->lfeon = get(1);
    get(5);  // dialnorm
    if (get(1))
        get(8);  // compr
    out->langcod = get(1) ? get(8) : -1;
    if (5 + (used + 7) / 8 > n)
        return false;
    static const int32_t kRates[3] = {48000, 44100, 32000};
    out->sample_rate = kRates[fscod];
    out->bit_rate = frmsizecod_table[frmsizecod][0];
    return true;
}

ps_walk_result ps_walk(const unsigned char *buf, int32_t n, int64_t base, ps_packet_fn fn, void *user)
{
    ps_walk_result r = {-1, 0, -1, 0, 0};
    int64_t pack_pos = -1, scr = 0;
    bool mpeg1 = false;
    int32_t i = next_pack(buf, n, 0);
    while (i >= 0 && i + 6 <= n) {
        if (!is_prefix(buf + i)) {
            i = next_pack(buf, n, i + 1);
            continue;
        }
        int id = buf[i + 3];
        if (id == kPackStart) {
            int32_t mux = 0;
            int32_t size = read_pack_header(buf + i, n - i, &scr, &mux, &mpeg1);
            if (size == 0) {
                if (n - i < 14)
                    break;  // cut by the end of the chunk
                i = next_pack(buf, n, i + 4);
                continue;
            }
            pack_pos = base + i;
            if (r.first_pack_pos < 0) {
                r.first_pack_pos = pack_pos;
                r.first_scr = scr;
            }
            r.last_pack_pos = pack_pos;
            r.last_scr = scr;
            r.mux_rate = mux;
            i += size;
            continue;
        }
        if (id == kProgramEnd) {
            i += 4;
            continue;
        }
        if (id < kProgramEnd) {
            i = next_pack(buf, n, i + 4);  // no unit of a program stream begins so
            continue;
        }
        int32_t length = int32_t(buf[i + 4]) << 8 | buf[i + 5];
        if (i + 6 + length > n)
            break;
        const unsigned char *body = buf + i + 6;
        if (id == kPrivateStream1) {
            int64_t pts;
            int32_t header = read_pes_header(body, length, mpeg1, &pts);
            if (header >= 0 && length - header >= 4) {
                int sub = body[header];
                if (sub >= kPsFirstAc3 && sub <= kPsLastAc3) {
                    ps_audio_packet packet;
                    packet.pack_pos = pack_pos;
                    packet.pack_scr = scr;
                    packet.sub = sub;
                    packet.pts = pts;
                    packet.data = body + header + 4;
                    packet.size = length - header - 4;
                    // The pointer counts from the pointer's own last byte; 0 means no frame starts here.
                    int32_t pointer = int32_t(body[header + 2]) << 8 | body[header + 3];
                    packet.first_unit = pointer >= 1 && pointer <= packet.size ? pointer - 1 : -1;
                    if (!fn(packet, user))
                        break;
                }
            }
        }
        i += 6 + length;
    }
    return r;
}

static bool read_at(const ps_source &src, unsigned char *buf, int32_t n, int64_t pos)
{
    if (src.read)
        return src.read(src.user, buf, n, pos);
    const int fd = src.fd;
    int32_t got = 0;
    while (got < n) {
        ssize_t rc = pread(fd, buf + got, size_t(n - got), off_t(pos + got));
        if (rc <= 0)
            return false;
        got += int32_t(rc);
    }
    return true;
}

ps_scan_area::~ps_scan_area() { free(data); }

unsigned char *ps_scan_area::get(int32_t n)
{
    if (n > size) {
        unsigned char *bigger = static_cast<unsigned char *>(realloc(data, size_t(n)));
        if (!bigger)
            return nullptr;
        data = bigger;
        size = n;
    }
    return data;
}

const unsigned char *ps_read_chunk(const ps_source &src, ps_scan_area &area, int64_t size, int64_t pos,
                                   int32_t *n)
{
    if (pos < 0)
        pos = 0;
    if (pos >= size)
        return nullptr;
    if (int64_t(*n) > size - pos)
        *n = int32_t(size - pos);
    unsigned char *buf = area.get(*n);
    if (!buf || !read_at(src, buf, *n, pos))
        return nullptr;
    return buf;
}

namespace {

ps_scan_area s_area;

// Reads n bytes at pos (fewer at the end of the file) into the probe area.
const unsigned char *read_chunk(const ps_source &src, int64_t size, int64_t pos, int32_t *n)
{
    return ps_read_chunk(src, s_area, size, pos, n);
}

bool note_track(const ps_audio_packet &p, void *user)
{
    ps_layout *layout = static_cast<ps_layout *>(user);
    ps_track_info &t = layout->tracks[ps_add_track(layout, p.sub)];
    if (t.first_pts == kPsNoTime && p.pts != kPsNoTime)
        t.first_pts = p.pts;
    if (!t.have_header && p.first_unit >= 0)
        t.have_header = ps_read_frame_header(p.data + p.first_unit, p.size - p.first_unit, &t.header);
    return true;
}

int32_t index_of(const ps_layout &layout, int32_t track)
{
    return track >= 0 && track < layout.count ? layout.tracks[track].id : -1;
}

// The last packets of one track: the last time stamp, and the bytes from the frame it
// belongs to up to the track's end.
struct tail_state {
    int32_t sub;
    int64_t last_pts;
    int64_t bytes_after;
    int64_t last_pack_pos;  // of the packet with last_pts
};

bool note_tail(const ps_audio_packet &p, void *user)
{
    tail_state *t = static_cast<tail_state *>(user);
    if (p.sub != t->sub)
        return true;
    if (p.pts != kPsNoTime && p.first_unit >= 0) {
        t->last_pts = p.pts;
        t->bytes_after = p.size - p.first_unit;
        t->last_pack_pos = p.pack_pos;
    } else if (t->last_pts != kPsNoTime) {
        t->bytes_after += p.size;
    }
    return true;
}

int32_t clamp_ms(int64_t ms) { return ms < 0 ? 0 : ms > INT32_MAX ? INT32_MAX : int32_t(ms); }

// The first time-stamped packet of a track at or after a file position.
struct probe_state {
    int32_t sub;
    int64_t pack_pos;
    int64_t pts;
};

bool note_probe(const ps_audio_packet &p, void *user)
{
    probe_state *s = static_cast<probe_state *>(user);
    if (p.sub != s->sub || p.pts == kPsNoTime || p.first_unit < 0 || p.pack_pos < 0)
        return true;
    s->pack_pos = p.pack_pos;
    s->pts = p.pts;
    return false;
}

bool probe(const ps_source &src, int64_t size, int32_t sub, int64_t pos, probe_state *s)
{
    s->sub = sub;
    s->pack_pos = -1;
    s->pts = kPsNoTime;
    // Chunks overlap by a pack's worth so that a pack cut by one is whole in the next.
    for (int64_t at = pos; at < size && at < pos + kProbeLimit; at += kProbeChunk - 4096) {
        int32_t n = kProbeChunk;
        const unsigned char *buf = read_chunk(src, size, at, &n);
        if (!buf)
            return false;
        ps_walk(buf, n, at, note_probe, s);
        if (s->pack_pos >= 0)
            return true;
        if (at + n >= size)
            break;
    }
    return false;
}

}  // namespace

int32_t ps_add_track(ps_layout *layout, int32_t id)
{
    int32_t i = 0;
    while (i < layout->count && layout->tracks[i].id < id)
        ++i;
    if (i < layout->count && layout->tracks[i].id == id)
        return i;
    if (layout->count >= kPsMaxTracks)
        return layout->count - 1;  // ids are 0x80..0x87: cannot happen
    memmove(&layout->tracks[i + 1], &layout->tracks[i], sizeof(ps_track_info) * size_t(layout->count - i));
    ps_track_info &t = layout->tracks[i];
    memset(&t, 0, sizeof t);
    t.id = id;
    t.first_pts = kPsNoTime;
    t.header.langcod = -1;
    layout->count++;
    return i;
}

bool ps_scan_head(const ps_source &src, int64_t size, ps_layout *out)
{
    memset(out, 0, sizeof *out);
    out->size = size;
    out->head.first_pack_pos = out->head.last_pack_pos = -1;
    // Walked a quarter of a mebibyte at a time, so that the probe area stays that small: each
    // piece from the last pack the one before reached (its packets are met again, which
    // changes nothing of what note_track keeps).
    const int64_t end = size < kPsHeadScan ? size : kPsHeadScan;
    bool first = true;
    for (int64_t pos = 0; pos < end;) {
        int32_t n = int32_t(end - pos < kHeadPiece ? end - pos : kHeadPiece);
        const unsigned char *buf = read_chunk(src, size, pos, &n);
        if (!buf)
            return !first;
        const ps_walk_result r = ps_walk(buf, n, pos, note_track, out);
        if (r.first_pack_pos >= 0) {
            if (out->head.first_pack_pos < 0) {
                out->head.first_pack_pos = r.first_pack_pos;
                out->head.first_scr = r.first_scr;
            }
            out->head.last_pack_pos = r.last_pack_pos;
            out->head.last_scr = r.last_scr;
            out->head.mux_rate = r.mux_rate;
        }
        first = false;
        pos = r.last_pack_pos > pos && pos + n < end ? r.last_pack_pos : pos + n;
    }
    return true;
}

int32_t ps_length_ms(const ps_source &src, const ps_layout &layout, int32_t track, int32_t bit_rate,
                     bool *by_stamps)
{
    *by_stamps = false;
    int32_t sub = index_of(layout, track);
    if (sub < 0 || bit_rate <= 0 || layout.size <= 0)
        return 0;
    int64_t first_pts = layout.tracks[track].first_pts;

    // The tail: a growing stretch before the end until it holds a time stamp of the track.
    tail_state tail = {sub, kPsNoTime, 0, -1};
    ps_walk_result end = {-1, 0, -1, 0, 0};
    for (int32_t span = kProbeChunk; tail.last_pts == kPsNoTime; span *= 4) {
        int64_t from = layout.size - span;
        int32_t n = span;
        const unsigned char *buf = read_chunk(src, layout.size, from < 0 ? 0 : from, &n);
        if (!buf)
            break;
        end = ps_walk(buf, n, from < 0 ? 0 : from, note_tail, &tail);
        if (from <= 0 || span >= kTailLimit)
            break;
    }

    // The length by the clock references: the file size over the rate the packs were sent
    // at, measured between the first and the last pack seen. A clock that runs backwards, or
    // faster than the rate the packs declare allows, is damaged.
    const ps_walk_result &head = layout.head;
    const int64_t declared = head.mux_rate > 0 ? layout.size * 20 / head.mux_rate : -1;  // 50 bytes/s units
    int64_t by_clock = -1;
    if (head.first_pack_pos >= 0 && end.last_pack_pos > head.first_pack_pos && end.last_scr > head.first_scr)
        by_clock = int64_t((__int128)layout.size * ((end.last_scr - head.first_scr) / 90) /
                           (end.last_pack_pos - head.first_pack_pos));
    if (by_clock >= 0 && declared > 0 && 2 * by_clock + 500 < declared)
        by_clock = -1;
    const int64_t by_rate = by_clock > 0 ? by_clock : declared;

    // The length by the time stamps, unless they wrap (33 bits) or jump back (joined
    // recordings), or make the track shorter than the packs' declared rate allows up to its
    // last packet (all equal): then the clock's, which is rougher (it counts what precedes the
    // audio). Sane time stamps are trusted over a clock that disagrees with them: one damaged
    // pack clock must not make the stream a few milliseconds long. A track whose packets stop
    // before the file ends (gone from a recording) lasts as its time stamps say.
    if (first_pts != kPsNoTime && tail.last_pts != kPsNoTime && tail.last_pts >= first_pts &&
        tail.last_pts - first_pts < kPtsRange / 2) {
        int64_t ms = (tail.last_pts - first_pts) / 90 + tail.bytes_after * 8 / bit_rate;
        const int64_t declared_to_last = declared > 0 && tail.last_pack_pos >= 0
                                             ? int64_t((__int128)declared * tail.last_pack_pos / layout.size)
                                             : declared;
        if (declared_to_last <= 0 || 2 * ms + 500 >= declared_to_last) {
            *by_stamps = true;
            return clamp_ms(ms);
        }
    }
    return by_rate > 0 ? clamp_ms(by_rate) : 0;
}

bool ps_find_time(const ps_source &src, const ps_layout &layout, int32_t track, int64_t pts, int64_t *pos,
                  int64_t *found)
{
    int32_t sub = index_of(layout, track);
    if (sub < 0 || layout.tracks[track].first_pts == kPsNoTime)
        return false;
    // lo: a probed pack at or before the time; hi: a position past it.
    probe_state lo;
    if (!probe(src, layout.size, sub, 0, &lo) || lo.pts > pts) {
        if (lo.pack_pos < 0)
            return false;
        *pos = lo.pack_pos;
        *found = lo.pts;
        return true;
    }
    int64_t hi_pos = layout.size;
    int64_t hi_pts = kPsNoTime;
    for (int step = 0; step < kSearchSteps && hi_pos - lo.pack_pos > kProbeChunk; ++step) {
        if (pts - lo.pts < 90000 / 4)
            break;  // a quarter second to decode through: close enough
        int64_t guess = lo.pack_pos + (hi_pos - lo.pack_pos) / 2;
        // Interpolate on every other step; bisect on the others, so that a stream whose rate
        // varies still narrows the range by half at least every second step.
        if (step % 2 == 0 && hi_pts != kPsNoTime && hi_pts > lo.pts)
            guess =
                lo.pack_pos + int64_t((__int128)(hi_pos - lo.pack_pos) * (pts - lo.pts) / (hi_pts - lo.pts));
        if (guess <= lo.pack_pos)
            guess = lo.pack_pos + 1;
        if (guess >= hi_pos)
            guess = hi_pos - 1;
        probe_state s;
        if (!probe(src, layout.size, sub, guess, &s) || s.pack_pos >= hi_pos || s.pts > pts ||
            s.pts < lo.pts) {
            hi_pos = guess;
            if (s.pack_pos >= 0 && s.pts > pts)
                hi_pts = s.pts;
            continue;
        }
        lo = s;
    }
    *pos = lo.pack_pos;
    *found = lo.pts;
    return true;
}
