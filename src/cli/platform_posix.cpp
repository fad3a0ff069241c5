#include "cli/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cli::platform {
namespace {

int retrying(auto call)
{
    int result = -1;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

void close_quietly(int fd)
{
    if (fd >= 0) {
        static_cast<void>(close(fd));
    }
}

// --- Identity ---------------------------------------------------------------

// A file system that shows a file of another under an identity of its own.
// Asked once for each device, as the run's files mostly share one.
struct alias_answer {
    bool asked = false;
    dev_t device = 0;
    bool overlay = false;
};
alias_answer last_alias;

bool may_alias(dev_t device, auto ask_statfs)
{
#ifdef __linux__
    constexpr long overlay_magic = 0x794c7630;
    if (!last_alias.asked || device != last_alias.device) {
        struct statfs fs {};
        last_alias.overlay = ask_statfs(fs) == 0 && static_cast<long>(fs.f_type) == overlay_magic;
        last_alias.device = device;
        last_alias.asked = true;
    }
    return last_alias.overlay;
#else
    static_cast<void>(device);
    static_cast<void>(ask_statfs);
    return false;
#endif
}

std::int64_t modified_nanoseconds(const struct stat& st)
{
#ifdef __APPLE__
    const timespec& t = st.st_mtimespec;
#else
    const timespec& t = st.st_mtim;
#endif
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

file_identity of_file(const struct stat& st, bool aliasing)
{
    file_identity id;
    id.volume = static_cast<std::uint64_t>(st.st_dev);
    id.number[0] = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified = modified_nanoseconds(st);
    id.may_alias = aliasing;
    return id;
}

// Two nodes of one device are one file, whatever their inodes.
file_identity of_device(const struct stat& st)
{
    file_identity id;
    id.volume = std::numeric_limits<std::uint64_t>::max();
    id.number[0] = static_cast<std::uint64_t>(st.st_rdev);
    id.number[1] = S_ISBLK(st.st_mode) ? 1 : 2;
    return id;
}

#ifdef __linux__
// The name that the kernel gives the file behind a loop device; nothing for
// any other device, or where /sys cannot tell. A partition's loop device
// is the folder above it.
std::optional<std::string> backing_name(dev_t device)
{
    for (const char* where : {"loop/backing_file", "../loop/backing_file"}) {
        char path[96];
        static_cast<void>(
            std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(device), minor(device), where));
        const int fd = retrying([&] { return open(path, O_RDONLY | O_CLOEXEC); });
        if (fd < 0) {
            continue;
        }
        std::string name(4096, '\0');
        const ssize_t got = read(fd, name.data(), name.size());
        close_quietly(fd);
        name.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        while (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        return name;
    }
    return std::nullopt;
}
#endif

// What a status stands for: a device node is its device, and a loop device
// the file at the bottom of its chain of backing files, as the kernel reads
// and writes that file for it. Each loop device of the chain is asked for
// its file's identity, which is the answer unless the kernel's name for that
// file is the same file and a loop device in its turn. `open_node` opens the
// first device for the question.
std::optional<file_identity> identity_from(const struct stat& st, auto open_node, auto ask_statfs)
{
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
        return of_file(st, may_alias(st.st_dev, ask_statfs));
    }
#ifdef __linux__
    struct stat at = st;
    std::string path; // the name of `at`, below the first device
    for (int depth = 0; depth < 16 && S_ISBLK(at.st_mode); ++depth) {
        const std::optional<std::string> name = backing_name(at.st_rdev);
        if (!name && depth > 0) {
            break;
        }
        const int node =
            depth == 0 ? open_node()
                       : retrying([&] { return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
        loop_info64 loop{};
        const bool asked = node >= 0 && ioctl(node, LOOP_GET_STATUS64, &loop) == 0;
        close_quietly(node);
        struct stat below {};
        const bool named = name && !name->empty() && stat(name->c_str(), &below) == 0;
        if (!asked) {
            // Where the device cannot be asked, the kernel's name alone.
            if (!named) {
                break;
            }
        } else if (!named || below.st_dev != static_cast<dev_t>(loop.lo_device) ||
                   below.st_ino != static_cast<ino_t>(loop.lo_inode)) {
            file_identity id;
            id.volume = loop.lo_device;
            id.number[0] = loop.lo_inode;
            return id;
        }
        at = below;
        path = *name;
    }
    if (!S_ISBLK(at.st_mode) && !S_ISCHR(at.st_mode)) {
        return of_file(at, false);
    }
    return of_device(at);
#else
    static_cast<void>(open_node);
    return of_device(st);
#endif
}

// For the questions a device is asked.
constexpr int for_a_question = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::optional<file_identity> identity_of_fd(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    const auto open_node = [fd] { return fcntl(fd, F_DUPFD_CLOEXEC, 0); };
#ifdef __linux__
    return identity_from(st, open_node, [fd](struct statfs& fs) { return fstatfs(fd, &fs); });
#else
    return identity_from(st, open_node, [](auto&) { return -1; });
#endif
}

// --- Signals ----------------------------------------------------------------

// Every signal whose default action ends the process.
sigset_t ending_signals()
{
    static constexpr int fixed[] = {
        SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
        SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
#ifdef SIGPOLL
        SIGPOLL,
#endif
#ifdef SIGPWR
        SIGPWR,
#endif
#ifdef SIGEMT
        SIGEMT,
#endif
    };
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : fixed) {
        sigaddset(&set, signal_number);
    }
#ifdef SIGRTMIN
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        sigaddset(&set, signal_number);
    }
#endif
    return set;
}

int held_depth = 0;
sigset_t mask_before; // the caller's own, while the ending signals are held

bool ending_signal_pending()
{
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) {
        return false;
    }
    const sigset_t ending = ending_signals();
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction action {};
        // A held signal that the caller ignores, or holds itself, waits too,
        // and ends nothing during the run.
        if (sigismember(&ending, signal_number) == 1 && sigismember(&pending, signal_number) == 1 &&
            sigismember(&mask_before, signal_number) != 1 &&
            sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
            return true;
        }
    }
    return false;
}

// What an ending signal, or discard(), must undo. Written only while the
// signals are held, read by the handler.
struct armed_state {
    int folder = -1;
    char name[256]{};  // a name to remove from `folder`, or nothing
    int made = -1;     // for a new output under its own name: removed only while the name is still it,
                       // and emptied where the name cannot be removed (an append-only folder)
    int emptying = -1; // a file written in place, to empty
};
armed_state armed;

// Async-signal-safe: unlinkat, fstat, fstatat and ftruncate (cut_to) only.
void undo_armed() noexcept
{
    if (armed.name[0] != '\0') {
        struct stat now {};
        struct stat made {};
        const bool ours =
            armed.made < 0 || (fstat(armed.made, &made) == 0 &&
                               fstatat(armed.folder, armed.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                               now.st_dev == made.st_dev && now.st_ino == made.st_ino);
        if (ours && unlinkat(armed.folder, armed.name, 0) != 0 && armed.made >= 0) {
            static_cast<void>(cut_to(armed.made, 0));
        }
    }
    if (armed.emptying >= 0) {
        static_cast<void>(cut_to(armed.emptying, 0));
    }
}

extern "C" void on_ending_signal(int signal_number)
{
    undo_armed();
    // Ended by the same signal, so that a shell or a script sees the
    // interruption for what it is. The signal is held until this returns.
    static_cast<void>(signal(signal_number, SIG_DFL));
    static_cast<void>(raise(signal_number));
}

// Installed only once something is armed and the signals are let through,
// which an ordinary run never comes to.
void catch_ending_signals()
{
    static bool caught = false;
    if (caught) {
        return;
    }
    caught = true;
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    action.sa_mask = ending_signals();
    const sigset_t set = ending_signals();
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction previous {};
        if (sigismember(&set, signal_number) != 1 || sigaction(signal_number, nullptr, &previous) != 0) {
            continue;
        }
        // A signal that the caller chose to ignore stays ignored.
        if (previous.sa_handler != SIG_IGN) {
            static_cast<void>(sigaction(signal_number, &action, nullptr));
        }
    }
}

bool anything_armed()
{
    return armed.name[0] != '\0' || armed.emptying >= 0;
}

void hold()
{
    if (held_depth++ == 0) {
        const sigset_t set = ending_signals();
        static_cast<void>(sigprocmask(SIG_BLOCK, &set, &mask_before));
    }
}

void release()
{
    if (--held_depth == 0) {
        if (anything_armed()) {
            catch_ending_signals();
        }
        static_cast<void>(sigprocmask(SIG_SETMASK, &mask_before, nullptr));
    }
}

class held_here {
  public:
    held_here() { hold(); }
    ~held_here() { release(); }
    held_here(const held_here&) = delete;
    held_here& operator=(const held_here&) = delete;
};

// Called with the signals held.
void arm_name(int folder, const char* name)
{
    armed.folder = folder;
    static_cast<void>(std::snprintf(armed.name, sizeof armed.name, "%s", name));
    armed.made = -1;
}

void forget_name()
{
    armed.name[0] = '\0';
    armed.made = -1;
}

// --- Names ------------------------------------------------------------------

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

constexpr std::size_t temp_name_size = 32;

void make_temp_name(char (&name)[temp_name_size])
{
    static_cast<void>(std::snprintf(name, sizeof name, ".zarvik-%012llx",
                                    static_cast<unsigned long long>(next_random() >> 16U)));
}

std::string descriptor_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// Permission, as opposed to resources: only a refusal lets the output be
// written another way.
step refusal_or_failure(int error)
{
    return error == EACCES || error == EPERM || error == EROFS ? step::refused : step::failed;
}

// The kernel's own rules for a sticky, world-writable folder such as /tmp
// (Linux's protected_symlinks, protected_regular and protected_fifos), kept
// whatever the system is set to, so that a run as root there is never
// easier to trick than a shell's `>`: a link is followed only when the
// caller or the folder's owner owns it, and another user's file or FIFO
// there is not written.
bool sticky_and_open(const struct stat& folder)
{
    return (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

bool may_follow(const struct stat& folder, const struct stat& link)
{
    return link.st_uid == geteuid() || !sticky_and_open(folder) || link.st_uid == folder.st_uid;
}

bool may_write_into(const struct stat& folder, const struct stat& st)
{
    return !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) || !sticky_and_open(folder) ||
           st.st_uid == folder.st_uid || st.st_uid == geteuid();
}

} // namespace

// --- The output's place ---------------------------------------------------

struct place {
    int folder = -1;
    std::string leaf;
    struct stat folder_status {};
    bool append_only = false; // the folder lets names be added, never removed or replaced
    int existing = -1;
    struct stat existing_status {};
    bool unnamed = false; // the new file has no name until give_name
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

void place_deleter::operator()(place* p) const
{
    delete p; // NOLINT(cppcoreguidelines-owning-memory)
}

namespace {

bool note_folder(place& p)
{
#if defined(STATX_ATTR_APPEND)
    struct statx sx {};
    if (statx(p.folder, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, &sx) != 0) {
        return false;
    }
    p.folder_status.st_mode = sx.stx_mode;
    p.folder_status.st_uid = sx.stx_uid;
    p.folder_status.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    p.append_only = (sx.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
    return true;
#else
    return fstat(p.folder, &p.folder_status) == 0;
#endif
}

#if defined(O_PATH)
constexpr int search_only = O_PATH;
#else
constexpr int search_only = O_RDONLY;
#endif

// One folder of a path, the link that names it not followed. The last one
// of the path, in which the leaf is looked for, with read access where the
// caller has it, for the questions that need it (the default access list).
int open_one_folder(int base, const std::string& name, bool last)
{
    constexpr int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd =
        retrying([&] { return openat(base, name.c_str(), (last ? O_RDONLY : search_only) | flags); });
    if (fd < 0 && last && errno == EACCES) {
        return retrying([&] { return openat(base, name.c_str(), search_only | flags); });
    }
    return fd;
}

// Where a link leads; nothing where it cannot be read.
std::string link_target(int folder, const std::string& leaf, const struct stat& st)
{
    std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 255)) + 1, '\0');
    for (;;) {
        const ssize_t length = readlinkat(folder, leaf.c_str(), target.data(), target.size());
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

bool on_proc(int folder)
{
#ifdef __linux__
    constexpr long proc_magic = 0x9fa0;
    struct statfs fs {};
    return fstatfs(folder, &fs) == 0 && static_cast<long>(fs.f_type) == proc_magic;
#else
    static_cast<void>(folder);
    return false;
#endif
}

} // namespace

namespace {

// What a failed open of a folder or a file means for the run.
step open_failure(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM ? step::failed : step::refused;
}

// Opens, relative to `base`, the folder that `part` names, one folder at a
// time, so that a link along the way is followed only as may_follow()
// allows, as for the leaf. `links` counts the links followed, for a loop.
int walk_to_folder(int base, std::string part, int& links, bool& through_proc)
{
    std::vector<std::string> left; // the folders still to open, the next one last
    const auto push_path = [&left](const std::string& path) {
        std::vector<std::string> names;
        for (std::size_t at = 0; at <= path.size();) {
            const std::size_t slash = std::min(path.find('/', at), path.size());
            if (slash > at && path.compare(at, slash - at, ".") != 0) {
                names.push_back(path.substr(at, slash - at));
            }
            at = slash + 1;
        }
        left.insert(left.end(), names.rbegin(), names.rend());
    };
    push_path(part);
    int dir = -1; // owned; `base` is not
    const auto at = [&] { return dir >= 0 ? dir : base; };
    const auto replace_dir = [&](int next) {
        close_quietly(dir);
        dir = next;
    };
    const auto from_the_root = [&] {
        replace_dir(retrying([] { return open("/", search_only | O_DIRECTORY | O_CLOEXEC); }));
        return dir >= 0;
    };
    if (!part.empty() && part.front() == '/' && !from_the_root()) {
        return -1;
    }
    if (left.empty()) {
        replace_dir(open_one_folder(at(), ".", true));
        return dir;
    }
    while (!left.empty()) {
        const std::string name = left.back();
        left.pop_back();
        const int next = open_one_folder(at(), name, left.empty());
        if (next >= 0) {
            replace_dir(next);
            continue;
        }
        const int error = errno;
        struct stat st {};
        struct stat folder {};
        if ((error != ELOOP && error != ENOTDIR) ||
            fstatat(at(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
            ++links > 40 || fstatat(at(), ".", &folder, 0) != 0 || !may_follow(folder, st)) {
            close_quietly(dir);
            errno = error == ELOOP ? EACCES : error;
            return -1;
        }
        const std::string target = link_target(at(), name, st);
        through_proc = through_proc || on_proc(at());
        if (target.empty()) {
            close_quietly(dir);
            errno = ENOENT;
            return -1;
        }
        if (target.front() == '/' && !from_the_root()) {
            return -1;
        }
        push_path(target);
        // A link to the folder it is in, or to the root, ends the walk there.
        if (left.empty()) {
            replace_dir(open_one_folder(at(), ".", true));
            return dir;
        }
    }
    return dir;
}

} // namespace

step find_output(name outfile, place_ptr& found)
{
    found.reset(new place); // NOLINT(cppcoreguidelines-owning-memory)
    place& p = *found;
    std::string path = outfile;
    int base = AT_FDCWD;
    bool through_proc = false;
    const auto give_up = [&](step why) {
        if (base != AT_FDCWD) {
            close_quietly(base);
        }
        return why;
    };
    for (int links = 0; links < 40; ++links) {
        const auto slash = path.rfind('/');
        const std::string part = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        const int folder = walk_to_folder(base, part, links, through_proc);
        const int error = errno;
        if (base != AT_FDCWD) {
            close_quietly(base);
            base = AT_FDCWD;
        }
        if (folder < 0) {
            return open_failure(error);
        }
        close_quietly(p.folder);
        p.folder = folder;
        if (leaf.empty() || leaf == "." || leaf == ".." || !note_folder(p)) {
            return step::refused;
        }
        struct stat st {};
        if (fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A name that a descriptor's link gave, for a file that has none
            // any more, is not made anew.
            if (errno != ENOENT || through_proc) {
                return refusal_or_failure(errno == ENOENT ? EACCES : errno);
            }
            p.leaf = std::move(leaf);
            return step::done;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!may_follow(p.folder_status, st)) {
                return step::refused;
            }
            std::string target = link_target(folder, leaf, st);
            if (target.empty()) {
                return step::refused;
            }
            const bool descriptor_link = on_proc(folder);
            // A descriptor's link to a pipe, a socket or the like names no
            // file: the kernel alone can follow it.
            if (target.front() != '/' && descriptor_link) {
                p.existing =
                    retrying([&] { return openat(folder, leaf.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC); });
                if (p.existing < 0) {
                    return refusal_or_failure(errno);
                }
                return fstat(p.existing, &p.existing_status) == 0 && !S_ISREG(p.existing_status.st_mode)
                           ? step::done
                           : step::refused;
            }
            through_proc = through_proc || descriptor_link;
            path = std::move(target);
            if (path.front() != '/') {
                base = p.folder;
                p.folder = -1;
            }
            continue;
        }
        if (S_ISDIR(st.st_mode) || !may_write_into(p.folder_status, st)) {
            return step::refused;
        }
        // Opened without following anything, and checked to be the file just
        // looked at: a name swapped in between is looked at again. A regular
        // file is opened without waiting, so that a FIFO swapped in cannot
        // hold the run.
        const int flags =
            O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | (S_ISREG(st.st_mode) ? O_NONBLOCK : 0);
        const int fd = retrying([&] { return openat(folder, leaf.c_str(), flags); });
        if (fd < 0 && errno != ELOOP && errno != ENXIO) {
            return refusal_or_failure(errno == EISDIR || errno == ETXTBSY ? EACCES : errno);
        }
        p.existing = fd;
        if (fd >= 0 && fstat(fd, &p.existing_status) != 0) {
            return step::failed;
        }
        if (fd < 0 || p.existing_status.st_dev != st.st_dev || p.existing_status.st_ino != st.st_ino) {
            close_quietly(std::exchange(p.existing, -1));
            path = leaf;
            base = p.folder;
            p.folder = -1;
            continue;
        }
        if (S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, 0) != 0) {
            return step::failed;
        }
        p.leaf = std::move(leaf);
        return step::done;
    }
    return give_up(step::refused);
}

file existing(const place& p)
{
    return p.existing;
}

bool is_regular(file f)
{
    struct stat st {};
    return fstat(f, &st) == 0 && S_ISREG(st.st_mode);
}

// The descriptor is kept: a POSIX system lets a file be renamed over while
// it is open, and the same descriptor is the file that was checked.
void let_go_of_existing(place& /*p*/) {}

// Two runs writing one file in place take turns.
step reopen_existing(place& p)
{
    return p.existing >= 0 && retrying([&] { return flock(p.existing, LOCK_EX); }) == 0 ? step::done
                                                                                        : step::failed;
}

file take_existing(place& p)
{
    return std::exchange(p.existing, -1);
}

step make_beside(place& p, [[maybe_unused]] bool replacing, file& made)
{
#if defined(O_TMPFILE) && !defined(ZARVIK_NAMED_TEMPORARIES_ONLY)
    // A new output is made as a shell's `>` makes one: the kernel applies
    // the umask or the folder's default access list. Nobody else can open
    // a file that has no name.
    const mode_t mode = replacing ? 0600 : 0666;
    const int fd = retrying([&] { return openat(p.folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
    if (fd >= 0) {
        // It takes its name through /proc, the one way open to every user.
        if (access(descriptor_path(fd).c_str(), F_OK) == 0) {
            made = fd;
            p.unnamed = true;
            return step::done;
        }
        close_quietly(fd);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return refusal_or_failure(errno);
    }
#endif
    // A name that could never be removed again is not made.
    if (p.append_only) {
        return step::refused;
    }
    const held_here held;
    for (int tries = 0; tries < 100; ++tries) {
        make_temp_name(p.temp);
        const int named =
            retrying([&] { return openat(p.folder, p.temp, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600); });
        if (named >= 0) {
            arm_name(p.folder, p.temp);
            made = named;
            return step::done;
        }
        if (errno != EEXIST) {
            return refusal_or_failure(errno);
        }
    }
    return step::failed;
}

step make_under_name(place& p, file& made)
{
    const held_here held;
    const int fd = retrying(
        [&] { return openat(p.folder, p.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
    if (fd < 0) {
        return errno == EEXIST ? step::refused : refusal_or_failure(errno);
    }
    arm_name(p.folder, p.leaf.c_str());
    armed.made = fd;
    made = fd;
    return step::done;
}

namespace {

#ifdef __linux__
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
bool set_new_file_permissions(const place& p, int fd)
{
#ifdef __linux__
    attribute acl = attribute_of(
        [&](char* into, std::size_t size) { return fgetxattr(p.folder, default_acl, into, size); });
    if (!acl.value && acl.error == EBADF) {
        // A folder opened for search alone answers through its path.
        const std::string path = descriptor_path(p.folder);
        acl = attribute_of(
            [&](char* into, std::size_t size) { return getxattr(path.c_str(), default_acl, into, size); });
    }
    if (acl.value && !acl.value->empty()) {
        const std::string access = acl_for_new_file(*acl.value, 0666);
        return fsetxattr(fd, access_acl, access.data(), access.size(), 0) == 0;
    }
#endif
    const mode_t mask = umask(0);
    static_cast<void>(umask(mask));
    return fchmod(fd, 0666 & ~mask) == 0;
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
    if (fchown(made, old.st_uid, old.st_gid) != 0) {
        return step::refused;
    }
#ifdef __linux__
    // The old file's access list, or none: not one that the new file took
    // from its folder.
    const attribute acl = attribute_of(
        [&](char* into, std::size_t size) { return fgetxattr(p.existing, access_acl, into, size); });
    if (acl.value) {
        if (fsetxattr(made, access_acl, acl.value->data(), acl.value->size(), 0) != 0) {
            return step::failed;
        }
    } else if (acl.error == ENODATA && fremovexattr(made, access_acl) != 0 && errno != ENODATA) {
        return step::failed;
    }
#endif
    return fchmod(made, old.st_mode & 07777) == 0 ? step::done : step::failed;
}

std::optional<file_identity> identity_at(const place& p)
{
    struct stat st {};
    if (fstatat(p.folder, p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    const auto open_node = [&] {
        return retrying([&] { return openat(p.folder, p.leaf.c_str(), for_a_question | O_NOFOLLOW); });
    };
#ifdef __linux__
    return identity_from(st, open_node, [&](struct statfs& fs) { return fstatfs(p.folder, &fs); });
#else
    return identity_from(st, open_node, [](auto&) { return -1; });
#endif
}

namespace {

// Whether the name can be replaced by a rename, told before a name is made
// that might have to stay: not in an append-only folder, not over a mount
// point, and in a sticky folder only by the file's or the folder's owner
// (or root).
bool rename_allowed(const place& p)
{
    const struct stat& old = p.existing_status;
    const auto sticky_refuses = [&] {
        const uid_t me = geteuid();
        return me != 0 && old.st_uid != me && p.folder_status.st_uid != me;
    };
    return !p.append_only && old.st_dev == p.folder_status.st_dev &&
           ((p.folder_status.st_mode & S_ISVTX) == 0 || !sticky_refuses());
}

// Gives up a temporary name.
void give_up_temp(place& p)
{
    static_cast<void>(unlinkat(p.folder, p.temp, 0));
    forget_name();
}

} // namespace

step give_name(place& p, file& made)
{
    const held_here held;
    const bool replacing = p.existing >= 0;
    if (replacing && !rename_allowed(p)) {
        return step::refused;
    }
    if (p.unnamed) {
        const std::string path = descriptor_path(made);
        // An append-only folder would keep a temporary name for ever; there
        // the file takes its own name at once.
        if (p.append_only) {
            if (linkat(AT_FDCWD, path.c_str(), p.folder, p.leaf.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                close_quietly(std::exchange(made, -1));
                return step::failed;
            }
            return close(std::exchange(made, -1)) == 0 ? step::done : step::failed;
        }
        for (int tries = 0;; ++tries) {
            make_temp_name(p.temp);
            if (linkat(AT_FDCWD, path.c_str(), p.folder, p.temp, AT_SYMLINK_FOLLOW) == 0) {
                arm_name(p.folder, p.temp);
                break;
            }
            if (errno != EEXIST || tries == 100) {
                close_quietly(std::exchange(made, -1));
                return step::failed;
            }
        }
    }
    // Closed, and its close checked, before it has the name. Where the name
    // may still refuse it, a second descriptor keeps the very bytes for a
    // copy, not whatever file the temporary name might come to hold.
    const int kept = replacing ? fcntl(made, F_DUPFD_CLOEXEC, 0) : -1;
    const bool closed = close(std::exchange(made, -1)) == 0;
    if ((replacing && kept < 0) || !closed || ending_signal_pending()) {
        close_quietly(kept);
        give_up_temp(p);
        return step::failed;
    }
    if (renameat(p.folder, p.temp, p.folder, p.leaf.c_str()) == 0) {
        forget_name();
        close_quietly(kept);
        return step::done;
    }
    const int error = errno;
    give_up_temp(p);
    if (replacing && (error == EPERM || error == EACCES || error == EBUSY || error == EXDEV)) {
        made = kept;
        return step::refused;
    }
    close_quietly(kept);
    return step::failed;
}

void arm_emptying(file f)
{
    const held_here held;
    armed.emptying = f;
}

void disarm()
{
    const held_here held;
    forget_name();
    armed.emptying = -1;
}

void discard()
{
    const held_here held;
    undo_armed();
    forget_name();
    armed.emptying = -1;
}

ending_held::ending_held()
{
    hold();
}

ending_held::~ending_held()
{
    if (!kept_) {
        release();
    }
}

// --- The rest of the run ------------------------------------------------------

void start_run()
{
    static_cast<void>(signal(SIGXFSZ, SIG_IGN));
}

arguments arguments_of(int argc, name_char* argv[])
{
    arguments args;
    for (int i = 1; i < argc; ++i) {
        args.names.emplace_back(argv[i]);
        args.texts.emplace_back(argv[i]);
    }
    return args;
}

std::optional<file_identity> identity_of(name n)
{
    struct stat st {};
    if (stat(n, &st) != 0) {
        return std::nullopt;
    }
    const auto open_node = [n] { return retrying([n] { return open(n, for_a_question); }); };
#ifdef __linux__
    return identity_from(st, open_node, [n](struct statfs& fs) { return statfs(n, &fs); });
#else
    return identity_from(st, open_node, [](auto&) { return -1; });
#endif
}

std::optional<file_identity> identity_of(file f)
{
    return identity_of_fd(f);
}

std::optional<file_identity> standard_output_identity()
{
    return identity_of_fd(STDOUT_FILENO);
}

file open_input(name infile)
{
    return retrying([&] { return open(infile, O_RDONLY | O_CLOEXEC | O_NOCTTY); });
}

file no_file()
{
    return -1;
}

std::ptrdiff_t read_some(file from, char* into, std::size_t size)
{
    const std::size_t most = std::min<std::size_t>(size, std::size_t{1} << 30U);
    for (;;) {
        const ssize_t got = read(from, into, most);
        if (got >= 0) {
            return got;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

bool write_all(file to, const char* from, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = write(to, from, std::min<std::size_t>(size, std::size_t{1} << 30U));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        from += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

bool seek_to(file f, std::uint64_t offset)
{
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return false;
    }
    const auto target = static_cast<off_t>(offset);
    return lseek(f, target, SEEK_SET) == target;
}

bool close_file(file f)
{
    return close(f) == 0;
}

bool reserve(file f, std::uint64_t size)
{
    rlimit limit{};
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)) {
        return false;
    }
#ifdef __linux__
    // The blocks are taken without the length changing, so that nothing of
    // the old file looks any different until its bytes are overwritten.
    const int error = fallocate(f, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
#else
    struct stat st {};
    // Elsewhere only a file as long already can be reserved for without
    // lengthening it.
    const int error = fstat(f, &st) != 0 ? errno
                      : static_cast<std::uint64_t>(st.st_size) < size
                          ? EOPNOTSUPP
                          : posix_fallocate(f, 0, static_cast<off_t>(size));
#endif
    // A file system that cannot reserve space is written without it.
    return error == 0 || !(error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO);
}

bool cut_to(file f, std::uint64_t size)
{
    return size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) &&
           ftruncate(f, static_cast<off_t>(size)) == 0;
}

bool flush_to_disk(file f)
{
    return fsync(f) == 0;
}

} // namespace cli::platform
