// Application kit stand-in: a message with a 32-bit code and named string and int32 fields.
// Header-only, so that sorvil-play can hand one to the plug-in without the platform library.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/support_defs.h"

class BMessage {
public:
    BMessage() : what(0) {}
    explicit BMessage(uint32 code) : what(code) {}

    status_t AddString(const char *name, const char *string)
    {
        if (!name || !string)
            return B_BAD_VALUE;
        fStrings.emplace_back(name, string);
        return B_OK;
    }

    // The index counts the values stored under this name, in the order they were added.
    status_t FindString(const char *name, int32 index, const char **string) const
    {
        if (!name || !string)
            return B_BAD_VALUE;
        for (const auto &field : fStrings) {
            if (field.first == name && index-- == 0) {
                *string = field.second.c_str();
                return B_OK;
            }
        }
        return B_NAME_NOT_FOUND;
    }

    status_t FindString(const char *name, const char **string) const { return FindString(name, 0, string); }

    status_t AddInt32(const char *name, int32 value)
    {
        if (!name)
            return B_BAD_VALUE;
        fInt32s.emplace_back(name, value);
        return B_OK;
    }

    status_t FindInt32(const char *name, int32 index, int32 *value) const
    {
        if (!name || !value)
            return B_BAD_VALUE;
        for (const auto &field : fInt32s) {
            if (field.first == name && index-- == 0) {
                *value = field.second;
                return B_OK;
            }
        }
        return B_NAME_NOT_FOUND;
    }

    status_t FindInt32(const char *name, int32 *value) const { return FindInt32(name, 0, value); }

    void MakeEmpty()
    {
        fStrings.clear();
        fInt32s.clear();
    }

    uint32 what;

private:
    std::vector<std::pair<std::string, std::string>> fStrings;
    std::vector<std::pair<std::string, int32>> fInt32s;
};
