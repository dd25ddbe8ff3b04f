// Exponent decoding: grouped differential exponents to one exponent per bin.
#pragma once

#include <cstdint>

#include "decoder/records.h"

// Returns the number of invalid exponent groups (codes above 124) in the block.
uint32_t exponent_unpack(bsi_s *bsi, audblk_s *audblk);
