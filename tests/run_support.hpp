// Running the built binary end to end in a private folder: the run's
// start, its end and what it printed, and the bytes every case starts from.
#pragma once

#include "temp_dir.hpp"

#include "cli/tool.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace run_support {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_support::is_link;
using test_support::read_file;
using test_support::write_file;

// ---- What the machine lets a test do -------------------------------------
//
// A test never changes what other users of the machine see unless CI asks
// for it: a machine-wide setting (the kernel's protections in sticky
// folders) or a loop device is used as it is found, and only with
// ZARVIK_TEST_MACHINE=1 may a test change it, putting back what it found.
// The README's test command and a package build never set it.
inline bool machine_changes_asked()
{
    const char* asked = std::getenv("ZARVIK_TEST_MACHINE");
    return asked != nullptr && std::string(asked) == "1";
}
inline const std::string not_asked = " (a change to the machine, made only with ZARVIK_TEST_MACHINE=1)";

// The kernel's own answers, asked past a preloaded library: fakeroot
// answers chown, chmod and setuid itself, and keeps the owner's bits on a
// folder, which the tool, started without it, never sees.
#ifdef __linux__
inline bool give_to(const fs::path& path, uid_t owner, gid_t group, bool follow = true)
{
    return syscall(SYS_fchownat, AT_FDCWD, path.c_str(), owner, group, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}
inline bool set_mode(const fs::path& path, mode_t mode)
{
    return syscall(SYS_fchmodat, AT_FDCWD, path.c_str(), mode) == 0;
}
inline bool become(uid_t user, gid_t group)
{
    return syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setgid, group) == 0 &&
           syscall(SYS_setuid, user) == 0;
}
#else
inline bool give_to(const fs::path& path, uid_t owner, gid_t group, bool follow = true)
{
    return (follow ? chown(path.c_str(), owner, group) : lchown(path.c_str(), owner, group)) == 0;
}
inline bool set_mode(const fs::path& path, mode_t mode)
{
    return chmod(path.c_str(), mode) == 0;
}
inline bool become(uid_t user, gid_t group)
{
    return setgid(group) == 0 && setuid(user) == 0;
}
#endif

// The kernel's stat of a file, past a preloaded library that answers with
// owners and modes of its own (fakeroot): 0, or -1 with errno set.
inline int kernel_stat(const fs::path& path, struct stat* st, bool follow = true)
{
#ifdef __linux__
    struct statx found {};
    if (syscall(SYS_statx, AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS,
                &found) != 0) {
        return -1;
    }
    *st = {};
    st->st_dev = makedev(found.stx_dev_major, found.stx_dev_minor);
    st->st_ino = found.stx_ino;
    st->st_mode = found.stx_mode;
    st->st_uid = found.stx_uid;
    st->st_gid = found.stx_gid;
    st->st_size = static_cast<off_t>(found.stx_size);
    return 0;
#else
    return follow ? stat(path.c_str(), st) : lstat(path.c_str(), st);
#endif
}
inline fs::perms mode_of(const fs::path& path)
{
    struct stat st {};
    return kernel_stat(path, &st) == 0 ? fs::perms(st.st_mode & 07777) : fs::perms::unknown;
}

// A folder where the run may make no file, whoever the test runs as.
inline void close_folder(const fs::path& folder)
{
    if (!set_mode(folder, 0555)) {
        throw std::runtime_error("cannot close " + folder.string());
    }
}

// The test's own user without its capabilities, for good: uid 0 then
// regains none when it starts a program, and is bound by the bits of the
// files it owns as any owner is.
inline bool drop_rights()
{
#ifdef __linux__
    constexpr unsigned long no_root = 1UL << 0U; // SECBIT_NOROOT
    constexpr unsigned long no_root_locked = 1UL << 1U;
    struct {
        std::uint32_t version = 0x20080522; // _LINUX_CAPABILITY_VERSION_3
        int pid = 0;
    } header;
    struct {
        std::uint32_t effective, permitted, inheritable;
    } none[2] = {};
    return prctl(PR_SET_SECUREBITS, no_root | no_root_locked) == 0 &&
           prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 &&
           syscall(SYS_capset, &header, none) == 0;
#else
    return false;
#endif
}

// What this process may do, found by doing it once: whether a folder's
// write bits bind it (they bind neither root nor uid 0 of a user namespace
// of its own); whether it may give a file to another user (nobody) and run
// as that user (root may; uid 0 of a user namespace, fakeroot or a
// container without the capabilities may not); and whether it may give up
// its capabilities, to be bound by write bits.
struct rights {
    bool passes_write_bits = false;
    bool other_users = false;
    bool may_drop_rights = false;
    bool answered_for_the_kernel = false; // a preloaded library answers stat itself (fakeroot)
};
inline bool in_a_child(const std::function<bool()>& step)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(step() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
inline const rights& found_rights()
{
    static const rights found = [] {
        rights r;
        const fs::path probe = test_support::make_temp_dir();
        const fs::path closed = probe / "closed";
        fs::create_directory(closed);
        const auto makes_a_file = [&closed] {
            const int fd = open((closed / "file").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            return fd >= 0 && close(fd) == 0 && unlink((closed / "file").c_str()) == 0;
        };
        if (set_mode(closed, 0555)) {
            r.passes_write_bits = makes_a_file();
            r.may_drop_rights =
                r.passes_write_bits && in_a_child([&] { return drop_rights() && !makes_a_file(); });
            static_cast<void>(set_mode(closed, 0755));
        }
        if (give_to(closed, 65534, 65534)) {
            struct stat seen {};
            struct stat kernels {};
            r.answered_for_the_kernel = stat(closed.c_str(), &seen) != 0 ||
                                        kernel_stat(closed, &kernels) != 0 || seen.st_uid != kernels.st_uid;
            r.other_users = in_a_child([] { return become(65534, 65534); });
        }
        std::error_code ignored;
        fs::remove_all(probe, ignored);
        return r;
    }();
    return found;
}
// Whether a run "by someone" (as_someone()) is by nobody, so that the
// files it is to own are given to nobody first; else it is by the test's
// own user, without its capabilities where it has them. Not under a
// preloaded library that answers for the kernel (fakeroot), which serves
// only the user who started it, where the tool's code runs in a child of
// the tests (the fault table).
inline bool someone_is_nobody()
{
    const rights& r = found_rights();
    return r.passes_write_bits && r.other_users && !r.answered_for_the_kernel;
}
// In a forked child: become that someone.
inline bool become_someone()
{
    if (someone_is_nobody()) {
        return become(65534, 65534);
    }
    return !found_rights().passes_write_bits || drop_rights();
}
inline const std::string no_other_users =
    "this process may not give a file to another user and run as that user "
    "(uid 0 of a user namespace, fakeroot, or a container without the capabilities)";
// Why no run by a user bound by a folder's write bits can be made here, if
// none can.
inline std::optional<std::string> no_one_bound_by_write_bits()
{
    const rights& r = found_rights();
    if (r.passes_write_bits && !someone_is_nobody() && !r.may_drop_rights) {
        return "write bits do not bind this process, it may not give up its capabilities, and " +
               no_other_users;
    }
    return std::nullopt;
}

// Mounts made by a test are its own: the first moves the test's process
// into a mount namespace of its own, where the machine sees none of them
// and they go with the process however it ends. The tool and every command
// the test starts afterwards live there too.
inline bool in_private_mounts()
{
#ifdef __linux__
    static const bool entered =
        unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
#else
    return false;
#endif
}

// The environment a caller gives the tool: the test runner's, without the
// library that it may have been started with preloaded (libfaketime under
// reprotest, fakeroot), which is the runner's and would hold descriptors,
// fake the clock and answer system calls in the tool.
inline std::vector<std::string> callers_environment()
{
    std::vector<std::string> kept;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) {
            kept.emplace_back(*entry);
        }
    }
    return kept;
}

inline const std::string usage = "\n Zarvik Tool\n\n"
                                 " Takes a calculator variable on the PC\n"
                                 " and changes the folder it will download\n"
                                 " into on the calculator.\n\n"
                                 " USAGE:\n"
                                 " zarvik infile outfile foldername [description]\n"
                                 " infile = Input filename\n"
                                 " outfile = Output filename\n"
                                 " foldername = Desired calculator folder name\n"
                                 " description = Description string, up to 40 characters.\n ";
inline const std::string same_name = "Error: Input and output filenames must be different.\n";

struct run_options {
    std::optional<rlim_t> file_size_limit{}; // SIGXFSZ left at its default action
    std::optional<rlim_t> descriptor_limit{};
    bool as_nobody = false;      // needs the tool where that user can reach it
    bool without_rights = false; // the test's own user without its capabilities (drop_rights())
    bool stdout_closed = false;  // so the input gets descriptor 1
    std::string stdout_onto{};   // a file in `dir` opened for reading and writing as standard output
    bool stdout_appends = false; // ... and opened to append instead
    bool sigint_ignored = false;
    bool sigusr1_held_and_pending = false; // as a caller may leave it
    std::optional<long> alarm_after_us{};  // SIGALRM, raised in the tool's own process
    std::string descriptor_3_onto{};       // a file or folder, opened as descriptor 3 (the input then gets 4)
    std::optional<rlim_t> address_space_limit{};
    bool without_sys = false; // in a mount namespace of its own where /sys is not mounted, as in a chroot
    std::string program = ZARVIK_EXE;
};

// In a forked child: whatever the test runner was started with, the tool
// starts with every signal at its default action and none blocked. Where the
// runner was started with a standard descriptor closed, the files opened
// next would take its number and be closed by take_standard_files().
inline void start_as_a_caller_would()
{
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number != SIGKILL && signal_number != SIGSTOP) {
            static_cast<void>(signal(signal_number, SIG_DFL));
        }
    }
    sigset_t none;
    sigemptyset(&none);
    static_cast<void>(sigprocmask(SIG_SETMASK, &none, nullptr));
    for (int fd = open("/dev/null", O_RDWR); fd >= 0; fd = open("/dev/null", O_RDWR)) {
        if (fd > 2) {
            close(fd);
            break;
        }
    }
}

// In a forked child: no standard input, `out` and `err` as the standard
// outputs, `dir` as the working folder and no other descriptor open.
inline void take_standard_files(const fs::path& dir, int out, int err)
{
    const int null = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(dir.c_str()) != 0) {
        _exit(127);
    }
    for (int fd = 3; fd < 1024; ++fd) {
        static_cast<void>(close(fd));
    }
}

// Starts the tool in `dir` with no standard input, both outputs captured,
// no descriptor above 2 open and no preloaded library to open one (as
// libfaketime does), so that the input's descriptor is known: 3, or 1 with
// standard output closed.
inline pid_t start(const fs::path& dir, const std::vector<std::string>& args, const run_options& options = {})
{
    const fs::path out_path = dir / ".stdout";
    const fs::path err_path = dir / ".stderr";
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    std::string program = options.program;
    argv.push_back(program.data());
    for (auto& arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = callers_environment();
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    start_as_a_caller_would();
    const fs::path stdout_path = options.stdout_onto.empty() ? out_path : dir / options.stdout_onto;
    const int stdout_flags = options.stdout_onto.empty() ? O_WRONLY | O_CREAT | O_TRUNC
                             : options.stdout_appends    ? O_WRONLY | O_APPEND
                                                         : O_RDWR;
    const int out = open(stdout_path.c_str(), stdout_flags, 0666);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    take_standard_files(dir, out, err);
    if (!options.descriptor_3_onto.empty()) {
        const int fd = open(options.descriptor_3_onto.c_str(), O_RDWR);
        const int onto = fd >= 0 ? fd : open(options.descriptor_3_onto.c_str(), O_RDONLY);
        if (onto < 0 || (onto != 3 && (dup2(onto, 3) != 3 || close(onto) != 0))) {
            _exit(127);
        }
    }
    if (options.stdout_closed) {
        static_cast<void>(close(1));
    }
#ifdef __linux__
    if (options.without_sys &&
        (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         (umount2("/sys", MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT))) {
        _exit(127);
    }
#endif
    if (options.file_size_limit) {
        const rlimit limit{*options.file_size_limit, *options.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(127);
        }
    }
    if (options.descriptor_limit) {
        const rlimit limit{*options.descriptor_limit, *options.descriptor_limit};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            _exit(127);
        }
    }
    if (options.sigusr1_held_and_pending) {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        if (sigprocmask(SIG_BLOCK, &usr1, nullptr) != 0 || raise(SIGUSR1) != 0) {
            _exit(127);
        }
    }
    if (options.sigint_ignored && signal(SIGINT, SIG_IGN) == SIG_ERR) {
        _exit(127);
    }
    if ((options.as_nobody && !become(65534, 65534)) || (options.without_rights && !drop_rights())) {
        _exit(127);
    }
    if (options.alarm_after_us) {
        // An interval timer outlives exec, so the tool raises SIGALRM itself.
        itimerval timer{};
        timer.it_value.tv_sec = *options.alarm_after_us / 1000000;
        timer.it_value.tv_usec = *options.alarm_after_us % 1000000;
        if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) {
            _exit(127);
        }
    }
    if (options.address_space_limit) {
        const rlimit limit{*options.address_space_limit, *options.address_space_limit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(127);
        }
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
}

struct run_result {
    int status = -1; // the exit status, or -1 when the tool did not exit
    int signal = 0;  // the signal that ended it, if one did
    std::string out;
    std::string err;
};

// Waits for the tool, for a minute at most: a run that hangs fails the test
// instead of the whole suite.
inline run_result finish(const fs::path& dir, pid_t pid)
{
    int wstatus = 0;
    for (int waited_ms = 0;; ++waited_ms) {
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            break;
        }
        if (waited_ms == 60000) {
            ADD_FAILURE() << "the tool ran for a minute and was killed";
            static_cast<void>(kill(pid, SIGKILL));
            static_cast<void>(waitpid(pid, &wstatus, 0));
            break;
        }
        usleep(1000);
    }
    run_result result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    result.out = fs::exists(dir / ".stdout") ? read_file(dir / ".stdout") : "";
    // A run killed before its child could open them has neither.
    result.err = fs::exists(dir / ".stderr") ? read_file(dir / ".stderr") : "";
    fs::remove(dir / ".stdout");
    fs::remove(dir / ".stderr");
    return result;
}

// Runs the tool's whole run in a forked child of the test, as `start` runs
// the built binary: no standard input, both outputs captured, every signal
// at its default action; as someone bound by write bits where asked
// (become_someone()).
// `before` runs in the child first (a test's own system calls, say), and
// `status` turns the run's status into the child's.
inline run_result run_in_child(const fs::path& dir, const std::vector<std::string>& args, bool by_someone,
                               const std::function<void()>& before, const std::function<int(int)>& status)
{
    // What the test runner has yet to print is not the child's to print.
    std::cout.flush();
    static_cast<void>(std::fflush(nullptr));
    const pid_t pid = fork();
    if (pid == 0) {
        start_as_a_caller_would();
        const int out = open((dir / ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        take_standard_files(dir, out, err);
        if (by_someone && !become_someone()) {
            _exit(127);
        }
        std::vector<std::string> copies = args;
        std::vector<char*> argv;
        std::string program = "zarvik";
        argv.push_back(program.data());
        for (auto& arg : copies) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // Whatever escapes ends the child here, never in the test's own code.
        int ended = 125;
        try {
            before();
            ended = status(cli::run_tool(static_cast<int>(copies.size() + 1), argv.data()));
        } catch (...) {
            _exit(125);
        }
        // What main() leaves to the end of the program, which _exit() skips.
        std::cout.flush();
        static_cast<void>(std::fflush(nullptr));
        _exit(ended);
    }
    return finish(dir, pid);
}

inline run_result run(const fs::path& dir, const std::vector<std::string>& args,
                      const run_options& options = {})
{
    return finish(dir, start(dir, args, options));
}

inline std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A copy of `program` that the user nobody can run, wherever the build
// folder lives, in a test folder that nobody may enter.
inline run_options as_nobody(const fs::path& dir, const std::string& program = ZARVIK_EXE)
{
    fs::permissions(dir, fs::perms::all);
    const fs::path copy = dir / ("copy-of-" + fs::path(program).filename().string());
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    run_options options;
    options.as_nobody = true;
    options.program = copy;
    return options;
}

// A command, with standard input from /dev/null: a daemon it starts (a
// FUSE file system) would otherwise find its device opened as descriptor 0
// when the test runner has none, and lose it when it lets go of its input.
// Started, as the tool is, without the test runner's preloaded library,
// and in a locale that every system has, so that what it prints is the
// same everywhere.
inline bool shell(const std::string& command)
{
    return std::system(("unset LD_PRELOAD; LC_ALL=C; export LC_ALL; exec </dev/null; " + command).c_str()) ==
           0;
}

// 58 header bytes and a tail, with every byte a text mode would change.
inline const std::string lead_in = "LEAD-IN\r\n\x1a"s;
inline const std::string old_header =
    lead_in + "oldfoldr" + "Old description\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s;
inline const std::string tail = "\0\r\n\n\r\x1a\xff tail"s;
inline const std::string input = old_header + tail;
inline const std::string rewritten_input = lead_in + "GAMES\0\0\0"s + old_header.substr(18) + tail;
inline const std::string write_error = "Error: Could not write the output file.\n";

// The settings of the kernel's protections that a test changed, as it found
// them, put back at the end of the test or by a handler of any signal that
// can end it: the handler only opens and writes, with names and values
// made beforehand, and then ends the process by the signal.
namespace protections {
struct saved {
    char path[64];
    char value[16];
};
inline saved found[3];
inline int found_count = 0;
inline pid_t owner = 0;
inline bool catching = false;
inline struct sigaction before[NSIG];

inline void write_back() noexcept
{
    for (int i = 0; i < found_count; ++i) {
        const int fd = open(found[i].path, O_WRONLY);
        if (fd >= 0) {
            static_cast<void>(write(fd, found[i].value, std::strlen(found[i].value)) >= 0);
            static_cast<void>(close(fd));
        }
    }
}

// Signals whose default action ends the process.
inline bool ends_the_process(int signal_number)
{
    switch (signal_number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
        return false;
    default:
        return true;
    }
}

extern "C" inline void on_signal(int signal_number)
{
    if (getpid() == owner) {
        write_back();
        found_count = 0;
    }
    static_cast<void>(signal(signal_number, SIG_DFL));
    static_cast<void>(raise(signal_number));
}

inline bool set(const std::string& name, const std::string& value)
{
    const std::string path = "/proc/sys/fs/" + name;
    std::string old;
    try {
        old = read_file(path);
    } catch (const std::exception&) {
        return false;
    }
    if (!catching) {
        owner = getpid();
        struct sigaction handler {};
        handler.sa_handler = on_signal;
        sigfillset(&handler.sa_mask);
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            if (ends_the_process(signal_number)) {
                static_cast<void>(sigaction(signal_number, &handler, &before[signal_number]));
            }
        }
        catching = true;
    }
    int i = 0;
    while (i < found_count && path != found[i].path) {
        ++i;
    }
    if (i == found_count) {
        if (found_count == 3 || path.size() >= sizeof found[i].path || old.size() >= sizeof found[i].value) {
            return false;
        }
        std::memcpy(found[i].path, path.c_str(), path.size() + 1);
        std::memcpy(found[i].value, old.c_str(), old.size() + 1);
        ++found_count;
    }
    try {
        write_file(path, value);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

inline void put_back()
{
    write_back();
    for (int i = 0; i < found_count; ++i) {
        std::string now;
        try {
            now = read_file(found[i].path);
        } catch (const std::exception&) {
        }
        if (now != found[i].value) {
            ADD_FAILURE() << found[i].path << " could not be set back to " << found[i].value;
        }
    }
    found_count = 0;
    if (catching) {
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            if (ends_the_process(signal_number)) {
                static_cast<void>(sigaction(signal_number, &before[signal_number], nullptr));
            }
        }
        catching = false;
    }
}
} // namespace protections

class run_test : public test_support::temp_dir_test {
  protected:
    void SetUp() override
    {
        temp_dir_test::SetUp();
        ASSERT_EQ(old_header.size(), 58U);
        write_file(dir / "in.var", input);
    }

    // What the test mounted, attached, started or set is undone, last first,
    // however the test ends, and before its folder is removed: a removal
    // must never reach through a mount into another file system.
    void TearDown() override
    {
        for (auto step = undo_.rbegin(); step != undo_.rend(); ++step) {
            (*step)();
        }
        undo_.clear();
        temp_dir_test::TearDown();
    }
    void at_end(std::function<void()> step) { undo_.push_back(std::move(step)); }

    // `mount ARGUMENTS 'WHERE'`, unmounted at the end; false where the
    // system does not let the test mount it.
    bool mount_at(const std::string& arguments, const fs::path& where)
    {
        return mount_by("mount " + arguments + " '" + where.string() + "'", where);
    }
    // The same for a command of its own that mounts something at `where`.
    bool mount_by(const std::string& command, const fs::path& where)
    {
        if (!fs::exists(where)) {
            fs::create_directories(where);
        }
        if (!in_private_mounts() || !shell(command + " 2>/dev/null")) {
            return false;
        }
        at_end([where] { static_cast<void>(shell("umount -l '" + where.string() + "' 2>/dev/null")); });
        return true;
    }

    // A loop device over `backing`, detached at the end; nothing where none
    // can be attached, or where CI has not asked for one (why_no_loop()
    // says which). A device is the whole machine's: it is detached at once
    // and held open here, so that the kernel detaches it when the last
    // holder lets go, however the test process ends.
    std::optional<std::string> attach_loop(const std::string& backing, const std::string& options = "")
    {
        if (!machine_changes_asked()) {
            why_no_loop_ = "no loop device is attached" + not_asked;
            return std::nullopt;
        }
        const fs::path name_file = dir / ".loop-name";
        if (!shell("losetup -f --show " + options + " '" + backing + "' >'" + name_file.string() +
                   "' 2>/dev/null")) {
            why_no_loop_ = "no loop device could be attached here";
            return std::nullopt;
        }
        std::string loop = read_file(name_file);
        fs::remove(name_file);
        while (!loop.empty() && loop.back() == '\n') {
            loop.pop_back();
        }
        const int held = open(loop.c_str(), O_RDONLY | O_CLOEXEC);
        if (held < 0 || !shell("losetup -d '" + loop + "'")) {
            ADD_FAILURE() << loop << " could not be held and detached when unused";
        }
        at_end([loop, held] {
            if (held >= 0) {
                close(held);
            }
            static_cast<void>(shell("losetup -d '" + loop + "' 2>/dev/null"));
        });
        return loop;
    }
    [[nodiscard]] const std::string& why_no_loop() const { return why_no_loop_; }

    // A process that does `setup` and then waits, stopped at the end; its
    // id, or nothing when the setup failed.
    std::optional<pid_t> hold(const std::function<bool()>& setup)
    {
        int ready[2];
        if (pipe(ready) != 0) {
            return std::nullopt;
        }
        const pid_t pid = fork();
        if (pid == 0) {
#ifdef __linux__
            // Never outliving the test, whatever ends it.
            static_cast<void>(prctl(PR_SET_PDEATHSIG, SIGKILL));
#endif
            const char answer = setup() ? '1' : '0';
            if (write(ready[1], &answer, 1) != 1) {
                _exit(127);
            }
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char answer = '0';
        const bool started = pid > 0 && read(ready[0], &answer, 1) == 1 && answer == '1';
        close(ready[0]);
        if (pid > 0) {
            at_end([pid] {
                static_cast<void>(kill(pid, SIGKILL));
                static_cast<void>(waitpid(pid, nullptr, 0));
            });
        }
        return started ? std::optional<pid_t>(pid) : std::nullopt;
    }

    // A process holding descriptor 100 open on `file`, with its working
    // folder `file`'s folder, after `before` in the process itself.
    std::optional<pid_t> hold_open(const fs::path& file, const std::function<bool()>& before = {})
    {
        return hold([file, before] {
            if (before && !before()) {
                return false;
            }
            const int fd = open(file.c_str(), O_RDWR);
            return fd >= 0 && dup2(fd, 100) == 100 && chdir(file.parent_path().c_str()) == 0;
        });
    }

    // The kernel's protections of links, files and FIFOs in sticky folders
    // at one level (links have two) for the rest of the test: nothing where
    // the machine is not at that level and CI has not asked that the test
    // set it, or where it may not; why_not says which. A level that the
    // test sets is set back at the end, and by a handler of every signal
    // that can end the test.
    bool protections_at(const std::string& level, std::string& why_not,
                        const std::vector<std::string>& needed = {"protected_symlinks", "protected_regular",
                                                                  "protected_fifos"})
    {
        std::vector<std::pair<std::string, std::string>> changes; // a setting and its value, where it differs
        for (const std::string& name : needed) {
            const std::string value = name == "protected_symlinks" && level == "2" ? "1" : level;
            std::string now;
            try {
                now = read_file("/proc/sys/fs/" + name);
            } catch (const std::exception&) {
                why_not = "no /proc/sys/fs/" + name + " here";
                return false;
            }
            if (now != value + "\n") {
                changes.emplace_back(name, value);
                why_not += (why_not.empty() ? "" : ", ") + "fs."s + name + " is " +
                           now.substr(0, now.find('\n')) + " here, not " + value;
            }
        }
        if (changes.empty()) {
            why_not.clear();
            return true;
        }
        if (!machine_changes_asked()) {
            why_not += not_asked;
            return false;
        }
        if (!protections_lock()) {
            why_not = "the kernel's protections are not this test's to set (" + why_not + ")";
            return false;
        }
        for (const auto& [name, value] : changes) {
            if (!protections::set(name, value)) {
                why_not = "fs." + name + " could not be set here";
                return false;
            }
        }
        why_not.clear();
        return true;
    }
    // For a test that relies on the protections as it finds them: no test
    // that CI lets set them runs meanwhile.
    bool keep_protections_as_found()
    {
        return protections_lock();
    }

    bool set_protections(const std::string& level)
    {
        std::string why_not;
        return protections_at(level, why_not);
    }

    // A run bound by a folder's write bits: nobody where write bits do not
    // bind the test and it may run as nobody (from a copy of the tool that
    // nobody can reach), else the test's own user, without its capabilities
    // where it has them. Either way a folder it may not write is one made
    // with no write bits. Where none can be had, no_one_bound_by_write_bits()
    // says why.
    [[nodiscard]] run_options as_someone(const std::string& program = ZARVIK_EXE) const
    {
        if (someone_is_nobody()) {
            return as_nobody(dir, program);
        }
        run_options options;
        options.program = program;
        options.without_rights = found_rights().passes_write_bits;
        return options;
    }

  private:
    // One test at a time, across every suite on the machine, chroots
    // included: a name in the abstract socket namespace, which the kernel
    // frees when the process ends, however it ends.
    bool protections_lock()
    {
#ifdef __linux__
        if (holds_protections_) {
            return true;
        }
        const int lock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        const char text[] = "zarvik-tests-protections";
        std::memcpy(name.sun_path + 1, text, sizeof text - 1);
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof text);
        for (int waited_s = 0; lock >= 0; ++waited_s) {
            if (bind(lock, reinterpret_cast<const sockaddr*>(&name), length) == 0) {
                holds_protections_ = true;
                at_end([this, lock] {
                    protections::put_back();
                    close(lock);
                    holds_protections_ = false;
                });
                return true;
            }
            if (errno != EADDRINUSE || waited_s == 600) {
                break;
            }
            sleep(1);
        }
        if (lock >= 0) {
            close(lock);
        }
#endif
        return false;
    }

    std::vector<std::function<void()>> undo_;
    bool holds_protections_ = false;
    std::string why_no_loop_ = "no loop device could be attached here";
};

// The two builds of the tool, as a test parameter: the one that makes its
// new file unnamed, as Linux allows, and the one that makes a named
// temporary, as systems without unnamed files need.
struct build {
    const char* name;
    const char* program;

    friend void PrintTo(const build& b, std::ostream* os) { *os << b.name; }
};
inline const build both_builds[] = {{"unnamed", ZARVIK_EXE}, {"named", ZARVIK_NAMED_EXE}};
inline std::string build_name(const testing::TestParamInfo<build>& info)
{
    return info.param.name;
}

template <class fixture> class in_each_build : public fixture, public testing::WithParamInterface<build> {
  protected:
    // The options of a run of this build.
    [[nodiscard]] static run_options this_build()
    {
        run_options options;
        options.program = GetParam().program;
        return options;
    }
    [[nodiscard]] static std::string program() { return GetParam().program; }
};
using build_test = in_each_build<run_test>;

} // namespace run_support
