// Whether two names or open files are one file: the identity of a file, and
// the one comparison of two.
#pragma once

#include "cli/file_io.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace cli::platform {

struct place; // where the output goes (names.hpp)

// One file as the system knows it, or the part of one that a device
// stands for. The one answer to "may these be one file?" is operator==
// below; every check of the tool goes through it, and every rule of it is
// here:
// - what could not be told (a loop device whose file cannot be found, a
//   block device where /sys cannot say what it is) may be any file that a
//   block device can stand for, so it is one with every file but a stream:
//   refusing the run loses nothing, a guess can lose the input;
// - the same file on the same volume is one file, and for two parts of it
//   (partitions, loop devices with an offset) only where their bytes meet;
// - an overlay shows a file of another volume under an identity of its
//   own, with that file's own size and time: it is one with a file of
//   another volume unless its size or its time tells them apart;
// - FUSE shows what its daemon says, and a daemon may give a size, a time
//   or an inode number a hair off, fixed or constant, and may give one file
//   a number for each of its names: a file there may be any file of its own
//   volume or of another, and only their bytes can tell them apart
//   (only_bytes_tell());
// - anything else is two files.
struct file_identity {
    std::uint64_t volume = 0;  // the device or volume; for a device node, a value no volume has
    std::uint64_t number[2]{}; // the inode or file index; for a device node, its device number
    std::uint64_t first = 0;   // the bytes of it that this stands for, from `first` up to `end`
    std::uint64_t end = UINT64_MAX;
    std::uint64_t size = 0;    // for an overlay's guess
    std::int64_t modified = 0; // nanoseconds, for an overlay's guess
    bool alias = false;        // may show a file of another volume, with its size and time (an overlay)
    bool fuse = false;         // seen through FUSE
    bool unknown = false;      // what it stands for could not be told
    bool stream = false;       // a pipe, a socket or a character device, which no block device stands for

    // The very same file, by what the system says of it: for the proofs
    // that a name still reaches the file found, never for the guard of the
    // input.
    [[nodiscard]] bool exactly(const file_identity& other) const
    {
        return !unknown && !other.unknown && volume == other.volume && number[0] == other.number[0] &&
               number[1] == other.number[1] && first == other.first && end == other.end;
    }

    // On FUSE two names are the same file where their inode numbers are
    // the same, and may be where they are not, on one volume or on two. A
    // pipe, a socket or a character device is never a file's other face.
    friend bool only_bytes_tell(const file_identity& a, const file_identity& b)
    {
        const bool same_number =
            a.volume == b.volume && a.number[0] == b.number[0] && a.number[1] == b.number[1];
        return (a.fuse || b.fuse) && !same_number && !a.unknown && !b.unknown && !a.stream && !b.stream;
    }

    friend bool operator==(const file_identity& a, const file_identity& b)
    {
        if (a.unknown || b.unknown) {
            return !a.stream && !b.stream;
        }
        if (a.volume == b.volume && a.number[0] == b.number[0] && a.number[1] == b.number[1]) {
            return a.first < b.end && b.first < a.end;
        }
        if (only_bytes_tell(a, b)) {
            return true;
        }
        return (a.alias || b.alias) && a.volume != b.volume && a.size == b.size && a.modified == b.modified;
    }
};

// What a name reaches, following links; nothing when it reaches nothing.
[[nodiscard]] std::optional<file_identity> identity_of(name n);
[[nodiscard]] std::optional<file_identity> identity_of(file f);
// Standard output's, asked when it is asked: only a run that has something
// to say needs it.
[[nodiscard]] std::optional<file_identity> standard_output_identity();
// What stands under the output's name now, looked at without following it.
[[nodiscard]] std::optional<file_identity> identity_at(const place& p);

// Whether the bytes of the file that stands under the output's name, read
// from its start, differ from those of `input`, which is left at its start:
// for two files that only their bytes can tell apart. False where they
// cannot be read, as refusing the run loses nothing. Through `block`, of
// `size` bytes: nothing is allocated.
[[nodiscard]] bool bytes_differ(const place& p, file input, char* block, std::size_t size);

// Whether the output's name, as found, still reaches the open file `f`, on
// the mount where it was found: the proof that a file written over is the
// one the name holds. Where no folder could be shown to hold the file, the
// name as given is asked, as the system resolves it.
[[nodiscard]] bool still_named(const place& p, file f);

} // namespace cli::platform
