#include "demux/title_files.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>

namespace {

const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool same_letters(const char *s, const char *upper, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (toupper(static_cast<unsigned char>(s[i])) != upper[i])
            return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool title_vob_part(const char *path, int *title_set, int *part)
{
    // VTS_nn_k.VOB
    const char *name = base_name(path);
    if (strlen(name) != 12 || !same_letters(name, "VTS_", 4) || !is_digit(name[4]) || !is_digit(name[5]) ||
        name[6] != '_' || !is_digit(name[7]) || !same_letters(name + 8, ".VOB", 4))
        return false;
    const int set = (name[4] - '0') * 10 + (name[5] - '0');
    const int k = name[7] - '0';
    if (set < 1 || k < 1)
        return false;
    *title_set = set;
    *part = k;
    return true;
}

std::string title_vob_neighbour(const char *path, int delta)
{
    int set = 0, part = 0;
    if (!title_vob_part(path, &set, &part) || part + delta < 1 || part + delta > 9)
        return std::string();
    std::string other(path);
    other[other.size() - 5] = char('0' + part + delta);
    struct stat st;
    if (stat(other.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    return other;
}
