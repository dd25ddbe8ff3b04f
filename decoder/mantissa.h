// Mantissa decoding: reads every mantissa of a block as a signed 16-bit fraction.
#pragma once

#include "decoder/bitstream.h"
#include "decoder/records.h"

void mantissa_unpack(bsi_s *bsi, audblk_s *audblk, bitstream_s *bs);
