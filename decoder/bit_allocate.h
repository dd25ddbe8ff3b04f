// Parametric bit allocation: the bap of every bin of every channel of a block.
#pragma once

#include "decoder/records.h"

void bit_allocate(u16 fscod, bsi_s *bsi, audblk_s *audblk);

// A channel whose inputs equal those of its last allocation gets that allocation's baps back
// instead of a new computation (on by default). Off, every channel is computed afresh and the
// remembered allocations are left as they are, so a test can compare the two on one record.
void bit_allocate_reuse(bool enabled);
