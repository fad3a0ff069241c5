#include "cli/platform.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cli::platform {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Held while the output is committed or discarded, and by a console event
// to the end of the process, so that neither is cut in half.
CRITICAL_SECTION output_lock;

class output_locked {
  public:
    output_locked() { EnterCriticalSection(&output_lock); }
    ~output_locked() { LeaveCriticalSection(&output_lock); }
    output_locked(const output_locked&) = delete;
    output_locked& operator=(const output_locked&) = delete;
};

HANDLE handle_of(file f)
{
    return static_cast<HANDLE>(f);
}

bool is_disk_file(HANDLE h)
{
    return GetFileType(h) == FILE_TYPE_DISK;
}

std::optional<BY_HANDLE_FILE_INFORMATION> identity_of(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (h == INVALID_HANDLE_VALUE || GetFileInformationByHandle(h, &info) == 0) {
        return std::nullopt;
    }
    return info;
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    const bool same_index = a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    if (same_index && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber) {
        return true;
    }
    // One file seen through two volumes keeps its index, size and time of
    // change; two different files that agree in all three are refused too,
    // which loses nothing.
    return same_index && a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow &&
           CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime) == 0;
}

// A name opened for its identity alone, whatever kind of file it is.
HANDLE open_for_identity(name path)
{
    return CreateFileW(path, 0, share_all, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::optional<BY_HANDLE_FILE_INFORMATION> identity_of(name path)
{
    const HANDLE h =
        CreateFileW(path, 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const auto info = identity_of(h);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
    return info;
}

std::optional<BY_HANDLE_FILE_INFORMATION> stdout_identity;

bool mark_for_deletion(HANDLE h, bool marked)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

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

std::uint64_t next_random()
{
    static std::uint64_t state = [] {
        LARGE_INTEGER counter{};
        QueryPerformanceCounter(&counter);
        return static_cast<std::uint64_t>(counter.QuadPart) ^ (std::uint64_t{GetCurrentProcessId()} << 40U);
    }();
    return next_distinct(state);
}

} // namespace

// How the output is being written.
enum class way {
    none,     // nothing made yet, or committed, or discarded
    beside,   // a new file in the output's folder, deleted by the system when its handle closes
    in_place, // the existing output itself: emptied if the run ends early (or, for a device, left)
    created,  // a new output created under its own name: deleted if the run ends early
};

struct output::state {
    way how = way::none;
    file_buffer buffer;
    HANDLE existing =
        INVALID_HANDLE_VALUE; // the old output, opened for writing, while it is not the buffer's
    std::optional<BY_HANDLE_FILE_INFORMATION> input;
    std::wstring target; // the full name that the new file takes

    state() = default;
    state(const state&) = delete;
    state& operator=(const state&) = delete;
    ~state()
    {
        discard();
        if (existing != INVALID_HANDLE_VALUE) {
            CloseHandle(existing);
        }
    }

    // Called with the lock held; a console event calls it too.
    void clean_up() const noexcept
    {
        const HANDLE h = handle_of(buffer.handle());
        switch (how) {
        case way::created:
            static_cast<void>(mark_for_deletion(h, true));
            break;
        case way::in_place:
            if (is_disk_file(h)) {
                static_cast<void>(empty_file(h));
            }
            break;
        case way::none:
        case way::beside: // marked from the start
            break;
        }
    }

    void discard()
    {
        const output_locked locked;
        clean_up();
        how = way::none;
        buffer.reset(no_file());
    }

    [[nodiscard]] bool make_beside();
    [[nodiscard]] bool is_input(const std::wstring& path) const;
    [[nodiscard]] bool rename_to_target();
};

namespace {

// The output that a console event must clean up, if any.
output::state* live = nullptr;

// Ctrl+C, Ctrl+Break and a closed console window end the run as Windows
// ends a program so interrupted, once the output is cleaned up. The lock is
// held to the end, so that a commit is never cut in half.
BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    EnterCriticalSection(&output_lock);
    if (live != nullptr) {
        live->clean_up();
    }
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

} // namespace

bool output::state::make_beside()
{
    const auto slash = target.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        return false;
    }
    for (int tries = 0; tries < 100; ++tries) {
        wchar_t leaf[40];
        static_cast<void>(std::swprintf(leaf, 40, L".zarvik-%012llx.tmp",
                                        static_cast<unsigned long long>(next_random() >> 16U)));
        const std::wstring temp = target.substr(0, slash + 1) + leaf;
        const HANDLE h = CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                     nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) {
                continue;
            }
            return false;
        }
        // Deleted by the system when the handle closes, however the process
        // ends, until it takes the output's name.
        if (!mark_for_deletion(h, true)) {
            CloseHandle(h);
            static_cast<void>(DeleteFileW(temp.c_str()));
            return false;
        }
        buffer.reset(h);
        how = way::beside;
        return true;
    }
    return false;
}

bool output::state::is_input(const std::wstring& path) const
{
    const HANDLE h = open_for_identity(path.c_str());
    const auto now = identity_of(h);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
    return input && now && same_identity(*input, *now);
}

bool output::state::rename_to_target()
{
    const std::size_t bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> storage(sizeof(FILE_RENAME_INFO) + bytes + sizeof(wchar_t), 0);
    auto* const info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::copy(target.begin(), target.end(), info->FileName);
    return SetFileInformationByHandle(handle_of(buffer.handle()), FileRenameInfo, info,
                                      static_cast<DWORD>(storage.size())) != 0;
}

output::output() : state_(std::make_unique<state>()) {}

output::~output() = default;

file_buffer& output::buffer()
{
    return state_->buffer;
}

bool output::is_standard_output() const
{
    const file f = state_->existing != INVALID_HANDLE_VALUE ? state_->existing : state_->buffer.handle();
    return f != no_file() && platform::is_standard_output(f);
}

output::created output::create(name outfile, file input)
{
    state& s = *state_;
    s.input = identity_of(handle_of(input));
    static_cast<void>(SetConsoleCtrlHandler(on_console_event, TRUE));
    {
        const output_locked locked;
        live = &s;
    }
    // Write access alone: a program that holds the old output open with
    // the ordinary sharing, which does not share deletion, lets this open.
    s.existing = CreateFileW(outfile, GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (s.existing == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) {
        return created::unopenable;
    }
    const bool exists = s.existing != INVALID_HANDLE_VALUE;
    if (exists && may_be_one_file(s.existing, input)) {
        return created::is_the_input;
    }
    // Windows refuses to open a read-only file for writing, but a user the
    // system lets past that (Wine run as root) must not replace it either.
    if (const auto info = exists ? identity_of(s.existing) : std::nullopt;
        info && (info->dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return created::unopenable;
    }
    if (exists && !is_disk_file(s.existing)) {
        s.buffer.reset(std::exchange(s.existing, INVALID_HANDLE_VALUE));
        s.how = way::in_place;
        return created::ready;
    }
    s.target = exists ? final_path(s.existing) : full_path(outfile);
    if (!s.target.empty() && s.make_beside()) {
        return created::ready;
    }
    const output_locked locked;
    if (!exists) {
        const HANDLE h = CreateFileW(outfile, GENERIC_WRITE | DELETE, share_all, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return created::unopenable;
        }
        s.buffer.reset(h);
        s.how = way::created;
        return created::ready;
    }
    if (!empty_file(s.existing)) {
        return created::failed;
    }
    s.buffer.reset(std::exchange(s.existing, INVALID_HANDLE_VALUE));
    s.how = way::in_place;
    return created::ready;
}

output::committed output::commit()
{
    state& s = *state_;
    if (!s.buffer.flush()) {
        return committed::failed;
    }
    const output_locked locked;
    const HANDLE h = handle_of(s.buffer.handle());
    // Flushed to the disk before it takes the name, so that a crash leaves
    // the old file or the new one, never an empty or a partial one.
    if (is_disk_file(h) && !flush_to_disk(h)) {
        return committed::failed;
    }
    if (s.how == way::beside) {
        if (s.is_input(s.target)) {
            return committed::is_the_input;
        }
        if (!mark_for_deletion(h, false)) {
            return committed::failed;
        }
        // A file that is open, even by this run, may refuse to be replaced.
        const bool existed = s.existing != INVALID_HANDLE_VALUE;
        if (existed) {
            CloseHandle(std::exchange(s.existing, INVALID_HANDLE_VALUE));
        }
        if (!s.rename_to_target()) {
            const DWORD why = GetLastError();
            static_cast<void>(mark_for_deletion(h, true));
            // An old output that another program holds open without sharing
            // deletion cannot be replaced; it takes the new bytes instead.
            if ((why != ERROR_ACCESS_DENIED && why != ERROR_SHARING_VIOLATION) || !existed) {
                return committed::failed;
            }
            s.existing = CreateFileW(s.target.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
            if (s.existing == INVALID_HANDLE_VALUE || s.is_input(s.target) ||
                !copy_over(s.buffer.handle(), s.existing)) {
                return committed::failed;
            }
        }
    }
    s.how = way::none;
    live = nullptr;
    return s.buffer.close() ? committed::done : committed::failed;
}

void start_run()
{
    InitializeCriticalSection(&output_lock);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE && is_disk_file(out)) {
        stdout_identity = identity_of(out);
    }
}

arguments arguments_of(int argc, name_char* argv[])
{
    arguments args;
    for (int i = 1; i < argc; ++i) {
        args.names.emplace_back(argv[i]);
        // The bytes that the narrow arguments have always held: the
        // system's code page, with its best fit for other characters.
        const int size = WideCharToMultiByte(CP_ACP, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(std::max(size, 1)), '\0');
        if (size > 0) {
            static_cast<void>(
                WideCharToMultiByte(CP_ACP, 0, argv[i], -1, text.data(), size, nullptr, nullptr));
        }
        text.resize(text.size() - 1);
        args.texts.push_back(std::move(text));
    }
    return args;
}

bool names_reach_one_file(name a, name b)
{
    const auto first = identity_of(a);
    const auto second = identity_of(b);
    return first && second && same_identity(*first, *second);
}

bool may_be_one_file(file a, file b)
{
    // A console, a pipe or a device is never the disk file that is the
    // input; between disk files, an identity that cannot be had is taken as
    // a match, as refusing loses nothing.
    if (!is_disk_file(handle_of(a)) || !is_disk_file(handle_of(b))) {
        return false;
    }
    const auto first = identity_of(handle_of(a));
    const auto second = identity_of(handle_of(b));
    return !first || !second || same_identity(*first, *second);
}

bool is_standard_output(file f)
{
    const auto identity = identity_of(handle_of(f));
    return stdout_identity && identity && is_disk_file(handle_of(f)) &&
           same_identity(*identity, *stdout_identity);
}

bool is_standard_output(name n)
{
    const auto identity = identity_of(n);
    return stdout_identity && identity && same_identity(*identity, *stdout_identity);
}

file open_input(name infile)
{
    return CreateFileW(infile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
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
    while (size > 0) {
        DWORD put = 0;
        const auto most = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30U));
        if (WriteFile(handle_of(to), from, most, &put, nullptr) == 0 || put == 0) {
            return false;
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

bool empty_file(file f)
{
    LARGE_INTEGER start{};
    return SetFilePointerEx(handle_of(f), start, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(handle_of(f)) != 0;
}

bool flush_to_disk(file f)
{
    return FlushFileBuffers(handle_of(f)) != 0;
}

} // namespace cli::platform
