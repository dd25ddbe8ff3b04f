// Parsers for the frame header (sync information, bit stream information), the audio
// blocks' side information and the frame's end.
#pragma once

#include <cstdint>

#include "decoder/bitstream.h"
#include "decoder/records.h"

extern const u16 nfchans_table[8];

void parse_syncinfo(syncinfo_s *syncinfo, bitstream_s *bs);
void parse_bsi(bsi_s *bsi, bitstream_s *bs);
void parse_audblk(bsi_s *bsi, audblk_s *audblk, bitstream_s *bs, u16 blknum);
void parse_auxdata(syncinfo_s *syncinfo, bitstream_s *bs);

// The alternate bit stream syntax (bsid 6) carries, in the 14-bit words that bsid 8 calls
// timecod1 and timecod2, the producer's preferred stereo fold-down and its levels, and more
// about the production. Read from the two words as parsed; all zero unless bsid is 6.
struct xbsi_s {
    u16 xbsi1e;
    u16 dmixmod;        // 0 not indicated, 1 Lt/Rt preferred, 2 Lo/Ro preferred, 3 reserved
    u16 ltrtcmixlev;    // 3-bit level codes: 0 is +3 dB ... 6 is -6 dB, 7 is silence
    u16 ltrtsurmixlev;  // codes 0..2 reserved
    u16 lorocmixlev;
    u16 lorosurmixlev;  // codes 0..2 reserved
    u16 xbsi2e;
    u16 dsurexmod;
    u16 dheadphonmod;
    u16 adconvtyp;
    u16 xbsi2;
    u16 encinfo;
};
xbsi_s alternate_bsi(const bsi_s *bsi);
