#include "decoder/imdct.h"

#include <cmath>

#include "decoder/tables.h"
#include "decoder/vector_clones.h"

// Laid out for speed: complex values are kept as separate rows of real and imaginary parts,
// sizes are compile-time constants and every table is stored in the order its loop reads it,
// so that each step is a unit-stride loop the compiler turns into SSE2 code. The arithmetic
// is the radix-2 decimation-in-time transform over the recurrence twiddles, operation for
// operation (multiplications by a twiddle of exactly 1 left out), so the result does not
// depend on how the loops are vectorised.
//
// The first two butterfly stages pair points 1 and 2 apart, which would sit in the same
// vector. They are therefore run on a quartered order: entry q * N/4 + g holds point 4g + q
// of the bit-reversed sequence, so the four points of each first-stage group lie a quarter
// apart. The coefficients are gathered straight into that order, and the second stage
// writes its results back in natural order for the remaining stages.

namespace {

float twiddle_cos_long[128], twiddle_sin_long[128];
float twiddle_cos_short[64], twiddle_sin_short[64];

// Stage m (butterfly span 2^m) uses the 2^m twiddles starting at index 2^m - 1.
float fft_twiddle_re[127], fft_twiddle_im[127];

// Per transform size: for quartered entry i, the pre-twiddle's cosine and sine and the index
// of the coefficient X[B0 + Step k] (k the point's natural index).
struct quartered_tables {
    float c[128], s[128];
    uint8_t coeff[128];
};
quartered_tables long_tables, short_tables;

// imdct_buf as real and imaginary rows. A long transform uses all 128 entries, a short one
// 0..63 for its first half and 64..127 for its second.
float buf_re[128], buf_im[128];

// Gathered coefficients and pre-twiddled points in quartered order.
float gather_a[128], gather_b[128];
float quarter_re[128], quarter_im[128];

float delay[6][256];

// The window in the order the windowing loops read it: w(2n) and w(2n + 1) for n = 0..127
// (the first half), then w(255 - 2n), w(254 - 2n) and w(127 - 2n), w(126 - 2n) for
// n = 0..63 (the second half, which mirrors the first).
float win_even[256], win_odd[256];

unsigned reverse_bits(unsigned v, unsigned width)
{
    unsigned r = 0;
    for (unsigned i = 0; i < width; i++)
        r |= ((v >> i) & 1u) << (width - 1 - i);
    return r;
}

void build_quartered_tables(quartered_tables &t, unsigned n, unsigned step, const float *c, const float *s)
{
    const unsigned width = n == 128 ? 7 : 6;
    for (unsigned q = 0; q < 4; q++) {
        for (unsigned g = 0; g < n / 4; g++) {
            const unsigned i = q * (n / 4) + g;
            const unsigned k = reverse_bits(4 * g + q, width);
            t.c[i] = c[k];
            t.s[i] = s[k];
            t.coeff[i] = uint8_t(step * k);
        }
    }
}

// Pre-twiddle of x[k] = (X[Sum - B0 - Step k], X[B0 + Step k]) into quartered order, then the
// stages of span 1 and 2, whose results go to re/im in natural (bit-reversed input) order.
template <unsigned N, unsigned Sum, unsigned B0>
inline void pre_twiddle_first_stages(const float *X, const quartered_tables &t, float *__restrict re,
                                     float *__restrict im)
{
    // The gather is a permutation: leave it scalar, vector loads cannot do it.
#pragma GCC unroll 4
    for (unsigned i = 0; i < N; i++) {
        const unsigned b = t.coeff[i] + B0;
        gather_a[i] = X[Sum - b];
        gather_b[i] = X[b];
    }
    for (unsigned i = 0; i < N; i++) {
        const float a = gather_a[i], b = gather_b[i];
        quarter_re[i] = a * t.c[i] - b * t.s[i];
        quarter_im[i] = -(a * t.s[i] + b * t.c[i]);
    }
    const float w2r = fft_twiddle_re[2], w2i = fft_twiddle_im[2];
    constexpr unsigned Q = N / 4;
    for (unsigned g = 0; g < Q; g++) {
        const float r0 = quarter_re[g], r1 = quarter_re[Q + g], r2 = quarter_re[2 * Q + g], r3 = quarter_re[3 * Q + g];
        const float m0 = quarter_im[g], m1 = quarter_im[Q + g], m2 = quarter_im[2 * Q + g], m3 = quarter_im[3 * Q + g];
        // Span 1: (0, 1) and (2, 3), twiddle 1.
        const float a0 = r0 + r1, b0 = m0 + m1, a1 = r0 - r1, b1 = m0 - m1;
        const float a2 = r2 + r3, b2 = m2 + m3, a3 = r2 - r3, b3 = m2 - m3;
        // Span 2: (0, 2) with twiddle 1, (1, 3) with the stage's second twiddle.
        const float ur = a3 * w2r - b3 * w2i, ui = a3 * w2i + b3 * w2r;
        re[4 * g] = a0 + a2;
        im[4 * g] = b0 + b2;
        re[4 * g + 1] = a1 + ur;
        im[4 * g + 1] = b1 + ui;
        re[4 * g + 2] = a0 - a2;
        im[4 * g + 2] = b0 - b2;
        re[4 * g + 3] = a1 - ur;
        im[4 * g + 3] = b1 - ui;
    }
}

// One stage of span Half over N points.
template <unsigned N, unsigned Half>
inline void fft_stage(float *__restrict re, float *__restrict im)
{
    const float *__restrict wr = fft_twiddle_re + Half - 1;
    const float *__restrict wi = fft_twiddle_im + Half - 1;
    for (unsigned g = 0; g < N; g += 2 * Half) {
        float *__restrict ar = re + g;
        float *__restrict ai = im + g;
        float *__restrict br = re + g + Half;
        float *__restrict bi = im + g + Half;
        // Kept as a loop so that it is vectorised rather than unrolled into scalar code.
#pragma GCC unroll 1
        for (unsigned j = 0; j < Half; j++) {
            const float ure = br[j] * wr[j] - bi[j] * wi[j];
            const float uim = br[j] * wi[j] + bi[j] * wr[j];
            br[j] = ar[j] - ure;
            bi[j] = ai[j] - uim;
            ar[j] = ar[j] + ure;
            ai[j] = ai[j] + uim;
        }
    }
}

// Conjugate, then multiply by the post-twiddle, in place.
template <unsigned N>
inline void post_twiddle(float *__restrict re, float *__restrict im, const float *c, const float *s)
{
    for (unsigned k = 0; k < N; k++) {
        const float r = re[k], i = -im[k];
        re[k] = r * c[k] - i * s[k];
        im[k] = r * s[k] + i * c[k];
    }
}

// 64 interleaved output pairs: out[2n] = (+-a[n]) wa[n], out[2n + 1] = (+-b[63 - n]) wb[n].
template <bool NegA, bool NegB>
inline void window_pairs(float *__restrict out, const float *__restrict a, const float *__restrict b,
                         const float *__restrict wa, const float *__restrict wb)
{
    for (unsigned n = 0; n < 64; n++) {
        out[2 * n] = (NegA ? -a[n] : a[n]) * wa[n];
        out[2 * n + 1] = (NegB ? -b[63 - n] : b[63 - n]) * wb[n];
    }
}

inline void overlap_add(float *out, float *dly)
{
    for (unsigned n = 0; n < 256; n++)
        out[n] = 2.0f * (out[n] + dly[n]);
    for (unsigned n = 0; n < 256; n++)
        dly[n] = out[256 + n];
}

}  // namespace

void imdct_init()
{
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < 128; k++) {
        twiddle_cos_long[k] = float(-cos(2 * pi * (8 * k + 1) / 4096));
        twiddle_sin_long[k] = float(-sin(2 * pi * (8 * k + 1) / 4096));
    }
    for (int k = 0; k < 64; k++) {
        twiddle_cos_short[k] = float(-cos(2 * pi * (8 * k + 1) / 2048));
        twiddle_sin_short[k] = float(-sin(2 * pi * (8 * k + 1) / 2048));
    }
    for (int m = 0; m < 7; m++) {
        float *wr = fft_twiddle_re + (1 << m) - 1;
        float *wi = fft_twiddle_im + (1 << m) - 1;
        const float c = float(cos(-2 * pi / (1 << (m + 1))));
        const float s = float(sin(-2 * pi / (1 << (m + 1))));
        float re = 1.0f, im = 0.0f;
        for (int j = 0; j < (1 << m); j++) {
            wr[j] = re;
            wi[j] = im;
            const float nre = re * c - im * s;
            const float nim = im * c + re * s;
            re = nre;
            im = nim;
        }
    }
    build_quartered_tables(long_tables, 128, 2, twiddle_cos_long, twiddle_sin_long);
    build_quartered_tables(short_tables, 64, 4, twiddle_cos_short, twiddle_sin_short);
    for (int n = 0; n < 128; n++) {
        win_even[n] = imdct_window[2 * n];
        win_odd[n] = imdct_window[2 * n + 1];
    }
    for (int n = 0; n < 64; n++) {
        win_even[128 + n] = imdct_window[255 - 2 * n];
        win_odd[128 + n] = imdct_window[254 - 2 * n];
        win_even[192 + n] = imdct_window[127 - 2 * n];
        win_odd[192 + n] = imdct_window[126 - 2 * n];
    }
}

SORVIL_VECTOR_CLONES void imdct_do_512(const float *X, float *out, float *dly)
{
    float *re = buf_re, *im = buf_im;
    // x[k] = (X[255 - 2k], X[2k]).
    pre_twiddle_first_stages<128, 255, 0>(X, long_tables, re, im);
    fft_stage<128, 4>(re, im);
    fft_stage<128, 8>(re, im);
    fft_stage<128, 16>(re, im);
    fft_stage<128, 32>(re, im);
    fft_stage<128, 64>(re, im);
    post_twiddle<128>(re, im, twiddle_cos_long, twiddle_sin_long);
    // out[2n] = -z[64 + n].im w(2n), out[2n + 1] = z[63 - n].re w(2n + 1), and so on.
    window_pairs<true, false>(out, im + 64, re, win_even, win_odd);
    window_pairs<true, false>(out + 128, re, im + 64, win_even + 64, win_odd + 64);
    window_pairs<true, false>(out + 256, re + 64, im, win_even + 128, win_odd + 128);
    window_pairs<false, true>(out + 384, im, re + 64, win_even + 192, win_odd + 192);
    overlap_add(out, dly);
}

SORVIL_VECTOR_CLONES void imdct_do_256(const float *X, float *out, float *dly)
{
    float *re1 = buf_re, *im1 = buf_im;
    float *re2 = buf_re + 64, *im2 = buf_im + 64;
    // x1[k] = (X[254 - 4k], X[4k]), x2[k] = (X[255 - 4k], X[4k + 1]).
    pre_twiddle_first_stages<64, 254, 0>(X, short_tables, re1, im1);
    pre_twiddle_first_stages<64, 256, 1>(X, short_tables, re2, im2);
    // Both halves at once: no butterfly group of these spans straddles entry 64.
    fft_stage<128, 4>(buf_re, buf_im);
    fft_stage<128, 8>(buf_re, buf_im);
    fft_stage<128, 16>(buf_re, buf_im);
    fft_stage<128, 32>(buf_re, buf_im);
    post_twiddle<64>(re1, im1, twiddle_cos_short, twiddle_sin_short);
    post_twiddle<64>(re2, im2, twiddle_cos_short, twiddle_sin_short);
    window_pairs<true, false>(out, im1, re1, win_even, win_odd);
    window_pairs<true, false>(out + 128, re1, im1, win_even + 64, win_odd + 64);
    window_pairs<true, false>(out + 256, re2, im2, win_even + 128, win_odd + 128);
    window_pairs<false, true>(out + 384, im2, re2, win_even + 192, win_odd + 192);
    overlap_add(out, dly);
}

void imdct(bsi_s *bsi, audblk_s *a, stream_coeffs_s *coeffs, stream_samples_s *samples)
{
    for (u16 ch = 0; ch < bsi->nfchans; ch++) {
        if (a->blksw[ch])
            imdct_do_256(coeffs->fbw[ch], samples->channel[ch], delay[ch]);
        else
            imdct_do_512(coeffs->fbw[ch], samples->channel[ch], delay[ch]);
    }
    if (bsi->lfeon)
        imdct_do_512(coeffs->lfe, samples->channel[5], delay[5]);
}
