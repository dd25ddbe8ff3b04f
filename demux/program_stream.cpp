#include "demux/program_stream.h"

#include <cstring>

#include "demux/demux_bitstream.h"
#include "demux/demux_queue.h"

namespace {

constexpr uint32_t kPackStartCode = 0x000001BA;
constexpr uint32_t kSystemHeaderCode = 0x000001BB;
constexpr uint32_t kProgramEndCode = 0x000001B9;
constexpr int kPrivateStream1 = 0xBD;
constexpr int kAc3Substream = 0x80;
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
            if (sub == kAc3Substream)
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
    demux_getbits(&reader, 32);
    demux_getbits(&reader, 32);
    demux_getbits(&reader, 13);
    skip_bytes(int32_t(demux_getbits(&reader, 3)));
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
        demux_getbits(&reader, 32);
        demux_getbits(&reader, 8);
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
            return 0;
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
        return 0;
    }
    skip_bytes(header_length - counted);
    int sub = int(demux_getbits(&reader, 8));

    int32_t data = length - header_length - 3;
    stats.bytes[id] += data;
    bool selected = id == kPrivateStream1 && sub == kAc3Substream;
    if (id == kPrivateStream1) {
        ++stats.sub_packets[sub];
        stats.sub_bytes[sub] += data;
        if (sub == kAc3Substream && data >= 4)
            stats.ac3_bytes += data - 4;
    }
    if (!selected) {
        skip_body(data - 1);
        return 0;
    }

    int32_t n = data - 4;  // after the substream byte, frame count and access unit pointer
    if (n < 0) {
        skip_body(data - 1);
        return 0;
    }
    skip_bytes(3);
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
    }

    int32_t appended = 0;
    for (;;) {
        if (!have_code) {
            if (Feof(reader.file))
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
