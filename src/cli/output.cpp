#include "cli/output.hpp"

namespace cli {

using platform::file;
using platform::no_file;
using platform::step;

output::~output()
{
    if (how_ != way::none) {
        platform::discard();
    }
}

output::created output::create(platform::name outfile, file input, std::uint64_t size)
{
    size_ = size;
    input_ = platform::identity_of(input);
    if (!input_) {
        return created::failed;
    }
    // An output that cannot be opened fails silently, whatever the cause.
    if (platform::find_output(outfile, place_) != step::done) {
        return created::unopenable;
    }

    // The old output is open but untouched: nothing of it is lost before it
    // is known not to be the input. An identity that cannot be had counts as
    // the input's, as refusing the run loses nothing.
    const platform::existing_output& old = platform::what_stands(*place_);
    replacing_ = old.present;
    if (replacing_) {
        if (!old.identity || *old.identity == *input_) {
            return created::is_the_input;
        }
        if (!old.regular) {
            buffer_.reset(platform::take_where_it_stands(*place_));
            how_ = way::where_it_stands;
            return created::ready;
        }
    }

    // A folder that keeps every name made in it is given no temporary name.
    const platform::temporary kind =
        platform::append_only(*place_) ? platform::temporary::unnamed_only : platform::temporary::any;
    // A new file that cannot be made is a failed open, as silent as any.
    file made = no_file();
    switch (platform::make_beside(*place_, replacing_, kind, made)) {
    case step::done:
        buffer_.reset(made);
        how_ = way::beside;
        return created::ready;
    case step::refused:
        break;
    case step::failed:
        return created::unopenable;
    }

    // The folder refuses the caller a new file beside the name: only then is
    // the output written where it stands.
    if (!replacing_) {
        switch (platform::make_under_name(*place_, made)) {
        case step::done:
            buffer_.reset(made);
            how_ = way::under_name;
            return created::ready;
        case step::refused:
        case step::failed:
            return created::unopenable;
        }
    }
    return write_in_place();
}

output::created output::write_in_place()
{
    file old = no_file();
    if (platform::lock_existing(*place_, old) != step::done) {
        return created::failed;
    }
    buffer_.reset(old);
    how_ = way::in_place;
    // The space that the new bytes need is taken before an old byte is
    // touched, so that a full disk leaves the old output as it was.
    if (!platform::reserve(buffer_.handle(), size_)) {
        // Zero bytes that could not be cut off again are tried once more.
        platform::discard();
        how_ = way::none;
        return created::failed;
    }
    platform::arm_emptying(buffer_.handle());
    if (!brought_to_size(buffer_.handle())) {
        // What could not be cut off again is tried once more.
        platform::discard();
        how_ = way::none;
        return created::failed;
    }
    return created::ready;
}

// An old output written over is given its new length before a byte of it
// is overwritten: where that cannot be done (Windows will not shorten a
// file that another program has mapped into memory, nor empty it), it is
// left as it was, instead of ending as the new bytes and the old tail.
bool output::brought_to_size(file f) const
{
    if (platform::cut_to(f, size_)) {
        return true;
    }
    // Not emptied, and given back the length it had; a new file beside it
    // stays armed for removal.
    static_cast<void>(platform::keep_as_found());
    return false;
}

output::committed output::commit()
{
    if (!buffer_.flush()) {
        return committed::failed;
    }
    switch (how_) {
    case way::none:
        return committed::failed;
    case way::where_it_stands: {
        how_ = way::none;
        const bool flushed = platform::flush_device(buffer_.handle());
        return buffer_.close() && flushed ? committed::done : committed::failed;
    }
    case way::in_place:
    case way::under_name:
        return finish_in_place();
    case way::beside:
        break;
    }

    // Flushed to the disk before it takes the name, so that a crash leaves
    // the old file or the new one, never an empty or a partial one.
    if (!platform::flush_to_disk(buffer_.handle())) {
        return committed::failed;
    }
    switch (platform::carry_permissions(*place_, buffer_.handle())) {
    case step::done:
        break;
    case step::refused:
        return copy_over();
    case step::failed:
        return committed::failed;
    }
    // In a folder that keeps every name made in it, a name is never
    // replaced: the old output takes the bytes, and a new one is given its
    // name at once.
    const bool own_name = platform::append_only(*place_);
    if (own_name && replacing_) {
        return copy_over();
    }
    {
        platform::ending_held held;
        if (const auto now = platform::identity_at(*place_); now && *now == *input_) {
            return committed::is_the_input;
        }
        file made = buffer_.release();
        if (own_name) {
            how_ = way::none;
            if (platform::give_own_name(*place_, made) != step::done) {
                platform::discard();
                return committed::failed;
            }
            held.keep();
            return committed::done;
        }
        if (platform::prepare_name(*place_, made) != step::done) {
            return committed::failed;
        }
        // An ending signal that came while the file was readied stops the
        // run before the name is given: the name stays as it was, and the
        // run ends by the signal once the new file is gone.
        if (platform::ending_pending()) {
            if (made != no_file()) {
                static_cast<void>(platform::close_file(made));
            }
            return committed::failed;
        }
        switch (platform::give_name(*place_, made)) {
        case step::done:
            how_ = way::none;
            held.keep();
            return committed::done;
        case step::refused:
            buffer_.reset(made);
            break;
        case step::failed:
            return committed::failed;
        }
    }
    return copy_over();
}

// The last steps of a file written in place are held together, so that a
// signal cannot end the run with a status that says the file is as it was
// once it holds the complete new bytes.
output::committed output::finish_in_place()
{
    platform::ending_held held;
    const file f = buffer_.handle();
    // An old output written in place may have been longer.
    if (!platform::cut_to(f, size_) || !platform::flush_to_disk(f)) {
        return committed::failed;
    }
    platform::disarm();
    how_ = way::none;
    if (!buffer_.close()) {
        return committed::failed;
    }
    held.keep();
    return committed::done;
}

// The new file is complete but may not take the name (a sticky folder, an
// append-only one, a name that is a mount point, a program that holds the
// old output open), so the old output takes its bytes.
output::committed output::copy_over()
{
    // Everything that can fail comes before the old output is armed for
    // emptying: the block that carries the bytes, the lock, the space.
    char* const block = buffer_.spare_block();
    file locked = no_file();
    if (platform::lock_existing(*place_, locked) != step::done) {
        return committed::failed;
    }
    file_buffer old(locked);
    // Whatever is armed (the cut back, the emptying, the new file's name) is
    // undone while the old output is still open: nothing closed stays armed.
    const auto give_up = [this] {
        platform::discard();
        how_ = way::none;
        return committed::failed;
    };
    if (!platform::reserve(old.handle(), size_)) {
        return give_up();
    }
    platform::arm_emptying(old.handle());
    if (!brought_to_size(old.handle()) ||
        !platform::copy_whole(buffer_.handle(), old.handle(), block, file_buffer::size)) {
        return give_up();
    }
    // From here to the end as one step, as in finish_in_place().
    platform::ending_held held;
    if (!platform::cut_to(old.handle(), size_) || !platform::flush_to_disk(old.handle())) {
        return give_up();
    }
    platform::arm_emptying(no_file());
    // Nothing is left beside it: a name that the new file had goes now.
    platform::discard();
    how_ = way::none;
    if (!old.close()) {
        return committed::failed;
    }
    held.keep();
    return committed::done;
}

} // namespace cli
