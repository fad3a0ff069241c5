// What the Windows bodies of the platform layer share, and nothing else
// sees: the seam's calls, the output's place, the lock that a console
// event waits for, and what the clean-up holds armed.
#pragma once

#include "cli/platform.hpp"
#include "cli/platform/syscalls_windows.hpp"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace cli::platform {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FileDispositionInfoEx (Windows 10 and later), which MinGW-w64's
// headers name only for a later target than the one they build for.
constexpr auto disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

inline HANDLE handle_of(file f)
{
    return static_cast<HANDLE>(f);
}

// Nothing where the type could not be had, which proves nothing about the
// file: FILE_TYPE_UNKNOWN itself is a type the system may report.
inline std::optional<DWORD> file_type(HANDLE h)
{
    SetLastError(NO_ERROR);
    const DWORD type = sys::calls().get_file_type(h);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        return std::nullopt;
    }
    return type;
}

inline bool is_disk_file(HANDLE h)
{
    return file_type(h) == FILE_TYPE_DISK;
}

template <typename Info> bool set_info(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, Info info)
{
    return sys::calls().set_file_information_by_handle(h, kind, &info, sizeof info) != 0;
}

// Held by every write to a file and by ending_held. A console event takes
// it and keeps it to the end of the process: a write that is under way
// finishes before the file is emptied, and the next one never starts.
extern CRITICAL_SECTION output_lock;

class output_locked {
  public:
    output_locked() { EnterCriticalSection(&output_lock); }
    ~output_locked() { LeaveCriticalSection(&output_lock); }
    output_locked(const output_locked&) = delete;
    output_locked& operator=(const output_locked&) = delete;
};

// What an ending undoes (cleanup_windows.cpp), written with the lock held.
struct armed_state {
    HANDLE emptying = INVALID_HANDLE_VALUE; // the output written in place or copied over
    HANDLE removal = INVALID_HANDLE_VALUE;  // the new file, which goes when its handle closes
    HANDLE cut = INVALID_HANDLE_VALUE;      // the old output before a byte of it is overwritten
    std::uint64_t cut_length = 0;           // and the length it had
};
extern armed_state armed;

// The mark that deletes a file once its last handle closes, however the
// process ends. `on_close` is the mark that the file was created with
// (FILE_FLAG_DELETE_ON_CLOSE), which only FileDispositionInfoEx can take
// back; the other is the plain disposition.
bool mark_for_deletion(HANDLE h, bool marked, bool on_close);

std::optional<file_identity> identity_of_handle(HANDLE h);
// A name opened for its identity alone, whatever kind of file it is.
// `follow`: where it is a symbolic link or a junction, the file it reaches.
std::optional<file_identity> identity_of_name(name path, bool follow);

std::wstring full_path(name path);
std::wstring extended(const std::wstring& path);
std::wstring folder_of(const std::wstring& path);
bool is_out_of_resources(DWORD error);
// Whether the system is Wine, which keeps files on a host file system:
// their names are limited as the host's are, and their rights are a Unix
// mode that no call of Windows reports.
bool under_wine();

struct place {
    // The full name that the output takes: a link's target, where it is
    // one. Empty where an existing output can be reached by no name that is
    // proved to be its own: it is then written in place, through the
    // handle that found it, which is held to the end.
    std::wstring target;
    std::wstring given;                     // the name as the command line gave it
    HANDLE existing = INVALID_HANDLE_VALUE; // what stood there, while it is held
    HANDLE locking = INVALID_HANDLE_VALUE;  // the old output, open to be locked, until it is
    bool replacing = false;                 // a disk file stood there
    std::optional<file_identity> found;     // its identity, as found
    DWORD attributes = 0;                   // its attributes, as found
    bool made_on_close = false;             // the new file carries the mark it was created with
    bool unwritable = false;                // another program's sharing keeps it from being written
    existing_output stands;                 // what stood there, as found

    place() = default;
    place(const place&) = delete;
    place& operator=(const place&) = delete;
    ~place()
    {
        if (existing != INVALID_HANDLE_VALUE) {
            sys::calls().close_handle(existing);
        }
        if (locking != INVALID_HANDLE_VALUE) {
            sys::calls().close_handle(locking);
        }
    }
};

} // namespace cli::platform
