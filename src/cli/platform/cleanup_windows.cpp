// The clean-up on Windows: what is undone when the run ends before the
// output is whole, by discard() or by the console's handler. Its whole state
// is `armed` (windows.hpp), written only with output_lock held: the new
// file, removed when its handle closes; the old output written over, cut
// back to its old length until a byte of it is overwritten (arm_cut_back),
// emptied from then on (arm_emptying).
//
// Ctrl+C, Ctrl+Break and a closed console window come on a thread of their
// own: the handler sets `ending`, waits for the lock, undoes what is armed
// and ends the run. Inside an ending_held the main thread holds the lock, so
// the handler waits; once the name is given the lock is kept, and the run
// ends with 0. From the first byte written over an old output the main
// thread holds the lock too: such a file is never left as a piece by an
// event, which waits until it is whole or the run has failed.
#include "cli/platform/windows.hpp"

#include <atomic>
#include <cstdint>
#include <utility>

namespace cli::platform {
namespace {

// Set by a console event the moment it arrives, before it waits for the
// lock, so that a name not yet given is not given.
std::atomic<bool> ending{false};

// Whether the main thread holds output_lock for an old output that is being
// written over, once, over whatever other holds it has.
bool emptying_held = false;

void hold_emptying()
{
    if (!emptying_held) {
        EnterCriticalSection(&output_lock);
        emptying_held = true;
    }
}

void let_go_of_emptying()
{
    if (emptying_held) {
        emptying_held = false;
        LeaveCriticalSection(&output_lock);
    }
}

void undo_output() noexcept
{
    if (armed.cut != INVALID_HANDLE_VALUE) {
        static_cast<void>(cut_to(armed.cut, armed.cut_length));
    }
    if (armed.emptying != INVALID_HANDLE_VALUE) {
        static_cast<void>(cut_to(armed.emptying, 0));
    }
    if (armed.removal != INVALID_HANDLE_VALUE) {
        static_cast<void>(mark_for_deletion(armed.removal, true, false));
    }
    armed.emptying = INVALID_HANDLE_VALUE;
    armed.removal = INVALID_HANDLE_VALUE;
    armed.cut = INVALID_HANDLE_VALUE;
}

// Ends the run as Windows ends an interrupted program. Nothing runs after
// it, neither a thread that this one stopped nor the C runtime's clean-up,
// which could wait for a lock that such a thread held.
[[noreturn]] void end_interrupted()
{
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

} // namespace

CRITICAL_SECTION output_lock;
armed_state armed;

// The mark that deletes a file once its last handle closes, however the
// process ends. `on_close` is the mark that the file was created with
// (FILE_FLAG_DELETE_ON_CLOSE), which only FileDispositionInfoEx can take
// back; the other is the plain disposition.
bool mark_for_deletion(HANDLE h, bool marked, bool on_close)
{
    if (on_close) {
        FILE_DISPOSITION_INFO_EX disposition{};
        disposition.Flags = FILE_DISPOSITION_FLAG_ON_CLOSE | (marked ? FILE_DISPOSITION_FLAG_DELETE : 0U);
        return set_info(h, disposition_info_ex, disposition);
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return set_info(h, FileDispositionInfo, disposition);
}

// Ctrl+C, Ctrl+Break and a closed console window come on a thread of their
// own. The output is undone once no write is under way, and the run ends.
BOOL WINAPI sys::console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    ending = true;
    EnterCriticalSection(&output_lock); // never left
    undo_output();
    end_interrupted();
}

void start_run()
{
    InitializeCriticalSection(&output_lock);
    static_cast<void>(SetConsoleCtrlHandler(sys::console_event, TRUE));
}

bool ending_pending()
{
    return ending;
}

void arm_cut_back(file f, std::uint64_t length)
{
    const output_locked locked;
    armed.emptying = INVALID_HANDLE_VALUE;
    armed.cut = handle_of(f);
    armed.cut_length = length;
    let_go_of_emptying();
}

// From here a console event waits until the old output is whole (disarm())
// or the run has failed (discard()). A mapped old output, which could not
// be emptied, was refused before this (lock_existing()).
void arm_emptying(file f)
{
    const output_locked locked;
    armed.cut = INVALID_HANDLE_VALUE;
    armed.emptying = handle_of(f);
    if (armed.emptying != INVALID_HANDLE_VALUE) {
        hold_emptying();
    } else {
        let_go_of_emptying();
    }
}

void disarm()
{
    const output_locked locked;
    armed.emptying = INVALID_HANDLE_VALUE;
    armed.removal = INVALID_HANDLE_VALUE;
    armed.cut = INVALID_HANDLE_VALUE;
    let_go_of_emptying();
}

// No file is made under the output's own name where a new file is made
// beside it: what is removed is that new file.
void keep_written_over()
{
    const output_locked locked;
    armed.cut = INVALID_HANDLE_VALUE;
    armed.emptying = INVALID_HANDLE_VALUE;
    undo_output();
    let_go_of_emptying();
}

void discard()
{
    // Never ends the run, even where a console event has come: inside an
    // ending_held the event waits for the guard's end, and a run whose name
    // is given by then ends with 0; anywhere else it takes the lock as soon
    // as this lets it go, and ends the run itself.
    const output_locked locked;
    undo_output();
    let_go_of_emptying();
}

ending_held::ending_held()
{
    EnterCriticalSection(&output_lock);
}

ending_held::~ending_held()
{
    if (!kept_) {
        LeaveCriticalSection(&output_lock);
    }
}

} // namespace cli::platform
