// What the run needs of the operating system beyond the stream buffer: the
// command line as the system gives it, telling whether two names or two
// open files are one file, and an output that appears whole or not at all.
// Each system's answer lives in one file of its own.
#pragma once

#include "cli/file_buffer.hpp"
#include "cli/file_io.hpp"

#include <memory>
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

// Called first of all. Where the system has SIGXFSZ it is ignored, so that a
// file-size limit shows as an ordinary write error instead of killing the
// run half-way. Standard output's identity is noted, so that no message is
// ever written into the input or the output.
void start_run();

// True only when both names reach one existing file of any kind, whatever
// the spelling, link or letter case. A name that reaches nothing yet makes
// it false: the open files are compared again later.
[[nodiscard]] bool names_reach_one_file(name a, name b);

// True unless two open files are known to be different: an identity that
// cannot be had counts as a match, as refusing a run loses nothing. Also
// true for one file seen through two mounts (the same inode number, size
// and time of change on two devices) and, on Linux, for a loop device and
// the file behind it.
[[nodiscard]] bool may_be_one_file(file a, file b);

// True when standard output reaches the open file `f`, or the file named.
[[nodiscard]] bool is_standard_output(file f);
[[nodiscard]] bool is_standard_output(name n);

// The input, opened for reading; no_file() when it cannot be opened.
[[nodiscard]] file open_input(name infile);

// The output, from its creation to its name. A regular output, or one that
// does not exist yet, is written as a new file beside it, in its own
// folder (the folder of a symbolic link's last target, so that the link
// stays a link), and takes its name only when it is complete and flushed
// to the disk. Until then the name holds what it held before; a run that
// ends in any way before that leaves it so. Where no new file can be made
// there, or cannot take the name, and for devices, FIFOs and pipes, the
// output is written in place; an incomplete one is then removed, or
// emptied where it cannot be removed.
class output {
  public:
    enum class created {
        ready,
        unopenable,   // the output cannot be written (a folder, a protected file, a missing folder)
        is_the_input, // one file under both names, found on the open files
        failed,       // a file could not be made ready for writing
    };
    enum class committed {
        done,
        is_the_input, // the name about to be replaced reaches the input now
        failed,
    };

    output();
    ~output(); // discards an output that was not committed
    output(const output&) = delete;
    output& operator=(const output&) = delete;

    // Opens an existing output for writing without truncating it, so that
    // nothing of it is lost before it is known not to be the input, then
    // makes the file that the rewrite writes.
    [[nodiscard]] created create(name outfile, file input);
    [[nodiscard]] bool is_standard_output() const;
    [[nodiscard]] file_buffer& buffer();
    // Flushes the file to the disk, checks once more that the name is not
    // the input's, and gives it the name.
    [[nodiscard]] committed commit();

    struct state;

  private:
    std::unique_ptr<state> state_;
};

} // namespace cli::platform
