// What the run needs of the operating system beyond the stream buffer: the
// command line as the system gives it, the identity of a file, and the
// handful of steps from which output.cpp builds an output that appears
// whole or not at all. Every decision about the order of those steps, the
// fallbacks and the status lives in output.cpp; each system answers the
// calls below in one file of its own, with the same meanings.
#pragma once

#include "cli/file_io.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cli::platform {

#ifdef _WIN32
using name_char = wchar_t; // Windows names reach the system exactly as typed only as UTF-16
#else
using name_char = char;
#endif
using name = const name_char*;
using name_string = std::basic_string<name_char>;

// The operands after the program's own name, twice: as names for the
// system, and as the bytes that a text becomes in a field. They differ only
// on Windows, where a text keeps the bytes of the system's code page that
// a program's narrow arguments have always had.
struct arguments {
    std::vector<name_string> names;
    std::vector<std::string> texts;
};
[[nodiscard]] arguments arguments_of(int argc, name_char* argv[]);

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
//   file of another volume unless its size or its time tells them apart;
// - anything else is two files.
struct file_identity {
    std::uint64_t volume = 0;  // the device or volume; for a device node, a value no volume has
    std::uint64_t number[2]{}; // the inode or file index; for a device node, its device number
    std::uint64_t first = 0;   // the bytes of it that this stands for, from `first` up to `end`
    std::uint64_t end = UINT64_MAX;
    std::uint64_t size = 0;    // for the guess
    std::int64_t modified = 0; // nanoseconds, for the guess
    bool may_alias = false;    // on a file system that can show one file under two identities
    bool unknown = false;      // what it stands for could not be told
    bool stream = false;       // a pipe, a socket or a character device, which no block device stands for

    friend bool operator==(const file_identity& a, const file_identity& b)
    {
        if (a.unknown || b.unknown) {
            return !a.stream && !b.stream;
        }
        if (a.volume == b.volume && a.number[0] == b.number[0] && a.number[1] == b.number[1]) {
            return a.first < b.end && b.first < a.end;
        }
        return (a.may_alias || b.may_alias) && a.volume != b.volume && a.size == b.size &&
               a.modified == b.modified;
    }
};

// Called first of all. Where the system has SIGXFSZ it is ignored, so that a
// file-size limit shows as an ordinary write error instead of killing the
// run half-way. Standard output's identity is noted.
void start_run();

// What a name reaches, following links; nothing when it reaches nothing.
// A loop device is the file at the bottom of its chain of backing files.
[[nodiscard]] std::optional<file_identity> identity_of(name n);
[[nodiscard]] std::optional<file_identity> identity_of(file f);
[[nodiscard]] std::optional<file_identity> standard_output_identity();

// The input, opened for reading; no_file() when it cannot be opened.
[[nodiscard]] file open_input(name infile);

// How a step went. Only `refused` lets the output be written in place: a
// full disk, a full inode table or a descriptor limit is `failed`, which
// ends the run with every name as it was.
enum class step {
    done,
    refused, // the system does not let this caller do it
    failed,  // anything else
};

// Where the output goes: its folder, its name there, and the file that
// stands under that name, if any. Each system defines it.
struct place;
struct place_deleter {
    void operator()(place* p) const;
};
using place_ptr = std::unique_ptr<place, place_deleter>;

// Finds the folder and the name that `outfile` finally reaches. Symbolic
// links are followed only where the kernel would follow them for this
// caller, so that a link stays a link and its target is what is replaced.
// What stands there is opened for writing without being truncated.
// `refused`: nothing may be written there (a folder, a missing folder, a
// file the caller may not write, another user's file in a sticky folder).
[[nodiscard]] step find_output(name outfile, place_ptr& found);
// The file that stood under the name when it was found, open for writing;
// no_file() when there was none, or after let_go_of_existing().
[[nodiscard]] file existing(const place& p);
// False for a device, a FIFO or a pipe, which are written where they stand.
[[nodiscard]] bool is_regular(file f);
// Closes the existing output where holding it open would keep another run
// or program from replacing it; reopen_existing() gives it back, checked to
// be the same file, and locked, waiting for another run's lock, so that
// no other run mixes bytes into it.
void let_go_of_existing(place& p);
[[nodiscard]] step reopen_existing(place& p);
// Hands the existing output over to the caller, who closes it.
[[nodiscard]] file take_existing(place& p);

// A new file beside the name, seen by nobody else until it is named, with
// nothing left behind whatever ends the run before then. `replacing` says
// whether an existing output is to be replaced, which some folders allow
// only by writing it in place (an append-only folder). Removed by discard().
[[nodiscard]] step make_beside(place& p, bool replacing, file& made);
// The new output under its own name, where nothing can be made beside it;
// removed by discard() while it is incomplete.
[[nodiscard]] step make_under_name(place& p, file& made);

// The permissions of the complete new file, set before it takes the name:
// the old output's (mode, owner and group, access control list,
// attributes), or, for a new output, what the folder and the caller's
// defaults give a new file. `refused` where the old output's owner or group
// cannot be given to the new file: the caller then copies the bytes over
// the old output, which keeps its own, as `cp` does.
[[nodiscard]] step carry_permissions(place& p, file made);

// What stands under the name now, looked at without following it.
[[nodiscard]] std::optional<file_identity> identity_at(const place& p);

// Gives `made`, complete, flushed and with its permissions, the name, and
// closes it; `made` is no_file() afterwards whatever the result. Where the
// name is given by a path (POSIX), the file is closed, and its close
// checked, before it has the name; where it is given through the open file
// (Windows), the flush is the last step whose result can still count.
// `refused`, with `made` open again and nothing named, where the name
// cannot be replaced: the caller then copies the bytes over the existing
// output. An ending signal that arrives before the name is given makes it
// `failed`, with nothing named, and ends the run once the output is
// discarded; one that arrives later leaves it `done`, and the run ends
// with 0.
[[nodiscard]] step give_name(place& p, file& made);

// The output written in place, from its start, is emptied if the run ends
// before disarm(); a file made by make_beside() or make_under_name() is
// removed. discard() does that now, once, and disarm() forgets it.
void arm_emptying(file f);
void disarm();
void discard();

// Holds every signal or event that would end the run, from now until the
// guard ends, so that the steps that give the name are never cut in half.
class ending_held {
  public:
    ending_held();
    ~ending_held();
    ending_held(const ending_held&) = delete;
    ending_held& operator=(const ending_held&) = delete;

    // Holds them to the end of the run: once the name is given, the run
    // ends with 0, and a signal that came too late to stop it is not let
    // turn that into a status that says the name is as it was.
    void keep() { kept_ = true; }

  private:
    bool kept_ = false;
};

} // namespace cli::platform
