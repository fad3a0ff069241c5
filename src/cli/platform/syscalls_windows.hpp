// The system calls of the output's life on Windows, called through a table
// so that a test can make any one of them fail, or deliver a console event
// at it, at a step of its choosing, in the process itself and
// deterministically. Each entry is the system's call of that name (its
// wide-character form, where it has two), with its arguments and its
// result. What is no call of the output's life stays direct: the console
// handler's registration, the lock a console event waits for, the end of
// an interrupted run, the random seed, string conversions, the reading of
// a security descriptor already in memory, LocalFree and GetLastError.
// The shipped tool never changes the table.
#pragma once

#include <windows.h>

#include <aclapi.h>

namespace cli::platform::sys {

struct table {
    HANDLE(WINAPI* create_file)
    (LPCWSTR name, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security, DWORD disposition,
     DWORD flags, HANDLE model);
    HANDLE(WINAPI* re_open_file)(HANDLE h, DWORD access, DWORD sharing, DWORD flags);
    BOOL(WINAPI* close_handle)(HANDLE h);
    BOOL(WINAPI* duplicate_handle)
    (HANDLE from_process, HANDLE h, HANDLE to_process, LPHANDLE copy, DWORD access, BOOL inherit,
     DWORD options);
    DWORD(WINAPI* get_file_type)(HANDLE h);
    HANDLE(WINAPI* get_std_handle)(DWORD which);
    BOOL(WINAPI* read_file)(HANDLE h, LPVOID into, DWORD size, LPDWORD got, LPOVERLAPPED at);
    BOOL(WINAPI* write_file)(HANDLE h, LPCVOID from, DWORD size, LPDWORD put, LPOVERLAPPED at);
    BOOL(WINAPI* set_file_pointer_ex)(HANDLE h, LARGE_INTEGER to, PLARGE_INTEGER now, DWORD from);
    BOOL(WINAPI* get_file_size_ex)(HANDLE h, PLARGE_INTEGER size);
    BOOL(WINAPI* flush_file_buffers)(HANDLE h);
    BOOL(WINAPI* lock_file_ex)
    (HANDLE h, DWORD flags, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED at);
    BOOL(WINAPI* set_file_information_by_handle)
    (HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size);
    BOOL(WINAPI* get_file_information_by_handle_ex)
    (HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size);
    DWORD(WINAPI* get_final_path_name_by_handle)(HANDLE h, LPWSTR into, DWORD size, DWORD flags);
    DWORD(WINAPI* get_full_path_name)(LPCWSTR name, DWORD size, LPWSTR into, LPWSTR* last_part);
    DWORD(WINAPI* get_file_attributes)(LPCWSTR name);
    BOOL(WINAPI* get_volume_path_name)(LPCWSTR name, LPWSTR into, DWORD size);
    BOOL(WINAPI* get_volume_information)
    (LPCWSTR root, LPWSTR label, DWORD label_size, LPDWORD serial, LPDWORD longest_name, LPDWORD flags,
     LPWSTR file_system, DWORD file_system_size);
    BOOL(WINAPI* delete_file)(LPCWSTR name);
    // Their error is their result, as the system returns it.
    DWORD(WINAPI* get_security_info)
    (HANDLE h, SE_OBJECT_TYPE kind, SECURITY_INFORMATION what, PSID* owner, PSID* group, PACL* dacl,
     PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
    DWORD(WINAPI* set_security_info)
    (HANDLE h, SE_OBJECT_TYPE kind, SECURITY_INFORMATION what, PSID owner, PSID group, PACL dacl, PACL sacl);
    // How the run learns that it runs under Wine (windows.hpp, under_wine()).
    HMODULE(WINAPI* get_module_handle)(LPCWSTR name);
    FARPROC(WINAPI* get_proc_address)(HMODULE module, LPCSTR name);
    void(WINAPI* sleep)(DWORD milliseconds);
};

// What every step calls; starts equal to real().
[[nodiscard]] table& calls();
[[nodiscard]] const table& real();

// The console handler, as the system calls it, on a thread of its own.
BOOL WINAPI console_event(DWORD event);

} // namespace cli::platform::sys
