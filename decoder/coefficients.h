// Mantissas and exponents to float coefficients; coupled channels rebuilt from the
// coupling channel.
#pragma once

#include "decoder/records.h"

void convert_to_float(u16 exp, u16 mant, float *out);
void uncouple(bsi_s *bsi, audblk_s *audblk, stream_coeffs_s *coeffs);
void uncouple_channel(stream_coeffs_s *coeffs, audblk_s *audblk, u32 ch, bsi_s *bsi);
// The block's fold-down (fold->weight, set) on its coefficients, into fold->coeffs and
// fold->used, straight from the records: no channel's row is made.
void fold_coefficients(const bsi_s *bsi, const audblk_s *audblk, stream_fold_s *fold);
