// The seam's table on Windows: the system's own calls, which only code
// linked into a test changes.
#include "cli/platform/windows.hpp"

namespace cli::platform {

sys::table& sys::calls()
{
    static table now = real();
    return now;
}

const sys::table& sys::real()
{
    static const table system{WriteFile, FlushFileBuffers, SetFileInformationByHandle,
                              GetFileInformationByHandleEx, GetProcAddress};
    return system;
}

} // namespace cli::platform
