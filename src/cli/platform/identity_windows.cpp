// Identity on Windows: a file is its volume's 64-bit serial and its 128-bit
// file id (FileIdInfo), asked of an open handle.
#include "cli/platform/windows.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

namespace cli::platform {
namespace {

std::int64_t nanoseconds_since_1970(LARGE_INTEGER ticks_since_1601)
{
    constexpr std::int64_t ticks_from_1601_to_1970 = 116444736000000000;
    return (ticks_since_1601.QuadPart - ticks_from_1601_to_1970) * 100;
}

} // namespace

std::optional<file_identity> identity_of_handle(HANDLE h)
{
    if (h == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    file_identity id;
    const auto type = file_type(h);
    if (!type) {
        return std::nullopt;
    }
    if (*type != FILE_TYPE_DISK) {
        // A console, a pipe or a device is never the disk file that is the
        // input, nor another such: each gets an identity of its own.
        static std::uint64_t devices = 0;
        id.volume = UINT64_MAX;
        id.number[0] = ++devices;
        return id;
    }
    // The 64-bit volume serial and the 128-bit file id (ReFS needs all of
    // it), and nothing else: the 32-bit serial and 64-bit index of an older
    // call are another scheme, in which one file, reached by two routes,
    // would show two identities. Where the id cannot be had, neither can
    // the identity, and the run refuses.
    FILE_ID_INFO ids{};
    if (sys::calls().get_file_information_by_handle_ex(h, FileIdInfo, &ids, sizeof ids) == 0) {
        return std::nullopt;
    }
    id.volume = ids.VolumeSerialNumber;
    std::memcpy(id.number, ids.FileId.Identifier, sizeof id.number);
    if (FILE_STANDARD_INFO standard{}; sys::calls().get_file_information_by_handle_ex(
                                           h, FileStandardInfo, &standard, sizeof standard) != 0) {
        id.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    }
    if (FILE_BASIC_INFO basic{};
        sys::calls().get_file_information_by_handle_ex(h, FileBasicInfo, &basic, sizeof basic) != 0) {
        id.modified = nanoseconds_since_1970(basic.LastWriteTime);
    }
    return id;
}

// A name opened for its identity alone, whatever kind of file it is.
// `follow`: where it is a symbolic link or a junction, the file it reaches.
std::optional<file_identity> identity_of_name(name path, bool follow)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0U : DWORD{FILE_FLAG_OPEN_REPARSE_POINT});
    const HANDLE h = sys::calls().create_file(path, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                              flags, nullptr);
    const auto identity = identity_of_handle(h);
    if (h != INVALID_HANDLE_VALUE) {
        sys::calls().close_handle(h);
    }
    return identity;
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
    const HANDLE out = sys::calls().get_std_handle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    auto identity = identity_of_handle(out);
    // Wine knows no volume for a file that it was handed already open, as
    // a redirected standard output is: that one file then has two
    // identities, and only its size and time can tie them.
    if (identity && is_disk_file(out) && identity->volume == 0) {
        identity->alias = true;
    }
    return identity;
}

std::optional<file_identity> identity_at(const place& p)
{
    return identity_of_name(p.target.c_str(), false);
}

// No Windows file system is taken to show a file under an identity that
// only its bytes could tell from another's.
bool bytes_differ(const place& /*p*/, file /*input*/, char* /*block*/, std::size_t /*size*/)
{
    return false;
}

bool still_named(const place& p, file f)
{
    // Where no name of its own is known, the name as given is asked, as the
    // system resolves it.
    const auto now = p.target.empty() ? identity_of_name(p.given.c_str(), true)
                                      : identity_of_name(p.target.c_str(), false);
    const auto open = identity_of_handle(handle_of(f));
    return now && open && now->exactly(*open);
}

} // namespace cli::platform
