// The decoder's records: one static instance each, passed by pointer between the stages.
// Field names are the A/52 syntax names; every stream field and derived count is u16.
#pragma once

#include <cstdint>

typedef uint16_t u16;
typedef uint32_t u32;

// Written into every guard word when a stream opens; the sanity check looks for it.
constexpr u32 GUARD_VALUE = 0x5A3C96E1u;

struct syncinfo_s {
    u32 guard;
    u16 fscod;
    u16 frmsizecod;
    u16 frame_size;  // 16-bit words
    u16 bit_rate;    // kbit/s
};

struct bsi_s {
    u32 guard;
    u16 bsid;
    u16 bsmod;
    u16 acmod;
    u16 cmixlev;
    u16 surmixlev;
    u16 dsurmod;
    u16 lfeon;
    u16 dialnorm;
    u16 compre;
    u16 compr;
    u16 langcode;
    u16 langcod;
    u16 audprodie;
    u16 mixlevel;
    u16 roomtyp;
    u16 dialnorm2;
    u16 compr2e;
    u16 compr2;
    u16 langcod2e;
    u16 langcod2;
    u16 audprodi2e;
    u16 mixlevel2;
    u16 roomtyp2;
    u16 copyrightb;
    u16 origbs;
    u16 timecod1e;
    u16 timecod1;
    u16 timecod2e;
    u16 timecod2;
    u16 addbsie;
    u16 addbsil;
    uint8_t addbsi[64];
    u16 nfchans;
};

struct audblk_s {
    u32 guard;
    u16 blksw[5];
    u16 dithflag[5];
    u16 dynrnge;
    u16 dynrng;
    u16 dynrng2e;
    u16 dynrng2;
    u16 cplstre;
    u16 cplinu;
    u16 chincpl[5];
    u16 phsflginu;
    u16 cplbegf;
    u16 cplendf;
    u16 cplbndstrc[18];
    u16 cplcoe[5];
    u16 mstrcplco[5];
    u16 cplcoexp[5][18];
    u16 cplcomant[5][18];
    u16 phsflg[18];
    u16 rematstr;
    u16 rematflg[4];
    u16 cplexpstr;
    u16 chexpstr[5];
    u16 lfeexpstr;
    u16 chbwcod[5];
    u16 cplabsexp;
    u16 cplexps[72];
    u32 guard2;
    u16 exps[5][85];
    u16 gainrng[5];
    u16 lfeexps[3];
    u16 baie;
    u16 sdcycod;
    u16 fdcycod;
    u16 sgaincod;
    u16 dbpbcod;
    u16 floorcod;
    u16 snroffste;
    u16 csnroffst;
    u16 cplfsnroffst;
    u16 cplfgaincod;
    u16 fsnroffst[5];
    u16 fgaincod[5];
    u16 lfefsnroffst;
    u16 lfefgaincod;
    u16 cplleake;
    u16 cplfleak;
    u16 cplsleak;
    u16 deltbaie;
    u16 cpldeltbae;
    u16 deltbae[5];
    u16 cpldeltnseg;
    u16 cpldeltoffst[8];
    u16 cpldeltlen[8];
    u16 cpldeltba[8];
    u16 deltnseg[5];
    u16 deltoffst[5][8];
    u16 deltlen[5][8];
    u16 deltba[5][8];
    u16 skiple;
    u16 skipl;
    u16 chmant[5][256];
    u16 cplmant[256];
    u16 lfemant[7];
    u16 ncplsubnd;
    u16 ncplbnd;
    u16 nchgrps[5];
    u16 ncplgrps;
    u16 endmant[5];
    u16 cplstrtmant;
    u16 cplendmant;
    u16 exp_fbw[5][256];
    u16 exp_cpl[256];
    u16 exp_lfe[7];
    u16 bap_fbw[5][256];
    u16 bap_cpl[256];
    u16 bap_lfe[7];
    u32 guard3;
};

struct stream_coeffs_s {
    float fbw[5][256];
    float lfe[256];
};

struct stream_samples_s {
    // Rows 0..nfchans-1 the full-bandwidth channels, row 5 the LFE. Entries 0..255 are
    // the block's output, 256..511 the transform's working space.
    float channel[6][512];
    // The left and right sides in 16-bit output units: the block itself when it was folded
    // before its transform (folded), or else the overlap a folded block left, which the
    // channels' fold-down adds (carry). Entries 256..511 are working space.
    float side[2][512];
    bool folded;
    bool carry;
};

// A block's stereo fold-down: the weights, by row (5 the LFE), in 16-bit output units; and,
// when it is taken on the coefficients, which the transform's linearity allows, each side's
// weighted sum of the channels of long blocks (form 0) and of short blocks (form 1).
struct stream_fold_s {
    float coeffs[2][2][256];  // [form][side][bin]
    bool used[2];             // some channel's block is of that form
    float weight[2][6];       // [side][row]
    bool first;               // the block is folded before its transform
    float gain;               // the level controls' on every channel's coefficients
};

// The single instances, owned by the driver, and the blank templates copied over them.
extern syncinfo_s syncinfo;
extern bsi_s bsi;
extern audblk_s audblk;
extern stream_coeffs_s stream_coeffs;
extern stream_samples_s stream_samples;
extern stream_fold_s stream_fold;
extern bsi_s bsi_blank;
extern audblk_s audblk_blank;
