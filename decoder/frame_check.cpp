#include "decoder/frame_check.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SORVIL_CRC_FOLDING 1
#include <immintrin.h>
#else
#define SORVIL_CRC_FOLDING 0
#endif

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

uint16_t frame_crc16_tables(const uint8_t *p, size_t size, uint16_t crc)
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

#if SORVIL_CRC_FOLDING
namespace {

// x^n mod the generator, for the folding constants.
constexpr uint64_t x_power_mod(unsigned n)
{
    uint32_t r = 1;  // x^0
    for (unsigned i = 0; i < n; i++) {
        r <<= 1;
        if (r & 0x10000)
            r ^= 0x18005;
    }
    return r;
}

// A 128-bit remainder A = H x^64 + L moves on by n bits as H (x^(n+64) mod G) + L (x^n mod G):
// A x^n modulo the generator, by two carry-less multiplications, in 128 bits again.
__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i a, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i load_block(const uint8_t *p)
{
    // The first byte the most significant.
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

// Sixteen bytes at a time, in four chains of one block in four while there are 64 bytes or
// more (one chain would wait on each multiplication), the chains then folded into one. What
// is left is the message modulo the generator as 16 bytes, which the tables finish, with the
// bytes after the last block. size: 16 or more.
__attribute__((target("pclmul,ssse3"))) uint16_t crc_by_folding(const uint8_t *p, size_t size, uint16_t crc)
{
    const __m128i by128 = _mm_set_epi64x(int64_t(x_power_mod(192)), int64_t(x_power_mod(128)));
    const __m128i by512 = _mm_set_epi64x(int64_t(x_power_mod(576)), int64_t(x_power_mod(512)));
    // The register meets the first two bytes.
    __m128i a = _mm_xor_si128(load_block(p), _mm_slli_si128(_mm_cvtsi32_si128(crc), 14));
    if (size >= 64) {
        __m128i b = load_block(p + 16), c = load_block(p + 32), d = load_block(p + 48);
        p += 64;
        size -= 64;
        while (size >= 64) {
            a = _mm_xor_si128(fold(a, by512), load_block(p));
            b = _mm_xor_si128(fold(b, by512), load_block(p + 16));
            c = _mm_xor_si128(fold(c, by512), load_block(p + 32));
            d = _mm_xor_si128(fold(d, by512), load_block(p + 48));
            p += 64;
            size -= 64;
        }
        a = _mm_xor_si128(fold(a, by128), b);
        a = _mm_xor_si128(fold(a, by128), c);
        a = _mm_xor_si128(fold(a, by128), d);
    } else {
        p += 16;
        size -= 16;
    }
    while (size >= 16) {
        a = _mm_xor_si128(fold(a, by128), load_block(p));
        p += 16;
        size -= 16;
    }
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    uint8_t rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(rest), _mm_shuffle_epi8(a, reverse));
    return frame_crc16_tables(p, size, frame_crc16_tables(rest, 16, 0));
}

const bool kCanFold = [] {
    __builtin_cpu_init();  // this may run before the library's own constructors
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}();

}  // namespace
#endif

uint16_t frame_crc16(const uint8_t *p, size_t size, uint16_t crc)
{
#if SORVIL_CRC_FOLDING
    // Short spans are not worth the set-up.
    if (size >= 64 && kCanFold)
        return crc_by_folding(p, size, crc);
#endif
    return frame_crc16_tables(p, size, crc);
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
