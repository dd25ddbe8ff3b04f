/*
 * Writes a 44-byte header, then the samples, and at the end goes back to fill in the sizes. Open
 * notes where the header stands, Write counts the bytes, and Finish limits that count to what the
 * header can hold and rewrites the whole header. Finish also clears fFile, so a second call does
 * nothing and returns true.
 */
#include "host/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace {

// The RIFF sizes are 32-bit: longer data keeps the largest whole size that fits.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36 - 3;

// Stores byte by byte, so the host's byte order does not matter. Higher bits are dropped, which
// put32 relies on for its low half.
void put16(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(unsigned char *p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

void make_header(unsigned char h[44], int32_t rate, int channels, uint32_t dataBytes)
{
    // Bytes per frame: stereo gives 4, and at 48000 Hz a byte rate of 192000.
    uint32_t align = uint32_t(channels) * 2;
    memcpy(h, "RIFF", 4);
    // The RIFF size counts what follows its own field: 36 more header bytes and the data. The
    // placeholder is passed through, as adding 36 would wrap it to 35.
    put32(h + 4, dataBytes == 0xFFFFFFFFu ? 0xFFFFFFFFu : dataBytes + 36);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);  // PCM
    put16(h + 22, uint32_t(channels));
    put32(h + 24, uint32_t(rate));
    put32(h + 28, uint32_t(rate) * align);
    put16(h + 32, align);
    put16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    put32(h + 40, dataBytes);
}

}  // namespace

bool write_le16_samples(FILE *file, const void *samples, size_t bytes)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const unsigned char *src = static_cast<const unsigned char *>(samples);
    unsigned char swapped[4096];
    while (bytes > 0) {
        // The chunk size is even, so no sample is split between two chunks.
        size_t n = bytes < sizeof swapped ? bytes : sizeof swapped;
        for (size_t i = 0; i + 1 < n; i += 2) {
            swapped[i] = src[i + 1];
            swapped[i + 1] = src[i];
        }
        if (fwrite(swapped, 1, n, file) != n)
            return false;
        src += n;
        bytes -= n;
    }
    return true;
#else
    return fwrite(samples, 1, bytes, file) == bytes;
#endif
}

WavWriter::~WavWriter()
{
    // Finish's result is lost here; a caller that needs to know of a write error calls it first.
    if (fFile)
        Finish();
}

bool WavWriter::Open(const std::string &path, int32_t sampleRate, int channels)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = Open(file, sampleRate, channels);
    // Set after the inner Open, which clears it. If the header write failed, the file is still
    // closed by Finish.
    fOwned = true;
    return ok;
}

bool WavWriter::Open(FILE *stream, int32_t sampleRate, int channels)
{
    fFile = stream;
    fOwned = false;
    fRate = sampleRate;
    fChannels = channels;
    fDataBytes = 0;
    // The header is patched where it was written, which need not be the file's start
    // (standard output after other output). An appending descriptor would write the patch at
    // the end, and a pipe or a terminal cannot go back: the placeholders stay.
    struct stat st;
    int fd = fileno(stream);
    int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    fHeaderAt = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && !(flags & O_APPEND)
                    ? ftello(stream)
                    : -1;
    unsigned char header[44];
    make_header(header, sampleRate, channels, 0xFFFFFFFFu);
    return fwrite(header, 1, sizeof header, fFile) == sizeof header;
}

bool WavWriter::Write(const void *samples, size_t bytes)
{
    if (!fFile)
        return false;
    fDataBytes += bytes;
    return write_le16_samples(fFile, samples, bytes);
}

bool WavWriter::Finish()
{
    if (!fFile)
        return true;
    bool ok = fflush(fFile) == 0;
    // The limit is 4294967256, already a multiple of 4; with the 36 header bytes it makes
    // 4294967292, which still fits 32 bits.
    uint64_t data = fDataBytes > kMaxDataBytes ? kMaxDataBytes - kMaxDataBytes % 4 : fDataBytes;
    unsigned char header[44];
    make_header(header, fRate, fChannels, uint32_t(data));
    if (ok && fHeaderAt >= 0 && fseeko(fFile, fHeaderAt, SEEK_SET) == 0) {
        ok = fwrite(header, 1, sizeof header, fFile) == sizeof header;
        ok = fflush(fFile) == 0 && ok;
    }
    // fclose comes first in the expression, so the file is closed even after an earlier failure.
    if (fOwned)
        ok = fclose(fFile) == 0 && ok;
    fFile = nullptr;
    return ok;
}
