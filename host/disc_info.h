// What sorvil-play shows and chooses of a DVD: its titles and chapters for --info, and the
// track that --alang picks by the languages the disc's IFO gives.
#pragma once

#include <cstdio>
#include <string>

#include "plugin/input_plugin.h"

// "titles=N", a "title=N length_ms=... chapters=... tracks=..." line per title, and a
// "chapter=N start_ms=..." line per chapter of the title playing; nothing for another file.
void print_titles(InputPlugin *plugin, FILE *out);

// The language of a track ("en"), empty when the disc gives none.
std::string track_language(InputPlugin *plugin, int index);

// The first track whose language is in the comma list (ISO 639-1 or 639-2 codes, in any
// case), in the list's order; -1 when none is.
int track_for_languages(InputPlugin *plugin, const std::string &languages);

// The chapter (1-based) that a position (ms from the title's start) lies in, 0 when the file
// has no chapters.
int chapter_at(InputPlugin *plugin, long ms);
