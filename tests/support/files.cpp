/*
 * Reads a 16-bit PCM WAV file into interleaved samples and writes a block of bytes to a file.
 * read_wav loads the whole file and then walks its chunks in memory, so each size can be held
 * against the bytes that are there. The fmt chunk must come before the data chunk, and the first
 * data chunk ends the walk.
 */
#include "support/files.h"

#include <cstdio>
#include <cstring>

namespace sig {

static uint32_t le32(const unsigned char *p)
{
    // The top byte is widened to unsigned first, since shifting it as an int could run into the
    // sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

bool read_wav(const std::string &path, Wav &out, std::string *error)
{
    out = Wav();
    auto fail = [&](const char *what) {
        if (error)
            *error = path + ": " + what;
        return false;
    };
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return fail("cannot open");
    std::vector<unsigned char> d;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        d.insert(d.end(), buf, buf + n);
    fclose(f);
    if (d.size() < 12 || memcmp(d.data(), "RIFF", 4) || memcmp(d.data() + 8, "WAVE", 4))
        return fail("not a RIFF WAVE file");
    bool have_fmt = false;
    for (size_t pos = 12; pos + 8 <= d.size();) {
        uint32_t size = le32(&d[pos + 4]);
        const unsigned char *body = &d[pos + 8];
        size_t avail = d.size() - pos - 8;
        if (!memcmp(&d[pos], "fmt ", 4)) {
            // Both the stated size and the bytes present must cover the 16 bytes of fields read
            // below.
            if (size < 16 || avail < 16)
                return fail("short fmt chunk");
            unsigned format = body[0] | (body[1] << 8);
            out.channels = body[2] | (body[3] << 8);
            out.rate = int(le32(body + 4));
            unsigned bits = body[14] | (body[15] << 8);
            if (format != 1 || bits != 16 || out.channels == 0)
                return fail("not 16-bit PCM");
            have_fmt = true;
        } else if (!memcmp(&d[pos], "data", 4)) {
            if (!have_fmt)
                return fail("data before fmt");
            // A writer that could not seek back may leave the size open; take what is there.
            size_t bytes = size <= avail ? size : avail;
            // An odd last byte is dropped: 7 bytes give 3 samples.
            out.samples.resize(bytes / 2);
            for (size_t i = 0; i < out.samples.size(); i++)
                out.samples[i] = int16_t(body[2 * i] | (body[2 * i + 1] << 8));
            return true;
        }
        pos += 8 + size + (size & 1);
    }
    return fail("no data chunk");
}

bool write_file(const std::string &path, const void *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    // Buffered bytes may reach the disk only in fclose, so its result counts too; it also runs
    // after a short write, to release the file.
    return fclose(f) == 0 && ok;
}

}  // namespace sig
