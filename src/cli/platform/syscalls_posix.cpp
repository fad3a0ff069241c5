/*
 * Fills the table through which the POSIX bodies make their system calls. An entry is the system's
 * own function where its signature fits, a small lambda where it does not, or a helper here where
 * the answer needs statx or the call exists only on Linux. Helpers and lambdas keep the convention
 * of the calls they stand beside, -1 with the reason in errno, so a caller handles them all alike.
 */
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
    // statx can succeed without giving the field, so the mask decides. An unset bit falls through
    // to ENOSYS and leaves `*id` unwritten.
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
    // The empty name with AT_EMPTY_PATH asks about the descriptor itself, so no path is resolved
    // again.
    if (::statx(folder, "", AT_EMPTY_PATH, STATX_MODE, &sx) != 0) {
        return -1;
    }
    *kept = (sx.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
#endif
    // Without these statx attributes the answer is success with `*kept` false, unlike the
    // neighbours, which report ENOSYS.
    return 0;
}

int fresh_size_and_time_of([[maybe_unused]] int folder, [[maybe_unused]] const char* name,
                           [[maybe_unused]] int flags, std::uint64_t* inode, std::uint64_t* size,
                           std::int64_t* modified)
{
#if ZARVIK_LINUX && defined(AT_STATX_FORCE_SYNC)
    constexpr unsigned wanted = STATX_INO | STATX_SIZE | STATX_MTIME;
    struct statx sx {};
    if (::statx(folder, name, flags | AT_STATX_FORCE_SYNC, wanted, &sx) != 0) {
        return -1;
    }
    // All three fields or none: a partial answer writes no output. Two seconds and 5 ns become
    // 2000000005.
    if ((sx.stx_mask & wanted) == wanted) {
        *inode = sx.stx_ino;
        *size = sx.stx_size;
        *modified = static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
        return 0;
    }
#else
    static_cast<void>(inode);
    static_cast<void>(size);
    static_cast<void>(modified);
#endif
    errno = ENOSYS;
    return -1;
}

} // namespace

// open, fcntl and ioctl are variadic, so lambdas give them the fixed signatures that the pointers
// need.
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
    .fresh_size_and_time = fresh_size_and_time_of,
    .readlinkat = ::readlinkat,
    .linkat = ::linkat,
    .renameat = ::renameat,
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
            // posix_fallocate returns its error instead of setting errno, hence the copy below.
            // With 100 bytes in the file and 4096 asked, it is not called and the result is -1
            // with EOPNOTSUPP.
            const int error = st.st_size < length ? EOPNOTSUPP : ::posix_fallocate(fd, 0, length);
            errno = error;
            return error == 0 ? 0 : -1;
        },
#endif
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .ioctl = [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
};

// Two separate copies, so replacing an entry in `calls` leaves `real` intact. Both are initialized
// from a constant, before any dynamic initialization runs.
const table real = system_calls;
table calls = system_calls;

} // namespace cli::platform::sys
