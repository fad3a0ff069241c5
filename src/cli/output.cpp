#include "cli/output.hpp"

namespace cli {

using platform::file;
using platform::no_file;
using platform::step;

namespace {

// A file written over is closed last of all: its close is checked first on
// a second descriptor of it, which reports what the last close would (on
// NFS, the data that never reached the server), while a failure there can
// still empty the file.
bool closes(file f)
{
    const file copy = platform::duplicate(f);
    return copy != no_file() && platform::close_file(copy);
}

// Copies all of `from`, from its start, over `to` from its position,
// through the caller's block: nothing is allocated. The old file counts as
// overwritten, and is emptied if the run ends, only from its first new byte,
// written once `before` is proved.
bool copy_from_start(file from, file to, char* block, const platform::proof& before)
{
    if (!platform::seek_to(from, 0)) {
        return false;
    }
    for (bool first = true;; first = false) {
        const std::ptrdiff_t got = platform::read_some(from, block, file_buffer::size);
        if (got <= 0) {
            return got == 0;
        }
        const auto size = static_cast<std::size_t>(got);
        if (!(first ? platform::write_over(to, block, size, before) : platform::write_all(to, block, size))) {
            return false;
        }
    }
}

} // namespace

// The proof that the name still reaches the file about to be written over,
// made with every ending held just before its first byte.
platform::proof output::still_named() const
{
    return {[](const void* self, file f) {
                return platform::still_named(*static_cast<const output*>(self)->place_, f);
            },
            this};
}

output::~output()
{
    platform::discard();
}

// Whatever is armed is undone while the files it names are still open.
output::committed output::failed()
{
    platform::discard();
    return committed::failed;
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
    // is known not to be the input.
    const platform::existing_output& old = platform::existing(*place_);
    replacing_ = old.present;
    old_ = old.identity;
    if (replacing_) {
        if (is_the_input(old, input)) {
            return created::is_the_input;
        }
        if (!old.regular) {
            buffer_.reset(platform::take_device(*place_));
            how_ = way::where_it_stands;
            return created::ready;
        }
    }
    return create_file(old);
}

// The file that the rewrite writes: a temporary beside the name; where the
// folder refuses the caller one, a new output under its own name, or else
// the old output itself.
output::created output::create_file(const platform::existing_output& old)
{
    // A file that the open made through a link, in a folder that keeps every
    // name made in it, can be neither removed nor replaced: it is written.
    if (old.made && old.keeps_names) {
        return write_in_place();
    }
    // A new file that cannot be made is a failed open, as silent as any.
    file made = no_file();
    switch (platform::create_temporary(*place_, made)) {
    case step::done:
        buffer_.reset(made);
        how_ = way::temporary;
        return created::ready;
    case step::refused:
        break;
    case step::taken:
    case step::failed:
        return created::unopenable;
    }

    // The folder refuses the caller a new file beside the name: only then is
    // the output written where it stands.
    if (!replacing_ && !old.made) {
        switch (platform::create_output(*place_, made)) {
        case step::done:
            buffer_.reset(made);
            how_ = way::under_name;
            return created::ready;
        case step::taken:
            return created::name_taken;
        case step::refused:
        case step::failed:
            break;
        }
        return created::unopenable;
    }
    return write_in_place();
}

// An identity that cannot be had counts as the input's, as refusing the run
// loses nothing; where only the bytes can tell two files apart, they must.
bool output::is_the_input(const platform::existing_output& old, file input)
{
    if (!old.identity || !(*old.identity == *input_)) {
        return old.identity == std::nullopt;
    }
    return !only_bytes_tell(*old.identity, *input_) ||
           !platform::bytes_differ(*place_, input, buffer_.spare_block(), file_buffer::size);
}

// The old output, locked for this run: another run of the tool waits its
// turn, however long the first holds it; another program's lock, which may
// be held for ever, is waited for about two seconds at most, and the run
// then fails with the old output as it was.
bool output::lock_old(file& f)
{
    for (int tries = 0; tries < 100;) {
        bool by_a_run = false;
        switch (platform::lock_existing(*place_, f, by_a_run)) {
        case step::done:
            return true;
        case step::taken:
            tries += by_a_run ? 0 : 1;
            break;
        case step::refused:
        case step::failed:
            return false;
        }
        platform::pause();
    }
    return false;
}

output::created output::write_in_place()
{
    file old = no_file();
    if (!lock_old(old)) {
        return created::failed;
    }
    buffer_.reset(old);
    how_ = way::in_place;
    if (!ready_to_write_over(old)) {
        static_cast<void>(failed());
        return created::failed;
    }
    buffer_.writes_over(still_named());
    return created::ready;
}

// The old output, about to be written over: until its first byte is, any
// end of the run cuts it back to the length it had, and the space that the
// new bytes need is taken first, so that a full disk leaves it as it was.
// It is shown first to be what the name reaches, as a reservation may
// write zero bytes after its own: none go into a file that another took
// the name from.
bool output::ready_to_write_over(file f) const
{
    const auto length = platform::still_named(*place_, f) ? platform::length_of(f) : std::nullopt;
    if (!length) {
        return false;
    }
    platform::arm_cut_back(f, *length);
    return platform::reserve(f, *length, size_);
}

output::committed output::commit()
{
    if (!buffer_.flush()) {
        return failed();
    }
    switch (how_) {
    case way::where_it_stands: {
        const bool flushed = platform::flush_device(buffer_.handle());
        return buffer_.close() && flushed ? committed::done : committed::failed;
    }
    case way::in_place:
    case way::under_name:
        return finish_in_place();
    case way::temporary:
        break;
    }
    // Flushed to the disk before it takes the name, so that a crash leaves
    // the old file or the new one, never an empty or a partial one.
    if (!platform::flush_to_disk(buffer_.handle())) {
        return failed();
    }
    switch (platform::carry_permissions(*place_, buffer_.handle())) {
    case step::done:
        break;
    case step::refused:
        return copy_over();
    case step::taken:
    case step::failed:
        return failed();
    }
    // In a folder that keeps every name made in it, a name is never
    // replaced: the old output takes the bytes.
    if (platform::existing(*place_).keeps_names && replacing_) {
        return copy_over();
    }
    return commit_temporary();
}

// The last steps of a file written where it stands are held together, so
// that a signal cannot end the run with a status that says the file is as
// it was once it holds the complete new bytes.
output::committed output::finish_in_place()
{
    platform::ending_held held;
    const file f = buffer_.handle();
    // An old output written in place may have been longer; and its bytes
    // count only where the name still reaches it.
    if (!platform::cut_to(f, size_) || !platform::flush_to_disk(f) || !platform::still_named(*place_, f) ||
        !closes(f)) {
        return failed();
    }
    platform::disarm();
    static_cast<void>(buffer_.close()); // its close was checked
    held.keep();
    return committed::done;
}

output::committed output::commit_temporary()
{
    {
        platform::ending_held held;
        // The name may have come to reach the input since the look; a new
        // output never replaces what has come to hold its name, so only a
        // name that is to be replaced is asked.
        const bool replaces = replacing_ || platform::existing(*place_).made;
        if (const auto now = replaces ? platform::identity_at(*place_) : std::nullopt;
            now && !(old_ && now->exactly(*old_)) && *now == *input_) {
            return committed::is_the_input;
        }
        file made = buffer_.release();
        switch (platform::rename_temporary(*place_, made)) {
        case step::done:
            held.keep();
            return committed::done;
        case step::refused:
            buffer_.reset(made);
            break;
        case step::taken:
            platform::discard();
            return committed::name_taken;
        case step::failed:
            return failed();
        }
    }
    return copy_over();
}

// The new file is complete but may not take the name (a sticky folder, an
// append-only one, a name that is a mount point, a program that holds the
// old output open, an owner that cannot be carried), so the old output
// takes its bytes, once it is shown to be what the name still reaches.
output::committed output::copy_over()
{
    char* const block = buffer_.spare_block();
    file locked = no_file();
    if (!lock_old(locked)) {
        return failed();
    }
    file_buffer old(locked);
    // Proved again to be what the name reaches just before its first byte
    // is written.
    if (!ready_to_write_over(locked) || !copy_from_start(buffer_.handle(), locked, block, still_named())) {
        return failed();
    }
    // From here to the end as one step, as in finish_in_place().
    platform::ending_held held;
    if (!platform::cut_to(locked, size_) || !platform::flush_to_disk(locked) ||
        !platform::still_named(*place_, locked) || !closes(locked)) {
        return failed();
    }
    // Nothing is left beside it: a name that the new file had goes now.
    platform::keep_written_over();
    static_cast<void>(old.close()); // its close was checked
    held.keep();
    return committed::done;
}

} // namespace cli
