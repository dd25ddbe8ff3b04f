// Program stream parser (MPEG-2 and MPEG-1 system streams): extracts one AC-3 substream of
// private stream 1, by default the lowest of 0x80..0x87 present.
#pragma once

#include <cstdint>
#include <cstdio>

// null file: reset, 0. Otherwise the bytes appended to g_ac3demuxQ in this call (> 0),
// -1 at the end of the stream (summary printed), -2 when the file is no program stream.
// The file is never closed here: it belongs to whoever opened it.
int32_t demux_ac3(FILE *file);

// The name of the file that the next stream is read from (null: none known). A title's VOB
// file joins its neighbours when m_allvobs is set: a stream read from VTS_nn_k.VOB ends with
// the rest of its last frame, taken from the start of VTS_nn_(k+1).VOB, and one read from a
// later part starts at its first frame, since the bytes before it end the previous part's.
// Played one after another, the parts give the frames of the whole title, each once.
void demux_stream_name(const char *path);
extern int32_t m_allvobs;
// The stream named last continues the one before it: that stream was the previous part and
// was read to its end, its last frame whole. Its decoder state then carries on.
bool demux_stream_joins_last();

// Packets of the stream opened last whose scrambling bits were set (an encrypted disc read
// without its keys): skipped, never decoded. Kept after the stream's close.
int64_t demux_scrambled_packets();

// The track delivered by the stream read last stopped well before the file's other audio did
// (a track gone from a recording): how much later the other audio's last time stamp comes than
// the track's, in 90 kHz ticks. False when it did not, or the stamps cannot tell.
bool demux_track_ended_early(int64_t *file_after);

struct ps_source;
// The stream opened next is no file of its own (a disc's title): its tracks and times are
// read through source, over size bytes. Null: through the file's descriptor (the default,
// again after every stream's close).
void demux_stream_source(const ps_source *source,
                         int64_t size);  // 1 (the default): title VOB files join; 0: each is read by itself

struct ps_track_info;

// The AC-3 tracks of the open stream, in substream order: those of its first mebibyte, and
// any met later. Safe to call from any thread.
int32_t demux_track_count();
bool demux_track_at(int32_t index, ps_track_info *out);
int32_t demux_selected_track();  // the index of the track delivered, -1 when none is known

// Chooses the track the walk delivers from now on (the caller restarts the walk at a frame
// start). The choice holds for the streams opened after it too (the same file opened again),
// until demux_default_track: then each stream plays its lowest substream. The track list
// stays readable after the stream is closed, until another is opened.
bool demux_select_track(int32_t index);
void demux_default_track();

// The length of the selected track in ms from the file's time stamps; 0 when unknown.
// bit_rate in kbit/s. *by_stamps (when given): whether the time stamps could be used, or the
// length is the file size over the packs' rate.
int32_t demux_length_ms(int32_t bit_rate, bool *by_stamps = nullptr);

// The pack at or before a time of the selected track (90 kHz ticks after its first time
// stamp), and the time of the first frame that starts in it (same units).
bool demux_find_time(int64_t ticks, int64_t *pos, int64_t *found);

// Restarts the walk of the stream's file at position pos (a pack start, or the next one after
// it), delivering from the first frame start of the selected track, also after the walk had
// reached the end. False when the stream cannot be repositioned (hexadecimal text, no file).
bool demux_restart_at(int64_t pos);
