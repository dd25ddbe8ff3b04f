#include "decoder/frame_check.h"

namespace {

// Eight tables, so that eight bytes advance the register with eight independent lookups
// instead of a chain of eight dependent ones. Row k maps a byte to its effect on the register
// after k further zero bytes.
struct crc_tables {
    uint16_t row[8][256];
};

constexpr crc_tables make_tables()
{
    crc_tables t{};
    for (unsigned b = 0; b < 256; b++) {
        uint16_t crc = uint16_t(b << 8);
        for (int i = 0; i < 8; i++)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x8005) : uint16_t(crc << 1);
        t.row[0][b] = crc;
    }
    for (int k = 1; k < 8; k++)
        for (unsigned b = 0; b < 256; b++) {
            const uint16_t prev = t.row[k - 1][b];
            t.row[k][b] = uint16_t((prev << 8) ^ t.row[0][prev >> 8]);
        }
    return t;
}

constexpr crc_tables kCrc = make_tables();

}  // namespace

uint16_t frame_crc16(const uint8_t *p, size_t size, uint16_t crc)
{
    while (size >= 8) {
        // The register meets the first two bytes; the other six only move through the tables.
        crc = uint16_t(kCrc.row[7][(crc >> 8) ^ p[0]] ^ kCrc.row[6][(crc & 0xFF) ^ p[1]] ^ kCrc.row[5][p[2]] ^
                       kCrc.row[4][p[3]] ^ kCrc.row[3][p[4]] ^ kCrc.row[2][p[5]] ^ kCrc.row[1][p[6]] ^
                       kCrc.row[0][p[7]]);
        p += 8;
        size -= 8;
    }
    while (size--)
        crc = uint16_t((crc << 8) ^ kCrc.row[0][(crc >> 8) ^ *p++]);
    return crc;
}

frame_check_s check_frame(const uint8_t *frame, uint32_t available, uint32_t words)
{
    const uint32_t bytes = 2 * words;
    const uint32_t first = frame_first_part_bytes(words);
    frame_check_s result{false, false};
    if (available >= first && first > 2)
        result.first_ok = frame_crc16(frame + 2, first - 2) == 0;
    if (available >= bytes && bytes > first)
        result.second_ok = frame_crc16(frame + first, bytes - first) == 0;
    return result;
}
