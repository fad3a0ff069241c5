// The system calls of the output's life on Windows, called through a table
// so that a test can make one of them fail, or deliver a console event at
// it, at a step of its choosing, in the process itself and deterministically.
// The shipped tool never changes the table.
#pragma once

#include <windows.h>

namespace cli::platform::sys {

struct table {
    BOOL(WINAPI* write_file)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* flush_file_buffers)(HANDLE);
    BOOL(WINAPI* set_file_information)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
    BOOL(WINAPI* get_file_information)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
    // How the run learns that it runs under Wine (windows.hpp, under_wine()).
    FARPROC(WINAPI* get_proc_address)(HMODULE, LPCSTR);
};

// What every step calls; starts equal to real().
[[nodiscard]] table& calls();
[[nodiscard]] const table& real();

// The console handler, as the system calls it, on a thread of its own.
BOOL WINAPI console_event(DWORD event);

} // namespace cli::platform::sys
