// 2/0 rematrixing: sum and difference back to left and right in the flagged bands.
#pragma once

#include "decoder/records.h"

void rematrix(audblk_s *audblk, stream_coeffs_s *coeffs);
