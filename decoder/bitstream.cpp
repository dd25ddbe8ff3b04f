#include "decoder/bitstream.h"

#include <cstdlib>

#include "decoder/driver.h"
#include "demux/demux_queue.h"

bitstream_s *bitstream_open(FILE *file)
{
    if (!file)
        return nullptr;
    bitstream_s *bs = static_cast<bitstream_s *>(malloc(sizeof(bitstream_s)));
    if (!bs)
        return nullptr;
    bs->file = file;
    bs->current_word = 0;
    bs->bits_left = 0;
    bs->total_bits = 0;
    reset_autofillhandler();
    bitstream_load_word(bs);
    return bs;
}

void bitstream_close(bitstream_s *bs)
{
    if (!bs)
        return;
    if (bs->file) {
        fclose(bs->file);
        bs->file = nullptr;
    }
    free(bs);
}

uint32_t bitstream_load_word(bitstream_s *bs)
{
    unsigned char b[4] = {0, 0, 0, 0};
    uint32_t items = 0;
    if (bs->file) {
        items = my_fread(b, 4, 1, bs->file);
        // The program stream path clears g_pInfile when its input ends.
        bs->file = g_pInfile;
    }
    bs->current_word = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    bs->bits_left = 32 * items;
    if (items == 0)
        bs->file = nullptr;
    return 4 * items;
}

uint32_t bitstream_get_slow(bitstream_s *bs, uint32_t n)
{
    if (n == 0)
        return 0;
    if (n > 32)
        n = 32;
    bs->total_bits += n;
    if (bs->bits_left == 0)  // input has ended: nothing more to hand out
        return 0;
    uint32_t k = n < bs->bits_left ? n : bs->bits_left;
    uint32_t result = bs->current_word >> (32 - k);
    bs->current_word = k < 32 ? bs->current_word << k : 0;
    bs->bits_left -= k;
    if (bs->bits_left == 0)
        bitstream_load_word(bs);
    uint32_t rest = n - k;
    if (rest) {
        result = (result << rest) | (bs->current_word >> (32 - rest));
        bs->current_word <<= rest;
        bs->bits_left = bs->bits_left >= rest ? bs->bits_left - rest : 0;
    }
    return result;
}
