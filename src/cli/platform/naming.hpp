// Naming: a new file made beside the output's name, unseen until it takes
// that name whole.
#pragma once

#include "cli/file_io.hpp"
#include "cli/platform/names.hpp"

namespace cli::platform {

// Which new files a folder may be given.
enum class temporary {
    any,          // one with no name, or under a temporary name
    unnamed_only, // no temporary name, which could never be removed again (an append-only folder)
};

// A new file beside the name, seen by nobody else until it is named, with
// nothing left behind whatever ends the run before then. `replacing` says
// whether an existing output is to be replaced. Removed by discard().
// `refused` where the folder does not let the caller make one.
[[nodiscard]] step create_temporary(place& p, bool replacing, temporary kind, file& made);
// The new output under its own name, where nothing can be made beside it;
// removed by discard() while it is incomplete.
[[nodiscard]] step create_output(place& p, file& made);

// Readies `made`, complete, flushed and with its permissions, to take the
// name. Where a name is given by a path (POSIX), a file with no name is
// given a temporary one, and the file is closed, its close checked, before
// it has the name; `made` then holds a second descriptor of the very same
// bytes where an existing output is being replaced, for a copy over it,
// and no_file() otherwise. Where the name is given through the open file
// (Windows) there is nothing to do. `failed` leaves nothing named and
// `made` closed.
[[nodiscard]] step link_temporary(place& p, file& made);
// Gives the readied file the name, and closes `made`. `refused`, with
// `made` open and nothing named, where the name cannot be replaced: the
// caller then copies the bytes over the existing output.
[[nodiscard]] step rename_temporary(place& p, file& made);
// A new output made with no name takes the name itself, which must hold
// nothing yet: for a folder that keeps every name made in it. Closes `made`.
[[nodiscard]] step link_output(place& p, file& made);

} // namespace cli::platform
