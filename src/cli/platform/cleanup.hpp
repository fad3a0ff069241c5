// Clean-up and signals: what is undone when the run ends before the output
// is whole, and the hold on the signals that would end it.
#pragma once

#include "cli/file_io.hpp"

namespace cli::platform {

// Called first of all, before any other call of the platform: installs
// what every run needs (POSIX: SIGXFSZ ignored, so that a file-size limit
// shows as an ordinary write error instead of killing the run half-way;
// Windows: the console's handler).
void start_run();

// The output written in place, from its start, is emptied if the run ends
// before disarm(); a file made by make_beside() or make_under_name() is
// removed. discard() does that now, once, and disarm() forgets it.
void arm_emptying(file f);
void disarm();
void discard();
// The old output armed for emptying, before a byte of it is overwritten,
// is kept as it was found instead: its emptying un-armed, and zero bytes
// that reserve() put after its own cut off again. False where they could
// not be cut off now; they stay armed, for discard() to try again.
[[nodiscard]] bool keep_as_found();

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
