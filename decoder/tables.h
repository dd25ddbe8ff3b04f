// Constant tables of the AC-3 standard, shared by the parsers, bit allocation and transform.
#pragma once

#include <cstdint>

extern const uint16_t frmsizecod_table[38][4];  // kbit/s, words at 48, 44.1, 32 kHz
extern const int16_t slowdec[4];
extern const int16_t fastdec[4];
extern const int16_t slowgain[4];
extern const int16_t dbpbtab[4];
extern const int16_t floortab[8];
extern const int16_t fastgain[8];
extern const int16_t bndtab[50];
extern const int16_t bndsz[50];
extern const uint8_t masktab[256];
extern const int16_t latab[256];
extern const int16_t baptab[64];
extern const int16_t hth[3][50];
extern const float imdct_window[256];
