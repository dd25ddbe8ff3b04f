/*
 * Reads the side information of an AC-3 frame, bit by bit in stream order, into plain records and
 * computes the ranges and counts that later stages need. The calls follow the frame:
 * parse_syncinfo, parse_bsi, then parse_audblk for each block with that block's mantissas read
 * after it, and parse_auxdata last. They share the reader's position, so one field read at a wrong
 * width shifts all that follows. Many fields are sent only when they change, so the block record
 * must live on from block to block.
 */
#include "decoder/parse.h"

#include <cstdio>

#include "decoder/tables.h"

// Full-bandwidth channels by acmod, the LFE not counted; acmod 0 is 1+1, two independent
// programmes.
const u16 nfchans_table[8] = {2, 1, 2, 3, 3, 4, 4, 5};

// The cast loses nothing because no call here asks for more than 16 bits.
static inline u16 get(bitstream_s *bs, uint32_t n) { return u16(bitstream_get(bs, n)); }

// Expects the reader just past the sync word, since the first field taken is crc1.
void parse_syncinfo(syncinfo_s *si, bitstream_s *bs)
{
    get(bs, 16);  // crc1, not verified
    si->fscod = get(bs, 2);
    si->frmsizecod = get(bs, 6);
    // Reserved codes have no table row; the driver treats such a header as no frame.
    if (si->fscod < 3 && si->frmsizecod < 38) {
        si->bit_rate = frmsizecod_table[si->frmsizecod][0];
        // Column 0 holds the bit rate, so the sizes start at column 1, one per sample rate code.
        // The size counts 16-bit words, as parse_auxdata relies on.
        si->frame_size = frmsizecod_table[si->frmsizecod][1 + si->fscod];
    } else {
        si->bit_rate = 0;
        si->frame_size = 0;
    }
}

// Optional fields are written only when their flag is 1; otherwise the record keeps what it held,
// so a reader of compr, for one, must look at compre first.
void parse_bsi(bsi_s *b, bitstream_s *bs)
{
    b->bsid = get(bs, 5);
    b->bsmod = get(bs, 3);
    b->acmod = get(bs, 3);
    b->nfchans = nfchans_table[b->acmod];
    // Odd modes above 1 (3, 5 and 7) have a centre beside left and right; mode 1 is the centre
    // alone and has nothing to mix.
    if ((b->acmod & 1) && b->acmod != 1)
        b->cmixlev = get(bs, 2);
    if (b->acmod & 4)
        b->surmixlev = get(bs, 2);
    if (b->acmod == 2)
        b->dsurmod = get(bs, 2);
    b->lfeon = get(bs, 1);
    b->dialnorm = get(bs, 5);
    if ((b->compre = get(bs, 1)))
        b->compr = get(bs, 8);
    if ((b->langcode = get(bs, 1)))
        b->langcod = get(bs, 8);
    if ((b->audprodie = get(bs, 1))) {
        b->mixlevel = get(bs, 5);
        b->roomtyp = get(bs, 2);
    }
    if (b->acmod == 0) {
        b->dialnorm2 = get(bs, 5);
        if ((b->compr2e = get(bs, 1)))
            b->compr2 = get(bs, 8);
        if ((b->langcod2e = get(bs, 1)))
            b->langcod2 = get(bs, 8);
        if ((b->audprodi2e = get(bs, 1))) {
            b->mixlevel2 = get(bs, 5);
            b->roomtyp2 = get(bs, 2);
        }
    }
    b->copyrightb = get(bs, 1);
    b->origbs = get(bs, 1);
    if ((b->timecod1e = get(bs, 1)))
        b->timecod1 = get(bs, 14);
    if ((b->timecod2e = get(bs, 1)))
        b->timecod2 = get(bs, 14);
    if ((b->addbsie = get(bs, 1))) {
        b->addbsil = get(bs, 6);
        // addbsil is the byte count less one: 0 still reads one byte and 63 reads 64.
        for (unsigned i = 0; i <= b->addbsil; i++)
            b->addbsi[i] = uint8_t(get(bs, 8));
    }
}

// In streams with bsid 6 the two 14-bit time code words carry mixing and surround data instead.
// They are split here from the stored words, so parse_bsi must have run; for other bsid values the
// result is all zero.
xbsi_s alternate_bsi(const bsi_s *b)
{
    xbsi_s x = {};
    if (b->bsid != 6)
        return x;
    if ((x.xbsi1e = b->timecod1e)) {
        const u16 t = b->timecod1;
        // The fields take 2, 3, 3, 3 and 3 bits from the top. A word of 0x1234 gives 1, 1, 0, 6
        // and 4.
        x.dmixmod = u16(t >> 12 & 3);
        x.ltrtcmixlev = u16(t >> 9 & 7);
        x.ltrtsurmixlev = u16(t >> 6 & 7);
        x.lorocmixlev = u16(t >> 3 & 7);
        x.lorosurmixlev = u16(t & 7);
    }
    if ((x.xbsi2e = b->timecod2e)) {
        const u16 t = b->timecod2;
        x.dsurexmod = u16(t >> 12 & 3);
        x.dheadphonmod = u16(t >> 10 & 3);
        x.adconvtyp = u16(t >> 9 & 1);
        x.xbsi2 = u16(t >> 1 & 0xFF);
        x.encinfo = u16(t & 1);
    }
    return x;
}

void parse_auxdata(syncinfo_s *si, bitstream_s *bs)
{
    // The 18 bits are the three fields read below. With 768 words and 12000 bits consumed, 12288 -
    // 12000 - 18 = 270 bits are skipped. The sum is signed so that an overrun gives a negative
    // count and no skip, not a huge one.
    int32_t n = int32_t(16 * uint32_t(si->frame_size)) - int32_t(bs->total_bits) - 18;
    if (n > 0)
        bitstream_skip(bs, uint32_t(n));
    get(bs, 1);   // auxdatae
    get(bs, 1);   // crcrsv
    get(bs, 16);  // crc2, not verified
}

// Bins per exponent group for strategies D15, D25, D45.
static inline u16 group_bins(u16 strategy) { return u16(3 << (strategy - 1)); }

// Parses one block up to its mantissas. Blocks must come in order with the same record: a flag of
// 0 mostly means that the values of an earlier block still hold.
void parse_audblk(bsi_s *b, audblk_s *a, bitstream_s *bs, u16 blknum)
{
    const u16 nfchans = b->nfchans;
    const u16 acmod = b->acmod;

    // A gain word lasts until the next one within the frame, but must not leak in from the
    // previous frame; 0 is 0 dB.
    if (blknum == 0) {
        a->dynrng = 0;
        a->dynrng2 = 0;
    }
    for (u16 ch = 0; ch < nfchans; ch++)
        a->blksw[ch] = get(bs, 1);
    for (u16 ch = 0; ch < nfchans; ch++)
        a->dithflag[ch] = get(bs, 1);

    if ((a->dynrnge = get(bs, 1)))
        a->dynrng = get(bs, 8);
    // The flag bit exists only in 1+1, so the mode has to be tested before the read.
    if (acmod == 0 && (a->dynrng2e = get(bs, 1)))
        a->dynrng2 = get(bs, 8);

    // Coupling strategy.
    if ((a->cplstre = get(bs, 1))) {
        if ((a->cplinu = get(bs, 1))) {
            for (u16 ch = 0; ch < nfchans; ch++)
                a->chincpl[ch] = get(bs, 1);
            if (acmod == 2)
                a->phsflginu = get(bs, 1);
            a->cplbegf = get(bs, 4);
            a->cplendf = get(bs, 4);
            // The subband count 3 + cplendf - cplbegf must be at least 1. Start 10 and end 4 would
            // give -3, which wraps in 16 bits and sends the loops below far past their arrays;
            // swapped, they give 9 subbands.
            if (a->cplbegf > a->cplendf + 2) {
                fprintf(stderr, " hmm, cplendf=%u < cplbegf=%u\n", a->cplendf, a->cplbegf);
                u16 t = a->cplbegf;
                a->cplbegf = a->cplendf;
                a->cplendf = t;
            }
            a->ncplsubnd = u16(3 + a->cplendf - a->cplbegf);
            // Each subband is 12 bins wide: cplbegf 4 and cplendf 10 give bins 85 up to 193, which
            // is 108 bins or 9 subbands.
            a->cplstrtmant = u16(12 * a->cplbegf + 37);
            a->cplendmant = u16(12 * a->cplendf + 73);
            a->ncplbnd = a->ncplsubnd;
            a->cplbndstrc[0] = 0;
            for (u16 sbnd = 1; sbnd < a->ncplsubnd; sbnd++) {
                // A 1 joins the subband to the band before it, so each 1 takes one off the band
                // count: 9 subbands with three 1 bits make 6 bands.
                a->cplbndstrc[sbnd] = get(bs, 1);
                a->ncplbnd = u16(a->ncplbnd - a->cplbndstrc[sbnd]);
            }
        }
    }

    // Coupling coordinates.
    if (a->cplinu) {
        for (u16 ch = 0; ch < nfchans; ch++) {
            if (!a->chincpl[ch])
                continue;
            // With the flag at 0 the channel keeps its earlier coordinates.
            if ((a->cplcoe[ch] = get(bs, 1))) {
                a->mstrcplco[ch] = get(bs, 2);
                for (u16 bnd = 0; bnd < a->ncplbnd; bnd++) {
                    a->cplcoexp[ch][bnd] = get(bs, 4);
                    a->cplcomant[ch][bnd] = get(bs, 4);
                }
            }
        }
        if (acmod == 2 && a->phsflginu && (a->cplcoe[0] || a->cplcoe[1])) {
            for (u16 bnd = 0; bnd < a->ncplbnd; bnd++)
                a->phsflg[bnd] = get(bs, 1);
        }
    }

    // Rematrixing.
    if (acmod == 2 && (a->rematstr = get(bs, 1))) {
        // Coupled bins are not rematrixed, so a low coupling start leaves fewer bands and fewer
        // flags in the stream: 4, 3 or 2. The flags not sent are cleared so that old ones do not
        // act.
        if (!a->cplinu || a->cplbegf > 2) {
            for (int i = 0; i < 4; i++)
                a->rematflg[i] = get(bs, 1);
        } else if (a->cplbegf > 0) {
            for (int i = 0; i < 3; i++)
                a->rematflg[i] = get(bs, 1);
            a->rematflg[3] = 0;
        } else {
            a->rematflg[0] = get(bs, 1);
            a->rematflg[1] = get(bs, 1);
            a->rematflg[2] = a->rematflg[3] = 0;
        }
    }

    // Exponent strategies.
    if (a->cplinu)
        a->cplexpstr = get(bs, 2);
    for (u16 ch = 0; ch < nfchans; ch++)
        a->chexpstr[ch] = get(bs, 2);
    if (b->lfeon)
        a->lfeexpstr = get(bs, 1);

    // Channel bandwidth.
    for (u16 ch = 0; ch < nfchans; ch++) {
        // Strategy 0 reuses the earlier exponents along with their bandwidth and group count. It
        // must not reach group_bins, which would shift by -1.
        if (!a->chexpstr[ch])
            continue;
        if (a->cplinu && a->chincpl[ch]) {
            a->endmant[ch] = a->cplstrtmant;
        } else {
            a->chbwcod[ch] = get(bs, 6);
            // 61..63 are reserved and would overrun the per-bin arrays.
            u16 bw = a->chbwcod[ch] > 60 ? 60 : a->chbwcod[ch];
            a->endmant[ch] = u16(3 * bw + 73);
        }
        u16 g = group_bins(a->chexpstr[ch]);
        // Bin 0 has an exponent of its own, so this is endmant - 1 divided by the group size,
        // rounded up: 76 bins in groups of 12 give (76 + 8) / 12 = 7.
        a->nchgrps[ch] = u16((a->endmant[ch] + g - 4) / g);
    }

    // Coupling exponents.
    if (a->cplinu && a->cplexpstr) {
        a->cplabsexp = get(bs, 4);
        // Divides without remainder, as the range is a multiple of 12 bins and groups span 3, 6 or
        // 12.
        a->ncplgrps = u16((a->cplendmant - a->cplstrtmant) / group_bins(a->cplexpstr));
        bitstream_get_fields(bs, a->cplexps, a->ncplgrps, 7);
    }

    // Channel exponents.
    for (u16 ch = 0; ch < nfchans; ch++) {
        if (!a->chexpstr[ch])
            continue;
        a->exps[ch][0] = get(bs, 4);
        bitstream_get_fields(bs, &a->exps[ch][1], a->nchgrps[ch], 7);
        a->gainrng[ch] = get(bs, 2);
    }

    // LFE exponents.
    if (b->lfeon && a->lfeexpstr) {
        a->lfeexps[0] = get(bs, 4);
        // Two groups of three exponents after the first one cover the LFE's 7 bins.
        a->lfeexps[1] = get(bs, 7);
        a->lfeexps[2] = get(bs, 7);
    }

    // Bit allocation parameters.
    if ((a->baie = get(bs, 1))) {
        a->sdcycod = get(bs, 2);
        a->fdcycod = get(bs, 2);
        a->sgaincod = get(bs, 2);
        a->dbpbcod = get(bs, 2);
        a->floorcod = get(bs, 3);
    }

    // SNR offsets.
    if ((a->snroffste = get(bs, 1))) {
        a->csnroffst = get(bs, 6);
        if (a->cplinu) {
            a->cplfsnroffst = get(bs, 4);
            a->cplfgaincod = get(bs, 3);
        }
        for (u16 ch = 0; ch < nfchans; ch++) {
            a->fsnroffst[ch] = get(bs, 4);
            a->fgaincod[ch] = get(bs, 3);
        }
        if (b->lfeon) {
            a->lfefsnroffst = get(bs, 4);
            a->lfefgaincod = get(bs, 3);
        }
    }

    // Coupling leak initialisation.
    if (a->cplinu && (a->cplleake = get(bs, 1))) {
        a->cplfleak = get(bs, 3);
        a->cplsleak = get(bs, 3);
    }

    // Delta bit allocation.
    if ((a->deltbaie = get(bs, 1))) {
        if (a->cplinu)
            a->cpldeltbae = get(bs, 2);
        for (u16 ch = 0; ch < nfchans; ch++)
            a->deltbae[ch] = get(bs, 2);
        if (a->cplinu && a->cpldeltbae == 1) {
            a->cpldeltnseg = get(bs, 3);
            // The segment count is stored less one, so 0 means one segment and 7 means eight.
            for (u16 seg = 0; seg <= a->cpldeltnseg; seg++) {
                a->cpldeltoffst[seg] = get(bs, 5);
                a->cpldeltlen[seg] = get(bs, 4);
                a->cpldeltba[seg] = get(bs, 3);
            }
        }
        for (u16 ch = 0; ch < nfchans; ch++) {
            // Only code 1 brings new segments; with other codes no segment data follows for the
            // channel.
            if (a->deltbae[ch] != 1)
                continue;
            a->deltnseg[ch] = get(bs, 3);
            for (u16 seg = 0; seg <= a->deltnseg[ch]; seg++) {
                a->deltoffst[ch][seg] = get(bs, 5);
                a->deltlen[ch][seg] = get(bs, 4);
                a->deltba[ch][seg] = get(bs, 3);
            }
        }
    } else if (blknum == 0) {
        // Code 2 means no delta allocation, which keeps the last frame's segments out of a new
        // frame. In later blocks the codes stay as they are.
        a->cpldeltbae = 2;
        for (u16 ch = 0; ch < nfchans; ch++)
            a->deltbae[ch] = 2;
    }

    // Skip field.
    if ((a->skiple = get(bs, 1))) {
        a->skipl = get(bs, 9);
        // skipl counts bytes. The block's mantissas come straight after them, so the reader must
        // be moved past before mantissa_unpack takes its bits.
        bitstream_skip(bs, 8u * a->skipl);
    }
}
