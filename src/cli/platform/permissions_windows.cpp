// Permissions on Windows: what the old output carried, given to the new
// file before it takes the name, or the bytes copied over it instead.
#include "cli/platform/windows.hpp"

#include <aclapi.h>

#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

namespace cli::platform {
namespace {

// Whether the file has a named stream besides its data. A file system
// that has no streams says so by an error, which counts as none.
bool has_named_streams(HANDLE h)
{
    std::vector<unsigned char> info(std::size_t{64} * 1024);
    if (sys::calls().get_file_information_by_handle_ex(h, FileStreamInfo, info.data(),
                                                       static_cast<DWORD>(info.size())) == 0) {
        switch (GetLastError()) {
        case ERROR_HANDLE_EOF:
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
            return false;
        default:
            return true; // not known, so kept by writing the old output itself
        }
    }
    static constexpr wchar_t data[] = L"::$DATA";
    for (std::size_t at = 0;;) {
        const auto* const stream = reinterpret_cast<const FILE_STREAM_INFO*>(info.data() + at);
        const std::size_t length = stream->StreamNameLength / sizeof(wchar_t);
        if (length != 7 || std::wmemcmp(stream->StreamName, data, 7) != 0) {
            return true;
        }
        if (stream->NextEntryOffset == 0) {
            return false;
        }
        at += stream->NextEntryOffset;
    }
}

// An access control list and whether it is protected from inheritance,
// as the system reports them for a file.
struct access_list {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    bool is_protected = false;

    access_list() = default;
    access_list(const access_list&) = delete;
    access_list& operator=(const access_list&) = delete;
    ~access_list()
    {
        if (descriptor != nullptr) {
            LocalFree(descriptor);
        }
    }

    bool read(HANDLE h)
    {
        if (descriptor != nullptr) {
            LocalFree(std::exchange(descriptor, nullptr));
        }
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        if (sys::calls().get_security_info(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &dacl, nullptr, &descriptor) != ERROR_SUCCESS ||
            GetSecurityDescriptorControl(descriptor, &control, &revision) == 0) {
            return false;
        }
        is_protected = (control & SE_DACL_PROTECTED) != 0;
        return true;
    }
};

// Whether two lists give the same rights: the same entries in the same
// order, and the same inheritance.
bool same_rights(const access_list& a, const access_list& b)
{
    if (a.is_protected != b.is_protected || (a.dacl == nullptr) != (b.dacl == nullptr)) {
        return false;
    }
    if (a.dacl == nullptr) {
        return true;
    }
    if (a.dacl->AceCount != b.dacl->AceCount) {
        return false;
    }
    for (DWORD i = 0; i < a.dacl->AceCount; ++i) {
        void* x = nullptr;
        void* y = nullptr;
        if (GetAce(a.dacl, i, &x) == 0 || GetAce(b.dacl, i, &y) == 0) {
            return false;
        }
        const auto* const first = static_cast<const ACE_HEADER*>(x);
        const auto* const second = static_cast<const ACE_HEADER*>(y);
        if (first->AceSize != second->AceSize || std::memcmp(first, second, first->AceSize) != 0) {
            return false;
        }
    }
    return true;
}

// The old output's owner, group and access control list, given to the new
// file as they are: an inherited list stays inherited from the folder,
// which is the new file's folder too, and a protected one stays protected.
// Only the list is set, and only where the new file's differs: a new file
// whose owner or group is not the old output's (another user's file, which
// only a privilege could give away) is `refused`, as `cp` is refused a
// chown, and so is one that the system reports, once the list is set, to
// have other rights than the old output.
step carry_security(HANDLE old, HANDLE made)
{
    access_list before;
    access_list now;
    if (!before.read(old) || !now.read(made)) {
        return step::refused;
    }
    if (same_rights(before, now)) {
        return step::done;
    }
    constexpr SECURITY_INFORMATION who = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (sys::calls().get_security_info(old, SE_FILE_OBJECT, who | DACL_SECURITY_INFORMATION, &owner, &group,
                                       &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return step::refused;
    }
    PSID new_owner = nullptr;
    PSID new_group = nullptr;
    PSECURITY_DESCRIPTOR new_descriptor = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    DWORD result = ERROR_ACCESS_DENIED;
    if (sys::calls().get_security_info(made, SE_FILE_OBJECT, who, &new_owner, &new_group, nullptr, nullptr,
                                       &new_descriptor) == ERROR_SUCCESS &&
        EqualSid(owner, new_owner) != 0 && EqualSid(group, new_group) != 0 &&
        GetSecurityDescriptorControl(descriptor, &control, &revision) != 0) {
        const SECURITY_INFORMATION inheritance = (control & SE_DACL_PROTECTED) != 0
                                                     ? PROTECTED_DACL_SECURITY_INFORMATION
                                                     : UNPROTECTED_DACL_SECURITY_INFORMATION;
        result = sys::calls().set_security_info(made, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | inheritance,
                                                nullptr, nullptr, dacl, nullptr);
    }
    if (new_descriptor != nullptr) {
        LocalFree(new_descriptor);
    }
    LocalFree(descriptor);
    if (result == ERROR_SUCCESS) {
        return now.read(made) && same_rights(before, now) ? step::done : step::refused;
    }
    // An owner that this caller may not give a file, or a list it may not
    // set: the old output keeps its own when it is written over.
    return is_out_of_resources(result) ? step::failed : step::refused;
}

} // namespace

step carry_permissions(place& p, file made)
{
    // A new output has what its folder gives every new file.
    if (!p.replacing) {
        return step::done;
    }
    // Encryption and compression belong to the file, and a new one would
    // have its folder's: the old output keeps them when it is written over,
    // as `copy /y` writes it.
    if ((p.attributes & (FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_COMPRESSED)) != 0) {
        return step::refused;
    }
    // Under Wine the rights are the host file's mode, which no list shows
    // whole (the group's bits are in none) and every list set changes: only
    // the old output itself keeps them.
    if (under_wine()) {
        return step::refused;
    }
    const HANDLE old = sys::calls().create_file(
        p.target.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (old == INVALID_HANDLE_VALUE) {
        return is_out_of_resources(GetLastError()) ? step::failed : step::refused;
    }
    step carried = step::refused;
    if (const auto now = identity_of_handle(old);
        now && p.found && *now == *p.found && !has_named_streams(old)) {
        carried = carry_security(old, handle_of(made));
    }
    sys::calls().close_handle(old);
    if (carried != step::done) {
        return carried;
    }
    // The attributes that Windows itself keeps when it replaces one file
    // with another. Archive is set, as on every file that is written, so
    // that a backup sees the change; read-only was refused at the start.
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY;
    FILE_BASIC_INFO basic{}; // times of zero are left as they are
    basic.FileAttributes = (p.attributes & kept) | FILE_ATTRIBUTE_ARCHIVE;
    return set_info(handle_of(made), FileBasicInfo, basic) ? step::done : step::failed;
}

} // namespace cli::platform
