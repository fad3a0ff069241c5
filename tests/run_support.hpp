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
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
using test_support::read_file;
using test_support::write_file;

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

// Starts the tool in `dir` with no standard input, both outputs captured and
// no descriptor above 2 open, so that the input's descriptor is known: 3, or
// 1 with standard output closed.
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
    if (options.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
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
    execv(program.c_str(), argv.data());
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
// at its default action; as nobody where asked and the test is root.
// `before` runs in the child first (a test's own system calls, say), and
// `status` turns the run's status into the child's.
inline run_result run_in_child(const fs::path& dir, const std::vector<std::string>& args, bool as_nobody,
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
        if (as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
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
inline bool shell(const std::string& command)
{
    return std::system(("exec </dev/null; " + command).c_str()) == 0;
}

// 58 header bytes and a tail, with every byte a text mode would change.
inline const std::string lead_in = "LEAD-IN\r\n\x1a"s;
inline const std::string old_header =
    lead_in + "oldfoldr" + "Old description\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s;
inline const std::string tail = "\0\r\n\n\r\x1a\xff tail"s;
inline const std::string input = old_header + tail;
inline const std::string rewritten_input = lead_in + "GAMES\0\0\0"s + old_header.substr(18) + tail;
inline const std::string write_error = "Error: Could not write the output file.\n";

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
        if (!shell(command + " 2>/dev/null")) {
            return false;
        }
        at_end([where] { static_cast<void>(shell("umount -l '" + where.string() + "' 2>/dev/null")); });
        return true;
    }

    // A loop device over `backing`, detached at the end; nothing where none
    // can be attached.
    std::optional<std::string> attach_loop(const std::string& backing, const std::string& options = "")
    {
        const fs::path name_file = dir / ".loop-name";
        if (!shell("losetup -f --show " + options + " '" + backing + "' >'" + name_file.string() +
                   "' 2>/dev/null")) {
            return std::nullopt;
        }
        std::string loop = read_file(name_file);
        fs::remove(name_file);
        while (!loop.empty() && loop.back() == '\n') {
            loop.pop_back();
        }
        at_end([loop] { static_cast<void>(shell("losetup -d '" + loop + "' 2>/dev/null")); });
        return loop;
    }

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
    // at one level (links have two) for the rest of the test, where it may
    // set them; set back at the end.
    bool set_protections(const std::string& level)
    {
        // The settings are the whole machine's: one test at a time sets
        // them, whatever other suites run at once.
        if (!holds_protections_) {
            const int lock = open("/run/zarvik-tests-protections.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lock < 0 || flock(lock, LOCK_EX) != 0) {
                if (lock >= 0) {
                    close(lock);
                }
                return false;
            }
            holds_protections_ = true;
            at_end([this, lock] {
                close(lock);
                holds_protections_ = false;
            });
        }
        for (const char* name : {"protected_symlinks", "protected_regular", "protected_fifos"}) {
            const fs::path knob = "/proc/sys/fs/"s + name;
            const std::string value = std::string(name) == "protected_symlinks" && level == "2" ? "1" : level;
            std::string old;
            try {
                old = read_file(knob);
                if (old == value + "\n") {
                    continue;
                }
                write_file(knob, value);
            } catch (const std::exception&) {
                return false;
            }
            at_end([knob, old] {
                try {
                    write_file(knob, old);
                } catch (const std::exception&) {
                    ADD_FAILURE() << knob << " could not be set back to " << old;
                }
            });
        }
        return true;
    }

    // A run by another user than the owner of the test's files: nobody when
    // the test runs as root (from a copy of the tool that nobody can
    // reach), else the test's own user. Either way a folder it may not
    // write is one made with no write bits.
    [[nodiscard]] run_options as_someone(const std::string& program = ZARVIK_EXE) const
    {
        if (geteuid() == 0) {
            return as_nobody(dir, program);
        }
        run_options options;
        options.program = program;
        return options;
    }

  private:
    std::vector<std::function<void()>> undo_;
    bool holds_protections_ = false;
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
