#include "cli/platform.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <string>

// The C runtime's own splitting of the wide command line, the twin of the
// one that gives main() its narrow arguments, so that both lists agree.
struct zarvik_startup_info {
    int new_mode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards,
                              zarvik_startup_info* info);

namespace cli::platform {
namespace {

// The output this run claimed, removed through its own handle: that reaches
// the very file that was opened, whatever name or link led to it.
HANDLE claimed_handle = INVALID_HANDLE_VALUE;
BY_HANDLE_FILE_INFORMATION claimed_identity{};
std::wstring claimed_name;
CRITICAL_SECTION claim_lock;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool is_disk_file(HANDLE handle)
{
    return GetFileType(handle) == FILE_TYPE_DISK;
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION& first, const BY_HANDLE_FILE_INFORMATION& second)
{
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

bool identities_match(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return GetFileInformationByHandle(a, &first) != 0 && GetFileInformationByHandle(b, &second) != 0 &&
           same_identity(first, second);
}

bool dispose(HANDLE handle)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// After a failed close the handle is gone: the name is opened again, and
// the file deleted only if it is still the one that was claimed.
void dispose_by_name()
{
    const HANDLE again = CreateFileW(claimed_name.c_str(), DELETE | FILE_READ_ATTRIBUTES, share_all, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (again == INVALID_HANDLE_VALUE) {
        return;
    }
    BY_HANDLE_FILE_INFORMATION now{};
    if (GetFileInformationByHandle(again, &now) != 0 && same_identity(now, claimed_identity)) {
        static_cast<void>(dispose(again));
    }
    CloseHandle(again);
}

// Marks the claimed file to be deleted when its handle closes, which the
// process's end does too. Needs no allocation, so a console event may call it.
void remove_claimed()
{
    EnterCriticalSection(&claim_lock);
    if (claimed_handle != INVALID_HANDLE_VALUE) {
        if (!dispose(claimed_handle)) {
            dispose_by_name();
        }
        claimed_handle = INVALID_HANDLE_VALUE;
    }
    LeaveCriticalSection(&claim_lock);
}

// Ctrl+C, Ctrl+Break and a closed console window end the run as Windows
// ends a program so interrupted, once the incomplete output is marked for
// deletion. The lock is held to the end, so the output is not kept meanwhile.
BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    EnterCriticalSection(&claim_lock);
    remove_claimed();
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

// The name and identity are taken now, as a console event may not allocate.
void claim(HANDLE handle, name outfile)
{
    BY_HANDLE_FILE_INFORMATION identity{};
    static_cast<void>(GetFileInformationByHandle(handle, &identity));
    std::wstring path = outfile;
    EnterCriticalSection(&claim_lock);
    claimed_identity = identity;
    claimed_name.swap(path);
    claimed_handle = handle;
    LeaveCriticalSection(&claim_lock);
}

int descriptor_for(HANDLE handle, int flags)
{
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
    }
    return fd;
}

} // namespace

void start_run()
{
    InitializeCriticalSection(&claim_lock);
}

std::optional<file_names> names_of(std::span<char* const> operands)
{
    int argc = 0;
    wchar_t** argv = nullptr;
    wchar_t** env = nullptr;
    zarvik_startup_info info{};
    if (__wgetmainargs(&argc, &argv, &env, 0, &info) != 0 || argv == nullptr ||
        static_cast<std::size_t>(argc) != operands.size() + 1) {
        return std::nullopt;
    }
    return file_names{argv[1], argv[2]};
}

bool same_file(name a, name b)
{
    const auto open_for_identity = [](name path) {
        return CreateFileW(path, 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    };
    const HANDLE first = open_for_identity(a);
    const HANDLE second = open_for_identity(b);
    const bool same =
        first != INVALID_HANDLE_VALUE && second != INVALID_HANDLE_VALUE && identities_match(first, second);
    if (first != INVALID_HANDLE_VALUE) {
        CloseHandle(first);
    }
    if (second != INVALID_HANDLE_VALUE) {
        CloseHandle(second);
    }
    return same;
}

int open_input(name infile)
{
    return descriptor_for(CreateFileW(infile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                          _O_RDONLY);
}

int open_output(name outfile)
{
    static_cast<void>(SetConsoleCtrlHandler(on_console_event, TRUE));
    // The right to delete is asked for so that the file can be removed
    // through this very handle; a device may refuse it, and is never
    // removed anyway.
    const auto open_with = [outfile](DWORD access, DWORD disposition) {
        return CreateFileW(outfile, access, share_all, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE created = open_with(GENERIC_WRITE | DELETE, CREATE_NEW);
    if (created != INVALID_HANDLE_VALUE) {
        const int fd = descriptor_for(created, _O_WRONLY);
        if (fd >= 0) {
            claim(created, outfile);
        }
        return fd;
    }
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
        return -1;
    }
    HANDLE existing = open_with(GENERIC_WRITE | DELETE, OPEN_EXISTING);
    if (existing == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        existing = open_with(GENERIC_WRITE, OPEN_EXISTING);
    }
    return descriptor_for(existing, _O_WRONLY);
}

bool same_file(int a, int b)
{
    const HANDLE first = handle_of(a);
    const HANDLE second = handle_of(b);
    // A console, a pipe or a device is never the disk file that is the
    // input; between disk files, an identity that cannot be had is taken as
    // a match, as refusing loses nothing.
    if (!is_disk_file(first) || !is_disk_file(second)) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION first_identity{};
    BY_HANDLE_FILE_INFORMATION second_identity{};
    return GetFileInformationByHandle(first, &first_identity) == 0 ||
           GetFileInformationByHandle(second, &second_identity) == 0 ||
           same_identity(first_identity, second_identity);
}

bool claim_output(int fd, name outfile)
{
    const HANDLE handle = handle_of(fd);
    if (claimed_handle == handle || !is_disk_file(handle)) {
        return true;
    }
    const interruptions_held held;
    LARGE_INTEGER start{};
    if (SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) == 0 || SetEndOfFile(handle) == 0) {
        return false;
    }
    claim(handle, outfile);
    return true;
}

interruptions_held::interruptions_held()
{
    EnterCriticalSection(&claim_lock);
}

interruptions_held::~interruptions_held()
{
    LeaveCriticalSection(&claim_lock);
}

void keep_output()
{
    EnterCriticalSection(&claim_lock);
    claimed_handle = INVALID_HANDLE_VALUE;
    LeaveCriticalSection(&claim_lock);
}

void discard_output()
{
    remove_claimed();
}

} // namespace cli::platform
