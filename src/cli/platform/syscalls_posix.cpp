/*
 * Builds the table of system calls for POSIX systems. An entry is the C library's function where
 * its signature fits, and a lambda or wrapper where the call is variadic, shares its name with a
 * struct or gives a reduced answer. Extended attributes, statx, statfs and renameat2 fail with
 * ENOSYS where the build lacks them. Two copies are made of the table, one changeable and one
 * constant.
 */
#include "cli/platform/syscalls_posix.hpp"

#include "cli/platform/posix.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#if ZARVIK_LINUX
#include <sys/statfs.h>
#endif
#include <unistd.h>
#if ZARVIK_LINUX
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdio>

namespace cli::platform::sys {
namespace {

#if !ZARVIK_LINUX
// These three keep the Linux signatures that the table declares; the macOS functions of the same
// names take further arguments and would not fit.
ssize_t no_fgetxattr(int, const char*, void*, std::size_t)
{
    errno = ENOSYS;
    return -1;
}
int no_fsetxattr(int, const char*, const void*, std::size_t, int)
{
    errno = ENOSYS;
    return -1;
}
int no_fremovexattr(int, const char*)
{
    errno = ENOSYS;
    return -1;
}
#endif

// The answer is cleared before anything can fail, so an error leaves mask 0 and no old mount id.
// Linux headers without STATX_MNT_ID take the ENOSYS branch too.
int statx_of([[maybe_unused]] int folder, [[maybe_unused]] const char* name, [[maybe_unused]] int flags,
             [[maybe_unused]] unsigned mask, statx_answer* answer)
{
    *answer = {};
#if ZARVIK_LINUX && defined(STATX_MNT_ID)
    struct statx sx {};
    if (::statx(folder, name, flags, mask, &sx) != 0) {
        return -1;
    }
    // The call can succeed without giving a mount id, so mount_id counts only where this mask has
    // STATX_MNT_ID.
    answer->mask = sx.stx_mask;
    answer->mount_id = sx.stx_mnt_id;
    answer->attributes = sx.stx_attributes;
    return 0;
#else
    errno = ENOSYS;
    return -1;
#endif
}

#if ZARVIK_LINUX
// On failure the type is 0 and errno is still the system's, so the result must be looked at first.
int statfs_of(const char* path, long* type)
{
    struct statfs fs {};
    const int result = ::statfs(path, &fs);
    *type = result == 0 ? static_cast<long>(fs.f_type) : 0;
    return result;
}

int fstatfs_of(int fd, long* type)
{
    struct statfs fs {};
    const int result = ::fstatfs(fd, &fs);
    *type = result == 0 ? static_cast<long>(fs.f_type) : 0;
    return result;
}
#else
int statfs_of(const char*, long* type)
{
    *type = 0;
    errno = ENOSYS;
    return -1;
}

int fstatfs_of(int, long* type)
{
    *type = 0;
    errno = ENOSYS;
    return -1;
}
#endif

// There is no falling back to renameat, which would drop the flags: a RENAME_NOREPLACE request
// would then overwrite an existing name.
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

int fallocate_of(int fd, off_t length)
{
#if ZARVIK_LINUX
    return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length);
#else
    // The error is the return value here: ENOSPC becomes errno ENOSPC and result -1. Unlike the
    // Linux branch, this lengthens a short file: 100 bytes with length 4096 become 4096.
    const int error = ::posix_fallocate(fd, 0, length);
    errno = error;
    return error == 0 ? 0 : -1;
#endif
}

} // namespace

// Entries must keep the order of their declaration, and one left out would be a null pointer.
constexpr table system_calls = {
    .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    .openat = [](int folder, const char* name, int flags,
                 mode_t mode) { return ::openat(folder, name, flags, mode); },
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .lseek = ::lseek,
    .stat = [](const char* path, struct stat* st) { return ::stat(path, st); },
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .statx = statx_of,
    .statfs = statfs_of,
    .fstatfs = fstatfs_of,
    .access = ::access,
    .readlinkat = ::readlinkat,
    .linkat = ::linkat,
    .renameat = ::renameat,
    .renameat2 = renameat2_of,
    .unlinkat = ::unlinkat,
    .fcntl_dupfd_cloexec = [](int fd, int lowest) { return ::fcntl(fd, F_DUPFD_CLOEXEC, lowest); },
    .fcntl_setfl = [](int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); },
    .fcntl_lock = [](int fd, int command, struct flock* range) { return ::fcntl(fd, command, range); },
    .flock = ::flock,
    .fchown = ::fchown,
    .fchmod = ::fchmod,
#if ZARVIK_LINUX
    .fgetxattr = ::fgetxattr,
    .fsetxattr = ::fsetxattr,
    .fremovexattr = ::fremovexattr,
#else
    .fgetxattr = no_fgetxattr,
    .fsetxattr = no_fsetxattr,
    .fremovexattr = no_fremovexattr,
#endif
    .fallocate = fallocate_of,
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .ioctl = [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
    .sigprocmask = ::sigprocmask,
    .sigpending = ::sigpending,
    .sigaction = [](int signal_number, const struct sigaction* action,
                    struct sigaction* old) { return ::sigaction(signal_number, action, old); },
    // glibc gives the resource a type of its own in C++.
    .getrlimit =
        [](int resource, struct rlimit* limit) {
            return ::getrlimit(static_cast<decltype(RLIMIT_FSIZE)>(resource), limit);
        },
    .umask = ::umask,
    .nanosleep = ::nanosleep,
};

const table real = system_calls;
// A copy, so changing an entry here leaves `real` as it was, and assigning `real` back restores
// them all.
table calls = system_calls;

} // namespace cli::platform::sys
