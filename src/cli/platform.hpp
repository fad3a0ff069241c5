// What the run needs of the operating system beyond the standard streams:
// opening by the names as typed, telling whether two names or two open
// files are one file, and removing an incomplete output even when the run
// is interrupted. Each system's answer lives in one file of its own.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace cli::platform {

#ifdef _WIN32
using name_char = wchar_t; // Windows names reach the system exactly as typed only as UTF-16
#else
using name_char = char;
#endif
using name = const name_char*;

// Called first of all. Where the system has SIGXFSZ it is ignored, so that a
// file-size limit shows as an ordinary write error, with the incomplete
// output removed, instead of killing the run half-way.
void start_run();

// The input's and the output's names as the system spells them. On Windows
// they come from the wide command line, as the narrow arguments have lost
// every character outside the code page; nothing when the two lists
// disagree.
struct file_names {
    std::basic_string<name_char> infile;
    std::basic_string<name_char> outfile;
};
[[nodiscard]] std::optional<file_names> names_of(std::span<char* const> operands);

// True when both names reach one existing file of any kind, whatever the
// spelling, link or letter case.
[[nodiscard]] bool same_file(name a, name b);

// The input, opened for reading; -1 when it cannot be opened.
[[nodiscard]] int open_input(name infile);

// The output, opened for writing without truncating it, so that nothing of
// it is lost before it is known not to be the input; -1 when it cannot be
// opened. A file that the open creates is this run's own at once: an
// interruption or discard_output() removes it.
[[nodiscard]] int open_output(name outfile);

// True when two open descriptors reach one file.
[[nodiscard]] bool same_file(int a, int b);

// Empties an existing output that is a regular file and makes it this run's
// own, to be removed if the run does not complete. A device or a pipe is
// neither truncated nor ever removed. False when the truncation failed.
[[nodiscard]] bool claim_output(int fd, name outfile);

// While one lives, an interruption waits, so that creating or truncating
// the output and claiming it, or closing it and keeping it, are one step
// that no interruption splits. They may nest.
class interruptions_held {
  public:
    interruptions_held();
    ~interruptions_held();
    interruptions_held(const interruptions_held&) = delete;
    interruptions_held& operator=(const interruptions_held&) = delete;
};

// The output is complete and closed: it is no longer removed.
void keep_output();

// Removes the claimed output, if it is still the file this run opened under
// the name decided when it was claimed, and forgets it.
void discard_output();

} // namespace cli::platform
