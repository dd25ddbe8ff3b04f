// The frame decode driver: opens a stream, decodes one frame per call, closes it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "decoder/output_frame.h"
#include "demux/demux_queue.h"  // g_pInfile, g_fUseDemuxer: the input a stream is read from

struct bitstream_s;
struct stream_samples_s;
struct bsi_s;

extern bitstream_s *bs;
extern int32_t BitRate;     // kbit/s, from the first frame
extern int32_t SampleRate;  // Hz, from the first frame
extern uint32_t cbErrors;
extern uint32_t cbExpErrors;

// The frame checks of the open stream (or of the last one), printed when it closes.
struct frame_counts_s {
    uint32_t checked = 0;    // frames whose check words were verified
    uint32_t failed = 0;     // of those, frames with a part that failed
    uint32_t concealed = 0;  // buffers wholly or partly concealed
};
extern frame_counts_s g_frame_counts;
// Blocks of the last buffer DecodeAc3 gave that were decoded from the stream (0..6; the rest
// were concealed).
extern int32_t g_decoded_blocks;

bool OpenAc3(const char *path);
int DecodeAc3(char *out);  // kFrameBytes; returns 0 while the stream goes on, 2 at its end
void CloseAc3();
// The input file was moved to another position (a seek): decoding goes on from there, and the
// bytes before the first frame found are not counted as missing frames.
void Ac3InputMoved();

int find_syncword(bitstream_s *bs);

// What the stream's first frame says of its levels and fold-down.
struct stream_levels_s {
    bool known = false;  // the first frame was sound
    int bsid = 0;
    int acmod = 0;
    int dialnorm = 0;     // 1..31 (-1..-31 dBFS), 0 reserved
    int dialnorm2 = -1;   // the second programme's, in 1+1; -1 otherwise
    bool dynrng = false;  // its first block carries a dynrng word (either programme's)
    bool compr = false;   // it carries a compr word (either programme's)
    int dmixmod = 0;      // bsid 6: 1 Lt/Rt preferred, 2 Lo/Ro preferred; 0 not indicated
};
// Set by OpenAc3 for the stream it opened.
stream_levels_s first_frame_levels();
// The container of the stream OpenAc3 opened last: "ac3", "wav", "iec61937", "mpeg-ps",
// "dvd", or the name its demultiplexer gives; null before the first.
const char *input_container();

// What the decode loop has just done, for a measurement of each stage's time. A build with
// SORVIL_STAGE_HOOK defined (the stage benchmark's) calls the hook at the end of each, from
// DecodeAc3; other builds have no hook and no calls. STAGE_OUTSIDE is the time between the
// stages: before and after the loop, the frame's setup, the block observer.
enum decode_stage {
    STAGE_OUTSIDE,
    STAGE_PARSE,  // frame header search and parse, block parse, auxiliary data skip
    STAGE_EXPONENTS,
    STAGE_BIT_ALLOCATION,
    STAGE_MANTISSAS,
    STAGE_DECOUPLING,
    STAGE_REMATRIX,
    STAGE_TRANSFORM,
    STAGE_DOWNMIX,
    STAGE_CHECK,   // the sanity check after each stage
    STAGE_LEVELS,  // dynamic range and dialogue level, when on (last: the others keep their bits)
    STAGE_COUNT
};
#ifdef SORVIL_STAGE_HOOK
typedef void (*stage_hook_fn)(decode_stage done, void *user);
void set_stage_hook(stage_hook_fn fn, void *user);
#endif

// Test and measurement hook: called after each block's transform with its time samples.
typedef void (*block_observer_fn)(const stream_samples_s *samples, const bsi_s *bsi, void *user);
void set_block_observer(block_observer_fn fn, void *user);
