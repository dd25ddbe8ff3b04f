#include "decoder/driver.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "decoder/bit_allocate.h"
#include "decoder/bitstream.h"
#include "decoder/conceal.h"
#include "decoder/dither.h"
#include "decoder/exponent.h"
#include "decoder/frame_check.h"
#include "decoder/imdct.h"
#include "decoder/level_control.h"
#include "decoder/mantissa.h"
#include "decoder/parse.h"
#include "decoder/records.h"
#include "decoder/tables.h"
#include "decoder/rematrix.h"
#include "decoder/sanity_check.h"
#include "decoder/coefficients.h"
#include "demux/demux_queue.h"
#include "demux/dvd_title.h"
#include "demux/input_format.h"
#include "demux/program_stream.h"
#include "demux/container.h"
#include "demux/ps_scan.h"
#include "demux/wrapped_input.h"
#include "output/downmix.h"
#include "output/listening.h"
#include "settings/preferences.h"

bitstream_s *bs = nullptr;
int32_t BitRate = 0;
int32_t SampleRate = 0;
uint32_t cbErrors = 0;
uint32_t cbExpErrors = 0;

static block_observer_fn block_observer = nullptr;
static void *block_observer_user = nullptr;

void set_block_observer(block_observer_fn fn, void *user)
{
    block_observer = fn;
    block_observer_user = user;
}

// Moves the reader past the next sync word; false when the input ended first, when a stop was
// asked, or after limit bits without one. *skipped counts the bits passed over before it (or
// before giving up).
static bool search_sync(bitstream_s *r, int64_t *skipped, int64_t limit = INT64_MAX)
{
    *skipped = 0;
    // A sync word in the last word of the input could start no complete frame.
    if (!r->input)
        return false;
    uint32_t window = bitstream_get(r, 16);
    uint32_t steps = 0;
    while (window != 0x0B77) {
        if (!r->input)
            return false;
        const uint32_t left = r->bits_left;
        // A run of zeros or of ones, so far and in the rest of the word (a hole in the file,
        // padding, erased flash): it leaves the window as it is, and the queue drops the bytes
        // of the run after it in bulk instead of bit by bit.
        const uint32_t rest = left ? r->current_word >> (32 - left) : 1;
        const uint32_t ones = left == 32 ? 0xFFFFFFFFu : (1u << left) - 1;
        bool look = (++steps & 0xFFFFFF) == 0;  // every 2 MiB of other junk
        if ((window == 0 && rest == 0) || (window == 0xFFFF && rest == ones)) {
            *skipped += left;
            *skipped += 8 * g_ac3demuxQ.drop_leading(window ? 0xFF : 0, limit / 8);
            bitstream_get(r, left);
            look = true;
        } else {
            window = ((window << 1) | bitstream_get(r, 1)) & 0xFFFF;
            ++*skipped;
        }
        // Has Stop been asked, is the span too long?
        if (look && (input_stop_asked() || *skipped > limit))
            return false;
    }
    r->total_bits = 16;
    return true;
}

int find_syncword(bitstream_s *r)
{
    int64_t skipped;
    if (!search_sync(r, &skipped))
        return -1;
    // Gigabytes of junk skip more bits than an int counts.
    return skipped > INT32_MAX ? INT32_MAX : int(skipped);
}

static void print_frame_counts();

// counts: the stream was played, and its frame counts are printed. The one place where the
// input file is closed: the reader and the parser only read it.
static void close_stream(bool counts = true)
{
    if (bs && counts)
        print_frame_counts();
    bitstream_close(bs);
    bs = nullptr;
    demux_ac3(nullptr);
    wrap_end();
    if (g_pInfile)
        fclose(g_pInfile);
    g_pInfile = nullptr;
    g_ac3demuxQ.clear();
}

// --- Which frames are played --------------------------------------------------------------
//
// Each frame's check words are verified before it is decoded. A frame whose first part fails
// gives nothing; the search goes on after its sync word. One whose second part fails gives the
// blocks that lie wholly in its first part. Whatever is missing is concealed, and the timeline
// is kept by position: when a frame is found, the stream's bits since the end of the last
// frame played, divided by the frame size, are the frames missing there, each one a concealed
// buffer before the frame.
//
// A program stream's damage can take whole packets out, and their bytes leave no gap; there
// the packets' time stamps keep the timeline: a frame that starts a packet is due at its time
// stamp's place after the first stamped frame, and the buffers it is late by are concealed,
// once the next stamped frame confirms it: a damaged stamp alone must not shift the rest.
//
// Some encoders wrote no valid check words: when the first frames that parse cleanly all fail,
// verification is switched off for the stream.

frame_counts_s g_frame_counts;
int32_t g_decoded_blocks = 0;

namespace {

constexpr uint32_t kMaxFrameBytes = 3840;  // 1920 words: 640 kbit/s at 32 kHz
constexpr uint32_t kCleanFailuresToSwitchOff = 8;
constexpr int64_t kMaxGapBytes = 1 << 20;
// How far a stream's opening looks for its first frame.
constexpr int64_t kFirstFrameSpan = int64_t(64) << 20;

enum verify_mode { VERIFY_UNDECIDED, VERIFY_ON, VERIFY_OFF };

// Whether the frames' check words are verified: decided by the stream's first frames, and
// kept when it is moved.
struct verification_s {
    verify_mode mode = VERIFY_UNDECIDED;
    uint32_t clean_failures = 0;  // failed frames in a row that parsed cleanly, while undecided
};

// The frame at the reader: its bytes from its sync word, and the next sync word's place.
struct frame_s {
    uint8_t bytes[kMaxFrameBytes + 2];
    frame_check_s check;
    uint32_t words = 0;
    uint32_t got = 0;  // bytes of `bytes` the input held
};

// Where decoding stands in the stream. Positions are in bits of the stream the reader reads,
// counted from the queue's first byte since the stream was opened or moved.
struct cursor_s {
    int64_t sync_pos = 0;       // the current frame's sync word
    int64_t played_end = -1;    // the end of the last frame that gave a buffer; -1 before the first
    uint32_t played_words = 0;  // the size of that frame
    int64_t pending_buffers =
        0;                       // concealed buffers still to give before the frame at the reader, or the end
    bool frame_waiting = false;  // a frame's header is read and it is to be decoded next
    bool input_done = false;     // no frame follows the pending buffers
    bool from_start = false;     // the stream was opened, not moved: its first bytes are its start
    int64_t buffers_given = 0;
};

// The timeline by time stamps, counted from the first frame found with one since the stream
// was opened or moved.
struct timeline_s {
    bool base_set = false;
    int64_t base_pts = 0;
    int64_t base_index = 0;  // its buffer's place after the buffers given
    int64_t late_seen = 0;   // what the last stamped frame was late by, unconfirmed
    bool jump_seen = false;  // the last stamped frame was off the timeline, unconfirmed
    int64_t jump_pts = 0;
    int64_t jump_index = 0;
    int64_t owed = 0;  // buffers found missing by the stamps, to give before the next frame
};

// The open stream's state, one record per concern; opening resets them all, a move of the
// input (a seek) the cursor and the timeline.
const char *stream_name = "";
verification_s verification;
frame_s frame;
cursor_s cursor;
timeline_s timeline;

int16_t scratch_out[6 * kBlockSamples];  // a frame decoded only to see whether it parses
bool judging = false;                    // such a frame is being decoded: nobody observes it

}  // namespace

static void print_frame_counts()
{
    fprintf(stderr, "\nAC-3 frames: %u checked, %u failed their check, %u buffers concealed\n",
            g_frame_counts.checked, g_frame_counts.failed, g_frame_counts.concealed);
}

// The stream's position changed (opened, or its input moved): the frames read ahead and the
// timeline belong to the old one.
static void restart_cursor()
{
    cursor = cursor_s();
    timeline = timeline_s();
}

static void start_stream_state(const char *path)
{
    stream_name = path;
    verification = verification_s();
    restart_cursor();
    cursor.from_start = true;
    g_frame_counts = frame_counts_s();
    g_decoded_blocks = 0;
    conceal_start();
}

static uint32_t words_of(const uint8_t *frame)
{
    const unsigned fscod = frame[4] >> 6, frmsizecod = frame[4] & 63;
    return fscod < 3 && frmsizecod < 38 ? frmsizecod_table[frmsizecod][1 + fscod] : 0;
}

// Copies the frame at the reader (its sync word just read) and verifies its check words.
// False when its codes are reserved: no frame starts here.
static bool examine_frame()
{
    frame.bytes[0] = 0x0B;
    frame.bytes[1] = 0x77;
    if (bitstream_peek_bytes(bs, frame.bytes + 2, 3) < 3 || (frame.words = words_of(frame.bytes)) == 0)
        return false;
    // The frame and the next frame's sync word, when the input holds them.
    const uint32_t want = 2 * frame.words;
    frame.got = 2 + bitstream_peek_bytes(bs, frame.bytes + 2, want);
    frame.check = frame_check_s{true, true};
    if (verification.mode != VERIFY_OFF) {
        frame.check = check_frame(frame.bytes, frame.got < want ? frame.got : want, frame.words);
        g_frame_counts.checked++;
        g_frame_counts.failed += !(frame.check.first_ok && frame.check.second_ok);
    }
    return true;
}

// The next frame's sync word right after this frame.
static bool next_sync_follows()
{
    const uint32_t end = 2 * frame.words;
    return frame.got >= end + 2 && frame.bytes[end] == 0x0B && frame.bytes[end + 1] == 0x77;
}

static int decode_blocks(int16_t *out, uint32_t bit_limit);

// A frame that failed while verification is undecided is decoded, unplayed, to see whether it
// parses cleanly; enough of those, and no frame that passed, mean the stream has no check words.
static void judge_failed_frame()
{
    parse_syncinfo(&syncinfo, bs);
    bsi_s kept = bsi;
    bsi = bsi_blank;
    parse_bsi(&bsi, bs);
    audblk = audblk_blank;
    judging = true;
    const int blocks = decode_blocks(scratch_out, UINT32_MAX);
    judging = false;
    const bool clean = blocks == 6 && cbErrors == 0 && cbExpErrors == 0;
    // Its overlap and records are not a played frame's.
    conceal_drop_tail();
    bsi = kept;
    // In a stream damaged all through, some frames fail only in their mantissas and parse
    // cleanly, but rarely eight in a row.
    verification.clean_failures = clean ? verification.clean_failures + 1 : 0;
    if (verification.clean_failures == kCleanFailuresToSwitchOff) {
        verification.mode = VERIFY_OFF;
        fprintf(stderr, "%s: no frame has valid check words; they are not verified in this stream\n",
                stream_name);
    }
}

// The frames missing between the end of the last frame played and pos. A gap of more than
// kMaxGapBytes is no damage to a stream but a hole in the file or a stretch of something else:
// it counts as nothing.
static int64_t frames_missing_before(int64_t pos)
{
    if (cursor.played_end < 0 || cursor.played_words == 0)
        return 0;
    const int64_t frame_bits = 16 * int64_t(cursor.played_words);
    const int64_t gap = pos - cursor.played_end;
    if (gap <= frame_bits / 2 || gap > 8 * kMaxGapBytes)
        return 0;
    return (gap + frame_bits / 2) / frame_bits;
}

// How late a frame with time stamp pts, at buffer index by the bytes, is against a timeline
// on which the frame stamped from_pts is at from_index; in frames of 1536 samples, rounded.
static int64_t late_against(int64_t from_pts, int64_t from_index, int64_t pts, int64_t index, int64_t rate)
{
    const int64_t ticks = pts - from_pts;
    const int64_t span = ticks < 0 ? -ticks : ticks;
    const int64_t frames = (span * rate + 90000 * 768) / (90000 * 1536);
    return from_index + (ticks < 0 ? -frames : frames) - index;
}

// The frames missing before the frame at sync_pos (its header in frame_bytes) by its time
// stamp, when index is its buffer's place by the bytes. A frame that is not played counts too:
// in a stream damaged all through, few are. Never fewer than these: a stamp that is early
// counts nothing. Each verdict needs two stamps in a row that agree, so that a damaged stamp
// alone changes nothing: a lateness (packets were lost before the first of them, whose frames
// play early by as much), or a jump of more than kMaxGapBytes of frames (a new cell, a wrap of
// the clock), which starts the timeline again.
static int64_t frames_missing_by_time(int64_t index)
{
    int64_t pts;
    if (cursor.sync_pos % 8 != 0 || !g_ac3demuxQ.time_at(cursor.sync_pos / 8, &pts))
        return 0;
    const unsigned fscod = frame.bytes[4] >> 6;
    const int64_t rate = fscod == 0 ? 48000 : (fscod == 1 ? 44100 : 32000);
    const int64_t most = kMaxGapBytes / (2 * int64_t(frame.words));
    if (!timeline.base_set) {
        timeline.base_set = true;
        timeline.base_pts = pts;
        timeline.base_index = index;
        timeline.late_seen = 0;
        timeline.jump_seen = false;
        return 0;
    }
    int64_t late = late_against(timeline.base_pts, timeline.base_index, pts, index, rate);
    if (late <= -most || late > most) {
        const bool agrees =
            timeline.jump_seen &&
            std::abs(late_against(timeline.jump_pts, timeline.jump_index, pts, index, rate)) <= 1;
        timeline.jump_seen = !agrees;
        timeline.jump_pts = pts;
        timeline.jump_index = index;
        if (agrees) {
            timeline.base_pts = pts;
            timeline.base_index = index;
        }
        timeline.late_seen = 0;
        return 0;
    }
    timeline.jump_seen = false;
    const bool confirmed = late > 0 && late == timeline.late_seen;
    timeline.late_seen = late > 0 && !confirmed ? late : 0;
    return confirmed ? late : 0;
}

enum frame_search { FOUND_FRAME, FOUND_START, FOUND_NOTHING };

// Finds the next frame to decode and reads its header; counts the frames missing before it.
// With stop_at_start, also returns at the stream's first frame when it is damaged (FOUND_START:
// the stream is there, and its first frame to decode is still to be found). FOUND_NOTHING when
// the input has ended (the frames missing before the end are counted).
static frame_search next_frame_header(bool stop_at_start = false)
{
    for (;;) {
        const uint32_t since = bs->total_bits;  // bits read since the last sync word
        // The search for a stream's first frame gives up after a bounded span.
        const int64_t limit = stop_at_start ? 8 * kFirstFrameSpan - cursor.sync_pos - since : INT64_MAX;
        int64_t skipped = 0;
        const bool found = limit > 0 && search_sync(bs, &skipped, limit) && bs->input;
        cursor.sync_pos += int64_t(since) + skipped;
        if (!found) {
            if (input_stop_asked())
                return FOUND_NOTHING;
            if (stop_at_start &&
                ((bs->input && cursor.sync_pos >= 8 * kFirstFrameSpan) || input_span_exceeded()))
                fprintf(stderr, "%s: no AC-3 frame in its first %d MiB\n", stream_name,
                        int(kFirstFrameSpan >> 20));
            cursor.pending_buffers = frames_missing_before(cursor.sync_pos) + timeline.owed;
            timeline.owed = 0;
            return FOUND_NOTHING;
        }
        if (!examine_frame())
            continue;  // reserved codes: no frame here
        if (verification.mode == VERIFY_UNDECIDED && (frame.check.first_ok || frame.check.second_ok))
            verification.mode = VERIFY_ON;
        const bool first = cursor.played_end < 0 && (frame.check.first_ok || next_sync_follows());
        if (first) {
            // The stream's first frame, damaged or not: its timeline starts here, or at the
            // stream's start when what lies before it is whole frames of its size, on its grid:
            // frames whose sync words were damaged. Anything else there (a header, junk) is no
            // part of the stream.
            const bool on_grid = cursor.from_start && cursor.sync_pos % (16 * int64_t(frame.words)) == 0;
            cursor.played_end = on_grid ? 0 : cursor.sync_pos;
            cursor.played_words = frame.words;
        }
        if (!frame.check.first_ok) {
            // A frame judged has been read, whatever the verdict.
            const bool judged = verification.mode == VERIFY_UNDECIDED;
            if (judged)
                judge_failed_frame();
            if (verification.mode != VERIFY_OFF || judged) {
                timeline.owed += frames_missing_by_time(cursor.buffers_given + timeline.owed +
                                                        frames_missing_before(cursor.sync_pos));
                // No part of it can be trusted, its size included.
                if (first && stop_at_start)
                    return FOUND_START;
                continue;
            }
        }
        parse_syncinfo(&syncinfo, bs);
        bsi = bsi_blank;
        parse_bsi(&bsi, bs);
        cursor.pending_buffers = frames_missing_before(cursor.sync_pos) + timeline.owed;
        timeline.owed = 0;
        cursor.pending_buffers += frames_missing_by_time(cursor.buffers_given + cursor.pending_buffers);
        cursor.played_end = cursor.sync_pos + 16 * int64_t(frame.words);
        cursor.played_words = frame.words;
        return FOUND_FRAME;
    }
}

// The search for a stream's first frame, from the file's first bytes on, covers a bounded span.
struct first_frame_search {
    first_frame_search() { input_limit_span(kFirstFrameSpan); }
    ~first_frame_search() { input_limit_span(0); }
};

static stream_levels_s opened_levels;

stream_levels_s first_frame_levels() { return opened_levels; }

// Bit n of the frame's bytes (the sync word's first bit is bit 0).
static uint32_t frame_bits(uint32_t at, uint32_t n)
{
    uint32_t v = 0;
    for (uint32_t i = at; i < at + n; i++)
        v = v << 1 | (i / 8 < frame.got ? (frame.bytes[i / 8] >> (7 - i % 8) & 1u) : 0u);
    return v;
}

// From the header just parsed, and the first block's dynamic range flags, which follow the
// block switch and dither flags.
static void note_first_frame_levels()
{
    stream_levels_s l;
    l.known = true;
    l.bsid = bsi.bsid;
    l.acmod = bsi.acmod;
    l.dialnorm = bsi.dialnorm;
    l.dialnorm2 = bsi.acmod == 0 ? bsi.dialnorm2 : -1;
    l.compr = bsi.compre || (bsi.acmod == 0 && bsi.compr2e);
    uint32_t at = bs->total_bits + 2 * bsi.nfchans;
    const bool dynrnge = frame_bits(at, 1);
    bool dynrng2e = false;
    if (bsi.acmod == 0)
        dynrng2e = frame_bits(at + 1 + (dynrnge ? 8 : 0), 1);
    l.dynrng = dynrnge || dynrng2e;
    const xbsi_s x = alternate_bsi(&bsi);
    l.dmixmod = x.xbsi1e && x.dmixmod < 3 ? x.dmixmod : 0;
    opened_levels = l;
}

// Set by OpenAc3 alone; a static name, so that it can be read after the stream is closed.
static const char *container = nullptr;

const char *input_container() { return container; }

bool OpenAc3(const char *path)
{
    input_clear_stop();
    const first_frame_search bounded;
    close_stream();  // nothing from a stopped stream may reach this one

    const bool disc = dvd_path_names_disc(path);
    if (disc) {
        // A disc's title: one program stream over its cells.
        ps_source source;
        int64_t size = 0;
        std::string why;
        g_pInfile = dvd_open_title(path, &why, &source, &size);
        if (!g_pInfile) {
            fprintf(stderr, "OpenAc3() : %s: %s\n", path, why.c_str());
            return false;
        }
        demux_stream_source(&source, size);
    } else {
        dvd_forget();
        g_pInfile = fopen(path, "rb");
        if (!g_pInfile)
            return false;
        demux_stream_name(path);
    }
    // A raw stream is read 2 KiB at a time: through the default 4 KiB buffer, a read call
    // per two of them. The file is the only one open with this buffer: the last was closed.
    static char read_buffer[64 << 10];
    setvbuf(g_pInfile, read_buffer, _IOFBF, sizeof read_buffer);
    unsigned char head[kContainerHeadBytes];
    size_t n = fread(head, 1, sizeof head, g_pInfile);
    const bool seekable = fseek(g_pInfile, 0, SEEK_SET) == 0;
    // AC-3 in a WAV file or in S/PDIF bursts is read through its wrapping (only from a file
    // that can be repositioned: the wrapping is found from the file's head and size).
    const wrap_layout wrapped = !disc && seekable ? wrap_examine_stream(g_pInfile) : wrap_layout();
    if (wrapped.kind == WRAP_PCM_WAV) {
        fprintf(stderr, "OpenAc3() : %s: a WAV file of other audio than AC-3\n", path);
        close_stream(false);
        return false;
    }
    container = nullptr;
    g_fUseDemuxer = disc                        ? INPUT_PROGRAM_STREAM
                    : wrapped.kind == WRAP_NONE ? input_kind_of_head(head, n, path)
                                                : INPUT_RAW;
    if (g_fUseDemuxer > INPUT_PROGRAM_STREAM && !demux_ops_for(g_fUseDemuxer)) {
        fprintf(stderr, "OpenAc3() : %s: a container this build cannot read\n", path);
        g_fUseDemuxer = INPUT_RAW;
        close_stream(false);
        return false;
    }
    wrap_begin(wrapped);
    if (const demux_ops *ops = demux_ops_for(g_fUseDemuxer))
        container = ops->name();
    else
        container = disc                           ? "dvd"
                    : g_fUseDemuxer                ? "mpeg-ps"
                    : wrapped.kind == WRAP_WAV_AC3 ? "wav"
                    : wrapped.kind == WRAP_BURSTS  ? "iec61937"
                                                   : "ac3";
    if (wrap_active() && !wrap_seek(g_pInfile, 0)) {
        close_stream(false);
        return false;
    }
    if (!seekable) {
        // Not repositionable (a pipe): a raw stream goes on with the bytes already read.
        clearerr(g_pInfile);
        if (!g_fUseDemuxer && n)
            g_ac3demuxQ.push_data(head, int32_t(n));
    }

    bs = bitstream_open();
    if (!bs) {
        close_stream(false);
        return false;
    }
    imdct_init();

    bsi = bsi_blank;
    audblk = audblk_blank;
    decode_sanity_check_init();
    bsi_blank = bsi;
    audblk_blank = audblk;

    cbErrors = cbExpErrors = 0;
    // A stream decodes to the same samples every time it is opened, unless it goes on where
    // the last one ended (the next part of a title): then the parts decode as the whole.
    if (!demux_stream_joins_last())
        dither_restart();
    refresh_working_gains();
    refresh_listening();
    start_stream_state(path);

    const frame_search found = next_frame_header(true);
    if (found == FOUND_NOTHING) {
        close_stream(false);
        return false;
    }
    cursor.frame_waiting = found == FOUND_FRAME;
    opened_levels = stream_levels_s();
    if (cursor.frame_waiting)
        note_first_frame_levels();
    // The rates of the first frame, which may be a damaged one on the stream's frame grid.
    const unsigned fscod = frame.bytes[4] >> 6, frmsizecod = frame.bytes[4] & 63;
    BitRate = frmsizecod_table[frmsizecod][0];
    SampleRate = fscod == 0 ? 48000 : (fscod == 1 ? 44100 : 32000);
    return true;
}

void CloseAc3() { close_stream(); }

void Ac3InputMoved()
{
    if (!bs)
        return;
    // What was read ahead belongs to the old position, and the bytes up to the first frame
    // found at the new one are no gap in the stream. Positions count from the queue's first
    // byte again, where its time marks count from.
    g_ac3demuxQ.clear();
    bs->input = true;
    bitstream_load_word(bs);
    bs->total_bits = 0;
    restart_cursor();
}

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

// Decodes the blocks of the frame whose header was read, to out; stops at the first block
// whose bits do not end within bit_limit or that the sanity check abandons. Returns the blocks
// written.
static int decode_blocks(int16_t *out, uint32_t bit_limit)
{
    cbErrors = cbExpErrors = 0;
    stage_done(STAGE_OUTSIDE);
    int written = 0;
    for (u16 blk = 0; blk < 6; blk++) {
        parse_audblk(&bsi, &audblk, bs, blk);
        if (check_fails(STAGE_PARSE))
            break;
        cbExpErrors += exponent_unpack(&bsi, &audblk);
        if (check_fails(STAGE_EXPONENTS) || cbExpErrors > 2)
            break;
        bit_allocate(syncinfo.fscod, &bsi, &audblk, blk == 0);
        if (check_fails(STAGE_BIT_ALLOCATION))
            break;
        mantissa_unpack(&bsi, &audblk, bs);
        if (check_fails(STAGE_MANTISSAS) || bs->total_bits > bit_limit)
            break;
        // A block of three channels or more is folded to stereo on its coefficients; the
        // channels' own are made for the others, and for an observer.
        const bool observed = block_observer && !judging;
        fold_weights(&bsi, &stream_fold);
        const bool rows = !stream_fold.first || observed;
        if (rows)
            uncouple(&bsi, &audblk, &stream_coeffs);
        if (stream_fold.first) {
            stream_fold.gain = level_control_on() ? level_control_gain(&bsi, &audblk) : 1.0f;
            fold_coefficients(&bsi, &audblk, &stream_fold);
        }
        if (check_fails(STAGE_DECOUPLING))
            break;
        if (rows && bsi.acmod == 2)
            rematrix(&audblk, &stream_coeffs);
        stage_done(STAGE_REMATRIX);
        if (rows && level_control_on()) {
            apply_level_control(&bsi, &audblk, &stream_coeffs);
            stage_done(STAGE_LEVELS);
        }
        imdct(&bsi, &audblk, &stream_coeffs, &stream_fold, observed, &stream_samples);
        if (check_fails(STAGE_TRANSFORM))
            break;
        if (observed)
            block_observer(&stream_samples, &bsi, block_observer_user);
        stage_done(STAGE_OUTSIDE);
        downmix(&stream_samples, out, &bsi);
        stage_done(STAGE_DOWNMIX);
        out += kBlockSamples;
        written++;
        if (blk == 5) {
            parse_auxdata(&syncinfo, bs);
            stage_done(STAGE_PARSE);
        }
    }
    return written;
}

// Gives one concealed buffer.
static void conceal_buffer(char *out)
{
    conceal_blocks(reinterpret_cast<int16_t *>(out), 6);
    g_frame_counts.concealed++;
    g_decoded_blocks = 0;
}

int DecodeAc3(char *out)
{
    stage_done(STAGE_OUTSIDE);
    memset(&stream_coeffs, 0, sizeof stream_coeffs);
    if (ThePrefs.changed)
        refresh_working_gains();
    refresh_listening();
    if (!bs)
        return 2;

    if (cursor.pending_buffers == 0 && !cursor.frame_waiting && !cursor.input_done) {
        stage_done(STAGE_OUTSIDE);
        audblk = audblk_blank;
        const bool found = next_frame_header() == FOUND_FRAME;
        stage_done(STAGE_PARSE);
        cursor.frame_waiting = found;
        cursor.input_done = !found;
    }
    // Concealment is kept time between frames heard: a stream in which no frame decodes gives
    // nothing, not a stretch of concealed silence.
    if (cursor.input_done && cursor.buffers_given == 0)
        cursor.pending_buffers = 0;
    if (cursor.pending_buffers > 0) {
        cursor.pending_buffers--;
        cursor.buffers_given++;
        conceal_buffer(out);
        stage_done(STAGE_OUTSIDE);
        return 0;
    }
    if (cursor.input_done) {
        close_stream();
        stage_done(STAGE_OUTSIDE);
        return 2;
    }

    cursor.frame_waiting = false;
    cursor.buffers_given++;
    int16_t *pos = reinterpret_cast<int16_t *>(out);
    const uint32_t bit_limit = frame.check.second_ok ? UINT32_MAX : 8 * frame_first_part_bytes(frame.words);
    const int written = decode_blocks(pos, bit_limit);
    // Only the last decoded block's overlap and peak can be concealed after.
    if (written > 0)
        conceal_follow(pos + (written - 1) * kBlockSamples, &bsi);
    g_decoded_blocks = written;
    if (written < 6) {
        conceal_blocks(pos + written * kBlockSamples, 6 - written);
        g_frame_counts.concealed++;
        // What is left of the frame may hold sync words that are none.
        const uint32_t end = 16 * uint32_t(frame.words);
        if (bs->total_bits < end)
            bitstream_skip(bs, end - bs->total_bits);
    }
    stage_done(STAGE_OUTSIDE);
    return 0;
}
