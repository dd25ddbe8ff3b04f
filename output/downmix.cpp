/*
 * Mixes one block of 256 samples per channel down to 256 interleaved 16-bit stereo frames. downmix
 * looks up the centre and surround levels, applies the gain that works on the channel samples,
 * fills the shared gains, and runs the mixer chosen by acmod and the LFE flag; two more gain steps
 * then work on the output. The levels and gains are file-wide, so blocks must not be mixed from
 * two threads at once. mix321to20 called by itself uses the gains the last downmix left.
 */
#include "output/downmix.h"

#include <cstdio>

#include "decoder/vector_clones.h"
#include "output/gain.h"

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
// Indexed by LFE flag, then acmod; the order of the entries must match the template arguments.
const mix_fn kMixers[2][8] = {
    {mix<0, false>, mix<1, false>, mix<2, false>, mix<3, false>, mix<4, false>, mix<5, false>, mix<6, false>,
     mix<7, false>},
    {mix<0, true>, mix<1, true>, mix<2, true>, mix<3, true>, mix<4, true>, mix<5, true>, mix<6, true>,
     mix<7, true>},
};

}  // namespace

void mix321to20(stream_samples_s *samples, int16_t *out) { mix<7, true>(samples, out); }

void downmix(stream_samples_s *samples, int16_t *out, const bsi_s *b)
{
    if (b->cmixlev <= 3)
        clev = kCentreLevel[b->cmixlev];
    else
        fprintf(stderr, "\ndownmix : unknown bsi.cmixlev ( %u )", b->cmixlev);
    if (b->surmixlev <= 3)
        slev = kSurroundLevel[b->surmixlev];
    else
        fprintf(stderr, "\ndownmix : unknown bsi.surmixlev ( %u )", b->surmixlev);

    PerformPreSampleGain(samples, b);

    gains.gf = float(K * kFrontLevel);
    gains.gc = float(K * clev);
    gains.gs = float(K * slev);
    gains.gl = float(K2 * kLfeLevel);
    gains.gd = float(K * clev);
    // At the 0.7071 centre level this comes to about 16000, half the front gain.
    gains.gm = float(K2 * clev);

    // The table has eight columns; a larger acmod would index past it.
    if (b->acmod <= 7) {
        if (b->acmod == 7 && b->lfeon)
            mix321to20(samples, out);
        else
            kMixers[b->lfeon ? 1 : 0][b->acmod](samples, out);
    }
    PerformGlobalGain(out);
    PerformCurvedGlobalGain(out);
}
