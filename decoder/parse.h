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
