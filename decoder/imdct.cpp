#include "decoder/imdct.h"

#include <cmath>
#include <cstring>

#include "decoder/tables.h"
#include "decoder/vector_clones.h"

// Laid out for speed: complex values are kept as separate rows of real and imaginary parts and
// every loop runs over eight (or sixteen) independent lanes with the same straight-line body,
// so that the compiler turns each one into whole-vector code, SSE2 or AVX2 alike. A lane's
// arithmetic does not depend on the vector width, so both builds compute the same values.
//
// The 128-point FFT of a long block is split as 16 x 8 (the 64-point ones of a short block as
// 8 x 8): point n = 8 n1 + n2 sits in row n1, lane n2 (long blocks: lane order below), which
// is close to natural order, so no bit-reversal pass is needed. The row pass pre-twiddles the
// points, takes the 16- (or 8-) point transforms down the rows, one per lane, multiplies by the
// twiddle between the two passes and
// stores its results transposed, in blocks of 8 x 8, so that the column pass reads whole rows
// again (a transposing load from earlier wide stores stalls on store forwarding); the column
// pass takes the 8-point transforms, one per k1, which leaves bin k1 + N1 k2 in natural order,
// post-twiddled on the way. The passes are forced inline, since a call would lose the AVX2
// build of their caller.

namespace {

constexpr float kSqrtHalf = 0.70710678118654752f;
constexpr float kCos8 = 0.92387953251128674f;  // cos(pi / 8)
constexpr float kSin8 = 0.38268343236508977f;  // sin(pi / 8)

// Pre- and post-twiddles: the long one at k = 0..127, the short one at k = 0..63.
float twiddle_cos_long[128], twiddle_sin_long[128];
float twiddle_cos_short[64], twiddle_sin_short[64];

// The lane of a long block's point n2 within its row: lane t holds n2 = kLaneOrder[t] (an order
// of its own inverse). It is the order in which one in-lane shuffle takes every other value of
// two vectors, SSE2 and AVX2 alike, so that dealing the coefficients costs one shuffle a row.
constexpr unsigned kLaneOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};

// The long pre-twiddle in that lane order.
float pre_cos_long[128], pre_sin_long[128];

// The twiddles between the passes, e^(-i 2 pi n2 k1 / N) at [8 k1 + t] (long: n2 in lane order).
float pass_re_long[128], pass_im_long[128];
float pass_re_short[64], pass_im_short[64];

// The window by output quarter q, signed, doubled where the overlap-add doubles it: quarter q
// writes out[128 q + 2n] = a[n] win_a[q][n] and out[128 q + 2n + 1] = b[63 - n] win_b[q][n].
float win_a[4][64], win_b[4][64];

// The coefficients dealt into rows; the values between the passes, k1 = 8 g + j and n2 at
// [64 g + 8 n2 + j]; the post-twiddled bins.
float dealt[256];
float mid_re[128], mid_im[128];
float bins_re[128], bins_im[128];

// The overlaps: the channels' and, while blocks are folded before their transform, the two
// sides' in output units. Each is current when it holds the overlap of the last block (or is
// clear); a block of the other kind takes over from the other. Reset by imdct_clear_tail.
struct overlaps {
    float rows[6][256];
    float sides[2][256];
    bool rows_current, sides_current;
    // The fold-down's weights, and the mode, of the last block whose channels were transformed.
    float rows_weight[2][6];
    u16 rows_acmod, rows_lfeon;
};
constexpr overlaps kNoOverlap = {{}, {}, true, true, {}, 0, 0};
overlaps ov = kNoOverlap;

struct cf {
    float re, im;
};
inline cf operator+(cf a, cf b) { return {a.re + b.re, a.im + b.im}; }
inline cf operator-(cf a, cf b) { return {a.re - b.re, a.im - b.im}; }
inline cf times(cf a, float wr, float wi) { return {a.re * wr - a.im * wi, a.re * wi + a.im * wr}; }
inline cf times_minus_i(cf a) { return {a.im, -a.re}; }

// Forward transforms, e^(-i 2 pi n k / N), of straight-line values.
inline void dft4(cf x0, cf x1, cf x2, cf x3, cf *y, unsigned stride)
{
    const cf t0 = x0 + x2, t1 = x0 - x2, t2 = x1 + x3, t3 = times_minus_i(x1 - x3);
    y[0] = t0 + t2;
    y[stride] = t1 + t3;
    y[2 * stride] = t0 - t2;
    y[3 * stride] = t1 - t3;
}

inline void dft8(const cf *x, cf *y)
{
    cf e[4], o[4];
    dft4(x[0], x[2], x[4], x[6], e, 1);
    dft4(x[1], x[3], x[5], x[7], o, 1);
    const cf o1 = {(o[1].re + o[1].im) * kSqrtHalf, (o[1].im - o[1].re) * kSqrtHalf};
    const cf o2 = times_minus_i(o[2]);
    const cf o3 = {(o[3].im - o[3].re) * kSqrtHalf, -(o[3].re + o[3].im) * kSqrtHalf};
    y[0] = e[0] + o[0];
    y[4] = e[0] - o[0];
    y[1] = e[1] + o1;
    y[5] = e[1] - o1;
    y[2] = e[2] + o2;
    y[6] = e[2] - o2;
    y[3] = e[3] + o3;
    y[7] = e[3] - o3;
}

// 16 = 4 x 4: n = 4 n1 + n2, k = k1 + 4 k2.
inline void dft16(const cf *x, cf *y)
{
    cf f[4][4];
    for (unsigned n2 = 0; n2 < 4; n2++)
        dft4(x[n2], x[4 + n2], x[8 + n2], x[12 + n2], f[n2], 1);
    f[1][1] = times(f[1][1], kCos8, -kSin8);
    f[1][2] = times(f[1][2], kSqrtHalf, -kSqrtHalf);
    f[1][3] = times(f[1][3], kSin8, -kCos8);
    f[2][1] = times(f[2][1], kSqrtHalf, -kSqrtHalf);
    f[2][2] = times_minus_i(f[2][2]);
    f[2][3] = times(f[2][3], -kSqrtHalf, -kSqrtHalf);
    f[3][1] = times(f[3][1], kSin8, -kCos8);
    f[3][2] = times(f[3][2], -kSqrtHalf, -kSqrtHalf);
    f[3][3] = times(f[3][3], -kCos8, kSin8);
    for (unsigned k1 = 0; k1 < 4; k1++)
        dft4(f[0][k1], f[1][k1], f[2][k1], f[3][k1], y + k1, 4);
}

// Row r of a long block's coefficients dealt into the even ones and the odd ones, rows of eight
// in lane order.
inline void deal_long_row(unsigned r, const float *__restrict X, float *__restrict even,
                          float *__restrict odd)
{
    for (unsigned t = 0; t < 8; t++) {
        even[8 * r + t] = X[16 * r + 2 * kLaneOrder[t]];
        odd[8 * r + t] = X[16 * r + 1 + 2 * kLaneOrder[t]];
    }
}

// The coefficients dealt into Step rows, row j holding X[Step i + j], so that the pre-twiddle
// reads whole vectors, forwards or backwards, instead of gathering every Step-th value.
template <unsigned Step>
inline void deal(const float *__restrict X, float *__restrict rows)
{
    for (unsigned i = 0; i < 256 / Step; i++)
        for (unsigned j = 0; j < Step; j++)
            rows[j * (256 / Step) + i] = X[Step * i + j];
}

// The pre-twiddle of point k = 8 r + l, x[k] = (a[N - 1 - k], b[k]) in rows of eight lanes, the
// N1-point transforms down the rows, one per lane, then the twiddles between the passes.
template <unsigned N1>
[[gnu::always_inline]] inline void row_pass(const float *__restrict a, const float *__restrict b,
                                            const float *__restrict c, const float *__restrict s,
                                            const float *__restrict wr, const float *__restrict wi,
                                            float *__restrict out_re, float *__restrict out_im)
{
    constexpr unsigned N = 8 * N1;
    for (unsigned l = 0; l < 8; l++) {
        cf x[N1], y[N1];
#pragma GCC unroll 16
        for (unsigned r = 0; r < N1; r++) {
            const unsigned k = 8 * r + l;
            const float u = a[N - 1 - k], v = b[k];
            x[r] = {u * c[k] - v * s[k], -(u * s[k] + v * c[k])};
        }
        if constexpr (N1 == 16)
            dft16(x, y);
        else
            dft8(x, y);
#pragma GCC unroll 16
        for (unsigned k1 = 0; k1 < N1; k1++) {
            const cf v = times(y[k1], wr[8 * k1 + l], wi[8 * k1 + l]);
            out_re[64 * (k1 / 8) + 8 * l + k1 % 8] = v.re;
            out_im[64 * (k1 / 8) + 8 * l + k1 % 8] = v.im;
        }
    }
}

// row_pass<16> for a long block straight from its coefficients X: x[k] = (X[255 - 2k], X[2k])
// for k = 8 r + l, with l in lane order, dealt as the pass reads them. Built for AVX2 it saves
// the dealt rows' stores and loads, a twentieth of the transform; in SSE2 lanes the compiler
// deals them at a greater cost, so that build deals them first.
[[gnu::always_inline]] inline void row_pass_long(const float *__restrict X, const float *__restrict c,
                                                 const float *__restrict s, const float *__restrict wr,
                                                 const float *__restrict wi, float *__restrict out_re,
                                                 float *__restrict out_im)
{
    for (unsigned l = 0; l < 8; l++) {
        cf x[16], y[16];
#pragma GCC unroll 16
        for (unsigned r = 0; r < 16; r++) {
            const unsigned k = 8 * r + l;
            const float u = X[16 * (15 - r) + 1 + 2 * kLaneOrder[7 - l]], v = X[16 * r + 2 * kLaneOrder[l]];
            x[r] = {u * c[k] - v * s[k], -(u * s[k] + v * c[k])};
        }
        dft16(x, y);
#pragma GCC unroll 16
        for (unsigned k1 = 0; k1 < 16; k1++) {
            const cf v = times(y[k1], wr[8 * k1 + l], wi[8 * k1 + l]);
            out_re[64 * (k1 / 8) + 8 * l + k1 % 8] = v.re;
            out_im[64 * (k1 / 8) + 8 * l + k1 % 8] = v.im;
        }
    }
}

// row_pass<16> for a block of which only the coefficients X[0..15] can be non-zero (the LFE
// carries seven): in each lane only points r = 0 and r = 15 can be, and the 16-point transform
// then gives x0 plus x15 turned by its column's twiddle and a quarter turn per output row. The
// operations are those of the full pass on these values, the additions of zeros left out, so
// every value is the same (but for the sign of a zero, which no sample keeps).
[[gnu::always_inline]] inline void row_pass_low(const float *__restrict a, const float *__restrict b,
                                                const float *__restrict c, const float *__restrict s,
                                                const float *__restrict wr, const float *__restrict wi,
                                                float *__restrict out_re, float *__restrict out_im)
{
    for (unsigned l = 0; l < 8; l++) {
        const unsigned k0 = l, k15 = 120 + l;
        const float u0 = a[127 - k0], v0 = b[k0], u15 = a[127 - k15], v15 = b[k15];
        const cf x0 = {u0 * c[k0] - v0 * s[k0], -(u0 * s[k0] + v0 * c[k0])};
        const cf x15 = {u15 * c[k15] - v15 * s[k15], -(u15 * s[k15] + v15 * c[k15])};
        // dft16's first pass on its column n2 = 3 and the twiddles after it.
        const cf f[4] = {x15, times(cf{-x15.im, x15.re}, kSin8, -kCos8),
                         times(cf{-x15.re, -x15.im}, -kSqrtHalf, -kSqrtHalf),
                         times(cf{x15.im, -x15.re}, -kCos8, kSin8)};
        cf y[16];
        for (unsigned k1 = 0; k1 < 4; k1++) {
            const cf t3 = times_minus_i(cf{-f[k1].re, -f[k1].im});
            y[k1] = x0 + f[k1];
            y[k1 + 4] = x0 + t3;
            y[k1 + 8] = x0 - f[k1];
            y[k1 + 12] = x0 - t3;
        }
#pragma GCC unroll 16
        for (unsigned k1 = 0; k1 < 16; k1++) {
            const cf v = times(y[k1], wr[8 * k1 + l], wi[8 * k1 + l]);
            out_re[64 * (k1 / 8) + 8 * l + k1 % 8] = v.re;
            out_im[64 * (k1 / 8) + 8 * l + k1 % 8] = v.im;
        }
    }
}

// The 8-point transforms over n2, one per k1, bin k1 + N1 k2 conjugated and post-twiddled.
template <unsigned N1, bool LaneOrder>
[[gnu::always_inline]] inline void column_pass(const float *__restrict re, const float *__restrict im,
                                               const float *__restrict c, const float *__restrict s,
                                               float *__restrict out_re, float *__restrict out_im)
{
    for (unsigned g = 0; g < N1 / 8; g++) {
        for (unsigned j = 0; j < 8; j++) {
            cf x[8], y[8];
            for (unsigned n2 = 0; n2 < 8; n2++) {
                const unsigned row = LaneOrder ? kLaneOrder[n2] : n2;
                x[n2] = {re[64 * g + 8 * row + j], im[64 * g + 8 * row + j]};
            }
            dft8(x, y);
            for (unsigned k2 = 0; k2 < 8; k2++) {
                const unsigned k = 8 * g + j + N1 * k2;
                const float r = y[k2].re, i = -y[k2].im;
                out_re[k] = r * c[k] - i * s[k];
                out_im[k] = r * s[k] + i * c[k];
            }
        }
    }
}

// One output quarter of 64 pairs, windowed and overlapped in the same pass: the first half adds
// the delay (the window is doubled there, and doubling is exact, so this rounds as 2 (z w + delay)),
// the second half becomes the new delay.
inline void window_quarter(unsigned q, float *__restrict out, float *__restrict dly,
                           const float *__restrict a, const float *__restrict b)
{
    const float *__restrict wa = win_a[q];
    const float *__restrict wb = win_b[q];
    float *__restrict o = out + 128 * q;
    if (q < 2) {
        const float *__restrict d = dly + 128 * q;
        for (unsigned n = 0; n < 64; n++) {
            o[2 * n] = a[n] * wa[n];
            o[2 * n + 1] = b[63 - n] * wb[n];
        }
        // Added in a pass of its own: read as pairs, the delay would cost a deal and a merge.
        for (unsigned n = 0; n < 128; n++)
            o[n] += 2.0f * d[n];
    } else {
        float *__restrict d = dly + 128 * (q - 2);
        for (unsigned n = 0; n < 64; n++) {
            const float e = a[n] * wa[n], f = b[63 - n] * wb[n];
            o[2 * n] = d[2 * n] = e;
            o[2 * n + 1] = d[2 * n + 1] = f;
        }
    }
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
    for (int k = 0; k < 128; k++) {
        const int n = k - k % 8 + kLaneOrder[k % 8];
        pre_cos_long[k] = twiddle_cos_long[n];
        pre_sin_long[k] = twiddle_sin_long[n];
    }
    for (int k1 = 0; k1 < 16; k1++) {
        for (int n2 = 0; n2 < 8; n2++) {
            pass_re_long[8 * k1 + n2] = float(cos(2 * pi * kLaneOrder[n2] * k1 / 128));
            pass_im_long[8 * k1 + n2] = float(-sin(2 * pi * kLaneOrder[n2] * k1 / 128));
            if (k1 < 8) {
                pass_re_short[8 * k1 + n2] = float(cos(2 * pi * n2 * k1 / 64));
                pass_im_short[8 * k1 + n2] = float(-sin(2 * pi * n2 * k1 / 64));
            }
        }
    }
    // Doubling is exact, so the first half still rounds as 2 (z w + delay).
    for (int n = 0; n < 64; n++) {
        win_a[0][n] = -2 * imdct_window[2 * n];
        win_b[0][n] = 2 * imdct_window[2 * n + 1];
        win_a[1][n] = -2 * imdct_window[128 + 2 * n];
        win_b[1][n] = 2 * imdct_window[129 + 2 * n];
        win_a[2][n] = -imdct_window[255 - 2 * n];
        win_b[2][n] = imdct_window[254 - 2 * n];
        win_a[3][n] = imdct_window[127 - 2 * n];
        win_b[3][n] = -imdct_window[126 - 2 * n];
    }
}

namespace {

// LowOnly: only X[0..15] can be non-zero. DealInPass: see row_pass_long.
template <bool LowOnly, bool DealInPass>
[[gnu::always_inline]] inline void transform_long(const float *X, float *out, float *dly)
{
    // x[n] = (X[255 - 2n], X[2n]): the odd coefficients backwards and the even ones (in lane
    // order, the backward odd row is the odd row read backwards).
    if (LowOnly) {
        deal_long_row(0, X, dealt, dealt + 128);
        deal_long_row(15, X, dealt, dealt + 128);
        row_pass_low(dealt + 128, dealt, pre_cos_long, pre_sin_long, pass_re_long, pass_im_long, mid_re,
                     mid_im);
    } else if (DealInPass) {
        row_pass_long(X, pre_cos_long, pre_sin_long, pass_re_long, pass_im_long, mid_re, mid_im);
    } else {
        for (unsigned r = 0; r < 16; r++)
            deal_long_row(r, X, dealt, dealt + 128);
        row_pass<16>(dealt + 128, dealt, pre_cos_long, pre_sin_long, pass_re_long, pass_im_long, mid_re,
                     mid_im);
    }
    column_pass<16, true>(mid_re, mid_im, twiddle_cos_long, twiddle_sin_long, bins_re, bins_im);
    const float *re = bins_re, *im = bins_im;
    // out[2n] = -z[64 + n].im w(2n), out[2n + 1] = z[63 - n].re w(2n + 1), and so on.
    window_quarter(0, out, dly, im + 64, re);
    window_quarter(1, out, dly, re, im + 64);
    window_quarter(2, out, dly, re + 64, im);
    window_quarter(3, out, dly, im, re + 64);
}

}  // namespace

// A long block's transform, in a build of its own for AVX2 and for the rest (see
// row_pass_long); callers anywhere reach the one for the processor through imdct_do_512.
#ifdef SORVIL_VERSIONS
SORVIL_AVX2_BUILD static void transform_long_block(const float *X, float *out, float *dly)
{
    transform_long<false, true>(X, out, dly);
}
SORVIL_DEFAULT_BUILD static void transform_long_block(const float *X, float *out, float *dly)
{
    transform_long<false, false>(X, out, dly);
}
#else
static void transform_long_block(const float *X, float *out, float *dly)
{
    transform_long<false, false>(X, out, dly);
}
#endif

void imdct_do_512(const float *X, float *out, float *dly) { transform_long_block(X, out, dly); }

SORVIL_VECTOR_CLONES void imdct_do_512_low(const float *X, float *out, float *dly)
{
    transform_long<true, false>(X, out, dly);
}

SORVIL_VECTOR_CLONES void imdct_do_256(const float *X, float *out, float *dly)
{
    float *re1 = bins_re, *im1 = bins_im, *re2 = bins_re + 64, *im2 = bins_im + 64;
    // x1[k] = (X[254 - 4k], X[4k]), x2[k] = (X[255 - 4k], X[4k + 1]).
    deal<4>(X, dealt);
    row_pass<8>(dealt + 128, dealt, twiddle_cos_short, twiddle_sin_short, pass_re_short, pass_im_short,
                mid_re, mid_im);
    row_pass<8>(dealt + 192, dealt + 64, twiddle_cos_short, twiddle_sin_short, pass_re_short, pass_im_short,
                mid_re + 64, mid_im + 64);
    column_pass<8, false>(mid_re, mid_im, twiddle_cos_short, twiddle_sin_short, re1, im1);
    column_pass<8, false>(mid_re + 64, mid_im + 64, twiddle_cos_short, twiddle_sin_short, re2, im2);
    window_quarter(0, out, dly, im1, re1);
    window_quarter(1, out, dly, re1, im1);
    window_quarter(2, out, dly, re2, im2);
    window_quarter(3, out, dly, im2, re2);
}

namespace {

// The channels' overlaps folded by weights w (one side's, by row) times scale, into out[0..255].
void fold_row_overlaps(const float *w, float scale, float *out)
{
    memset(out, 0, 256 * sizeof *out);
    for (int row = 0; row < 6; row++) {
        const float weight = scale * w[row];
        for (unsigned n = 0; weight != 0.0f && n < 256; n++)
            out[n] += weight * ov.rows[row][n];
    }
}

// A channel-by-channel block after folded ones: the channels' overlaps are stale, the sides'
// one is handed to the fold-down as a carry (a transform of zero coefficients gives 2 * delay).
void take_over_from_sides(stream_samples_s *samples)
{
    samples->carry = false;
    if (ov.rows_current)
        return;
    memset(ov.rows, 0, sizeof ov.rows);
    ov.rows_current = true;
    for (int side = 0; side < 2; side++)
        for (unsigned n = 0; n < 256; n++)
            samples->side[side][n] = 2.0f * ov.sides[side][n];
    samples->carry = true;
}

// A channel-by-channel block of another mode than the block before: each row's overlap is
// folded as its own mode folds it and handed to the fold-down as a carry, rather than played
// as the new mode's row of that number.
void take_over_from_other_mode(const bsi_s *b, stream_samples_s *samples)
{
    if (samples->carry || (b->acmod == ov.rows_acmod && b->lfeon == ov.rows_lfeon))
        return;
    for (int side = 0; side < 2; side++)
        fold_row_overlaps(ov.rows_weight[side], 2.0f, samples->side[side]);
    memset(ov.rows, 0, sizeof ov.rows);
    samples->carry = true;
}

// The weights of the block whose channels were transformed.
void note_rows(const bsi_s *b, const stream_fold_s *fold)
{
    memcpy(ov.rows_weight, fold->weight, sizeof ov.rows_weight);
    ov.rows_acmod = b->acmod;
    ov.rows_lfeon = b->lfeon;
}

// A folded block after channel-by-channel ones: the sides' overlap is the fold of the
// channels', weighted as their block was (a change of mode leaves each row's overlap where
// its own mode puts it).
void take_over_from_rows()
{
    if (ov.sides_current)
        return;
    for (int side = 0; side < 2; side++)
        fold_row_overlaps(ov.rows_weight[side], 1.0f, ov.sides[side]);
    ov.sides_current = true;
}

void transform_rows(const bsi_s *b, const audblk_s *a, const stream_coeffs_s *coeffs,
                    stream_samples_s *samples)
{
    for (u16 ch = 0; ch < b->nfchans; ch++) {
        if (a->blksw[ch])
            imdct_do_256(coeffs->fbw[ch], samples->channel[ch], ov.rows[ch]);
        else
            imdct_do_512(coeffs->fbw[ch], samples->channel[ch], ov.rows[ch]);
    }
    // The LFE carries bins 0..6 only (the rest of its row is zero).
    if (b->lfeon)
        imdct_do_512_low(coeffs->lfe, samples->channel[5], ov.rows[5]);
}

// Each side's long and short sums: the short transform's part is taken from no overlap and
// added to the long one's samples and overlap.
void transform_sides(const stream_fold_s *fold, stream_samples_s *samples)
{
    for (int side = 0; side < 2; side++) {
        float *out = samples->side[side], *dly = ov.sides[side];
        if (fold->used[0])
            imdct_do_512(fold->coeffs[0][side], out, dly);
        if (!fold->used[1])
            continue;
        if (!fold->used[0]) {
            imdct_do_256(fold->coeffs[1][side], out, dly);
            continue;
        }
        float short_out[512], short_dly[256] = {};
        imdct_do_256(fold->coeffs[1][side], short_out, short_dly);
        for (unsigned n = 0; n < 256; n++) {
            out[n] += short_out[n];
            dly[n] += short_dly[n];
        }
    }
}

}  // namespace

void imdct_tail(const bsi_s *b, stream_samples_s *samples)
{
    samples->folded = false;
    take_over_from_sides(samples);
    // A transform of zero coefficients gives 2 * delay and leaves a zero delay; so does this.
    for (u16 ch = 0; ch < 6; ch++) {
        const bool used = ch < 5 ? ch < b->nfchans : b->lfeon != 0;
        for (unsigned n = 0; n < 256; n++) {
            samples->channel[ch][n] = used ? 2.0f * ov.rows[ch][n] : 0.0f;
            ov.rows[ch][n] = 0.0f;
        }
    }
    memset(ov.sides, 0, sizeof ov.sides);
    ov.sides_current = true;
}

void imdct_clear_tail() { ov = kNoOverlap; }

void imdct(const bsi_s *b, const audblk_s *a, const stream_coeffs_s *coeffs, const stream_fold_s *fold,
           bool rows, stream_samples_s *samples)
{
    samples->folded = fold->first;
    if (!fold->first) {
        take_over_from_sides(samples);
        take_over_from_other_mode(b, samples);
        transform_rows(b, a, coeffs, samples);
        note_rows(b, fold);
        ov.sides_current = false;
        return;
    }
    samples->carry = false;
    take_over_from_rows();
    transform_sides(fold, samples);
    // The channels too, for an observer: their overlaps stay current beside the sides'.
    if (rows && ov.rows_current) {
        transform_rows(b, a, coeffs, samples);
        note_rows(b, fold);
    } else {
        ov.rows_current = false;
    }
}
