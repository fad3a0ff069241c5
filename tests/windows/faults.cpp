// Linked into zarvik_faults.exe alone: sets the system calls of the
// output's life (syscalls_windows.hpp) to misbehave at a step that
// ZARVIK_FAULT names, so that a test can ask what the run does there.
// ZARVIK_FAULT is CALL:N:WHAT. CALL is `any`, every entry of the table
// counted as one sequence (all but sleep, which cannot fail), with WHAT
//   fail          the Nth call does nothing and fails with ERROR_IO_DEVICE,
//                 as a device error would
//   refuse        the same with ERROR_ACCESS_DENIED, the refusal that may
//                 choose another way
// or CALL is one call of its own: write, flush, cut (a file's length set),
// clear_mark (a deletion mark taken back), rename (the new file given the
// output's name), attributes (a file's basic information read) or streams
// (a file's list of streams read), N counts its calls from 1 (0: every
// call), and WHAT is
//   ctrl_c        Ctrl+C, delivered on a thread of its own as the system
//                 delivers a console event, just before the call, which then
//                 goes ahead
//   close_window  the same for the console window's closing
//   ignore        the call reports success and does nothing, as a file system
//                 that accepted it but did not act on it would
//   fail          as above
//   encrypted, compressed
//                 the file read is said to have that attribute too
//   named         the file read is said to have a named stream besides its data
//   plant         another program makes a file under the name just before
//                 the call, and a second name for it, NAME.planted
// With ZARVIK_COUNT=FILE, the sequence that `any` counts is written into
// FILE as the run ends, the name of each call's entry on a line of its own,
// so that a test can strike each in turn and say which it struck; standard
// output stays the tool's own.
// With ZARVIK_AS_WINDOWS set as well, Wine's own entry point is not found,
// so that the run takes the system for Windows: an old output is then
// replaced by a new file, as on Windows, though Wine gives that file a
// mode of its own.
#include "cli/platform/cleanup.hpp"
#include "cli/platform/syscalls_windows.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace sys = cli::platform::sys;

std::wstring call_name;
long at = 0;
std::wstring what;
long seen = 0;

// Every entry's calls so far, as one sequence: counted on whichever thread
// makes them (a console event's own too), and named only for ZARVIK_COUNT,
// which no console event comes with.
std::atomic<long> calls{0};
bool naming = false;
std::vector<std::string> names;
long failing_call = 0;   // the one that fails (CALL `any`); 0 for none
DWORD failing_error = 0; // and how

// The next call of the sequence; true, with the error set, where it is the
// one to fail.
bool fails_now(const char* entry, const char* detail = "")
{
    const long call = ++calls;
    if (naming) {
        names.push_back(std::string(entry) + detail);
    }
    if (call != failing_call) {
        return false;
    }
    SetLastError(failing_error);
    return true;
}

// `call`, or `failure` where this is the call that fails.
template <typename Result, typename Call> Result counted(const char* entry, Result failure, Call call)
{
    return fails_now(entry) ? failure : call();
}

// The class of information that a call sets or gets, by its name, for the
// sequence that ZARVIK_COUNT writes.
const char* class_name(FILE_INFO_BY_HANDLE_CLASS kind)
{
    switch (static_cast<int>(kind)) {
    case FileBasicInfo:
        return "(FileBasicInfo)";
    case FileStandardInfo:
        return "(FileStandardInfo)";
    case FileRenameInfo:
        return "(FileRenameInfo)";
    case FileDispositionInfo:
        return "(FileDispositionInfo)";
    case FileAllocationInfo:
        return "(FileAllocationInfo)";
    case FileEndOfFileInfo:
        return "(FileEndOfFileInfo)";
    case FileStreamInfo:
        return "(FileStreamInfo)";
    case FileIdInfo:
        return "(FileIdInfo)";
    case 21:
        return "(FileDispositionInfoEx)";
    default:
        return "(another class)";
    }
}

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

HANDLE WINAPI create_file(LPCWSTR name, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE model)
{
    return counted("create_file", INVALID_HANDLE_VALUE, [&] {
        return sys::real().create_file(name, access, sharing, security, disposition, flags, model);
    });
}

HANDLE WINAPI re_open_file(HANDLE h, DWORD access, DWORD sharing, DWORD flags)
{
    return counted("re_open_file", INVALID_HANDLE_VALUE,
                   [&] { return sys::real().re_open_file(h, access, sharing, flags); });
}

// A close that fails leaves the handle open, as Windows leaves one that
// it refuses to close; it goes when the process ends.
BOOL WINAPI close_handle(HANDLE h)
{
    return counted("close_handle", FALSE, [&] { return sys::real().close_handle(h); });
}

BOOL WINAPI duplicate_handle(HANDLE from_process, HANDLE h, HANDLE to_process, LPHANDLE copy, DWORD access,
                             BOOL inherit, DWORD options)
{
    return counted("duplicate_handle", FALSE, [&] {
        return sys::real().duplicate_handle(from_process, h, to_process, copy, access, inherit, options);
    });
}

DWORD WINAPI get_file_type(HANDLE h)
{
    return counted("get_file_type", DWORD{FILE_TYPE_UNKNOWN}, [&] { return sys::real().get_file_type(h); });
}

HANDLE WINAPI get_std_handle(DWORD which)
{
    return counted("get_std_handle", INVALID_HANDLE_VALUE, [&] { return sys::real().get_std_handle(which); });
}

BOOL WINAPI read_file(HANDLE h, LPVOID into, DWORD size, LPDWORD got, LPOVERLAPPED at_offset)
{
    if (fails_now("read_file")) {
        *got = 0;
        return FALSE;
    }
    return sys::real().read_file(h, into, size, got, at_offset);
}

BOOL WINAPI write_file(HANDLE h, LPCVOID from, DWORD size, LPDWORD put, LPOVERLAPPED at_offset)
{
    if (fails_now("write_file")) {
        *put = 0;
        return FALSE;
    }
    if (misbehave_at(L"write")) {
        *put = what == L"fail" ? 0 : size;
        return what == L"fail" ? FALSE : TRUE;
    }
    return sys::real().write_file(h, from, size, put, at_offset);
}

BOOL WINAPI set_file_pointer_ex(HANDLE h, LARGE_INTEGER to, PLARGE_INTEGER now, DWORD from)
{
    return counted("set_file_pointer_ex", FALSE,
                   [&] { return sys::real().set_file_pointer_ex(h, to, now, from); });
}

BOOL WINAPI get_file_size_ex(HANDLE h, PLARGE_INTEGER size)
{
    return counted("get_file_size_ex", FALSE, [&] { return sys::real().get_file_size_ex(h, size); });
}

BOOL WINAPI flush_file_buffers(HANDLE h)
{
    if (fails_now("flush_file_buffers")) {
        return FALSE;
    }
    if (misbehave_at(L"flush")) {
        return what == L"fail" ? FALSE : TRUE;
    }
    return sys::real().flush_file_buffers(h);
}

BOOL WINAPI lock_file_ex(HANDLE h, DWORD flags, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED range)
{
    return counted("lock_file_ex", FALSE,
                   [&] { return sys::real().lock_file_ex(h, flags, reserved, low, high, range); });
}

BOOL WINAPI set_file_information_by_handle(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    if (fails_now("set_file_information_by_handle", class_name(kind))) {
        return FALSE;
    }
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
    return sys::real().set_file_information_by_handle(h, kind, info, size);
}

BOOL WINAPI get_file_information_by_handle_ex(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                              DWORD size)
{
    if (fails_now("get_file_information_by_handle_ex", class_name(kind))) {
        return FALSE;
    }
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
    const BOOL got = sys::real().get_file_information_by_handle_ex(h, kind, info, size);
    if (got != 0 && kind == FileBasicInfo && misbehave_at(L"attributes")) {
        static_cast<FILE_BASIC_INFO*>(info)->FileAttributes |=
            what == L"encrypted" ? DWORD{FILE_ATTRIBUTE_ENCRYPTED} : DWORD{FILE_ATTRIBUTE_COMPRESSED};
    }
    return got;
}

DWORD WINAPI get_final_path_name_by_handle(HANDLE h, LPWSTR into, DWORD size, DWORD flags)
{
    return counted("get_final_path_name_by_handle", DWORD{0},
                   [&] { return sys::real().get_final_path_name_by_handle(h, into, size, flags); });
}

DWORD WINAPI get_full_path_name(LPCWSTR name, DWORD size, LPWSTR into, LPWSTR* last_part)
{
    return counted("get_full_path_name", DWORD{0},
                   [&] { return sys::real().get_full_path_name(name, size, into, last_part); });
}

DWORD WINAPI get_file_attributes(LPCWSTR name)
{
    return counted("get_file_attributes", DWORD{INVALID_FILE_ATTRIBUTES},
                   [&] { return sys::real().get_file_attributes(name); });
}

BOOL WINAPI get_volume_path_name(LPCWSTR name, LPWSTR into, DWORD size)
{
    return counted("get_volume_path_name", FALSE,
                   [&] { return sys::real().get_volume_path_name(name, into, size); });
}

BOOL WINAPI get_volume_information(LPCWSTR root, LPWSTR label, DWORD label_size, LPDWORD serial,
                                   LPDWORD longest_name, LPDWORD flags, LPWSTR file_system,
                                   DWORD file_system_size)
{
    return counted("get_volume_information", FALSE, [&] {
        return sys::real().get_volume_information(root, label, label_size, serial, longest_name, flags,
                                                  file_system, file_system_size);
    });
}

BOOL WINAPI delete_file(LPCWSTR name)
{
    return counted("delete_file", FALSE, [&] { return sys::real().delete_file(name); });
}

DWORD WINAPI get_security_info(HANDLE h, SE_OBJECT_TYPE kind, SECURITY_INFORMATION which, PSID* owner,
                               PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor)
{
    return fails_now("get_security_info")
               ? failing_error
               : sys::real().get_security_info(h, kind, which, owner, group, dacl, sacl, descriptor);
}

DWORD WINAPI set_security_info(HANDLE h, SE_OBJECT_TYPE kind, SECURITY_INFORMATION which, PSID owner,
                               PSID group, PACL dacl, PACL sacl)
{
    return fails_now("set_security_info")
               ? failing_error
               : sys::real().set_security_info(h, kind, which, owner, group, dacl, sacl);
}

HMODULE WINAPI get_module_handle(LPCWSTR name)
{
    return counted("get_module_handle", HMODULE{nullptr},
                   [&] { return sys::real().get_module_handle(name); });
}

FARPROC WINAPI get_proc_address(HMODULE module, LPCSTR name)
{
    if (fails_now("get_proc_address")) {
        return nullptr;
    }
    if (std::strcmp(name, "wine_get_version") == 0 && _wgetenv(L"ZARVIK_AS_WINDOWS") != nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return sys::real().get_proc_address(module, name);
}

// The run's calls, one entry's name a line, written as the run ends by the
// system's own calls.
void write_count()
{
    const wchar_t* const into = _wgetenv(L"ZARVIK_COUNT");
    std::string count;
    for (const std::string& entry : names) {
        count += entry;
        count += '\n';
    }
    const HANDLE h =
        CreateFileW(into, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD put = 0;
    if (h == INVALID_HANDLE_VALUE ||
        WriteFile(h, count.data(), static_cast<DWORD>(count.size()), &put, nullptr) == 0 ||
        put != count.size() || CloseHandle(h) == 0) {
        std::abort();
    }
}

const bool installed = [] {
    sys::calls() = {
        .create_file = create_file,
        .re_open_file = re_open_file,
        .close_handle = close_handle,
        .duplicate_handle = duplicate_handle,
        .get_file_type = get_file_type,
        .get_std_handle = get_std_handle,
        .read_file = read_file,
        .write_file = write_file,
        .set_file_pointer_ex = set_file_pointer_ex,
        .get_file_size_ex = get_file_size_ex,
        .flush_file_buffers = flush_file_buffers,
        .lock_file_ex = lock_file_ex,
        .set_file_information_by_handle = set_file_information_by_handle,
        .get_file_information_by_handle_ex = get_file_information_by_handle_ex,
        .get_final_path_name_by_handle = get_final_path_name_by_handle,
        .get_full_path_name = get_full_path_name,
        .get_file_attributes = get_file_attributes,
        .get_volume_path_name = get_volume_path_name,
        .get_volume_information = get_volume_information,
        .delete_file = delete_file,
        .get_security_info = get_security_info,
        .set_security_info = set_security_info,
        .get_module_handle = get_module_handle,
        .get_proc_address = get_proc_address,
        .sleep = sys::real().sleep, // it cannot fail
    };
    naming = _wgetenv(L"ZARVIK_COUNT") != nullptr;
    if (naming && std::atexit(write_count) != 0) {
        std::abort();
    }
    const wchar_t* fault = _wgetenv(L"ZARVIK_FAULT");
    if (fault == nullptr) {
        return true;
    }
    const std::wstring text = fault;
    const auto first = text.find(L':');
    const auto second = text.find(L':', first + 1);
    if (first == std::wstring::npos || second == std::wstring::npos) {
        std::abort();
    }
    const long n = std::wcstol(text.c_str() + first + 1, nullptr, 10);
    if (text.substr(0, first) == L"any") {
        const std::wstring how = text.substr(second + 1);
        if (n < 1 || (how != L"fail" && how != L"refuse")) {
            std::abort();
        }
        failing_call = n;
        failing_error = how == L"fail" ? ERROR_IO_DEVICE : ERROR_ACCESS_DENIED;
        return true;
    }
    call_name = text.substr(0, first);
    at = n;
    what = text.substr(second + 1);
    return true;
}();

} // namespace
