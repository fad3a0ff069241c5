// Whether two names or open files are one file: the identity of a file, and
// the one comparison of two.
#pragma once

#include "cli/file_io.hpp"
#include "cli/platform/names.hpp"

#include <cstdint>
#include <optional>

namespace cli::platform {

// One file as the system knows it, or the part of one that a device
// stands for. The one answer to "are these one file?" is operator== below;
// every check of the tool goes through it, and every rule of it is here:
// - what could not be told (a loop device whose file cannot be found, a
//   block device where /sys cannot say what it is) may be any file that a
//   block device can stand for, so it is one with every file but a stream:
//   refusing the run loses nothing, a guess can lose the input;
// - the same file on the same volume is one file, and for two parts of it
//   (partitions, loop devices with an offset) only where their bytes meet;
// - a file system that can show a file of another volume under an
//   identity of its own (an overlay, FUSE) makes a file there one with a
//   file of another volume unless its size or its time tells them apart,
//   as the file system gives them now: FUSE's that cannot be had afresh
//   tell nothing;
// - anything else is two files.
struct file_identity {
    std::uint64_t volume = 0;  // the device or volume; for a device node, a value no volume has
    std::uint64_t number[2]{}; // the inode or file index; for a device node, its device number
    std::uint64_t first = 0;   // the bytes of it that this stands for, from `first` up to `end`
    std::uint64_t end = UINT64_MAX;
    std::uint64_t size = 0;             // for the guess
    std::int64_t modified = 0;          // nanoseconds, for the guess
    bool may_alias = false;             // on a file system that can show one file under two identities
    bool size_and_time_unknown = false; // theirs as they are now could not be had
    bool unknown = false;               // what it stands for could not be told
    bool stream = false; // a pipe, a socket or a character device, which no block device stands for

    friend bool operator==(const file_identity& a, const file_identity& b)
    {
        if (a.unknown || b.unknown) {
            return !a.stream && !b.stream;
        }
        if (a.volume == b.volume && a.number[0] == b.number[0] && a.number[1] == b.number[1]) {
            return a.first < b.end && b.first < a.end;
        }
        return (a.may_alias || b.may_alias) && a.volume != b.volume &&
               (a.size_and_time_unknown || b.size_and_time_unknown ||
                (a.size == b.size && a.modified == b.modified));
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

// What stood under the output's name when find_output() found it.
struct existing_output {
    bool present = false; // a file stood there
    bool regular = false; // false for a device, a FIFO or a pipe, which are written where they stand
    std::optional<file_identity> identity{}; // nothing where it could not be told
};
[[nodiscard]] const existing_output& what_stands(const place& p);

} // namespace cli::platform
