// BNode and BNodeInfo over stat(2) and the "user.mime_type" extended attribute.

#include "platform/storage.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

namespace {

const char kMimeAttribute[] = "user.mime_type";

status_t from_errno(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR: return B_ENTRY_NOT_FOUND;
    case EACCES:
    case EPERM: return B_PERMISSION_DENIED;
    case ENOMEM: return B_NO_MEMORY;
    case ENAMETOOLONG:
    case EINVAL: return B_BAD_VALUE;
    default: return B_IO_ERROR;
    }
}

}  // namespace

status_t BNode::SetTo(const char *path)
{
    fPath.clear();
    if (!path || !*path)
        return fStatus = B_BAD_VALUE;
    // Only looks at the entry: opening it could block (a FIFO) or have side effects.
    struct stat st;
    if (stat(path, &st) != 0)
        return fStatus = from_errno(errno);
    fPath = path;
    return fStatus = B_OK;
}

status_t BNodeInfo::SetTo(BNode *node)
{
    fNode = (node && node->InitCheck() == B_OK) ? node : nullptr;
    return InitCheck();
}

status_t BNodeInfo::GetType(char *type) const
{
    if (!fNode)
        return B_NO_INIT;
    if (!type)
        return B_BAD_VALUE;
    char value[B_MIME_TYPE_LENGTH];
    ssize_t n = getxattr(fNode->Path(), kMimeAttribute, value, sizeof value - 1);
    if (n < 0) {
        // ENODATA: no type stored; ENOTSUP: the file system keeps no attributes;
        // ERANGE: longer than any valid type.
        if (errno == ENODATA || errno == ENOTSUP || errno == ERANGE)
            return B_ENTRY_NOT_FOUND;
        return from_errno(errno);
    }
    // Tools differ on whether the stored value carries a NUL; accept both.
    while (n > 0 && value[n - 1] == '\0')
        n--;
    if (n == 0)
        return B_ENTRY_NOT_FOUND;
    memcpy(type, value, size_t(n));
    type[n] = '\0';
    return B_OK;
}

status_t BNodeInfo::SetType(const char *type)
{
    if (!fNode)
        return B_NO_INIT;
    if (!type) {
        if (removexattr(fNode->Path(), kMimeAttribute) != 0 && errno != ENODATA)
            return from_errno(errno);
        return B_OK;
    }
    if (!BMimeType::IsValid(type))
        return B_BAD_VALUE;
    if (setxattr(fNode->Path(), kMimeAttribute, type, strlen(type), 0) != 0)
        return errno == ENOTSUP ? B_BAD_VALUE : from_errno(errno);
    return B_OK;
}
