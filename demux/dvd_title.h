// A DVD's titles, read with libdvdread: from a folder that holds VIDEO_TS, the VIDEO_TS folder,
// its VIDEO_TS.IFO or a VTS_nn_0.IFO, or an image of the disc. A title plays as one stream:
// the bytes of its cells in its program chain's order, across the VOB files they lie in.
// Only unscrambled discs can be read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct ps_source;

// An audio track as the title set's IFO lists it.
struct dvd_audio_track {
    int32_t substream;  // of private stream 1: 0x80 + n for AC-3; -1 for another coding
    char lang[3];       // ISO 639-1, "" when the IFO gives none
};

struct dvd_title_entry {
    int32_t number;  // the disc's title number, 1-based
    int32_t title_set;
    int32_t length_ms;
    std::vector<int32_t> chapter_ms;   // the start of each chapter
    std::vector<int64_t> chapter_pos;  // and its byte position in the title's stream
    std::vector<dvd_audio_track> tracks;
    int64_t missing_bytes;  // of its cells, past the end of the VOB files
};

// Whether a path names a disc: a folder holding VIDEO_TS (or VIDEO_TS itself, or a folder with
// VIDEO_TS.IFO in it), VIDEO_TS.IFO, VTS_nn_0.IFO, a file ending in ".iso" (names in any
// case), or a file that holds an ISO 9660 image.
bool dvd_path_names_disc(const char *path);

// The title played by the next dvd_open_title: 1-based, 0 for the longest; and the chapter
// to start at (1-based, 0 for the first). Holds until changed.
void dvd_request(int32_t title, int32_t chapter);

// Opens a title of the disc at path as a stream: a FILE whose bytes are its cells (from the
// first: the caller starts at the chapter asked for, at its chapter_pos), which
// the caller closes (closing it closes the disc), and the source (valid while the FILE is
// open) and size through which its tracks and times are scanned. Null, with the reason in
// *error, when the disc or the title cannot be read.
FILE *dvd_open_title(const char *path, std::string *error, ps_source *source, int64_t *size);

// What the disc opened last holds, readable from any thread until the next open: its titles
// and the one played (its index in the list, -1 when the last stream was no disc).
int32_t dvd_title_count();
bool dvd_title_at(int32_t index, dvd_title_entry *out);
int32_t dvd_playing_title();
int32_t dvd_playing_chapter();  // the index of the chapter asked to start at
int64_t dvd_playing_size();     // the bytes of the stream
// Why the last dvd_open_title failed; empty after one that did not.
std::string dvd_last_error();
// What the title playing lacks: its cells past the end of its VOB files, or a read that
// failed (an image cut short); empty when its data is whole, as far as it was read.
std::string dvd_data_problem();
// Forgets the last disc (a stream that is no disc is opened).
void dvd_forget();
