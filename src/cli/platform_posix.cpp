#include "cli/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/loop.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace cli::platform {
namespace {

// One file as the system knows it. A loop device also stands for the file
// behind it, which the kernel reads and writes for it.
struct identity {
    dev_t device = 0;
    ino_t inode = 0;
    struct stat status {};
    std::optional<std::pair<dev_t, ino_t>> backing;
};

long modified_nanoseconds(const struct stat& st)
{
#ifdef __APPLE__
    return st.st_mtimespec.tv_nsec;
#else
    return st.st_mtim.tv_nsec;
#endif
}

bool same_identity(const struct stat& a, const struct stat& b)
{
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        return true;
    }
    // Two nodes of one device are one file too, whatever their inodes.
    if ((S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) || (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode))) {
        return a.st_rdev == b.st_rdev;
    }
    // A file seen through two mounts, as an overlay shows it, may show two
    // devices for one inode number. Two different files that agree in
    // inode number, size and time of change too are refused as well; that
    // loses nothing.
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtime == b.st_mtime && modified_nanoseconds(a) == modified_nanoseconds(b);
}

std::optional<identity> identity_of(int fd)
{
    identity id;
    if (fstat(fd, &id.status) != 0) {
        return std::nullopt;
    }
    id.device = id.status.st_dev;
    id.inode = id.status.st_ino;
#ifdef __linux__
    loop_info64 loop{};
    if (S_ISBLK(id.status.st_mode) && ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
        id.backing = std::pair{static_cast<dev_t>(loop.lo_device), static_cast<ino_t>(loop.lo_inode)};
    }
#endif
    return id;
}

bool backs(const identity& loop, const struct stat& st)
{
    return loop.backing && loop.backing->first == st.st_dev && loop.backing->second == st.st_ino;
}

bool one_file(const identity& a, const identity& b)
{
    return same_identity(a.status, b.status) || backs(a, b.status) || backs(b, a.status) ||
           (a.backing && b.backing && *a.backing == *b.backing);
}

bool one_file(const identity& a, const struct stat& b)
{
    return same_identity(a.status, b) || backs(a, b);
}

struct stat stdout_status {};
bool stdout_known = false;

int retrying(auto call)
{
    int result = -1;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// Every signal whose default action ends the process: each of them removes
// an incomplete output that has a name, and still ends the run.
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

// While one lives, every ending signal waits, so that a step such as
// creating a named file and noting its name is never split.
class signals_held {
  public:
    signals_held()
    {
        const sigset_t set = ending_signals();
        static_cast<void>(sigprocmask(SIG_BLOCK, &set, &before_));
    }
    ~signals_held() { static_cast<void>(sigprocmask(SIG_SETMASK, &before_, nullptr)); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

  private:
    sigset_t before_{};
};

// The folder and the name, in it, of the file that `path` finally reaches:
// symbolic links in its last part are followed, so that a link stays a
// link and its target is what is replaced. Works from folder to folder by
// descriptor, so that no limit on the length of a whole path applies.
bool resolve(std::string path, int& folder, std::string& leaf)
{
#if defined(O_PATH)
    constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
    constexpr int folder_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    int base = AT_FDCWD;
    for (int links = 0; links < 40; ++links) {
        const auto slash = path.rfind('/');
        std::string part = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const int dir = retrying([&] { return openat(base, part.c_str(), folder_flags); });
        if (base != AT_FDCWD) {
            static_cast<void>(close(base));
        }
        if (dir < 0 || name.empty() || name == "." || name == "..") {
            if (dir >= 0) {
                static_cast<void>(close(dir));
            }
            return false;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = readlinkat(dir, name.c_str(), target.data(), target.size());
        if (length < 0 && (errno == EINVAL || errno == ENOENT)) {
            folder = dir;
            leaf = std::move(name);
            return true;
        }
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
            static_cast<void>(close(dir));
            return false;
        }
        target.resize(static_cast<std::size_t>(length));
        path = std::move(target);
        if (path.front() == '/') {
            static_cast<void>(close(dir));
            base = AT_FDCWD;
        } else {
            base = dir;
        }
    }
    if (base != AT_FDCWD) {
        static_cast<void>(close(base));
    }
    return false;
}

std::uint64_t next_random()
{
    static std::uint64_t state = [] {
        timespec now{};
        static_cast<void>(clock_gettime(CLOCK_REALTIME, &now));
        return static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
               (static_cast<std::uint64_t>(getpid()) << 40);
    }();
    return next_distinct(state);
}

constexpr std::size_t temp_name_size = 32;

void make_temp_name(char (&name)[temp_name_size])
{
    static_cast<void>(std::snprintf(name, sizeof name, ".zarvik-%012llx",
                                    static_cast<unsigned long long>(next_random() >> 16U)));
}

} // namespace

// How the output is being written.
enum class way {
    none,     // nothing made yet, or committed, or discarded
    unnamed,  // a file without a name in the output's folder: nothing to clean up, whatever ends the run
    named,    // a temporary name in the output's folder, removed if the run ends early
    in_place, // the existing output itself: emptied if the run ends early (or, for a device, left)
    created,  // a new output created under its own name: removed if the run ends early
};

struct output::state {
    way how = way::none;
    file_buffer buffer;
    int existing = -1; // the old output, opened for writing, while it is not the buffer's
    std::optional<struct stat> existing_status;
    std::optional<identity> input;
    int folder = -1;
    std::string leaf;
    char temp[temp_name_size]{};
    struct stat made {}; // the file made under its own name, for `created`
    mode_t mode = 0;
    bool carry_owner = false;
    uid_t owner = 0;
    gid_t group = 0;

    state() = default;
    state(const state&) = delete;
    state& operator=(const state&) = delete;
    ~state()
    {
        discard();
        if (existing >= 0) {
            static_cast<void>(close(existing));
        }
        if (folder >= 0) {
            static_cast<void>(close(folder));
        }
    }

    // Safe in a signal handler: unlinkat, fstatat and ftruncate (empty_file) only, on
    // what was prepared before the handler could run.
    void clean_up() const noexcept
    {
        switch (how) {
        case way::named:
            static_cast<void>(unlinkat(folder, temp, 0));
            break;
        case way::created: {
            struct stat now {};
            if (fstatat(folder, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
                now.st_ino == made.st_ino) {
                static_cast<void>(unlinkat(folder, leaf.c_str(), 0));
            }
            break;
        }
        case way::in_place:
            if (existing_status && S_ISREG(existing_status->st_mode)) {
                static_cast<void>(empty_file(buffer.handle()));
            }
            break;
        case way::none:
        case way::unnamed:
            break;
        }
    }

    void discard();
    [[nodiscard]] bool is_input(int dir, const char* entry) const;
    [[nodiscard]] bool make_unnamed();
    [[nodiscard]] bool make_named();
    [[nodiscard]] committed give_name();
};

namespace {

// The output that an ending signal must clean up, if any.
std::atomic<output::state*> live{nullptr};

extern "C" void on_ending_signal(int signal_number)
{
    if (const output::state* const s = live.load()) {
        s->clean_up();
    }
    // Ended by the same signal, so that a shell or a script sees the
    // interruption for what it is. The signal is held until this returns.
    static_cast<void>(signal(signal_number, SIG_DFL));
    static_cast<void>(raise(signal_number));
}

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
        // A signal that the caller chose to ignore stays ignored.
        if (sigismember(&set, signal_number) == 1 && sigaction(signal_number, &action, &previous) == 0 &&
            previous.sa_handler == SIG_IGN) {
            static_cast<void>(sigaction(signal_number, &previous, nullptr));
        }
    }
}

// From here on an ending signal cleans up `s`: called with the signals held.
void watch(output::state* s)
{
    catch_ending_signals();
    live.store(s);
}

} // namespace

void output::state::discard()
{
    const signals_held held;
    live.store(nullptr);
    clean_up();
    how = way::none;
    buffer.reset(no_file());
}

bool output::state::is_input(int dir, const char* entry) const
{
    struct stat now {};
    return input && fstatat(dir, entry, &now, AT_SYMLINK_NOFOLLOW) == 0 && one_file(*input, now);
}

bool output::state::make_unnamed()
{
#if defined(O_TMPFILE) && !defined(ZARVIK_NAMED_TEMPORARIES_ONLY)
    const int fd = retrying([&] { return openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    if (fd < 0) {
        return false;
    }
    // It takes its name through /proc, the one way open to every user.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (access(path.c_str(), F_OK) != 0) {
        static_cast<void>(close(fd));
        return false;
    }
    buffer.reset(fd);
    how = way::unnamed;
    return true;
#else
    return false;
#endif
}

bool output::state::make_named()
{
    const signals_held held;
    for (int tries = 0; tries < 100; ++tries) {
        make_temp_name(temp);
        const int fd =
            retrying([&] { return openat(folder, temp, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600); });
        if (fd >= 0) {
            buffer.reset(fd);
            how = way::named;
            watch(this);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// Called with the signals held, the new file complete and flushed.
output::committed output::state::give_name()
{
    if (is_input(folder, leaf.c_str())) {
        return committed::is_the_input;
    }
    if (how == way::unnamed) {
        const std::string path = "/proc/self/fd/" + std::to_string(buffer.handle());
        if (linkat(AT_FDCWD, path.c_str(), folder, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            how = way::none;
            return committed::done;
        }
        if (errno != EEXIST) {
            return committed::failed;
        }
        // An existing output is replaced by a rename, which only a name can
        // take. The signals are held until the rename is done, and a failure
        // removes the name again.
        for (int tries = 0;; ++tries) {
            make_temp_name(temp);
            if (linkat(AT_FDCWD, path.c_str(), folder, temp, AT_SYMLINK_FOLLOW) == 0) {
                how = way::named;
                break;
            }
            if (errno != EEXIST || tries == 100) {
                return committed::failed;
            }
        }
    }
    if (renameat(folder, temp, folder, leaf.c_str()) == 0) {
        how = way::none;
        return committed::done;
    }
    // A sticky folder, or a name that is a mount point: the new file cannot
    // take the name, so the old file takes the new bytes.
    if ((errno == EPERM || errno == EACCES || errno == EBUSY || errno == EXDEV) && existing >= 0 &&
        copy_over(buffer.handle(), existing)) {
        static_cast<void>(unlinkat(folder, temp, 0));
        how = way::none;
        return committed::done;
    }
    return committed::failed;
}

output::output() : state_(std::make_unique<state>()) {}

output::~output() = default;

file_buffer& output::buffer()
{
    return state_->buffer;
}

bool output::is_standard_output() const
{
    const int fd = state_->existing >= 0 ? state_->existing : state_->buffer.handle();
    return fd >= 0 && platform::is_standard_output(fd);
}

output::created output::create(name outfile, file input)
{
    state& s = *state_;
    s.input = identity_of(input);
    if (!s.input) {
        return created::failed;
    }
    s.existing = retrying([&] { return open(outfile, O_WRONLY | O_CLOEXEC | O_NOCTTY); });
    if (s.existing < 0 && errno != ENOENT) {
        return created::unopenable;
    }
    if (s.existing >= 0) {
        const std::optional<identity> old = identity_of(s.existing);
        if (!old || one_file(*s.input, *old)) {
            return created::is_the_input;
        }
        s.existing_status = old->status;
    }
    const bool regular = !s.existing_status || S_ISREG(s.existing_status->st_mode);
    // The name that the opened file has in its folder; an output that has
    // none that can be found (a device, a pipe, a name that moved) is
    // written where it stands.
    const bool found = regular && resolve(outfile, s.folder, s.leaf);
    struct stat named {};
    const bool named_as_opened =
        found && (!s.existing_status ||
                  (fstatat(s.folder, s.leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                   named.st_dev == s.existing_status->st_dev && named.st_ino == s.existing_status->st_ino));
    if (!s.existing_status && !found) {
        return created::unopenable;
    }
    if (named_as_opened) {
        if (s.existing_status) {
            s.mode = s.existing_status->st_mode & 07777;
            s.owner = s.existing_status->st_uid;
            s.group = s.existing_status->st_gid;
            s.carry_owner = true;
        } else {
            const mode_t mask = umask(0);
            static_cast<void>(umask(mask));
            s.mode = 0666 & ~mask;
        }
        if (s.make_unnamed() || s.make_named()) {
            return created::ready;
        }
    }
    const signals_held held;
    if (!s.existing_status) {
        const int fd = retrying(
            [&] { return openat(s.folder, s.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
        if (fd < 0 || fstat(fd, &s.made) != 0) {
            if (fd >= 0) {
                static_cast<void>(close(fd));
            }
            return created::unopenable;
        }
        s.buffer.reset(fd);
        s.how = way::created;
        watch(&s);
        return created::ready;
    }
    if (S_ISREG(s.existing_status->st_mode) && !empty_file(s.existing)) {
        return created::failed;
    }
    s.buffer.reset(std::exchange(s.existing, -1));
    s.how = way::in_place;
    watch(&s);
    return created::ready;
}

output::committed output::commit()
{
    state& s = *state_;
    if (!s.buffer.flush()) {
        return committed::failed;
    }
    const signals_held held;
    const int fd = s.buffer.handle();
    const bool regular = s.how != way::in_place || S_ISREG(s.existing_status->st_mode);
    if (s.how == way::unnamed || s.how == way::named) {
        // Where the run may not give the file the old owner, it keeps its
        // own, and the old file's set-user and set-group bits are not carried.
        bool owner_carried = !s.carry_owner;
        if (s.carry_owner) {
            owner_carried = fchown(fd, s.owner, s.group) == 0;
            // Failing that, the group alone, where the run belongs to it.
            if (!owner_carried && fchown(fd, static_cast<uid_t>(-1), s.group) != 0) {
                s.mode &= 0777;
            }
        }
        if (fchmod(fd, owner_carried ? s.mode : (s.mode & 0777)) != 0) {
            return committed::failed;
        }
    }
    // Flushed to the disk before it takes the name, so that a crash leaves
    // the old file or the new one, never an empty or a partial one.
    if (regular && !flush_to_disk(fd)) {
        return committed::failed;
    }
    if (s.how == way::unnamed || s.how == way::named) {
        const committed named = s.give_name();
        if (named != committed::done) {
            return named;
        }
    }
    s.how = way::none;
    live.store(nullptr);
    return s.buffer.close() ? committed::done : committed::failed;
}

void start_run()
{
    static_cast<void>(signal(SIGXFSZ, SIG_IGN));
    stdout_known = fstat(STDOUT_FILENO, &stdout_status) == 0;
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

bool names_reach_one_file(name a, name b)
{
    struct stat first {};
    struct stat second {};
    return stat(a, &first) == 0 && stat(b, &second) == 0 && same_identity(first, second);
}

bool may_be_one_file(file a, file b)
{
    const std::optional<identity> first = identity_of(a);
    const std::optional<identity> second = identity_of(b);
    return !first || !second || one_file(*first, *second);
}

bool is_standard_output(file f)
{
    struct stat st {};
    return stdout_known && fstat(f, &st) == 0 && same_identity(st, stdout_status);
}

bool is_standard_output(name n)
{
    struct stat st {};
    return stdout_known && stat(n, &st) == 0 && same_identity(st, stdout_status);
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

bool empty_file(file f)
{
    return ftruncate(f, 0) == 0;
}

bool flush_to_disk(file f)
{
    return fsync(f) == 0;
}

} // namespace cli::platform
