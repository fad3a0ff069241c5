#include "cli/platform.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli::platform {
namespace {

constexpr int interruptions[] = {SIGINT, SIGTERM, SIGHUP};

// What the signal handler needs to remove the output, prepared before it can
// run: the handler may call nothing that allocates, so the path is resolved
// and stored in advance.
char claimed_path[PATH_MAX];
dev_t claimed_device;
ino_t claimed_inode;
volatile sig_atomic_t claimed = 0;

// The mask before the outermost interruptions_held, restored when it ends.
sigset_t mask_before_hold;
int holds = 0;

bool same_identity(const struct stat& a, const struct stat& b)
{
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        return true;
    }
    // Two nodes of one device are one file too, whatever their inodes.
    const bool devices =
        (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) || (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode));
    return devices && a.st_rdev == b.st_rdev;
}

// Removes the claimed output, if any, and forgets it. Safe in a signal
// handler: lstat and unlink only. The name is unlinked only while it still
// reaches the very file this run opened, never a file put in its place, nor
// a link to it.
void remove_claimed()
{
    if (claimed == 0) {
        return;
    }
    claimed = 0;
    struct stat now {};
    if (lstat(claimed_path, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == claimed_device &&
        now.st_ino == claimed_inode) {
        static_cast<void>(unlink(claimed_path));
    }
}

extern "C" void on_interruption(int signal_number)
{
    remove_claimed();
    // Ended by the same signal, so that a shell or a script sees the
    // interruption for what it is. The signal is held until this returns.
    static_cast<void>(signal(signal_number, SIG_DFL));
    static_cast<void>(raise(signal_number));
}

sigset_t interruption_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : interruptions) {
        sigaddset(&set, signal_number);
    }
    return set;
}

void catch_interruptions()
{
    struct sigaction action {};
    action.sa_handler = on_interruption;
    action.sa_mask = interruption_set();
    for (const int signal_number : interruptions) {
        struct sigaction previous {};
        // A signal that the caller chose to ignore stays ignored.
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            static_cast<void>(sigaction(signal_number, &action, nullptr));
        }
    }
}

int open_retrying(const char* path, int flags)
{
    int fd = -1;
    do {
        fd = open(path, flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The name that removes the output later: the file itself, not a symbolic
// link on the way to it, so that a link's target is what goes.
void prepare_claim(int fd, name outfile)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return;
    }
    char resolved[PATH_MAX];
    const char* const path = realpath(outfile, resolved) != nullptr ? resolved : outfile;
    if (std::strlen(path) >= sizeof claimed_path) {
        return;
    }
    std::strcpy(claimed_path, path);
    claimed_device = st.st_dev;
    claimed_inode = st.st_ino;
    claimed = 1;
}

} // namespace

void start_run()
{
    static_cast<void>(signal(SIGXFSZ, SIG_IGN));
}

std::optional<file_names> names_of(std::span<char* const> operands)
{
    return file_names{operands[0], operands[1]};
}

bool same_file(name a, name b)
{
    struct stat first {};
    struct stat second {};
    return stat(a, &first) == 0 && stat(b, &second) == 0 && same_identity(first, second);
}

int open_input(name infile)
{
    return open_retrying(infile, O_RDONLY);
}

int open_output(name outfile)
{
    catch_interruptions();
    {
        const interruptions_held held;
        const int fd = open_retrying(outfile, O_WRONLY | O_CREAT | O_EXCL);
        if (fd >= 0) {
            // New, so it cannot be the input, and removing it loses nothing.
            prepare_claim(fd, outfile);
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    // An existing file is opened without truncation; this may wait, for a
    // FIFO, and an interruption meanwhile changes nothing.
    const int fd = open_retrying(outfile, O_WRONLY);
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    // A symbolic link that leads nowhere yet: its target is created.
    const interruptions_held held;
    const int created = open_retrying(outfile, O_WRONLY | O_CREAT);
    if (created >= 0) {
        prepare_claim(created, outfile);
    }
    return created;
}

bool same_file(int a, int b)
{
    struct stat first {};
    struct stat second {};
    // An identity that cannot be had is taken as a match: refusing a run
    // loses nothing, truncating the input loses it all.
    return fstat(a, &first) != 0 || fstat(b, &second) != 0 || same_identity(first, second);
}

bool claim_output(int fd, name outfile)
{
    if (claimed != 0) {
        return true; // created by this run, so already empty and claimed
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        return true;
    }
    const interruptions_held held;
    if (ftruncate(fd, 0) != 0) {
        return false;
    }
    prepare_claim(fd, outfile);
    return true;
}

interruptions_held::interruptions_held()
{
    if (holds++ == 0) {
        const sigset_t set = interruption_set();
        static_cast<void>(sigprocmask(SIG_BLOCK, &set, &mask_before_hold));
    }
}

interruptions_held::~interruptions_held()
{
    if (--holds == 0) {
        static_cast<void>(sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr));
    }
}

void keep_output()
{
    claimed = 0;
}

void discard_output()
{
    const interruptions_held held;
    remove_claimed();
}

} // namespace cli::platform
