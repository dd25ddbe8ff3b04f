// Parametric bit allocation: the bap of every bin of every channel of a block.
#pragma once

#include "decoder/records.h"

void bit_allocate(u16 fscod, bsi_s *bsi, audblk_s *audblk);
