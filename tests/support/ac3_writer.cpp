/*
 * Turns the syntax fields of a Frame into the bytes of one AC-3 frame and records what a decoder
 * should recover from them. write_frame does the main work in a single pass: it puts header fields
 * into a BitWriter, then for each of six blocks writes the side information, updates State, runs
 * the bit allocation and writes seeded pseudo-random mantissas. State exists because a block may
 * reuse earlier values, so blocks must be handled in order and side information must come before
 * the allocation that depends on it. Padding and both CRC words come last, since they need the
 * final bit count and contents. The level helpers build simple frames on top of this, and
 * write_stream joins frames into a file.
 */
#include "support/ac3_writer.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "decoder/tables.h"
#include "support/files.h"

namespace ac3w {

namespace {

// Packs fields most significant bit first into a growing byte vector. An oversized value does not
// stop the writing: too_wide latches, and write_frame tests it once after the sixth block, so
// individual puts need no error handling.
class BitWriter {
public:
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    bool too_wide = false;  // a value did not fit its field

    // A new zero byte is added when bits reaches a multiple of 8, so only the one bits have to be
    // set. With bits at 6, put(3, 5) sets the second-last bit of the current byte, leaves its last
    // bit clear and sets the top bit of a new byte.
    void put(uint32_t n, uint32_t v)
    {
        // Shifting a 32-bit value by 32 is undefined, hence the n < 32 guard. A negative int
        // arrives here as a huge unsigned value and so trips the flag for these widths as well.
        if (n < 32 && (v >> n) != 0)
            too_wide = true;
        for (int i = int(n) - 1; i >= 0; i--) {
            if (bits % 8 == 0)
                bytes.push_back(0);
            if ((v >> i) & 1)
                bytes.back() |= uint8_t(0x80 >> (bits % 8));
            bits++;
        }
    }
};

// Full-bandwidth channels by acmod, the LFE not counted. acmod 0 is the 1+1 mode with two
// independent channels, hence 2 in the first place.
constexpr int kNfchans[8] = {2, 1, 2, 3, 3, 4, 4, 5};
// Bits per mantissa by bap. The zeros at 1, 2 and 4 do not mean that nothing is stored: those
// mantissas share group codes, which write_frame sizes itself.
constexpr int kMantWidth[16] = {0, 0, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};
constexpr int kLevels[6] = {0, 3, 5, 7, 11, 15};  // quantiser levels of bap 1..5

// Everything the decoder carries from block to block within a frame.
struct State {
    // Exponents and baps are indexed by absolute frequency bin. That includes the coupling
    // channel, whose entries are used from cplstrtmant up to but not including cplendmant, not
    // from 0.
    uint16_t exp_fbw[5][256] = {}, exp_cpl[256] = {}, exp_lfe[7] = {};
    uint16_t bap_fbw[5][256] = {}, bap_cpl[256] = {}, bap_lfe[7] = {};
    uint16_t endmant[5] = {}, nchgrps[5] = {};
    // cplbegf and cplendf are kept here after the exchange made in write_frame, so they can differ
    // from the raw codes in Block that went into the stream.
    uint8_t cplinu = 0, chincpl[5] = {}, phsflginu = 0, cplbegf = 0, cplendf = 0;
    uint16_t ncplsubnd = 0, ncplbnd = 0, cplstrtmant = 0, cplendmant = 0, ncplgrps = 0;
    uint8_t sdcycod = 0, fdcycod = 0, sgaincod = 0, dbpbcod = 0, floorcod = 0;
    uint8_t csnroffst = 0, cplfsnroffst = 0, cplfgaincod = 0, fsnroffst[5] = {}, fgaincod[5] = {};
    uint8_t lfefsnroffst = 0, lfefgaincod = 0, cplfleak = 0, cplsleak = 0;
    uint8_t cpldeltbae = 0, deltbae[5] = {};
    Segments cpldelt, delt[5];
};

// --- Bit allocation, the parametric allocation of A/52 --------------------------------------

struct Globals {
    int sdecay, fdecay, sgain, dbknee, floor;
};

// Adds two levels on a logarithmic scale: the larger one plus a table correction that depends on
// half their distance. For 3000 and 2900 the distance is 100, so the result is 3000 + latab[50].
// Distances of 510 and more share the last index, 255.
int logadd(int a, int b)
{
    int c = a - b;
    int address = std::min((c < 0 ? -c : c) >> 1, 255);
    return (c >= 0 ? a : b) + latab[address];
}

// Updates the low-frequency compensation from one band to the next. A rise of exactly 256, two
// exponent steps of 128, sets it to 384 below band 7 and to 320 from there to band 19. A fall lets
// it decay by 64, other cases hold it, and from band 20 on it decays by 128 whatever the levels
// are.
int lowcomp_step(int a, int b0, int b1, int bin)
{
    if (bin >= 20)
        return std::max(0, a - 128);
    if (b0 + 256 == b1)
        return bin < 7 ? 384 : 320;
    if (b0 > b1)
        return std::max(0, a - 64);
    return a;
}

// Computes bap for the bins from start to end - 1, in steps that each need the one before: power
// per bin, power per band, excitation, masking curve, then bap from the distance between power and
// mask. The range must not be empty, because the do loops handle one band before they test for the
// end. The leak arguments matter only when start lies above band 0; otherwise they are overwritten
// before use.
void allocate_channel(int fscod, const Globals &g, int start, int end, const uint16_t *exp, int fgain,
                      int snroffset, int fastleak, int slowleak, bool is_lfe, int deltbae,
                      const Segments &delta, uint16_t *bap)
{
    int psd[256] = {}, bndpsd[51] = {}, excite[50] = {}, mask[50] = {};
    // One exponent step is worth 128 units, so exponent 0 gives 3072 and exponent 24 gives 0.
    for (int bin = start; bin < end; bin++)
        psd[bin] = 3072 - (exp[bin] << 7);
    int j = start, k = masktab[start], lastbin;
    do {
        // The last band may reach past the channel's end, so it is cut there; otherwise bins that
        // are not coded would be added to its power.
        lastbin = std::min(bndtab[k] + bndsz[k], end);
        int v = psd[j++];
        for (; j < lastbin; j++)
            v = logadd(v, psd[j]);
        bndpsd[k++] = v;
    } while (lastbin < end);

    const int bndstrt = masktab[start], bndend = masktab[end - 1] + 1;
    int begin = bndstrt;
    // Only channels that start at band 0 need this branch. The coupling channel starts at bin 37
    // or higher, skips it, and goes straight to the loop after it with the leak values it was
    // given.
    if (bndstrt == 0) {
        int lowcomp = lowcomp_step(0, bndpsd[0], bndpsd[1], 0);
        excite[0] = bndpsd[0] - fgain - lowcomp;
        lowcomp = lowcomp_step(lowcomp, bndpsd[1], bndpsd[2], 1);
        excite[1] = bndpsd[1] - fgain - lowcomp;
        begin = 7;
        for (int bin = 2; bin < 7; bin++) {
            // The LFE ends with band 6, so there is no following band to compare with. Both the
            // compensation step and the search for a rise are skipped there.
            bool lfe_top = is_lfe && bin == 6;
            if (!lfe_top)
                lowcomp = lowcomp_step(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            fastleak = bndpsd[bin] - fgain;
            slowleak = bndpsd[bin] - g.sgain;
            excite[bin] = fastleak - lowcomp;
            // The first band from 2 on whose successor is not lower ends this start-up phase, and
            // begin marks where the leak recursion takes over. With flat exponents that is band 2,
            // so begin becomes 3. If the power falls all the way, begin stays 7. In both cases
            // fastleak and slowleak hold the values of the last band handled and seed the next
            // loop.
            if (!lfe_top && bndpsd[bin] <= bndpsd[bin + 1]) {
                begin = bin + 1;
                break;
            }
        }
        for (int bin = begin; bin < std::min(bndend, 22); bin++) {
            if (!(is_lfe && bin == 6))
                lowcomp = lowcomp_step(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            fastleak = std::max(fastleak - g.fdecay, bndpsd[bin] - fgain);
            slowleak = std::max(slowleak - g.sdecay, bndpsd[bin] - g.sgain);
            excite[bin] = std::max(fastleak - lowcomp, slowleak);
        }
        begin = 22;
    }
    // Above band 21 no compensation applies. For the LFE begin is already past bndend, so this
    // loop does not run.
    for (int bin = begin; bin < bndend; bin++) {
        fastleak = std::max(fastleak - g.fdecay, bndpsd[bin] - fgain);
        slowleak = std::max(slowleak - g.sdecay, bndpsd[bin] - g.sgain);
        excite[bin] = std::max(fastleak, slowleak);
    }

    for (int bin = bndstrt; bin < bndend; bin++) {
        // Bands quieter than the knee get a quarter of the shortfall added to their excitation:
        // 400 units below dbknee raises it by 100. The threshold of hearing for the sample rate
        // then sets a lower limit on the mask.
        if (bndpsd[bin] < g.dbknee)
            excite[bin] += (g.dbknee - bndpsd[bin]) >> 2;
        mask[bin] = std::max(excite[bin], int(hth[fscod][bin]));
    }
    if (deltbae == 0 || deltbae == 1) {
        int band = 0;
        // Offsets are relative to the end of the previous segment, so band runs on across
        // segments. The code in ba has no zero step: 0 to 3 give -512 to -128, and 4 to 7 give
        // +128 to +512. Bands from 50 on are counted but not changed, as mask ends there.
        for (int seg = 0; seg <= delta.nseg; seg++) {
            band += delta.offst[seg];
            int d = delta.ba[seg] >= 4 ? (delta.ba[seg] - 3) * 128 : (delta.ba[seg] - 4) * 128;
            for (int n = 0; n < delta.len[seg]; n++, band++)
                if (band < 50)
                    mask[band] += d;
        }
    }

    int i = start;
    j = masktab[start];
    do {
        lastbin = std::min(bndtab[j] + bndsz[j], end);
        // The floor is taken off before the rounding to multiples of 32 and put back after it. If
        // 1000 is left at this point, it is masked to 992; with a floor of 0 and an exponent of 8,
        // psd is 2048 and the address is (2048 - 992) >> 5 = 33.
        int m = mask[j] - snroffset - g.floor;
        if (m < 0)
            m = 0;
        m = (m & 0x1FE0) + g.floor;
        for (; i < lastbin; i++) {
            int address = std::clamp((psd[i] - m) >> 5, 0, 63);
            bap[i] = uint16_t(baptab[address]);
        }
        j++;
    } while (lastbin < end);
}

// Combines coarse and fine offsets into mask units. A larger result lowers the mask and so buys
// more mantissa bits. level_block's csnroffst of 8 with a fine offset of 0 gives (8 - 15) * 16 * 4
// = -448.
int snroffset_of(int csnroffst, int fsnroffst) { return int16_t(((csnroffst - 15) * 16 + fsnroffst) * 4); }

// Refreshes the baps in State for the current block, using the parameters held there; Block is
// consulted only to see whether something was sent anew. On the early return the previous block's
// baps stay in force, which is how a block that reuses everything gets its allocation.
void bit_allocation(int fscod, int nfchans, int lfeon, const Block &b, State &s)
{
    bool any_strategy = b.cplexpstr || b.lfeexpstr;
    for (int ch = 0; ch < 5; ch++)
        any_strategy = any_strategy || b.chexpstr[ch];
    if (!any_strategy && !b.baie && !b.snroffste && !b.deltbaie)
        return;  // nothing that the allocation depends on has changed
    bool any_offset = s.csnroffst || s.cplfsnroffst || s.lfefsnroffst;
    for (int ch = 0; ch < 5; ch++)
        any_offset = any_offset || s.fsnroffst[ch];
    // A/52 makes this a special case: with all SNR offsets at zero no bin gets mantissa bits,
    // whatever the masking curve would say.
    if (!any_offset) {
        memset(s.bap_fbw, 0, sizeof s.bap_fbw);
        memset(s.bap_cpl, 0, sizeof s.bap_cpl);
        memset(s.bap_lfe, 0, sizeof s.bap_lfe);
        return;
    }
    Globals g{slowdec[s.sdcycod], fastdec[s.fdcycod], slowgain[s.sgaincod], dbpbtab[s.dbpbcod],
              floortab[s.floorcod]};
    for (int ch = 0; ch < nfchans; ch++)
        allocate_channel(fscod, g, 0, s.endmant[ch], s.exp_fbw[ch], fastgain[s.fgaincod[ch]],
                         snroffset_of(s.csnroffst, s.fsnroffst[ch]), 0, 0, false, s.deltbae[ch], s.delt[ch],
                         s.bap_fbw[ch]);
    // The coupling channel has no low bands to start its leaks from, so the stream supplies them:
    // a code of 1 becomes 256 + 768 = 1024.
    if (s.cplinu)
        allocate_channel(fscod, g, s.cplstrtmant, s.cplendmant, s.exp_cpl, fastgain[s.cplfgaincod],
                         snroffset_of(s.csnroffst, s.cplfsnroffst), (s.cplfleak << 8) + 768,
                         (s.cplsleak << 8) + 768, false, s.cpldeltbae, s.cpldelt, s.bap_cpl);
    // The LFE has no delta allocation in the stream, so it passes code 2, for which
    // allocate_channel leaves the mask alone.
    if (lfeon)
        allocate_channel(fscod, g, 0, 7, s.exp_lfe, fastgain[s.lfefgaincod],
                         snroffset_of(s.csnroffst, s.lfefsnroffst), 0, 0, true, 2, Segments(), s.bap_lfe);
}

// --- Exponents ----------------------------------------------------------------------------

// Codes ngrps groups of differential exponents that follow want (one value per bin, from the
// first bin after the absolute exponent) from the running value, each exponent covering
// grpsize bins; writes the decoded exponents from out.
void code_exponent_groups(BitWriter &w, int running, int ngrps, int grpsize, const std::vector<int> &want,
                          size_t want_from, uint16_t *out)
{
    size_t bin = 0;
    for (int grp = 0; grp < ngrps; grp++) {
        int digits[3];
        for (int k = 0; k < 3; k++) {
            // Only the first bin of each run of grpsize is looked up in want. Past the end of want
            // its last value is repeated, so a short vector is allowed but an empty one is not.
            size_t at = std::min(want_from + bin, want.size() - 1);
            // The first clamp keeps the step codable, the second keeps the exponent within 0 to
            // 24. An unreachable target is approached over several steps: from 10 towards 13, 13,
            // 13 the steps are 2, 1, 0, the digits 4, 3, 2, and the group code 100 + 15 + 2 = 117.
            // The largest code, 124, fits the 7 bits.
            int d = std::clamp(want[at] - running, -2, 2);
            d = std::clamp(d, -running, 24 - running);
            running += d;
            digits[k] = d + 2;
            for (int r = 0; r < grpsize; r++)
                out[bin++] = uint16_t(running);
        }
        w.put(7, 25 * digits[0] + 5 * digits[1] + digits[2]);
    }
}

// Gives values from 4 to 12 that change every ten bins and shift with the channel and block, so a
// decoder that mixes up channels or keeps old exponents yields a mismatch. At least one value is
// returned, because callers read the first.
std::vector<int> default_shape(int which, int blk, int bins)
{
    std::vector<int> v(std::max(bins, 1));
    for (int i = 0; i < int(v.size()); i++)
        v[i] = 4 + (i / 10 + 3 * which + blk) % 9;
    return v;
}

// --- Mantissas ----------------------------------------------------------------------------

struct Mantissa {
    int bap;
    int code;  // level index (bap 1 to 5) or the value's bits (bap 6 to 15)
};

// A linear congruential generator. The low bits of such a state repeat after short periods, so
// they are dropped before callers take a remainder or mask.
uint32_t next_random(uint32_t &state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Maps an index to one of L evenly spaced values symmetric about zero. For bap 1, with L = 3, the
// indices 0, 1 and 2 give -21845, 0 and 21845; the division truncates towards zero.
uint16_t level(int bap, int k)
{
    int L = kLevels[bap];
    return uint16_t(int16_t((2 * k - (L - 1)) * 32768 / L));
}

}  // namespace

int nfchans_of(int acmod) { return kNfchans[acmod & 7]; }

// Frame length in 16-bit words, or 0 for codes outside the table, which write_frame takes as an
// error. Column 0 of the table is not a length, hence the 1 + fscod.
int frame_words(int fscod, int frmsizecod)
{
    if (fscod > 2 || frmsizecod > 37)
        return 0;
    return frmsizecod_table[frmsizecod][1 + fscod];
}

// Putting the result after the data, high byte first, brings the CRC of the whole to zero.
// write_frame relies on that for crc2, and on the CRC being linear for crc1.
uint16_t crc16(const uint8_t *data, size_t size, uint16_t crc)
{
    for (size_t i = 0; i < size; i++) {
        crc ^= uint16_t(data[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x8005) : uint16_t(crc << 1);
    }
    return crc;
}

// Bytes go to out only in the last step, so a failure leaves out as it was. The Expected record is
// reset at the start once the frame size is known and may be partly filled after a failure.
bool write_frame(const Frame &f, std::vector<uint8_t> &out, Expected *expect, std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        return false;
    };
    const int words = frame_words(f.fscod, f.frmsizecod);
    if (!words)
        return fail("no frame size for this fscod and frmsizecod");
    const int nfchans = kNfchans[f.acmod & 7];
    Expected scratch;
    Expected &ex = expect ? *expect : scratch;
    ex = Expected();
    State s;
    BitWriter w;

    // Sync information and bit stream information.
    w.put(16, 0x0B77);
    w.put(16, 0);  // crc1, filled in at the end
    w.put(2, f.fscod);
    w.put(6, f.frmsizecod);
    w.put(5, f.bsid);
    w.put(3, f.bsmod);
    w.put(3, f.acmod);
    // The centre mix level exists only with three front channels (acmod 3, 5 and 7), the surround
    // level only with surround channels (acmod 4 and up). Writing a field the mode lacks would
    // shift all that follows.
    if ((f.acmod & 1) && f.acmod != 1)
        w.put(2, f.cmixlev);
    if (f.acmod & 4)
        w.put(2, f.surmixlev);
    if (f.acmod == 2)
        w.put(2, f.dsurmod);
    w.put(1, f.lfeon);
    w.put(5, f.dialnorm);
    w.put(1, f.compre);
    if (f.compre)
        w.put(8, f.compr);
    w.put(1, f.langcode);
    if (f.langcode)
        w.put(8, f.langcod);
    w.put(1, f.audprodie);
    if (f.audprodie) {
        w.put(5, f.mixlevel);
        w.put(2, f.roomtyp);
    }
    if (f.acmod == 0) {
        w.put(5, f.dialnorm2);
        w.put(1, f.compr2e);
        if (f.compr2e)
            w.put(8, f.compr2);
        w.put(1, f.langcod2e);
        if (f.langcod2e)
            w.put(8, f.langcod2);
        w.put(1, f.audprodi2e);
        if (f.audprodi2e) {
            w.put(5, f.mixlevel2);
            w.put(2, f.roomtyp2);
        }
    }
    w.put(1, f.copyrightb);
    w.put(1, f.origbs);
    w.put(1, f.timecod1e);
    if (f.timecod1e)
        w.put(14, f.timecod1);
    w.put(1, f.timecod2e);
    if (f.timecod2e)
        w.put(14, f.timecod2);
    w.put(1, f.addbsie);
    if (f.addbsie) {
        // addbsil is the byte count less one: 0 writes one byte and 63 writes the whole array.
        w.put(6, f.addbsil);
        for (int i = 0; i <= f.addbsil; i++)
            w.put(8, f.addbsi[i]);
    }

    for (int blk = 0; blk < 6; blk++) {
        const Block &b = f.blocks[blk];
        for (int ch = 0; ch < nfchans; ch++)
            w.put(1, b.blksw[ch]);
        for (int ch = 0; ch < nfchans; ch++)
            w.put(1, b.dithflag[ch]);
        w.put(1, b.dynrnge);
        if (b.dynrnge)
            w.put(8, b.dynrng);
        if (f.acmod == 0) {
            w.put(1, b.dynrng2e);
            if (b.dynrng2e)
                w.put(8, b.dynrng2);
        }

        // Coupling strategy.
        w.put(1, b.cplstre);
        // Without cplstre the strategy in State stays in force, which is why the code further down
        // asks s.cplinu and not b.cplinu.
        if (b.cplstre) {
            w.put(1, b.cplinu);
            s.cplinu = b.cplinu;
            if (b.cplinu) {
                for (int ch = 0; ch < nfchans; ch++) {
                    w.put(1, b.chincpl[ch]);
                    s.chincpl[ch] = b.chincpl[ch];
                }
                if (f.acmod == 2) {
                    w.put(1, b.phsflginu);
                    s.phsflginu = b.phsflginu;
                }
                w.put(4, b.cplbegf);
                w.put(4, b.cplendf);
                s.cplbegf = b.cplbegf;
                s.cplendf = b.cplendf;
                if (s.cplbegf > s.cplendf + 2)  // the decoder exchanges such codes
                    std::swap(s.cplbegf, s.cplendf);
                // With cplbegf 4 and cplendf 10 there are 9 subbands, from bin 85 up to bin 193,
                // which is 9 times 12 bins. Had the codes come as 10 and 4, the count would be -3
                // without the exchange; the stream still carries them in the order given.
                s.ncplsubnd = uint16_t(3 + s.cplendf - s.cplbegf);
                s.cplstrtmant = uint16_t(12 * s.cplbegf + 37);
                s.cplendmant = uint16_t(12 * s.cplendf + 73);
                s.ncplbnd = s.ncplsubnd;
                // A set bit joins the subband to the one before, so it takes one off the band
                // count: 9 subbands with two bits set make 7 bands. Subband 0 has no predecessor
                // and therefore no bit.
                for (int sb = 1; sb < s.ncplsubnd; sb++) {
                    w.put(1, b.cplbndstrc[sb]);
                    s.ncplbnd = uint16_t(s.ncplbnd - b.cplbndstrc[sb]);
                }
            }
        }
        if (s.cplinu) {
            bool any_coe = false;
            for (int ch = 0; ch < nfchans; ch++) {
                if (!s.chincpl[ch])
                    continue;
                w.put(1, b.cplcoe[ch]);
                if (ch < 2)
                    any_coe = any_coe || b.cplcoe[ch];
                if (b.cplcoe[ch]) {
                    w.put(2, b.mstrcplco[ch]);
                    for (int bnd = 0; bnd < s.ncplbnd; bnd++) {
                        w.put(4, b.cplcoexp[ch][bnd]);
                        w.put(4, b.cplcomant[ch][bnd]);
                    }
                }
            }
            // Phase flags accompany new coupling coordinates, so a block that reuses the
            // coordinates of both channels carries none.
            if (f.acmod == 2 && s.phsflginu && any_coe)
                for (int bnd = 0; bnd < s.ncplbnd; bnd++)
                    w.put(1, b.phsflg[bnd]);
        }
        if (f.acmod == 2) {
            w.put(1, b.rematstr);
            if (b.rematstr) {
                // Rematrixing covers only what lies below coupling, so the flag count follows the
                // coupling start: cplbegf 0 starts at bin 37 and leaves two bands, 1 and 2 leave
                // three, and higher codes leave all four.
                int n = (!s.cplinu || s.cplbegf > 2) ? 4 : s.cplbegf > 0 ? 3 : 2;
                for (int i = 0; i < n; i++)
                    w.put(1, b.rematflg[i]);
            }
        }

        // Exponent strategies and channel bandwidths.
        if (s.cplinu)
            w.put(2, b.cplexpstr);
        for (int ch = 0; ch < nfchans; ch++)
            w.put(2, b.chexpstr[ch]);
        if (f.lfeon)
            w.put(1, b.lfeexpstr);
        // State is fresh for each frame, so block 0 has no exponents or bandwidths to reuse.
        if (blk == 0) {
            for (int ch = 0; ch < nfchans; ch++)
                if (!b.chexpstr[ch])
                    return fail("block 0 must carry new exponents");
        }
        for (int ch = 0; ch < nfchans; ch++) {
            if (!b.chexpstr[ch])
                continue;
            // A coupled channel sends no bandwidth code, as its own bins stop where coupling
            // starts. For the others, code 12 gives 109 bins and the highest, 60, gives 253. A
            // channel that reuses its exponents also keeps its old endmant.
            if (s.cplinu && s.chincpl[ch]) {
                s.endmant[ch] = s.cplstrtmant;
            } else {
                if (b.chbwcod[ch] > 60)
                    return fail("chbwcod above 60");
                w.put(6, b.chbwcod[ch]);
                s.endmant[ch] = uint16_t(3 * b.chbwcod[ch] + 73);
            }
            // g is the number of bins a group spans: 3, 6 or 12 for strategies 1 to 3. The count
            // covers the endmant - 1 bins after the absolute exponent, rounded up: 112 bins with
            // strategy 3 give (112 + 12 - 4) / 12 = 10 groups, or 120 bins.
            int g = 3 << (b.chexpstr[ch] - 1);
            s.nchgrps[ch] = uint16_t((s.endmant[ch] + g - 4) / g);
        }

        // Exponents.
        if (s.cplinu && b.cplexpstr) {
            int span = s.cplendmant - s.cplstrtmant;
            std::vector<int> want = b.cplexps.empty() ? default_shape(7, blk, span) : b.cplexps;
            // This value is only a reference for the first step, not the exponent of a bin, so the
            // groups start at the first coupling bin itself. It is sent halved: a wanted 9 is sent
            // as 4, coding starts from 8, and the first step of +1 reaches 9. The limit of 12
            // keeps the start at 24 or less.
            int absexp = std::clamp(want[0] / 2, 0, 12);
            w.put(4, absexp);
            int grpsize = 1 << (b.cplexpstr - 1);
            s.ncplgrps = uint16_t(span / (3 * grpsize));
            code_exponent_groups(w, 2 * absexp, s.ncplgrps, grpsize, want, 0, s.exp_cpl + s.cplstrtmant);
        }
        for (int ch = 0; ch < nfchans; ch++) {
            if (!b.chexpstr[ch])
                continue;
            std::vector<int> want = b.exps[ch].empty() ? default_shape(ch, blk, s.endmant[ch]) : b.exps[ch];
            // Here the absolute exponent belongs to bin 0 and has only 4 bits, so larger wishes
            // are reached by steps. With strategy 1 and 24 wanted throughout, the first bins get
            // 15, 17, 19, 21, 23 and then 24.
            int absexp = std::clamp(want[0], 0, 15);
            w.put(4, absexp);
            s.exp_fbw[ch][0] = uint16_t(absexp);
            int grpsize = 1 << (b.chexpstr[ch] - 1);
            uint16_t decoded[256 + 12] = {};
            code_exponent_groups(w, absexp, s.nchgrps[ch], grpsize, want, 1, decoded);
            // Exponents beyond the channel's bins are decoded too, but nothing reads them.
            std::copy(decoded, decoded + std::min(255, 3 * grpsize * s.nchgrps[ch]), s.exp_fbw[ch] + 1);
            w.put(2, b.gainrng[ch]);
        }
        if (f.lfeon && b.lfeexpstr) {
            std::vector<int> want = b.lfeexps.empty() ? default_shape(6, blk, 7) : b.lfeexps;
            int absexp = std::clamp(want[0], 0, 15);
            w.put(4, absexp);
            s.exp_lfe[0] = uint16_t(absexp);
            // Two groups of three single-bin exponents plus the absolute one make up the LFE's 7
            // bins.
            code_exponent_groups(w, absexp, 2, 1, want, 1, s.exp_lfe + 1);
        }

        // Bit allocation parameters.
        w.put(1, b.baie);
        if (b.baie) {
            w.put(2, b.sdcycod);
            w.put(2, b.fdcycod);
            w.put(2, b.sgaincod);
            w.put(2, b.dbpbcod);
            w.put(3, b.floorcod);
            s.sdcycod = b.sdcycod;
            s.fdcycod = b.fdcycod;
            s.sgaincod = b.sgaincod;
            s.dbpbcod = b.dbpbcod;
            s.floorcod = b.floorcod;
        }
        w.put(1, b.snroffste);
        if (b.snroffste) {
            w.put(6, b.csnroffst);
            s.csnroffst = b.csnroffst;
            if (s.cplinu) {
                w.put(4, b.cplfsnroffst);
                w.put(3, b.cplfgaincod);
                s.cplfsnroffst = b.cplfsnroffst;
                s.cplfgaincod = b.cplfgaincod;
            }
            for (int ch = 0; ch < nfchans; ch++) {
                w.put(4, b.fsnroffst[ch]);
                w.put(3, b.fgaincod[ch]);
                s.fsnroffst[ch] = b.fsnroffst[ch];
                s.fgaincod[ch] = b.fgaincod[ch];
            }
            if (f.lfeon) {
                w.put(4, b.lfefsnroffst);
                w.put(3, b.lfefgaincod);
                s.lfefsnroffst = b.lfefsnroffst;
                s.lfefgaincod = b.lfefgaincod;
            }
        }
        if (s.cplinu) {
            w.put(1, b.cplleake);
            if (b.cplleake) {
                w.put(3, b.cplfleak);
                w.put(3, b.cplsleak);
                s.cplfleak = b.cplfleak;
                s.cplsleak = b.cplsleak;
            }
        }

        // Delta bit allocation.
        w.put(1, b.deltbaie);
        // Without delta information in block 0 there is nothing to reuse, so the codes become 2,
        // meaning none. In later blocks without deltbaie the codes and segments stay, and
        // allocate_channel applies the kept segments for code 0 as well as code 1.
        if (!b.deltbaie && blk == 0) {
            s.cpldeltbae = 2;
            for (int ch = 0; ch < nfchans; ch++)
                s.deltbae[ch] = 2;
        }
        if (b.deltbaie) {
            if (s.cplinu) {
                w.put(2, b.cpldeltbae);
                s.cpldeltbae = b.cpldeltbae;
            }
            for (int ch = 0; ch < nfchans; ch++) {
                w.put(2, b.deltbae[ch]);
                s.deltbae[ch] = b.deltbae[ch];
            }
            auto put_segments = [&](const Segments &d, Segments &kept) {
                w.put(3, d.nseg);
                for (int seg = 0; seg <= d.nseg; seg++) {
                    w.put(5, d.offst[seg]);
                    w.put(4, d.len[seg]);
                    w.put(3, d.ba[seg]);
                }
                kept = d;
            };
            // The stream holds the codes of all channels first and their segments afterwards, so
            // this cannot be merged into the loop above.
            if (s.cplinu && s.cpldeltbae == 1)
                put_segments(b.cpldelt, s.cpldelt);
            for (int ch = 0; ch < nfchans; ch++)
                if (s.deltbae[ch] == 1)
                    put_segments(b.delt[ch], s.delt[ch]);
        }

        // Skip field.
        w.put(1, b.skiple);
        if (b.skiple) {
            w.put(9, b.skipl);
            for (int i = 0; i < b.skipl; i++)
                w.put(8, (i * 37 + 11) & 0xFF);
        }

        // This must run after the block's side information has updated State and before the
        // mantissas, whose widths it decides.
        bit_allocation(f.fscod, nfchans, f.lfeon, b, s);

        // Mantissas, in stream order: each channel, the coupling channel after the first
        // coupled channel, then the LFE. Groups of bap 1, 2 and 4 are shared across them.
        struct Slot {
            uint16_t *dest;
            int bap;
            bool dither;
        };
        std::vector<Slot> slots;
        bool cpl_done = false;
        int dither = 0;
        for (int ch = 0; ch < nfchans; ch++) {
            dither = b.dithflag[ch];
            for (int bin = 0; bin < s.endmant[ch]; bin++)
                slots.push_back({&ex.chmant[blk][ch][bin], s.bap_fbw[ch][bin], dither != 0});
            if (s.cplinu && s.chincpl[ch] && !cpl_done) {
                for (int bin = s.cplstrtmant; bin < s.cplendmant; bin++)
                    slots.push_back({&ex.cplmant[blk][bin], s.bap_cpl[bin], dither != 0});
                cpl_done = true;
            }
        }
        if (f.lfeon)
            for (int bin = 0; bin < 7; bin++)
                slots.push_back({&ex.lfemant[blk][bin], s.bap_lfe[bin], dither != 0});

        // Depends only on the seed and the block number, so a frame can be reproduced exactly
        // while its blocks still get different starting states.
        uint32_t rnd = f.seed * 2654435761u + uint32_t(blk) * 40503u + 1;
        std::vector<Mantissa> mants(slots.size());
        for (size_t i = 0; i < slots.size(); i++) {
            int bap = slots[i].bap;
            int code = 0;
            // Taking the remainder by the level count keeps the codes within the quantiser: bap 3
            // uses 0 to 6, although its 3 bits could hold 7. From bap 6 on the code is the value's
            // top bits, stored left-justified: with 5 bits, code 16 becomes 0x8000, the most
            // negative value.
            if (bap >= 1 && bap <= 5)
                code = int(next_random(rnd) % kLevels[bap]);
            else if (bap >= 6)
                code = int(next_random(rnd) & ((1u << kMantWidth[bap]) - 1));
            mants[i] = {bap, code};
            uint16_t value = 0;
            if (bap >= 1 && bap <= 5)
                value = level(bap, code);
            else if (bap >= 6)
                value = uint16_t(code << (16 - kMantWidth[bap]));
            *slots[i].dest = value;
        }
        // Group codes: a group is written at its first member and takes the digits of the
        // next members of the same bap; digits missing at the block's end are padding.
        std::vector<size_t> members[5];
        for (size_t i = 0; i < mants.size(); i++)
            if (mants[i].bap == 1 || mants[i].bap == 2 || mants[i].bap == 4)
                members[mants[i].bap].push_back(i);
        // -1 marks a mantissa that starts no group; bap 1, 2 and 4 entries so marked write
        // nothing, since an earlier group holds their digits.
        std::vector<int> group_code(mants.size(), -1);
        for (int bap : {1, 2, 4}) {
            size_t per = bap == 4 ? 2 : 3;
            int radix = kLevels[bap];
            // The first member supplies the most significant digit. For bap 1 the levels 2, 0, 1
            // give 2 * 9 + 0 * 3 + 1 = 19. A block with four bap 1 mantissas gets groups at the
            // first and fourth, the second one padded with two zero digits.
            for (size_t first = 0; first < members[bap].size(); first += per) {
                int code = 0;
                for (size_t k = 0; k < per; k++) {
                    size_t m = first + k;
                    code = code * radix + (m < members[bap].size() ? mants[members[bap][m]].code : 0);
                }
                group_code[members[bap][first]] = code;
            }
        }
        for (size_t i = 0; i < mants.size(); i++) {
            switch (mants[i].bap) {
            case 0: break;
            case 1:
                if (group_code[i] >= 0)
                    w.put(5, group_code[i]);
                break;
            case 2:
                if (group_code[i] >= 0)
                    w.put(7, group_code[i]);
                break;
            case 4:
                if (group_code[i] >= 0)
                    w.put(7, group_code[i]);
                break;
            case 3: w.put(3, mants[i].code); break;
            case 5: w.put(4, mants[i].code); break;
            default: w.put(kMantWidth[mants[i].bap], mants[i].code); break;
            }
        }

        // State goes on changing in the next block, so the record takes copies here, at the end of
        // each one.
        ex.end_bits[blk] = w.bits;
        for (int ch = 0; ch < 5; ch++) {
            ex.endmant[blk][ch] = s.endmant[ch];
            ex.nchgrps[blk][ch] = s.nchgrps[ch];
        }
        ex.cplstrtmant[blk] = s.cplstrtmant;
        ex.cplendmant[blk] = s.cplendmant;
        ex.ncplsubnd[blk] = s.ncplsubnd;
        ex.ncplbnd[blk] = s.ncplbnd;
        ex.ncplgrps[blk] = s.ncplgrps;
        memcpy(ex.exp_fbw[blk], s.exp_fbw, sizeof s.exp_fbw);
        memcpy(ex.exp_cpl[blk], s.exp_cpl, sizeof s.exp_cpl);
        memcpy(ex.exp_lfe[blk], s.exp_lfe, sizeof s.exp_lfe);
        memcpy(ex.bap_fbw[blk], s.bap_fbw, sizeof s.bap_fbw);
        memcpy(ex.bap_cpl[blk], s.bap_cpl, sizeof s.bap_cpl);
        memcpy(ex.bap_lfe[blk], s.bap_lfe, sizeof s.bap_lfe);
    }

    // Auxiliary data, its length, auxdatae, crcrsv, crc2. The payload carries sync words on
    // purpose: the decoder must pass over it, not search it.
    if (w.too_wide)
        return fail("a field value does not fit its width");
    const uint32_t frame_bits = 16u * words;
    // 18 bits are auxdatae, crcrsv and the 16 of crc2; the optional 14 are the auxiliary data
    // length. The size test has to precede the subtraction for aux_bits, which is unsigned and
    // would wrap for an overfull frame.
    const uint32_t tail = 18 + (f.auxdatae ? 14 : 0);
    if (w.bits + tail > frame_bits)
        return fail("the fields take " + std::to_string(w.bits + tail) + " bits, the frame has " +
                    std::to_string(frame_bits));
    ex.aux_bits = frame_bits - tail - w.bits;
    static const uint8_t pattern[4] = {0x0B, 0x77, 0xA5, 0x5A};
    for (uint32_t i = 0; i < ex.aux_bits; i++)
        w.put(1, (pattern[(i / 8) % 4] >> (7 - i % 8)) & 1);
    if (f.auxdatae)
        w.put(14, ex.aux_bits & 0x3FFF);
    w.put(1, f.auxdatae);
    w.put(1, 0);   // crcrsv
    w.put(16, 0);  // crc2

    // crc1 makes the CRC of the first 5/8 of the frame (after the sync word) zero; crc2 that
    // of the rest.
    std::vector<uint8_t> &d = w.bytes;
    // Computed in whole words, each shift rounding down: 768 words give 384 + 96 = 480 words, or
    // 960 bytes.
    const size_t five_eighths = 2 * size_t((words >> 1) + (words >> 3));
    // The CRC is linear, so the contribution of crc1 and that of the data after it can be computed
    // apart and combined by XOR. target is the data's share; leading zero bytes do not alter a CRC
    // that starts from 0.
    uint16_t target = crc16(&d[4], five_eighths - 4);
    uint16_t basis[16];
    std::vector<uint8_t> probe(five_eighths - 2, 0);
    // Each basis entry is the effect of a single crc1 bit, carried through as many zero bytes as
    // there is data behind it.
    for (int bit = 0; bit < 16; bit++) {
        probe[0] = uint8_t((1u << bit) >> 8);
        probe[1] = uint8_t((1u << bit) & 0xFF);
        basis[bit] = crc16(probe.data(), probe.size());
    }
    // XORing the basis entries of the set bits gives the effect of any candidate without a new
    // pass over the data. The one whose effect equals target cancels it to zero. Exactly one
    // exists, because feeding zeros through this polynomial maps 16-bit states one to one.
    for (uint32_t x = 0; x < 65536; x++) {
        uint16_t c = 0;
        for (int bit = 0; bit < 16; bit++)
            if (x & (1u << bit))
                c ^= basis[bit];
        if (c == target) {
            d[2] = uint8_t(x >> 8);
            d[3] = uint8_t(x);
            break;
        }
    }
    // The first part already leaves the CRC at zero, so with this word in place a check over the
    // whole frame after the sync word ends at zero too.
    uint16_t c2 = crc16(&d[five_eighths], d.size() - five_eighths - 2);
    d[d.size() - 2] = uint8_t(c2 >> 8);
    d[d.size() - 1] = uint8_t(c2);
    out.insert(out.end(), d.begin(), d.end());
    return true;
}

// Coupling and rematrixing are sent explicitly as off. chbwcod 12 means 3 * 12 + 73 = 109 bins,
// which is why 109 exponents are assigned; change the two together. The LFE fields are filled in
// regardless, since write_frame does not write them when lfeon is 0.
Block level_block(int nfchans, int exponent)
{
    Block b;
    b.cplstre = 1;
    b.rematstr = 1;
    for (int ch = 0; ch < nfchans; ch++) {
        b.chexpstr[ch] = 1;
        b.chbwcod[ch] = 12;
        b.fgaincod[ch] = 4;
        b.exps[ch].assign(109, exponent);
    }
    b.lfeexpstr = 1;
    b.lfefgaincod = 4;
    b.lfeexps.assign(7, exponent);
    b.baie = 1;
    b.sdcycod = 2;
    b.fdcycod = 1;
    b.sgaincod = 1;
    b.dbpbcod = 2;
    b.floorcod = 4;
    b.snroffste = 1;
    b.csnroffst = 8;
    return b;
}

// Blocks 1 to 5 keep their zero defaults, so they send no new exponents or allocation and State
// carries block 0's through the frame. Their mantissas still differ, as the generator also takes
// in the block number.
Frame level_frame(int acmod, int lfeon, int exponent, uint32_t seed)
{
    Frame f;
    f.acmod = uint8_t(acmod);
    f.lfeon = uint8_t(lfeon);
    f.blocks[0] = level_block(nfchans_of(acmod), exponent);
    f.seed = seed;
    return f;
}

// Frames are collected in memory first, so if one fails, the call returns before the file is
// written. ADD_FAILURE does not end the test; callers have to look at the result.
bool write_stream(const std::vector<Frame> &frames, const std::string &path)
{
    std::vector<uint8_t> bytes;
    std::string err;
    for (const Frame &f : frames)
        if (!write_frame(f, bytes, nullptr, &err)) {
            ADD_FAILURE() << err;
            return false;
        }
    return sig::write_file(path, bytes.data(), bytes.size());
}

}  // namespace ac3w
