// The files of a DVD title set as a disc names them: VTS_nn_0.IFO, and the title's video
// objects VTS_nn_1.VOB to VTS_nn_9.VOB, which an authoring tool cuts at a size, wherever that
// falls, so that a frame may begin in one file and end in the next.
#pragma once

#include <string>

// The title set (1..99) and part (1..9) of a title VOB file's name, in any case; false for
// another name (VIDEO_TS.VOB and VTS_nn_0.VOB, the menus, are not parts of a title).
bool title_vob_part(const char *path, int *title_set, int *part);

// The path of the part `delta` away from a title VOB file, in the same folder and the same
// case; empty when there is no such part or no such file.
std::string title_vob_neighbour(const char *path, int delta);
