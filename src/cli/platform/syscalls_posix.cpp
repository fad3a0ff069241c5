#include "cli/platform/syscalls_posix.hpp"

#include "cli/platform/posix.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if ZARVIK_LINUX
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdio>

namespace cli::platform::sys {
namespace {

#if !ZARVIK_LINUX
ssize_t no_fgetxattr(int, const char*, void*, std::size_t)
{
    errno = ENOTSUP;
    return -1;
}
int no_fsetxattr(int, const char*, const void*, std::size_t, int)
{
    errno = ENOTSUP;
    return -1;
}
int no_fremovexattr(int, const char*)
{
    errno = ENOTSUP;
    return -1;
}
#endif

// The mount through which a name reaches its file, where the system tells
// (Linux, from 5.8).
int mount_id_of([[maybe_unused]] int folder, [[maybe_unused]] const char* name, [[maybe_unused]] int flags,
                [[maybe_unused]] std::uint64_t* id)
{
#if ZARVIK_LINUX && defined(STATX_MNT_ID)
    struct statx sx {};
    if (::statx(folder, name, flags | AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) != 0) {
        return -1;
    }
    if ((sx.stx_mask & STATX_MNT_ID) != 0) {
        *id = sx.stx_mnt_id;
        return 0;
    }
#endif
    errno = ENOSYS;
    return -1;
}

int keeps_names_of([[maybe_unused]] int folder, bool* kept)
{
    *kept = false;
#if ZARVIK_LINUX && defined(STATX_ATTR_APPEND)
    struct statx sx {};
    if (::statx(folder, "", AT_EMPTY_PATH, STATX_MODE, &sx) != 0) {
        return -1;
    }
    *kept = (sx.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
#endif
    return 0;
}

int renameat2_of(int from_folder, const char* from, int to_folder, const char* to, unsigned flags)
{
#if ZARVIK_LINUX && defined(RENAME_NOREPLACE)
    return ::renameat2(from_folder, from, to_folder, to, flags);
#else
    static_cast<void>(from_folder);
    static_cast<void>(from);
    static_cast<void>(to_folder);
    static_cast<void>(to);
    static_cast<void>(flags);
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

constexpr table system_calls = {
    .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    .openat = [](int folder, const char* name, int flags,
                 mode_t mode) { return ::openat(folder, name, flags, mode); },
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .lseek = ::lseek,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .mount_id = mount_id_of,
    .keeps_names = keeps_names_of,
    .readlinkat = ::readlinkat,
    .linkat = ::linkat,
    .renameat = ::renameat,
    .renameat2 = renameat2_of,
    .unlinkat = ::unlinkat,
    .dup = [](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); },
    .set_flags = [](int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); },
    .flock = ::flock,
    .lock_range = [](int fd, int command, struct flock* range) { return ::fcntl(fd, command, range); },
    .fchown = ::fchown,
    .fchmod = ::fchmod,
#if ZARVIK_LINUX
    .fgetxattr = ::fgetxattr,
    .fsetxattr = ::fsetxattr,
    .fremovexattr = ::fremovexattr,
    .allocate = [](int fd, off_t length) { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length); },
#else
    .fgetxattr = no_fgetxattr,
    .fsetxattr = no_fsetxattr,
    .fremovexattr = no_fremovexattr,
    // Elsewhere only a file as long already can be reserved for without
    // lengthening it.
    .allocate =
        [](int fd, off_t length) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                return -1;
            }
            const int error = st.st_size < length ? EOPNOTSUPP : ::posix_fallocate(fd, 0, length);
            errno = error;
            return error == 0 ? 0 : -1;
        },
#endif
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .ioctl = [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
};

const table real = system_calls;
table calls = system_calls;

} // namespace cli::platform::sys
