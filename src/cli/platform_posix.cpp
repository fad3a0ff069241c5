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
#include <charconv>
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
    constexpr long fuse_magic = 0x65735546;
    if (!last_alias.asked || device != last_alias.device) {
        struct statfs fs {};
        last_alias.overlay = ask_statfs(fs) == 0 && (static_cast<long>(fs.f_type) == overlay_magic ||
                                                     static_cast<long>(fs.f_type) == fuse_magic);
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
    id.stream = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    return id;
}

// Two nodes of one device are one file, whatever their inodes.
file_identity of_device(const struct stat& st)
{
    file_identity id;
    id.volume = std::numeric_limits<std::uint64_t>::max();
    id.number[0] = static_cast<std::uint64_t>(st.st_rdev);
    id.number[1] = S_ISBLK(st.st_mode) ? 1 : 2;
    id.stream = !S_ISBLK(st.st_mode);
    return id;
}

#ifdef __linux__
// A small file of /sys about a block device, without its line feed;
// nothing where /sys cannot tell.
std::optional<std::string> sys_text(dev_t device, const char* what)
{
    char path[128];
    static_cast<void>(
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(device), minor(device), what));
    const int fd = retrying([&] { return open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text(4096, '\0');
    const ssize_t got = read(fd, text.data(), text.size());
    close_quietly(fd);
    if (got < 0) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(got));
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

std::optional<std::uint64_t> sys_number(dev_t device, const char* what)
{
    const std::optional<std::string> text = sys_text(device, what);
    std::uint64_t value = 0;
    if (!text || text->empty() ||
        std::from_chars(text->data(), text->data() + text->size(), value).ptr !=
            text->data() + text->size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<dev_t> sys_device(dev_t device, const char* what)
{
    const std::optional<std::string> text = sys_text(device, what);
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (!text || std::sscanf(text->c_str(), "%u:%u", &major_number, &minor_number) != 2) {
        return std::nullopt;
    }
    return makedev(major_number, minor_number);
}

// What a block device stands for: the file at the bottom of its chain of
// loop devices, as the kernel reads and writes that file for it, and the
// range of that file's bytes that it covers (a partition, a loop device
// with an offset or a limit); or the device itself where no file is behind
// it. Each level is asked through /sys and the loop device itself, and the
// file named for it (by /sys, or by the name it was set up with) counts
// only when it is that very file. Where a level cannot be told, the answer
// is that it may be any file.
file_identity block_identity(struct stat at, int node)
{
    file_identity id;
    id.unknown = true;
    constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    const auto within = [&](std::uint64_t offset, std::uint64_t length) {
        // This level's bytes [0, length) are its backing's from `offset` on.
        id.end = std::min(id.end, length);
        id.first = std::min(id.first, id.end);
        id.first = offset > all - id.first ? all : id.first + offset;
        id.end = offset > all - id.end ? all : id.end + offset;
    };
    for (int depth = 0; depth < 16; ++depth) {
        const std::optional<dev_t> self = sys_device(at.st_rdev, "dev");
        if (!self) {
            break;
        }
        dev_t whole = at.st_rdev;
        const bool partition = sys_text(at.st_rdev, "partition").has_value();
        if (partition) {
            const std::optional<std::uint64_t> start = sys_number(at.st_rdev, "start");
            const std::optional<std::uint64_t> sectors = sys_number(at.st_rdev, "size");
            const std::optional<dev_t> disk = sys_device(at.st_rdev, "../dev");
            constexpr std::uint64_t sector = 512;
            if (!start || !sectors || !disk || *start > all / sector || *sectors > all / sector) {
                break;
            }
            within(*start * sector, *sectors * sector);
            whole = *disk;
        }
        loop_info64 loop{};
        const bool is_loop = node >= 0 && ioctl(node, LOOP_GET_STATUS64, &loop) == 0;
        close_quietly(std::exchange(node, -1));
        if (!is_loop) {
            // A loop device with a file behind it answers; one that does not
            // answer must have none.
            if (sys_text(whole, "loop/backing_file")) {
                break;
            }
            id.volume = std::numeric_limits<std::uint64_t>::max();
            id.number[0] = static_cast<std::uint64_t>(whole);
            id.number[1] = 1;
            id.unknown = false;
            return id;
        }
        within(loop.lo_offset, loop.lo_sizelimit == 0 ? all : loop.lo_sizelimit);
        struct stat below {};
        const auto proves = [&](const std::string& name) {
            return !name.empty() && stat(name.c_str(), &below) == 0 &&
                   static_cast<std::uint64_t>(below.st_dev) == loop.lo_device &&
                   static_cast<std::uint64_t>(below.st_ino) == loop.lo_inode;
        };
        std::optional<std::string> name = sys_text(whole, "loop/backing_file");
        if (!name || !proves(*name)) {
            const auto* set_up = reinterpret_cast<const char*>(loop.lo_file_name);
            name = std::string(set_up, strnlen(set_up, sizeof loop.lo_file_name));
            if (!proves(*name)) {
                break;
            }
        }
        if (!S_ISBLK(below.st_mode)) {
            const file_identity bottom = of_file(below, false);
            id.volume = bottom.volume;
            id.number[0] = bottom.number[0];
            id.size = bottom.size;
            id.modified = bottom.modified;
            id.unknown = false;
            return id;
        }
        node = retrying([&] { return open(name->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
        at = below;
    }
    close_quietly(node);
    id = file_identity{};
    id.unknown = true;
    return id;
}
#endif

// What a status stands for: a file is itself, a character device its
// device, a block device what block_identity() finds. `open_node` opens
// the node for the questions a block device is asked.
std::optional<file_identity> identity_from(const struct stat& st, auto open_node, auto ask_statfs)
{
    if (S_ISCHR(st.st_mode)) {
        return of_device(st);
    }
    if (!S_ISBLK(st.st_mode)) {
        return of_file(st, may_alias(st.st_dev, ask_statfs));
    }
#ifdef __linux__
    return block_identity(st, open_node());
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

// The one table of what a failed call means for the run: a lack of
// resources fails it, with every name as it was; anything else is a
// refusal, which lets the output be written another way where there is one.
step step_for(int error)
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

} // namespace

// --- The output's place ---------------------------------------------------

struct place {
    int folder = -1; // where a new file can be made beside the name; -1 where none is known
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

// The folder as the kernel resolved it, open for reading where the caller
// may read it (the questions about its default access list need that), for
// search alone where not.
bool note_folder(place& p)
{
    const int readable = retrying([&] { return openat(p.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (readable >= 0) {
        close_quietly(std::exchange(p.folder, readable));
    }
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

// A path split as the kernel splits it: the folder that holds the last
// name, and that name. "a/b" is "a/" and "b", "b" is "." and "b", "a/" is
// "a/" and nothing.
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
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The folder that `path` names from `base`, resolved by the kernel with
// every rule that applies to this caller.
int open_folder(int base, const std::string& path)
{
    return retrying([&] { return openat(base, path.c_str(), search_only | O_DIRECTORY | O_CLOEXEC); });
}

// A link's text; nothing where it cannot be read.
std::string link_text(int folder, const std::string& leaf, const struct stat& st)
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

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A regular file is opened without waiting, so that a FIFO swapped in
// cannot hold the run; a FIFO waits for its reader, as for a shell's `>`.
constexpr int for_writing = O_WRONLY | O_NOCTTY | O_CLOEXEC;
int waiting_for(const struct stat& st)
{
    return S_ISREG(st.st_mode) ? O_NONBLOCK : 0;
}

// The file found, open for writing. `created` where the open made it, in a
// race with its removal.
enum class opened { done, refused, changed };

opened open_existing(place& p, const struct stat& st, int fd)
{
    if (fd < 0) {
        return errno == ENXIO || errno == ENOENT || errno == ELOOP ? opened::changed : opened::refused;
    }
    p.existing = fd;
    if (fstat(fd, &p.existing_status) != 0) {
        return opened::refused;
    }
    if (!same_file(p.existing_status, st)) {
        return opened::changed;
    }
    if (S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, 0) != 0) {
        return opened::refused;
    }
    return opened::done;
}

} // namespace

// The kernel resolves the name: the folder part, every link, and the rules
// that guard them for this caller (protected links, regular files and
// FIFOs in sticky folders, nosymfollow mounts, the magic links of /proc,
// mount namespaces and chroots). A link's text is read only to find the
// folder of the file that the kernel reached, for a temporary beside it,
// and counts only once what it leads to is that very file; otherwise the
// file is written through the kernel's own descriptor, where it stands.
step find_output(name outfile, place_ptr& found)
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
        int reached = -1; // what the kernel reached through a link, for search alone
        struct stat reached_status {};
        const auto finish = [&](step why) {
            close_quietly(reached);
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
            if (fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) {
                    return finish(step::refused);
                }
                if (reached >= 0) {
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
                    reached = retrying([&] { return openat(folder, leaf.c_str(), O_PATH | O_CLOEXEC); });
                    if (reached < 0 && (errno != ENOENT || on_proc(folder))) {
                        return finish(step::refused);
                    }
                    if (reached >= 0 && fstat(reached, &reached_status) != 0) {
                        return finish(step::refused);
                    }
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
            if (reached >= 0 && !same_file(st, reached_status)) {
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
                return openat(folder, leaf.c_str(), for_writing | O_CREAT | O_NOFOLLOW | waiting_for(st), 0);
            });
            switch (open_existing(p, st, fd)) {
            case opened::done:
                p.folder = std::exchange(folder, -1);
                p.leaf = std::move(leaf);
                return finish(note_folder(p) ? step::done : step::refused);
            case opened::refused:
                return finish(step::refused);
            case opened::changed:
                if (struct stat now{}; p.existing >= 0 && p.existing_status.st_size == 0 &&
                                       (p.existing_status.st_mode & 07777) == 0 &&
                                       p.existing_status.st_uid == geteuid() &&
                                       fstatat(folder, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                                       same_file(now, p.existing_status)) {
                    static_cast<void>(unlinkat(folder, leaf.c_str(), 0));
                }
                break;
            }
            break;
        }
        if (!proved) {
            if (reached < 0) {
                return finish(step::refused);
            }
            // No folder is known to hold the file: it is written through
            // the kernel's descriptor, where it stands, as a device is.
            close_quietly(std::exchange(folder, open_folder(AT_FDCWD, named.folder)));
            const int fd = folder < 0 ? -1 : retrying([&] {
                return openat(folder, named.leaf.c_str(), for_writing | waiting_for(reached_status));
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
        finish(step::done);
    }
    return step::refused;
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
        return step_for(errno);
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
            return step_for(errno);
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
        return errno == EEXIST ? step::refused : step_for(errno);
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

// An append-only folder keeps every name made in it: a temporary name
// there could never be removed again, so none is made. Whether the rename
// is allowed otherwise (a sticky folder, a mount point) the kernel says when
// it is asked.
bool rename_allowed(const place& p)
{
    return !p.append_only;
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
