// The listener's controls of level and fold-down: dynamic range, dialogue level, the stereo
// fold-down and the choice of a dual-mono programme's channels. The defaults are the plain
// decode: no gain from the stream's words, the decoder's own fold-down, both channels of 1+1.
#pragma once

#include <cstdint>

enum class drc_mode : int32_t {
    off,    // the stream's dynamic range words are not applied
    line,   // dynrng per block, its cuts and boosts scaled by drc_cut and drc_boost
    heavy,  // compr where the frame carries it (small speakers, night listening), dynrng elsewhere
};

enum class fold_down : int32_t {
    design,  // the decoder's own matrix fold-down, with its reading of cmixlev and surmixlev
    loro,    // the standard's Lo/Ro (stereo), from cmixlev and surmixlev
    ltrt,    // the standard's Lt/Rt (matrix-surround compatible)
    stream,  // what the stream prefers (alternate bit stream syntax), Lo/Ro from its levels else
};

enum class dual_mono : int32_t {
    both,    // first channel left, second right
    first,   // the first channel on both sides
    second,  // the second channel on both sides
};

struct listening_s {
    drc_mode drc = drc_mode::off;
    int32_t drc_cut = 100;    // percent of the stream's cuts applied in line mode, 0..100
    int32_t drc_boost = 100;  // percent of its boosts, 0..100
    // 0: off; otherwise the level in dBFS dialogue is brought to from dialnorm, -31..-1.
    int32_t dialogue_level = 0;
    fold_down fold = fold_down::design;
    dual_mono dual = dual_mono::both;
};

// The controls of a record, by name, for a change of some of them.
enum listening_field : unsigned {
    kListenDrc = 1u << 0,
    kListenDrcCut = 1u << 1,
    kListenDrcBoost = 1u << 2,
    kListenDialogue = 1u << 3,
    kListenFold = 1u << 4,
    kListenDual = 1u << 5,
};

// base with the fields named in fields taken from given.
inline listening_s listening_with(listening_s base, const listening_s &given, unsigned fields)
{
    if (fields & kListenDrc)
        base.drc = given.drc;
    if (fields & kListenDrcCut)
        base.drc_cut = given.drc_cut;
    if (fields & kListenDrcBoost)
        base.drc_boost = given.drc_boost;
    if (fields & kListenDialogue)
        base.dialogue_level = given.dialogue_level;
    if (fields & kListenFold)
        base.fold = given.fold;
    if (fields & kListenDual)
        base.dual = given.dual;
    return base;
}

constexpr int32_t kDialogueLevelLowest = -31;
constexpr int32_t kDialogueLevelHighest = -1;

// The record with every field brought into its range: an unknown mode reads as the default,
// a scale or level outside its range as the nearest end (a level above -1 as off).
listening_s listening_in_range(const listening_s &wanted);

// Any thread: the controls the decoder applies from its next frame on.
void set_listening(const listening_s &wanted);
// What was last set (in range).
listening_s listening_setting();

// The names of the modes, as options and the status line spell them: "off" "line" "heavy",
// "design" "loro" "ltrt" "stream", "both" "first" "second". Parsing takes exactly these and
// gives false, leaving the mode as it was, for anything else.
const char *mode_name(drc_mode m);
const char *mode_name(fold_down f);
const char *mode_name(dual_mono d);
bool parse_mode(const char *name, drc_mode *m);
bool parse_mode(const char *name, fold_down *f);
bool parse_mode(const char *name, dual_mono *d);

// The decode thread's copy, read by the level control and the fold-down.
const listening_s &listening_in_use();
// Decode thread: takes up a change made since the last call. Called once per frame.
void refresh_listening();
