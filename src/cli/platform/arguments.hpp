// The command line as the system hands it over.
#pragma once

#include "cli/args.hpp"
#include "cli/file_io.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cli::platform {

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

} // namespace cli::platform
