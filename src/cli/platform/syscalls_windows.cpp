// The seam's table on Windows: the system's own calls, which only code
// linked into a test changes.
#include "cli/platform/windows.hpp"

namespace cli::platform {

// The static is copied from real() on the first call, so a changed entry never reaches the
// system's own table. The reference is to that one copy: a change made through it holds for every
// later caller until it is put back.
sys::table& sys::calls()
{
    static table now = real();
    return now;
}

const sys::table& sys::real()
{
    // Built on first use, so calls() can copy it whatever the order in which other static objects
    // start. An entry left out of this list would be a null pointer.
    static const table system{
        .create_file = CreateFileW,
        .re_open_file = ReOpenFile,
        .close_handle = CloseHandle,
        .duplicate_handle = DuplicateHandle,
        .get_file_type = GetFileType,
        .get_std_handle = GetStdHandle,
        .read_file = ReadFile,
        .write_file = WriteFile,
        .set_file_pointer_ex = SetFilePointerEx,
        .get_file_size_ex = GetFileSizeEx,
        .flush_file_buffers = FlushFileBuffers,
        .lock_file_ex = LockFileEx,
        .set_file_information_by_handle = SetFileInformationByHandle,
        .get_file_information_by_handle_ex = GetFileInformationByHandleEx,
        .get_final_path_name_by_handle = GetFinalPathNameByHandleW,
        .get_full_path_name = GetFullPathNameW,
        .get_file_attributes = GetFileAttributesW,
        .get_volume_path_name = GetVolumePathNameW,
        .get_volume_information = GetVolumeInformationW,
        .delete_file = DeleteFileW,
        .get_security_info = GetSecurityInfo,
        .set_security_info = SetSecurityInfo,
        .get_module_handle = GetModuleHandleW,
        .get_proc_address = GetProcAddress,
        .sleep = Sleep,
    };
    return system;
}

} // namespace cli::platform
