// Descriptor I/O on Windows: the calls on an open handle that the stream
// buffer and the output need.
#include "cli/platform/windows.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace cli::platform {

file no_file()
{
    return INVALID_HANDLE_VALUE;
}

std::ptrdiff_t read_some(file from, char* into, std::size_t size)
{
    DWORD got = 0;
    const auto most = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30U));
    if (sys::calls().read_file(handle_of(from), into, most, &got, nullptr) != 0) {
        return static_cast<std::ptrdiff_t>(got);
    }
    // A pipe whose writer has gone has ended, as a file does.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

bool write_all(file to, const char* from, std::size_t size)
{
    // In blocks, each under the lock, so that a console event waits for one
    // block at most before it removes a new file; an old output that is
    // being written is held for the whole of it (cleanup_windows.cpp).
    constexpr std::size_t block = std::size_t{1} << 20U;
    while (size > 0) {
        DWORD put = 0;
        const auto most = static_cast<DWORD>(std::min(size, block));
        {
            const output_locked locked;
            const bool wrote = sys::calls().write_file(handle_of(to), from, most, &put, nullptr) != 0;
            if (!wrote || put == 0) {
                return false;
            }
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
    return sys::calls().set_file_pointer_ex(handle_of(f), to, nullptr, FILE_BEGIN) != 0;
}

bool close_file(file f)
{
    return sys::calls().close_handle(handle_of(f)) != 0;
}

file duplicate(file f)
{
    HANDLE copy = INVALID_HANDLE_VALUE;
    const HANDLE self = GetCurrentProcess();
    return sys::calls().duplicate_handle(self, handle_of(f), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) !=
                   0
               ? copy
               : INVALID_HANDLE_VALUE;
}

std::optional<std::uint64_t> length_of(file f)
{
    LARGE_INTEGER length{};
    if (sys::calls().get_file_size_ex(handle_of(f), &length) == 0 || length.QuadPart < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length.QuadPart);
}

bool reserve(file f, std::uint64_t old_length, std::uint64_t size)
{
    const HANDLE h = handle_of(f);
    if (size > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
    }
    if (size <= old_length) {
        return true;
    }
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (set_info(h, FileAllocationInfo, allocation)) {
        return true;
    }
    if (GetLastError() == ERROR_DISK_FULL) {
        return false;
    }
    // Where the system cannot allocate without writing (Wine), the file is
    // lengthened by zero bytes after its own, which the new bytes overwrite
    // in turn. Until a byte of the old file is overwritten, an ending cuts
    // them off (arm_cut_back).
    const output_locked locked;
    LARGE_INTEGER position{};
    if (sys::calls().set_file_pointer_ex(h, LARGE_INTEGER{}, &position, FILE_CURRENT) == 0) {
        return false;
    }
    // On the stack, not stored in the program: it is needed this rarely.
    const std::array<char, std::size_t{16} * 1024> zeros{};
    bool lengthened = seek_to(f, old_length);
    for (std::uint64_t left = size - old_length; lengthened && left > 0;) {
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        lengthened = write_all(f, zeros.data(), part);
        left -= part;
    }
    return lengthened && sys::calls().set_file_pointer_ex(h, position, nullptr, FILE_BEGIN) != 0;
}

bool cut_to(file f, std::uint64_t size)
{
    if (size > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
    }
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    // Under the lock, as a write is: a file that a console event has
    // emptied is never lengthened again with zeros.
    const output_locked locked;
    return set_info(handle_of(f), FileEndOfFileInfo, end);
}

bool flush_to_disk(file f)
{
    return sys::calls().flush_file_buffers(handle_of(f)) != 0;
}

// What Windows writes where it stands (a console, a pipe, a serial port)
// is not kept back: a disk, even a whole one, is written as a file is.
bool flush_device(file /*f*/)
{
    return true;
}

} // namespace cli::platform
