#include "cli/platform/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if ZARVIK_LINUX
#include <linux/fs.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace cli::platform {

void place_deleter::operator()(place* p) const
{
    delete p; // NOLINT(cppcoreguidelines-owning-memory)
}

namespace {

// Whether the folder that the kernel resolved keeps every name made in it
// (append-only or immutable), which only Linux tells.
// Where statx is refused (a sandbox), the folder's flags are asked; where
// they cannot be had either, the folder counts as one that keeps every
// name, which loses nothing: no temporary name is made there.
bool note_folder(place& p)
{
    bool kept = false;
    if (sys::calls.keeps_names(p.folder, &kept) != 0) {
#if ZARVIK_LINUX
        int flags = 0;
        kept = sys::calls.ioctl(p.folder, FS_IOC_GETFLAGS, &flags) != 0 ||
               (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#else
        kept = true;
#endif
    }
    p.append_only = kept;
    return true;
}

#if ZARVIK_LINUX && defined(O_PATH)
constexpr int search_only = O_PATH;
#else
constexpr int search_only = O_RDONLY;
#endif

// A path split as the kernel splits it: the folder that holds the last
// name, and that name. "a/b" is "a/." and "b", "b" is "." and "b", "a/" is
// "a/." and nothing.
struct split_path {
    std::string folder;
    std::string leaf;
};

split_path split(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    // The folder is named by a "." inside it, so that the kernel follows a
    // link that names it as a link along a path, as for the whole name,
    // and not as the path's last link.
    return {path.substr(0, slash + 1) + ".", path.substr(slash + 1)};
}

// The folder that `path` names from `base`, resolved by the kernel with
// every rule that applies to this caller: open for reading where the caller
// may read it (the questions about its default access list need that), for
// search alone where not.
int open_folder(int base, const std::string& path)
{
    const auto open_as = [&](int how) {
        return retrying(
            [&] { return sys::calls.openat(base, path.c_str(), how | O_DIRECTORY | O_CLOEXEC, 0); });
    };
    const int fd = open_as(O_RDONLY);
    return fd < 0 && errno == EACCES && search_only != O_RDONLY ? open_as(search_only) : fd;
}

// A link's text; nothing where it cannot be read.
std::string link_text(int folder, const std::string& leaf, const struct stat& st)
{
    std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 255)) + 1, '\0');
    for (;;) {
        const ssize_t length = sys::calls.readlinkat(folder, leaf.c_str(), target.data(), target.size());
        if (length <= 0) {
            return {};
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        if (target.size() > (std::size_t{1} << 20U)) {
            return {};
        }
        target.resize(target.size() * 2);
    }
}

// The mount through which a name reaches its file, where the system tells
// (Linux, from 5.8): an inode shows which file a name reaches, not which
// name of it, and only a name on the same mount as the file that the
// kernel reached is that file's own name there.
struct mount_id {
    bool known = false;
    std::uint64_t id = 0;
};

#if ZARVIK_LINUX
// Where statx cannot say (a kernel before 5.8, a sandbox that refuses it),
// /proc says it of a descriptor.
mount_id mount_in_proc(int fd)
{
    mount_id mount;
    const std::string info = "/proc/self/fdinfo/" + std::to_string(fd);
    const int in = retrying([&] { return sys::calls.open(info.c_str(), O_RDONLY | O_CLOEXEC, 0); });
    std::array<char, 512> text{};
    const ssize_t got = in < 0 ? -1 : sys::calls.read(in, text.data(), text.size() - 1);
    close_quietly(in);
    const char* line = got > 0 ? std::strstr(text.data(), "\nmnt_id:") : nullptr;
    unsigned long long id = 0;
    if (line != nullptr && std::sscanf(line + 8, "%llu", &id) == 1) {
        mount.known = true;
        mount.id = id;
    }
    return mount;
}
#endif

mount_id mount_of(int folder, const std::string& leaf, int flags)
{
    mount_id mount;
    if (sys::calls.mount_id(folder, leaf.c_str(), flags, &mount.id) == 0) {
        mount.known = true;
        return mount;
    }
#if ZARVIK_LINUX && defined(O_PATH)
    const int nofollow = (flags & AT_SYMLINK_NOFOLLOW) != 0 ? O_NOFOLLOW : 0;
    const int fd =
        retrying([&] { return sys::calls.openat(folder, leaf.c_str(), O_PATH | O_CLOEXEC | nofollow, 0); });
    if (fd >= 0) {
        mount = mount_in_proc(fd);
        close_quietly(fd);
    }
#endif
    return mount;
}

mount_id mount_of(int fd)
{
    mount_id mount;
#if ZARVIK_LINUX
    if (sys::calls.mount_id(fd, "", AT_EMPTY_PATH, &mount.id) == 0) {
        mount.known = true;
        return mount;
    }
    mount = mount_in_proc(fd);
#else
    static_cast<void>(fd);
#endif
    return mount;
}

// Where a system has no mount that a link can lead into from outside (no
// magic links), the file itself is enough.
bool same_mount(const mount_id& a, const mount_id& b)
{
#if ZARVIK_LINUX
    return a.known && b.known && a.id == b.id;
#else
    static_cast<void>(a);
    static_cast<void>(b);
    return true;
#endif
}

bool on_proc(int folder)
{
#if ZARVIK_LINUX
    constexpr long proc_magic = 0x9fa0;
    struct statfs fs {};
    return fstatfs(folder, &fs) == 0 && static_cast<long>(fs.f_type) == proc_magic;
#else
    static_cast<void>(folder);
    return false;
#endif
}

// A regular file is opened without waiting, so that a FIFO swapped in
// cannot hold the run; a FIFO waits for its reader, as for a shell's `>`.
constexpr int for_writing = O_WRONLY | O_NOCTTY | O_CLOEXEC;
int waiting_for(const struct stat& st)
{
    return S_ISREG(st.st_mode) ? O_NONBLOCK : 0;
}

// The file found, opened for writing: `changed` where the name came to hold
// another file between the look and the open (one swapped in, or one that
// the open made in a race with its removal), which is looked at again.
enum class opened { done, refused, changed };

opened open_existing(place& p, const struct stat& st, int fd)
{
    if (fd < 0) {
        return errno == ENXIO || errno == ENOENT || errno == ELOOP ? opened::changed : opened::refused;
    }
    p.existing = fd;
    if (sys::calls.fstat(fd, &p.existing_status) != 0) {
        return opened::refused;
    }
    if (!same_file(p.existing_status, st)) {
        return opened::changed;
    }
    if (S_ISREG(st.st_mode) && sys::calls.set_flags(fd, 0) != 0) {
        return opened::refused;
    }
    return opened::done;
}

} // namespace

namespace {

// The kernel resolves the name: the folder part, every link, and the rules
// that guard them for this caller (protected links, regular files and
// FIFOs in sticky folders, nosymfollow mounts, the magic links of /proc,
// mount namespaces and chroots). A link's text is read only to find the
// folder of the file that the kernel reached, for a temporary beside it,
// and counts only once what it leads to is that very file; otherwise the
// file is written through the kernel's own descriptor, where it stands.
step resolve_output(name outfile, place_ptr& found)
{
    const std::string path = outfile;
    for (int tries = 0; tries < 40; ++tries) {
        found.reset(new place); // NOLINT(cppcoreguidelines-owning-memory)
        place& p = *found;
        split_path named = split(path);
        int folder = open_folder(AT_FDCWD, named.folder);
        if (folder < 0) {
            return step::refused;
        }
        bool reached = false; // whether the kernel reached a file through a link, and which
        struct stat reached_status {};
        mount_id reached_mount;
        const auto finish = [&](step why) {
            close_quietly(folder);
            return why;
        };
        std::string leaf = named.leaf;
        bool proved = true;
        for (int links = 0;; ++links) {
            struct stat st {};
            if (links == 40 || leaf.empty() || leaf == "." || leaf == "..") {
                return finish(step::refused);
            }
            if (sys::calls.fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) {
                    return finish(step::refused);
                }
                if (reached) {
                    proved = false;
                    break;
                }
                // Nothing there: a new output, in the folder that the
                // kernel found, itself or at the end of a link that it
                // would follow.
                p.folder = std::exchange(folder, -1);
                p.leaf = std::move(leaf);
                return finish(note_folder(p) ? step::done : step::refused);
            }
            if (S_ISLNK(st.st_mode)) {
                if (links == 0) {
                    // Followed by the kernel, or refused by it.
                    reached = sys::calls.fstatat(folder, leaf.c_str(), &reached_status, 0) == 0;
                    if (!reached && (errno != ENOENT || on_proc(folder))) {
                        return finish(step::refused);
                    }
                    reached_mount = mount_of(folder, leaf, 0);
                }
                // The text as a hint: where it leads from the link's
                // folder, the kernel resolving each part of it.
                const std::string text = link_text(folder, leaf, st);
                const split_path hint = split(text);
                const int next = text.empty() ? -1 : open_folder(folder, hint.folder);
                if (next < 0) {
                    proved = false;
                    break;
                }
                close_quietly(std::exchange(folder, next));
                leaf = hint.leaf;
                continue;
            }
            if (reached && (!same_file(st, reached_status) ||
                            !same_mount(mount_of(folder, leaf, AT_SYMLINK_NOFOLLOW), reached_mount))) {
                proved = false;
                break;
            }
            if (S_ISDIR(st.st_mode)) {
                return finish(step::refused);
            }
            // Asked to create, so that the kernel applies its rules for
            // another user's file or FIFO in a sticky folder. The mode 0 of
            // a file that this open made, in a race with the name's
            // removal, tells it apart, and it is removed again.
            const int fd = retrying([&] {
                return sys::calls.openat(folder, leaf.c_str(),
                                         for_writing | O_CREAT | O_NOFOLLOW | waiting_for(st), 0);
            });
            switch (open_existing(p, st, fd)) {
            case opened::done:
                // A file mounted over the name (one handed to a container by
                // a bind mount) is what the name reaches. From outside the
                // mount's namespace the kernel lets a rename replace the file
                // hidden beneath and takes the mount away, so the mounted
                // file is written where it stands.
                if (const mount_id file = mount_of(p.existing), here = mount_of(folder);
                    file.known && here.known && file.id != here.id) {
                    return finish(step::done);
                }
                p.folder = std::exchange(folder, -1);
                p.leaf = std::move(leaf);
                return finish(note_folder(p) ? step::done : step::refused);
            case opened::refused:
                return finish(step::refused);
            case opened::changed:
                if (struct stat now{};
                    p.existing >= 0 && p.existing_status.st_size == 0 &&
                    (p.existing_status.st_mode & 07777) == 0 && p.existing_status.st_uid == geteuid() &&
                    sys::calls.fstatat(folder, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    same_file(now, p.existing_status)) {
                    static_cast<void>(sys::calls.unlinkat(folder, leaf.c_str(), 0));
                }
                break;
            }
            break;
        }
        if (!proved) {
            if (!reached) {
                return finish(step::refused);
            }
            // No folder is known to hold the file: it is written through
            // the kernel's descriptor, where it stands, as a device is.
            close_quietly(std::exchange(folder, open_folder(AT_FDCWD, named.folder)));
            const int fd = folder < 0 ? -1 : retrying([&] {
                return sys::calls.openat(folder, named.leaf.c_str(),
                                         for_writing | waiting_for(reached_status), 0);
            });
            if (S_ISDIR(reached_status.st_mode)) {
                close_quietly(fd);
                return finish(step::refused);
            }
            switch (open_existing(p, reached_status, fd)) {
            case opened::done:
                return finish(step::done);
            case opened::refused:
                return finish(step::refused);
            case opened::changed:
                break;
            }
        }
        close_quietly(folder);
    }
    return step::refused;
}

} // namespace

step find_output(name outfile, place_ptr& found)
{
    const step resolved = resolve_output(outfile, found);
    if (resolved == step::done && found->existing >= 0) {
        existing_output& stands = found->stands;
        stands.present = true;
        stands.regular = S_ISREG(found->existing_status.st_mode);
        stands.identity = identity_of(found->existing);
    }
    return resolved;
}

const existing_output& what_stands(const place& p)
{
    return p.stands;
}

bool append_only(const place& p)
{
    return p.append_only;
}

file take_where_it_stands(place& p)
{
    return p.stands.present && !p.stands.regular ? std::exchange(p.existing, -1) : -1;
}

namespace {

// A run of the tool that holds the file says so with a record lock on its
// last possible byte, which no program reads or writes: a lock of the
// file's own description (Linux), or of the process elsewhere.
#if ZARVIK_LINUX && defined(F_OFD_SETLK)
constexpr int set_mark = F_OFD_SETLK;
constexpr int ask_mark = F_OFD_GETLK;
#else
constexpr int set_mark = F_SETLK;
constexpr int ask_mark = F_GETLK;
#endif

struct flock run_mark(short type)
{
    struct flock mark {};
    mark.l_type = type;
    mark.l_whence = SEEK_SET;
    mark.l_start = std::numeric_limits<off_t>::max() - 1;
    mark.l_len = 1;
    return mark;
}

// Only a write lock of that byte alone, which needs the file open for
// writing: a reader's lock, or a program's lock of the whole file, is
// another program's.
bool held_by_a_run(int fd)
{
    const struct flock wanted = run_mark(F_WRLCK);
    struct flock mark = wanted;
    return sys::calls.lock_range(fd, ask_mark, &mark) == 0 && mark.l_type == F_WRLCK &&
           mark.l_start == wanted.l_start && mark.l_len == wanted.l_len;
}

step marked(int fd)
{
    // Where the file system keeps no record locks, a run waiting for this
    // one waits a while only, as for any other program.
    struct flock mark = run_mark(F_WRLCK);
    static_cast<void>(sys::calls.lock_range(fd, set_mark, &mark));
    return step::done;
}

// The file found, locked for this run.
step lock_found(place& p)
{
    if (p.existing < 0 || !p.stands.regular) {
        return step::failed;
    }
    constexpr int tries = 100;
    constexpr timespec pause{0, 20L * 1000 * 1000};
    // Polled, never waited for in one call: a while for another program,
    // for as long as a run's mark stands for another run.
    for (int tried = 0; tried < tries;) {
        if (sys::calls.flock(p.existing, LOCK_EX | LOCK_NB) == 0) {
            return marked(p.existing);
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return step::failed;
        }
        if (!held_by_a_run(p.existing)) {
            ++tried;
        }
        static_cast<void>(nanosleep(&pause, nullptr));
    }
    return step::failed;
}

} // namespace

// The descriptor that found the file is kept: a POSIX system lets a file
// be renamed over while it is open, and the same descriptor is the file
// that was checked. Two runs writing one file in place take turns, however
// long the first takes. Another program's lock, which may be held for
// ever, is waited for a while only: the run then fails with the old output
// as it was.
step lock_existing(place& p, file& out)
{
    const step locked = lock_found(p);
    if (locked == step::done) {
        out = std::exchange(p.existing, -1);
    }
    return locked;
}

arguments arguments_of(int argc, name_char* argv[])
{
    arguments args;
    args.count = argc > 1 ? static_cast<std::size_t>(argc - 1) : 0;
    for (std::size_t i = 0; i < std::min(args.count, max_arguments); ++i) {
        args.names[i] = argv[i + 1];
        args.texts[i] = argv[i + 1];
    }
    return args;
}

file open_input(name infile)
{
    return retrying([&] { return sys::calls.open(infile, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0); });
}

} // namespace cli::platform
