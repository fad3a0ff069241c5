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
constexpr const char* default_acl = "system.posix_acl_default";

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

// A new file's access list, as the kernel derives it from its folder's
// default list for a file made with `mode`: each class limited to the
// mode's bits, the group class through the mask where there is one.
std::string acl_for_new_file(std::string acl, mode_t mode)
{
    constexpr std::size_t header = 4;
    constexpr std::size_t entry = 8;
    constexpr unsigned user_obj = 0x01;
    constexpr unsigned group_obj = 0x04;
    constexpr unsigned mask = 0x10;
    constexpr unsigned other = 0x20;
    const auto tag_at = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(acl[at])) |
               (static_cast<unsigned>(static_cast<unsigned char>(acl[at + 1])) << 8U);
    };
    const auto limit = [&](std::size_t at, unsigned bits) {
        acl[at + 2] = static_cast<char>(static_cast<unsigned char>(acl[at + 2]) & bits);
        acl[at + 3] = '\0';
    };
    std::size_t group_at = 0;
    std::size_t mask_at = 0;
    for (std::size_t at = header; at + entry <= acl.size(); at += entry) {
        switch (tag_at(at)) {
        case user_obj:
            limit(at, (mode >> 6U) & 7U);
            break;
        case group_obj:
            group_at = at;
            break;
        case mask:
            mask_at = at;
            break;
        case other:
            limit(at, mode & 7U);
            break;
        default:
            break;
        }
    }
    if (mask_at != 0 || group_at != 0) {
        limit(mask_at != 0 ? mask_at : group_at, (mode >> 3U) & 7U);
    }
    return acl;
}
#endif

// What a shell's `>` would give a new file here, for a file that had to be
// made under a temporary name, closed to others.
bool set_new_file_permissions([[maybe_unused]] const place& p, int fd)
{
#if ZARVIK_LINUX
    attribute acl = attribute_of([&](char* into, std::size_t size) {
        return sys::calls.fgetxattr(p.folder, default_acl, into, size);
    });
    if (!acl.value && acl.error == EBADF) {
        // A folder opened for search alone answers through its path.
        const std::string path = descriptor_path(p.folder);
        acl = attribute_of(
            [&](char* into, std::size_t size) { return getxattr(path.c_str(), default_acl, into, size); });
    }
    if (acl.value && !acl.value->empty()) {
        const std::string access = acl_for_new_file(*acl.value, 0666);
        return sys::calls.fsetxattr(fd, access_acl, access.data(), access.size(), 0) == 0;
    }
#endif
    const mode_t mask = umask(0);
    static_cast<void>(umask(mask));
    return sys::calls.fchmod(fd, 0666 & ~mask) == 0;
}

} // namespace

step carry_permissions(place& p, file made)
{
    if (p.existing < 0) {
        return p.unnamed || set_new_file_permissions(p, made) ? step::done : step::failed;
    }
    const struct stat& old = p.existing_status;
    // A new file that cannot have the old owner and group would shut the
    // old owner out, or open it to another group: the old file takes the
    // bytes instead, and keeps its own.
    if (sys::calls.fchown(made, old.st_uid, old.st_gid) != 0) {
        return step::refused;
    }
#if ZARVIK_LINUX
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
#endif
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
}

} // namespace cli::platform
