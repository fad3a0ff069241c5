// The clean-up: what is undone when the run ends before the output is
// whole, by discard() or by the handler of a signal that ends it. It is a
// list of three things at most: the new file's temporary name to remove, a
// file made under the output's own name to remove (only while the name
// still reaches it), and the old output to cut back to its old length, or
// to empty once a byte of it is overwritten. Each is armed the moment it
// exists and forgotten the moment it needs no undoing, with the ending
// signals held. The handler is installed the first time the signals are
// let through with something armed, which a run whose new file has no name
// until it takes the output's never comes to.
#include "cli/platform/posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace cli::platform {
namespace {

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
    if (sys::calls.sigpending(&pending) != 0) {
        return false;
    }
    const sigset_t ending = ending_signals();
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction action {};
        // A held signal that the caller ignores, or holds itself, waits too,
        // and ends nothing during the run.
        if (sigismember(&ending, signal_number) == 1 && sigismember(&pending, signal_number) == 1 &&
            sigismember(&mask_before, signal_number) != 1 &&
            sys::calls.sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
            return true;
        }
    }
    return false;
}

// What an ending signal, or discard(), must undo: a short list, written
// only while the signals are held, read by the handler.
// All zero when nothing is armed, so that the program stores none of it.
struct name_to_remove {
    int folder = 0;
    char name[256]{};              // nothing where none is armed
    bool only_while_it_is = false; // removed only while the name still reaches `file`
    int file = 0;
};
struct armed_state {
    name_to_remove temporary; // the new file's temporary name
    name_to_remove placed;    // a file made under the output's own name
    bool has_old = false;     // the old output is written over
    int old = 0;
    off_t old_length = 0; // cut back to this, or to 0 once a byte of it is overwritten
};
armed_state armed;

// Async-signal-safe: unlinkat, fstat, fstatat and ftruncate only.
void remove_name(const name_to_remove& n) noexcept
{
    if (n.name[0] == '\0') {
        return;
    }
    struct stat now {};
    struct stat made {};
    const bool ours =
        !n.only_while_it_is ||
        (sys::calls.fstat(n.file, &made) == 0 &&
         sys::calls.fstatat(n.folder, n.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, made));
    // A folder that keeps every name made in it keeps this one too: it is
    // left empty.
    if (ours && sys::calls.unlinkat(n.folder, n.name, 0) != 0 && n.only_while_it_is) {
        static_cast<void>(sys::calls.ftruncate(n.file, 0));
    }
}

void undo_armed() noexcept
{
    remove_name(armed.temporary);
    remove_name(armed.placed);
    if (armed.has_old) {
        static_cast<void>(sys::calls.ftruncate(armed.old, armed.old_length));
    }
}

void forget_all()
{
    armed.temporary.name[0] = '\0';
    armed.placed.name[0] = '\0';
    armed.has_old = false;
}

void arm(name_to_remove& n, int folder, const char* leaf, int made)
{
    const ending_held held;
    n.folder = folder;
    std::size_t i = 0;
    for (; leaf[i] != '\0' && i < sizeof n.name - 1; ++i) {
        n.name[i] = leaf[i];
    }
    n.name[i] = '\0';
    n.only_while_it_is = made >= 0;
    n.file = made;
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
        // A signal that the caller chose to ignore stays ignored: it is put
        // back at once, in the one call more that only such a signal costs.
        // The signals are held meanwhile, and setting one to be ignored
        // drops it where it is pending, so none is caught that the caller
        // would not have seen.
        if (sigismember(&set, signal_number) == 1 &&
            sys::calls.sigaction(signal_number, &action, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            static_cast<void>(sys::calls.sigaction(signal_number, &previous, nullptr));
        }
    }
}

bool anything_armed()
{
    return armed.temporary.name[0] != '\0' || armed.placed.name[0] != '\0' || armed.has_old;
}

void hold()
{
    if (held_depth++ == 0) {
        const sigset_t set = ending_signals();
        static_cast<void>(sys::calls.sigprocmask(SIG_BLOCK, &set, &mask_before));
    }
}

void release()
{
    if (--held_depth == 0) {
        if (anything_armed()) {
            catch_ending_signals();
        }
        static_cast<void>(sys::calls.sigprocmask(SIG_SETMASK, &mask_before, nullptr));
    }
}

} // namespace

void arm_temporary(int folder, const char* leaf)
{
    arm(armed.temporary, folder, leaf, -1);
}

void forget_temporary()
{
    const ending_held held;
    armed.temporary.name[0] = '\0';
}

void arm_placed(int folder, const char* leaf, int made)
{
    arm(armed.placed, folder, leaf, made);
}

void forget_placed()
{
    const ending_held held;
    armed.placed.name[0] = '\0';
}

void arm_cut_back(file f, std::uint64_t length)
{
    const ending_held held;
    armed.has_old = f != no_file();
    armed.old = f;
    armed.old_length = static_cast<off_t>(length);
}

void arm_emptying(file f)
{
    const ending_held held;
    armed.has_old = true;
    armed.old = f;
    armed.old_length = 0;
}

void disarm()
{
    const ending_held held;
    forget_all();
}

void keep_written_over()
{
    const ending_held held;
    armed.has_old = false;
    armed.placed.name[0] = '\0';
    undo_armed();
    forget_all();
}

void discard()
{
    if (!anything_armed()) {
        return;
    }
    const ending_held held;
    undo_armed();
    forget_all();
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

void start_run()
{
    static_cast<void>(signal(SIGXFSZ, SIG_IGN));
}

bool ending_pending()
{
    return ending_signal_pending();
}

} // namespace cli::platform
