#include "decoder/conceal.h"

#include <cstdlib>
#include <cstring>

#include "decoder/imdct.h"
#include "decoder/vector_clones.h"
#include "output/downmix.h"

namespace {

bool have_tail = false;  // the transform's overlap is a played block's
bsi_s tail_bsi;          // that block's channels and mix levels
int32_t tail_peak = 0;   // its loudest sample

SORVIL_VECTOR_CLONES int32_t peak_of(const int16_t *s, int n)
{
    int32_t peak = 0;
    for (int i = 0; i < n; i++) {
        const int32_t v = abs(int32_t(s[i]));
        peak = v > peak ? v : peak;
    }
    return peak;
}

}  // namespace

void conceal_start()
{
    have_tail = false;
    tail_peak = 0;
}

void conceal_follow(const int16_t *out, const bsi_s *b)
{
    have_tail = true;
    tail_bsi = *b;
    tail_peak = peak_of(out, kBlockSamples);
}

void conceal_drop_tail()
{
    have_tail = false;
    imdct_clear_tail();
}

void conceal_blocks(int16_t *out, int count)
{
    for (int b = 0; b < count; b++, out += kBlockSamples) {
        if (!have_tail) {
            memset(out, 0, kBlockSamples * sizeof *out);
            continue;
        }
        // The overlap alone, without the aliasing the next block would have cancelled, can
        // peak above the block it came from: it is scaled down to that block's peak.
        imdct_tail(&tail_bsi, &stream_samples);
        downmix(&stream_samples, out, &tail_bsi);
        have_tail = false;
        const int32_t peak = peak_of(out, kBlockSamples);
        if (peak > tail_peak) {
            for (int i = 0; i < kBlockSamples; i++)
                out[i] = int16_t(int32_t(out[i]) * tail_peak / peak);
        }
    }
}
