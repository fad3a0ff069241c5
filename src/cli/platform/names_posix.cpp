#include "cli/platform/posix.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if ZARVIK_LINUX
#include <linux/fs.h>
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cli::platform {

void place_deleter::operator()(place* p) const
{
    delete p; // NOLINT(cppcoreguidelines-owning-memory)
}

namespace {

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
    const char* leaf = nullptr; // the path's own last part
};

split_path split(const char* path)
{
    const char* const slash = std::strrchr(path, '/');
    split_path at{{}, slash == nullptr ? path : slash + 1};
    // The folder is named by a "." inside it, so that the kernel follows a
    // link that names it as a link along a path, as for the whole name,
    // and not as the path's last link.
    at.folder.append(path, static_cast<std::size_t>(at.leaf - path)).push_back('.');
    return at;
}

// The folder that `path` names from `base`, resolved by the kernel with
// every rule that applies to this caller: open for reading where the caller
// may read it (the questions about its default access list need that), for
// search alone where not.
int open_folder(int base, const char* path)
{
    const auto open_as = [&](int how) {
        return retrying([&] { return sys::calls.openat(base, path, how | O_DIRECTORY | O_CLOEXEC, 0); });
    };
    const int fd = open_as(O_RDONLY);
    return fd < 0 && errno == EACCES && search_only != O_RDONLY ? open_as(search_only) : fd;
}

#if ZARVIK_LINUX
// Where statx cannot say (a kernel before 5.8, a sandbox that refuses it),
// /proc says it of a descriptor.
mount_id mount_in_proc(int fd)
{
    mount_id mount;
    const descriptor_name info = descriptor_path(fd, "/proc/self/fdinfo/");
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

// The mount that statx tells, where it tells it (Linux, from 5.8).
constexpr unsigned the_mount = 0x1000; // STATX_MNT_ID

mount_id mount_told(int folder, const char* name, int flags)
{
    sys::statx_answer answer;
    mount_id mount;
    if (sys::calls.statx(folder, name, flags | AT_NO_AUTOMOUNT, the_mount, &answer) == 0 &&
        (answer.mask & the_mount) != 0) {
        mount.known = true;
        mount.id = answer.mount_id;
    }
    return mount;
}

// Whether the folder that the kernel resolved keeps every name made in it
// (append-only or immutable), which only Linux tells. Where statx is
// refused (a sandbox), the folder's flags are asked; where they cannot be
// had either, the folder counts as one that keeps every name, which loses
// nothing: no temporary name is made there. Other systems cannot tell, and
// their folders count as ordinary ones, or no output there would ever be
// written beside its name.
// Where `mount` is given, the folder's mount is asked in the same call, and
// told through /proc where statx cannot tell it.
bool keeps_every_name([[maybe_unused]] int folder, mount_id* mount = nullptr)
{
    constexpr std::uint64_t append_or_immutable = 0x20 | 0x10; // STATX_ATTR_APPEND, STATX_ATTR_IMMUTABLE
    constexpr unsigned the_mode = 0x2;                         // STATX_MODE
    sys::statx_answer answer;
    bool kept = false;
    const unsigned asked = mount != nullptr ? the_mode | the_mount : the_mode;
    const bool told = sys::calls.statx(folder, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, asked, &answer) == 0;
    if (told) {
        kept = (answer.attributes & append_or_immutable) != 0;
    } else {
#if ZARVIK_LINUX
        int flags = 0;
        kept = sys::calls.ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0 ||
               (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#endif
    }
    if (mount != nullptr && told && (answer.mask & the_mount) != 0) {
        *mount = {true, answer.mount_id};
    } else if (mount != nullptr) {
#if ZARVIK_LINUX
        *mount = mount_in_proc(folder);
#endif
    }
    return kept;
}

mount_id mount_of(int folder, const char* leaf, int flags)
{
    mount_id mount = mount_told(folder, leaf, flags);
#if ZARVIK_LINUX && defined(O_PATH)
    if (mount.known) {
        return mount;
    }
    const int nofollow = (flags & AT_SYMLINK_NOFOLLOW) != 0 ? O_NOFOLLOW : 0;
    const int fd =
        retrying([&] { return sys::calls.openat(folder, leaf, O_PATH | O_CLOEXEC | nofollow, 0); });
    if (fd >= 0) {
        mount = mount_in_proc(fd);
        close_quietly(fd);
    }
#endif
    return mount;
}

mount_id mount_of(int fd)
{
    mount_id mount = mount_told(fd, "", AT_EMPTY_PATH);
#if ZARVIK_LINUX
    if (!mount.known) {
        mount = mount_in_proc(fd);
    }
#endif
    return mount;
}

// Whether `leaf` in `folder`, looked up with `flags`, names the file open
// as `fd` (its status `st`, the mount it was opened through `opened` where
// that is known already), on the mount where the kernel reached it: an
// inode shows which file a name reaches, not which name of it. Where the
// mounts cannot be told, `unknown_mounts` is the answer.
bool names_the_file(int folder, const char* leaf, int flags, int fd, const struct stat& st,
                    bool unknown_mounts, std::optional<mount_id>* opened = nullptr)
{
    struct stat there {};
    if (*leaf == '\0' || sys::calls.fstatat(folder, leaf, &there, flags) != 0 || !same_file(there, st)) {
        return false;
    }
    const mount_id named = mount_of(folder, leaf, flags);
    std::optional<mount_id> asked;
    std::optional<mount_id>& file = opened != nullptr ? *opened : asked;
    if (!file) {
        file = mount_of(fd);
    }
    return named.known && file->known ? named.id == file->id : unknown_mounts;
}

// Room for the kernel's name of an open file, and for the "." that names
// its folder.
constexpr std::size_t path_room = 4096 + 2;

// The kernel's own name for the file open as `fd`, from its root: what
// /proc tells of the descriptor, or F_GETPATH where the system has it;
// false where neither can say.
bool kernel_name(int fd, char (&text)[path_room])
{
#if ZARVIK_LINUX
    const ssize_t length = sys::calls.readlinkat(AT_FDCWD, descriptor_path(fd).c_str(), text, path_room - 2);
    if (length <= 0 || static_cast<std::size_t>(length) >= path_room - 2) {
        return false;
    }
    text[length] = '\0';
    return true;
#elif defined(F_GETPATH)
    static_assert(path_room - 2 >= PATH_MAX);
    return fcntl(fd, F_GETPATH, text) == 0;
#else
    static_cast<void>(fd);
    static_cast<void>(text);
    return false;
#endif
}

// The folder that holds the file open as `fd`, found by the kernel's own
// name for it and proved to hold that very file, on the mount where the
// kernel reached it (another hard link of it, seen through a mount of
// another namespace, is not it); -1 where it cannot be shown. Nothing is
// taken from the heap but `leaf`'s room, which the caller reserves: it is
// asked between an open that may make a file and the arming of its removal.
int folder_holding(int fd, const struct stat& st, std::string& leaf)
{
    char text[path_room];
    if (!kernel_name(fd, text) || text[0] != '/') {
        return -1;
    }
    char* const slash = std::strrchr(text, '/');
    leaf.assign(slash + 1);
    // Its folder, named by a "." inside it as split() names one.
    slash[1] = '.';
    slash[2] = '\0';
    const int folder = open_folder(AT_FDCWD, text);
    // Where a system has no mount that a link can lead into from outside
    // (no magic links), the file itself is enough; on Linux the mount must
    // be shown.
    if (folder < 0 || !names_the_file(folder, leaf.c_str(), AT_SYMLINK_NOFOLLOW, fd, st, !ZARVIK_LINUX)) {
        close_quietly(folder);
        return -1;
    }
    return folder;
}

constexpr int for_writing = O_WRONLY | O_NOCTTY | O_CLOEXEC;

// Whether this run's open made the file: as the open gives it mode 0, a
// file of this caller's with no bytes, no permission bits and one name.
bool made_by_the_open(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 07777) == 0 && st.st_nlink == 1 &&
           st.st_uid == geteuid();
}

// The name opened for writing as a shell's `>` opens it: asked to create,
// so that the kernel applies its rules for another user's file or FIFO in a
// sticky folder, and following a link only where the name is one. A
// regular file is opened without waiting, so that a FIFO swapped in cannot
// hold the run; a FIFO waits for its reader, as for `>`, behind a link too.
int open_as_a_shell_would(int folder, const char* leaf, const struct stat& seen, bool may_wait)
{
    const bool link = S_ISLNK(seen.st_mode);
    const int flags =
        for_writing | O_CREAT | (link ? 0 : O_NOFOLLOW) | (S_ISFIFO(seen.st_mode) ? 0 : O_NONBLOCK);
    const auto open_it = [&](int how) {
        return retrying([&] { return sys::calls.openat(folder, leaf, how, 0); });
    };
    const int fd = open_it(flags);
    return fd < 0 && link && may_wait && errno == ENXIO ? open_it(flags & ~O_NONBLOCK) : fd;
}

enum class looked {
    done,
    refused, // the kernel refused the name, or it names what cannot be written
    again,   // the name came to hold another file between the look and the open
};

// A file that the open made, with mode 0, given what a new file is given,
// once it is to hold the output itself.
bool given_a_new_files_mode(int fd)
{
    const mode_t mask = sys::calls.umask(0);
    sys::calls.umask(mask);
    return sys::calls.fchmod(fd, 0666 & ~mask) == 0;
}

// The file that the kernel opened through a link: its folder is known only
// from the kernel's own name for it. One that the open made (the link led
// nowhere) is a new output, which the new file replaces, or which is
// removed again if the run fails.
looked reached_through_link(place& p, bool made)
{
    close_quietly(std::exchange(p.folder, -1));
    p.folder = folder_holding(p.existing, p.existing_status, p.leaf);
    p.made_through_link = made;
    if (!made) {
        return looked::done;
    }
    p.append_only = p.folder >= 0 && keeps_every_name(p.folder);
    if (p.folder >= 0 && !*p.append_only) {
        arm_placed(p.folder, p.leaf.c_str(), p.existing);
        return looked::done;
    }
    // Written where it stands: no folder is known to hold it, or its folder
    // would keep a temporary's name.
    return given_a_new_files_mode(p.existing) ? looked::done : looked::refused;
}

// The regular file that the name itself reached. A file mounted over the
// name (one handed to a container by a bind mount) is what the name
// reaches; from outside the mount's namespace the kernel lets a rename
// replace the file hidden beneath and takes the mount away, so it is
// written where it stands.
looked reached_by_its_name(place& p, const char* leaf)
{
    p.leaf = leaf;
    p.locked_mount = mount_of(p.existing);
    mount_id here;
    p.append_only = keeps_every_name(p.folder, &here);
    if (p.locked_mount->known && here.known && p.locked_mount->id != here.id) {
        close_quietly(std::exchange(p.folder, -1));
        p.append_only = false;
    }
    return looked::done;
}

// What the open of `leaf` reached (`p.existing`, its status taken), against
// what the look saw there (`seen`) and, for a link, what it led to just
// before the open (`target`; nothing where it led nowhere).
looked reached(place& p, const char* leaf, const struct stat& seen, const struct stat* target)
{
    const bool link = S_ISLNK(seen.st_mode);
    const struct stat& now = p.existing_status;
    // The same inode number can be another file: one that this open made,
    // where the name's file was removed just before and its number given
    // again.
    const bool remade = made_by_the_open(now) && !made_by_the_open(seen);
    if (!link && (!same_file(now, seen) || remade)) {
        // A file that this open made, in a race with the name's removal,
        // is removed again while the name still holds it.
        if (made_by_the_open(now)) {
            arm_placed(p.folder, leaf, p.existing);
            discard();
        }
        return looked::again;
    }
    // A device or a FIFO, written where it stands, and written as `>`
    // writes it: a write waits for its reader.
    if (!S_ISREG(now.st_mode)) {
        return sys::calls.fcntl_setfl(p.existing, 0) == 0 ? looked::done : looked::refused;
    }
    if (!link) {
        return reached_by_its_name(p, leaf);
    }
    return reached_through_link(p, made_by_the_open(now) && (target == nullptr || !same_file(*target, now)));
}

// One look at the name, as the kernel resolves it: the folder part, every
// link, and the rules that guard them for this caller (protected links,
// regular files and FIFOs in sticky folders, nosymfollow mounts, the magic
// links of /proc, mount namespaces and chroots). Every refusal of the
// kernel's is the run's answer. The file found is opened as `>` opens it,
// asked to be created, so that the kernel applies its rules for another
// user's file or FIFO in a sticky folder, and follows a link only where it
// would for `>`; what it opened is the output, and a link's folder is
// known only from the kernel's own name for that open file.
looked look(const split_path& named, place& p)
{
    if (const std::string_view leaf = named.leaf; leaf.empty() || leaf == "." || leaf == "..") {
        return looked::refused;
    }
    p.folder = open_folder(AT_FDCWD, named.folder.c_str());
    struct stat st {};
    if (p.folder < 0) {
        return looked::refused;
    }
    if (sys::calls.fstatat(p.folder, named.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            return looked::refused;
        }
        p.leaf = named.leaf; // a new output, put in place only if nothing holds the name by then
        return looked::done;
    }
    if (S_ISDIR(st.st_mode)) {
        return looked::refused;
    }
    const bool link = S_ISLNK(st.st_mode);
    // What the link led to just before the open: only a file that was not
    // there then can be one the open made. Where it led nowhere, nothing may
    // end the run between the open and the arming of that file's removal,
    // neither a signal nor a lack of memory, and the open waits for nothing.
    if (link) {
        p.leaf.reserve(path_room);
    }
    struct stat target {};
    const bool led_somewhere = link && sys::calls.fstatat(p.folder, named.leaf, &target, 0) == 0;
    std::optional<ending_held> held;
    if (link && !led_somewhere) {
        held.emplace();
    }
    const int fd = open_as_a_shell_would(p.folder, named.leaf, st, !held);
    if (fd < 0) {
        return !link && (errno == ENOENT || errno == ELOOP || errno == ENXIO) ? looked::again
                                                                              : looked::refused;
    }
    p.existing = fd;
    struct stat& now = p.existing_status;
    if (sys::calls.fstat(fd, &now) != 0) {
        return looked::refused;
    }
    return reached(p, named.leaf, st, led_somewhere ? &target : nullptr);
}

} // namespace

step find_output(name outfile, place_ptr& found)
{
    const split_path named = split(outfile);
    for (int tries = 0; tries < 8; ++tries) {
        found.reset(new place); // NOLINT(cppcoreguidelines-owning-memory)
        place& p = *found;
        p.name = outfile;
        switch (look(named, p)) {
        case looked::done:
            break;
        case looked::refused:
            return step::refused;
        case looked::again:
            continue;
        }
        if (!p.append_only) {
            p.append_only = p.folder >= 0 && keeps_every_name(p.folder);
        }
        existing_output& stands = p.stands;
        stands.keeps_names = *p.append_only;
        stands.made = p.made_through_link;
        if (p.existing >= 0) {
            stands.present = !stands.made;
            stands.regular = S_ISREG(p.existing_status.st_mode);
            stands.identity = identity_of(p.existing, p.existing_status);
        }
        return step::done;
    }
    return step::refused;
}

bool still_named(const place& p, file f)
{
    // Where no folder is known to hold it, the name as given is asked, as
    // the kernel resolves it.
    const int folder = p.folder >= 0 ? p.folder : AT_FDCWD;
    const char* const leaf = p.folder >= 0 ? p.leaf.c_str() : p.name.c_str();
    const int follow = p.folder >= 0 ? AT_SYMLINK_NOFOLLOW : 0;
    // Where the mounts cannot be told, the inode alone proves it. The file
    // that lock_existing() handed over is still the one found.
    if (f == p.locked) {
        return names_the_file(folder, leaf, follow, f, p.existing_status, true, &p.locked_mount);
    }
    struct stat open {};
    return sys::calls.fstat(f, &open) == 0 && names_the_file(folder, leaf, follow, f, open, true);
}

const existing_output& existing(const place& p)
{
    return p.stands;
}

file take_device(place& p)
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
    return sys::calls.fcntl_lock(fd, ask_mark, &mark) == 0 && mark.l_type == F_WRLCK &&
           mark.l_start == wanted.l_start && mark.l_len == wanted.l_len;
}

// Another program's record lock (lockf, fcntl, an OFD lock) on the bytes
// that programs read and write, which counts as its flock does. Where the
// file system keeps no record locks there is none to see.
bool record_locked_by_another(int fd)
{
    struct flock range = run_mark(F_WRLCK);
    range.l_len = range.l_start;
    range.l_start = 0;
    return sys::calls.fcntl_lock(fd, ask_mark, &range) == 0 && range.l_type != F_UNLCK;
}

} // namespace

// The descriptor that found the file is kept: a POSIX system lets a file
// be renamed over while it is open, and the same descriptor is the file
// that was checked. The lock is a flock, and the run's mark, which tells
// another run to wait for as long as it stands; another program's record
// lock counts as its flock does.
step lock_existing(place& p, file& out, bool& by_a_run)
{
    by_a_run = false;
    if (p.existing < 0 || !S_ISREG(p.existing_status.st_mode)) {
        return step::failed;
    }
    if (sys::calls.flock(p.existing, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return step::failed;
        }
        by_a_run = held_by_a_run(p.existing);
        return step::taken;
    }
    if (record_locked_by_another(p.existing)) {
        return step::taken;
    }
    // Opened without waiting, in case a FIFO had been swapped in: a file
    // that is to be written waits for its writes as any does. Asked once,
    // of the file locked, not at every try.
    if (sys::calls.fcntl_setfl(p.existing, 0) != 0) {
        return step::failed;
    }
    // Where the file system keeps no record locks, a run waiting for this
    // one waits a while only, as for any other program.
    struct flock mark = run_mark(F_WRLCK);
    static_cast<void>(sys::calls.fcntl_lock(p.existing, set_mark, &mark));
    // A file that the open made at the end of a link, in a folder that could
    // have replaced it (reached_through_link() gave the others their mode),
    // takes the bytes itself only now: its rename was refused, or no file
    // can be made beside it.
    if (p.made_through_link && p.folder >= 0 && !p.stands.keeps_names &&
        !given_a_new_files_mode(p.existing)) {
        return step::failed;
    }
    p.locked = p.existing;
    out = std::exchange(p.existing, -1);
    return step::done;
}

void pause()
{
    constexpr timespec moment{0, 20L * 1000 * 1000};
    static_cast<void>(sys::calls.nanosleep(&moment, nullptr));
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

// A reader's lock for as long as the input is open, so that a run writing
// it in place (which takes the file's lock for itself) waits, and two runs
// that cross, each writing the other's input, fail instead of mixing; one
// that holds it already is writing it, and the input is refused as a failed
// open is. Where the file system keeps no locks, there is none to take.
file open_input(name infile)
{
    const int fd = retrying([&] { return sys::calls.open(infile, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0); });
    if (fd >= 0 && sys::calls.flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close_quietly(fd);
        return -1;
    }
    return fd;
}

} // namespace cli::platform
