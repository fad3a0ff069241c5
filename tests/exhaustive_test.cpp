// Every system call of the output's life failed in turn, at every position
// of a run, as a fault (EIO) and as a refusal (EPERM, which may choose
// another way), and every allocation of a run failed in turn, for each way
// the output is written: a new output, a replacement, a copy over the old
// file, the old file written in place, and each of the first two through a
// link. After each, the promise holds: status
// 0 comes with the complete new file under the name and any other end with
// the old bytes (or, where the old file itself was written, nothing), the
// input is as it was, nothing is left beside the output, and nothing is
// said on standard error. The run's calls are counted first, so every
// position is struck, whatever the run comes to make.

#include "run_support.hpp"

#include "cli/platform/syscalls_posix.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

bool counting = false;       // in the child, from the start of the run
long calls = 0;              // the run's system calls so far
long failing_call = 0;       // the one that fails; 0 for none
int failing_error = EIO;     // how it fails
long allocations = 0;        // the run's allocations so far
long failing_allocation = 0; // the one that fails; 0 for none
bool owner_refused = false;  // fchown refused, as for another user's file: the bytes are copied over
bool named_only = false;     // no unnamed files, as on a system without them
bool unlink_failed = false;  // the call failed was an unlinkat, which leaves its name whatever follows
bool fstat_failed = false;   // the call failed was an fstat, which may leave a file unknown

bool fails_now()
{
    return counting && ++calls == failing_call;
}

namespace sys = cli::platform::sys;

// Each entry of the table, counted and failed at its turn.
template <auto entry> struct counted;
template <class result, class... arguments, result (*sys::table::*entry)(arguments...)>
struct counted<entry> {
    static result call(arguments... args)
    {
        if (fails_now()) {
            if constexpr (std::is_same_v<decltype(entry), decltype(&sys::table::unlinkat)>) {
                unlink_failed = entry == &sys::table::unlinkat;
            }
            if constexpr (std::is_same_v<decltype(entry), decltype(&sys::table::fstat)>) {
                fstat_failed = entry == &sys::table::fstat;
            }
            errno = failing_error;
            return static_cast<result>(-1);
        }
        return (sys::real.*entry)(args...);
    }
};

void count_every_call()
{
    sys::calls = {
        .open = counted<&sys::table::open>::call,
        .openat =
            [](int folder, const char* name, int flags, mode_t mode) {
                if (named_only && (flags & O_TMPFILE) == O_TMPFILE) {
                    errno = EOPNOTSUPP;
                    return -1;
                }
                return counted<&sys::table::openat>::call(folder, name, flags, mode);
            },
        // A failed close still lets the descriptor go, as on Linux.
        .close =
            [](int fd) { return sys::real.close(fd) == 0 && !fails_now() ? 0 : (errno = failing_error, -1); },
        .read = counted<&sys::table::read>::call,
        .write = counted<&sys::table::write>::call,
        .lseek = counted<&sys::table::lseek>::call,
        .stat = counted<&sys::table::stat>::call,
        .fstat = counted<&sys::table::fstat>::call,
        .fstatat = counted<&sys::table::fstatat>::call,
        .statx = counted<&sys::table::statx>::call,
        .statfs = counted<&sys::table::statfs>::call,
        .fstatfs = counted<&sys::table::fstatfs>::call,
        .access = counted<&sys::table::access>::call,
        .readlinkat = counted<&sys::table::readlinkat>::call,
        .linkat = counted<&sys::table::linkat>::call,
        .renameat = counted<&sys::table::renameat>::call,
        .renameat2 = counted<&sys::table::renameat2>::call,
        .unlinkat = counted<&sys::table::unlinkat>::call,
        .fcntl_dupfd_cloexec = counted<&sys::table::fcntl_dupfd_cloexec>::call,
        .fcntl_setfl = counted<&sys::table::fcntl_setfl>::call,
        .fcntl_lock = counted<&sys::table::fcntl_lock>::call,
        .flock = counted<&sys::table::flock>::call,
        .fchown =
            [](int fd, uid_t owner, gid_t group) {
                if (owner_refused) {
                    errno = EPERM;
                    return -1;
                }
                return counted<&sys::table::fchown>::call(fd, owner, group);
            },
        .fchmod = counted<&sys::table::fchmod>::call,
        .fgetxattr = counted<&sys::table::fgetxattr>::call,
        .fsetxattr = counted<&sys::table::fsetxattr>::call,
        .fremovexattr = counted<&sys::table::fremovexattr>::call,
        .fallocate = counted<&sys::table::fallocate>::call,
        .ftruncate = counted<&sys::table::ftruncate>::call,
        .fsync = counted<&sys::table::fsync>::call,
        .ioctl = counted<&sys::table::ioctl>::call,
        .sigprocmask = counted<&sys::table::sigprocmask>::call,
        .sigpending = counted<&sys::table::sigpending>::call,
        .sigaction = counted<&sys::table::sigaction>::call,
        .getrlimit = counted<&sys::table::getrlimit>::call,
        .umask = sys::real.umask, // it cannot fail
        .nanosleep = counted<&sys::table::nanosleep>::call,
    };
}

} // namespace

// GCC takes the replaced operators below for the standard ones and warns
// that their memory is given back with free(), which is what they take it
// with.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The test binary's own allocations, failed in turn only in a child that
// counts them.
void* operator new(std::size_t size)
{
    if (counting && ++allocations == failing_allocation) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t /*size*/) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t /*size*/) noexcept
{
    std::free(p);
}

namespace {

using namespace run_support;

struct way {
    const char* name;
    const char* outfile; // closed/…: a folder where no file may be made, so the old file is written in place
    bool old_output;     // an old output stands there
    bool copied_over;    // its owner cannot be given to a new file
    bool named = false;  // the temporary has a name from the start
    bool linked = false; // `outfile` is a link to out.var, which is the output
};

const way ways[] = {
    {"new_output", "out.var", false, false},
    {"replacement", "out.var", true, false},
    {"copy_over", "out.var", true, true},
    {"in_place", "closed/out.var", true, false},
    {"new_output_named", "out.var", false, false, true},
    {"replacement_named", "out.var", true, false, true},
    {"copy_over_named", "out.var", true, true, true},
    {"new_output_through_a_link", "link.var", false, false, false, true},
    {"replacement_through_a_link", "link.var", true, false, false, true},
};

class exhaustive_test : public run_test, public testing::WithParamInterface<way> {
  protected:
    // Whether `link` is still the link to out.var, by its text: a file's
    // status may be another's under fakeroot, which keeps the modes it was
    // told by inode number, and inode numbers are given again.
    static bool links_to_the_output(const fs::path& link)
    {
        char text[16];
        return ::readlink(link.c_str(), text, sizeof text) == 7 && std::string_view(text, 7) == "out.var";
    }

    // One run with the nth call or the nth allocation failed, and the
    // promise checked; the run's count of calls and allocations.
    struct counts {
        long calls;
        long allocations;
    };

    counts run_failing(long call, long allocation, int error = EIO)
    {
        const way& w = GetParam();
        const bool in_place = std::string(w.outfile).starts_with("closed/");
        const fs::path out = w.linked ? dir / "out.var" : dir / w.outfile;
        if (w.linked && !links_to_the_output(dir / w.outfile)) {
            fs::create_symlink("out.var", dir / w.outfile);
        }
        fs::create_directories(dir / "closed");
        fs::permissions(dir / "closed", fs::perms(0755));
        if (w.old_output) {
            write_file(out, "precious");
            fs::permissions(out, fs::perms(0666));
            if (in_place && someone_is_nobody()) {
                EXPECT_TRUE(give_to(out, 65534, 65534));
                fs::permissions(dir, fs::perms::all); // for nobody to enter
            }
        } else {
            fs::remove(out);
        }
        fs::permissions(dir / "in.var", fs::perms(0644));
        fs::permissions(dir / "closed", fs::perms(0555));
        const auto before = names_in(out.parent_path());
        const fs::path counted_in = dir / ".counts";
        const run_result r = run_in_child(
            dir, {"in.var", w.outfile, "GAMES"}, in_place,
            [&] {
                count_every_call();
                owner_refused = w.copied_over;
                named_only = w.named;
                failing_call = call;
                failing_error = error;
                failing_allocation = allocation;
                counting = true;
            },
            [&](int status) {
                counting = false;
                const std::string told = std::to_string(calls) + " " + std::to_string(allocations) + " " +
                                         std::to_string(unlink_failed ? 1 : 0) + " " +
                                         std::to_string(fstat_failed ? 1 : 0);
                // By its name in the child's own folder, which it is in
                // already: the user it runs as may not pass the folders above.
                const int fd = sys::real.open(".counts", O_WRONLY | O_CREAT | O_TRUNC, 0666);
                if (fd < 0 ||
                    sys::real.write(fd, told.data(), told.size()) != static_cast<ssize_t>(told.size())) {
                    return 126;
                }
                return status;
            });
        fs::permissions(dir / "closed", fs::perms(0755));
        if (r.status == 127) {
            return {-1, -1};
        }
        const std::string what = "call " + std::to_string(call) + " (" + std::strerror(error) +
                                 "), allocation " + std::to_string(allocation);
        EXPECT_EQ(r.signal, 0) << what;
        // 2 where an identity could not be had, which counts as the input's.
        EXPECT_TRUE(r.status >= 0 && r.status <= 2) << what << ": status " << r.status;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(read_file(dir / "in.var"), input) << what;
        const std::string told = read_file(counted_in);
        fs::remove(counted_in);
        long made = 0;
        long allocated = 0;
        int unlink_refused = 0;
        int fstat_refused = 0;
        std::istringstream(told) >> made >> allocated >> unlink_refused >> fstat_refused;
        // The file that the open made at the end of a link that led nowhere
        // is known for the run's own only by its status: where that cannot
        // be had, it stays, empty, as a shell's `>` leaves it.
        if (w.linked && !w.old_output && r.status != 0 && fstat_refused != 0 && fs::exists(out) &&
            fs::file_size(out) == 0) {
            fs::remove(out);
        }
        auto after = names_in(out.parent_path());
        const bool written_over = in_place || w.copied_over;
        if (r.status == 0) {
            // Never with the mode 0 that the open through a link gives.
            struct stat now {};
            EXPECT_TRUE(::stat(out.c_str(), &now) == 0 && (now.st_mode & 07777) != 0) << what;
            EXPECT_EQ(read_file(out), rewritten_input) << what;
        } else if (!w.old_output) {
            EXPECT_FALSE(fs::exists(out)) << what;
        } else {
            const std::string now = read_file(out);
            EXPECT_TRUE(now == "precious" || (written_over && now.empty())) << what << ": " << now.size();
        }
        if (!w.old_output && fs::exists(out)) {
            std::erase(after, "out.var");
        }
        std::erase(after, ".counts");
        // Only a name the system refused to remove may stay, and it goes
        // now, so that the next run starts as this one did.
        if (unlink_refused != 0) {
            std::erase_if(after, [&](const std::string& name) {
                const bool temporary = name.starts_with(".zarvik-");
                if (temporary && std::find(before.begin(), before.end(), name) == before.end()) {
                    fs::remove(out.parent_path() / name);
                }
                return temporary;
            });
        }
        EXPECT_EQ(after, before) << what << ": something was left beside the output";
        if (w.linked) {
            EXPECT_TRUE(links_to_the_output(dir / w.outfile)) << what;
        }
        return {made, allocated};
    }
};

TEST_P(exhaustive_test, every_call_and_every_allocation_failed_in_turn_keeps_the_promise)
{
    if (const auto why = no_one_bound_by_write_bits();
        why && std::string(GetParam().outfile).starts_with("closed/")) {
        GTEST_SKIP() << *why;
    }
    const counts all = run_failing(0, 0);
    if (all.calls < 0) {
        GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
    }
    ASSERT_GT(all.calls, 10);
    for (const int error : {EIO, EPERM}) {
        for (long call = 1; call <= all.calls && !HasFailure(); ++call) {
            static_cast<void>(run_failing(call, 0, error));
        }
    }
    for (long allocation = 1; allocation <= all.allocations && !HasFailure(); ++allocation) {
        SCOPED_TRACE("allocation " + std::to_string(allocation));
        static_cast<void>(run_failing(0, allocation));
    }
    RecordProperty("calls", static_cast<int>(all.calls));
    RecordProperty("allocations", static_cast<int>(all.allocations));
}

INSTANTIATE_TEST_SUITE_P(ways, exhaustive_test, testing::ValuesIn(ways),
                         [](const testing::TestParamInfo<way>& row) { return std::string(row.param.name); });

} // namespace
