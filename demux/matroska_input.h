// Matroska and WebM files (.mkv, .mka, .webm) as a source of AC-3 frames: the blocks of one
// A_AC3 track, their lacing undone, go to g_ac3demuxQ with their time stamps as marks. The
// file's header, Info, Tracks and Cues are read with libebml and libmatroska; the clusters are
// walked here, a block at a time, without an allocation per block.
#pragma once

#include <cstdint>

struct demux_ops;

// The reader's calls, as demux_ops_for(INPUT_MATROSKA) gives them.
const demux_ops *matroska_input_ops();

// Whether the file at path is a Matroska or WebM file with an AC-3 track this reader plays.
bool matroska_file_has_ac3(const char *path);
