// The whole run of the tool, from the command line to the exit status: what
// main() does, callable by a test in a process of its own.
#pragma once

#include "cli/file_io.hpp"

namespace cli {

[[nodiscard]] int run_tool(int argc, platform::name_char* argv[]);

} // namespace cli
