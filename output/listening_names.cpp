// The listening modes' names, apart from the controls' state: sorvil-play parses its options
// with them without a copy of that state.
#include <cstddef>
#include <cstring>

#include "output/listening.h"

namespace {

// Each table follows the order of its enum in listening.h, because a mode's value is its index:
// heavy is 2 and so is its name. A mode added or moved there needs the same change here.
const char *const kDrcNames[] = {"off", "line", "heavy"};
const char *const kFoldNames[] = {"design", "loro", "ltrt", "stream"};
const char *const kDualNames[] = {"both", "first", "second"};

template <typename Mode, size_t N>
const char *name_of(Mode m, const char *const (&names)[N])
{
    // A negative mode turns into a huge size_t, so the one comparison with N catches both ends: -1
    // and 3 both give names[0], the name of the default.
    const size_t i = size_t(int32_t(m));
    return i < N ? names[i] : names[0];
}

template <typename Mode, size_t N>
bool parse_of(const char *name, Mode *m, const char *const (&names)[N])
{
    for (size_t i = 0; name && i < N; i++)
        if (strcmp(name, names[i]) == 0) {
            *m = Mode(int32_t(i));
            return true;
        }
    return false;
}

}  // namespace

const char *mode_name(drc_mode m) { return name_of(m, kDrcNames); }
const char *mode_name(fold_down f) { return name_of(f, kFoldNames); }
const char *mode_name(dual_mono d) { return name_of(d, kDualNames); }
bool parse_mode(const char *name, drc_mode *m) { return parse_of(name, m, kDrcNames); }
bool parse_mode(const char *name, fold_down *f) { return parse_of(name, f, kFoldNames); }
bool parse_mode(const char *name, dual_mono *d) { return parse_of(name, d, kDualNames); }
