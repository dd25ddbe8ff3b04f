#include "demux/program_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "demux/container.h"
#include "demux/ps_reader.h"
#include "demux/demux_queue.h"
#include "demux/ps_scan.h"
#include "demux/title_files.h"

namespace {

constexpr uint32_t kPackStartCode = 0x000001BA;
constexpr uint32_t kSystemHeaderCode = 0x000001BB;
constexpr uint32_t kProgramEndCode = 0x000001B9;
constexpr int kPrivateStream1 = 0xBD;
constexpr int kAc3Substream = kPsFirstAc3;
constexpr int32_t kPayloadMax = 16384;

// Byte totals are kept wide: a long recording overflows 32 bits.
struct ps_stats {
    long packs;
    long system_headers;
    int64_t packets[256];
    int64_t bytes[256];
    int64_t sub_packets[256];
    int64_t sub_bytes[256];
    int64_t ac3_bytes;
    unsigned long last_packet_length;
    int64_t scrambled;  // packets whose scrambling control bits were set, never delivered
    // The last time stamp of the track delivered, and the latest of the other audio packets
    // after it: far apart at the end, the track's packets stopped before the file's did.
    bool track_stamped, later_stamped;
    int64_t track_pts, later_pts;
};

bool need_init = true;
bool have_code = false;
uint32_t code = 0;
ps_reader reader = {};
FILE *stream_file = nullptr;  // the input the parser was started on; its opener closes it
ps_stats stats;

bool mpeg1 = false;                // the last pack header was an MPEG-1 one
int32_t selected = kAc3Substream;  // the substream delivered
int32_t requested = -1;            // the substream asked for; -1: the lowest present
bool resync = false;               // after a reposition: deliver from a frame start
int packet_id = 0;                 // of the packet being read
bool have_clock = false;           // a pack header was read since the stream's start or a move
int64_t last_clock = 0;            // its clock reference
bool have_stamp = false;           // so was a packet's time stamp
int64_t last_stamp = 0;            // the last one
// The stream's file, as a title's part: the next part, whose first bytes end this one's last
// frame, and whether a previous part ends in this one's first bytes.
std::string stream_name;
std::string next_part;
bool continues_previous = false;
bool tail_given = false;  // the rest of the last frame was delivered from the next part
// The file that a stream read to its end was continued in, and whether the stream named
// last is that file.
struct file_id {
    dev_t dev;
    ino_t ino;
};
bool ended_into_next = false;
file_id ended_next = {};
bool joins_last = false;

bool identify(const char *path, file_id *id)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}
// The tracks and time stamps of the file, read apart from the walk through a descriptor of
// its own, which outlives the walk's end so that a seek can start it again. The host reads
// the track list from other threads.
std::mutex layout_lock;
ps_layout layout;
int index_fd = -1;      // the file's own descriptor (a dup), when scans read through it
ps_source scan_source;  // where scans read; indexed: the stream's tracks and times can be read
bool indexed = false;
// A stream whose bytes do not come from one file's descriptor: scans read through this.
ps_source given_source;
int64_t given_size = 0;
bool have_given_source = false;

int32_t selected_index()
{
    for (int32_t i = 0; i < layout.count; ++i)
        if (layout.tracks[i].id == selected)
            return i;
    return -1;
}

// Closes the probe's own descriptor; the layout lock is held.
void drop_index()
{
    if (index_fd >= 0)
        close(index_fd);
    index_fd = -1;
    indexed = false;
}

// The stream is closed: its tracks stay listed (a host shows them to the end of the play)
// and the choice stays, until the next stream is opened.
void close_layout()
{
    std::lock_guard<std::mutex> hold(layout_lock);
    drop_index();
}

// Reads the tracks of the first mebibyte and picks the one to play: the one asked for if
// present, else the lowest.
void scan_layout(FILE *file)
{
    std::lock_guard<std::mutex> hold(layout_lock);
    drop_index();
    bool scanned = false;
    if (file && have_given_source) {
        scan_source = given_source;
        scanned = ps_scan_head(scan_source, given_size, &layout);
    } else if (file) {
        struct stat st;
        const int fd = fileno(file) >= 0 ? dup(fileno(file)) : -1;
        scan_source = ps_source();
        scan_source.fd = fd;
        scanned = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  ps_scan_head(scan_source, st.st_size, &layout);
        if (scanned)
            index_fd = fd;
        else if (fd >= 0)
            close(fd);
    }
    if (!scanned) {
        memset(&layout, 0, sizeof layout);
        selected = kAc3Substream;
        return;
    }
    indexed = true;
    selected = layout.count > 0 ? layout.tracks[0].id : kAc3Substream;
    for (int32_t i = 0; i < layout.count; ++i)
        if (layout.tracks[i].id == requested)
            selected = requested;
}

// The bytes of the stream, from the reader's window. Header fields past the end of the input
// read as zeros; what they lead to is thrown away with the rest of a cut unit.
const unsigned char *look(int32_t n) { return ps_reader_look(&reader, n); }
void take(int32_t n) { ps_reader_take(&reader, n); }
bool input_over() { return ps_reader_ended(&reader); }
uint32_t be16(const unsigned char *p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const unsigned char *p) { return be16(p) << 16 | be16(p + 2); }

// Skips n bytes that are read through in any case (header fields, stuffing).
void skip_bytes(int32_t n)
{
    if (n > 0) {
        ps_reader_fill(&reader, n);
        take(n);
    }
}

// Packets of these streams carry no optional PES header.
bool has_no_pes_header(int id)
{
    switch (id) {
    case 0xBC:
    case 0xBE:
    case 0xBF:
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF8:
    case 0xFF: return true;
    default: return false;
    }
}

void print_summary()
{
    fprintf(stderr, "\ndemux_ac3() : TRAVEX Summary:\n-----------------------------");
    fprintf(stderr, "\nMPEG2 Packs = %ld, PES_packet_length = %lu ", stats.packs, stats.last_packet_length);
    if (stats.system_headers)
        fprintf(stderr, "System headers = %ld\n", stats.system_headers);
    for (int id = 0; id < 256; ++id) {
        if (!stats.packets[id])
            continue;
        long long n = stats.packets[id];
        long long b = stats.bytes[id];
        switch (id) {
        case 0xBC: fprintf(stderr, "Program Stream Map packets = %lld, total bytes = %lld\n", n, b); break;
        case 0xBD: fprintf(stderr, "Private Stream 1 packets = %lld, total bytes = %lld\n", n, b); break;
        case 0xBE: fprintf(stderr, "Padding Stream packets = %lld, total bytes = %lld\n", n, b); break;
        case 0xBF: fprintf(stderr, "Private Stream 2 packets = %lld, total bytes = %lld\n", n, b); break;
        case 0xF0: fprintf(stderr, "ECM Stream packets = %lld, total bytes = %lld\n", n, b); break;
        case 0xF1: fprintf(stderr, "EMM Stream packets = %lld, total bytes = %lld\n", n, b); break;
        case 0xF2: fprintf(stderr, "DSMCC Stream packets = %lld, total bytes = %lld\n", n, b); break;
        case 0xF8:
            fprintf(stderr, "ITU-T Rec. H.222.1 type E packets = %lld, total bytes = %lld\n", n, b);
            break;
        case 0xFF:
            fprintf(stderr, "Program Stream Directory packets = %lld, total bytes = %lld\n", n, b);
            break;
        default:
            if (id >= 0xC0 && id <= 0xDF)
                fprintf(stderr, "Audio stream %d packets = %lld, total bytes = %lld\n", id - 0xC0, n, b);
            else if (id >= 0xE0 && id <= 0xEF)
                fprintf(stderr, "Video stream %d packets = %lld, total bytes = %lld\n", id - 0xE0, n, b);
            else
                fprintf(stderr, "Other stream 0x%02X packets = %lld, total bytes = %lld\n", id, n, b);
        }
        if (id != kPrivateStream1)
            continue;
        for (int sub = 0; sub < 256; ++sub) {
            if (!stats.sub_packets[sub])
                continue;
            long long sn = stats.sub_packets[sub];
            if (sub == selected)
                fprintf(stderr, "AC3 Audio substream packets = %lld, total bytes = %lld\n", sn,
                        (long long)stats.ac3_bytes);
            else
                fprintf(stderr, "Substream 0x%02X packets = %lld, total bytes = %lld\n", sub, sn,
                        (long long)stats.sub_bytes[sub]);
        }
    }
}

// The clock reference of the pack header whose fields start at p (after its start code).
int64_t pack_clock(const unsigned char *p)
{
    if (p[0] >> 4 == 2)
        return ps_time_stamp(p);
    return int64_t((p[0] >> 3) & 7) << 30 | int64_t(p[0] & 3) << 28 | int64_t(p[1]) << 20 |
           int64_t(p[2] >> 3) << 15 | int64_t(p[2] & 3) << 13 | int64_t(p[3]) << 5 | (p[4] >> 3);
}

void parse_pack_header()
{
    // An MPEG-1 pack's clock reference begins '0010' and the pack ends after the mux rate;
    // an MPEG-2 one ends with its stuffing.
    const unsigned char *p = look(10);
    last_clock = pack_clock(p);
    have_clock = true;
    mpeg1 = p[0] >> 4 == 2;
    if (mpeg1) {
        take(8);
    } else {
        const int32_t stuffing = p[9] & 7;
        take(10);
        skip_bytes(stuffing);
    }
    ++stats.packs;
}

void parse_system_header()
{
    skip_bytes(8);
    while (look(1)[0] & 0x80)
        skip_bytes(3);  // one stream entry
    ++stats.system_headers;
}

// Offset of the first 00 00 01 in p[0..n) followed by a byte that passes `id_ok`, the four
// bytes wholly inside; -1 when there is none.
template <typename IdOk>
int32_t find_code(const unsigned char *p, int32_t n, IdOk id_ok)
{
    for (int32_t i = 2; i + 1 < n;) {
        const void *hit = memchr(p + i, 1, size_t(n - 1 - i));
        if (!hit)
            return -1;
        i = int32_t(static_cast<const unsigned char *>(hit) - p);
        if (p[i - 1] == 0 && p[i - 2] == 0 && id_ok(p[i + 1]))
            return i - 2;
        ++i;
    }
    return -1;
}

// Ids from 0xB9 on begin the units of a program stream; video's own start codes lie below.
bool is_unit_id(unsigned char id) { return id >= 0xB9; }

// A pack header at p (n bytes readable) inside a packet's body, as far as can be told: the
// marker bits of its form and a clock at most two seconds after the last pack's. AC-3 data
// holds start codes by chance, more often than random bytes would, and repeats them frame
// after frame in quiet passages, so that markers pass, and so would a packet's length that
// leads to another start code: the clock is what rules them out.
bool pack_header_at(const unsigned char *p, int32_t n)
{
    if (n < 14 || p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0xBA || !have_clock)
        return false;
    const bool form2 = (p[4] & 0xC4) == 0x44 && (p[6] & 4) && (p[8] & 4) && (p[9] & 1) && (p[12] & 3) == 3;
    const bool form1 = (p[4] & 0xF1) == 0x21 && (p[6] & 1) && (p[8] & 1) && (p[9] & 0x80) && (p[11] & 1);
    const int64_t ahead = pack_clock(p + 4) - last_clock;
    return (form1 || form2) && ahead >= 0 && ahead <= 2 * 90000;
}

// An audio or video packet at p (n bytes readable) inside a packet's body, as far as can be
// told: a stream met before, the marker bits of its header's form, and a time stamp within
// two seconds of the last one read. As for a pack header, the time is what rules out the
// look-alikes that quiet AC-3 repeats.
bool stamped_packet_at(const unsigned char *p, int32_t n)
{
    const int id = p[3];
    if (n < 6 + 16 + 2 + 5 || !have_stamp || stats.packets[id] == 0 ||
        !(id == kPrivateStream1 || (id >= 0xC0 && id <= 0xEF)))
        return false;
    const unsigned char *h = p + 6;
    if (mpeg1) {
        int32_t i = 0;
        while (i < 16 && h[i] == 0xFF)
            ++i;
        if ((h[i] & 0xC0) == 0x40)
            i += 2;
        h += i;
    } else {
        if ((h[0] & 0xC0) != 0x80 || (h[1] & 0x80) == 0 || h[2] < 5)
            return false;
        h += 3;
    }
    if ((h[0] & 0xE1) != 0x21 || (h[2] & 1) == 0 || (h[4] & 1) == 0)
        return false;
    const int64_t apart = ps_time_stamp(h) - last_stamp;
    return apart >= -2 * 90000 && apart <= 2 * 90000;
}

// The first unit that starts inside the n bytes at the reader, a pack header (see
// pack_header_at) or a time-stamped packet (see stamped_packet_at); -1 when there is none.
// *have: the bytes readable there, more made readable when one lies at their end.
int32_t unit_inside(int32_t n, int32_t *have)
{
    constexpr int32_t kLook = 6 + 16 + 2 + 5;  // the most of a unit's start that is looked at
    // Codes that start inside it, the last ones reaching past it (a length one or two too long).
    for (int32_t at = 0;; at += 4) {
        const int32_t hit =
            find_code(ps_reader_at(&reader) + at, (n + 3 < *have ? n + 3 : *have) - at, is_unit_id);
        if (hit < 0 || at + hit >= n)
            return -1;
        at += hit;
        if (at + kLook > *have)
            *have = ps_reader_fill(&reader, at + kLook);
        const unsigned char *p = ps_reader_at(&reader) + at;
        if (pack_header_at(p, *have - at) || stamped_packet_at(p, *have - at))
            return at;
    }
}

// Where the body of n bytes at the reader that its packet's length gives really ends. A
// length damaged upwards takes in the units that follow, another track's packets among them:
// the body ends at a pack header or a time-stamped packet inside it. When no start code
// follows the body, the length, or that code, was damaged: it ends there too. Audio bodies
// are searched always; video's, the bulk of a film's bytes, only when no start code follows
// them. A length that lands on a packet without a time stamp goes unseen.
int32_t payload_end(int32_t n, bool search_always)
{
    int32_t have = ps_reader_fill(&reader, n + 4);
    const int32_t pack = search_always ? unit_inside(n, &have) : -1;
    if (pack >= 0)
        return pack;
    const unsigned char *p = ps_reader_at(&reader);
    if (have >= n + 4 && p[n] == 0 && p[n + 1] == 0 && p[n + 2] == 1 && is_unit_id(p[n + 3]))
        return n;
    if (!search_always)
        if (const int32_t at = unit_inside(n, &have); at >= 0)
            return at;
    return n;
}

// After a packet's body: on to the next start code of a unit when none is here (a length
// damaged downwards leaves the rest of its body before it), searching what can be read.
void to_next_unit()
{
    const int32_t have = ps_reader_fill(&reader, 4);
    const unsigned char *p = ps_reader_at(&reader);
    if (have < 4 || (p[0] == 0 && p[1] == 0 && p[2] == 1 && is_unit_id(p[3])))
        return;
    const int32_t more = ps_reader_fill(&reader, kPsReaderUnit);
    const int32_t at = find_code(ps_reader_at(&reader), more, is_unit_id);
    if (at > 0)
        take(at);
}

// Skips n bytes of a packet body that is not delivered, to where its packet ends (see
// payload_end: a damaged length must not carry the skip over the packets that follow).
void skip_body(int32_t n)
{
    if (n <= 0)
        return;
    take(payload_end(n, !(packet_id >= 0xE0 && packet_id <= 0xEF)));
    to_next_unit();
}

// Skips what is left of a packet of `length` bytes after `consumed` of them were read.
void skip_rest(int32_t length, int32_t consumed)
{
    if (length > consumed)
        skip_body(length - consumed);
}

int64_t read_time_stamp()
{
    const int64_t pts = ps_time_stamp(look(5));
    take(5);
    return pts;
}

// The MPEG-1 form of the optional header: up to 16 stuffing bytes, the buffer size, then a
// PTS, a PTS and a DTS, or the 0x0F marker. Returns its size, or -1 when it is none of these
// (what was read of it is counted in *consumed).
int32_t parse_mpeg1_header(int32_t length, int64_t *pts, int32_t *consumed)
{
    int32_t n = 0;
    while (n < 16 && n < length && look(1)[0] == 0xFF) {
        take(1);
        ++n;
    }
    if (n + 2 <= length && look(1)[0] >> 6 == 1) {
        skip_bytes(2);
        n += 2;
    }
    *consumed = n;
    const uint32_t kind = look(1)[0] >> 4;
    if ((kind == 2 || kind == 3) && n + (kind == 2 ? 5 : 10) <= length) {
        *pts = read_time_stamp();
        n += 5;
        if (kind == 3) {
            skip_bytes(5);
            n += 5;
        }
        return n;
    }
    if (n < length && look(1)[0] == 0x0F) {
        take(1);
        return n + 1;
    }
    return -1;
}

// A track not in the first mebibyte: added to the list, with its frame header when a frame
// starts in the packet. Reads the payload (data bytes after the substream byte).
void note_later_track(int sub, int32_t data, int64_t pts)
{
    const int32_t n = data - 1;
    const int32_t got = n <= 0 ? 0 : ps_reader_fill(&reader, n < kPayloadMax ? n : kPayloadMax);
    const unsigned char *p = ps_reader_at(&reader);
    {
        std::lock_guard<std::mutex> hold(layout_lock);
        ps_track_info &t = layout.tracks[ps_add_track(&layout, sub)];
        t.first_pts = pts;
        int32_t pointer = got >= 3 ? int32_t(p[1]) << 8 | p[2] : 0;
        if (pointer >= 1 && pointer + 2 < got)
            t.have_header = ps_read_frame_header(p + 2 + pointer, got - 2 - pointer, &t.header);
    }
    take(got);
    skip_body(n - got);
}

bool is_known_track(int sub)
{
    for (int32_t i = 0; i < layout.count; ++i)
        if (layout.tracks[i].id == sub)
            return true;
    return false;
}

int32_t parse_mpeg2_header(int32_t length, int64_t *pts);
int32_t parse_payload(int id, int32_t length, int32_t header_size, int64_t pts);

// Reads one packet after its start code. Returns the bytes appended to the queue, or -1
// when the queue refused them.
int32_t parse_packet(int id)
{
    packet_id = id;
    ++stats.packets[id];
    const int32_t length = int32_t(be16(look(2)));
    take(2);
    stats.last_packet_length = static_cast<unsigned long>(length);
    if (has_no_pes_header(id)) {
        skip_body(length);
        stats.bytes[id] += length;
        return 0;
    }

    int64_t pts = kPsNoTime;
    int32_t header_size;
    if (mpeg1) {
        int32_t consumed = 0;
        header_size = parse_mpeg1_header(length, &pts, &consumed);
        if (header_size < 0) {
            skip_rest(length, consumed);
            return 0;
        }
    } else {
        header_size = parse_mpeg2_header(length, &pts);
        if (header_size < 0)
            return 0;
    }
    return parse_payload(id, length, header_size, pts);
}

// The MPEG-2 form of the optional header. Returns its size, or -1 when the packet was
// skipped.
int32_t parse_mpeg2_header(int32_t length, int64_t *pts)
{
    // Marker bits, scrambling control, priority, alignment, copyright, original; then the
    // flags and the header's length.
    const unsigned char *h = look(3);
    const bool scrambled = (h[0] & 0x30) != 0;
    const uint32_t flags = h[1];
    const int32_t header_length = h[2];
    take(3);
    const uint32_t pts_dts_flags = flags >> 6;

    int32_t counted = 0;
    if (pts_dts_flags >= 2) {
        *pts = read_time_stamp();
        counted += 5;
    }
    if (pts_dts_flags == 3) {
        skip_bytes(5);
        counted += 5;
    }
    if (flags & 0x20) {  // ESCR
        skip_bytes(6);
        counted += 6;
    }
    if (flags & 0x10) {  // ES rate
        skip_bytes(3);
        counted += 3;
    }
    if (flags & 0x08) {  // DSM trick mode
        skip_bytes(1);
        counted += 1;
    }
    if (flags & 0x04) {  // additional copy info
        skip_bytes(1);
        counted += 1;
    }
    if (flags & 0x02) {  // PES CRC
        skip_bytes(2);
        counted += 2;
    }
    if (flags & 0x01) {  // PES extension
        const uint32_t ext = look(1)[0];
        take(1);
        counted += 1;
        if (ext & 0x80) {  // private data
            skip_bytes(16);
            counted += 16;
        }
        if (ext & 0x40) {
            fprintf(stderr, "\ndemux_ac3() : pack header field flag value not allowed in program streams\n");
            skip_rest(length, 3 + counted);
            return -1;
        }
        if (ext & 0x20) {  // sequence counter
            skip_bytes(2);
            counted += 2;
        }
        if (ext & 0x10) {  // P-STD buffer
            skip_bytes(2);
            counted += 2;
        }
        if (ext & 0x01) {  // extension 2
            const int32_t field_length = look(1)[0] & 0x7F;
            take(1);
            skip_bytes(field_length);
            counted += 1 + field_length;
        }
    }

    // A header that overruns its own length, or a packet without even a substream byte:
    // nothing in it can be trusted, so it is skipped whole.
    if (counted > header_length || length < 3 + header_length + 1) {
        skip_rest(length, 3 + counted);
        return -1;
    }
    skip_bytes(header_length - counted);
    // A scrambled payload (an encrypted disc read without its keys) is noise to the decoder.
    if (scrambled) {
        if (stats.scrambled++ == 0)
            fprintf(stderr, "\ndemux_ac3() : scrambled packets: the stream is encrypted, they are skipped\n");
        skip_rest(length, 3 + header_length);
        return -1;
    }
    return 3 + header_length;
}

// The rest of a packet after its optional header of header_size bytes.
int32_t parse_payload(int id, int32_t length, int32_t header_size, int64_t pts)
{
    if (length < header_size + 1) {
        skip_rest(length, header_size);
        return 0;
    }
    const int sub = look(1)[0];
    take(1);

    const int32_t data = length - header_size;
    stats.bytes[id] += data;
    if (pts != kPsNoTime) {
        have_stamp = true;
        last_stamp = pts;
    }
    const bool is_selected = id == kPrivateStream1 && sub == selected;
    // Audio of the other tracks (private stream 1, MPEG audio) ends with the film's; video
    // may outlast the audio.
    const bool other_audio = !is_selected && (id == kPrivateStream1 || (id >= 0xC0 && id <= 0xDF));
    if (pts != kPsNoTime && is_selected) {
        stats.track_stamped = true;
        stats.track_pts = pts;
        stats.later_stamped = false;
    } else if (pts != kPsNoTime && other_audio && stats.track_stamped &&
               (!stats.later_stamped || pts > stats.later_pts)) {
        stats.later_stamped = true;
        stats.later_pts = pts;
    }
    if (id == kPrivateStream1) {
        ++stats.sub_packets[sub];
        stats.sub_bytes[sub] += data;
        if (sub == selected && data >= 4)
            stats.ac3_bytes += data - 4;
        if (sub >= kPsFirstAc3 && sub <= kPsLastAc3 && indexed && !is_known_track(sub)) {
            note_later_track(sub, data, pts);
            return 0;
        }
    }
    if (!is_selected) {
        skip_body(data - 1);
        return 0;
    }

    int32_t n = data - 4;  // after the substream byte, frame count and access unit pointer
    if (n < 0) {
        skip_body(data - 1);
        return 0;
    }
    int32_t pointer = int32_t(be16(look(3) + 1));
    take(3);
    if (resync) {
        // Delivery starts with the first frame that starts in a packet: the bytes before it
        // end a frame whose start was not delivered.
        if (pointer < 1 || pointer > n) {
            skip_body(n);
            return 0;
        }
        skip_bytes(pointer - 1);
        n -= pointer - 1;
        resync = false;
        pointer = 1;
    }
    n = payload_end(n, true);
    if (n > kPayloadMax) {
        fprintf(stderr, "\ndemux_ac3() : discarding oversized packet of %ld bytes (limit %ld)\n", (long)n,
                (long)kPayloadMax);
        skip_body(n);
        return 0;
    }
    const int32_t got = ps_reader_fill(&reader, n);
    if (got < n)
        fprintf(stderr, "\ndemux_ac3() : incomplete packet at the end of the input, %lu of %lu bytes read",
                (unsigned long)got, (unsigned long)n);
    if (got == 0)
        return 0;
    // The time stamp belongs to the first frame that starts in the packet: the reader keeps the
    // timeline by it where damage took whole packets out.
    if (pts != kPsNoTime && pointer >= 1 && pointer <= got)
        g_ac3demuxQ.mark_time(g_ac3demuxQ.appended_bytes() + pointer - 1, pts);
    if (s_fwrite(ps_reader_at(&reader), 1, uint32_t(got), nullptr) != uint32_t(got)) {
        fprintf(stderr, "\ndemux_ac3() : Error writing to stream input buffer.");
        return -1;
    }
    take(got);
    to_next_unit();
    return got;
}

// Stray bytes: goes on from the next start code prefix whose id begins a unit of a program
// stream, if any. A damaged stream is usually resumed inside a payload, where video's own
// start codes (ids below 0xB9) begin no unit: taken as packets, their "lengths" would skip
// whole packs. False when the input ends first, or the search gives up (a stop is asked, or a
// stream's opening has looked far enough).
bool resume_at_next_unit()
{
    for (int64_t passed = 0;;) {
        const int32_t have = ps_reader_fill(&reader, kPsReaderUnit);
        const int32_t at = find_code(ps_reader_at(&reader), have, is_unit_id);
        if (at >= 0) {
            code = be32(ps_reader_at(&reader) + at);
            take(at + 4);
            have_code = true;
            return true;
        }
        // Less than a full view: the input ends in it.
        if (have < kPsReaderUnit || input_search_gives_up(passed)) {
            take(have);
            return false;
        }
        take(have - 3);  // the last three bytes may begin a prefix that the next fill completes
        passed += have - 3;
    }
}

// The bytes of the selected track at the start of the next part that come before its first
// frame start: the rest of the frame this part ends in. At most a frame's worth is taken,
// from the next part's first mebibyte.
struct tail_walk {
    std::vector<unsigned char> bytes;
    bool done;
};

bool collect_tail(const ps_audio_packet &packet, void *user)
{
    constexpr size_t kFrameMax = 3840;  // 640 kbit/s at 32 kHz
    tail_walk &walk = *static_cast<tail_walk *>(user);
    if (packet.sub != selected)
        return true;
    const int32_t n =
        packet.first_unit >= 0 && packet.first_unit < packet.size ? packet.first_unit : packet.size;
    const size_t room = kFrameMax - walk.bytes.size();
    walk.bytes.insert(walk.bytes.end(), packet.data, packet.data + (size_t(n) < room ? n : int32_t(room)));
    walk.done = packet.first_unit >= 0 || walk.bytes.size() >= kFrameMax;
    return !walk.done;
}

int32_t deliver_tail()
{
    tail_given = true;
    if (!m_allvobs || next_part.empty())
        return 0;
    FILE *next = fopen(next_part.c_str(), "rb");
    if (!next)
        return 0;
    // The track's first packet in the next part mostly lies in its first few packs: a small
    // read first, the first mebibyte only when that holds no frame start (a long run of video).
    std::vector<unsigned char> head;
    tail_walk walk = {{}, false};
    for (size_t span : {size_t(64) << 10, size_t(kPsHeadScan)}) {
        head.resize(span);
        const size_t n = fseek(next, 0, SEEK_SET) == 0 ? fread(head.data(), 1, span, next) : 0;
        walk = {{}, false};
        ps_walk(head.data(), int32_t(n), 0, collect_tail, &walk);
        if (walk.done || n < span)
            break;
    }
    fclose(next);
    ended_into_next = identify(next_part.c_str(), &ended_next);
    if (walk.bytes.empty())
        return 0;
    const uint32_t size = uint32_t(walk.bytes.size());
    return s_fwrite(walk.bytes.data(), 1, size, nullptr) == size ? int32_t(size) : 0;
}

void reset_state()
{
    need_init = true;
    have_code = false;
}

void clear_stats() { memset(&stats, 0, sizeof stats); }

// The input is read to its end: the summary, and the parser is ready for the next stream. The
// file stays open: its owner closes it.
int32_t end_of_stream()
{
    print_summary();
    ps_reader_close(&reader);
    reset_state();
    return -1;
}

}  // namespace

// The stream opened is of another container: its reader answers the calls below.
static const demux_ops *other_reader() { return demux_ops_for(g_fUseDemuxer); }

int32_t m_allvobs = 1;

void demux_stream_name(const char *path)
{
    // A close names no stream; a stream's opening consumes the last stream's join.
    if (path) {
        file_id id;
        joins_last = m_allvobs && ended_into_next && identify(path, &id) && id.dev == ended_next.dev &&
                     id.ino == ended_next.ino;
        ended_into_next = false;
    }
    stream_name = path ? path : "";
    next_part = title_vob_neighbour(stream_name.c_str(), 1);
    int set = 0, part = 0;
    continues_previous = title_vob_part(stream_name.c_str(), &set, &part) && part > 1;
}

bool demux_stream_joins_last() { return joins_last; }

int64_t demux_scrambled_packets() { return stats.scrambled; }

bool demux_track_ended_early(int64_t *file_after)
{
    if (other_reader() || !stats.track_stamped || !stats.later_stamped)
        return false;
    // More than the tracks of a film differ by at its end, less than a jump of the clock.
    constexpr int64_t kLeast = 90000, kMost = int64_t(6) * 3600 * 90000;
    const int64_t after = stats.later_pts - stats.track_pts;
    if (after <= kLeast || after >= kMost)
        return false;
    *file_after = after;
    return true;
}

void demux_stream_source(const ps_source *source, int64_t size)
{
    std::lock_guard<std::mutex> hold(layout_lock);
    have_given_source = source != nullptr;
    given_source = source ? *source : ps_source();
    given_size = source ? size : 0;
}

int32_t demux_ac3(FILE *file)
{
    const demux_ops *other = other_reader();
    if (!file) {
        if (other)
            other->read(nullptr);
        ps_reader_close(&reader);
        stream_file = nullptr;
        reset_state();
        close_layout();
        demux_stream_name(nullptr);
        demux_stream_source(nullptr, 0);
        return 0;
    }
    if (other)
        return other->read(file);

    if (need_init) {
        need_init = false;
        clear_stats();
        stream_file = file;
        if (ps_reader_open(&reader, file) != 0) {
            reset_state();
            return -2;
        }
        code = be32(look(4));
        take(4);
        // An empty file reads as zeros and ends at once with an empty summary.
        if (code != kPackStartCode && code != 0) {
            fprintf(stderr, "\ndemux_ac3() : Infile is not an MPEG2 Program Stream");
            ps_reader_close(&reader);
            reset_state();
            return -2;
        }
        have_code = true;
        mpeg1 = false;
        have_clock = false;
        have_stamp = false;
        resync = m_allvobs && continues_previous;
        tail_given = false;
        scan_layout(reader.hex_text ? nullptr : file);  // hexadecimal text is read only in order
    }

    int32_t appended = 0;
    for (;;) {
        if (!have_code) {
            if (input_over() || input_stop_asked())
                break;
            code = be32(look(4));
            take(4);
        }
        have_code = false;

        if (code == kPackStartCode) {
            parse_pack_header();
        } else if (code == kSystemHeaderCode) {
            parse_system_header();
        } else if (code == kProgramEndCode) {
            // nothing follows in this stream
        } else if ((code >> 8) == 0x000001) {
            int32_t rc = parse_packet(int(code & 0xFF));
            if (rc < 0) {
                appended = 0;
                break;
            }
            appended += rc;
        } else if (!resume_at_next_unit()) {
            break;
        }

        if (code == kProgramEndCode || input_over() || appended > 0)
            break;
    }

    if (appended > 0)
        return appended;
    if (!tail_given && ps_reader_ended(&reader) && !input_stop_asked())
        if (const int32_t n = deliver_tail())
            return n;
    return end_of_stream();
}

int32_t demux_track_count()
{
    if (const demux_ops *other = other_reader())
        return other->track_count();
    std::lock_guard<std::mutex> hold(layout_lock);
    return layout.count;
}

bool demux_track_at(int32_t index, ps_track_info *out)
{
    if (const demux_ops *other = other_reader())
        return other->track_at(index, out);
    std::lock_guard<std::mutex> hold(layout_lock);
    if (index < 0 || index >= layout.count)
        return false;
    *out = layout.tracks[index];
    return true;
}

int32_t demux_selected_track()
{
    if (const demux_ops *other = other_reader())
        return other->selected_track();
    std::lock_guard<std::mutex> hold(layout_lock);
    return selected_index();
}

void demux_default_track()
{
    if (const demux_ops *other = other_reader()) {
        other->default_track();
        return;
    }
    std::lock_guard<std::mutex> hold(layout_lock);
    requested = -1;
}

bool demux_select_track(int32_t index)
{
    if (const demux_ops *other = other_reader())
        return other->select_track(index);
    std::lock_guard<std::mutex> hold(layout_lock);
    if (index < 0 || index >= layout.count)
        return false;
    selected = requested = layout.tracks[index].id;
    return true;
}

int32_t demux_length_ms(int32_t bit_rate, bool *by_stamps)
{
    if (const demux_ops *other = other_reader())
        return other->length_ms(bit_rate, by_stamps);
    std::lock_guard<std::mutex> hold(layout_lock);
    bool stamps = false;
    int32_t ms = !indexed ? 0 : ps_length_ms(scan_source, layout, selected_index(), bit_rate, &stamps);
    if (by_stamps)
        *by_stamps = stamps;
    return ms;
}

bool demux_find_time(int64_t ticks, int64_t *pos, int64_t *found)
{
    if (const demux_ops *other = other_reader())
        return other->find_time(ticks, pos, found);
    std::lock_guard<std::mutex> hold(layout_lock);
    int32_t track = selected_index();
    if (!indexed || track < 0 || layout.tracks[track].first_pts == kPsNoTime)
        return false;
    const int64_t first = layout.tracks[track].first_pts;
    if (!ps_find_time(scan_source, layout, track, first + (ticks < 0 ? 0 : ticks), pos, found))
        return false;
    *found -= first;
    return true;
}

bool demux_restart_at(int64_t pos)
{
    if (const demux_ops *other = other_reader())
        return other->restart_at(pos);
    if (!indexed || !stream_file)
        return false;
    // After the end of the input the reader was let go; the file is still the stream's.
    if (!ps_reader_is_open(&reader) && ps_reader_open(&reader, stream_file) != 0)
        return false;
    if (ps_reader_reposition(&reader, pos) != 0)
        return false;
    need_init = false;
    have_code = false;
    mpeg1 = false;
    have_clock = false;
    have_stamp = false;
    resync = true;
    tail_given = false;
    return true;
}
