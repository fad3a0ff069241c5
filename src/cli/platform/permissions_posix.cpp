#include "cli/platform/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if ZARVIK_LINUX
#include <sys/xattr.h>
#endif

#include <optional>
#include <string>
#include <utility>

namespace cli::platform {
namespace {

#if ZARVIK_LINUX
constexpr const char* access_acl = "system.posix_acl_access";

// An extended attribute, or nothing, with the reason: ENODATA where the
// file has none.
struct attribute {
    std::optional<std::string> value;
    int error = 0;
};

attribute attribute_of(auto get)
{
    std::string value(1024, '\0');
    for (;;) {
        const ssize_t got = get(value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return {std::move(value), 0};
        }
        if (errno != ERANGE || value.size() > (std::size_t{1} << 20U)) {
            return {std::nullopt, errno};
        }
        value.resize(value.size() * 2);
    }
}
#endif

} // namespace

step carry_permissions(place& p, file made)
{
    if (!p.stands.present) {
        // Made with the permissions that the file system gives a new file.
        return step::done;
    }
#if !ZARVIK_LINUX
    // Where the old file's access list cannot be read, it cannot be carried
    // either: the old file takes the bytes instead, and keeps its own.
    static_cast<void>(made);
    return step::refused;
#else
    const struct stat& old = p.existing_status;
    // A new file that cannot have the old owner and group would shut the
    // old owner out, or open it to another group: the old file takes the
    // bytes instead, and keeps its own.
    if (sys::calls.fchown(made, old.st_uid, old.st_gid) != 0) {
        return step::refused;
    }
    // The old file's access list, or none: not one that the new file took
    // from its folder.
    const attribute acl = attribute_of([&](char* into, std::size_t size) {
        return sys::calls.fgetxattr(p.existing, access_acl, into, size);
    });
    if (acl.value) {
        if (sys::calls.fsetxattr(made, access_acl, acl.value->data(), acl.value->size(), 0) != 0) {
            return step::failed;
        }
    } else if (acl.error == ENODATA && sys::calls.fremovexattr(made, access_acl) != 0 && errno != ENODATA) {
        return step::failed;
    }
    if (sys::calls.fchmod(made, old.st_mode & 07777) != 0) {
        return step::failed;
    }
    // The set-user-id and set-group-id bits stay only where a write would
    // leave them: the kernel drops them on a change of the file's size by
    // a caller without CAP_FSETID, and so it decides here too.
    struct stat now {};
    return (old.st_mode & (S_ISUID | S_ISGID)) == 0 ||
                   (sys::calls.fstat(made, &now) == 0 && sys::calls.ftruncate(made, now.st_size) == 0)
               ? step::done
               : step::failed;
#endif
}

} // namespace cli::platform
