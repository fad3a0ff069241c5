#pragma once

namespace cli {

// Every status the tool ends with. Scripts rely on these values.
enum class exit_status : int {
    rewritten = 0,   // the rewrite completed and both files closed cleanly
    file_failed = 1, // an open, read, write or close failed, or the input is too short
    refused = 2,     // the command line was refused: wrong count, or one file under both names
};

} // namespace cli
