#include "demux/input_format.h"

#include "demux/container.h"
#include "demux/ts_scan.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

static bool name_says_program_stream(const char *path)
{
    const char *name = strrchr(path, '/');
    name = name ? name + 1 : path;
    static const char *const kExtensions[] = {".vob", ".mpg", ".m2v"};
    // Tries every position in the name, so "a.vob.bak" matches too; near the end the comparison
    // stops at the terminator.
    for (const char *p = name; *p; p++)
        for (const char *ext : kExtensions)
            if (strncasecmp(p, ext, 4) == 0)
                return true;
    return false;
}

int32_t demuxer_for_head(const unsigned char *head, size_t n, const char *path)
{
    if (n >= 4 && head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0xBA)
        return 1;
    if (n >= 2 && head[0] == 0x0B && head[1] == 0x77)
        return 0;
    return name_says_program_stream(path) ? 1 : 0;
}

int32_t use_demuxer_for(const char *path)
{
    unsigned char head[4];
    // Stays 0 if the open fails, so the unset head is never examined and the name alone decides.
    size_t n = 0;
    if (FILE *f = fopen(path, "rb")) {
        n = fread(head, 1, sizeof head, f);
        fclose(f);
    }
    return demuxer_for_head(head, n, path);
}

static bool name_ends_with(const char *path, const char *const *extensions, size_t count)
{
    const char *dot = strrchr(path, '.');
    if (!dot || strchr(dot, '/'))
        return false;
    for (size_t i = 0; i < count; ++i)
        if (strcasecmp(dot, extensions[i]) == 0)
            return true;
    return false;
}

// Sync bytes 0x47 every stride bytes from first, in every packet of the head (at least two).
static bool transport_packets_at(const unsigned char *head, size_t n, size_t first, size_t stride)
{
    size_t packets = 0;
    for (size_t at = first; at < n; at += stride, ++packets)
        if (head[at] != 0x47)
            return false;
    return packets >= 2;
}

input_kind input_kind_of_head(const unsigned char *head, size_t n, const char *path)
{
    if (n >= 4 && head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0xBA)
        return INPUT_PROGRAM_STREAM;
    if (n >= 2 && head[0] == 0x0B && head[1] == 0x77)
        return INPUT_RAW;
    if (n >= 4 && head[0] == 0x1A && head[1] == 0x45 && head[2] == 0xDF && head[3] == 0xA3)
        return INPUT_MATROSKA;
    if (transport_packets_at(head, n, 0, 188) || transport_packets_at(head, n, 4, 192))
        return INPUT_TRANSPORT_STREAM;
    // A recording cut at any byte: the packets' sync bytes from wherever the first whole one
    // starts.
    if (n >= kContainerHeadBytes && ts_find_grid(head, int32_t(n), 0).stride != 0)
        return INPUT_TRANSPORT_STREAM;
    static const char *const kTransport[] = {".ts", ".m2ts", ".mts", ".m2t", ".tp", ".trp"};
    static const char *const kMatroska[] = {".mkv", ".mka", ".webm", ".mk3d"};
    if (name_ends_with(path, kTransport, sizeof kTransport / sizeof *kTransport))
        return INPUT_TRANSPORT_STREAM;
    if (name_ends_with(path, kMatroska, sizeof kMatroska / sizeof *kMatroska))
        return INPUT_MATROSKA;
    return name_says_program_stream(path) ? INPUT_PROGRAM_STREAM : INPUT_RAW;
}
