// Name resolution: the input, and the place where the output goes, each as
// the system resolves it.
#pragma once

#include "cli/file_io.hpp"
#include "cli/platform/identity.hpp"

#include <memory>
#include <optional>

namespace cli::platform {

// How a step went. Only `refused` lets the output be written another way:
// a full disk, a full inode table or a descriptor limit is `failed`, which
// ends the run with every name as it was.
enum class step {
    done,
    refused, // the system does not let this caller do it
    taken,   // a new output's name came to hold a file after the look
    failed,  // anything else
};

// The input, opened for reading, and kept from being written in place by
// another run while it is (POSIX: a reader's lock; Windows: no writer may
// share it); no_file() when it cannot be opened, or is being written.
[[nodiscard]] file open_input(name infile);

// Where the output goes: its folder, its name there, and the file that
// stands under that name, if any. Each system defines it.
struct place;
struct place_deleter {
    void operator()(place* p) const;
};
using place_ptr = std::unique_ptr<place, place_deleter>;

// Finds what the system reaches by `outfile`, with the system's own rules
// for links and for protected files, and the folder that holds it, where
// one can be shown to: a link stays a link and its target is what is
// replaced. What stands there is opened for writing without being
// truncated, and looked at (existing(), identity.hpp); nothing of it
// that would keep another run or program from replacing its name is held
// afterwards, but a device, a FIFO or a pipe, and a file that no name can
// be shown to reach, are held open to be written where they stand.
// `refused`: nothing may be written there (a folder, a missing folder, a
// file the caller may not write, a link the system will not follow); the
// caller does not say why.
[[nodiscard]] step find_output(name outfile, place_ptr& found);
// What stood under the output's name when find_output() found it.
struct existing_output {
    bool present = false; // a file stood there
    bool regular = false; // false for a device, a FIFO or a pipe, which are written where they stand
    std::optional<file_identity> identity{}; // nothing where it could not be told
    // Nothing stood there, but the open through a link made the file it
    // leads to, as a shell's `>` makes it: a new output, which replaces it.
    bool made = false;
    // The folder lets names be added but never removed or replaced
    // (append-only or immutable; only Linux tells).
    bool keeps_names = false;
};
[[nodiscard]] const existing_output& existing(const place& p);
// A device, a FIFO or a pipe that stood under the name, open for writing
// as the system opened it, handed over to the caller, who closes it;
// no_file() for anything else.
[[nodiscard]] file take_device(place& p);
// The existing regular output, open for writing, shown to be the file that
// find_output() found, locked for this run alone, at once or not at all,
// and handed over in `out`, which the caller closes. `taken` where another
// holds a lock on it now: another run of the tool says so (`by_a_run`;
// POSIX: where the file system keeps record locks), any other program's
// lock is only a lock.
[[nodiscard]] step lock_existing(place& p, file& out, bool& by_a_run);
// A fiftieth of a second, between two tries for a lock.
void pause();

} // namespace cli::platform
