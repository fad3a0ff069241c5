// Clean-up and signals: what is undone when the run ends before the output
// is whole, and the hold on the signals that would end it.
#pragma once

#include "cli/file_io.hpp"

#include <cstdint>

namespace cli::platform {

// Called first of all, before any other call of the platform: installs
// what every run needs (POSIX: SIGXFSZ ignored, so that a file-size limit
// shows as an ordinary write error instead of killing the run half-way;
// Windows: the console's handler).
void start_run();

// The old output, written in place or copied over: until a byte of it is
// overwritten, an end of the run cuts it back to the `length` it had, which
// undoes the zero bytes that reserve() may have put after its own; from
// arm_emptying() on, it is emptied instead, as it is then neither the old
// file nor the new one. A new file made beside the name is removed.
// discard() undoes what is armed now, once; disarm() forgets it.
void arm_cut_back(file f, std::uint64_t length);
void arm_emptying(file f);
void disarm();
void discard();
// The file written over (the old output, or one that the open made at the
// end of a link) holds the complete new bytes: it is forgotten, and only a
// new file made beside it is removed.
void keep_written_over();

// Whether a signal or event that would end the run has come while they
// were held: the caller then gives no name, so that the run ends with the
// name as it was.
[[nodiscard]] bool ending_pending();

// Holds every signal or event that would end the run, from now until the
// guard ends, so that the steps that give the name are never cut in half.
// The one guard of the hold: guards nest.
class ending_held {
  public:
    ending_held();
    ~ending_held();
    ending_held(const ending_held&) = delete;
    ending_held& operator=(const ending_held&) = delete;

    // Holds them to the end of the run: once the name is given, the run
    // ends with 0, and a signal that came too late to stop it is not let
    // turn that into a status that says the name is as it was.
    void keep() { kept_ = true; }

  private:
    bool kept_ = false;
};

} // namespace cli::platform
