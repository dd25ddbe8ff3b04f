#include "decoder/imdct.h"

#include <cmath>

#include "decoder/tables.h"

namespace {

struct complex_f {
    float re, im;
};

float twiddle_cos_long[128], twiddle_sin_long[128];
float twiddle_cos_short[64], twiddle_sin_short[64];
complex_f fft_twiddle_storage[127];  // stage m uses 2^m entries starting at 2^m - 1
complex_f *fft_twiddle[7];

complex_f imdct_buf[128];
float delay[6][256];

// Full 512-sample window, both halves, so the windowing loops index it directly.
float window512[512];

uint8_t bit_reverse_128[128];
uint8_t bit_reverse_64[64];

uint8_t reverse_bits(unsigned v, unsigned width)
{
    unsigned r = 0;
    for (unsigned i = 0; i < width; i++)
        r |= ((v >> i) & 1u) << (width - 1 - i);
    return uint8_t(r);
}

void fft(complex_f *z, unsigned stages, const uint8_t *bitrev)
{
    const unsigned n = 1u << stages;
    for (unsigned i = 0; i < n; i++) {
        unsigned r = bitrev[i];
        if (r < i) {
            complex_f t = z[i];
            z[i] = z[r];
            z[r] = t;
        }
    }
    for (unsigned m = 0; m < stages; m++) {
        const unsigned half = 1u << m;
        const unsigned step = half << 1;
        const complex_f *w = fft_twiddle[m];
        for (unsigned j = 0; j < half; j++) {
            const complex_f t = w[j];
            for (unsigned pidx = j; pidx < n; pidx += step) {
                complex_f &a = z[pidx];
                complex_f &b = z[pidx + half];
                float ure = b.re * t.re - b.im * t.im;
                float uim = b.re * t.im + b.im * t.re;
                b.re = a.re - ure;
                b.im = a.im - uim;
                a.re += ure;
                a.im += uim;
            }
        }
    }
}

// Negate the imaginary parts, then multiply by the post-twiddle.
void post_twiddle(complex_f *z, unsigned n, const float *c, const float *s)
{
    for (unsigned k = 0; k < n; k++) {
        float re = z[k].re, im = -z[k].im;
        z[k].re = re * c[k] - im * s[k];
        z[k].im = re * s[k] + im * c[k];
    }
}

void overlap_add(float *out, float *dly)
{
    for (unsigned n = 0; n < 256; n++) {
        out[n] = 2.0f * (out[n] + dly[n]);
        dly[n] = out[256 + n];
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
    for (int m = 0; m < 7; m++) {
        fft_twiddle[m] = &fft_twiddle_storage[(1 << m) - 1];
        float c = float(cos(-2 * pi / (1 << (m + 1))));
        float s = float(sin(-2 * pi / (1 << (m + 1))));
        float re = 1.0f, im = 0.0f;
        for (int j = 0; j < (1 << m); j++) {
            fft_twiddle[m][j] = {re, im};
            float nre = re * c - im * s;
            float nim = im * c + re * s;
            re = nre;
            im = nim;
        }
    }
    for (int i = 0; i < 128; i++)
        bit_reverse_128[i] = reverse_bits(i, 7);
    for (int i = 0; i < 64; i++)
        bit_reverse_64[i] = reverse_bits(i, 6);
    for (int n = 0; n < 256; n++) {
        window512[n] = imdct_window[n];
        window512[511 - n] = imdct_window[n];
    }
}

void imdct_do_512(const float *X, float *out, float *dly)
{
    complex_f *z = imdct_buf;
    const float *c = twiddle_cos_long, *s = twiddle_sin_long;
    for (unsigned k = 0; k < 128; k++) {
        float a = X[255 - 2 * k], b = X[2 * k];
        z[k].re = a * c[k] - b * s[k];
        z[k].im = -(a * s[k] + b * c[k]);
    }
    fft(z, 7, bit_reverse_128);
    post_twiddle(z, 128, c, s);
    const float *w = window512;
    for (unsigned n = 0; n < 64; n++) {
        out[2 * n] = -z[64 + n].im * w[2 * n];
        out[2 * n + 1] = z[63 - n].re * w[2 * n + 1];
        out[128 + 2 * n] = -z[n].re * w[128 + 2 * n];
        out[129 + 2 * n] = z[127 - n].im * w[129 + 2 * n];
        out[256 + 2 * n] = -z[64 + n].re * w[255 - 2 * n];
        out[257 + 2 * n] = z[63 - n].im * w[254 - 2 * n];
        out[384 + 2 * n] = z[n].im * w[127 - 2 * n];
        out[385 + 2 * n] = -z[127 - n].re * w[126 - 2 * n];
    }
    overlap_add(out, dly);
}

void imdct_do_256(const float *X, float *out, float *dly)
{
    complex_f *z1 = imdct_buf;
    complex_f *z2 = imdct_buf + 64;
    const float *c = twiddle_cos_short, *s = twiddle_sin_short;
    for (unsigned k = 0; k < 64; k++) {
        float a1 = X[254 - 4 * k], b1 = X[4 * k];
        z1[k].re = a1 * c[k] - b1 * s[k];
        z1[k].im = -(a1 * s[k] + b1 * c[k]);
        float a2 = X[255 - 4 * k], b2 = X[4 * k + 1];
        z2[k].re = a2 * c[k] - b2 * s[k];
        z2[k].im = -(a2 * s[k] + b2 * c[k]);
    }
    fft(z1, 6, bit_reverse_64);
    fft(z2, 6, bit_reverse_64);
    post_twiddle(z1, 64, c, s);
    post_twiddle(z2, 64, c, s);
    const float *w = window512;
    for (unsigned n = 0; n < 64; n++) {
        out[2 * n] = -z1[n].im * w[2 * n];
        out[2 * n + 1] = z1[63 - n].re * w[2 * n + 1];
        out[128 + 2 * n] = -z1[n].re * w[128 + 2 * n];
        out[129 + 2 * n] = z1[63 - n].im * w[129 + 2 * n];
        out[256 + 2 * n] = -z2[n].re * w[255 - 2 * n];
        out[257 + 2 * n] = z2[63 - n].im * w[254 - 2 * n];
        out[384 + 2 * n] = z2[n].im * w[127 - 2 * n];
        out[385 + 2 * n] = -z2[63 - n].re * w[126 - 2 * n];
    }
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
