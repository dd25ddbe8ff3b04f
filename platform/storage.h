// Storage kit stand-in. A file's MIME type is its extended attribute "user.mime_type" (the
// freedesktop.org convention); BMimeType only describes a type, there is no type database.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/message.h"
#include "platform/support_defs.h"

constexpr int32 B_MIME_TYPE_LENGTH = 241;  // including the terminating NUL

class BNode {
public:
    BNode() : fStatus(B_NO_INIT) {}
    explicit BNode(const char *path) { SetTo(path); }

    status_t SetTo(const char *path);
    status_t InitCheck() const { return fStatus; }
    const char *Path() const { return fPath.c_str(); }

private:
    std::string fPath;
    status_t fStatus;
};

class BNodeInfo {
public:
    BNodeInfo() : fNode(nullptr) {}
    explicit BNodeInfo(BNode *node) : fNode(nullptr) { SetTo(node); }

    status_t SetTo(BNode *node);
    status_t InitCheck() const { return fNode ? B_OK : B_NO_INIT; }

    // type must hold B_MIME_TYPE_LENGTH bytes. B_ENTRY_NOT_FOUND when the file has no type.
    status_t GetType(char *type) const;
    status_t SetType(const char *type);

private:
    BNode *fNode;
};

// Header-only, like BMessage.
class BMimeType {
public:
    BMimeType() : fStatus(B_NO_INIT) {}
    explicit BMimeType(const char *type) : fStatus(B_NO_INIT) { SetTo(type); }

    status_t SetTo(const char *type)
    {
        Unset();
        if (!IsValid(type))
            return fStatus = B_BAD_VALUE;
        fType = type;
        return fStatus = B_OK;
    }

    void Unset()
    {
        fType.clear();
        fLongDescription.clear();
        fExtensions.clear();
        fStatus = B_NO_INIT;
    }

    status_t InitCheck() const { return fStatus; }
    bool IsValid() const { return fStatus == B_OK; }
    const char *Type() const { return fStatus == B_OK ? fType.c_str() : nullptr; }

    // "type" or "supertype/subtype": printable ASCII without spaces or the MIME separators,
    // at most one '/', no empty part, shorter than B_MIME_TYPE_LENGTH.
    static bool IsValid(const char *type)
    {
        if (!type || !*type || strlen(type) >= size_t(B_MIME_TYPE_LENGTH))
            return false;
        int slashes = 0;
        for (const char *p = type; *p; p++) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == '/') {
                if (++slashes > 1 || p == type || p[1] == '\0')
                    return false;
            } else if (c <= ' ' || c >= 0x7F || strchr("<>@,;:\"()[]?=\\", c)) {
                return false;
            }
        }
        return true;
    }

    // The strings stored under "extensions", without a leading '.'.
    status_t SetFileExtensions(const BMessage *extensions)
    {
        if (fStatus != B_OK)
            return B_NO_INIT;
        fExtensions.clear();
        if (!extensions)
            return B_OK;
        const char *ext;
        for (int32 i = 0; extensions->FindString("extensions", i, &ext) == B_OK; i++)
            fExtensions.emplace_back(ext[0] == '.' ? ext + 1 : ext);
        return B_OK;
    }

    status_t GetFileExtensions(BMessage *extensions) const
    {
        if (fStatus != B_OK)
            return B_NO_INIT;
        if (!extensions)
            return B_BAD_VALUE;
        extensions->MakeEmpty();
        for (const auto &ext : fExtensions)
            extensions->AddString("extensions", ext.c_str());
        return B_OK;
    }

    status_t SetLongDescription(const char *description)
    {
        if (fStatus != B_OK)
            return B_NO_INIT;
        if (!description)
            return B_BAD_VALUE;
        fLongDescription = description;
        return B_OK;
    }

    const char *LongDescription() const { return fLongDescription.c_str(); }

private:
    std::string fType;
    std::string fLongDescription;
    std::vector<std::string> fExtensions;
    status_t fStatus;
};
