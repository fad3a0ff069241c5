// The handful of calls on an open file that the stream buffer needs, each
// answered by the system's own primitive: a descriptor on POSIX systems, a
// handle on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace cli::platform {

#ifdef _WIN32
using file = void*;        // a HANDLE, without <windows.h> in every file
using name_char = wchar_t; // Windows names reach the system exactly as typed only as UTF-16
#else
using file = int;
using name_char = char;
#endif
using name = const name_char*;

[[nodiscard]] file no_file();

// Up to `size` bytes; 0 at the end of the file, -1 after a fault. An
// interrupted read is retried, so -1 is never anything but a fault.
[[nodiscard]] std::ptrdiff_t read_some(file from, char* into, std::size_t size);

// All `size` bytes, however many calls that takes; false after a fault.
[[nodiscard]] bool write_all(file to, const char* from, std::size_t size);

// Moves the file's position to `offset` from its start; false where the
// file cannot seek, as a pipe cannot.
[[nodiscard]] bool seek_to(file f, std::uint64_t offset);

// False when the system reports a fault at the close, which it may do for
// data it accepted earlier.
[[nodiscard]] bool close_file(file f);

// A second descriptor or handle of the same open file; no_file() where
// none can be had. Closing it reports what closing the file would.
[[nodiscard]] file duplicate(file f);

// The file's length now; nothing where it cannot be had.
[[nodiscard]] std::optional<std::uint64_t> length_of(file f);

// Makes the file's first `size` bytes take no more space when they are
// written, so that a full disk shows before an old byte is overwritten; no
// byte of the file changes. `length` is the file's length now, as
// length_of() gave it. Where the system can take space only by writing
// (POSIX: ext2, FUSE, NFSv3; Windows: Wine), a shorter file is lengthened
// to `size` with zero bytes after its own, which the caller's cut back
// (arm_cut_back(), cleanup.hpp) undoes if the run ends first; otherwise
// its length stays as it was.
[[nodiscard]] bool reserve(file f, std::uint64_t length, std::uint64_t size);

// Cuts the file, or lengthens it with zero bytes, to `size`.
[[nodiscard]] bool cut_to(file f, std::uint64_t size);

// Hands the file's data on to the disk itself; false after a fault.
[[nodiscard]] bool flush_to_disk(file f);

// For an output written where it stands: hands on what a block device
// keeps back in memory, so that a fault on its way to the disk shows; a
// FIFO, a pipe or a character device keeps nothing back. False after a
// fault.
[[nodiscard]] bool flush_device(file f);

// Built on the calls above, the same for every system.

// What must still hold just before the first byte of an old file is
// overwritten: `holds(context, file)`.
struct proof {
    bool (*holds)(const void* context, file f) = nullptr;
    const void* context = nullptr;
};

// All `size` bytes, written over an old file whose bytes count as lost only
// once one of them is: with every ending held, `before` is proved, the
// first byte written alone and the file armed for emptying (arm_emptying(),
// cleanup.hpp); then the rest. A failure before that first byte lands
// leaves the old file as it was.
[[nodiscard]] bool write_over(file to, const char* from, std::size_t size, const proof& before);

// The next of a run of numbers that differ from one another and from
// another process's (splitmix64 over `state`, which the caller seeds): for
// names that must be distinct, not secret, as they are created exclusively.
[[nodiscard]] std::uint64_t next_distinct(std::uint64_t& state);

} // namespace cli::platform
