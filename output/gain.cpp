#include "output/gain.h"

#include <cmath>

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
SORVIL_VECTOR_CLONES SORVIL_FINITE_VALUES void global_gain_row(int16_t *out, double f)
{
    for (int i = 0; i < 512; i++) {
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

// An output gain maps each 16-bit sample to another, so it is applied through a table over
// every 16-bit value, made by the row above (so the same samples come out) whenever its
// setting changes: one lookup per sample costs half the row's double-precision division.
// 128 KiB per stage in use; made in about 0.1 ms.
constexpr int kRowsPerTable = 65536 / 512;
struct gain_table {
    int32_t setting = 0;  // what out was made for; 0: not made
    int16_t out[65536];   // by sample + 32768
};

void look_up(int16_t *__restrict out, const int16_t *__restrict by_sample)
{
    for (int i = 0; i < 512; i++)
        out[i] = by_sample[out[i] + 32768];
}

template <int Power>
void global_gain(int16_t *out, int32_t setting)
{
    if (setting <= 0)
        return;
    static gain_table table;
    if (table.setting != setting) {
        for (int r = 0; r < kRowsPerTable; r++) {
            int16_t *row = table.out + 512 * r;
            for (int i = 0; i < 512; i++)
                row[i] = int16_t(512 * r + i - 32768);
            global_gain_row<Power>(row, 1.0 + setting / 100.0);
        }
        table.setting = setting;
    }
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

void PerformGlobalGain(int16_t *out) { global_gain<1>(out, m_gainlevel); }

void PerformCurvedGlobalGain(int16_t *out) { global_gain<2>(out, m_gain2level); }
