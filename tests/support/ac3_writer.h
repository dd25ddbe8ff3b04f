// A test-side AC-3 frame writer: builds complete, well-formed frames (sync information, bit
// stream information, six audio blocks with exponents, bit allocation parameters and
// mantissas, auxiliary data, both CRC words) from the syntax fields, including the ones
// ffmpeg's encoder never writes: short blocks, delta bit allocation, the 1+1 mode, skip
// fields, auxiliary data, additional bit stream information and every kind of reuse.
//
// The fields mean what they mean in the stream. Fields a block does not carry are ignored,
// and the writer follows the stream's reuse rules itself (as the decoder must), so that it
// knows every bin's exponent and bit allocation and can write the mantissas; it reports what
// the decoder must find in an Expected record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ac3w {

// Delta bit allocation segments; nseg is the stream's deltnseg (segments - 1).
struct Segments {
    uint8_t nseg = 0;
    uint8_t offst[8] = {};
    uint8_t len[8] = {};
    uint8_t ba[8] = {};
};

struct Block {
    uint8_t blksw[5] = {};
    uint8_t dithflag[5] = {};
    uint8_t dynrnge = 0, dynrng = 0, dynrng2e = 0, dynrng2 = 0;
    uint8_t cplstre = 0, cplinu = 0, chincpl[5] = {}, phsflginu = 0, cplbegf = 0, cplendf = 0;
    uint8_t cplbndstrc[18] = {};  // [0] is never written
    uint8_t cplcoe[5] = {}, mstrcplco[5] = {};
    uint8_t cplcoexp[5][18] = {}, cplcomant[5][18] = {};  // by coupling band
    uint8_t phsflg[18] = {};
    uint8_t rematstr = 0, rematflg[4] = {};
    uint8_t cplexpstr = 0, chexpstr[5] = {}, lfeexpstr = 0;
    uint8_t chbwcod[5] = {};
    uint8_t gainrng[5] = {};
    // Wanted exponents, one per bin: from bin 0 for the channels and the LFE, from the first
    // coupling bin for the coupling channel. Empty means a default shape that differs from
    // block to block. The writer follows them as closely as steps of -2..2 allow.
    std::vector<int> exps[5], cplexps, lfeexps;
    uint8_t baie = 0, sdcycod = 0, fdcycod = 0, sgaincod = 0, dbpbcod = 0, floorcod = 0;
    uint8_t snroffste = 0, csnroffst = 0, cplfsnroffst = 0, cplfgaincod = 0;
    uint8_t fsnroffst[5] = {}, fgaincod[5] = {};
    uint8_t lfefsnroffst = 0, lfefgaincod = 0;
    uint8_t cplleake = 0, cplfleak = 0, cplsleak = 0;
    uint8_t deltbaie = 0, cpldeltbae = 0, deltbae[5] = {};
    Segments cpldelt, delt[5];
    uint8_t skiple = 0;
    uint16_t skipl = 0;  // skip bytes written (a counting pattern)
};

struct Frame {
    uint8_t fscod = 0, frmsizecod = 36;
    uint8_t bsid = 8, bsmod = 0, acmod = 2, cmixlev = 0, surmixlev = 0, dsurmod = 0, lfeon = 0;
    uint8_t dialnorm = 27, compre = 0, compr = 0, langcode = 0, langcod = 0;
    uint8_t audprodie = 0, mixlevel = 0, roomtyp = 0;
    uint8_t dialnorm2 = 27, compr2e = 0, compr2 = 0, langcod2e = 0, langcod2 = 0;
    uint8_t audprodi2e = 0, mixlevel2 = 0, roomtyp2 = 0;
    uint8_t copyrightb = 0, origbs = 1;
    uint8_t timecod1e = 0, timecod2e = 0;
    uint16_t timecod1 = 0, timecod2 = 0;
    uint8_t addbsie = 0, addbsil = 0;
    uint8_t addbsi[64] = {};
    Block blocks[6];
    uint8_t auxdatae = 0;  // 1: the auxiliary data length is written
    uint32_t seed = 1;     // chooses the mantissa values
};

// What the decoder must find, block by block (bins and channels the block does not use keep
// zero).
struct Expected {
    uint32_t end_bits[6] = {};  // bits from the frame's first bit to the block's last mantissa
    uint32_t aux_bits = 0;      // auxiliary data bits written after the sixth block
    uint16_t endmant[6][5] = {}, nchgrps[6][5] = {};
    uint16_t cplstrtmant[6] = {}, cplendmant[6] = {}, ncplsubnd[6] = {}, ncplbnd[6] = {};
    uint16_t ncplgrps[6] = {};
    uint16_t exp_fbw[6][5][256] = {}, exp_cpl[6][256] = {}, exp_lfe[6][7] = {};
    uint16_t bap_fbw[6][5][256] = {}, bap_cpl[6][256] = {}, bap_lfe[6][7] = {};
    // Mantissas as the decoder stores them; bap-0 bins of a dithered channel are random and
    // hold 0 here.
    uint16_t chmant[6][5][256] = {}, cplmant[6][256] = {}, lfemant[6][7] = {};
};

int nfchans_of(int acmod);
int frame_words(int fscod, int frmsizecod);

// Appends one frame to out. False, with the reason, when the fields break a rule the writer
// relies on or the frame size is too small for them.
bool write_frame(const Frame &frame, std::vector<uint8_t> &out, Expected *expect, std::string *error);

// Block 0 of a plain stream: new exponents for every channel, 109 bins wide, all at one level
// (each step 6 dB down; 24 is silence for 16-bit output), and a plain bit allocation.
Block level_block(int nfchans, int exponent);
// A frame of noise-like content at that level: level_block first, the other blocks reuse it.
Frame level_frame(int acmod, int lfeon, int exponent, uint32_t seed);
// Writes the frames to path; false, with a test failure saying why, when one cannot be written.
bool write_stream(const std::vector<Frame> &frames, const std::string &path);

// CRC-16 of A/52 (x^16 + x^15 + x^2 + 1, most significant bit first, from 0).
uint16_t crc16(const uint8_t *data, size_t size, uint16_t crc = 0);

}  // namespace ac3w
