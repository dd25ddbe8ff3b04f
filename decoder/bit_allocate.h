// Parametric bit allocation: the bap of every bin of every channel of a block.
#pragma once

#include "decoder/records.h"

// first_block: the record was blanked since the last call (a frame's first block); a later
// block of the same record may keep the baps it already holds.
void bit_allocate(u16 fscod, bsi_s *bsi, audblk_s *audblk, bool first_block = true);

// A channel whose inputs equal those of its last allocation gets that allocation's baps back
// instead of a new computation (on by default). Off, every channel is computed afresh and the
// remembered allocations are left as they are, so a test can compare the two on one record.
void bit_allocate_reuse(bool enabled);
