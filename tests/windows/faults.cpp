// Linked into zarvik_faults.exe alone: sets the one system call that
// ZARVIK_FAULT names to misbehave at a step of the output's life, so that a
// test can ask what the run does there. ZARVIK_FAULT is CALL:N:WHAT, where
// CALL is write, flush, cut (a file's length set) or clear_mark (a
// deletion mark taken back), N counts its calls from 1, and WHAT is
//   ctrl_c        Ctrl+C, delivered on a thread of its own as the system
//                 delivers a console event, just before the call, which then
//                 goes ahead
//   close_window  the same for the console window's closing
//   ignore        the call reports success and does nothing, as a file system
//                 that accepted it but did not act on it would
#include "cli/platform/cleanup.hpp"
#include "cli/platform/syscalls_windows.hpp"

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

namespace sys = cli::platform::sys;

std::wstring call_name;
long at = 0;
std::wstring what;
long seen = 0;

DWORD WINAPI deliver(LPVOID /*unused*/)
{
    sys::console_event(what == L"close_window" ? CTRL_CLOSE_EVENT : CTRL_C_EVENT);
    return 0;
}

// True when the call is to do nothing and report success.
bool misbehave_at(const wchar_t* name)
{
    if (call_name != name || ++seen != at) {
        return false;
    }
    if (what == L"ignore") {
        return true;
    }
    // The event comes now; the call goes ahead once it is seen to have come
    // (the handler's first act), whether it then waits or ends the run.
    const HANDLE thread = CreateThread(nullptr, 0, deliver, nullptr, 0, nullptr);
    if (thread == nullptr) {
        std::abort();
    }
    CloseHandle(thread);
    for (int waited = 0; !cli::platform::ending_pending() && waited < 5000; ++waited) {
        Sleep(1);
    }
    Sleep(20);
    return false;
}

BOOL WINAPI write_file(HANDLE h, LPCVOID from, DWORD size, LPDWORD put, LPOVERLAPPED overlapped)
{
    if (misbehave_at(L"write")) {
        *put = size;
        return TRUE;
    }
    return sys::real().write_file(h, from, size, put, overlapped);
}

BOOL WINAPI flush_file_buffers(HANDLE h)
{
    return misbehave_at(L"flush") ? TRUE : sys::real().flush_file_buffers(h);
}

BOOL WINAPI set_file_information(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    bool clears_mark = false;
    if (kind == FileDispositionInfo) {
        clears_mark = static_cast<FILE_DISPOSITION_INFO*>(info)->DeleteFile == FALSE;
    } else if (kind == static_cast<FILE_INFO_BY_HANDLE_CLASS>(21)) { // FileDispositionInfoEx
        clears_mark =
            (static_cast<FILE_DISPOSITION_INFO_EX*>(info)->Flags & FILE_DISPOSITION_FLAG_DELETE) == 0;
    }
    if ((kind == FileEndOfFileInfo && misbehave_at(L"cut")) || (clears_mark && misbehave_at(L"clear_mark"))) {
        return TRUE;
    }
    return sys::real().set_file_information(h, kind, info, size);
}

const bool installed = [] {
    const wchar_t* fault = _wgetenv(L"ZARVIK_FAULT");
    if (fault == nullptr) {
        return false;
    }
    const std::wstring text = fault;
    const auto first = text.find(L':');
    const auto second = text.find(L':', first + 1);
    if (first == std::wstring::npos || second == std::wstring::npos) {
        std::abort();
    }
    call_name = text.substr(0, first);
    at = std::wcstol(text.c_str() + first + 1, nullptr, 10);
    what = text.substr(second + 1);
    sys::table& calls = sys::calls();
    calls.write_file = write_file;
    calls.flush_file_buffers = flush_file_buffers;
    calls.set_file_information = set_file_information;
    return true;
}();

} // namespace
