/*
 * Decodes a file frame by frame and collects samples and counters in a Decoded record. decode_file
 * registers observe, which adds each block's channel rows and flags while DecodeAc3 runs; the
 * stereo output and exponent errors are added after the call. The decoder's state is global, so
 * runs must not overlap.
 */
#include "support/decode_capture.h"

#include "decoder/driver.h"
#include "decoder/records.h"
#include "decoder/sanity_check.h"

namespace sig {

namespace {

struct Capture {
    Decoded *out;
};

void observe(const stream_samples_s *samples, const bsi_s *b, void *user)
{
    Decoded &d = *static_cast<Capture *>(user)->out;
    d.blocks++;
    for (int ch = 0; ch < b->nfchans && ch < 5; ch++) {
        d.rows[ch].insert(d.rows[ch].end(), samples->channel[ch], samples->channel[ch] + 256);
        d.short_blocks += audblk.blksw[ch] != 0;
        d.dithered_channels += audblk.dithflag[ch] != 0;
    }
    // The LFE goes to row 5 however many full channels there are, so rows between may stay empty.
    if (b->lfeon)
        d.rows[5].insert(d.rows[5].end(), samples->channel[5], samples->channel[5] + 256);
    d.coupled_blocks += audblk.cplinu != 0;
    if (b->acmod == 2 && (audblk.rematflg[0] | audblk.rematflg[1] | audblk.rematflg[2] | audblk.rematflg[3]))
        d.rematrixed_blocks++;
    // The latest check the driver made, and one more now: both find nothing in a sound block.
    d.sanity_problems += cbErrors + decode_sanity_check();
}

}  // namespace

bool decode_file(const std::string &path, Decoded &out, unsigned max_frames)
{
    // Clears results of an earlier run; after a failed open, opened stays false.
    out = Decoded();
    if (!OpenAc3(path.c_str()))
        return false;
    out.opened = true;
    out.acmod = bsi.acmod;
    out.lfeon = bsi.lfeon;
    out.cmixlev = bsi.cmixlev;
    out.surmixlev = bsi.surmixlev;
    out.nfchans = bsi.nfchans;
    out.sample_rate = SampleRate;
    out.bit_rate = BitRate;
    Capture cap{&out};
    set_block_observer(observe, &cap);
    std::vector<char> frame(kFrameBytes);
    for (;;) {
        // A grown block count marks a decoded frame, so output that comes with a nonzero return
        // code is still kept.
        unsigned before = out.blocks;
        int rc = DecodeAc3(frame.data());
        if (out.blocks != before) {
            out.frames++;
            out.exp_errors += cbExpErrors;
            const int16_t *s = reinterpret_cast<const int16_t *>(frame.data());
            out.stereo.insert(out.stereo.end(), s, s + 2 * kFrameSamples);
        }
        if (rc != 0)
            break;
        // Zero means no limit.
        if (max_frames && out.frames >= max_frames) {
            CloseAc3();
            break;
        }
    }
    // cap is a local, so the observer must be removed before it goes out of scope.
    set_block_observer(nullptr, nullptr);
    return true;
}

}  // namespace sig
