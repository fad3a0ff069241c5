// Permissions on Windows: what the old output carried, given to the new
// file before it takes the name, or the bytes copied over it instead.
#include "cli/platform/windows.hpp"

namespace cli::platform {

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

} // namespace cli::platform
