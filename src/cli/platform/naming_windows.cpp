// Naming on Windows: a new file beside the output, marked for deletion from
// its creation, that takes the name through its own handle.
#include "cli/platform/windows.hpp"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

namespace cli::platform {
namespace {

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

// Whether the file is to be deleted at its close: asked after the mark is
// taken back, as a file system might accept that call and keep the mark,
// and so delete the file once it has the name.
bool still_marked(HANDLE h)
{
    FILE_STANDARD_INFO standard{};
    return sys::calls().get_file_information_by_handle_ex(h, FileStandardInfo, &standard, sizeof standard) ==
               0 ||
           standard.DeletePending != FALSE;
}

// Whether the name is shown to hold `named` no longer: it holds nothing,
// another file, or a file that is being deleted. Windows refuses every open
// of a file that is being deleted; a refusal of its attributes alone may
// also be the file's own access list, so it is asked again for no access
// at all, which only a file being deleted refuses. Where the name cannot be
// opened for another reason, or the file's identity cannot be had, nothing
// is shown.
bool name_lost(const std::wstring& name, const file_identity& named)
{
    const auto open_for = [&name](DWORD access) {
        return sys::calls().create_file(name.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    const HANDLE h = open_for(FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD why = GetLastError();
        if (why == ERROR_ACCESS_DENIED) {
            const HANDLE bare = open_for(0);
            if (bare == INVALID_HANDLE_VALUE) {
                return GetLastError() == ERROR_ACCESS_DENIED;
            }
            static_cast<void>(sys::calls().close_handle(bare));
            return false;
        }
        return why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND;
    }
    const auto now = identity_of_handle(h);
    static_cast<void>(sys::calls().close_handle(h));
    return now && !now->exactly(named);
}

// A new output takes the name only if nothing holds it: it never replaces
// what came to stand there after the look.
bool rename_over(HANDLE h, const std::wstring& target, bool replacing)
{
    const std::size_t bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> storage(sizeof(FILE_RENAME_INFO) + bytes + sizeof(wchar_t), 0);
    auto* const info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    info->ReplaceIfExists = replacing ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::copy(target.begin(), target.end(), info->FileName);
    return sys::calls().set_file_information_by_handle(h, FileRenameInfo, info,
                                                       static_cast<DWORD>(storage.size())) != 0;
}

} // namespace

step create_temporary(place& p, file& made)
{
    // An old output that no run may write fails as its open would have.
    if (p.unwritable) {
        return step::failed;
    }
    if (p.target.empty()) {
        return step::refused; // written in place, through the handle that found it
    }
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
        const DWORD flags = FILE_ATTRIBUTE_NORMAL | (on_close ? DWORD{FILE_FLAG_DELETE_ON_CLOSE} : 0U);
        // With the rights to read and set its access control list, which
        // its owner has unless the folder says otherwise; without them
        // where it does, and the old output is then written over instead.
        constexpr DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE;
        HANDLE h = sys::calls().create_file(temp.c_str(), access | READ_CONTROL | WRITE_DAC,
                                            FILE_SHARE_DELETE, nullptr, CREATE_NEW, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
            h = sys::calls().create_file(temp.c_str(), access, FILE_SHARE_DELETE, nullptr, CREATE_NEW, flags,
                                         nullptr);
        }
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
            sys::calls().close_handle(h);
            if (on_close) {
                on_close_mark_can_be_cleared = false;
                continue;
            }
            static_cast<void>(sys::calls().delete_file(temp.c_str()));
            return step::failed;
        }
        p.made_on_close = on_close;
        armed.removal = h;
        made = h;
        return step::done;
    }
    return step::failed;
}

step create_output(place& p, file& made)
{
    const output_locked locked;
    const HANDLE h =
        sys::calls().create_file(p.target.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return is_out_of_resources(GetLastError()) ? step::failed : step::refused;
    }
    p.made_on_close = false;
    armed.removal = h;
    made = h;
    return step::done;
}

step rename_temporary(place& p, file& made)
{
    const HANDLE h = handle_of(made);
    // Held already by the caller's ending_held; taken here too, as the
    // handle that a console event would touch is closed here.
    const output_locked locked;
    const auto unnamed = [&made, h] {
        // Closed, it goes, marked as it is.
        armed.removal = INVALID_HANDLE_VALUE;
        sys::calls().close_handle(h);
        made = no_file();
        return step::failed;
    };
    // An ending event that came since the run held them stops it before
    // the name is given: the name stays as it was.
    if (ending_pending()) {
        return unnamed();
    }
    // Marked again wherever the name is not given, so that the file goes
    // at its close: the plain mark as a last resort.
    const auto marked_again = [&p, h] {
        if (!mark_for_deletion(h, true, p.made_on_close)) {
            static_cast<void>(mark_for_deletion(h, true, false));
        }
    };
    // Its identity, to be found under the name once it is given.
    const auto named = identity_of_handle(h);
    if (!named) {
        return unnamed();
    }
    if (!mark_for_deletion(h, false, p.made_on_close) || still_marked(h)) {
        marked_again();
        return unnamed();
    }
    // From here to the rename, a forced end leaves the file behind: the one
    // moment in which nothing could remove it.
    if (!rename_over(h, p.target, p.replacing)) {
        const DWORD why = GetLastError();
        marked_again();
        // An old output that another program holds open without sharing
        // deletion, or a name this caller may not replace: the old output
        // takes the new bytes instead.
        if (p.replacing && (why == ERROR_ACCESS_DENIED || why == ERROR_SHARING_VIOLATION)) {
            return step::refused;
        }
        const step gone = unnamed();
        return !p.replacing && (why == ERROR_ALREADY_EXISTS || why == ERROR_FILE_EXISTS) ? step::taken : gone;
    }
    armed.removal = INVALID_HANDLE_VALUE;
    // The name is given. The bytes were handed to the disk before it, and
    // a handle's close on Windows reports nothing more about them.
    static_cast<void>(sys::calls().close_handle(h));
    made = no_file();
    // A file system that took the mark's clearing without clearing it
    // deletes the file at this close: the run fails where the name is shown
    // to hold it no longer. A question that goes unanswered proves nothing,
    // and the name stays given.
    if (name_lost(p.target, *named)) {
        return step::failed;
    }
    return step::done;
}

} // namespace cli::platform
