// The clean-up: what is undone when the run ends before the output is
// whole, by discard() or by the handler of a signal that ends it. Its whole
// state is `armed`, written only while the ending signals are held:
//
//                 make_beside (named) / make_under_name / prepare_name
//   nothing armed ----------------------------------------------> name armed
//        |   ^                                                       |
//        |   |  give_name / give_own_name (forget_name),             |
//        |   |  disarm, discard (the name removed: only while it is  |
//        |   |  still the file made, for a new output)               |
//        |   +-------------------------------------------------------+
//        |   ^
//        |   |  disarm (written whole), discard (emptied)
//        v   |
//   emptying armed  <-- arm_emptying: the old output, written in place or
//                       copied over, emptied if the run ends first
//        ^   |
//        |   |  keep_as_found (the old output not yet overwritten: the
//        |   v  cut made now, and forgotten once it is)
//   cut armed  <-- arm_cut: an old output that reserve() lengthens with
//                  zero bytes, cut back to its old length if the run ends
//                  first; reserve() forgets it when it cuts it back itself;
//                  arm_emptying puts it behind the emptying
//
// A name and an emptying (or a cut) may be armed at once (a copy over the
// old output while the new file still has its temporary name); discard()
// undoes both.
// The handler is installed the first time the signals are let through with
// something armed, which an ordinary run never comes to.
#include "cli/platform/posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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
    int cut = -1;      // an old output lengthened by reserve(), to cut back to `cut_length`
    off_t cut_length = 0;
    int cut_behind = -1; // that cut while an emptying stands in for it, for keep_as_found()
};
armed_state armed;

// Async-signal-safe: unlinkat, fstat, fstatat and ftruncate (cut_to) only.
void undo_armed() noexcept
{
    if (armed.name[0] != '\0') {
        struct stat now {};
        struct stat made {};
        const bool ours =
            armed.made < 0 || (sys::calls.fstat(armed.made, &made) == 0 &&
                               sys::calls.fstatat(armed.folder, armed.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                               now.st_dev == made.st_dev && now.st_ino == made.st_ino);
        if (ours && sys::calls.unlinkat(armed.folder, armed.name, 0) != 0 && armed.made >= 0) {
            static_cast<void>(cut_to(armed.made, 0));
        }
    }
    if (armed.cut >= 0) {
        static_cast<void>(cut_to(armed.cut, static_cast<std::uint64_t>(armed.cut_length)));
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
    return armed.name[0] != '\0' || armed.emptying >= 0 || armed.cut >= 0;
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

} // namespace

void arm_name(int folder, const char* leaf, int made)
{
    armed.folder = folder;
    static_cast<void>(std::snprintf(armed.name, sizeof armed.name, "%s", leaf));
    armed.made = made;
}

void forget_name()
{
    armed.name[0] = '\0';
    armed.made = -1;
}

void arm_cut(int f, off_t length)
{
    const ending_held held;
    armed.cut = f;
    armed.cut_length = length;
}

void arm_emptying(file f)
{
    const ending_held held;
    armed.emptying = f;
    // Emptying undoes more; the cut waits behind it, for keep_as_found().
    armed.cut_behind = f >= 0 ? armed.cut : -1;
    armed.cut = -1;
}

bool keep_as_found()
{
    const ending_held held;
    armed.emptying = -1;
    armed.cut = std::exchange(armed.cut_behind, -1);
    if (armed.cut >= 0 && cut_to(armed.cut, static_cast<std::uint64_t>(armed.cut_length))) {
        armed.cut = -1;
    }
    return armed.cut < 0;
}

void disarm()
{
    const ending_held held;
    forget_name();
    armed.emptying = -1;
    armed.cut = -1;
    armed.cut_behind = -1;
}

void discard()
{
    const ending_held held;
    undo_armed();
    forget_name();
    armed.emptying = -1;
    armed.cut = -1;
    armed.cut_behind = -1;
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
