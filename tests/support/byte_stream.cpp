/*
 * Writes test bytes to a temporary file and opens the bit reader on it through the global
 * g_pInfile, with the demuxer switched off and its queue emptied. A second open_bits before
 * close_bits would overwrite g_pInfile, so open and close come in pairs. BitPacker builds such
 * bytes field by field.
 */
#include "support/byte_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "decoder/bitstream.h"
#include "decoder/driver.h"
#include "demux/demux_queue.h"

std::string write_temp_file(const std::string &name, const std::vector<uint8_t> &bytes)
{
    // ctest runs the tests of one program in parallel processes: keep their files apart.
    std::string dir = std::string(SORVIL_TEST_TMP) + "/pid" + std::to_string(getpid());
    mkdir(SORVIL_TEST_TMP, 0755);
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        if (!bytes.empty())
            fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

bitstream_s *open_bits(const std::vector<uint8_t> &bytes)
{
    static int serial = 0;
    std::string path = write_temp_file("bits_" + std::to_string(serial++) + ".bin", bytes);
    g_fUseDemuxer = 0;
    g_ac3demuxQ.clear();
    g_pInfile = fopen(path.c_str(), "rb");
    // Unlinking only drops the name: the data stays readable through g_pInfile until close_bits
    // closes it.
    remove(path.c_str());
    return bitstream_open();
}

void close_bits(bitstream_s *r)
{
    bitstream_close(r);
    if (g_pInfile)
        fclose(g_pInfile);
    g_pInfile = nullptr;
    g_ac3demuxQ.clear();
}

void BitPacker::put(uint32_t value, unsigned bits)
{
    for (unsigned i = bits; i-- > 0;) {
        if (nbits_ % 8 == 0)
            data_.push_back(0);
        // put(5, 3) on an empty packer sets masks 0x80 and 0x20 and skips 0x40, giving the byte
        // 0xA0.
        if ((value >> i) & 1u)
            data_.back() |= uint8_t(0x80u >> (nbits_ % 8));
        nbits_++;
    }
}

void BitPacker::align_to(unsigned multiple)
{
    while (nbits_ % multiple)
        put(0, 1);
}

std::vector<uint8_t> BitPacker::bytes() const { return data_; }
