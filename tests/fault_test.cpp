// A fault or a signal at each step of the output's life, put there through
// the table of system calls that the tool makes them through, in a process
// of its own: the same answer every time, on one CPU, under a faked clock,
// with standard input closed, as any user. Whatever happens, status 0 comes
// with the complete new file under the name and any other end with the old
// bytes (or, for a file written in place, with nothing), and nothing is
// left beside it.

#include "run_support.hpp"

#include "cli/platform/syscalls_posix.hpp"
#include "cli/tool.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace run_support;
namespace sys = cli::platform::sys;

// The steps a row can strike.
enum class step {
    open_new_file, // the unnamed file, or the named temporary
    write_new,     // a write into the new file
    write_old,     // a write into the old file, in place
    fsync_new,     // the new file's flush to the disk
    fsync_old,     // the old file's, written in place
    fchown,
    fchmod,
    linkat,    // the new file's temporary name
    link_name, // a link of the new file to the output's own name
    renameat,
    close_input,
    close_new,
    read_input,
    flock,
    allocate,
    ftruncate,
    mount_id,    // statx: which mount a name reaches its file through
    keeps_names, // statx: whether the folder is append-only
    open_output, // the open through the output's own name, as `>` makes it
    kernel_name, // readlinkat of /proc/self/fd/N: the kernel's own name for an open file
};

// Another program's change to the names at the nth call of a step, just
// before the call and just after it: between two of the run's looks.
struct change {
    step at = step::open_output;
    int nth = 1;
    void (*before)() = nullptr;
    void (*after)() = nullptr;
};

// A row's plan, set in the forked child before the run: at the `nth` call
// of `at`, a signal before the call or after it, or the call fails with
// `error` instead of being made.
struct plan {
    step at = step::write_new;
    int nth = 1;
    int error = 0;
    int signal_before = 0;
    int signal_after = 0;
    bool named = false;        // no unnamed files, as on a system without them
    bool unreservable = false; // space taken only by writing, as on ext2, FUSE or NFSv3
    bool copied_over = false;  // the owner cannot be given: the bytes are copied over the old file
    bool every = false;        // every call from the nth on, not the nth alone
    // Before the call, another file takes this name by a rename, as another
    // program (or a mount) can put one there between two looks.
    const char* swap_in = nullptr;
    bool no_kernel_names = false; // /proc does not name an open file, as where it is not mounted
    // The kernel's name for the file that link.var reaches, target.var,
    // reaches it through another mount: another namespace's hard link of it.
    bool named_on_another_mount = false;
    // No rename that refuses to replace a name, as on NFS or FUSE: the new
    // output is linked to its name instead.
    bool no_rename_noreplace = false;
    bool reply_lost = false;     // the struck call is made, and then fails with `error`
    bool no_mounts_told = false; // neither statx nor /proc says which mount a name or a file is on
    change changed{};
};
plan planned;
int seen = 0;
int changes_seen = 0;
bool struck = false;
struct stat input_file {};
std::vector<int> new_fds;

// The input is opened by a call of its own, outside the output's life, so
// its descriptors are known by what they reach.
bool is_input(int fd)
{
    struct stat st {};
    return fd > 2 && sys::real.fstat(fd, &st) == 0 && st.st_dev == input_file.st_dev &&
           st.st_ino == input_file.st_ino;
}

bool is_new(int fd)
{
    return std::find(new_fds.begin(), new_fds.end(), fd) != new_fds.end();
}

// Whether the call is the one to strike; raises the signal that comes
// before it. True where it is to fail, with errno set.
bool strike(step at)
{
    if (planned.at != at || (struck && !planned.every) || ++seen < planned.nth) {
        return false;
    }
    struck = true;
    if (planned.swap_in != nullptr) {
        const int fd = sys::real.openat(AT_FDCWD, ".swapped", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool swapped = fd >= 0 && sys::real.write(fd, "swapped", 7) == 7 && sys::real.close(fd) == 0 &&
                             sys::real.renameat(AT_FDCWD, ".swapped", AT_FDCWD, planned.swap_in) == 0;
        if (!swapped) {
            _exit(126);
        }
    }
    if (planned.signal_before != 0) {
        static_cast<void>(raise(planned.signal_before));
    }
    if (planned.error != 0) {
        errno = planned.error;
        return true;
    }
    return false;
}

void change_before(step at)
{
    if (planned.changed.at == at && ++changes_seen == planned.changed.nth &&
        planned.changed.before != nullptr) {
        planned.changed.before();
    }
}

void change_after(step at)
{
    if (planned.changed.at == at && changes_seen == planned.changed.nth && planned.changed.after != nullptr) {
        planned.changed.after();
    }
}

// A file made just after another was removed may be given the removed one's
// inode number at once. Where a row gives it, every status that the run
// asks for shows it.
struct stat renumbered_from {};
ino_t renumbered_to = 0;

int renumbered(int result, struct stat* st)
{
    if (result == 0 && renumbered_to != 0 && st->st_dev == renumbered_from.st_dev &&
        st->st_ino == renumbered_from.st_ino) {
        st->st_ino = renumbered_to;
    }
    return result;
}

template <class result> result after(step at, result r)
{
    if (planned.at == at && struck && planned.signal_after != 0) {
        const int saved = errno;
        static_cast<void>(raise(planned.signal_after));
        planned.signal_after = 0;
        errno = saved;
    }
    return r;
}

void install()
{
    if (stat("in.var", &input_file) != 0) {
        _exit(127);
    }
    sys::calls.openat = [](int folder, const char* name, int flags, mode_t mode) {
        const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
        const bool temporary = std::strstr(name, ".zarvik-") != nullptr && (flags & O_CREAT) != 0;
        if (tmpfile && planned.named) {
            errno = EOPNOTSUPP;
            return -1;
        }
        if ((tmpfile || temporary) && strike(step::open_new_file)) {
            return -1;
        }
        const bool of_output = !tmpfile && !temporary && (flags & (O_CREAT | O_EXCL)) == O_CREAT;
        if (of_output) {
            change_before(step::open_output);
            if (strike(step::open_output)) {
                return -1;
            }
        }
        const int fd = sys::real.openat(folder, name, flags, mode);
        if (fd >= 0 && (tmpfile || temporary)) {
            new_fds.push_back(fd);
        }
        if (of_output) {
            const int saved = errno;
            change_after(step::open_output);
            errno = saved;
        }
        return after(step::open_new_file, fd);
    };
    sys::calls.open = [](const char* path, int flags, mode_t mode) {
        if (planned.no_mounts_told && std::strncmp(path, "/proc/self/fdinfo/", 18) == 0) {
            errno = ENOENT;
            return -1;
        }
        return sys::real.open(path, flags, mode);
    };
    sys::calls.fstat = [](int fd, struct stat* st) { return renumbered(sys::real.fstat(fd, st), st); };
    sys::calls.fstatat = [](int folder, const char* name, struct stat* st, int flags) {
        return renumbered(sys::real.fstatat(folder, name, st, flags), st);
    };
    sys::calls.stat = [](const char* path, struct stat* st) {
        return renumbered(sys::real.stat(path, st), st);
    };
    sys::calls.fcntl_dupfd_cloexec = [](int fd, int lowest) {
        const int copy = sys::real.fcntl_dupfd_cloexec(fd, lowest);
        if (copy >= 0 && is_new(fd)) {
            new_fds.push_back(copy);
        }
        return copy;
    };
    sys::calls.write = [](int fd, const void* from, std::size_t size) -> ssize_t {
        const step at = is_new(fd) ? step::write_new : step::write_old;
        if (fd > 2 && strike(at)) {
            return -1;
        }
        return after(at, sys::real.write(fd, from, size));
    };
    sys::calls.read = [](int fd, void* into, std::size_t size) -> ssize_t {
        if (is_input(fd) && strike(step::read_input)) {
            return -1;
        }
        return sys::real.read(fd, into, size);
    };
    sys::calls.fsync = [](int fd) {
        const step at = is_new(fd) ? step::fsync_new : step::fsync_old;
        return strike(at) ? -1 : after(at, sys::real.fsync(fd));
    };
    sys::calls.fchown = [](int fd, uid_t owner, gid_t group) {
        if (planned.copied_over) {
            errno = EPERM;
            return -1;
        }
        return strike(step::fchown) ? -1 : after(step::fchown, sys::real.fchown(fd, owner, group));
    };
    sys::calls.fchmod = [](int fd, mode_t mode) {
        return strike(step::fchmod) ? -1 : after(step::fchmod, sys::real.fchmod(fd, mode));
    };
    sys::calls.linkat = [](int from_folder, const char* from, int to_folder, const char* to, int flags) {
        const step at = std::strstr(to, ".zarvik-") != nullptr ? step::linkat : step::link_name;
        change_before(at);
        const bool fails = strike(at);
        if (fails && !planned.reply_lost) {
            return -1;
        }
        const int linked = sys::real.linkat(from_folder, from, to_folder, to, flags);
        change_after(at);
        if (fails) {
            errno = planned.error;
            return -1;
        }
        return after(at, linked);
    };
    sys::calls.renameat2 = [](int from_folder, const char* from, int to_folder, const char* to,
                              unsigned flags) {
        if (planned.no_rename_noreplace) {
            errno = EINVAL;
            return -1;
        }
        return sys::real.renameat2(from_folder, from, to_folder, to, flags);
    };
    sys::calls.renameat = [](int from_folder, const char* from, int to_folder, const char* to) {
        return strike(step::renameat)
                   ? -1
                   : after(step::renameat, sys::real.renameat(from_folder, from, to_folder, to));
    };
    sys::calls.close = [](int fd) {
        const bool of_input = is_input(fd);
        const bool of_new = is_new(fd);
        if (of_new) {
            new_fds.erase(std::find(new_fds.begin(), new_fds.end(), fd));
        }
        if ((of_input && strike(step::close_input)) || (of_new && strike(step::close_new))) {
            // A failed close still lets the descriptor go, as on Linux.
            static_cast<void>(sys::real.close(fd));
            errno = planned.error;
            return -1;
        }
        return sys::real.close(fd);
    };
    sys::calls.flock = [](int fd, int operation) {
        return strike(step::flock) ? -1 : sys::real.flock(fd, operation);
    };
    sys::calls.statx = [](int folder, const char* name, int flags, unsigned mask, sys::statx_answer* answer) {
        // Asked of a folder, the mount comes with its attributes (STATX_MODE).
        constexpr unsigned the_mode = 0x2;
        constexpr unsigned the_mount = 0x1000; // STATX_MNT_ID
        if (strike((mask & the_mode) != 0 ? step::keeps_names : step::mount_id)) {
            return -1;
        }
        if ((mask & the_mount) != 0 && planned.no_mounts_told) {
            errno = EPERM;
            return -1;
        }
        if ((mask & the_mount) != 0 && planned.named_on_another_mount &&
            std::strcmp(name, "target.var") == 0) {
            *answer = {};
            answer->mask = the_mount;
            answer->mount_id = UINT64_MAX; // no mount of this namespace's
            return 0;
        }
        return sys::real.statx(folder, name, flags, mask, answer);
    };
    sys::calls.fallocate = [](int fd, off_t length) {
        if (planned.unreservable) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return strike(step::allocate) ? -1 : sys::real.fallocate(fd, length);
    };
    sys::calls.readlinkat = [](int folder, const char* name, char* into, std::size_t size) -> ssize_t {
        if (std::strncmp(name, "/proc/self/fd/", 14) == 0) {
            if (planned.no_kernel_names) {
                errno = ENOENT;
                return -1;
            }
            if (strike(step::kernel_name)) {
                return -1;
            }
        }
        return sys::real.readlinkat(folder, name, into, size);
    };
    sys::calls.ftruncate = [](int fd, off_t length) {
        return strike(step::ftruncate) ? -1 : after(step::ftruncate, sys::real.ftruncate(fd, length));
    };
}

// The status of a run that never came to the step it was to be struck at.
constexpr int never_reached = 99;

// Runs the tool in a forked child of the test with `p` in its table, as
// `start` runs the built binary.
run_result run_with(const fs::path& dir, const plan& p, const std::vector<std::string>& args, bool by_someone)
{
    return run_in_child(
        dir, args, by_someone,
        [&p] {
            planned = p;
            install();
        },
        [](int status) { return struck ? status : never_reached; });
}

struct fault_case {
    const char* name;
    plan p;
    const char* outfile; // out.var: replaced; closed/out.var: written in place
    int status;          // or -1 for an end by the signal
    std::string out;
    const char* after;         // "old", "new", "empty" or "swapped": what the name holds afterwards
    bool unnamed_only = false; // a step that only the unnamed file has

    friend void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }
};

const std::string read_error = "Error: Could not read the input file.\n";

class fault_test : public run_test, public testing::WithParamInterface<std::tuple<fault_case, build>> {};

TEST_P(fault_test, keeps_the_promise)
{
    const auto& [c, b] = GetParam();
    const bool named = std::string(b.name) == "named";
    plan p = c.p;
    p.named = named;
    const bool in_place = std::string(c.outfile).starts_with("closed/");
    fs::create_directory(dir / "closed");
    // An append-only folder, where a name may be added but never removed.
    fs::create_directory(dir / "kept");
    if (std::string(c.outfile).starts_with("kept/")) {
        if (!shell("chattr +a '" + at("kept") + "' 2>/dev/null")) {
            GTEST_SKIP() << "no append-only folder here (it needs the right to make one, and a file system "
                            "that has them)";
        }
        at_end([this] { static_cast<void>(shell("chattr -a '" + at("kept") + "'")); });
    }
    if (const auto why = no_one_bound_by_write_bits(); why && in_place) {
        GTEST_SKIP() << *why;
    }
    write_file(dir / c.outfile, "precious");
    fs::permissions(dir / c.outfile, fs::perms(0666));
    if (in_place && someone_is_nobody()) {
        ASSERT_TRUE(give_to(dir / c.outfile, 65534, 65534));
        fs::permissions(dir, fs::perms::all); // for nobody to enter
    }
    fs::permissions(dir / "in.var", fs::perms(0644));
    close_folder(dir / "closed");
    const auto before = names_in(dir / fs::path(c.outfile).parent_path());
    const run_result r = run_with(dir, p, {"in.var", c.outfile, "GAMES"}, in_place);
    fs::permissions(dir / "closed", fs::perms(0755));
    if (r.status == 127) {
        GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
    }
    ASSERT_NE(r.status, never_reached) << "the run never came to the step";
    if (c.status < 0) {
        EXPECT_EQ(r.signal, c.p.signal_before + c.p.signal_after);
    } else {
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.signal, 0);
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    const std::string expected = std::string(c.after) == "new"       ? rewritten_input
                                 : std::string(c.after) == "old"     ? "precious"
                                 : std::string(c.after) == "swapped" ? "swapped"
                                                                     : "";
    EXPECT_EQ(read_file(dir / c.outfile), expected);
    EXPECT_EQ(names_in(dir / fs::path(c.outfile).parent_path()), before);
    EXPECT_EQ(read_file(dir / "in.var"), input);
}

plan fails(step at, int error, int nth = 1)
{
    return {.at = at, .nth = nth, .error = error};
}

plan signal_before(step at, int nth = 1)
{
    return {.at = at, .nth = nth, .signal_before = SIGTERM};
}

plan signal_after(step at, int nth = 1)
{
    return {.at = at, .nth = nth, .signal_after = SIGTERM};
}

// On a file system that cannot take space without writing it.
plan unreservable(plan p)
{
    p.unreservable = true;
    return p;
}

// Where the new file cannot be given the old one's owner.
plan copied_over(plan p)
{
    p.copied_over = true;
    return p;
}

// Another file put under the name before the step.
plan swapped_in(plan p, const char* name)
{
    p.swap_in = name;
    return p;
}

// A lock that another program holds on the old output and never lets go
// of; the first lock is the run's own, on its input.
plan held_by_another()
{
    plan p = fails(step::flock, EWOULDBLOCK, 2);
    p.every = true;
    return p;
}

const fault_case cases[] = {
    // A new file beside the old one, given the name.
    // A new file that cannot be made is a failed open, as silent as any.
    {"no_new_file", fails(step::open_new_file, EIO), "out.var", 1, "", "old"},
    {"no_room_for_a_new_file", fails(step::open_new_file, ENOSPC), "out.var", 1, "", "old"},
    {"read_fails", fails(step::read_input, EIO), "out.var", 1, read_error, "old"},
    {"write_fails", fails(step::write_new, EIO), "out.var", 1, write_error, "old"},
    {"disk_full", fails(step::write_new, ENOSPC), "out.var", 1, write_error, "old"},
    {"flush_fails", fails(step::fsync_new, EIO), "out.var", 1, write_error, "old"},
    {"mode_not_set", fails(step::fchmod, EIO), "out.var", 1, write_error, "old"},
    // The owner cannot be given: the bytes are copied over the old file.
    {"owner_not_given", fails(step::fchown, EPERM), "out.var", 0, "", "new"},
    {"input_close_fails", fails(step::close_input, EIO), "out.var", 1, read_error, "old"},
    {"new_file_close_fails", fails(step::close_new, EIO), "out.var", 1, write_error, "old"},
    {"temporary_name_fails", fails(step::linkat, EIO), "out.var", 1, write_error, "old", true},
    {"rename_fails", fails(step::renameat, EIO), "out.var", 1, write_error, "old"},
    // As in a sticky folder the system did not let it be known beforehand.
    {"rename_refused", fails(step::renameat, EPERM), "out.var", 0, "", "new"},
    {"signal_while_writing", signal_before(step::write_new), "out.var", -1, "", "old"},
    {"signal_at_the_flush", signal_before(step::fsync_new), "out.var", -1, "", "old"},
    {"signal_as_the_mode_is_set", signal_after(step::fchmod), "out.var", -1, "", "old"},
    {"signal_as_the_temporary_is_named", signal_after(step::linkat), "out.var", -1, "", "old", true},
    {"signal_as_the_new_file_is_closed", signal_before(step::close_new), "out.var", -1, "", "old"},
    // Held while the name is given, and too late to undo it once it is.
    {"signal_at_the_rename", signal_before(step::renameat), "out.var", 0, "", "new"},
    {"signal_after_the_rename", signal_after(step::renameat), "out.var", 0, "", "new"},
    // A name that comes to hold another file after the look: a mount over
    // it refuses the rename, and the file written over must be the one the
    // name reaches, before its first byte and again before status 0.
    {"mounted_over_after_the_look", swapped_in(fails(step::renameat, EBUSY), "out.var"), "out.var", 1,
     write_error, "swapped"},
    {"replaced_before_the_last_step", swapped_in(copied_over(fails(step::fsync_old, 0)), "out.var"),
     "out.var", 1, write_error, "swapped"},
    // A sandbox that refuses statx: whether the folder keeps every name is
    // asked another way, or taken to be so.
    {"append_only_not_told", fails(step::keeps_names, EPERM), "out.var", 0, "", "new"},

    // The old file written in place, its folder closed to the writer.
    {"in_place_locked_by_another", held_by_another(), "closed/out.var", 1, write_error, "old"},
    {"in_place_no_room", fails(step::allocate, ENOSPC), "closed/out.var", 1, write_error, "old"},
    // Its first byte is written alone: a failure there leaves it as it was,
    // one after it leaves it empty.
    {"in_place_first_write_fails", fails(step::write_old, EIO), "closed/out.var", 1, write_error, "old"},
    {"in_place_write_fails", fails(step::write_old, EIO, 2), "closed/out.var", 1, write_error, "empty"},
    {"in_place_flush_fails", fails(step::fsync_old, EIO), "closed/out.var", 1, write_error, "empty"},
    // Until its first byte is overwritten the old file keeps its bytes and
    // its length; it takes its new length only once it is written.
    {"in_place_read_fails", fails(step::read_input, EIO, 3), "closed/out.var", 1, read_error, "old"},
    {"in_place_cut_fails", fails(step::ftruncate, EIO), "closed/out.var", 1, write_error, "empty"},
    // Where space is taken by writing zeros after the old bytes, a full disk
    // or an end while they are written leaves the old file as it was.
    {"in_place_no_room_for_zeros", unreservable(fails(step::write_old, ENOSPC)), "closed/out.var", 1,
     write_error, "old"},
    {"in_place_signal_while_zeros_are_written", unreservable(signal_before(step::write_old)),
     "closed/out.var", -1, "", "old"},
    {"in_place_zeros_then_read_fails", unreservable(fails(step::read_input, EIO, 3)), "closed/out.var", 1,
     read_error, "old"},
    {"copy_over_zeros_then_cut_fails", copied_over(unreservable(fails(step::ftruncate, EIO))), "out.var", 1,
     write_error, "empty"},
    {"copy_over_no_room_for_zeros", copied_over(unreservable(fails(step::write_old, ENOSPC))), "out.var", 1,
     write_error, "old"},
    {"in_place_signal_while_writing", signal_before(step::write_old), "closed/out.var", -1, "", "empty"},
    {"in_place_signal_at_the_flush", signal_before(step::fsync_old), "closed/out.var", 0, "", "new"},
    // In an append-only folder the old file takes the new bytes in place.
    {"append_only_flush_fails", fails(step::fsync_old, EIO), "kept/old.var", 1, write_error, "empty"},
    {"append_only_signal_while_writing", signal_before(step::write_old), "kept/old.var", -1, "", "empty"},
};

std::vector<std::tuple<fault_case, build>> rows()
{
    std::vector<std::tuple<fault_case, build>> all;
    for (const fault_case& c : cases) {
        for (const build& b : both_builds) {
            if (!c.unnamed_only || std::string(b.name) == "unnamed") {
                all.emplace_back(c, b);
            }
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(steps, fault_test, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<fault_test::ParamType>& row) {
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    std::get<1>(row.param).name;
                         });

} // namespace

namespace {

// Two runs writing one file in place take turns, however long the first
// holds it: its flush is made to take three seconds, while another run,
// started once the first holds the file, must wait and then write it.
using turns_test = run_test;

TEST_F(turns_test, a_run_waits_for_another_run_however_long_it_holds_the_output)
{
    if (const auto why = no_one_bound_by_write_bits()) {
        GTEST_SKIP() << *why;
    }
    const bool as_root = someone_is_nobody();
    const std::string two = old_header + "second";
    write_file(dir / "two.var", two);
    fs::create_directory(dir / "closed");
    write_file(dir / "closed/out.var", "precious");
    fs::permissions(dir / "closed/out.var", fs::perms(0666));
    if (as_root) {
        ASSERT_TRUE(give_to(dir / "closed/out.var", 65534, 65534));
    }
    const run_options someone = as_someone();
    close_folder(dir / "closed");
    at_end([this] { fs::permissions(dir / "closed", fs::perms(0755)); });
    int holding[2];
    ASSERT_EQ(pipe(holding), 0);
    std::cout.flush();
    static_cast<void>(std::fflush(nullptr));
    const pid_t first = fork();
    if (first == 0) {
        static int told = holding[1];
        close(holding[0]);
        if (chdir(dir.c_str()) != 0 || !become_someone()) {
            _exit(127);
        }
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
            _exit(127);
        }
        sys::calls.fsync = [](int fd) {
            if (told >= 0) {
                static_cast<void>(write(told, "1", 1) == 1);
                close(std::exchange(told, -1));
                sleep(3);
            }
            return sys::real.fsync(fd);
        };
        std::string args[] = {"zarvik", "in.var", "closed/out.var", "GAMES"};
        char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
        _exit(cli::run_tool(4, argv));
    }
    ASSERT_GT(first, 0);
    close(holding[1]);
    char held = '0';
    const bool first_holds = read(holding[0], &held, 1) == 1;
    close(holding[0]);
    const run_result second =
        first_holds ? run(dir, {"two.var", "closed/out.var", "F"}, someone) : run_result{};
    int first_status = 0;
    ASSERT_EQ(waitpid(first, &first_status, 0), first);
    if ((WIFEXITED(first_status) && WEXITSTATUS(first_status) == 127) || (as_root && second.status == 127)) {
        GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
    }
    ASSERT_TRUE(first_holds);
    EXPECT_EQ(first_status, 0);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(read_file(dir / "closed/out.var"), lead_in + "F\0\0\0\0\0\0\0"s + two.substr(18));
}

// Where statx will not say which mount a name reaches (a kernel before
// 5.8, a sandbox that refuses it): a new output through a link that leads
// nowhere yet is still made at the end of the link, as a shell's `>` makes
// it, and an old one there is still replaced by a new file, as /proc says
// which mount it is on.
TEST_F(turns_test, a_link_is_followed_where_the_mount_cannot_be_told)
{
    fs::create_symlink("target.var", dir / "link.var");
    for (const char* round : {"new", "old"}) {
        struct stat before {};
        const bool old = stat((dir / "target.var").c_str(), &before) == 0;
        const run_result r =
            run_with(dir, fails(step::mount_id, EPERM), {"in.var", "link.var", "GAMES"}, false);
        struct stat after {};
        ASSERT_EQ(stat((dir / "target.var").c_str(), &after), 0) << round;
        EXPECT_TRUE(!old || after.st_ino != before.st_ino) << round << ": written where it stands";
        EXPECT_EQ(r.status, 0) << round;
        EXPECT_EQ(r.out, "") << round;
        EXPECT_EQ(read_file(dir / "target.var"), rewritten_input) << round;
        EXPECT_TRUE(is_link(dir / "link.var")) << round;
        write_file(dir / "target.var", "precious");
    }
}

// A file that the open made at the end of a link that led nowhere, whose
// rename the kernel refuses (as where it cannot be told beforehand), takes
// the new bytes itself: it is the output now, with what `>` gives a new
// file, and nothing of it is removed.
TEST_F(turns_test, a_file_made_through_a_link_takes_the_bytes_where_the_rename_is_refused)
{
    fs::create_symlink("target.var", dir / "link.var");
    for (const bool named : {false, true}) {
        plan p = fails(step::renameat, EPERM);
        p.named = named;
        const run_result r = run_with(dir, p, {"in.var", "link.var", "GAMES"}, false);
        EXPECT_EQ(r.status, 0) << named;
        EXPECT_EQ(r.out, "") << named;
        EXPECT_TRUE(is_link(dir / "link.var")) << named;
        struct stat kept {};
        ASSERT_EQ(::stat((dir / "target.var").c_str(), &kept), 0) << named;
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(kept.st_mode & 07777, 0666 & ~mask) << named;
        EXPECT_EQ(read_file(dir / "target.var"), rewritten_input) << named;
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in.var", "link.var", "target.var"})) << named;
        fs::remove(dir / "target.var");
    }
}

// A FUSE daemon's sizes, times and inode numbers prove nothing: a view of
// the input, whose time the real file no longer has, is still refused, in
// either order, as only bytes that differ could tell the two apart.
TEST_F(turns_test, a_fuse_view_of_the_input_is_refused_whatever_its_time_says)
{
    fs::create_directory(dir / "real");
    write_file(dir / "real/in.var", input);
    if (!shell("bindfs --version >/dev/null 2>&1")) {
        GTEST_SKIP() << "no bindfs here";
    }
    if (!mount_by("env -u LD_PRELOAD bindfs '" + at("real") + "' '" + at("view") + "'", dir / "view")) {
        GTEST_SKIP() << "no FUSE file system could be mounted here";
    }
    for (const bool swapped : {false, true}) {
        const fs::file_time_type looked_at = fs::last_write_time(dir / "view/in.var");
        fs::last_write_time(dir / "real/in.var", looked_at + std::chrono::seconds(1));
        const run_result r =
            run(dir, {swapped ? "view/in.var" : "real/in.var", swapped ? "real/in.var" : "view/in.var", "F"});
        EXPECT_EQ(r.status, 2) << swapped;
        // Silently: standard output, a file of another volume, may be the
        // view's file too as far as the run can tell.
        EXPECT_EQ(r.out, "") << swapped;
        EXPECT_EQ(read_file(dir / "real/in.var"), input) << swapped;
        EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"in.var"}) << swapped;
    }
}

// A new output made through a link in a FUSE folder is a file this run
// made: no reason to refuse the run as the input, wherever that is.
TEST_F(turns_test, a_new_output_through_a_link_into_fuse_is_not_the_input)
{
    fs::create_directory(dir / "real");
    if (!shell("bindfs --version >/dev/null 2>&1")) {
        GTEST_SKIP() << "no bindfs here";
    }
    if (!mount_by("env -u LD_PRELOAD bindfs '" + at("real") + "' '" + at("view") + "'", dir / "view")) {
        GTEST_SKIP() << "no FUSE file system could be mounted here";
    }
    fs::create_symlink(dir / "view/target.var", dir / "link.var");
    const run_result r = run(dir, {"in.var", "link.var", "GAMES"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(fs::exists(dir / "real/target.var"));
    EXPECT_EQ(read_file(dir / "real/target.var"), rewritten_input);
}

// The kernel's refusal of a link (a protected link in a sticky folder, a
// nosymfollow mount) is the run's answer, even where the link leads to
// nothing: no way round it of the tool's own, and nothing made where the
// link's text points.
TEST_F(turns_test, a_link_the_kernel_will_not_follow_fails_the_run)
{
    fs::create_symlink("target.var", dir / "link.var");
    write_file(dir / "victim.var", "precious");
    fs::create_symlink("victim.var", dir / "to-victim.var");
    for (const char* outfile : {"link.var", "to-victim.var"}) {
        const auto before = names_in(dir);
        const run_result r =
            run_with(dir, fails(step::open_output, EACCES), {"in.var", outfile, "GAMES"}, false);
        EXPECT_EQ(r.status, 1) << outfile;
        EXPECT_EQ(r.out, "") << outfile;
        EXPECT_EQ(names_in(dir), before) << outfile;
        EXPECT_EQ(read_file(dir / "victim.var"), "precious") << outfile;
        EXPECT_TRUE(is_link(dir / outfile)) << outfile;
    }
}

// Where no folder can be shown to hold the file a link reaches, it is
// written where it stands: where /proc does not name it; where the kernel's
// name for it reaches it through another mount (another namespace's hard
// link of it), or on a mount that cannot be told; where it has left that
// name by the time the kernel names it. Before status 0 the name as given
// must still reach it: a file renamed over the link's target during the run
// fails the run.
TEST_F(turns_test, a_file_written_where_it_stands_is_proved_by_the_name_as_given)
{
    fs::create_symlink("target.var", dir / "link.var");
    // Struck at the last step of a file written where it stands, with no fault.
    plan no_kernel_names = fails(step::fsync_old, 0);
    no_kernel_names.no_kernel_names = true;
    plan another_mount = fails(step::fsync_old, 0);
    another_mount.named_on_another_mount = true;
    plan no_mounts = fails(step::fsync_old, 0);
    no_mounts.no_mounts_told = true;
    struct {
        const char* what;
        plan p;
        bool swapped; // another file renamed over target.var at the step struck
    } const unproved[] = {
        {"no kernel's name", no_kernel_names, false},
        {"no kernel's name, replaced", swapped_in(no_kernel_names, "target.var"), true},
        {"named through another mount", another_mount, false},
        {"no mount told", no_mounts, false},
        {"replaced before the kernel names it", swapped_in(fails(step::kernel_name, 0), "target.var"), true},
    };
    for (const auto& c : unproved) {
        write_file(dir / "target.var", "precious");
        struct stat before {};
        ASSERT_EQ(stat((dir / "target.var").c_str(), &before), 0);
        const auto names = names_in(dir);
        const run_result r = run_with(dir, c.p, {"in.var", "link.var", "GAMES"}, false);
        EXPECT_EQ(r.status, c.swapped ? 1 : 0) << c.what;
        EXPECT_EQ(read_file(dir / "target.var"), c.swapped ? "swapped" : rewritten_input) << c.what;
        EXPECT_TRUE(is_link(dir / "link.var")) << c.what;
        EXPECT_EQ(names_in(dir), names) << c.what;
        struct stat after {};
        ASSERT_EQ(stat((dir / "target.var").c_str(), &after), 0);
        EXPECT_TRUE(c.swapped || after.st_ino == before.st_ino) << c.what << ": not written where it stands";
    }
}

// Another program's empty file of the caller's, put behind a link between
// the look and the open under a second name too, its permission bits taken
// away just after the open: as the open through the link leaves it.
void put_a_file_with_two_names_there()
{
    const int fd = open("secret.var", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || close(fd) != 0 || link("secret.var", "second.var") != 0) {
        _exit(126);
    }
}

void take_its_permissions()
{
    if (chmod("secret.var", 0) != 0) {
        _exit(126);
    }
}

// A file with no bytes and no permission bits behind a link was not made by
// the run where the link already led to it, nor where it has a second name:
// it keeps its mode when it is written, and it is not removed when the run
// fails.
TEST_F(turns_test, an_empty_file_with_no_permissions_behind_a_link_is_not_taken_for_a_new_one)
{
    fs::create_symlink("secret.var", dir / "link.var");
    for (const bool already_there : {true, false}) {
        for (const bool fails_at_the_flush : {false, true}) {
            const std::string what =
                std::string(already_there ? "already there" : "put there after the look") +
                (fails_at_the_flush ? ", failed at the flush" : "");
            // Made anew each round: one with no permissions is only root's to write.
            fs::remove(dir / "secret.var");
            fs::remove(dir / "second.var");
            plan p = fails(step::fsync_new, fails_at_the_flush ? EIO : 0);
            if (already_there) {
                write_file(dir / "secret.var", "");
                fs::permissions(dir / "secret.var", fs::perms::none);
            } else {
                p.changed = {.at = step::open_output,
                             .before = put_a_file_with_two_names_there,
                             .after = take_its_permissions};
            }
            const run_result r = run_with(dir, p, {"in.var", "link.var", "GAMES"}, false);
            ASSERT_TRUE(fs::exists(dir / "secret.var")) << what << ", status " << r.status;
            EXPECT_EQ(fs::status(dir / "secret.var").permissions() & fs::perms::all, fs::perms::none)
                << what << ", status " << r.status;
        }
    }
}

// A link to a name that nothing holds, renamed over the output.
void plant_a_link_to_nothing()
{
    if (symlink("target.var", ".planted") != 0 || rename(".planted", "out.var") != 0) {
        _exit(126);
    }
}

// The old output removed between the look and the open, by another program.
void remove_the_output()
{
    struct stat old {};
    if (sys::real.fstatat(AT_FDCWD, "out.var", &old, AT_SYMLINK_NOFOLLOW) != 0 ||
        sys::real.unlinkat(AT_FDCWD, "out.var", 0) != 0) {
        _exit(126);
    }
    renumbered_to = old.st_ino;
}

// The file that the open made is given the removed one's number.
void number_it_as_the_removed_one()
{
    if (sys::real.fstatat(AT_FDCWD, "out.var", &renumbered_from, AT_SYMLINK_NOFOLLOW) != 0) {
        _exit(126);
    }
}

// Another program moves the output's name away and puts a file of its own
// there.
void move_the_name_away()
{
    const int fd = sys::real.openat(AT_FDCWD, ".theirs", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || sys::real.write(fd, "theirs", 6) != 6 || sys::real.close(fd) != 0 ||
        sys::real.renameat(AT_FDCWD, "out.var", AT_FDCWD, "moved.var") != 0 ||
        sys::real.renameat(AT_FDCWD, ".theirs", AT_FDCWD, "out.var") != 0) {
        _exit(126);
    }
}

// Where no rename refuses to replace a name (NFS, FUSE), a new output is
// linked to its name and its temporary name removed. A link made whose
// reply is lost (a soft NFS mount's time-out, or a resent request answered
// "exists") is told by the temporary's count of names and by the file the
// name holds: the run ends as if the reply had come; where the name has
// come to hold another file since, it looks again and replaces that one.
TEST_F(turns_test, a_link_whose_reply_is_lost_is_told_by_what_the_name_holds)
{
    struct {
        const char* what;
        int error;
        change c;
        std::vector<std::string> names; // afterwards
    } const links[] = {
        {"timed out", EIO, {}, {"in.var", "out.var"}},
        {"answered as taken", EEXIST, {}, {"in.var", "out.var"}},
        {"taken by another file since",
         EEXIST,
         {.at = step::link_name, .after = move_the_name_away},
         {"in.var", "moved.var", "out.var"}},
    };
    for (const auto& c : links) {
        plan p = fails(step::link_name, c.error);
        p.no_rename_noreplace = true;
        p.reply_lost = true;
        p.changed = c.c;
        const run_result r = run_with(dir, p, {"in.var", "out.var", "GAMES"}, false);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(read_file(dir / "out.var"), rewritten_input) << c.what;
        EXPECT_EQ(names_in(dir), c.names) << c.what;
        fs::remove(dir / "out.var");
        fs::remove(dir / "moved.var");
    }
}

// A name that another program changes between the look and the open
// through it: the open proves what it reached, the run looks again, and the
// output is what `>` makes of the name as it then stands, a new file with a
// new file's permissions.
struct changed_case {
    const char* name;
    change c;
    const char* link_to; // what out.var is a link to afterwards; nullptr where it is a file

    friend void PrintTo(const changed_case& row, std::ostream* os) { *os << row.name; }
};

class changed_test : public run_test, public testing::WithParamInterface<changed_case> {};

TEST_P(changed_test, is_looked_at_again)
{
    const changed_case& c = GetParam();
    write_file(dir / "out.var", "precious");
    const mode_t mask = umask(0);
    umask(mask);
    plan p;
    p.changed = c.c;
    const run_result r = run_with(dir, p, {"in.var", "out.var", "GAMES"}, false);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Asked first, as a file with no permissions is only root's to read.
    ASSERT_EQ(mode_of(dir / "out.var"), fs::perms(0666 & ~mask));
    EXPECT_EQ(read_file(dir / "out.var"), rewritten_input);
    EXPECT_EQ(is_link(dir / "out.var"), c.link_to != nullptr);
    std::vector<std::string> names = {"in.var", "out.var"};
    if (c.link_to != nullptr) {
        EXPECT_EQ(fs::read_symlink(dir / "out.var"), c.link_to);
        names.emplace_back(c.link_to);
    }
    EXPECT_EQ(names_in(dir), names);
}

const changed_case changes[] = {
    // The open, which follows no link where the look saw a file, is
    // refused; the second look follows it, as `>` does.
    {"a_link_to_nothing_planted_where_a_file_was", {.before = plant_a_link_to_nothing}, "target.var"},
    // The file that the open made has the removed one's number: it is
    // removed again, and a new output made.
    {"the_output_removed_and_its_number_given_again",
     {.before = remove_the_output, .after = number_it_as_the_removed_one},
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(between_the_look_and_the_open, changed_test, testing::ValuesIn(changes),
                         [](const testing::TestParamInfo<changed_case>& row) { return row.param.name; });

} // namespace

namespace {

// An old output that comes to be another file after the look, at any moment
// before its first byte is written (here as its space is reserved), is not
// written: the name is proved again, with every ending held, just before
// that byte, so the old file, still reached through its other hard link,
// keeps every byte.
TEST_F(turns_test, a_file_replaced_before_its_first_byte_is_not_written)
{
    write_file(dir / "out.var", "precious");
    fs::create_hard_link(dir / "out.var", dir / "keep.var");
    const run_result r = run_with(dir, swapped_in(copied_over(fails(step::allocate, 0)), "out.var"),
                                  {"in.var", "out.var", "GAMES"}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, write_error);
    EXPECT_EQ(read_file(dir / "keep.var"), "precious");
    EXPECT_EQ(read_file(dir / "out.var"), "swapped");
}

// Where space is taken only by writing zeros (FUSE, ext2, NFSv3), an old
// output that another file replaces while the run waits for its lock gets
// none of the reservation's zeros: the name is proved first. Its
// modification time would show them, even once cut back. Both ways that
// write an old file: a copy over, and a file written where it stands (a
// link's target whose folder cannot be shown, as where the kernel names no
// open file).
TEST_F(turns_test, a_file_replaced_before_the_reservation_gets_no_zeros)
{
    fs::create_symlink("target.var", dir / "link.var");
    plan in_place = swapped_in(unreservable(fails(step::flock, 0, 2)), "target.var");
    in_place.no_kernel_names = true;
    const struct {
        const char* outfile;
        const char* file;
        plan p;
    } ways[] = {
        {"out.var", "out.var", swapped_in(copied_over(unreservable(fails(step::flock, 0, 2))), "out.var")},
        {"link.var", "target.var", in_place},
    };
    for (const auto& c : ways) {
        write_file(dir / c.file, "precious");
        fs::remove(dir / "keep.var");
        fs::create_hard_link(dir / c.file, dir / "keep.var");
        const auto long_ago = fs::last_write_time(dir / "keep.var") - std::chrono::hours(24 * 365);
        fs::last_write_time(dir / "keep.var", long_ago);
        const run_result r = run_with(dir, c.p, {"in.var", c.outfile, "GAMES"}, false);
        EXPECT_EQ(r.status, 1) << c.outfile;
        EXPECT_EQ(read_file(dir / "keep.var"), "precious") << c.outfile;
        EXPECT_EQ(read_file(dir / c.file), "swapped") << c.outfile;
        EXPECT_EQ(fs::last_write_time(dir / "keep.var"), long_ago) << c.outfile;
    }
}

} // namespace
