#include "decoder/driver.h"

#include <cstring>

#include "decoder/bit_allocate.h"
#include "decoder/bitstream.h"
#include "decoder/coefficients.h"
#include "decoder/dither.h"
#include "decoder/exponent.h"
#include "decoder/imdct.h"
#include "decoder/mantissa.h"
#include "decoder/parse.h"
#include "decoder/records.h"
#include "decoder/rematrix.h"
#include "decoder/sanity_check.h"
#include "demux/demux_queue.h"
#include "demux/input_format.h"
#include "demux/program_stream.h"
#include "output/downmix.h"
#include "settings/preferences.h"

bitstream_s *bs = nullptr;
int32_t BitRate = 0;
int32_t SampleRate = 0;
uint32_t cbIteration = 0;
uint32_t cbErrors = 0;
uint32_t cbExpErrors = 0;
int32_t fUserQuit = 0;

static block_observer_fn block_observer = nullptr;
static void *block_observer_user = nullptr;

void set_block_observer(block_observer_fn fn, void *user)
{
    block_observer = fn;
    block_observer_user = user;
}

int find_syncword(bitstream_s *r)
{
    // A sync word in the last word of the input could start no complete frame.
    if (!r->file)
        return -1;
    uint32_t window = bitstream_get(r, 16);
    int64_t skipped = 0;
    while (window != 0x0B77) {
        if (!r->file)
            return -1;
        if (window == 0 && r->current_word == 0 && r->bits_left > 0) {
            // Zeros only, so far and in the rest of the word (a hole in the file, padding):
            // they leave the window at 0, and the queue drops the zero bytes after them
            // in bulk instead of bit by bit.
            skipped += r->bits_left;
            skipped += 8 * g_ac3demuxQ.drop_leading_zeros();
            bitstream_get(r, r->bits_left);
            continue;
        }
        window = ((window << 1) | bitstream_get(r, 1)) & 0xFFFF;
        skipped++;
    }
    r->total_bits = 16;
    // Gigabytes of junk skip more bits than an int counts.
    return skipped > INT32_MAX ? INT32_MAX : int(skipped);
}

static void close_stream()
{
    bool reader_had_file = bs && bs->file;
    bitstream_close(bs);
    bs = nullptr;
    // The reader closes the file it still holds; once its input ended it holds none, and
    // a raw file is still ours to close (the program stream parser closed its own).
    if (!reader_had_file && g_pInfile)
        fclose(g_pInfile);
    g_pInfile = nullptr;
    demux_ac3(nullptr);
    g_ac3demuxQ.clear();
}

// Searches the next sync word and reads a frame header with codes the tables cover.
// Returns false when the input has ended.
static bool next_frame_header()
{
    for (;;) {
        if (find_syncword(bs) < 0 || !bs->file)
            return false;
        bsi = bsi_blank;
        parse_syncinfo(&syncinfo, bs);
        if (syncinfo.fscod == 3 || syncinfo.frmsizecod >= 38)
            continue;  // reserved codes: no frame here
        parse_bsi(&bsi, bs);
        return true;
    }
}

bool OpenAc3(const char *path)
{
    if (g_pInfile || bs)
        close_stream();
    demux_ac3(nullptr);
    g_ac3demuxQ.clear();  // nothing from a stopped stream may reach this one

    g_pInfile = fopen(path, "rb");
    if (!g_pInfile)
        return false;
    unsigned char head[4];
    size_t n = fread(head, 1, sizeof head, g_pInfile);
    g_fUseDemuxer = demuxer_for_head(head, n, path);
    if (fseek(g_pInfile, 0, SEEK_SET) != 0) {
        // Not repositionable (a pipe): a raw stream goes on with the bytes already read.
        clearerr(g_pInfile);
        if (!g_fUseDemuxer && n)
            g_ac3demuxQ.push_data(head, int32_t(n));
    }

    bs = bitstream_open(g_pInfile);
    if (!bs) {
        fclose(g_pInfile);
        g_pInfile = nullptr;
        return false;
    }
    imdct_init();

    bsi = bsi_blank;
    audblk = audblk_blank;
    decode_sanity_check_init();
    bsi_blank = bsi;
    audblk_blank = audblk;

    cbErrors = cbIteration = cbExpErrors = 0;
    dither_restart();  // a stream decodes to the same samples every time it is opened
    refresh_working_gains();

    if (!next_frame_header()) {
        close_stream();
        return false;
    }
    BitRate = syncinfo.bit_rate;
    SampleRate = syncinfo.fscod == 0 ? 48000 : (syncinfo.fscod == 1 ? 44100 : 32000);
    return true;
}

void CloseAc3() { close_stream(); }

#ifdef SORVIL_STAGE_HOOK
static stage_hook_fn stage_hook = nullptr;
static void *stage_hook_user = nullptr;

void set_stage_hook(stage_hook_fn fn, void *user)
{
    stage_hook = fn;
    stage_hook_user = user;
}

static inline void stage_done(decode_stage done)
{
    if (stage_hook)
        stage_hook(done, stage_hook_user);
}
#else
static inline void stage_done(decode_stage) {}
#endif

// Checks the records after the stage that has just run. Stores the check's count; true when
// the rest of the frame must be abandoned.
static inline bool check_fails(decode_stage done)
{
    stage_done(done);
    cbErrors = decode_sanity_check();
    stage_done(STAGE_CHECK);
    return cbErrors > 1;
}

int DecodeAc3(char *out)
{
    stage_done(STAGE_OUTSIDE);
    memset(&stream_coeffs, 0, sizeof stream_coeffs);
    fUserQuit = 0;
    if (ThePrefs.changed)
        refresh_working_gains();
    if (!bs)
        return 2;

    int16_t *pos = reinterpret_cast<int16_t *>(out);
    int written = 0;
    while (written == 0) {
        if (cbIteration != 0) {
            stage_done(STAGE_OUTSIDE);
            audblk = audblk_blank;
            const bool found = next_frame_header();
            stage_done(STAGE_PARSE);
            if (!found) {
                fUserQuit = 2;
                break;
            }
        }
        cbIteration++;
        cbErrors = cbExpErrors = 0;
        stage_done(STAGE_OUTSIDE);
        for (u16 blk = 0; blk < 6; blk++) {
            parse_audblk(&bsi, &audblk, bs, blk);
            if (check_fails(STAGE_PARSE))
                break;
            cbExpErrors += exponent_unpack(&bsi, &audblk);
            if (check_fails(STAGE_EXPONENTS) || cbExpErrors > 2)
                break;
            bit_allocate(syncinfo.fscod, &bsi, &audblk);
            if (check_fails(STAGE_BIT_ALLOCATION))
                break;
            mantissa_unpack(&bsi, &audblk, bs);
            if (check_fails(STAGE_MANTISSAS))
                break;
            uncouple(&bsi, &audblk, &stream_coeffs);
            if (check_fails(STAGE_DECOUPLING))
                break;
            if (bsi.acmod == 2)
                rematrix(&audblk, &stream_coeffs);
            stage_done(STAGE_REMATRIX);
            imdct(&bsi, &audblk, &stream_coeffs, &stream_samples);
            if (check_fails(STAGE_TRANSFORM))
                break;
            if (block_observer)
                block_observer(&stream_samples, &bsi, block_observer_user);
            stage_done(STAGE_OUTSIDE);
            downmix(&stream_samples, pos, &bsi);
            stage_done(STAGE_DOWNMIX);
            pos += 512;
            written++;
            if (blk == 5) {
                parse_auxdata(&syncinfo, bs);
                stage_done(STAGE_PARSE);
            }
        }
    }
    if (fUserQuit)
        close_stream();
    stage_done(STAGE_OUTSIDE);
    return fUserQuit;
}
