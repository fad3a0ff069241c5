#include "cli/platform.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cli::platform {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FileDispositionInfoEx (Windows 10 and later), which MinGW-w64's
// headers name only for a later target than the one they build for.
constexpr auto disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Held by every write to a file and by ending_held. A console event takes
// it and keeps it to the end of the process: a write that is under way
// finishes before the file is emptied, and the next one never starts.
CRITICAL_SECTION output_lock;

class output_locked {
  public:
    output_locked() { EnterCriticalSection(&output_lock); }
    ~output_locked() { LeaveCriticalSection(&output_lock); }
    output_locked(const output_locked&) = delete;
    output_locked& operator=(const output_locked&) = delete;
};

// Set by a console event the moment it arrives, before it waits for the
// lock, so that a name not yet given is not given.
std::atomic<bool> ending{false};

// What an ending undoes, with the lock held: the output written in place,
// and the new file, which is marked for deletion when the handle closes.
HANDLE to_empty = INVALID_HANDLE_VALUE;
HANDLE to_remove = INVALID_HANDLE_VALUE;
// An old output lengthened by reserve(), and the length it had.
HANDLE to_cut = INVALID_HANDLE_VALUE;
std::uint64_t cut_length = 0;

HANDLE handle_of(file f)
{
    return static_cast<HANDLE>(f);
}

bool is_disk_file(HANDLE h)
{
    return GetFileType(h) == FILE_TYPE_DISK;
}

template <typename Info> bool set_info(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, Info info)
{
    return SetFileInformationByHandle(h, kind, &info, sizeof info) != 0;
}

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

void undo_output() noexcept
{
    if (to_cut != INVALID_HANDLE_VALUE) {
        static_cast<void>(cut_to(to_cut, cut_length));
    }
    if (to_empty != INVALID_HANDLE_VALUE) {
        static_cast<void>(cut_to(to_empty, 0));
    }
    if (to_remove != INVALID_HANDLE_VALUE) {
        static_cast<void>(mark_for_deletion(to_remove, true, false));
    }
    to_empty = INVALID_HANDLE_VALUE;
    to_remove = INVALID_HANDLE_VALUE;
    to_cut = INVALID_HANDLE_VALUE;
}

// Ends the run as Windows ends an interrupted program. Nothing runs after
// it, neither a thread that this one stopped nor the C runtime's clean-up,
// which could wait for a lock that such a thread held.
[[noreturn]] void end_interrupted()
{
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

// Ctrl+C, Ctrl+Break and a closed console window come on a thread of their
// own. The output is undone once no write is under way, and the run ends.
BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    ending = true;
    EnterCriticalSection(&output_lock); // never left
    undo_output();
    end_interrupted();
}

std::int64_t nanoseconds_since_1970(LARGE_INTEGER ticks_since_1601)
{
    constexpr std::int64_t ticks_from_1601_to_1970 = 116444736000000000;
    return (ticks_since_1601.QuadPart - ticks_from_1601_to_1970) * 100;
}

std::optional<file_identity> identity_of_handle(HANDLE h)
{
    if (h == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    file_identity id;
    if (!is_disk_file(h)) {
        // A console, a pipe or a device is never the disk file that is the
        // input, nor another such: each gets an identity of its own.
        static std::uint64_t devices = 0;
        id.volume = UINT64_MAX;
        id.number[0] = ++devices;
        return id;
    }
    // The 128-bit file id where the system has it (ReFS needs all of it);
    // the 64-bit file index where it does not.
    if (FILE_ID_INFO ids{}; GetFileInformationByHandleEx(h, FileIdInfo, &ids, sizeof ids) != 0) {
        id.volume = ids.VolumeSerialNumber;
        std::memcpy(id.number, ids.FileId.Identifier, sizeof id.number);
    } else if (BY_HANDLE_FILE_INFORMATION info{}; GetFileInformationByHandle(h, &info) != 0) {
        id.volume = info.dwVolumeSerialNumber;
        id.number[0] = (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow;
    } else {
        return std::nullopt;
    }
    if (FILE_STANDARD_INFO standard{};
        GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) != 0) {
        id.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    }
    if (FILE_BASIC_INFO basic{}; GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0) {
        id.modified = nanoseconds_since_1970(basic.LastWriteTime);
    }
    return id;
}

// A name opened for its identity alone, whatever kind of file it is.
// `follow`: where it is a symbolic link or a junction, the file it reaches.
std::optional<file_identity> identity_of_name(name path, bool follow)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0U : DWORD{FILE_FLAG_OPEN_REPARSE_POINT});
    const HANDLE h =
        CreateFileW(path, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING, flags, nullptr);
    const auto identity = identity_of_handle(h);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
    return identity;
}

std::optional<file_identity> stdout_identity;

// A path from a call that says how long a buffer it needs when the one
// given is too short.
template <typename Call> std::wstring path_from(Call call)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = call(path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        const bool fitted = length < path.size();
        path.resize(length);
        if (fitted) {
            return path;
        }
    }
}

std::wstring full_path(name path)
{
    return path_from(
        [path](wchar_t* into, DWORD size) { return GetFullPathNameW(path, size, into, nullptr); });
}

std::wstring final_path(HANDLE h)
{
    return path_from([h](wchar_t* into, DWORD size) {
        return GetFinalPathNameByHandleW(h, into, size, FILE_NAME_NORMALIZED);
    });
}

std::wstring folder_of(const std::wstring& path)
{
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring{} : path.substr(0, slash + 1);
}

// What stops a run for want of the system's resources, as against what the
// caller is refused.
bool is_out_of_resources(DWORD error)
{
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA:
        return true;
    default:
        return false;
    }
}

std::uint64_t next_random()
{
    static std::uint64_t state = [] {
        LARGE_INTEGER counter{};
        QueryPerformanceCounter(&counter);
        return static_cast<std::uint64_t>(counter.QuadPart) ^ (std::uint64_t{GetCurrentProcessId()} << 40U);
    }();
    return next_distinct(state);
}

// Whether a file created with FILE_FLAG_DELETE_ON_CLOSE can lose that mark
// again, as it must to take the name. Learnt at the first file made.
bool on_close_mark_can_be_cleared = true;

bool rename_over(HANDLE h, const std::wstring& target)
{
    const std::size_t bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> storage(sizeof(FILE_RENAME_INFO) + bytes + sizeof(wchar_t), 0);
    auto* const info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::copy(target.begin(), target.end(), info->FileName);
    return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(storage.size())) != 0;
}

} // namespace

struct place {
    std::wstring target; // the full name that the output takes: a link's target, where it is one
    HANDLE existing = INVALID_HANDLE_VALUE; // what stood there, while it is held
    bool replacing = false;                 // a disk file stood there
    std::optional<file_identity> found;     // its identity, as found
    DWORD attributes = 0;                   // its attributes, as found
    bool made_on_close = false;             // the new file carries the mark it was created with

    place() = default;
    place(const place&) = delete;
    place& operator=(const place&) = delete;
    ~place()
    {
        if (existing != INVALID_HANDLE_VALUE) {
            CloseHandle(existing);
        }
    }
};

void place_deleter::operator()(place* p) const
{
    delete p; // NOLINT(cppcoreguidelines-owning-memory)
}

void start_run()
{
    InitializeCriticalSection(&output_lock);
    static_cast<void>(SetConsoleCtrlHandler(on_console_event, TRUE));
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE || !is_disk_file(out)) {
        return;
    }
    stdout_identity = identity_of_handle(out);
    // Wine knows no volume for a file that it was handed already open, as
    // a redirected standard output is: that one file then has two
    // identities, and only its size and time can tie them.
    if (stdout_identity && stdout_identity->volume == 0) {
        stdout_identity->may_alias = true;
    }
}

arguments arguments_of(int argc, name_char* argv[])
{
    arguments args;
    args.count = argc > 1 ? static_cast<std::size_t>(argc - 1) : 0;
    args.kept.reserve(max_arguments);
    for (std::size_t i = 0; i < std::min(args.count, max_arguments); ++i) {
        args.names[i] = argv[i + 1];
        // The bytes that the narrow arguments have always held: the
        // system's code page, with its best fit for other characters.
        const int size = WideCharToMultiByte(CP_ACP, 0, argv[i + 1], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(std::max(size, 1)), '\0');
        if (size > 0) {
            static_cast<void>(
                WideCharToMultiByte(CP_ACP, 0, argv[i + 1], -1, text.data(), size, nullptr, nullptr));
        }
        text.resize(text.size() - 1);
        args.texts[i] = args.kept.emplace_back(std::move(text));
    }
    return args;
}

std::optional<file_identity> identity_of(name n)
{
    return identity_of_name(n, true);
}

std::optional<file_identity> identity_of(file f)
{
    return identity_of_handle(handle_of(f));
}

std::optional<file_identity> standard_output_identity()
{
    return stdout_identity;
}

file open_input(name infile)
{
    return CreateFileW(infile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

step find_output(name outfile, place_ptr& found)
{
    place_ptr p(new place); // NOLINT(cppcoreguidelines-owning-memory)
    // Write access alone, and every sharing: a program that holds the old
    // output open with the ordinary sharing lets this open.
    const HANDLE h = CreateFileW(outfile, GENERIC_WRITE | FILE_READ_ATTRIBUTES, share_all, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD why = GetLastError();
        if (why != ERROR_FILE_NOT_FOUND) {
            // A folder, a missing folder, a file that this caller may not write.
            return is_out_of_resources(why) ? step::failed : step::refused;
        }
        p->target = full_path(outfile);
        const DWORD folder = GetFileAttributesW(folder_of(p->target).c_str());
        if (p->target.empty() || folder == INVALID_FILE_ATTRIBUTES ||
            (folder & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return step::refused;
        }
        found = std::move(p);
        return step::done;
    }
    p->existing = h;
    if (is_disk_file(h)) {
        FILE_BASIC_INFO basic{};
        if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) == 0) {
            return step::failed;
        }
        // Windows refuses to open a read-only file for writing, but a user
        // whom the system lets past that (Wine run as root) must not
        // replace it either.
        if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            return step::refused;
        }
        p->replacing = true;
        p->attributes = basic.FileAttributes;
        p->found = identity_of_handle(h);
        p->target = final_path(h);
        if (p->target.empty()) {
            return step::failed;
        }
    }
    found = std::move(p);
    return step::done;
}

file existing(const place& p)
{
    return p.existing;
}

bool is_regular(file f)
{
    return is_disk_file(handle_of(f));
}

void let_go_of_existing(place& p)
{
    // An open old output keeps another run's new file from taking the name
    // and makes it copy its bytes over, mixed with this run's.
    if (p.existing != INVALID_HANDLE_VALUE) {
        CloseHandle(std::exchange(p.existing, INVALID_HANDLE_VALUE));
    }
}

step lock_existing(place& p)
{
    if (!p.replacing || !p.found) {
        return step::failed;
    }
    const HANDLE h = CreateFileW(p.target.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_ACCESS_DENIED ? step::refused : step::failed;
    }
    // The whole file locked for this run alone: another run waits here
    // until this one has written all of its bytes and closed the file, and
    // then writes all of its own. A program that holds the file open
    // without a lock keeps it open, but cannot write into it meanwhile.
    OVERLAPPED whole{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) == 0) {
        CloseHandle(h);
        return step::failed;
    }
    // While it was closed the name may have come to hold another file,
    // even the input.
    if (const auto now = identity_of_handle(h); !now || !(*now == *p.found)) {
        CloseHandle(h);
        return step::failed;
    }
    p.existing = h;
    return step::done;
}

file take_existing(place& p)
{
    return std::exchange(p.existing, INVALID_HANDLE_VALUE);
}

step make_beside(place& p, bool /*replacing*/, temporary /*kind*/, file& made)
{
    const std::wstring folder = folder_of(p.target);
    if (folder.empty()) {
        return step::failed;
    }
    // A console event waits until the file is registered for removal.
    const output_locked locked;
    for (int tries = 0; tries < 100; ++tries) {
        wchar_t leaf[40];
        static_cast<void>(std::swprintf(leaf, 40, L".zarvik-%012llx.tmp",
                                        static_cast<unsigned long long>(next_random() >> 16U)));
        const std::wstring temp = folder + leaf;
        // Marked for deletion as it is created, so that whatever ends the
        // process, even by force, the system removes it with its handle.
        const bool on_close = on_close_mark_can_be_cleared;
        const HANDLE h = CreateFileW(
            temp.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_NORMAL | (on_close ? DWORD{FILE_FLAG_DELETE_ON_CLOSE} : 0U), nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD why = GetLastError();
            if (why == ERROR_FILE_EXISTS || why == ERROR_ALREADY_EXISTS) {
                continue;
            }
            return why == ERROR_ACCESS_DENIED ? step::refused : step::failed;
        }
        // Setting the mark it already has shows whether it can be taken
        // back. Where it cannot (older Windows, some file systems, Wine),
        // this file goes with its handle, and the next is marked just after
        // it is made: a forced end between those two calls leaves it behind.
        if (!mark_for_deletion(h, true, on_close)) {
            CloseHandle(h);
            if (on_close) {
                on_close_mark_can_be_cleared = false;
                continue;
            }
            static_cast<void>(DeleteFileW(temp.c_str()));
            return step::failed;
        }
        p.made_on_close = on_close;
        to_remove = h;
        made = h;
        return step::done;
    }
    return step::failed;
}

step make_under_name(place& p, file& made)
{
    const output_locked locked;
    const HANDLE h = CreateFileW(p.target.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return is_out_of_resources(GetLastError()) ? step::failed : step::refused;
    }
    p.made_on_close = false;
    to_remove = h;
    made = h;
    return step::done;
}

step carry_permissions(place& p, file made)
{
    // A new output has what its folder gives every new file.
    if (!p.replacing) {
        return step::done;
    }
    // The attributes that Windows itself keeps when it replaces one file
    // with another. Archive is set, as on every file that is written, so
    // that a backup sees the change; read-only was refused at the start.
    constexpr DWORD carried = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY;
    FILE_BASIC_INFO basic{}; // times of zero are left as they are
    basic.FileAttributes = (p.attributes & carried) | FILE_ATTRIBUTE_ARCHIVE;
    return set_info(handle_of(made), FileBasicInfo, basic) ? step::done : step::failed;
}

std::optional<file_identity> identity_at(const place& p)
{
    return identity_of_name(p.target.c_str(), false);
}

bool append_only(const place& /*p*/)
{
    return false;
}

// The name is given through the open file: nothing to ready.
step prepare_name(place& /*p*/, file& /*made*/)
{
    return step::done;
}

// Never asked for, as no folder here keeps every name.
step give_own_name(place& /*p*/, file& made)
{
    CloseHandle(handle_of(made));
    made = no_file();
    return step::failed;
}

bool ending_pending()
{
    return ending;
}

step give_name(place& p, file& made)
{
    const HANDLE h = handle_of(made);
    // Held already by the caller's ending_held; taken here too, as the
    // handle that a console event would touch is closed here.
    const output_locked locked;
    const auto unnamed = [&made, h] {
        // Closed, it goes, marked as it is.
        to_remove = INVALID_HANDLE_VALUE;
        CloseHandle(h);
        made = no_file();
        return step::failed;
    };
    if (ending || !mark_for_deletion(h, false, p.made_on_close)) {
        return unnamed();
    }
    // From here to the rename, a forced end leaves the file behind: the one
    // moment in which nothing could remove it.
    if (ending || !rename_over(h, p.target)) {
        const DWORD why = ending ? ERROR_OPERATION_ABORTED : GetLastError();
        if (!mark_for_deletion(h, true, p.made_on_close)) {
            // The plain mark as a last resort: the file goes at its close all the same.
            static_cast<void>(mark_for_deletion(h, true, false));
        }
        // An old output that another program holds open without sharing
        // deletion, or a name this caller may not replace: the old output
        // takes the new bytes instead.
        if (p.replacing && (why == ERROR_ACCESS_DENIED || why == ERROR_SHARING_VIOLATION)) {
            return step::refused;
        }
        return unnamed();
    }
    to_remove = INVALID_HANDLE_VALUE;
    // The name is given. The bytes were handed to the disk before it, and
    // a handle's close on Windows reports nothing more about them.
    static_cast<void>(CloseHandle(h));
    made = no_file();
    return step::done;
}

void arm_emptying(file f)
{
    const output_locked locked;
    to_empty = handle_of(f);
    to_cut = INVALID_HANDLE_VALUE; // emptying undoes more
}

void disarm()
{
    const output_locked locked;
    to_empty = INVALID_HANDLE_VALUE;
    to_remove = INVALID_HANDLE_VALUE;
    to_cut = INVALID_HANDLE_VALUE;
}

void discard()
{
    const output_locked locked;
    undo_output();
    // A console event that came while the output was held waits for this
    // lock; the run ends by it now, not with a status of its own.
    if (ending) {
        end_interrupted();
    }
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

file no_file()
{
    return INVALID_HANDLE_VALUE;
}

std::ptrdiff_t read_some(file from, char* into, std::size_t size)
{
    DWORD got = 0;
    const auto most = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30U));
    if (ReadFile(handle_of(from), into, most, &got, nullptr) != 0) {
        return static_cast<std::ptrdiff_t>(got);
    }
    // A pipe whose writer has gone has ended, as a file does.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

bool write_all(file to, const char* from, std::size_t size)
{
    // In blocks, each under the lock, so that a console event waits for one
    // block at most before it empties the file.
    constexpr std::size_t block = std::size_t{1} << 20U;
    while (size > 0) {
        DWORD put = 0;
        const auto most = static_cast<DWORD>(std::min(size, block));
        {
            const output_locked locked;
            if (WriteFile(handle_of(to), from, most, &put, nullptr) == 0 || put == 0) {
                return false;
            }
        }
        from += put;
        size -= put;
    }
    return true;
}

bool seek_to(file f, std::uint64_t offset)
{
    if (!is_disk_file(handle_of(f)) || offset > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
    }
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(handle_of(f), to, nullptr, FILE_BEGIN) != 0;
}

bool close_file(file f)
{
    return CloseHandle(handle_of(f)) != 0;
}

bool reserve(file f, std::uint64_t size)
{
    const HANDLE h = handle_of(f);
    LARGE_INTEGER length{};
    if (GetFileSizeEx(h, &length) == 0 || size > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
    }
    const auto old_length = static_cast<std::uint64_t>(length.QuadPart);
    if (size <= old_length) {
        return true;
    }
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (set_info(h, FileAllocationInfo, allocation)) {
        return true;
    }
    if (GetLastError() == ERROR_DISK_FULL) {
        return false;
    }
    // Where the system cannot allocate without writing (Wine), the file is
    // lengthened by zero bytes after its own, which the new bytes overwrite
    // in turn. Until the caller arms the emptying, an ending cuts them off.
    const output_locked locked;
    LARGE_INTEGER position{};
    if (SetFilePointerEx(h, LARGE_INTEGER{}, &position, FILE_CURRENT) == 0) {
        return false;
    }
    const std::vector<char> zeros(std::size_t{64} * 1024, '\0');
    bool lengthened = seek_to(f, old_length);
    for (std::uint64_t left = size - old_length; lengthened && left > 0;) {
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        lengthened = write_all(f, zeros.data(), part);
        left -= part;
    }
    if (!lengthened || SetFilePointerEx(h, position, nullptr, FILE_BEGIN) == 0) {
        static_cast<void>(cut_to(f, old_length));
        return false;
    }
    to_cut = h;
    cut_length = old_length;
    return true;
}

bool cut_to(file f, std::uint64_t size)
{
    if (size > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
    }
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    // Under the lock, as a write is: a file that a console event has
    // emptied is never lengthened again with zeros.
    const output_locked locked;
    return set_info(handle_of(f), FileEndOfFileInfo, end);
}

bool flush_to_disk(file f)
{
    return FlushFileBuffers(handle_of(f)) != 0;
}

} // namespace cli::platform
