// The byte queue through which all input, raw or demultiplexed, reaches the AC-3 bit reader,
// and the routing that fills it from the input file.
#pragma once

#include <cstdint>
#include <cstdio>

// Supplies the queue's next bytes: writes them to area and stores their number in produced,
// or appends them itself (the program stream parser does, and returns their number). When its
// source has no more, it says so with end_input.
typedef int32_t (*autofill_handler_fn)(unsigned char *area, int32_t *produced);

class demux_buffer {
public:
    static constexpr int32_t kCapacity = 32768;
    static constexpr int32_t kAcceptLimit = 16384;  // appends accepted while queued() <= this
    static constexpr int32_t kAutofillOn = 1;
    static constexpr int32_t kAutofillOff = 2;

    demux_buffer();
    ~demux_buffer();
    demux_buffer(const demux_buffer &) = delete;
    demux_buffer &operator=(const demux_buffer &) = delete;

    int32_t push_data(const unsigned char *src, int32_t length);  // length, or -2 when refused
    int32_t pull_data(unsigned char *dst, int32_t request);       // the bytes supplied
    int32_t fill_queue(int32_t request);
    int32_t set_autofill_mode(int32_t mode);
    int32_t set_autofill_handler(autofill_handler_fn handler);
    // Drops the bytes of this value at the head of the queue, refilling it as they run out;
    // returns how many were dropped. Stops at the first other byte, at the end of the input,
    // when a stop is asked (input_stop_asked), or once about `most` are dropped.
    int64_t drop_leading(unsigned char value, int64_t most = INT64_MAX);
    int64_t drop_leading_zeros() { return drop_leading(0); }
    int32_t queued() const { return count; }
    // Copies the next n (up to kAcceptLimit) bytes to dst without taking them, filling the
    // queue first as far as the input allows; returns how many were copied.
    int32_t peek(unsigned char *dst, int32_t n);

    // Bytes appended since the queue was last cleared: the stream position of the next append.
    int64_t appended_bytes() const { return appended; }
    // Time marks: a frame that starts at stream position pos has the time stamp pts. The
    // reader asks for them as it reaches frames; the oldest gives way when the ring is full.
    static constexpr int32_t kMarks = 64;
    void mark_time(int64_t pos, int64_t pts);
    // The time stamp of the frame at pos, if marked; marks before pos are forgotten.
    bool time_at(int64_t pos, int64_t *pts);

    // Drops every queued byte, and forgets that an input ended: the queue is ready for the
    // next input.
    void clear();

    // The source has no more bytes (the program stream has ended, the file is read to its
    // end): no fill runs any more, and the bit reader takes no word after its current pull.
    // Bytes still queued stay pullable.
    void end_input();
    bool input_ended() const { return ended; }

    // Takes the next `bytes` without a copy: a pointer to them in the queue's storage, valid
    // until the next append. Null, with nothing taken, unless they are queued in one piece
    // and the queue is live (autofill on, input not ended); the caller then pulls through
    // my_fread, which handles every other case.
    const unsigned char *take_run(int32_t bytes)
    {
        if (!live || bytes > count || read_pos > kCapacity - bytes)
            return nullptr;
        const unsigned char *run = storage + read_pos;
        read_pos += bytes;
        if (read_pos == kCapacity)
            read_pos = 0;
        count -= bytes;
        return run;
    }

private:
    friend struct demux_buffer_probe;  // tests look inside

    void update_live() { live = autofill_mode == kAutofillOn && !ended; }

    unsigned char *scratch;  // the handler's area
    unsigned char *storage;  // the ring
    int32_t write_pos;
    int32_t read_pos;
    int32_t count;  // read_pos + count == write_pos, modulo kCapacity
    autofill_handler_fn autofill_handler;
    int32_t autofill_mode;
    bool ended;
    bool live;  // take_run may hand out bytes
    int64_t appended;
    struct time_mark {
        int64_t pos;
        int64_t pts;
    };
    time_mark marks[kMarks];
    int32_t mark_head;  // the oldest
    int32_t mark_count;
};

extern demux_buffer g_ac3demuxQ;

// A stop asked from another thread (the plug-in's Stop while its decode thread searches a long
// stretch without frames): the searches of the input give up as if it had ended. A stream's
// opening clears it.
void input_ask_stop();
void input_clear_stop();
bool input_stop_asked();
// While a stream's first frame is looked for, a search of the container gives up after this
// many bytes without audio (0: no limit).
void input_limit_span(int64_t bytes);
// True when a search that has passed this many bytes is to give up: a stop, or the span limit.
bool input_search_gives_up(int64_t bytes_passed);
bool input_span_exceeded();  // a search gave up at the span limit since it was set

// The input the queue is filled from: opened and closed by the decode driver alone (OpenAc3,
// and the close at the end or stop of the stream); the fill handlers only read it.
extern FILE *g_pInfile;
extern int32_t g_fUseDemuxer;  // 1 when the input is a program stream

// The standard block write and read on the queue, in whole items; the file is not used. The
// first read in the life of the image switches autofill on.
uint32_t s_fwrite(const void *src, uint32_t size, uint32_t n, FILE *file);
uint32_t my_fread(void *dst, uint32_t size, uint32_t n, FILE *file);

int32_t reset_autofillhandler();  // installs the handler for the current input's kind
int32_t my_autofillHandlerNoDemux(unsigned char *area, int32_t *produced);
int32_t my_autofillHandlerDemuxAC3(unsigned char *area, int32_t *produced);
int32_t my_autofillHandlerUnwrap(unsigned char *area, int32_t *produced);  // WAV, IEC 61937
