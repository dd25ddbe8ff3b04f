#include "demux/ts_scan.h"

#include <cstdlib>
#include <cstring>

#include "decoder/tables.h"

namespace {

constexpr unsigned char kSync = 0x47;
constexpr int64_t kPtsMask = (int64_t(1) << 33) - 1;
constexpr int32_t kProbeChunk = 64 * 1024;
constexpr int32_t kProbeLimit = 4 << 20;  // how far past a probed position a time stamp is looked for
constexpr int32_t kTailLimit = 16 << 20;  // how far before the end the last one is looked for
constexpr int kSearchSteps = 24;
constexpr int32_t kGridRun = 5;  // sync bytes in a row that settle the grid

uint32_t be16(const unsigned char *p) { return uint32_t(p[0]) << 8 | p[1]; }

// Units from offset `at` whose sync bytes are in place, up to `most`.
int32_t syncs_from(const unsigned char *buf, int32_t n, int32_t at, int32_t stride, int32_t lead,
                   int32_t most)
{
    int32_t run = 0;
    for (int32_t i = at + lead; i < n && run < most; i += stride, ++run)
        if (buf[i] != kSync)
            break;
    return run;
}

}  // namespace

ts_grid ts_find_grid(const unsigned char *buf, int32_t n, int64_t base)
{
    static const int32_t kForms[2][2] = {{kTsPacket, 0}, {kM2tsPacket, 4}};
    for (const auto &form : kForms) {
        const int32_t stride = form[0], lead = form[1];
        // Bytes before the first packet (a recording cut mid-packet, a header of a capture
        // tool) are passed over, as far as several packets still fit after them.
        const int32_t last = n >= stride * (2 * kGridRun) ? n - stride * kGridRun : stride;
        for (int32_t at = 0; at < last && at + lead < n; ++at) {
            const int32_t fit = (n - at - lead + stride - 1) / stride;
            const int32_t need = fit < kGridRun ? fit : kGridRun;
            if (need >= 1 && syncs_from(buf, n, at, stride, lead, need) == need &&
                (need > 1 || n < 2 * stride))
                return {stride, lead, base + at};
        }
    }
    return {0, 0, 0};
}

int64_t ts_align(const ts_grid &grid, int64_t pos)
{
    if (grid.stride <= 0 || pos <= grid.first)
        return grid.first;
    return grid.first + (pos - grid.first + grid.stride - 1) / grid.stride * grid.stride;
}

bool ts_read_packet(const unsigned char *p, ts_packet *out)
{
    if (p[0] != kSync)
        return false;
    out->error = (p[1] & 0x80) != 0;
    out->start = (p[1] & 0x40) != 0;
    out->pid = int32_t(p[1] & 0x1F) << 8 | p[2];
    out->scrambled = (p[3] & 0xC0) != 0;
    out->cc = p[3] & 0x0F;
    out->discontinuity = false;
    const uint32_t control = (p[3] >> 4) & 3;
    int32_t at = 4;
    if (control & 2) {
        const int32_t length = p[4];
        // With a payload the field leaves room for at least one byte of it; without, it fills
        // the packet.
        if (length > (control & 1 ? 182 : 183))
            return false;
        out->discontinuity = length > 0 && (p[5] & 0x80) != 0;
        at = 5 + length;
    }
    out->payload = p + at;
    out->size = control & 1 ? kTsPacket - at : 0;
    return true;
}

int32_t ts_read_pes_header(const unsigned char *p, int32_t n, int64_t *pts)
{
    *pts = kPsNoTime;
    if (n < 9 || p[0] != 0 || p[1] != 0 || p[2] != 1 || (p[6] & 0xC0) != 0x80)
        return -1;
    const int32_t size = 9 + p[8];
    if (size > n)
        return -1;
    if ((p[7] & 0x80) && p[8] >= 5)
        *pts = ps_time_stamp(p + 9);
    return size;
}

int32_t ts_find_frame_start(const unsigned char *p, int32_t n)
{
    for (int32_t i = 0; i + 1 < n;) {
        const void *hit = memchr(p + i, 0x0B, size_t(n - 1 - i));
        if (!hit)
            return -1;
        i = int32_t(static_cast<const unsigned char *>(hit) - p);
        if (p[i + 1] == 0x77 && (i + 4 >= n || ((p[i + 4] >> 6) != 3 && (p[i + 4] & 0x3F) < 38)))
            return i;
        ++i;
    }
    return -1;
}

uint32_t ts_crc32(const unsigned char *p, int32_t n)
{
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k)
                c = c & 0x80000000u ? c << 1 ^ 0x04C11DB7u : c << 1;
            table[i] = c;
        }
        made = true;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (int32_t i = 0; i < n; ++i)
        crc = crc << 8 ^ table[(crc >> 24 ^ p[i]) & 0xFF];
    return crc;
}

void ts_programs_reset(ts_programs *p)
{
    memset(p, 0, sizeof *p);
    p->pat_version = -1;
}

bool ts_programs_is_psi(const ts_programs &p, int32_t pid)
{
    if (pid == 0)
        return true;
    for (int32_t i = 0; i < p.count; ++i)
        if (p.programs[i].pmt_pid == pid)
            return true;
    return false;
}

namespace {

// The AC-3 streams of a map's stream loop (n bytes).
int32_t read_streams(const unsigned char *p, int32_t n, ts_es *out)
{
    int32_t count = 0;
    for (int32_t at = 0; at + 5 <= n;) {
        const int32_t type = p[at];
        const int32_t pid = int32_t(p[at + 1] & 0x1F) << 8 | p[at + 2];
        const int32_t info = int32_t(be16(p + at + 3) & 0x0FFF);
        const int32_t end = at + 5 + info;
        if (end > n)
            break;
        bool registered = false, dvb_ac3 = false, dvb_eac3 = false;
        char lang[4] = "";
        for (int32_t d = at + 5; d + 2 <= end;) {
            const int32_t tag = p[d], length = p[d + 1];
            if (d + 2 + length > end)
                break;
            const unsigned char *body = p + d + 2;
            if (tag == 0x05 && length >= 4 && memcmp(body, "AC-3", 4) == 0)
                registered = true;
            else if (tag == 0x6A)
                dvb_ac3 = true;
            else if (tag == 0x7A)
                dvb_eac3 = true;  // E-AC-3: another decoder's
            else if (tag == 0x0A && length >= 3 && !lang[0]) {
                bool letters = true;
                for (int k = 0; k < 3; ++k)
                    letters =
                        letters && ((body[k] >= 'a' && body[k] <= 'z') || (body[k] >= 'A' && body[k] <= 'Z'));
                if (letters) {
                    memcpy(lang, body, 3);
                    lang[3] = 0;
                }
            }
            d += 2 + length;
        }
        // ATSC and Blu-ray carry AC-3 as type 0x81; DVB as private data with its descriptor.
        const bool ac3 =
            (type == 0x81 && !dvb_eac3) || (type == 0x06 && (dvb_ac3 || registered) && !dvb_eac3);
        if (ac3 && count < kTsMaxTracks && pid >= 0x10 && pid < kTsNullPid) {
            bool listed = false;
            for (int32_t i = 0; i < count; ++i)
                listed = listed || out[i].pid == pid;
            if (!listed) {
                out[count].pid = pid;
                memcpy(out[count].lang, lang, 4);
                ++count;
            }
        }
        at = end;
    }
    return count;
}

}  // namespace

bool ts_programs_section(ts_programs *p, int32_t pid, const unsigned char *s, int32_t n)
{
    // The syntax bit, a current table, and a good CRC: anything else is damage or a table to come.
    if (n < 12 || !(s[1] & 0x80) || !(s[5] & 1) || ts_crc32(s, n) != 0)
        return false;
    const uint32_t crc =
        uint32_t(s[n - 4]) << 24 | uint32_t(s[n - 3]) << 16 | uint32_t(s[n - 2]) << 8 | s[n - 1];
    const int32_t version = (s[5] >> 1) & 0x1F;
    if (pid == 0 && s[0] == 0x00) {
        if (s[6] == 0 && version == p->pat_version && crc == p->pat_crc)
            return false;
        ts_programs next;
        ts_programs_reset(&next);
        next.pat_version = version;
        next.pat_crc = crc;
        // A later section of the table adds to its first.
        if (s[6] != 0) {
            next = *p;
        }
        for (int32_t at = 8; at + 4 <= n - 4 && next.count < kTsMaxPrograms; at += 4) {
            const int32_t number = int32_t(be16(s + at));
            const int32_t pmt = int32_t(be16(s + at + 2) & 0x1FFF);
            if (number == 0 || pmt < 0x10 || pmt >= kTsNullPid)
                continue;  // the network's table, or no map at all
            ts_program &prog = next.programs[next.count++];
            prog = {};
            prog.number = number;
            prog.pmt_pid = pmt;
            prog.version = -1;
            // A program that stays keeps the map it had.
            for (int32_t i = 0; i < p->count; ++i)
                if (p->programs[i].number == number && p->programs[i].pmt_pid == pmt)
                    prog = p->programs[i];
        }
        bool changed = next.count != p->count;
        for (int32_t i = 0; !changed && i < next.count; ++i)
            changed = next.programs[i].number != p->programs[i].number ||
                      next.programs[i].pmt_pid != p->programs[i].pmt_pid;
        *p = next;
        return changed;
    }
    if (s[0] != 0x02 || n < 16)
        return false;
    const int32_t number = int32_t(be16(s + 3));
    for (int32_t i = 0; i < p->count; ++i) {
        ts_program &prog = p->programs[i];
        if (prog.pmt_pid != pid || prog.number != number)
            continue;
        if (prog.version == version && prog.crc == crc)
            return false;
        const int32_t info = int32_t(be16(s + 10) & 0x0FFF);
        const int32_t loop = 12 + info;
        ts_es es[kTsMaxTracks];
        const int32_t count = loop <= n - 4 ? read_streams(s + loop, n - 4 - loop, es) : 0;
        bool changed = prog.version < 0 || count != prog.count;
        for (int32_t k = 0; !changed && k < count; ++k)
            changed = es[k].pid != prog.es[k].pid || strcmp(es[k].lang, prog.es[k].lang) != 0;
        prog.version = version;
        prog.crc = crc;
        prog.count = count;
        memcpy(prog.es, es, sizeof es);
        return changed;
    }
    return false;
}

void ts_section_reset(ts_section_reader *s, int32_t pid)
{
    s->pid = pid;
    s->len = -1;
    s->cc = -1;
}

namespace {

// Hands out the whole sections at the front of the gathered bytes.
void drain_sections(ts_section_reader *s, ts_section_fn fn, void *user)
{
    while (s->len >= 3) {
        if (s->buf[0] == 0xFF) {
            s->len = -1;  // stuffing to the end of the packet
            return;
        }
        const int32_t want = 3 + int32_t(be16(s->buf + 1) & 0x0FFF);
        if (want > 3 + 1021) {
            s->len = -1;
            return;
        }
        if (s->len < want)
            return;
        fn(s->buf, want, s->pid, user);
        memmove(s->buf, s->buf + want, size_t(s->len - want));
        s->len -= want;
    }
}

void append_section_bytes(ts_section_reader *s, const unsigned char *p, int32_t n)
{
    if (s->len < 0 || n <= 0)
        return;
    if (n > int32_t(sizeof s->buf) - s->len) {
        s->len = -1;
        return;
    }
    memcpy(s->buf + s->len, p, size_t(n));
    s->len += n;
}

}  // namespace

void ts_section_feed(ts_section_reader *s, const ts_packet &packet, ts_section_fn fn, void *user)
{
    if (packet.size <= 0 || packet.scrambled)
        return;
    if (s->cc >= 0 && !packet.discontinuity) {
        if (packet.cc == s->cc)
            return;  // a packet sent twice
        if (packet.cc != ((s->cc + 1) & 15))
            s->len = -1;  // a packet was lost: the section it was part of is broken
    }
    s->cc = packet.cc;
    const unsigned char *p = packet.payload;
    int32_t n = packet.size;
    if (packet.start) {
        const int32_t pointer = p[0];
        ++p;
        --n;
        if (pointer > n) {
            s->len = -1;
            return;
        }
        append_section_bytes(s, p, pointer);  // the end of the section before
        drain_sections(s, fn, user);
        s->len = 0;
        p += pointer;
        n -= pointer;
    }
    append_section_bytes(s, p, n);
    drain_sections(s, fn, user);
}

namespace {

typedef bool (*packet_fn)(const ts_packet &packet, int64_t pos, void *user);

// Walks the units of buf (n bytes at file position base) on the grid, from the first unit
// start in it; where a sync byte is missing, resumes at the next one that a second confirms.
void walk(const unsigned char *buf, int32_t n, int64_t base, const ts_grid &g, packet_fn fn, void *user)
{
    int64_t first = ts_align(g, base) - base;
    if (first >= n)
        return;
    for (int32_t at = int32_t(first); at + g.stride <= n;) {
        const unsigned char *p = buf + at + g.lead;
        ts_packet t;
        if (p[0] != kSync) {
            int32_t next = -1;
            for (int32_t j = at + 1; j + g.lead < n; ++j) {
                const void *hit = memchr(buf + j + g.lead, kSync, size_t(n - j - g.lead));
                if (!hit)
                    break;
                j = int32_t(static_cast<const unsigned char *>(hit) - buf) - g.lead;
                if (j + g.lead + g.stride >= n || buf[j + g.lead + g.stride] == kSync) {
                    next = j;
                    break;
                }
            }
            if (next < 0)
                return;
            at = next;
            continue;
        }
        if (ts_read_packet(p, &t) && !t.error && !fn(t, base + at, user))
            return;
        at += g.stride;
    }
}

// The scans' buffer: the program stream's kind, an area of this reader's own.
ps_scan_area s_area;

const unsigned char *read_chunk(const ps_source &src, int64_t size, int64_t pos, int32_t *n)
{
    return ps_read_chunk(src, s_area, size, pos, n);
}

// What the head shows of each PID that carries PES packets.
constexpr int32_t kHeadPids = 64;
struct pid_seen {
    int32_t pid;
    bool ac3_payload;  // a private stream 1 packet whose payload begins with an AC-3 frame
    bool have_header;
    ps_frame_header header;
    int64_t first_pts, first_pos, last_pts, last_pos;
};

struct head_state {
    ts_programs programs;
    ts_section_reader sections[1 + kTsMaxPrograms];
    ts_layout listed;  // the tracks of every map met, in the order met
    bool have_map;
    int16_t index[kTsNullPid + 1];
    int32_t count;
    pid_seen pids[kHeadPids];
};

void list_tracks(const ts_programs &programs, ts_layout *layout)
{
    for (int32_t i = 0; i < programs.count; ++i)
        for (int32_t k = 0; k < programs.programs[i].count; ++k)
            ts_add_track(layout, programs.programs[i].es[k].pid, programs.programs[i].es[k].lang);
}

void head_section(const unsigned char *section, int32_t n, int32_t pid, void *user)
{
    head_state &h = *static_cast<head_state *>(user);
    ts_programs_section(&h.programs, pid, section, n);
    for (int32_t i = 0; i < h.programs.count; ++i)
        h.have_map = h.have_map || h.programs.programs[i].version >= 0;
    list_tracks(h.programs, &h.listed);
}

ts_section_reader *section_reader(head_state &h, int32_t pid)
{
    for (ts_section_reader &s : h.sections)
        if (s.pid == pid)
            return &s;
    for (ts_section_reader &s : h.sections)
        if (s.pid < 0) {
            ts_section_reset(&s, pid);
            return &s;
        }
    return nullptr;
}

bool head_packet(const ts_packet &t, int64_t pos, void *user)
{
    head_state &h = *static_cast<head_state *>(user);
    if (ts_programs_is_psi(h.programs, t.pid)) {
        if (ts_section_reader *s = section_reader(h, t.pid))
            ts_section_feed(s, t, head_section, &h);
        return true;
    }
    if (!t.start || t.scrambled || t.size <= 0 || t.pid == kTsNullPid)
        return true;
    int64_t pts;
    const int32_t header = ts_read_pes_header(t.payload, t.size, &pts);
    if (header < 0)
        return true;
    int32_t k = h.index[t.pid];
    if (k < 0) {
        if (h.count >= kHeadPids)
            return true;
        k = h.index[t.pid] = int16_t(h.count++);
        pid_seen &fresh = h.pids[k];
        memset(&fresh, 0, sizeof fresh);
        fresh.pid = t.pid;
        fresh.first_pts = fresh.last_pts = kPsNoTime;
        fresh.header.langcod = -1;
    }
    pid_seen &s = h.pids[k];
    const unsigned char *data = t.payload + header;
    const int32_t size = t.size - header;
    if (t.payload[3] == 0xBD && size >= 2 && data[0] == 0x0B && data[1] == 0x77)
        s.ac3_payload = true;
    const int32_t frame = ts_find_frame_start(data, size);
    if (!s.have_header && frame >= 0)
        s.have_header = ps_read_frame_header(data + frame, size - frame, &s.header);
    if (pts != kPsNoTime && frame >= 0) {
        if (s.first_pts == kPsNoTime) {
            s.first_pts = pts;
            s.first_pos = pos;
        }
        s.last_pts = pts;
        s.last_pos = pos;
    }
    return true;
}

int64_t ticks_after(int64_t first, int64_t pts) { return (pts - first) & kPtsMask; }

}  // namespace

int32_t ts_add_track(ts_layout *layout, int32_t pid, const char *lang)
{
    const int32_t known = ts_track_index(*layout, pid);
    if (known >= 0)
        return known;
    if (layout->count >= kTsMaxTracks)
        return -1;
    ps_track_info &t = layout->tracks[layout->count];
    memset(&t, 0, sizeof t);
    t.id = pid;
    t.first_pts = kPsNoTime;
    t.header.langcod = -1;
    if (lang)
        memcpy(t.lang, lang, strnlen(lang, 3));
    layout->carried[layout->count] = false;
    return layout->count++;
}

int32_t ts_track_index(const ts_layout &layout, int32_t pid)
{
    for (int32_t i = 0; i < layout.count; ++i)
        if (layout.tracks[i].id == pid)
            return i;
    return -1;
}

namespace {

// The head is read and walked a piece at a time: in one piece it would be most of a play's
// memory. A piece is whole packets from the grid's first, so that none straddles two.
constexpr int32_t kHeadPiece = 256 << 10;

bool scan_pieces(const unsigned char *buf, int32_t n, int64_t size, ts_layout *out,
                 const unsigned char *(*next)(int64_t pos, int32_t *n, void *user), void *user);

struct head_source {
    const ps_source *src;
    int64_t size;
};

const unsigned char *next_head_piece(int64_t pos, int32_t *n, void *user)
{
    const head_source &h = *static_cast<const head_source *>(user);
    return pos < kTsHeadScan ? read_chunk(*h.src, h.size, pos, n) : nullptr;
}

}  // namespace

bool ts_scan_head(const ps_source &src, int64_t size, ts_layout *out)
{
    int32_t n = kHeadPiece;
    const unsigned char *buf = read_chunk(src, size, 0, &n);
    head_source from = {&src, size};
    return buf && scan_pieces(buf, n, size, out, next_head_piece, &from);
}

bool ts_scan_bytes(const unsigned char *buf, int32_t n, int64_t size, ts_layout *out)
{
    return scan_pieces(buf, n, size, out, nullptr, nullptr);
}

namespace {

bool scan_pieces(const unsigned char *buf, int32_t n, int64_t size, ts_layout *out,
                 const unsigned char *(*next)(int64_t pos, int32_t *n, void *user), void *user)
{
    memset(out, 0, sizeof *out);
    out->size = size;
    out->head_first_pos = out->head_last_pos = -1;
    out->head_last_pts = kPsNoTime;
    out->grid = ts_find_grid(buf, n < kProbeChunk ? n : kProbeChunk, 0);
    if (out->grid.stride == 0)
        return false;
    head_state *h = static_cast<head_state *>(calloc(1, sizeof(head_state)));
    if (!h)
        return false;
    ts_programs_reset(&h->programs);
    for (ts_section_reader &s : h->sections)
        ts_section_reset(&s, -1);
    memset(h->index, 0xFF, sizeof h->index);
    const ts_grid &g = out->grid;
    const int32_t piece = next ? int32_t((kHeadPiece - g.first % g.stride) / g.stride * g.stride) : n;
    // The first piece ends at a packet boundary of the grid; each next one holds whole packets.
    int64_t pos = 0;
    int32_t have = next && n > int32_t(g.first) + piece ? int32_t(g.first) + piece : n;
    while (buf) {
        walk(buf, have, pos, g, head_packet, h);
        if (!next || have < (pos == 0 ? int32_t(g.first) + piece : piece))
            break;
        pos += have;
        have = piece;
        buf = next(pos, &have, user);
    }

    // The tracks of the last maps in their order, then those that earlier maps listed.
    out->have_tables = h->have_map;
    if (h->have_map) {
        list_tracks(h->programs, out);
        for (int32_t i = 0; i < h->listed.count; ++i)
            ts_add_track(out, h->listed.tracks[i].id, h->listed.tracks[i].lang);
    } else {
        // No tables (a cut recording, a stream written without them): the private streams
        // whose packets begin with AC-3 frames.
        for (int32_t k = 0; k < h->count; ++k)
            if (h->pids[k].ac3_payload)
                ts_add_track(out, h->pids[k].pid, nullptr);
    }
    for (int32_t i = 0; i < out->count; ++i) {
        const int32_t k = h->index[out->tracks[i].id];
        if (k < 0)
            continue;
        const pid_seen &s = h->pids[k];
        ps_track_info &t = out->tracks[i];
        out->carried[i] = true;
        t.have_header = s.have_header;
        t.header = s.header;
        t.first_pts = s.first_pts;
        if (i == 0 || out->head_first_pos < 0) {
            out->head_first_pos = s.first_pos;
            out->head_last_pos = s.last_pos;
            out->head_last_pts = s.last_pts;
        }
    }
    free(h);
    return true;
}

// The last PES packets of one track: the last time stamp, and the bytes from the frame it
// belongs to up to the track's end.
struct tail_state {
    int32_t pid;
    int64_t last_pts;
    int64_t bytes_after;
};

bool note_tail(const ts_packet &t, int64_t, void *user)
{
    tail_state &s = *static_cast<tail_state *>(user);
    if (t.pid != s.pid || t.scrambled || t.size <= 0)
        return true;
    if (t.start) {
        int64_t pts;
        const int32_t header = ts_read_pes_header(t.payload, t.size, &pts);
        const int32_t frame = header < 0 ? -1 : ts_find_frame_start(t.payload + header, t.size - header);
        if (pts != kPsNoTime && frame >= 0) {
            s.last_pts = pts;
            s.bytes_after = t.size - header - frame;
            return true;
        }
    }
    if (s.last_pts != kPsNoTime)
        s.bytes_after += t.size;
    return true;
}

int32_t clamp_ms(int64_t ms) { return ms < 0 ? 0 : ms > INT32_MAX ? INT32_MAX : int32_t(ms); }

// The first time-stamped PES start of a track at or after a file position.
struct probe_state {
    int32_t pid;
    int64_t pos;
    int64_t pts;
};

bool note_probe(const ts_packet &t, int64_t pos, void *user)
{
    probe_state &s = *static_cast<probe_state *>(user);
    if (t.pid != s.pid || !t.start || t.scrambled || t.size <= 0)
        return true;
    int64_t pts;
    const int32_t header = ts_read_pes_header(t.payload, t.size, &pts);
    if (header < 0 || pts == kPsNoTime || ts_find_frame_start(t.payload + header, t.size - header) < 0)
        return true;
    s.pos = pos;
    s.pts = pts;
    return false;
}

bool probe(const ps_source &src, const ts_layout &layout, int32_t pid, int64_t pos, probe_state *s)
{
    s->pid = pid;
    s->pos = -1;
    s->pts = kPsNoTime;
    const int32_t unit = layout.grid.stride;
    // Chunks overlap by a unit, so that one cut by a chunk is whole in the next.
    for (int64_t at = ts_align(layout.grid, pos); at < layout.size && at < pos + kProbeLimit;
         at += kProbeChunk / unit * unit - unit) {
        int32_t n = kProbeChunk / unit * unit;
        const unsigned char *buf = read_chunk(src, layout.size, at, &n);
        if (!buf)
            return false;
        walk(buf, n, at, layout.grid, note_probe, s);
        if (s->pos >= 0)
            return true;
        if (at + n >= layout.size)
            break;
    }
    return false;
}

}  // namespace

int32_t ts_length_ms(const ps_source &src, const ts_layout &layout, int32_t track, int32_t bit_rate,
                     bool *by_stamps)
{
    *by_stamps = false;
    if (track < 0 || track >= layout.count || bit_rate <= 0 || layout.size <= 0)
        return 0;
    const ps_track_info &info = layout.tracks[track];

    // The length by the byte rate of the head: the file's size over the bytes a tick of the
    // first track's time took there, when the head spans a second at least.
    int64_t by_rate = -1;
    const int64_t head_ticks =
        layout.head_last_pts == kPsNoTime || layout.count == 0 || layout.tracks[0].first_pts == kPsNoTime
            ? 0
            : ticks_after(layout.tracks[0].first_pts, layout.head_last_pts);
    if (head_ticks >= 90000 && head_ticks < 90000 * 3600 && layout.head_last_pos > layout.head_first_pos)
        by_rate = int64_t((__int128)layout.size * (head_ticks / 90) /
                          (layout.head_last_pos - layout.head_first_pos));

    // The tail: a growing stretch before the end until it holds a time stamp of the track.
    tail_state tail = {info.id, kPsNoTime, 0};
    for (int32_t span = kProbeChunk; tail.last_pts == kPsNoTime; span *= 4) {
        const int64_t from = ts_align(layout.grid, layout.size - span < 0 ? 0 : layout.size - span);
        int32_t n = span;
        const unsigned char *buf = read_chunk(src, layout.size, from, &n);
        if (!buf)
            break;
        tail = {info.id, kPsNoTime, 0};
        walk(buf, n, from, layout.grid, note_tail, &tail);
        if (from <= layout.grid.first || span >= kTailLimit)
            break;
    }
    // The time stamps, counted round a wrap of their 33 bits; unless they jumped (recordings
    // joined, a clock reset) so that the stream would be half as long, or twice as long, as
    // its byte rate makes it: then the byte rate's.
    if (info.first_pts != kPsNoTime && tail.last_pts != kPsNoTime) {
        const int64_t ticks = ticks_after(info.first_pts, tail.last_pts);
        const int64_t ms = ticks / 90 + tail.bytes_after * 8 / bit_rate;
        if (ticks < (kPtsMask >> 1) &&
            (by_rate <= 0 || (2 * ms + 500 >= by_rate && ms <= 2 * by_rate + 500))) {
            *by_stamps = true;
            return clamp_ms(ms);
        }
    }
    return by_rate > 0 ? clamp_ms(by_rate) : 0;
}

bool ts_find_time(const ps_source &src, const ts_layout &layout, int32_t track, int64_t ticks, int64_t *pos,
                  int64_t *found)
{
    if (track < 0 || track >= layout.count || layout.tracks[track].first_pts == kPsNoTime)
        return false;
    const int32_t pid = layout.tracks[track].id;
    const int64_t first = layout.tracks[track].first_pts;
    // lo: a probed PES start at or before the time; hi: a position past it. Times count from
    // the track's first, round a wrap.
    probe_state lo;
    if (!probe(src, layout, pid, 0, &lo) || ticks_after(first, lo.pts) > ticks) {
        if (lo.pos < 0)
            return false;
        *pos = lo.pos;
        *found = ticks_after(first, lo.pts);
        return true;
    }
    int64_t lo_t = ticks_after(first, lo.pts);
    int64_t hi_pos = layout.size;
    int64_t hi_t = -1;
    for (int step = 0; step < kSearchSteps && hi_pos - lo.pos > kProbeChunk; ++step) {
        if (ticks - lo_t < 90000 / 4)
            break;  // a quarter second to decode through: close enough
        int64_t guess = lo.pos + (hi_pos - lo.pos) / 2;
        // Interpolate on every other step; bisect on the others, so that a stream whose rate
        // varies still narrows the range by half at least every second step.
        if (step % 2 == 0 && hi_t > lo_t)
            guess = lo.pos + int64_t((__int128)(hi_pos - lo.pos) * (ticks - lo_t) / (hi_t - lo_t));
        if (guess <= lo.pos)
            guess = lo.pos + 1;
        if (guess >= hi_pos)
            guess = hi_pos - 1;
        probe_state s;
        const bool got = probe(src, layout, pid, guess, &s);
        const int64_t t = got ? ticks_after(first, s.pts) : -1;
        if (!got || s.pos >= hi_pos || t > ticks || t < lo_t) {
            hi_pos = guess;
            if (got && t > ticks)
                hi_t = t;
            continue;
        }
        lo = s;
        lo_t = t;
    }
    *pos = lo.pos;
    *found = lo_t;
    return true;
}
