#include "output/downmix.h"

#include <cstdio>
#include <cmath>
#include <cstring>

#include "decoder/parse.h"
#include "decoder/vector_clones.h"
#include "output/gain.h"
#include "output/listening.h"

namespace {

const float kCentreLevel[4] = {0.70710677f, 0.5956621f, 0.5f, 0.5956621f};
const float kSurroundLevel[4] = {0.70710677f, 0.5f, 1.0f, 1.0f};

constexpr double K = 32000.0;
constexpr double K2 = 22627.416610717773;  // K * 0.70710677
constexpr float kFrontLevel = 1.0f;
constexpr float kLfeLevel = 3.1622777f;  // +10 dB
// A single surround channel feeds both sides, each at 3 dB less, which keeps its total power.
constexpr float kOneSurround = 0.70710677f;

// Both levels outlast the call: a code above 3 is reported and the previous block's level stays in
// use.
float clev = kCentreLevel[0];
float slev = kSurroundLevel[0];

// The mix's gains for the current block: front, centre, surround, LFE, dual mono and mono.
struct mix_gains {
    float gf, gc, gs, gl, gd, gm;
};
mix_gains gains;

// The gains, in output units, of the decoder's own fold-down at the given levels.
mix_gains gains_for(float centre, float surround)
{
    return {float(K * kFrontLevel), float(K * centre), float(K * surround),
            float(K2 * kLfeLevel),  float(K * centre), float(K2 * centre)};
}

// Truncation toward zero, bounded so a damaged stream's huge or non-finite samples
// cannot overflow the conversion or the sums below.
// (Selects rather than early returns, so that the mixing loops vectorise.)
inline int32_t T(float v)
{
    // At most four such terms are added, so a sum stays within 2^30, well inside int32_t.
    constexpr float kLimit = 268435456.0f;  // 2^28
    float x = v > kLimit ? kLimit : v;
    // A NaN fails this comparison and becomes -kLimit, since converting a NaN to an integer is
    // undefined.
    x = x > -kLimit ? x : -kLimit;  // a NaN too, corrected below
    const int32_t t = int32_t(x);
    return v == v ? t : 0;
}

// Rounds to nearest, halves upward: 6 gives 2 and -6 gives -1.
inline int32_t quarter(int32_t sum) { return (sum + 2) >> 2; }

// Mode and LFE are template parameters, so the switch is settled at compile time and the loop
// carries no branch on them.
template <int Acmod, bool Lfe>
SORVIL_VECTOR_CLONES void mix(const stream_samples_s *smp, int16_t *out)
{
    const float *s0 = smp->channel[0], *s1 = smp->channel[1], *s2 = smp->channel[2];
    const float *s3 = smp->channel[3], *s4 = smp->channel[4], *s5 = smp->channel[5];
    for (int i = 0; i < 256; i++) {
        int32_t left, right;
        // The LFE is read from channel 5 in every mode, however few channels the mode has.
        const int32_t f = Lfe ? T(s5[i] * gains.gl) : 0;
        switch (Acmod) {
        case 0:
            left = T(s0[i] * gains.gd);
            right = T(s1[i] * gains.gd);
            break;
        case 1: left = right = T(s0[i] * gains.gm); break;
        case 2:
            left = T(s0[i] * gains.gf);
            right = T(s1[i] * gains.gf);
            break;
        case 3: {
            // With a centre, channel 1 is the centre and the right front moves to channel 2.
            const int32_t c = T(s1[i] * gains.gc);
            left = T(s0[i] * gains.gf) + c;
            right = T(s2[i] * gains.gf) + c;
            break;
        }
        case 4: {
            const int32_t s = T(s2[i] * gains.gs * kOneSurround);
            // The surround goes in with opposite signs, as in matrix surround: it cancels in left
            // + right and remains in right - left.
            left = T(s0[i] * gains.gf) - s;
            right = T(s1[i] * gains.gf) + s;
            break;
        }
        case 5: {
            const int32_t c = T(s1[i] * gains.gc);
            const int32_t s = T(s3[i] * gains.gs * kOneSurround);
            left = T(s0[i] * gains.gf) + c - s;
            right = T(s2[i] * gains.gf) + c + s;
            break;
        }
        case 6: {
            const int32_t s = T((s2[i] + s3[i]) * gains.gs);
            left = T(s0[i] * gains.gf) - s;
            right = T(s1[i] * gains.gf) + s;
            break;
        }
        default: {
            const int32_t c = T(s1[i] * gains.gc);
            const int32_t s = T((s3[i] + s4[i]) * gains.gs);
            left = T(s0[i] * gains.gf) + c - s;
            right = T(s2[i] * gains.gf) + c + s;
            break;
        }
        }
        // One channel per side needs no division; every sum of several is (sum + 2) >> 2.
        if (Lfe || Acmod > 2) {
            // In stereo with LFE, a front sample of 0.5 gives 16000 and an LFE sample of 0.1 gives
            // 7155; the sum 23155 becomes 5789.
            left = quarter(left + f);
            right = quarter(right + f);
        }
        out[2 * i] = saturate16(left);
        out[2 * i + 1] = saturate16(right);
    }
}

typedef void (*mix_fn)(const stream_samples_s *, int16_t *);

// The same mix in AVX2 lanes, eight frames at a time: the same products, sums and order as
// mix, so the same samples. T is a minimum and a maximum (each gives its second operand for a
// NaN), the conversion and the mask of ordered lanes, where the compiler's selects around the
// conversion take about twice the operations; the saturating pack of the two sides is
// saturate16, and one shuffle interleaves them.
#ifdef SORVIL_AVX2_LANES
__attribute__((target("avx2"), always_inline)) inline __m256i t_by_lanes(__m256 v)
{
    const __m256 limit = _mm256_set1_ps(268435456.0f), minus_limit = _mm256_set1_ps(-268435456.0f);
    return _mm256_and_si256(_mm256_cvttps_epi32(_mm256_max_ps(_mm256_min_ps(v, limit), minus_limit)),
                            _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_ORD_Q)));
}

template <int Acmod, bool Lfe>
__attribute__((target("avx2"))) void mix_by_lanes(const stream_samples_s *smp, int16_t *out)
{
    const float *s0 = smp->channel[0], *s1 = smp->channel[1], *s2 = smp->channel[2];
    const float *s3 = smp->channel[3], *s4 = smp->channel[4], *s5 = smp->channel[5];
    const __m256 gf = _mm256_set1_ps(gains.gf), gc = _mm256_set1_ps(gains.gc), gs = _mm256_set1_ps(gains.gs);
    const __m256 gl = _mm256_set1_ps(gains.gl), gd = _mm256_set1_ps(gains.gd), gm = _mm256_set1_ps(gains.gm);
    const __m256 one_surround = _mm256_set1_ps(kOneSurround);
    // Per 128-bit lane, l0 l1 l2 l3 r0 r1 r2 r3 into l0 r0 l1 r1 l2 r2 l3 r3.
    const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8,
                                                9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    for (int i = 0; i < 256; i += 8) {
        __m256i left, right;
        switch (Acmod) {
        case 0:
            left = t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s0 + i), gd));
            right = t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s1 + i), gd));
            break;
        case 1: left = right = t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s0 + i), gm)); break;
        case 2:
            left = t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s0 + i), gf));
            right = t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s1 + i), gf));
            break;
        case 3: {
            const __m256i c = t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s1 + i), gc));
            left = _mm256_add_epi32(t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s0 + i), gf)), c);
            right = _mm256_add_epi32(t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s2 + i), gf)), c);
            break;
        }
        case 4: {
            const __m256i sur =
                t_by_lanes(_mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(s2 + i), gs), one_surround));
            left = _mm256_sub_epi32(t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s0 + i), gf)), sur);
            right = _mm256_add_epi32(t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s1 + i), gf)), sur);
            break;
        }
        case 5: {
            const __m256i c = t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s1 + i), gc));
            const __m256i sur =
                t_by_lanes(_mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(s3 + i), gs), one_surround));
            left = _mm256_sub_epi32(
                _mm256_add_epi32(t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s0 + i), gf)), c), sur);
            right = _mm256_add_epi32(
                _mm256_add_epi32(t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s2 + i), gf)), c), sur);
            break;
        }
        case 6: {
            const __m256i sur = t_by_lanes(
                _mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(s2 + i), _mm256_loadu_ps(s3 + i)), gs));
            left = _mm256_sub_epi32(t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s0 + i), gf)), sur);
            right = _mm256_add_epi32(t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s1 + i), gf)), sur);
            break;
        }
        default: {
            const __m256i c = t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s1 + i), gc));
            const __m256i sur = t_by_lanes(
                _mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(s3 + i), _mm256_loadu_ps(s4 + i)), gs));
            left = _mm256_sub_epi32(
                _mm256_add_epi32(t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s0 + i), gf)), c), sur);
            right = _mm256_add_epi32(
                _mm256_add_epi32(t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s2 + i), gf)), c), sur);
            break;
        }
        }
        if (Lfe || Acmod > 2) {
            const __m256i two = _mm256_set1_epi32(2);
            const __m256i f =
                Lfe ? t_by_lanes(_mm256_mul_ps(_mm256_loadu_ps(s5 + i), gl)) : _mm256_setzero_si256();
            left = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(left, f), two), 2);
            right = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(right, f), two), 2);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * i),
                            _mm256_shuffle_epi8(_mm256_packs_epi32(left, right), interleave));
    }
}

const mix_fn kMixersByLanes[2][8] = {
    {mix_by_lanes<0, false>, mix_by_lanes<1, false>, mix_by_lanes<2, false>, mix_by_lanes<3, false>,
     mix_by_lanes<4, false>, mix_by_lanes<5, false>, mix_by_lanes<6, false>, mix_by_lanes<7, false>},
    {mix_by_lanes<0, true>, mix_by_lanes<1, true>, mix_by_lanes<2, true>, mix_by_lanes<3, true>,
     mix_by_lanes<4, true>, mix_by_lanes<5, true>, mix_by_lanes<6, true>, mix_by_lanes<7, true>},
};
const bool mix_lanes = processor_has_avx2();
#else
const mix_fn kMixersByLanes[2][8] = {};
const bool mix_lanes = false;
#endif

const mix_fn kMixers[2][8] = {
    {mix<0, false>, mix<1, false>, mix<2, false>, mix<3, false>, mix<4, false>, mix<5, false>, mix<6, false>,
     mix<7, false>},
    {mix<0, true>, mix<1, true>, mix<2, true>, mix<3, true>, mix<4, true>, mix<5, true>, mix<6, true>,
     mix<7, true>},
};

// --- The standard's fold-downs ------------------------------------------------------------
//
// Lo/Ro and Lt/Rt as the standard writes them, in floating point: each side is a weighted sum
// of the mode's channels, the weights scaled down together, when they add up to more than 1
// on a side, so that no combination of full-scale channels can overload the output (the
// standard's normalisation). The LFE is left out, as the standard's two-channel fold-downs
// leave it. Full scale is 32000, as in the decoder's own fold-down; the conversion rounds and
// saturates.

constexpr float kMinus3dB = 0.70710677f;

// cmixlev and surmixlev as the standard reads them: surround code 2 is no surround; code 3 of
// either is reserved and read as the level of the code before the last.
const float kStdCentreLevel[4] = {0.70710677f, 0.59460354f, 0.5f, 0.59460354f};
const float kStdSurroundLevel[4] = {0.70710677f, 0.5f, 0.0f, 0.5f};
// The alternate syntax's 3-bit level codes, +3 dB to -6 dB in 1.5 dB steps, then silence;
// the surround levels' codes 0 to 2 are reserved and read as code 3 (-1.5 dB).
const float kAltLevel[8] = {1.4142135f, 1.1892071f, 1.0f, 0.84089642f, 0.70710677f, 0.59460354f, 0.5f, 0.0f};

struct fold_matrix {
    float left[5], right[5];  // per full-bandwidth row
};

inline u16 surround_code(u16 c) { return c < 3 ? 3 : c; }

fold_matrix standard_matrix(const bsi_s *b, fold_down kind, dual_mono dual)
{
    const xbsi_s x = alternate_bsi(b);
    bool ltrt = kind == fold_down::ltrt;
    if (kind == fold_down::stream)
        ltrt = x.xbsi1e && x.dmixmod == 1;
    float centre, surround;
    if (x.xbsi1e) {
        centre = kAltLevel[(ltrt ? x.ltrtcmixlev : x.lorocmixlev) & 7];
        surround = kAltLevel[surround_code((ltrt ? x.ltrtsurmixlev : x.lorosurmixlev) & 7)];
    } else if (ltrt) {
        centre = surround = kMinus3dB;
    } else {
        centre = kStdCentreLevel[b->cmixlev & 3];
        surround = kStdSurroundLevel[b->surmixlev & 3];
    }
    fold_matrix m = {};
    // Roles of the rows in each mode: L R C, S a single surround, l r the two surrounds.
    static const char *const kRoles[8] = {"12", "C", "LR", "LCR", "LRS", "LCRS", "LRlr", "LCRlr"};
    const char *roles = kRoles[b->acmod & 7];
    const float sign = ltrt ? -1.0f : 1.0f;  // Lt/Rt: surrounds out of phase on the left
    for (int row = 0; roles[row]; row++) {
        float &l = m.left[row], &r = m.right[row];
        switch (roles[row]) {
        case '1':
            l = dual == dual_mono::both ? 1.0f : (dual == dual_mono::first ? kMinus3dB : 0.0f);
            r = dual == dual_mono::first ? kMinus3dB : 0.0f;
            break;
        case '2':
            l = dual == dual_mono::second ? kMinus3dB : 0.0f;
            r = dual == dual_mono::both ? 1.0f : (dual == dual_mono::second ? kMinus3dB : 0.0f);
            break;
        case 'L': l = 1.0f; break;
        case 'R': r = 1.0f; break;
        case 'C': l = r = b->acmod == 1 ? kMinus3dB : centre; break;
        case 'S':
            // Lo/Ro takes a single surround 3 dB down to each side; Lt/Rt at its level.
            r = ltrt ? surround : surround * kMinus3dB;
            l = sign * r;
            break;
        case 'l':
            l = sign * surround;
            r = ltrt ? surround : 0.0f;
            break;
        case 'r':
            l = ltrt ? -surround : 0.0f;
            r = surround;
            break;
        }
    }
    float sum_l = 0, sum_r = 0;
    for (int row = 0; row < 5; row++) {
        sum_l += m.left[row] < 0 ? -m.left[row] : m.left[row];
        sum_r += m.right[row] < 0 ? -m.right[row] : m.right[row];
    }
    const float most = sum_l > sum_r ? sum_l : sum_r;
    if (most > 1.0f)
        for (int row = 0; row < 5; row++) {
            m.left[row] /= most;
            m.right[row] /= most;
        }
    return m;
}

// Rounds a value in output units half away from zero and saturates; a non-finite value gives
// silence. Written as minimum, maximum and a mask, so that it vectorises into few operations.
inline int16_t rounded16(float v)
{
    float x = v + std::copysign(0.5f, v);
    x = x < 32767.0f ? x : 32767.0f;
    x = x > -32768.0f ? x : -32768.0f;
    return int16_t(v == v ? int32_t(x) : 0);
}

inline int16_t to_output(float v) { return rounded16(v * 32000.0f); }

// The mode's rows weighted into each side, sample by sample.
template <int Rows>
SORVIL_VECTOR_CLONES void mix_standard(const stream_samples_s *smp, int16_t *out, const fold_matrix &m)
{
    for (int i = 0; i < 256; i++) {
        float left = m.left[0] * smp->channel[0][i], right = m.right[0] * smp->channel[0][i];
        for (int row = 1; row < Rows; row++) {
            left += m.left[row] * smp->channel[row][i];
            right += m.right[row] * smp->channel[row][i];
        }
        out[2 * i] = to_output(left);
        out[2 * i + 1] = to_output(right);
    }
}

typedef void (*standard_mix_fn)(const stream_samples_s *, int16_t *, const fold_matrix &);
const standard_mix_fn kStandardMixers[5] = {mix_standard<1>, mix_standard<2>, mix_standard<3>,
                                            mix_standard<4>, mix_standard<5>};

// --- Folding before the transform ---------------------------------------------------------
//
// The transform, its window and the overlap are linear, and so is each fold-down above but
// for its rounding: the fold of the channels' samples is the transform of the fold of their
// coefficients. Folded first, a 3/2 block takes two transforms instead of five (and the
// LFE's), which is most of what a block costs after its bits are read. The channel gains'
// curve is not linear: with one on, the block goes channel by channel.

void design_weights(const bsi_s *b, dual_mono dual, float w[2][6])
{
    const mix_gains g = gains_for(kCentreLevel[b->cmixlev & 3], kSurroundLevel[b->surmixlev & 3]);
    const float c = g.gc, f = g.gf, s = g.gs, m = g.gm;
    const float s1 = s * kOneSurround;  // a single surround, 3 dB down on each side
    // Rows by mode as mix weights them.
    switch (b->acmod & 7) {
    case 0:
        // One programme of 1+1 is copied to the other's row first.
        if (dual == dual_mono::both)
            w[0][0] = c, w[1][1] = c;
        else
            w[0][dual == dual_mono::first ? 0 : 1] = w[1][dual == dual_mono::first ? 0 : 1] = c;
        break;
    case 1: w[0][0] = w[1][0] = m; break;
    case 2: w[0][0] = f, w[1][1] = f; break;
    case 3: w[0][0] = f, w[0][1] = c, w[1][1] = c, w[1][2] = f; break;
    case 4: w[0][0] = f, w[1][1] = f, w[0][2] = -s1, w[1][2] = s1; break;
    case 5: w[0][0] = f, w[0][1] = c, w[1][1] = c, w[1][2] = f, w[0][3] = -s1, w[1][3] = s1; break;
    case 6: w[0][0] = f, w[1][1] = f, w[0][2] = w[0][3] = -s, w[1][2] = w[1][3] = s; break;
    default:
        w[0][0] = f, w[0][1] = c, w[1][1] = c, w[1][2] = f;
        w[0][3] = w[0][4] = -s, w[1][3] = w[1][4] = s;
        break;
    }
    if (b->lfeon)
        w[0][5] = w[1][5] = g.gl;
    // Every sum of several rows is quartered.
    if (b->lfeon || b->acmod > 2)
        for (int side = 0; side < 2; side++)
            for (int row = 0; row < 6; row++)
                w[side][row] *= 0.25f;
}

// The sides' rounding to 16 bits, eight frames at a time.
SORVIL_VECTOR_CLONES void sides_to_output(const float *__restrict left, const float *__restrict right,
                                          int16_t *__restrict out)
{
    for (int i = 0; i < 256; i++) {
        out[2 * i] = rounded16(left[i]);
        out[2 * i + 1] = rounded16(right[i]);
    }
}

// The same in AVX2 lanes, with the same values: rounded16 as minimum, maximum (each gives its
// second operand for a NaN), the conversion and the mask of ordered lanes; the interleave of
// mix_by_lanes. The compiler's selects take about twice the operations.
#ifdef SORVIL_AVX2_LANES
__attribute__((target("avx2"))) void sides_to_output_by_lanes(const float *left, const float *right,
                                                              int16_t *out)
{
    const __m256 sign = _mm256_set1_ps(-0.0f), half = _mm256_set1_ps(0.5f);
    const __m256 top = _mm256_set1_ps(32767.0f), bottom = _mm256_set1_ps(-32768.0f);
    const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8,
                                                9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    for (int i = 0; i < 256; i += 8) {
        const __m256 vl = _mm256_loadu_ps(left + i), vr = _mm256_loadu_ps(right + i);
        const __m256 xl = _mm256_add_ps(vl, _mm256_or_ps(_mm256_and_ps(vl, sign), half));
        const __m256 xr = _mm256_add_ps(vr, _mm256_or_ps(_mm256_and_ps(vr, sign), half));
        const __m256i l = _mm256_and_si256(_mm256_cvttps_epi32(_mm256_max_ps(_mm256_min_ps(xl, top), bottom)),
                                           _mm256_castps_si256(_mm256_cmp_ps(vl, vl, _CMP_ORD_Q)));
        const __m256i r = _mm256_and_si256(_mm256_cvttps_epi32(_mm256_max_ps(_mm256_min_ps(xr, top), bottom)),
                                           _mm256_castps_si256(_mm256_cmp_ps(vr, vr, _CMP_ORD_Q)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * i),
                            _mm256_shuffle_epi8(_mm256_packs_epi32(l, r), interleave));
    }
}
#endif

// The overlap of a folded block under a block mixed channel by channel, saturated as the mix is.
void add_carry(const stream_samples_s *samples, int16_t *out)
{
    for (int i = 0; i < 256; i++)
        for (int side = 0; side < 2; side++) {
            const float v = samples->side[side][i];
            const float x = v + std::copysign(0.5f, v);
            const int32_t c = v == v ? int32_t(x > 65536.0f ? 65536.0f : (x < -65536.0f ? -65536.0f : x)) : 0;
            out[2 * i + side] = saturate16(out[2 * i + side] + c);
        }
}

}  // namespace

void fold_weights(const bsi_s *b, stream_fold_s *fold)
{
    float(*w)[6] = fold->weight;
    memset(w, 0, sizeof fold->weight);
    fold->first = b->acmod >= 3 && b->acmod <= 7 && !channel_gains_on(b);
    fold->gain = 1.0f;
    const listening_s &listen = listening_in_use();
    if (listen.fold == fold_down::design) {
        design_weights(b, listen.dual, w);
        return;
    }
    const fold_matrix m = standard_matrix(b, listen.fold, listen.dual);
    for (int row = 0; row < 5; row++) {
        w[0][row] = 32000.0f * m.left[row];
        w[1][row] = 32000.0f * m.right[row];
    }
}

void mix321to20(stream_samples_s *samples, int16_t *out) { mix<7, true>(samples, out); }

void downmix(stream_samples_s *samples, int16_t *out, const bsi_s *b)
{
    if (samples->folded) {
#ifdef SORVIL_AVX2_LANES
        if (mix_lanes)
            sides_to_output_by_lanes(samples->side[0], samples->side[1], out);
        else
#endif
            sides_to_output(samples->side[0], samples->side[1], out);
        PerformGlobalGain(out);
        PerformCurvedGlobalGain(out);
        return;
    }
    const listening_s &listen = listening_in_use();
    if (listen.fold != fold_down::design && b->acmod <= 7) {
        PerformPreSampleGain(samples, b);
        kStandardMixers[b->nfchans - 1](samples, out, standard_matrix(b, listen.fold, listen.dual));
        if (samples->carry)
            add_carry(samples, out);
        PerformGlobalGain(out);
        PerformCurvedGlobalGain(out);
        return;
    }
    // One programme of 1+1 on both sides, at the level the fold-down gives either.
    if (b->acmod == 0 && listen.dual != dual_mono::both) {
        float *from = samples->channel[listen.dual == dual_mono::first ? 0 : 1];
        float *to = samples->channel[listen.dual == dual_mono::first ? 1 : 0];
        memcpy(to, from, 256 * sizeof(float));
    }
    if (b->cmixlev <= 3)
        clev = kCentreLevel[b->cmixlev];
    else
        fprintf(stderr, "\ndownmix : unknown bsi.cmixlev ( %u )", b->cmixlev);
    if (b->surmixlev <= 3)
        slev = kSurroundLevel[b->surmixlev];
    else
        fprintf(stderr, "\ndownmix : unknown bsi.surmixlev ( %u )", b->surmixlev);

    PerformPreSampleGain(samples, b);

    gains = gains_for(clev, slev);

    if (b->acmod <= 7) {
        const int lfe = b->lfeon ? 1 : 0;
        if (mix_lanes)
            kMixersByLanes[lfe][b->acmod](samples, out);
        else if (b->acmod == 7 && b->lfeon)
            mix321to20(samples, out);
        else
            kMixers[lfe][b->acmod](samples, out);
    }
    if (samples->carry)
        add_carry(samples, out);
    PerformGlobalGain(out);
    PerformCurvedGlobalGain(out);
}
