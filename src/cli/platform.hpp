// What the run needs of the operating system beyond the stream buffer, by
// concern: name resolution, identity, naming, permissions, clean-up and
// signals, and descriptor I/O (file_io.hpp). Every decision about the order
// of the steps, the fallbacks and the status lives in output.cpp; each
// system answers the calls in one body per concern (platform/*_posix.cpp,
// and Windows' own), with the same meanings.
#pragma once

#include "cli/file_io.hpp"
#include "cli/platform/arguments.hpp"
#include "cli/platform/cleanup.hpp"
#include "cli/platform/identity.hpp"
#include "cli/platform/names.hpp"
#include "cli/platform/naming.hpp"
#include "cli/platform/permissions.hpp"
