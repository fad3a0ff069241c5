// Name resolution: the command line's names, the input, and the place
// where the output goes, each as the system resolves it.
#pragma once

#include "cli/args.hpp"
#include "cli/file_io.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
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
// a program's narrow arguments have always had. Only as many as a valid
// command line has are kept, and on POSIX systems nothing is copied, so
// that no lack of memory can end a run before it starts.
struct arguments {
    std::size_t count = 0; // all of them, however many
    std::array<name, max_arguments> names{};
    std::array<std::string_view, max_arguments> texts{};
    std::vector<std::string> kept{}; // the texts' bytes, where they are not the arguments' own
};
[[nodiscard]] arguments arguments_of(int argc, name_char* argv[]);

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
// Whether the folder lets names be added but never removed or replaced.
[[nodiscard]] bool append_only(const place& p);
// A device, a FIFO or a pipe that stood under the name, open for writing
// as the system opened it, handed over to the caller, who closes it;
// no_file() for anything else.
[[nodiscard]] file take_device(place& p);
// The existing regular output, open for writing, shown to be the file that
// find_output() found, locked for this run alone and handed over in `out`,
// which the caller closes: another run of the tool waits its turn, however
// long the first holds it (POSIX: where the file system keeps record
// locks); a lock of another program is waited for about two seconds at
// most, then `failed`.
[[nodiscard]] step lock_existing(place& p, file& out);

} // namespace cli::platform
