#include "demux/program_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "demux/demux_bitstream.h"
#include "demux/demux_queue.h"
#include "demux/ps_scan.h"

namespace {

constexpr uint32_t kPackStartCode = 0x000001BA;
constexpr uint32_t kSystemHeaderCode = 0x000001BB;
constexpr uint32_t kProgramEndCode = 0x000001B9;
constexpr int kPrivateStream1 = 0xBD;
constexpr int kAc3Substream = kPsFirstAc3;
constexpr int32_t kWindowSize = 4096;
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
};

bool need_init = true;
bool have_code = false;
uint32_t code = 0;
bit_stream_struc reader;
ps_stats stats;
unsigned char payload[kPayloadMax];

bool mpeg1 = false;                // the last pack header was an MPEG-1 one
int32_t selected = kAc3Substream;  // the substream delivered
int32_t requested = -1;            // the substream asked for; -1: the lowest present
bool resync = false;               // after a reposition: deliver from a frame start
// The tracks and time stamps of the file, read apart from the walk through a descriptor of
// its own, which outlives the walk's end so that a seek can start it again. The host reads
// the track list from other threads.
std::mutex layout_lock;
ps_layout layout;
int index_fd = -1;

int32_t selected_index()
{
    for (int32_t i = 0; i < layout.count; ++i)
        if (layout.tracks[i].id == selected)
            return i;
    return -1;
}

// The stream is closed: its tracks stay listed (a host shows them to the end of the play)
// and the choice stays, until the next stream is opened.
void close_layout()
{
    std::lock_guard<std::mutex> hold(layout_lock);
    if (index_fd >= 0)
        close(index_fd);
    index_fd = -1;
}

// Reads the tracks of the first mebibyte and picks the one to play: the one asked for if
// present, else the lowest.
void scan_layout(FILE *file)
{
    std::lock_guard<std::mutex> hold(layout_lock);
    if (index_fd >= 0)
        close(index_fd);
    index_fd = -1;
    struct stat st;
    int fd = file ? dup(fileno(file)) : -1;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ps_scan_head(fd, st.st_size, &layout)) {
        if (fd >= 0)
            close(fd);
        memset(&layout, 0, sizeof layout);
        selected = kAc3Substream;
        return;
    }
    index_fd = fd;
    selected = layout.count > 0 ? layout.tracks[0].id : kAc3Substream;
    for (int32_t i = 0; i < layout.count; ++i)
        if (layout.tracks[i].id == requested)
            selected = requested;
}

void skip_bytes(int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        demux_getbits(&reader, 8);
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
    printf("\ndemux_ac3() : TRAVEX Summary:\n-----------------------------");
    printf("\nMPEG2 Packs = %ld, PES_packet_length = %lu ", stats.packs, stats.last_packet_length);
    if (stats.system_headers)
        printf("System headers = %ld\n", stats.system_headers);
    for (int id = 0; id < 256; ++id) {
        if (!stats.packets[id])
            continue;
        long long n = stats.packets[id];
        long long b = stats.bytes[id];
        switch (id) {
        case 0xBC: printf("Program Stream Map packets = %lld, total bytes = %lld\n", n, b); break;
        case 0xBD: printf("Private Stream 1 packets = %lld, total bytes = %lld\n", n, b); break;
        case 0xBE: printf("Padding Stream packets = %lld, total bytes = %lld\n", n, b); break;
        case 0xBF: printf("Private Stream 2 packets = %lld, total bytes = %lld\n", n, b); break;
        case 0xF0: printf("ECM Stream packets = %lld, total bytes = %lld\n", n, b); break;
        case 0xF1: printf("EMM Stream packets = %lld, total bytes = %lld\n", n, b); break;
        case 0xF2: printf("DSMCC Stream packets = %lld, total bytes = %lld\n", n, b); break;
        case 0xF8: printf("ITU-T Rec. H.222.1 type E packets = %lld, total bytes = %lld\n", n, b); break;
        case 0xFF: printf("Program Stream Directory packets = %lld, total bytes = %lld\n", n, b); break;
        default:
            if (id >= 0xC0 && id <= 0xDF)
                printf("Audio stream %d packets = %lld, total bytes = %lld\n", id - 0xC0, n, b);
            else if (id >= 0xE0 && id <= 0xEF)
                printf("Video stream %d packets = %lld, total bytes = %lld\n", id - 0xE0, n, b);
            else
                printf("Other stream 0x%02X packets = %lld, total bytes = %lld\n", id, n, b);
        }
        if (id != kPrivateStream1)
            continue;
        for (int sub = 0; sub < 256; ++sub) {
            if (!stats.sub_packets[sub])
                continue;
            long long sn = stats.sub_packets[sub];
            if (sub == selected)
                printf("AC3 Audio substream packets = %lld, total bytes = %lld\n", sn,
                       (long long)stats.ac3_bytes);
            else
                printf("Substream 0x%02X packets = %lld, total bytes = %lld\n", sub, sn,
                       (long long)stats.sub_bytes[sub]);
        }
    }
}

void parse_pack_header()
{
    // An MPEG-1 pack's clock reference begins '0010' and the pack ends after the mux rate.
    mpeg1 = demux_look_ahead(&reader, 4) == 2;
    demux_getbits(&reader, 32);
    demux_getbits(&reader, 32);
    if (!mpeg1) {
        demux_getbits(&reader, 13);
        skip_bytes(int32_t(demux_getbits(&reader, 3)));
    }
    ++stats.packs;
}

void parse_system_header()
{
    demux_getbits(&reader, 32);
    demux_getbits(&reader, 32);
    while (demux_look_ahead(&reader, 1) == 1)
        skip_bytes(3);  // one stream entry
    ++stats.system_headers;
}

// Skips n bytes of a packet body that is not delivered. A length damaged upwards would
// carry the skip over the packs that follow, so the skip stops after a pack start code met
// on the way (video payloads never hold one) and parsing resumes with that pack.
void skip_body(int32_t n)
{
    uint32_t window = 0xFFFFFFFFu;
    for (int32_t i = 0; i < n && !reader.at_end; ++i) {
        window = (window << 8) | demux_getbits(&reader, 8);
        if (window == kPackStartCode) {
            code = kPackStartCode;
            have_code = true;
            return;
        }
    }
}

// Skips what is left of a packet of `length` bytes after `consumed` of them were read.
void skip_rest(int32_t length, int32_t consumed)
{
    if (length > consumed)
        skip_body(length - consumed);
}

int64_t read_time_stamp()
{
    unsigned char b[5];
    for (unsigned char &c : b)
        c = static_cast<unsigned char>(demux_getbits(&reader, 8));
    return ps_time_stamp(b);
}

// The MPEG-1 form of the optional header: up to 16 stuffing bytes, the buffer size, then a
// PTS, a PTS and a DTS, or the 0x0F marker. Returns its size, or -1 when it is none of these
// (what was read of it is counted in *consumed).
int32_t parse_mpeg1_header(int32_t length, int64_t *pts, int32_t *consumed)
{
    int32_t n = 0;
    while (n < 16 && n < length && demux_look_ahead(&reader, 8) == 0xFF) {
        demux_getbits(&reader, 8);
        ++n;
    }
    if (n + 2 <= length && demux_look_ahead(&reader, 2) == 1) {
        demux_getbits(&reader, 16);
        n += 2;
    }
    *consumed = n;
    uint32_t kind = demux_look_ahead(&reader, 4);
    if ((kind == 2 || kind == 3) && n + (kind == 2 ? 5 : 10) <= length) {
        *pts = read_time_stamp();
        n += 5;
        if (kind == 3) {
            skip_bytes(5);
            n += 5;
        }
        return n;
    }
    if (n < length && demux_look_ahead(&reader, 8) == 0x0F) {
        demux_getbits(&reader, 8);
        return n + 1;
    }
    return -1;
}

// A track not in the first mebibyte: added to the list, with its frame header when a frame
// starts in the packet. Reads the payload (data bytes after the substream byte).
void note_later_track(int sub, int32_t data, int64_t pts)
{
    int32_t n = data - 1;
    int32_t got = 0;
    while (got < n && got < kPayloadMax && !Feof(reader.file))
        payload[got++] = static_cast<unsigned char>(demux_getbits(&reader, 8));
    skip_body(n - got);
    std::lock_guard<std::mutex> hold(layout_lock);
    ps_track_info &t = layout.tracks[ps_add_track(&layout, sub)];
    t.first_pts = pts;
    int32_t pointer = got >= 3 ? int32_t(payload[1]) << 8 | payload[2] : 0;
    if (pointer >= 1 && pointer + 2 < got)
        t.have_header = ps_read_frame_header(payload + 2 + pointer, got - 2 - pointer, &t.header);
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
    ++stats.packets[id];
    int32_t length = int32_t(demux_getbits(&reader, 16));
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
    demux_getbits(&reader, 2);  // marker bits
    demux_getbits(&reader, 2);  // PES_scrambling_control: extraction ignores it
    demux_getbits(&reader, 4);  // priority, alignment, copyright, original
    uint32_t pts_dts_flags = demux_getbits(&reader, 2);
    uint32_t escr_flag = demux_get1bit(&reader);
    uint32_t es_rate_flag = demux_get1bit(&reader);
    uint32_t dsm_trick_mode_flag = demux_get1bit(&reader);
    uint32_t additional_copy_info_flag = demux_get1bit(&reader);
    uint32_t pes_crc_flag = demux_get1bit(&reader);
    uint32_t pes_extension_flag = demux_get1bit(&reader);
    int32_t header_length = int32_t(demux_getbits(&reader, 8));

    int32_t counted = 0;
    if (pts_dts_flags >= 2) {
        *pts = read_time_stamp();
        counted += 5;
    }
    if (pts_dts_flags == 3) {
        demux_getbits(&reader, 32);
        demux_getbits(&reader, 8);
        counted += 5;
    }
    if (escr_flag) {
        demux_getbits(&reader, 32);
        demux_getbits(&reader, 16);
        counted += 6;
    }
    if (es_rate_flag) {
        demux_getbits(&reader, 24);
        counted += 3;
    }
    if (dsm_trick_mode_flag) {
        demux_getbits(&reader, 8);
        counted += 1;
    }
    if (additional_copy_info_flag) {
        demux_getbits(&reader, 8);
        counted += 1;
    }
    if (pes_crc_flag) {
        demux_getbits(&reader, 16);
        counted += 2;
    }
    if (pes_extension_flag) {
        uint32_t private_data_flag = demux_get1bit(&reader);
        uint32_t pack_header_field_flag = demux_get1bit(&reader);
        uint32_t sequence_counter_flag = demux_get1bit(&reader);
        uint32_t p_std_buffer_flag = demux_get1bit(&reader);
        demux_getbits(&reader, 3);
        uint32_t extension_flag_2 = demux_get1bit(&reader);
        counted += 1;
        if (private_data_flag) {
            skip_bytes(16);
            counted += 16;
        }
        if (pack_header_field_flag) {
            fprintf(stderr, "\ndemux_ac3() : pack header field flag value not allowed in program streams\n");
            skip_rest(length, 3 + counted);
            return -1;
        }
        if (sequence_counter_flag) {
            demux_getbits(&reader, 16);
            counted += 2;
        }
        if (p_std_buffer_flag) {
            demux_getbits(&reader, 16);
            counted += 2;
        }
        if (extension_flag_2) {
            demux_get1bit(&reader);
            int32_t field_length = int32_t(demux_getbits(&reader, 7));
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
    return 3 + header_length;
}

// The rest of a packet after its optional header of header_size bytes.
int32_t parse_payload(int id, int32_t length, int32_t header_size, int64_t pts)
{
    if (length < header_size + 1) {
        skip_rest(length, header_size);
        return 0;
    }
    int sub = int(demux_getbits(&reader, 8));

    int32_t data = length - header_size;
    stats.bytes[id] += data;
    bool is_selected = id == kPrivateStream1 && sub == selected;
    if (id == kPrivateStream1) {
        ++stats.sub_packets[sub];
        stats.sub_bytes[sub] += data;
        if (sub == selected && data >= 4)
            stats.ac3_bytes += data - 4;
        if (sub >= kPsFirstAc3 && sub <= kPsLastAc3 && index_fd >= 0 && !is_known_track(sub)) {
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
    demux_getbits(&reader, 8);
    int32_t pointer = int32_t(demux_getbits(&reader, 16));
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
    if (n > kPayloadMax) {
        fprintf(stderr, "\ndemux_ac3() : discarding oversized packet of %ld bytes (limit %ld)\n", (long)n,
                (long)kPayloadMax);
        skip_body(n);
        return 0;
    }
    int32_t got = 0;
    while (got < n && !Feof(reader.file))
        payload[got++] = static_cast<unsigned char>(demux_getbits(&reader, 8));
    if (got < n) {
        fprintf(stderr, "\ndemux_ac3() : discarding incomplete packet, only %lu bytes read, ",
                (unsigned long)got);
        return 0;
    }
    if (got == 0)
        return 0;
    // The time stamp belongs to the first frame that starts in the packet: the reader keeps the
    // timeline by it where damage took whole packets out.
    if (pts != kPsNoTime && pointer >= 1 && pointer <= got)
        g_ac3demuxQ.mark_time(g_ac3demuxQ.appended_bytes() + pointer - 1, pts);
    if (s_fwrite(payload, 1, uint32_t(got), nullptr) != uint32_t(got)) {
        fprintf(stderr, "\ndemux_ac3() : Error writing to stream input buffer.");
        return -1;
    }
    return got;
}

void reset_state()
{
    need_init = true;
    have_code = false;
}

void clear_stats() { memset(&stats, 0, sizeof stats); }

int32_t end_of_stream()
{
    print_summary();
    demux_close_bit_stream_r(&reader);
    reset_state();
    return -1;
}

}  // namespace

int32_t demux_ac3(FILE *file)
{
    if (!file) {
        // The caller owns the file: forget it, release the window only.
        reader.file = nullptr;
        demux_close_bit_stream_r(&reader);
        reset_state();
        close_layout();
        return 0;
    }

    if (need_init) {
        need_init = false;
        clear_stats();
        if (demux_open_bit_stream_r(&reader, file, kWindowSize) != 0) {
            fclose(file);
            reset_state();
            return -2;
        }
        code = demux_getbits(&reader, 32);
        // An empty file reads as zeros and ends at once with an empty summary.
        if (code != kPackStartCode && code != 0) {
            fprintf(stderr, "\ndemux_ac3() : Infile is not an MPEG2 Program Stream");
            demux_close_bit_stream_r(&reader);
            reset_state();
            return -2;
        }
        have_code = true;
        mpeg1 = false;
        resync = false;
        scan_layout(reader.hex_text ? nullptr : file);  // hexadecimal text is read only in order
    }

    int32_t appended = 0;
    for (;;) {
        if (!have_code) {
            if (Feof(reader.file) || input_stop_asked())
                break;
            code = demux_getbits(&reader, 32);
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
        } else {
            // Stray bytes: go on from the next start code prefix, if any. A damaged stream
            // is usually resumed inside a payload, where video's own start codes (ids below
            // 0xB9) begin no unit of the program stream: taken as packets, their "lengths"
            // would skip whole packs. The search goes on past them.
            bool found = demux_seek_sync(&reader, 1, 24);
            while (found && demux_look_ahead(&reader, 8) < 0xB9)
                found = demux_seek_sync(&reader, 1, 24);
            if (!found)
                break;
            code = 0x00000100u | demux_getbits(&reader, 8);
            have_code = true;
        }

        if (code == kProgramEndCode || Feof(reader.file) || appended > 0)
            break;
    }

    if (appended > 0)
        return appended;
    return end_of_stream();
}

int32_t demux_track_count()
{
    std::lock_guard<std::mutex> hold(layout_lock);
    return layout.count;
}

bool demux_track_at(int32_t index, ps_track_info *out)
{
    std::lock_guard<std::mutex> hold(layout_lock);
    if (index < 0 || index >= layout.count)
        return false;
    *out = layout.tracks[index];
    return true;
}

int32_t demux_selected_track()
{
    std::lock_guard<std::mutex> hold(layout_lock);
    return selected_index();
}

void demux_default_track()
{
    std::lock_guard<std::mutex> hold(layout_lock);
    requested = -1;
}

bool demux_select_track(int32_t index)
{
    std::lock_guard<std::mutex> hold(layout_lock);
    if (index < 0 || index >= layout.count)
        return false;
    selected = requested = layout.tracks[index].id;
    return true;
}

int32_t demux_length_ms(int32_t bit_rate, bool *by_stamps)
{
    std::lock_guard<std::mutex> hold(layout_lock);
    bool stamps = false;
    int32_t ms = index_fd < 0 ? 0 : ps_length_ms(index_fd, layout, selected_index(), bit_rate, &stamps);
    if (by_stamps)
        *by_stamps = stamps;
    return ms;
}

bool demux_find_time(int64_t ticks, int64_t *pos, int64_t *found)
{
    std::lock_guard<std::mutex> hold(layout_lock);
    int32_t track = selected_index();
    if (index_fd < 0 || track < 0 || layout.tracks[track].first_pts == kPsNoTime)
        return false;
    const int64_t first = layout.tracks[track].first_pts;
    if (!ps_find_time(index_fd, layout, track, first + (ticks < 0 ? 0 : ticks), pos, found))
        return false;
    *found -= first;
    return true;
}

FILE *demux_restart_at(int64_t pos)
{
    if (index_fd < 0)
        return nullptr;
    if (need_init || !reader.file) {
        // The walk has ended and closed its file: open it again.
        int fd = dup(index_fd);
        FILE *file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
        if (!file) {
            if (fd >= 0)
                close(fd);
            return nullptr;
        }
        if (demux_open_bit_stream_r(&reader, file, kWindowSize) != 0) {
            fclose(file);
            return nullptr;
        }
    }
    if (demux_reposition_bit_stream_r(&reader, pos) != 0)
        return nullptr;
    need_init = false;
    have_code = false;
    mpeg1 = false;
    resync = true;
    return reader.file;
}
