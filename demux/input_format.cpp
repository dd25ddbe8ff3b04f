/*
 * Picks a file's route by its first bytes, falling back on its name only when they match neither
 * known start.
 */
#include "demux/input_format.h"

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
