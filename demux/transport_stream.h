// MPEG transport streams (188-byte packets) and M2TS (192: a time code, then the packet) as a
// source of AC-3 frames: the PES packets of one AC-3 elementary stream of the program maps,
// ATSC's (stream type 0x81) or DVB's (private data with the AC-3 descriptor), reassembled and
// appended to g_ac3demuxQ, time stamps marked on the frames they belong to.
#pragma once

struct demux_ops;

// The reader's calls, as demux_ops_for(INPUT_TRANSPORT_STREAM) gives them.
const demux_ops *transport_stream_ops();

// The file at path is a transport stream with an AC-3 track in its first mebibytes.
bool transport_stream_has_ac3(const char *path);
