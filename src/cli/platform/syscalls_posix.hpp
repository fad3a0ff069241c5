// The system calls of the output's life, made through one table, so that a
// test can put a fault or a signal at any step, one entry at a time, in
// the process itself: no tracer, no timing, any user. The tool never
// changes the table; only code linked into a test does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace cli::platform::sys {

// What statx answers that the tool asks: the mount a name reaches its file
// through, and the attributes of a folder.
struct statx_answer {
    unsigned mask = 0; // which of the fields below the system filled in
    std::uint64_t mount_id = 0;
    std::uint64_t attributes = 0;
};

// Each entry is the system's call of that name, with its arguments and its
// result; a call that takes a command (fcntl) has an entry for each command
// the tool gives it. Where the system has no such call (a Linux call on
// another system), its entry fails with ENOSYS.
struct table {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int folder, const char* name, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* into, std::size_t size);
    ssize_t (*write)(int fd, const void* from, std::size_t size);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*stat)(const char* path, struct stat* st);
    int (*fstat)(int fd, struct stat* st);
    int (*fstatat)(int folder, const char* name, struct stat* st, int flags);
    // statx, asked for the mount and the attributes only (Linux)
    int (*statx)(int folder, const char* name, int flags, unsigned mask, struct statx_answer* answer);
    // statfs and fstatfs, asked for the file system's type only (Linux)
    int (*statfs)(const char* path, long* type);
    int (*fstatfs)(int fd, long* type);
    int (*access)(const char* path, int mode);
    ssize_t (*readlinkat)(int folder, const char* name, char* into, std::size_t size);
    int (*linkat)(int from_folder, const char* from, int to_folder, const char* to, int flags);
    int (*renameat)(int from_folder, const char* from, int to_folder, const char* to);
    int (*renameat2)(int from_folder, const char* from, int to_folder, const char* to, unsigned flags);
    int (*unlinkat)(int folder, const char* name, int flags);
    int (*fcntl_dupfd_cloexec)(int fd, int lowest);
    int (*fcntl_setfl)(int fd, int flags);
    int (*fcntl_lock)(int fd, int command, struct flock* range); // F_GETLK, F_SETLK, F_OFD_GETLK, F_OFD_SETLK
    int (*flock)(int fd, int operation);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*fchmod)(int fd, mode_t mode);
    ssize_t (*fgetxattr)(int fd, const char* name, void* into, std::size_t size);
    int (*fsetxattr)(int fd, const char* name, const void* value, std::size_t size, int flags);
    int (*fremovexattr)(int fd, const char* name);
    // fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) on Linux; elsewhere
    // posix_fallocate(fd, 0, length), its error put in errno
    int (*fallocate)(int fd, off_t length);
    int (*ftruncate)(int fd, off_t length);
    int (*fsync)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*sigprocmask)(int how, const sigset_t* set, sigset_t* old);
    int (*sigpending)(sigset_t* set);
    int (*sigaction)(int signal_number, const struct sigaction* action, struct sigaction* old);
    int (*getrlimit)(int resource, struct rlimit* limit);
    mode_t (*umask)(mode_t mask);
    int (*nanosleep)(const struct timespec* pause, struct timespec* left);
};

// What every step calls; the system's own calls until a test says other.
extern table calls;
// The system's own calls, for a test to fall back on.
extern const table real;

} // namespace cli::platform::sys
