#include "output/gain.h"

#include <cmath>
#include <cstring>

#include "decoder/vector_clones.h"
#include "settings/preferences.h"

#if defined(__GNUC__) && !defined(__clang__)
#define SORVIL_FINITE_VALUES __attribute__((optimize("finite-math-only", "no-signed-zeros")))
#else
#define SORVIL_FINITE_VALUES
#endif

namespace {

// x * (1 - |x|)^2 * G on one row: the curve lifts quiet samples more than loud ones.
SORVIL_VECTOR_CLONES void curve_row(float *row, float g)
{
    for (int i = 0; i < 256; i++) {
        float x = row[i];
        float d = 1.0f - std::fabs(x);
        row[i] = x * d * d * g;
    }
}

// Returns the factor for a channel gain setting, or 0 when the setting leaves the rows alone.
bool channel_gain_factor(int32_t setting, float *g)
{
    if (setting <= 1)
        return false;
    *g = setting <= 999 ? float(1.0 + setting / 100.0) : 0.0f;
    return true;
}

// Rows of the centre and surround channels in each coding mode; -1 where the mode has none.
const int8_t kCentreRow[8] = {-1, 0, -1, 1, -1, 1, -1, 1};
const int8_t kRearRows[8][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {2, -1}, {3, -1}, {2, 3}, {3, 4}};

// Written without branches so that it vectorises: the same operations in the same order as
// sample by sample, so every build gives the same samples. Every value here is finite, and a
// zero's sign is lost in the conversion to an integer: told so, the compiler takes the limits
// with minimum and maximum instructions instead of masks, which halves the time.
template <int Power>
SORVIL_VECTOR_CLONES SORVIL_FINITE_VALUES void global_gain_values(int16_t *out, int n, double f)
{
    for (int i = 0; i < n; i++) {
        const int32_t s = out[i];
        double curve = double(32000 - (s < 0 ? -s : s)) / 32000.0;
        curve = curve < 0.0 ? 0.0 : curve;  // above 32000 the curve would flip the sample's sign
        if (Power == 2)
            curve *= curve;
        double v = f * curve * double(s);
        v = v > 32767.0 ? 32767.0 : v;
        v = v < -32768.0 ? -32768.0 : v;
        out[i] = int16_t(int32_t(v));
    }
}

template <int Power>
void global_gain_row(int16_t *out, double f)
{
    global_gain_values<Power>(out, 512, f);
}

// An output gain maps each 16-bit sample to another, so it is applied through a table over
// every 16-bit value, made by the row above (so the same samples come out) whenever its
// setting changes: one lookup per sample costs half the row's double-precision division.
// 128 KiB per stage in use; made in about 0.1 ms. The default level needs no table (below).
constexpr int kRowsPerTable = 65536 / 512;
constexpr int32_t kDoublingSetting = 100;
struct gain_table {
    int32_t setting = 0;    // what out (or the lanes) was made for; 0: not made
    bool by_lanes = false;  // the setting doubles and the lanes give the row's samples: out unused
    int16_t out[65536];     // by sample + 32768
};

void look_up(int16_t *__restrict out, const int16_t *__restrict by_sample)
{
    for (int i = 0; i < 512; i++)
        out[i] = by_sample[out[i] + 32768];
}

// At the default level (setting 100, a factor of exactly 2) the row's sample is
// trunc(s * (32000 - a) / 16000) with a = |s|, that is sign(s) * (2a - ceil(a * a / 16000)),
// and 0 above 32000, except where a * a / 16000 is a whole number (a is a multiple of 400) and
// the row's double rounding lands just below it. Sixteen lanes of 16-bit arithmetic compute
// that with a few multiplies in about two thirds of the time of sixteen table loads;
// a group holding such a whole number from 11600 up (below, the row's rounding never differs)
// goes through the row itself. The lanes are used only when they give the row's sample for
// every input, so the samples are the row's whatever the processor, and no table is kept.
#ifdef SORVIL_AVX2_LANES
__attribute__((target("avx2"))) void double_by_lanes(int16_t *out)
{
    // a * a = hi * 65536 + lo, and a * a / 16000 = 4 hi + 0.096 hi + lo / 16000: the fraction is
    // estimated in 1/32 by two high multiplies (hi4 * 50332 / 65536 = 3.072 hi, lo * 131 / 65536
    // = lo / 500) with a bias of 4/32, which puts the estimate at ceil(a * a / 16000) or one
    // below it; the remainder a * a - 16000 c, exact in 16 bits, tells which.
    const __m256i k_hi = _mm256_set1_epi16(int16_t(50332)), k_lo = _mm256_set1_epi16(131);
    const __m256i bias = _mm256_set1_epi16(4), d = _mm256_set1_epi16(16000);
    const __m256i minus_d = _mm256_set1_epi16(-16000), top = _mm256_set1_epi16(32000);
    const __m256i first_odd = _mm256_set1_epi16(11600 - 1), zero = _mm256_setzero_si256();
    for (int i = 0; i < 512; i += 16) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(out + i));
        const __m256i a = _mm256_abs_epi16(s);  // -32768 gives 32768 unsigned, cleared below
        const __m256i hi = _mm256_mulhi_epu16(a, a), lo = _mm256_mullo_epi16(a, a);
        const __m256i hi4 = _mm256_slli_epi16(hi, 2);
        const __m256i frac = _mm256_add_epi16(_mm256_mulhi_epu16(hi4, k_hi), _mm256_mulhi_epu16(lo, k_lo));
        __m256i c = _mm256_add_epi16(hi4, _mm256_srli_epi16(_mm256_add_epi16(frac, bias), 5));
        const __m256i r = _mm256_sub_epi16(lo, _mm256_mullo_epi16(c, d));  // in (-16000, 16000)
        const __m256i short_by_one = _mm256_cmpgt_epi16(r, zero);
        c = _mm256_sub_epi16(c, short_by_one);
        const __m256i rest = _mm256_add_epi16(r, _mm256_and_si256(short_by_one, minus_d));
        __m256i m = _mm256_sub_epi16(_mm256_add_epi16(a, a), c);
        const __m256i above = _mm256_cmpgt_epi16(_mm256_subs_epu16(a, top), zero);
        m = _mm256_andnot_si256(above, m);
        const __m256i whole =
            _mm256_and_si256(_mm256_cmpeq_epi16(rest, zero), _mm256_cmpgt_epi16(a, first_odd));
        if (__builtin_expect(!_mm256_testz_si256(whole, whole), 0)) {
            global_gain_values<1>(out + i, 16, 2.0);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm256_sign_epi16(m, s));
        }
    }
}

// Every input, a row at a time, through the lanes and through the row.
bool lanes_match()
{
    if (!processor_has_avx2())
        return false;
    int16_t row[512], want[512];
    for (int r = 0; r < kRowsPerTable; r++) {
        for (int i = 0; i < 512; i++)
            row[i] = want[i] = int16_t(512 * r + i - 32768);
        double_by_lanes(row);
        global_gain_row<1>(want, 2.0);
        if (memcmp(row, want, sizeof row) != 0)
            return false;
    }
    return true;
}
#else
void double_by_lanes(int16_t *) {}
bool lanes_match() { return false; }
#endif

template <int Power>
void global_gain(int16_t *out, int32_t setting)
{
    if (setting <= 0)
        return;
    // The table's pages are touched only when it is made: at the default level they never are.
    static gain_table table;
    if (table.setting != setting) {
        table.by_lanes = Power == 1 && setting == kDoublingSetting && lanes_match();
        for (int r = 0; !table.by_lanes && r < kRowsPerTable; r++) {
            int16_t *row = table.out + 512 * r;
            for (int i = 0; i < 512; i++)
                row[i] = int16_t(512 * r + i - 32768);
            global_gain_row<Power>(row, 1.0 + setting / 100.0);
        }
        table.setting = setting;
    }
    if (table.by_lanes)
        double_by_lanes(out);
    else
        look_up(out, table.out);
}

}  // namespace

void PerformPreSampleGain(stream_samples_s *samples, const bsi_s *b)
{
    const unsigned acmod = b->acmod & 7;
    float g;
    if (channel_gain_factor(m_gaincenter, &g) && kCentreRow[acmod] >= 0)
        curve_row(samples->channel[kCentreRow[acmod]], g);
    if (channel_gain_factor(m_gainrear, &g))
        for (int r : kRearRows[acmod])
            if (r >= 0)
                curve_row(samples->channel[r], g);
    if (channel_gain_factor(m_gainlfe, &g) && b->lfeon)
        curve_row(samples->channel[5], g);
}

bool channel_gains_on(const bsi_s *b)
{
    const unsigned acmod = b->acmod & 7;
    float g;
    return (channel_gain_factor(m_gaincenter, &g) && kCentreRow[acmod] >= 0) ||
           (channel_gain_factor(m_gainrear, &g) && kRearRows[acmod][0] >= 0) ||
           (channel_gain_factor(m_gainlfe, &g) && b->lfeon);
}

void PerformGlobalGain(int16_t *out) { global_gain<1>(out, m_gainlevel); }

void PerformCurvedGlobalGain(int16_t *out) { global_gain<2>(out, m_gain2level); }
