#include "decoder/mantissa.h"

#include <cstring>

#include "decoder/dither.h"
#include "decoder/vector_clones.h"

// A block's baps change from one bin to the next too often for a branch on them to be
// predicted, so the mantissas are not read bin by bin. Each run of bins (a channel, the coupling
// channel, the LFE) is laid out by kind: one list per group buffer (bap 1, 2 and 4), three for
// the baps with a code of their own (bap 3; bap 5; 6 and up) and one for bap 0. From the baps follows where
// every code lies in the block's mantissa bits (a group's code at its first bin; the others of
// the group take none), so the block's bits are taken from the reader in one go and each list
// is decoded by a loop of its own. A run starts as its bap-0 bins end: all dither (one draw per
// bin of the run, in stream order) or all zero, and the bins with a code overwrite theirs.
//
// A channel's baps mostly stay the same over the blocks of a frame (reused exponents and
// parameters), so the layout of a run is kept and reused while its baps are the same. The layout
// does not depend on where the groups shared with the runs before stand (the group phases at
// the run's start, which change from block to block with the coupling channel's baps): it keeps
// where each code lies for phases 0 and a class of the bin, and the phases and the class give
// the correction from a small table. The run's words with the corrections and its start added
// (placed for the block) are kept too while its start and phases stay the same, as they mostly
// do with the baps of the runs before: the decode loops read each code's place from its word.

namespace {

// Quantiser levels, value = level / 32768: trunc((2k - (L - 1)) / L * 32768).
constexpr int16_t q3[3] = {-21845, 0, 21845};
constexpr int16_t q5[5] = {-26214, -13107, 0, 13107, 26214};
constexpr int16_t q7[8] = {-28086, -18724, -9362, 0, 9362, 18724, 28086, 0};  // code 7 unassigned
constexpr int16_t q11[11] = {-29789, -23831, -17873, -11915, -5957, 0, 5957, 11915, 17873, 23831, 29789};
constexpr int16_t q15[16] = {-30583, -26214, -21845, -17476, -13107, -8738, -4369, 0,
                             4369,   8738,   13107,  17476,  21845,  26214, 30583, 0};  // code 15 unassigned

// Grouped codes decoded straight to their levels; codes the standard does not assign give 0.
struct group_tables {
    int16_t g3[32][3];    // bap 1: three 3-level values per 5-bit code
    int16_t g5[128][3];   // bap 2: three 5-level values per 7-bit code
    int16_t g11[128][2];  // bap 4: two 11-level values per 7-bit code
    constexpr group_tables() : g3(), g5(), g11()
    {
        for (int c = 0; c < 27; c++) {
            g3[c][0] = q3[c / 9];
            g3[c][1] = q3[(c % 9) / 3];
            g3[c][2] = q3[c % 3];
        }
        for (int c = 0; c < 125; c++) {
            g5[c][0] = q5[c / 25];
            g5[c][1] = q5[(c % 25) / 5];
            g5[c][2] = q5[c % 5];
        }
        for (int c = 0; c < 121; c++) {
            g11[c][0] = q11[c / 11];
            g11[c][1] = q11[c % 11];
        }
    }
};
constexpr group_tables kGroups;

// Bap 6 and up: two's complement codes, left-justified by kJustify.
constexpr uint8_t kJustify[16] = {0, 0, 0, 0, 0, 0, 11, 10, 9, 8, 7, 6, 5, 4, 2, 0};

constexpr unsigned kRunBins = 256;  // a run's bins: at most the 256 of a channel
constexpr unsigned kMaxRuns = 7;    // five channels, the coupling channel and the LFE
static_assert(kRunBins % 16 == 0, "a run's copied baps pad to whole vectors of 16");
// At most five channels of 253 bins, the coupling channel and the LFE (counts are clamped to
// this, so that nothing can overrun).
constexpr unsigned kMaxBins = 5 * 253 + 253 + 7;
constexpr unsigned kMaxWords = (kMaxBins * 16 + 31) / 32 + 2;

// The bins with a code of their own (bap 3: 3 bits of 7 levels; bap 5: 4 bits of 15 levels;
// bap 6 and up, plain codes), those of each group buffer, and bap 0.
enum kind { LEVEL7, LEVEL15, PLAIN, GROUP3, GROUP5, GROUP11, ZERO, KINDS };
constexpr uint8_t kKind[16] = {ZERO,  GROUP3, GROUP5, LEVEL7, GROUP11, LEVEL15, PLAIN, PLAIN,
                               PLAIN, PLAIN,  PLAIN,  PLAIN,  PLAIN,   PLAIN,   PLAIN, PLAIN};
// The next entry of each kind while a run is laid out: one field of kField bits per kind,
// LEVEL7 lowest, in one 64-bit register (entries are at most 256).
constexpr unsigned kField = 9, kFieldMask = 0x1FF;
static_assert(kField * KINDS <= 64 && kRunBins <= kFieldMask, "the next entries fit one register");
// Bits of a bin's own code: bap 3 and 5 and bap 6 and up. (Grouped codes: 5, 7 and 7 bits.)
constexpr uint8_t kOwnBits[16] = {0, 0, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};

// A plain code of bap 6 and up and its shift to the left make 16 bits: its value is the 16 bits
// at its place with those past its end cleared, by bap.
struct plain_masks {
    uint16_t keep[16];
    constexpr plain_masks() : keep()
    {
        for (unsigned b = 6; b < 16; b++)
            keep[b] = uint16_t(0xFFFF << kJustify[b]);
    }
};
constexpr plain_masks kPlain;
constexpr bool plain_codes_fill_16_bits()
{
    for (unsigned b = 6; b < 16; b++)
        if (kOwnBits[b] + kJustify[b] != 16)
            return false;
    return true;
}
static_assert(plain_codes_fill_16_bits(), "plain codes are left-justified to 16 bits");

// What a run's baps alone say about its bins: the bins by kind, in stream order, kind after
// kind, each as one word (so that a decode loop takes what it needs with one load): the bin,
// its bap, and where its code lies from the run's first bit (for a grouped bin: where its
// group's code lies if the group starts there). That place depends on the group phases the run
// starts with, which the runs before set and which change from block to block even when the
// baps do not. It is kept apart from them: the word holds the place for phases 0 less a class
// (the bin's count of each group kind before it, modulo the group size), and the phases and
// the class give a small correction from a table.
//
//   31            17 16     12 11   8 7       0
//  +----------------+---------+------+---------+
//  |     place      |  class  | bap  |   bin   |
//  +----------------+---------+------+---------+
//   bits from the     0..17     0..15  0..255
//   run's start
constexpr unsigned kBinMask = 0xFF;
constexpr unsigned kBapShift = 8, kBapMask = 0xF;
constexpr unsigned kBinAndBap = kBinMask | kBapMask << kBapShift;
constexpr unsigned kClassShift = 12, kClassMask = 0x1F;
constexpr unsigned kPlaceShift = 17;  // to the word's top: 15 bits, more than a run's codes take
inline unsigned bin_of(uint32_t code) { return code & kBinMask; }
inline unsigned bap_of(uint32_t code) { return (code >> kBapShift) & kBapMask; }
inline unsigned class_of(uint32_t code) { return (code >> kClassShift) & kClassMask; }

struct run_layout {
    unsigned len;
    u16 bap[kRunBins];
    unsigned first[KINDS], count[KINDS];
    unsigned own_bits;  // of the whole run
    uint32_t code[kRunBins];
    // The coded bins' words again, their place being where the code lies in the block's bits
    // (the run's start and the corrections for its phases added), for the block start and
    // phases of placed_for (kUnplaced: none since the run was laid out). Runs mostly keep
    // their start and phases from block to block as they keep their baps, and the decode
    // loops then read each code's place straight from its word.
    uint32_t placed_for;
    uint32_t placed[kRunBins];
};
constexpr uint32_t kUnplaced = ~0u;

run_layout layouts[kMaxRuns];      // zeroed: the layout of an empty run
uint32_t words[kMaxWords];         // the block's mantissa bits as the reader hands them out
uint8_t bytes[4 * kMaxWords + 8];  // and in stream order, with room to read 8 bytes anywhere

// While a run is laid out, what comes before each of its bins in the run: the bits of own
// codes and the bins of each group kind, as fields of one word. It is kept as two halves (the
// bin, its bap and the own bits; the group counts), so that the pass that turns them into the
// run's words works in 32-bit lanes. The bin and bap fields are those of the run's word.
//
//   63 62 61      52 51      42 41      32 31   25 24        12 11   8 7       0
//  +-----+----------+----------+----------+-------+------------+------+---------+
//  |  0  | bap 4    | bap 2    | bap 1    |   0   | own bits   | bap  |   bin   |
//  |     | bins     | bins     | bins     |       |            |      |         |
//  +-----+----------+----------+----------+-------+------------+------+---------+
//         <-------------- high ----------------->  <-------------- low ---------------->
//
// The running sum adds one per bin at bit 0, so it carries the next bin's index too; the bap
// is added for the entry alone. Own bits are at most 256 x 16 = 4096, counts at most 256.
constexpr unsigned kOwnShift = 12, kOwnMask = 0x1FFF;
constexpr unsigned kS3Shift = 32, kS5Shift = 42, kS11Shift = 52, kCountMask = 0x3FF;
// (One record, so that the sorting pass addresses both halves from one register.)
struct {
    uint32_t low[kRunBins], high[kRunBins];
} before_bin;

// Per bap: one more of its kind among the next entries (at the kind's field of the next
// entries, kField x kind); what it adds to the entries of the bins after it (its own code's
// bits, one more of its group kind, and one more bin, so that the running value carries the
// next bin's index too); and its bap as the entry has it. Tables by bap, each read with the bap
// as its index: a table of records would need the record's address computed first, and the
// pass that reads them is bound by such arithmetic.
struct bap_steps {
    uint64_t slot[16];
    uint64_t before[16];
    uint32_t tag[16];
    uint8_t field[16];
    constexpr bap_steps() : slot(), before(), tag(), field()
    {
        for (unsigned b = 0; b < 16; b++) {
            const uint64_t group = kKind[b] == GROUP3    ? uint64_t(1) << kS3Shift
                                   : kKind[b] == GROUP5  ? uint64_t(1) << kS5Shift
                                   : kKind[b] == GROUP11 ? uint64_t(1) << kS11Shift
                                                         : 0;
            slot[b] = uint64_t(1) << (kField * kKind[b]);
            before[b] = (uint64_t(kOwnBits[b]) << kOwnShift) | group | 1;
            tag[b] = b << kBapShift;
            field[b] = uint8_t(kField * kKind[b]);
        }
    }
};
constexpr bap_steps kStep;

// The words of a run's bins from what comes before them. Bap-0 bins, the last kind, have no
// code: their words keep the bin alone (nothing reads more), which spares the arithmetic on
// what is often half of a run.
SORVIL_VECTOR_CLONES void place_codes(run_layout &L)
{
    const unsigned coded = L.first[ZERO];
    for (unsigned e = coded; e < L.len; e++)
        L.code[e] = before_bin.low[e] & kBinAndBap;
    for (unsigned e = 0; e < coded; e++) {
        const uint32_t x = before_bin.low[e], y = before_bin.high[e];
        const uint32_t own = (x >> kOwnShift) & kOwnMask;
        const uint32_t s3 = (y >> (kS3Shift - 32)) & kCountMask;
        const uint32_t s5 = (y >> (kS5Shift - 32)) & kCountMask;
        const uint32_t s11 = (y >> (kS11Shift - 32)) & kCountMask;
        // Counts are at most 256: n / 3 is (n * 171) >> 9, one multiply in a vector lane
        // where the compiler's division by 3 takes several.
        const uint32_t whole3 = (s3 * 171) >> 9, whole5 = (s5 * 171) >> 9;
        const uint32_t place = own + 5 * whole3 + 7 * whole5 + 7 * (s11 >> 1);
        const uint32_t cls = (s3 - 3 * whole3) * 6 + (s5 - 3 * whole5) * 2 + (s11 & 1);
        L.code[e] = place << kPlaceShift | cls << kClassShift | (x & kBinAndBap);
    }
}

// Whether a run's baps are those it was laid out for. Most runs keep their baps from block to
// block, so the whole array is compared without an early exit: a loop that vectorises and
// has no branch to mispredict, where the library's compare costs several times as much on
// arrays this short. In whole blocks of 16 bins, the last one ending at the run's end (over
// bins compared already): a remainder of any length would take as much code again.
constexpr unsigned kCompareBlock = 16;
SORVIL_VECTOR_CLONES bool same_baps(const run_layout &L, const u16 *bap, unsigned len)
{
    if (L.len != len)
        return false;
    u16 diff = 0;  // 16-bit lanes
    if (len < kCompareBlock) {
        for (unsigned i = 0; i < len; i++)
            diff |= u16(L.bap[i] ^ bap[i]);
        return diff == 0;
    }
    u16 lanes[kCompareBlock] = {};
    const unsigned last = len - kCompareBlock;
    for (unsigned at = 0; at < last; at += kCompareBlock)
        for (unsigned k = 0; k < kCompareBlock; k++)
            lanes[k] |= u16(L.bap[at + k] ^ bap[at + k]);
    for (unsigned k = 0; k < kCompareBlock; k++)
        diff |= u16(lanes[k] | (L.bap[last + k] ^ bap[last + k]));
    return diff == 0;
}

// The bins of each bap 0..5 in a run, in 16-bit lanes (a run has at most 256 bins): with
// 32-bit counters the loop takes three times the instructions.
SORVIL_VECTOR_CLONES void count_baps(const u16 *bap, unsigned len, unsigned *count)
{
    u16 n0 = 0, n1 = 0, n2 = 0, n3 = 0, n4 = 0, n5 = 0;
    for (unsigned i = 0; i < len; i++) {
        const u16 b = bap[i] & 15;
        n0 = u16(n0 + (b == 0));
        n1 = u16(n1 + (b == 1));
        n2 = u16(n2 + (b == 2));
        n3 = u16(n3 + (b == 3));
        n4 = u16(n4 + (b == 4));
        n5 = u16(n5 + (b == 5));
    }
    count[0] = n0;
    count[1] = n1;
    count[2] = n2;
    count[3] = n3;
    count[4] = n4;
    count[5] = n5;
}

void lay_out(run_layout &L, const u16 *bap, unsigned len)
{
    L.len = len;
    L.placed_for = kUnplaced;
    memcpy(L.bap, bap, len * sizeof(u16));
    // First the kinds are counted (a loop that vectorises), then each bin goes to the next
    // entry of its kind. The next entries of the kinds are fields of one register and what
    // comes before a bin fields of another, so that the pass carries no dependence through
    // memory and needs no branch on the baps.
    // Counted over whole vectors: the copy's bins past the run's end are cleared up to the
    // next whole 16 (at most the copy's 256), and bap 0 counted without them.
    const unsigned pad = -len & 15;
    memset(L.bap + len, 0, pad * sizeof(u16));
    unsigned by_bap[6];
    count_baps(L.bap, len + pad, by_bap);
    by_bap[0] -= pad;
    const unsigned n0 = by_bap[0], n1 = by_bap[1], n2 = by_bap[2], n3 = by_bap[3], n4 = by_bap[4],
                   n5 = by_bap[5];
    L.count[ZERO] = n0;
    L.count[GROUP3] = n1;
    L.count[GROUP5] = n2;
    L.count[LEVEL7] = n3;
    L.count[GROUP11] = n4;
    L.count[LEVEL15] = n5;
    L.count[PLAIN] = len - n0 - n1 - n2 - n3 - n4 - n5;
    unsigned at = 0;
    uint64_t slots = 0;
    for (unsigned k = 0; k < KINDS; k++) {
        L.first[k] = at;
        slots |= uint64_t(at) << (kField * k);
        at += L.count[k];
    }
    uint64_t before = 0;
    // Unrolled: the loop's own count and branch are a fifth of its instructions.
#pragma GCC unroll 4
    for (unsigned i = 0; i < len; i++) {
        const unsigned b = bap[i] & 15;
        const unsigned e = unsigned(slots >> kStep.field[b]) & kFieldMask;
        const uint64_t x = before + kStep.tag[b];  // the bin's index: below 256
        before_bin.low[e] = uint32_t(x);
        before_bin.high[e] = uint32_t(x >> 32);
        slots += kStep.slot[b];
        before += kStep.before[b];
    }
    L.own_bits = unsigned(before >> kOwnShift) & kOwnMask;
    place_codes(L);
}

// Groups of g digits whose code is read among the next c bins of their kind, when p digits of
// the current group have been used already (p = 0: none pending): the bins j with (j + p) % g
// == 0.
constexpr unsigned groups_in(unsigned c, unsigned p, unsigned g)
{
    return (c + p + g - 1) / g - (p + g - 1) / g;
}

// Group phases: the digits of the current group used so far, per group buffer.
struct phases {
    unsigned p3, p5, p11;
    unsigned key() const { return p3 * 6 + p5 * 2 + p11; }
};

// What a bin's code place gains over the one for phases 0, by phases and class: the group
// codes before the bin that the phases add or take away. Group codes among the first
// q * g + r bins of a kind: q + ceil((r + p) / g) - ceil(p / g).
struct phase_offsets {
    uint8_t v[18][32];  // by class, each row padded to two vectors of 16 for byte shuffles
    constexpr phase_offsets() : v()
    {
        for (unsigned k = 0; k < 18; k++)
            for (unsigned c = 0; c < 18; c++) {
                const unsigned p3 = k / 6, p5 = k / 2 % 3, p11 = k % 2;
                const unsigned r3 = c / 6, r5 = c / 2 % 3, r11 = c % 2;
                v[k][c] =
                    uint8_t(5 * ((r3 + p3 + 2) / 3 - (p3 + 2) / 3) + 7 * ((r5 + p5 + 2) / 3 - (p5 + 2) / 3) +
                            7 * ((r11 + p11 + 1) / 2 - (p11 + 1) / 2));
            }
    }
};
constexpr phase_offsets kPhaseOffset;

// The placed words of a run's coded bins from entry e on, for a block where its bits start
// at start with phases ph. (Places stay below 2^15: a block's mantissas take at most
// 16 x kMaxBins bits.)
static_assert(16 * kMaxBins < (1u << (32 - kPlaceShift)), "a place in the block fits its field");
inline void place_from(run_layout &L, unsigned e, uint32_t start, phases ph)
{
    const uint8_t *corr = kPhaseOffset.v[ph.key()];
    for (; e < L.first[ZERO]; e++) {
        const uint32_t w = L.code[e];
        L.placed[e] = w + ((start + corr[class_of(w)]) << kPlaceShift);
    }
}

#ifdef SORVIL_VERSIONS
// The same eight words at a time, each class's correction looked up by byte shuffles in a row
// of the 18 (its 16 first and the 2 after), the rest after the last whole eight as above.
SORVIL_AVX2_BUILD void place_in_block(run_layout &L, uint32_t start, phases ph)
{
    const uint8_t *by_class = kPhaseOffset.v[ph.key()];
    const __m256i first16 =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(by_class)));
    const __m256i next16 =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(by_class + 16)));
    const __m256i class_mask = _mm256_set1_epi32(kClassMask), fifteen = _mm256_set1_epi32(15);
    // A lane's three upper bytes pick nothing (bit 7 set), its lowest the class's entry.
    const __m256i upper_none = _mm256_set1_epi32(int(0x80808000u));
    const __m256i at = _mm256_set1_epi32(int(start));
    const unsigned whole = L.first[ZERO] & ~7u;
    for (unsigned e = 0; e < whole; e += 8) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(L.code + e));
        const __m256i cls = _mm256_and_si256(_mm256_srli_epi32(w, kClassShift), class_mask);
        const __m256i pick = _mm256_or_si256(cls, upper_none);
        const __m256i corr =
            _mm256_blendv_epi8(_mm256_shuffle_epi8(first16, pick), _mm256_shuffle_epi8(next16, pick),
                               _mm256_cmpgt_epi32(cls, fifteen));
        const __m256i place = _mm256_slli_epi32(_mm256_add_epi32(corr, at), kPlaceShift);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(L.placed + e), _mm256_add_epi32(w, place));
    }
    place_from(L, whole, start, ph);
}
SORVIL_DEFAULT_BUILD void place_in_block(run_layout &L, uint32_t start, phases ph)
{
    place_from(L, 0, start, ph);
}
#else
void place_in_block(run_layout &L, uint32_t start, phases ph) { place_from(L, 0, start, ph); }
#endif

unsigned run_bits(const run_layout &L, phases ph)
{
    return L.own_bits + 5 * groups_in(L.count[GROUP3], ph.p3, 3) + 7 * groups_in(L.count[GROUP5], ph.p5, 3) +
           7 * groups_in(L.count[GROUP11], ph.p11, 2);
}

// A word as its four bytes in stream order (the first byte is the most significant), so that
// the loop over a block's words becomes one byte swap and store per word.
inline uint32_t to_stream_order(uint32_t w)
{
    uint8_t b[4] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
    uint32_t v;
    memcpy(&v, b, 4);
    return v;
}

// The n (1..16) bits at bit offset at of the block's bits.
inline uint32_t code_at(uint32_t at, uint32_t n)
{
    const uint8_t *p = bytes + at / 8;
    const uint64_t v = (uint64_t(p[0]) << 56) | (uint64_t(p[1]) << 48) | (uint64_t(p[2]) << 40) |
                       (uint64_t(p[3]) << 32) | (uint64_t(p[4]) << 24) | (uint64_t(p[5]) << 16) |
                       (uint64_t(p[6]) << 8) | p[7];
    return uint32_t((v << (at % 8)) >> (64 - n));
}

// Where a bin's code lies in the block's bits, from its placed word.
inline uint32_t place_of(uint32_t placed) { return placed >> kPlaceShift; }

// The draws of a run's bap-0 bins, whose words are zero[0..n-1], for a run whose first draw is
// first: computed in vector lanes before they are stored bin by bin.
int16_t zero_draws[kRunBins];
SORVIL_VECTOR_CLONES void draw_for_bins(const uint32_t *zero, unsigned n, uint32_t first)
{
    for (unsigned e = 0; e < n; e++)
        zero_draws[e] = dither_at(first + bin_of(zero[e]));
}

// A group buffer: the values of the last group code read, and the next to hand out (g: none).
struct group_buffer {
    const int16_t *v;
    unsigned next;
};

// The run's bins of one group kind: first the rest of a group begun in the runs before, then
// whole groups, then a group that the runs after (or nobody) finish.
template <unsigned g>
void decode_groups(const int16_t (*rows)[g], unsigned code_bits, const uint32_t *code, unsigned n, u16 *mant,
                   group_buffer &buf)
{
    // Walked by pointer: with an index, each step's addresses take moves of their own.
    const uint32_t *c = code, *const end = code + n;
    for (; buf.next < g && c < end; c++)
        mant[bin_of(*c)] = u16(buf.v[buf.next++]);
    const uint32_t *const whole = end - (end - c) % g;
    for (; c != whole; c += g) {
        const int16_t *v = rows[code_at(place_of(c[0]), code_bits)];
        for (unsigned d = 0; d < g; d++)
            mant[bin_of(c[d])] = u16(v[d]);
    }
    if (c < end) {
        buf.v = rows[code_at(place_of(*c), code_bits)];
        buf.next = 0;
        for (; c < end; c++)
            mant[bin_of(*c)] = u16(buf.v[buf.next++]);
    }
}

// One run of consecutive bins of one channel, in stream order.
struct mantissa_run {
    const u16 *bap;
    u16 *mant;
    unsigned from, to;
    bool dither;
};

}  // namespace

void mantissa_unpack(bsi_s *b, audblk_s *a, bitstream_s *bs)
{
    // The block's mantissas in stream order: each full-bandwidth channel, the coupling channel
    // right after the first coupled one (with that channel's dither flag), then the LFE (with
    // the dither flag of the last full-bandwidth channel).
    mantissa_run runs[kMaxRuns];
    unsigned nruns = 0;
    bool cpl_done = false;
    bool dither = false;
    for (u16 ch = 0; ch < b->nfchans && ch < 5; ch++) {
        dither = a->dithflag[ch] != 0;
        runs[nruns++] = {a->bap_fbw[ch], a->chmant[ch], 0, a->endmant[ch], dither};
        if (a->cplinu && a->chincpl[ch] && !cpl_done) {
            runs[nruns++] = {a->bap_cpl, a->cplmant, a->cplstrtmant, a->cplendmant, dither};
            cpl_done = true;
        }
    }
    if (b->lfeon)
        runs[nruns++] = {a->bap_lfe, a->lfemant, 0, 7, dither};

    // Each run's layout (kept from an earlier block when its baps are the same), where its bits
    // start and the group phases it starts with. (Counts clamped so that nothing can overrun.)
    unsigned len[kMaxRuns];
    unsigned n = 0, total = 0;
    phases p = {0, 0, 0};
    for (unsigned r = 0; r < nruns; r++) {
        const unsigned from = runs[r].from, to = runs[r].to < kRunBins ? runs[r].to : kRunBins;
        const unsigned bins = to > from ? to - from : 0;
        len[r] = bins < kMaxBins - n ? bins : kMaxBins - n;
        n += len[r];
        run_layout &L = layouts[r];
        const u16 *bap = runs[r].bap + from;
        if (!same_baps(L, bap, len[r]))
            lay_out(L, bap, len[r]);
        const uint32_t key = total << 5 | p.key();  // below 2^20, never kUnplaced
        if (L.placed_for != key) {
            place_in_block(L, total, p);
            L.placed_for = key;
        }
        total += run_bits(L, p);
        p = {(p.p3 + L.count[GROUP3]) % 3, (p.p5 + L.count[GROUP5]) % 3, (p.p11 + L.count[GROUP11]) % 2};
    }

    const uint32_t whole = total / 32, rest = total % 32;
    bitstream_get_words(bs, words, whole);
    words[whole] = rest ? bitstream_get(bs, rest) << (32 - rest) : 0;
    for (uint32_t w = 0; w <= whole; w++) {
        const uint32_t big = to_stream_order(words[w]);
        memcpy(bytes + 4 * w, &big, 4);
    }
    memset(bytes + 4 * (whole + 1), 0, 8);

    // Groups never carry over from one block to the next; digits left at its end are dropped.
    group_buffer g3 = {nullptr, 3}, g5 = {nullptr, 3}, g11 = {nullptr, 2};
    for (unsigned r = 0; r < nruns; r++) {
        run_layout &L = layouts[r];
        u16 *mant = runs[r].mant + runs[r].from;
        // Where few bins have bap 0 (loud, noise-like channels), only theirs are drawn: they get
        // the same draws as in a row filled whole, which costs about four times less per bin.
        const unsigned nzero = L.count[ZERO];
        if (runs[r].dither && 4 * nzero < len[r]) {
            const uint32_t first = dither_take(len[r]);
            const uint32_t *zero = L.code + L.first[ZERO];
            draw_for_bins(zero, nzero, first);
            for (unsigned e = 0; e < nzero; e++)
                mant[bin_of(zero[e])] = u16(zero_draws[e]);
        } else if (runs[r].dither) {
            dither_fill(mant, len[r]);
        } else {
            memset(mant, 0, len[r] * sizeof *mant);
        }
        const uint32_t *code = L.placed + L.first[LEVEL7];
        const unsigned n7 = L.count[LEVEL7], n15 = L.count[LEVEL15], nplain = L.count[PLAIN];
        for (unsigned e = 0; e < n7; e++)
            mant[bin_of(code[e])] = u16(q7[code_at(place_of(code[e]), 3)]);
        code = L.placed + L.first[LEVEL15];
        for (unsigned e = 0; e < n15; e++)
            mant[bin_of(code[e])] = u16(q15[code_at(place_of(code[e]), 4)]);
        code = L.placed + L.first[PLAIN];
        for (unsigned e = 0; e < nplain; e++)
            mant[bin_of(code[e])] = u16(code_at(place_of(code[e]), 16) & kPlain.keep[bap_of(code[e])]);
        const unsigned f3 = L.first[GROUP3], f5 = L.first[GROUP5], f11 = L.first[GROUP11];
        decode_groups<3>(kGroups.g3, 5, L.placed + f3, L.count[GROUP3], mant, g3);
        decode_groups<3>(kGroups.g5, 7, L.placed + f5, L.count[GROUP5], mant, g5);
        decode_groups<2>(kGroups.g11, 7, L.placed + f11, L.count[GROUP11], mant, g11);
    }
}
