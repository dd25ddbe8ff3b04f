// sorvil-play's own standard output and error. The plug-in prints its diagnostics on
// descriptor 2 (as it does inside the media player), so that one is pointed elsewhere: at
// standard error with -vv, through a filter with -v, else at /dev/null, the way a player decides what its
// user sees. The host writes its messages through a saved copy of it; standard output is its own.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

// The host's own standard output (--info lines, samples) and standard error (its messages).
extern FILE *g_out;
extern FILE *g_err;

// The output's first failure is reported; what fails after it follows from it.
extern bool g_outputFailed;

// A closed standard descriptor would be handed out by the next open or dup, and output meant
// for it would land in the samples. Returns whether standard output was closed.
bool occupy_closed_standard_descriptors();

// Whether path names the file fd writes (and, if so, what kind of file). Asked before fd 2 is
// pointed elsewhere: "/dev/stderr" then still leads to the real standard error.
bool names_file_of(const std::string &path, int fd, mode_t *type = nullptr);

// Reports the output's first failure (what: the output's name).
void output_failed(const std::string &what, int error);

// Flushes standard output's buffered text; false (reported) when it could not be written.
bool flush_standard_output();

// Saves a copy of fd 2 as g_err and points the descriptor at /dev/null (verbose 0), at a
// filter that passes on only what a user can act on (1), or at standard error (2 and more);
// g_out is standard output, with a buffer of several frames.
bool route_diagnostics(int verbose);
