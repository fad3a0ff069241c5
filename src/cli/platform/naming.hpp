// Naming: a new file made beside the output's name, unseen until it takes
// that name whole.
#pragma once

#include "cli/file_io.hpp"
#include "cli/platform/names.hpp"

namespace cli::platform {

// A new file beside the name, seen by nobody else until it is named, with
// nothing left behind whatever ends the run before then; open to no more
// than the finished file will be. Removed by discard(). `refused` where the
// folder does not let the caller make one (POSIX: a folder that keeps every
// name made in it is given none that has a name, which could never be
// removed again).
[[nodiscard]] step create_temporary(place& p, file& made);
// The new output under its own name, where nothing can be made beside it;
// removed by discard() while it is incomplete.
[[nodiscard]] step create_output(place& p, file& made);

// Gives `made`, complete, flushed and with its permissions, the output's
// name, and closes it, its close checked before it has the name. A new
// output takes the name only if nothing holds it yet (`taken` otherwise),
// and in a folder that keeps every name made in it, a file with no name
// takes the output's own at once. `refused`, with `made` still open on the
// very same bytes and nothing named, where the name cannot be replaced (a
// sticky folder, a mount point, another file system, a program that holds
// the old output open): the caller then copies the bytes over the old
// output. `failed` leaves nothing named and `made` closed.
[[nodiscard]] step rename_temporary(place& p, file& made);

} // namespace cli::platform
