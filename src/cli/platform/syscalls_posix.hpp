// The system calls of the output's life, made through one table, so that a
// test can put a fault or a signal at any step, one entry at a time, in
// the process itself: no tracer, no timing, any user. The tool never
// changes the table; only code linked into a test does.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace cli::platform::sys {

struct table {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int folder, const char* name, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* into, std::size_t size);
    ssize_t (*write)(int fd, const void* from, std::size_t size);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fstat)(int fd, struct stat* st);
    int (*fstatat)(int folder, const char* name, struct stat* st, int flags);
    int (*mount_id)(int folder, const char* name, int flags, std::uint64_t* id); // statx's STATX_MNT_ID
    int (*keeps_names)(int folder, bool* kept); // statx: the folder append-only or immutable
    ssize_t (*readlinkat)(int folder, const char* name, char* into, std::size_t size);
    int (*linkat)(int from_folder, const char* from, int to_folder, const char* to, int flags);
    int (*renameat)(int from_folder, const char* from, int to_folder, const char* to);
    // Linux's, with RENAME_NOREPLACE; ENOSYS where the system has none
    int (*renameat2)(int from_folder, const char* from, int to_folder, const char* to, unsigned flags);
    int (*unlinkat)(int folder, const char* name, int flags);
    int (*dup)(int fd);                  // a second descriptor, closed on exec
    int (*set_flags)(int fd, int flags); // F_SETFL
    int (*flock)(int fd, int operation);
    int (*lock_range)(int fd, int command, struct flock* range); // fcntl's record locks
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*fchmod)(int fd, mode_t mode);
    ssize_t (*fgetxattr)(int fd, const char* name, void* into, std::size_t size);
    int (*fsetxattr)(int fd, const char* name, const void* value, std::size_t size, int flags);
    int (*fremovexattr)(int fd, const char* name);
    int (*allocate)(int fd, off_t length); // space for `length` bytes, the length unchanged
    int (*ftruncate)(int fd, off_t length);
    int (*fsync)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
};

// What every step calls; the system's own calls until a test says other.
extern table calls;
// The system's own calls, for a test to fall back on.
extern const table real;

} // namespace cli::platform::sys
