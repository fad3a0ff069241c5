// The output, from its creation to its name: the one place that decides in
// which order its steps are taken, which way it is written, and what a
// failure leaves. The steps themselves are the system's (platform.hpp).
#pragma once

#include "cli/file_buffer.hpp"
#include "cli/platform.hpp"

#include <cstdint>
#include <optional>

namespace cli {

// One look at the name decides, and every later step proves what it relies
// on or fails. A regular output, or one that does not exist yet, is written
// as a temporary beside it, in its folder (the folder of a symbolic link's
// target, so that the link stays a link), and takes its name by a rename
// only when it is complete and flushed to the disk; a new output takes it
// only if nothing holds the name by then. Until then the name holds what
// it held before, however the run ends. Devices, FIFOs and pipes are
// written where they stand. Where the folder refuses the caller a new file,
// the old output is written in place; where the temporary may not take the
// name, it is copied over the old one once it is complete. Either way the
// old output keeps its bytes and its length until the first of them is
// overwritten, and is emptied if the run fails after that.
class output {
  public:
    enum class created {
        ready,
        unopenable,   // nothing may be written under the name (a folder, a protected file, a missing folder)
        is_the_input, // one file under both names, found on the open files
        name_taken,   // a new output's name came to hold a file: the run looks again
        failed,       // no file could be made ready for writing
    };
    enum class committed {
        done,         // the name holds the complete new file
        is_the_input, // the name about to be replaced reaches the input now
        name_taken,   // a new output's name came to hold a file: the run looks again
        failed,       // the name holds what it held before (an emptied file, where written over)
    };

    output() = default;
    ~output(); // discards an output that was not committed
    output(const output&) = delete;
    output& operator=(const output&) = delete;

    // `size` is the number of bytes that the rewrite will write.
    [[nodiscard]] created create(platform::name outfile, platform::file input, std::uint64_t size);
    [[nodiscard]] file_buffer& buffer() { return buffer_; }
    [[nodiscard]] committed commit();
    // The input's identity, as create() found it.
    [[nodiscard]] const std::optional<platform::file_identity>& input() const { return input_; }

  private:
    enum class way {
        where_it_stands, // a device, a FIFO or a pipe
        in_place,        // the old output itself
        under_name,      // a new output made under its own name
        temporary,       // a new file beside the name, which it takes at the end
    };

    [[nodiscard]] bool is_the_input(const platform::existing_output& old, platform::file input);
    [[nodiscard]] created create_file(const platform::existing_output& old);
    [[nodiscard]] bool lock_old(platform::file& f);
    [[nodiscard]] created write_in_place();
    [[nodiscard]] bool ready_to_write_over(platform::file f) const;
    [[nodiscard]] committed finish_in_place();
    [[nodiscard]] committed commit_temporary();
    [[nodiscard]] committed copy_over();
    [[nodiscard]] committed failed();
    [[nodiscard]] platform::proof still_named() const;

    way how_ = way::temporary; // set by create() before any use
    bool replacing_ = false;
    std::uint64_t size_ = 0;
    std::optional<platform::file_identity> input_;
    std::optional<platform::file_identity> old_;
    platform::place_ptr place_;
    file_buffer buffer_;
};

} // namespace cli
