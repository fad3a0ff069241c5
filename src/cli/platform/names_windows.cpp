// Name resolution on Windows: the wide command line, the input, and the
// place of the output, found by opening the name as the system resolves it.
#include "cli/platform/windows.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace cli::platform {
namespace {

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

// Whether the last part of a name fits what its volume takes (255 UTF-16
// units wherever the volume does not say otherwise), so that a new output
// whose name could never be made is refused as its open would be, before
// anything is written. Under Wine the name is the host's, in UTF-8, and the
// host counts its bytes.
bool fits_its_volume(const std::wstring& path)
{
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::size_t start = slash == std::wstring::npos ? 0 : slash + 1;
    std::size_t length = path.size() - start;
    if (under_wine() && length > 0) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, path.data() + start, static_cast<int>(length),
                                              nullptr, 0, nullptr, nullptr);
        if (bytes <= 0) {
            return false;
        }
        length = static_cast<std::size_t>(bytes);
    }
    DWORD longest = 255;
    std::wstring root(path.size() + 1, L'\0');
    if (sys::calls().get_volume_path_name(path.c_str(), root.data(), static_cast<DWORD>(root.size())) != 0) {
        DWORD most = 0;
        if (sys::calls().get_volume_information(root.c_str(), nullptr, 0, nullptr, &most, nullptr, nullptr,
                                                0) != 0 &&
            most > 0) {
            longest = most;
        }
    }
    return length <= longest;
}

std::wstring final_path(HANDLE h)
{
    return path_from([h](wchar_t* into, DWORD size) {
        return sys::calls().get_final_path_name_by_handle(h, into, size, FILE_NAME_NORMALIZED);
    });
}

// Windows tells of another program's mapping of a file only when the file
// is cut short: its last byte is cut off, which a mapping refuses, and at
// once written back, with a console event held off meanwhile. A cut to its
// own length is never refused, and a lengthening first would leave the
// added byte where the cut back is refused (as under Wine). `h` is
// open for reading and writing, and holds the file's lock, which another
// handle could not read past. False where it could not be asked; the
// file's position is left at its start.
bool probe_mapping(HANDLE h, bool& mapped)
{
    mapped = false;
    LARGE_INTEGER length{};
    if (sys::calls().get_file_size_ex(h, &length) == 0) {
        return false;
    }
    if (length.QuadPart == 0) {
        return true; // an empty file cannot be mapped
    }
    OVERLAPPED at{};
    const LONGLONG last = length.QuadPart - 1;
    at.Offset = static_cast<DWORD>(static_cast<ULONGLONG>(last) & 0xFFFFFFFFU);
    at.OffsetHigh = static_cast<DWORD>(static_cast<ULONGLONG>(last) >> 32U);
    char byte = 0;
    DWORD got = 0;
    if (sys::calls().read_file(h, &byte, 1, &got, &at) == 0 || got != 1) {
        return false;
    }
    bool kept = true;
    {
        const output_locked locked;
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = last;
        if (!set_info(h, FileEndOfFileInfo, end)) {
            mapped = GetLastError() == ERROR_USER_MAPPED_FILE;
            return mapped;
        }
        DWORD put = 0;
        kept = sys::calls().write_file(h, &byte, 1, &put, &at) != 0 && put == 1;
        // The old output a byte short would be a piece of it, which is
        // never left: it is emptied instead.
        if (!kept) {
            static_cast<void>(set_info(h, FileEndOfFileInfo, FILE_END_OF_FILE_INFO{}));
        }
    }
    return kept && sys::calls().set_file_pointer_ex(h, LARGE_INTEGER{}, nullptr, FILE_BEGIN) != 0;
}

// A file that another program maps into memory is never written over, as
// `copy /y` refuses it: neither emptied nor cut short, a piece of it would
// stay whatever ended the run.
bool not_mapped(HANDLE h)
{
    bool mapped = false;
    return probe_mapping(h, mapped) && !mapped;
}

} // namespace

bool under_wine()
{
    static const bool wine = [] {
        const HMODULE ntdll = sys::calls().get_module_handle(L"ntdll.dll");
        return ntdll != nullptr && sys::calls().get_proc_address(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

std::wstring full_path(name path)
{
    return path_from([path](wchar_t* into, DWORD size) {
        return sys::calls().get_full_path_name(path, size, into, nullptr);
    });
}

// The same path in the form to which no length limit applies, so that a
// temporary's longer name fits wherever the output's own does, whether
// long paths are on or off. A full path is already in the form the system
// would give it, so nothing is lost by skipping its normalisation.
std::wstring extended(const std::wstring& path)
{
    if (path.empty() || path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) {
        return path;
    }
    if (path.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + path.substr(2);
    }
    return L"\\\\?\\" + path;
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

void place_deleter::operator()(place* p) const
{
    delete p; // NOLINT(cppcoreguidelines-owning-memory)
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

// Writers are refused while the input is read, so that another run or
// program never writes into it meanwhile, and one that holds it open for
// writing already makes this a failed open. Its name may still be given to
// another file: this run reads on from the one it opened.
file open_input(name infile)
{
    return sys::calls().create_file(infile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

namespace {

// An output shared with no writer, by another program or as this run's own
// input: it cannot be written, but is looked at, so that the input under
// another name is known for what it is.
step found_unwritable(name outfile, place& p)
{
    const HANDLE seen = sys::calls().create_file(outfile, FILE_READ_ATTRIBUTES, share_all, nullptr,
                                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (seen == INVALID_HANDLE_VALUE) {
        return step::refused;
    }
    const bool disk = is_disk_file(seen);
    p.stands.identity = identity_of_handle(seen);
    sys::calls().close_handle(seen);
    if (!disk) {
        return step::refused;
    }
    p.stands.present = true;
    p.stands.regular = true;
    p.unwritable = true;
    return step::done;
}

// A new output: its folder must stand, and its full name fit the volume.
step found_nothing(name outfile, place& p)
{
    p.target = extended(full_path(outfile));
    const DWORD folder = sys::calls().get_file_attributes(folder_of(p.target).c_str());
    if (p.target.empty() || folder == INVALID_FILE_ATTRIBUTES || (folder & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        !fits_its_volume(p.target)) {
        return step::refused;
    }
    return step::done;
}

// An old output on a disk, open as `p.existing`, and the name it is
// replaced under.
step found_disk_file(name outfile, place& p)
{
    FILE_BASIC_INFO basic{};
    if (sys::calls().get_file_information_by_handle_ex(p.existing, FileBasicInfo, &basic, sizeof basic) ==
        0) {
        return step::failed;
    }
    // Windows refuses to open a read-only file for writing, but a user whom
    // the system lets past that (Wine run as root) must not replace it
    // either.
    if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return step::refused;
    }
    p.replacing = true;
    p.attributes = basic.FileAttributes;
    p.found = identity_of_handle(p.existing);
    if (!p.found) {
        return step::failed;
    }
    p.target = final_path(p.existing);
    // Where the system cannot name the open file (a RAM disk, a mounted
    // image, a letter made by DefineDosDevice, a very long path under Wine),
    // the name as given serves, once it is shown to reach this very file
    // without a link in its last step.
    if (p.target.empty()) {
        const std::wstring given = extended(full_path(outfile));
        const auto at = given.empty() ? std::nullopt : identity_of_name(given.c_str(), false);
        if (at && at->exactly(*p.found)) {
            p.target = given;
        }
    }
    return step::done;
}

} // namespace

step find_output(name outfile, place_ptr& found)
{
    place_ptr p(new place); // NOLINT(cppcoreguidelines-owning-memory)
    p->given = outfile;
    // Write access alone, and every sharing: a program that holds the old
    // output open with the ordinary sharing lets this open.
    const HANDLE h = sys::calls().create_file(outfile, GENERIC_WRITE | FILE_READ_ATTRIBUTES, share_all,
                                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    step looked = step::done;
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD why = GetLastError();
        // Anything but a missing file is a folder, a missing folder or a
        // file that this caller may not write.
        looked = why == ERROR_SHARING_VIOLATION ? found_unwritable(outfile, *p)
                 : why == ERROR_FILE_NOT_FOUND  ? found_nothing(outfile, *p)
                 : is_out_of_resources(why)     ? step::failed
                                                : step::refused;
    } else {
        p->existing = h;
        const auto type = file_type(h);
        looked = !type ? step::failed : *type == FILE_TYPE_DISK ? found_disk_file(outfile, *p) : step::done;
        p->stands.present = true;
        p->stands.regular = p->replacing;
        p->stands.identity = p->replacing ? p->found : identity_of_handle(h);
        // An open old output keeps another run's new file from taking the
        // name and makes it copy its bytes over, mixed with this run's: it
        // is let go of until lock_existing(). One that no name reaches is
        // kept: it is written through this handle.
        if (looked == step::done && p->replacing && !p->target.empty()) {
            sys::calls().close_handle(std::exchange(p->existing, INVALID_HANDLE_VALUE));
        }
    }
    if (looked == step::done) {
        found = std::move(p);
    }
    return looked;
}

const existing_output& existing(const place& p)
{
    return p.stands;
}

file take_device(place& p)
{
    return p.stands.present && !p.stands.regular ? std::exchange(p.existing, INVALID_HANDLE_VALUE)
                                                 : INVALID_HANDLE_VALUE;
}

namespace {

// The old output, open for reading and writing: through the handle that
// found it, where no name is shown to reach it, or else by its name, as it
// was let go of since.
HANDLE open_to_lock(place& p)
{
    constexpr DWORD access = GENERIC_READ | GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    if (p.target.empty()) {
        return sys::calls().re_open_file(p.existing, access, share_all, 0);
    }
    const HANDLE h = sys::calls().create_file(p.target.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // While it was closed the name may have come to hold another file, even
    // the input.
    const auto now = h == INVALID_HANDLE_VALUE ? std::nullopt : identity_of_handle(h);
    if (h != INVALID_HANDLE_VALUE && (!now || !now->exactly(*p.found))) {
        sys::calls().close_handle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

} // namespace

// The whole file locked for this run alone: another run waits until this
// one has written all of its bytes and closed the file, and then writes all
// of its own; a program that holds the file open without a lock cannot
// write into it meanwhile. Windows has no mark of a run: every lock is
// waited for alike, a while only (output.cpp).
step lock_existing(place& p, file& out, bool& by_a_run)
{
    by_a_run = false;
    if (!p.replacing || !p.found) {
        return step::failed;
    }
    if (p.locking == INVALID_HANDLE_VALUE) {
        p.locking = open_to_lock(p);
        if (p.locking == INVALID_HANDLE_VALUE) {
            return step::failed;
        }
    }
    OVERLAPPED whole{};
    if (sys::calls().lock_file_ex(p.locking, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                                  MAXDWORD, &whole) == 0) {
        return GetLastError() == ERROR_LOCK_VIOLATION ? step::taken : step::failed;
    }
    if (!not_mapped(p.locking)) {
        return step::failed;
    }
    if (p.target.empty()) {
        sys::calls().close_handle(std::exchange(p.existing, INVALID_HANDLE_VALUE));
    }
    out = std::exchange(p.locking, INVALID_HANDLE_VALUE);
    return step::done;
}

void pause()
{
    sys::calls().sleep(20);
}

} // namespace cli::platform
