// Permissions: what the complete new file is given before it takes the name.
#pragma once

#include "cli/file_io.hpp"
#include "cli/platform/names.hpp"

namespace cli::platform {

// The old output's permissions (mode, owner and group, access control
// list, attributes) or, for a new output, what the folder and the caller's
// defaults give a new file. The set-user-id and set-group-id bits stay only
// where the system would leave them after a write by this caller.
// `refused` where the old output's owner or group cannot be given to the
// new file: the caller then copies the bytes over the old output, which
// keeps its own, as `cp` does.
[[nodiscard]] step carry_permissions(place& p, file made);

} // namespace cli::platform
