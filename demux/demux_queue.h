// The byte queue through which all input, raw or demultiplexed, reaches the AC-3 bit reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

typedef int32_t (*autofill_handler_fn)(unsigned char *area, int32_t *produced);

class demux_buffer {
public:
    static constexpr int32_t kCapacity = 32768;
    static constexpr int32_t kAcceptLimit = 16384;  // appends accepted while count <= this

    demux_buffer();
    ~demux_buffer();

    int32_t push_data(const unsigned char *src, int32_t length);
    int32_t pull_data(unsigned char *dst, int32_t request);
    int32_t fill_queue(int32_t request);
    int32_t set_autofill_mode(int32_t mode);
    int32_t set_autofill_handler(autofill_handler_fn handler);
    void clear();  // drops every queued byte
    // Drops the zero bytes at the head of the queue, refilling it as they run out; returns
    // how many were dropped. Stops at the first other byte or at the end of the input.
    int64_t drop_leading_zeros();
    int32_t queued() const { return count; }
    // pull_data(dst, 4) when four bytes are queued in one piece, without the call; false
    // (nothing taken) in every other case, which pull_data must handle.
    bool take_word(unsigned char *dst)
    {
        if (count < 4 || read_pos > kCapacity - 4)
            return false;
        memcpy(dst, storage + read_pos, 4);
        read_pos += 4;
        if (read_pos == kCapacity)
            read_pos = 0;
        count -= 4;
        return true;
    }

    unsigned char *scratch;
    unsigned char *storage;
    int32_t write_pos;
    int32_t read_pos;
    int32_t count;
    autofill_handler_fn autofill_handler;
    int32_t autofill_mode;  // 1 on, 2 off
};

extern demux_buffer g_ac3demuxQ;

uint32_t s_fwrite(const void *src, uint32_t size, uint32_t n, FILE *file);
uint32_t my_fread(void *dst, uint32_t size, uint32_t n, FILE *file);

extern bool demux_first_read;  // until the first my_fread has switched autofill on

// my_fread(dst, 4, 1, file), with the common case (the word queued in one piece) inline.
inline uint32_t my_fread_word(unsigned char *dst, FILE *file)
{
    if (!demux_first_read && g_ac3demuxQ.take_word(dst))
        return 1;
    return my_fread(dst, 4, 1, file);
}
int32_t reset_autofillhandler();
int32_t my_autofillHandlerNoDemux(unsigned char *area, int32_t *produced);
int32_t my_autofillHandlerDemuxAC3(unsigned char *area, int32_t *produced);
