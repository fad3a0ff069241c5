// Linked into zarvik_faults.exe alone: sets the one system call that
// ZARVIK_FAULT names to misbehave at a step of the output's life, so that a
// test can ask what the run does there. ZARVIK_FAULT is CALL:N:WHAT, where
// CALL is write, flush, cut (a file's length set), clear_mark (a deletion
// mark taken back), rename (the new file given the output's name),
// attributes (a file's basic information read) or streams (a file's list
// of streams read), N counts its calls from 1 (0:
// every call), and WHAT is
//   ctrl_c        Ctrl+C, delivered on a thread of its own as the system
//                 delivers a console event, just before the call, which then
//                 goes ahead
//   close_window  the same for the console window's closing
//   ignore        the call reports success and does nothing, as a file system
//                 that accepted it but did not act on it would
//   fail          the call does nothing and fails, as a device error would
//   encrypted, compressed
//                 the file read is said to have that attribute too
//   named         the file read is said to have a named stream besides its data
//   plant         another program makes a file under the name just before
//                 the call, and a second name for it, NAME.planted
// With ZARVIK_AS_WINDOWS set as well, Wine's own entry point is not found,
// so that the run takes the system for Windows: an old output is then
// replaced by a new file, as on Windows, though Wine gives that file a
// mode of its own.
#include "cli/platform/cleanup.hpp"
#include "cli/platform/syscalls_windows.hpp"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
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

// True when this call of `name` is to misbehave as WHAT says; a console
// event is delivered here instead, and the call then goes ahead.
bool misbehave_at(const wchar_t* name)
{
    if (call_name != name || (++seen != at && at != 0)) {
        return false;
    }
    if (what == L"fail") {
        SetLastError(ERROR_IO_DEVICE);
        return true;
    }
    if (what != L"ctrl_c" && what != L"close_window") {
        return true;
    }
    // The event comes now; the call goes ahead once it is seen to have come
    // (the handler's first act) and the handler has had a moment to reach
    // the lock, whether it then waits there or ends the run.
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
        *put = what == L"fail" ? 0 : size;
        return what == L"fail" ? FALSE : TRUE;
    }
    return sys::real().write_file(h, from, size, put, overlapped);
}

BOOL WINAPI flush_file_buffers(HANDLE h)
{
    if (misbehave_at(L"flush")) {
        return what == L"fail" ? FALSE : TRUE;
    }
    return sys::real().flush_file_buffers(h);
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
        return what == L"fail" ? FALSE : TRUE;
    }
    if (kind == FileRenameInfo && misbehave_at(L"rename")) {
        const auto* const rename = static_cast<FILE_RENAME_INFO*>(info);
        const std::wstring target(rename->FileName, rename->FileNameLength / sizeof(wchar_t));
        const HANDLE planted = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD put = 0;
        if (planted == INVALID_HANDLE_VALUE || WriteFile(planted, "planted", 7, &put, nullptr) == 0 ||
            CloseHandle(planted) == 0 ||
            CreateHardLinkW((target + L".planted").c_str(), target.c_str(), nullptr) == 0) {
            std::abort();
        }
    }
    return sys::real().set_file_information(h, kind, info, size);
}

BOOL WINAPI get_file_information(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    if (kind == FileStreamInfo && misbehave_at(L"streams")) {
        // Its data, and a stream of three bytes named "extra".
        static constexpr wchar_t data[] = L"::$DATA";
        static constexpr wchar_t extra[] = L":extra:$DATA";
        auto* const first = static_cast<FILE_STREAM_INFO*>(info);
        const DWORD first_size = (sizeof(FILE_STREAM_INFO) + sizeof data + 7U) & ~DWORD{7};
        if (size < first_size + sizeof(FILE_STREAM_INFO) + sizeof extra) {
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        *first = FILE_STREAM_INFO{};
        first->NextEntryOffset = first_size;
        first->StreamNameLength = sizeof data - sizeof(wchar_t);
        std::wmemcpy(first->StreamName, data, std::size(data));
        auto* const second = reinterpret_cast<FILE_STREAM_INFO*>(static_cast<char*>(info) + first_size);
        *second = FILE_STREAM_INFO{};
        second->StreamNameLength = sizeof extra - sizeof(wchar_t);
        second->StreamSize.QuadPart = 3;
        std::wmemcpy(second->StreamName, extra, std::size(extra));
        return TRUE;
    }
    const BOOL got = sys::real().get_file_information(h, kind, info, size);
    if (got != 0 && kind == FileBasicInfo && misbehave_at(L"attributes")) {
        static_cast<FILE_BASIC_INFO*>(info)->FileAttributes |=
            what == L"encrypted" ? DWORD{FILE_ATTRIBUTE_ENCRYPTED} : DWORD{FILE_ATTRIBUTE_COMPRESSED};
    }
    return got;
}

FARPROC WINAPI get_proc_address(HMODULE module, LPCSTR name)
{
    if (std::strcmp(name, "wine_get_version") == 0 && _wgetenv(L"ZARVIK_AS_WINDOWS") != nullptr) {
        return nullptr;
    }
    return sys::real().get_proc_address(module, name);
}

const bool installed = [] {
    sys::calls().get_proc_address = get_proc_address;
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
    calls.get_file_information = get_file_information;
    return true;
}();

} // namespace
