/*
 * Buffers the input in a 32 KiB ring between its source and the reader. A pull or peek that wants
 * more than is queued runs fill_queue, which calls the installed handler until the request is met
 * or a call adds nothing. The raw and unwrapping handlers write to a scratch area that fill_queue
 * then appends, while the program stream parser appends by itself. A handler that gets no more
 * bytes calls end_input, which stops further fills until clear. Autofill starts with the first
 * my_fread, and reset_autofillhandler has to run when the kind of input changes.
 */
#include "demux/demux_queue.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "demux/program_stream.h"
#include "demux/wrapped_input.h"

demux_buffer g_ac3demuxQ;

FILE *g_pInfile = nullptr;
int32_t g_fUseDemuxer = 0;

// Until the first my_fread has switched autofill on.
static bool first_read = true;

demux_buffer::demux_buffer()
    : scratch(nullptr),
      storage(nullptr),
      write_pos(0),
      read_pos(0),
      count(0),
      autofill_handler(nullptr),
      autofill_mode(kAutofillOff),
      ended(false),
      live(false),
      appended(0),
      mark_head(0),
      mark_count(0)
{
    // A failed allocation is only reported here. push_data then refuses on a null storage, and the
    // file handlers read nothing into a null area and end the input.
    storage = static_cast<unsigned char *>(malloc(kCapacity));
    scratch = static_cast<unsigned char *>(malloc(kCapacity));
    if (!storage || !scratch)
        fprintf(stderr, "\ndemux_buffer::demux_buffer() could not allocate memory");
}

demux_buffer::~demux_buffer()
{
    free(storage);
    free(scratch);
    storage = scratch = nullptr;
}

// The handler and the autofill mode survive. Marks hold positions counted by appended, so both
// must be reset together.
void demux_buffer::clear()
{
    write_pos = read_pos = count = 0;
    ended = false;
    update_live();
    appended = 0;
    mark_head = mark_count = 0;
}

void demux_buffer::mark_time(int64_t pos, int64_t pts)
{
    if (mark_count == kMarks) {
        mark_head = (mark_head + 1) % kMarks;
        mark_count--;
    }
    // The slot wraps round the ring: with the head at 60 and 10 marks held, the new one goes to
    // slot 6.
    marks[(mark_head + mark_count) % kMarks] = time_mark{pos, pts};
    mark_count++;
}

bool demux_buffer::time_at(int64_t pos, int64_t *pts)
{
    // This relies on marks being added in ascending position. With marks at 0, 1536 and 3072,
    // asking for 1536 drops the first, returns the second and keeps the third. A mark is used up
    // when found, so asking again for the same position gives false.
    while (mark_count > 0 && marks[mark_head].pos <= pos) {
        const time_mark m = marks[mark_head];
        mark_head = (mark_head + 1) % kMarks;
        mark_count--;
        if (m.pos == pos) {
            *pts = m.pts;
            return true;
        }
    }
    return false;
}

void demux_buffer::end_input()
{
    ended = true;
    update_live();
}

static std::atomic<bool> stop_asked(false);

void input_ask_stop() { stop_asked.store(true, std::memory_order_relaxed); }
void input_clear_stop() { stop_asked.store(false, std::memory_order_relaxed); }
bool input_stop_asked() { return stop_asked.load(std::memory_order_relaxed); }

static int64_t span_limit = 0;
static bool span_exceeded = false;

void input_limit_span(int64_t bytes)
{
    span_limit = bytes;
    span_exceeded = false;
}

bool input_span_exceeded() { return span_exceeded; }

// Once the span limit is passed the answer stays true, even for a smaller count, until
// input_limit_span is called again.
bool input_search_gives_up(int64_t bytes_passed)
{
    if (span_limit > 0 && bytes_passed > span_limit)
        span_exceeded = true;
    return input_stop_asked() || span_exceeded;
}

// The length of the run of value at the head of p[0..n), eight bytes at a time.
static int32_t run_of(const unsigned char *p, int32_t n, unsigned char value)
{
    // The multiplication repeats the byte in all eight places, so 0x0B becomes 0x0B0B0B0B0B0B0B0B
    // and byte order does not matter.
    const uint64_t pattern = 0x0101010101010101ull * value;
    int32_t i = 0;
    for (uint64_t w; i + 8 <= n; i += 8) {
        memcpy(&w, p + i, 8);
        if (w != pattern)
            break;
    }
    // Finds the exact end inside the word that differed, and covers the last bytes when fewer than
    // eight are left.
    while (i < n && p[i] == value)
        i++;
    return i;
}

int64_t demux_buffer::drop_leading(unsigned char value, int64_t most)
{
    int64_t dropped = 0;
    for (;;) {
        while (count > 0) {
            // Only the piece up to the end of the storage is contiguous; the outer loop takes the
            // wrapped part next.
            int32_t run = kCapacity - read_pos < count ? kCapacity - read_pos : count;
            const int32_t n = run_of(storage + read_pos, run, value);
            read_pos = (read_pos + n) % kCapacity;
            count -= n;
            dropped += n;
            if (n < run)
                return dropped;
        }
        // Tested only when the queue is empty, so the number dropped can exceed most by what was
        // queued.
        if (autofill_mode != kAutofillOn || ended || input_stop_asked() || dropped >= most)
            return dropped;
        fill_queue(kAcceptLimit);
        if (count == 0)
            return dropped;
    }
}

int32_t demux_buffer::push_data(const unsigned char *src, int32_t length)
{
    // With at most 16384 bytes queued and at most 16384 added, the total cannot pass the capacity
    // of 32768, so no unread byte is overwritten.
    if (count > kAcceptLimit || !storage || length < 0 || length > kAcceptLimit)
        return -2;
    int32_t done = 0;
    int32_t room = kCapacity - write_pos;
    // An append across the end is split: at write_pos 32000, 2048 bytes go in as 768 at the end
    // and 1280 at the start.
    if (length > room) {
        memcpy(storage + write_pos, src, room);
        count += room;
        write_pos = 0;
        done = room;
    }
    int32_t rest = length - done;
    memcpy(storage + write_pos, src + done, rest);
    count += rest;
    write_pos += rest;
    if (write_pos == kCapacity)
        write_pos = 0;
    appended += length;
    return length;
}

int32_t demux_buffer::pull_data(unsigned char *dst, int32_t request)
{
    if (request > count) {
        if (autofill_mode == kAutofillOn)
            fill_queue(request);
        else
            fprintf(stderr, "\ndemux_buffer::pull_data() : no more data, no autofill ");
    }
    int32_t n = request < count ? request : count;
    if (n > 0) {  // an empty queue may have no storage at all (its allocation failed)
        int32_t first = kCapacity - read_pos;
        if (first > n)
            first = n;
        memcpy(dst, storage + read_pos, first);
        memcpy(dst + first, storage, n - first);
        read_pos = (read_pos + n) % kCapacity;
        count -= n;
    }
    if (n < request)
        fprintf(stderr, "\ndemux_buffer::pull_data() request was %ld, could only supply %ld\n", (long)request,
                (long)n);
    return n;
}

int32_t demux_buffer::peek(unsigned char *dst, int32_t n)
{
    // push_data refuses once more than kAcceptLimit bytes are queued, so a fill towards a larger
    // number could not be completed.
    if (n > kAcceptLimit)
        n = kAcceptLimit;
    if (n > count && autofill_mode == kAutofillOn)
        fill_queue(n);
    if (n > count)
        n = count;
    if (n > 0) {
        int32_t first = kCapacity - read_pos;
        if (first > n)
            first = n;
        memcpy(dst, storage + read_pos, first);
        memcpy(dst + first, storage, n - first);
    }
    return n < 0 ? 0 : n;
}

int32_t demux_buffer::fill_queue(int32_t request)
{
    if (!autofill_handler) {
        // A fill without a handler is a wiring fault; report it and supply what is queued.
        fprintf(stderr, "\ndemux_buffer::fill_queue() : ");
        fprintf(stderr, "(*autofill_handler)() not valid!");
        return 0;
    }
    if (count >= request || ended)
        return 0;
    int32_t produced = 0;
    for (;;) {
        int32_t before = count;
        produced = 0;
        int32_t pushrc = autofill_handler(scratch, &produced);
        if (pushrc > kCapacity - count) {
            fprintf(stderr, "\ndemux_buffer::fill_queue() : ");
            fprintf(stderr, "too much data! (pushrc=%d)", pushrc);
            return 0;
        }
        // A positive produced means the bytes are still in scratch. The parser leaves it at 0
        // because its bytes are already queued, and pushing here would add them twice.
        if (produced > 0)
            pushrc = push_data(scratch, produced);
        else if (pushrc < 0)
            pushrc = -1;
        // An unchanged count means the handler made no progress; without this test the loop would
        // spin at the end of the input.
        if (count >= request || pushrc == -2 || pushrc == -1 || count == before)
            break;
    }
    return 0;
}

int32_t demux_buffer::set_autofill_mode(int32_t mode)
{
    if (mode != 1 && mode != 2) {
        fprintf(stderr, "\ndemux_buffer::set_autofill_mode(%d) invalid mode!", mode);
        return 0;
    }
    autofill_mode = mode;
    update_live();
    return mode;
}

int32_t demux_buffer::set_autofill_handler(autofill_handler_fn handler)
{
    if (!handler) {
        fprintf(stderr, "\ndemux_buffer::set_autofill_handler() : nullptr !");
        return 0;
    }
    autofill_handler = handler;
    return 0;
}

uint32_t s_fwrite(const void *src, uint32_t size, uint32_t n, FILE *)
{
    if (size == 0)
        return 0;
    // In 32 bits, 65536 items of 65536 bytes would multiply to 0 and pass the limit test.
    uint64_t bytes = uint64_t(size) * n;
    if (bytes > uint64_t(demux_buffer::kAcceptLimit))
        return 0;
    int32_t rc = g_ac3demuxQ.push_data(static_cast<const unsigned char *>(src), int32_t(bytes));
    if (rc < 0)
        return 0;
    return uint32_t(rc) / size;
}

static autofill_handler_fn handler_for_input()
{
    if (g_fUseDemuxer)
        return my_autofillHandlerDemuxAC3;
    return wrap_active() ? my_autofillHandlerUnwrap : my_autofillHandlerNoDemux;
}

uint32_t my_fread(void *dst, uint32_t size, uint32_t n, FILE *)
{
    // This happens once per process, so a later input of another kind gets its handler through
    // reset_autofillhandler.
    if (first_read) {
        first_read = false;
        g_ac3demuxQ.set_autofill_handler(handler_for_input());
        g_ac3demuxQ.set_autofill_mode(demux_buffer::kAutofillOn);
    }
    if (size == 0)
        return 0;
    uint64_t bytes = uint64_t(size) * n;
    if (bytes > uint64_t(demux_buffer::kCapacity))
        return 0;
    int32_t got = g_ac3demuxQ.pull_data(static_cast<unsigned char *>(dst), int32_t(bytes));
    if (got < 0)
        return 0;
    return uint32_t(got) / size;
}

int32_t reset_autofillhandler()
{
    g_ac3demuxQ.set_autofill_handler(handler_for_input());
    return 0;
}

int32_t my_autofillHandlerNoDemux(unsigned char *area, int32_t *produced)
{
    // Without a file, produced keeps the 0 that fill_queue set, and the input counts as ended.
    if (area && g_pInfile)
        *produced = int32_t(fread(area, 1, 2048, g_pInfile));
    if (*produced <= 0)
        g_ac3demuxQ.end_input();
    return 0;
}

int32_t my_autofillHandlerUnwrap(unsigned char *area, int32_t *produced)
{
    if (area && g_pInfile)
        *produced = wrap_read(g_pInfile, area, 2048);
    if (*produced <= 0)
        g_ac3demuxQ.end_input();
    return 0;
}

int32_t my_autofillHandlerDemuxAC3(unsigned char *area, int32_t *produced)
{
    (void)area;
    *produced = 0;
    const int32_t rc = g_pInfile ? demux_ac3(g_pInfile) : 0;
    if (rc > 0)
        return rc;
    // The stream has ended (or was refused): no fill calls the parser again until the queue is
    // cleared for a new position or stream. The file stays open: it is the driver's.
    g_ac3demuxQ.end_input();
    return 0;
}
