// What the POSIX bodies of the platform layer share, and nothing else
// sees: the seam's calls, the output's place, and the one table of what an
// error means.
#pragma once

#include "cli/platform.hpp"
#include "cli/platform/syscalls_posix.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The Linux calls, or only what every POSIX system has: the `posix-generic`
// preset builds the second on Linux too, so that it is compiled somewhere.
#ifndef ZARVIK_LINUX
#ifdef __linux__
#define ZARVIK_LINUX 1
#else
#define ZARVIK_LINUX 0
#endif
#endif

namespace cli::platform {

inline int retrying(auto call)
{
    int result = -1;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

inline void close_quietly(int fd)
{
    if (fd >= 0) {
        static_cast<void>(sys::calls.close(fd));
    }
}

inline bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The one table of what a failed call means for the run: a lack of
// resources fails it, with every name as it was; anything else is a
// refusal, which lets the output be written another way where there is one.
inline step step_for(int error)
{
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EAGAIN:
    case EINTR:
        return step::failed;
    default:
        return step::refused;
    }
}

// The name through which the file open as `fd` can be named again (or,
// from "/proc/self/fdinfo/", what the system tells of it). Held in place,
// as a descriptor's number is short: nothing is allocated.
struct descriptor_name {
    char text[32];
    [[nodiscard]] const char* c_str() const { return text; }
};
inline descriptor_name descriptor_path(int fd, const char* folder = "/proc/self/fd/")
{
    // Written out by hand, as snprintf() costs a small run more than all of
    // this name's other work.
    descriptor_name path{};
    std::size_t at = 0;
    for (; folder[at] != '\0' && at < sizeof path.text - 12; ++at) {
        path.text[at] = folder[at];
    }
    char digits[12];
    std::size_t count = 0;
    for (auto n = static_cast<unsigned>(fd < 0 ? 0 : fd); count == 0 || n > 0; n /= 10) {
        digits[count++] = static_cast<char>('0' + n % 10);
    }
    while (count > 0) {
        path.text[at++] = digits[--count];
    }
    return path;
}

constexpr std::size_t temp_name_size = 32;

// renameat2's flag that refuses to replace a name, as Linux numbers it.
constexpr unsigned rename_noreplace = 1;

// What the file open as `fd`, whose status is `st`, stands for, without
// asking the system for its status again.
[[nodiscard]] std::optional<file_identity> identity_of(int fd, const struct stat& st);

// The mount through which a name reaches its file, where the system tells
// (Linux, from 5.8): an inode shows which file a name reaches, not which
// name of it, and only a name on the same mount as the file that the
// kernel reached is that file's own name there.
struct mount_id {
    bool known = false;
    std::uint64_t id = 0;
};

struct place {
    std::string name; // as the command line gave it
    int folder = -1;  // where a new file can be made beside the name; -1 where none is known
    std::string leaf;
    // Whether the folder lets names be added, never removed or replaced,
    // once the look has asked it (stands.keeps_names holds the answer).
    std::optional<bool> append_only;
    int existing = -1;
    struct stat existing_status {};
    // The descriptor that lock_existing() handed over, which stays the
    // file found (its status above) for as long as the caller holds it, and
    // the mount it was opened through, once asked: neither changes while
    // it is open.
    int locked = -1;
    mutable std::optional<mount_id> locked_mount;
    // The open through a link made the file it leads to, as a shell's `>`
    // makes it: a new output, which the new file replaces.
    bool made_through_link = false;
    existing_output stands;
    bool unnamed = false; // the new file has no name until it is given one to be renamed
    char temp[temp_name_size]{};

    place() = default;
    place(const place&) = delete;
    place& operator=(const place&) = delete;
    ~place()
    {
        close_quietly(existing);
        close_quietly(folder);
    }
};

// The clean-up's moves that naming makes (cleanup_posix.cpp), each made
// with the ending signals held: the new file's temporary name, removed
// whatever it holds; a file made under the output's own name, removed only
// while the name still reaches `made`.
void arm_temporary(int folder, const char* leaf);
void forget_temporary();
void arm_placed(int folder, const char* leaf, int made);
void forget_placed();

} // namespace cli::platform
