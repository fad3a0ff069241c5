#include "cli/platform/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace cli::platform {
namespace {

// Seeded by the time and the process's number. Never by the random bytes
// that Linux hands every program as it starts (AT_RANDOM), though they cost
// no call: the C library's stack guard is made of them, and a temporary's
// name is seen by every user of its folder.
std::uint64_t next_random()
{
    static std::uint64_t state = [] {
        timespec now{};
        static_cast<void>(clock_gettime(CLOCK_REALTIME, &now));
        return static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20U) ^
               (static_cast<std::uint64_t>(getpid()) << 40U);
    }();
    return next_distinct(state);
}

// ".zarvik-" and twelve hexadecimal digits, written out by hand, as
// snprintf() costs a small run more than the rest of its name's work.
void make_temp_name(char (&name)[temp_name_size])
{
    constexpr char prefix[] = ".zarvik-";
    constexpr std::size_t digits = 12;
    static_assert(sizeof prefix + digits <= temp_name_size);
    std::memcpy(name, prefix, sizeof prefix - 1);
    std::uint64_t bits = next_random() >> 16U;
    for (std::size_t i = digits; i > 0; --i, bits >>= 4U) {
        name[sizeof prefix - 2 + i] = "0123456789abcdef"[bits & 0xfU];
    }
    name[sizeof prefix - 1 + digits] = '\0';
}

} // namespace

step create_temporary(place& p, file& made)
{
    if (p.folder < 0) {
        return step::refused;
    }
    // A new output is made as a shell's `>` makes one: the file system
    // applies the umask or the folder's default access list, its own way (a
    // FUSE file system has its own). A file that replaces another is closed
    // to others until it takes the old one's permissions.
    const mode_t mode = p.stands.present ? 0600 : 0666;
#if ZARVIK_LINUX && defined(O_TMPFILE) && !defined(ZARVIK_NAMED_TEMPORARIES_ONLY)
    // Nobody else can open a file that has no name.
    const int fd =
        retrying([&] { return sys::calls.openat(p.folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
    if (fd >= 0) {
        // It takes its name through /proc, the one way open to every user.
        if (sys::calls.access(descriptor_path(fd).c_str(), F_OK) == 0) {
            made = fd;
            p.unnamed = true;
            return step::done;
        }
        close_quietly(fd);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return step_for(errno);
    }
#endif
    if (p.stands.keeps_names) {
        return step::refused;
    }
    const ending_held held;
    for (int tries = 0; tries < 100; ++tries) {
        make_temp_name(p.temp);
        const int named = retrying(
            [&] { return sys::calls.openat(p.folder, p.temp, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode); });
        if (named >= 0) {
            arm_temporary(p.folder, p.temp);
            made = named;
            return step::done;
        }
        if (errno != EEXIST) {
            return step_for(errno);
        }
    }
    return step::failed;
}

step create_output(place& p, file& made)
{
    if (p.folder < 0) {
        return step::refused;
    }
    const ending_held held;
    const int fd = retrying([&] {
        return sys::calls.openat(p.folder, p.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    });
    if (fd < 0) {
        return errno == EEXIST ? step::taken : step_for(errno);
    }
    arm_placed(p.folder, p.leaf.c_str(), fd);
    made = fd;
    return step::done;
}

namespace {

// Gives up a temporary name; where it cannot be removed now it stays
// armed, for discard() to try again.
void give_up_temp(place& p)
{
    if (sys::calls.unlinkat(p.folder, p.temp, 0) == 0 || errno == ENOENT) {
        forget_temporary();
    }
}

// A file with no name is given a temporary one, and the file is closed, its
// close checked, before it has the name; `made` then holds a second
// descriptor of the very same bytes where an existing output is being
// replaced, for a copy over it, and -1 otherwise.
bool ready_to_rename(place& p, file& made)
{
    if (p.unnamed) {
        const descriptor_name path = descriptor_path(made);
        for (int tries = 0;; ++tries) {
            make_temp_name(p.temp);
            if (sys::calls.linkat(AT_FDCWD, path.c_str(), p.folder, p.temp, AT_SYMLINK_FOLLOW) == 0) {
                arm_temporary(p.folder, p.temp);
                break;
            }
            if (errno != EEXIST || tries == 100) {
                close_quietly(std::exchange(made, -1));
                return false;
            }
        }
    }
    // Closed, and its close checked, before it has the name. Where the name
    // may still refuse it, a second descriptor keeps the very bytes for a
    // copy, not whatever file the temporary name might come to hold.
    const bool replacing = p.existing >= 0;
    const int kept = replacing ? sys::calls.fcntl_dupfd_cloexec(made, 0) : -1;
    const bool closed = sys::calls.close(std::exchange(made, -1)) == 0;
    if ((replacing && kept < 0) || !closed) {
        close_quietly(kept);
        give_up_temp(p);
        return false;
    }
    made = kept;
    return true;
}

// The temporary takes the name only if nothing holds it: a new output never
// replaces what came to stand there after the look. Where the system has no
// such rename (another system, NFS, FUSE), a second name is made for the
// file and the temporary one removed; on NFS a lost reply to that link is
// told by the file's count of names.
step rename_if_free(place& p, bool& temporary_left)
{
    if (sys::calls.renameat2(p.folder, p.temp, p.folder, p.leaf.c_str(), rename_noreplace) == 0) {
        return step::done;
    }
    if (errno == EEXIST) {
        return step::taken;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return step::failed;
    }
    if (sys::calls.linkat(p.folder, p.temp, p.folder, p.leaf.c_str(), 0) != 0) {
        const int error = errno;
        struct stat temp {};
        struct stat named {};
        const bool linked = sys::calls.fstatat(p.folder, p.temp, &temp, AT_SYMLINK_NOFOLLOW) == 0 &&
                            temp.st_nlink == 2 &&
                            sys::calls.fstatat(p.folder, p.leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                            same_file(temp, named);
        if (!linked) {
            return error == EEXIST ? step::taken : step::failed;
        }
    }
    // The output has its name; the temporary one is only a second name,
    // which stays armed for the clean-up to try again where it cannot be
    // removed now.
    temporary_left = sys::calls.unlinkat(p.folder, p.temp, 0) != 0;
    return step::done;
}

// In a folder that keeps every name made in it, a new output made with no
// name takes the output's own name itself, which must hold nothing yet.
step link_output(place& p, file& made)
{
    const descriptor_name path = descriptor_path(made);
    if (!p.unnamed ||
        sys::calls.linkat(AT_FDCWD, path.c_str(), p.folder, p.leaf.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const step why = p.unnamed && errno == EEXIST ? step::taken : step::failed;
        close_quietly(std::exchange(made, -1));
        return why;
    }
    return sys::calls.close(std::exchange(made, -1)) == 0 ? step::done : step::failed;
}

} // namespace

step rename_temporary(place& p, file& made)
{
    const ending_held held;
    if (p.stands.keeps_names) {
        return link_output(p, made);
    }
    if (!ready_to_rename(p, made)) {
        return step::failed;
    }
    // An ending signal that came while the file was readied stops the run
    // before the name is given: the name stays as it was, and the run ends
    // by the signal once the new file is gone.
    if (ending_pending()) {
        close_quietly(std::exchange(made, -1));
        give_up_temp(p);
        return step::failed;
    }
    const bool replacing = p.stands.present || p.made_through_link;
    bool temporary_left = false;
    const step named =
        replacing ? (sys::calls.renameat(p.folder, p.temp, p.folder, p.leaf.c_str()) == 0 ? step::done
                                                                                          : step::failed)
                  : rename_if_free(p, temporary_left);
    if (named == step::done) {
        if (!temporary_left) {
            forget_temporary();
        }
        // A file that the open made through a link is replaced: nothing of
        // it is left to remove.
        forget_placed();
        close_quietly(std::exchange(made, -1));
        return step::done;
    }
    const int error = errno;
    give_up_temp(p);
    // The kernel's word on a rename over the old output (a sticky folder,
    // a mount point, another file system): the bytes are copied instead.
    if (named == step::failed && made >= 0 &&
        (error == EPERM || error == EACCES || error == EBUSY || error == EXDEV)) {
        return step::refused;
    }
    close_quietly(std::exchange(made, -1));
    return named;
}

} // namespace cli::platform
