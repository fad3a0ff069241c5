#include "cli/tool.hpp"

#include "cli/args.hpp"
#include "cli/exit_status.hpp"
#include "cli/file_buffer.hpp"
#include "cli/output.hpp"
#include "cli/platform.hpp"
#include "cli/texts.hpp"
#include "varfile/varfile.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <istream>
#include <new>
#include <optional>
#include <ostream>
#include <string_view>

namespace {

namespace platform = cli::platform;

// How a run ends: its status, and what it says.
struct ending {
    cli::exit_status status;
    std::string_view error; // the one error line, or nothing
    bool usage = false;     // the usage text follows
    // What the two names reached before anything was opened: nothing is
    // said where standard output is one of them.
    std::optional<platform::file_identity> infile_reached{};
    std::optional<platform::file_identity> outfile_reached{};
};

ending rewritten()
{
    return {cli::exit_status::rewritten, {}};
}

ending silent_failure()
{
    return {cli::exit_status::file_failed, {}};
}

ending refused_usage()
{
    return {cli::exit_status::refused, {}, true};
}

ending refused_same_file()
{
    return {cli::exit_status::refused, cli::texts::same_name_error, true};
}

// For a rewrite that did not end with `done`.
ending failed(varfile::outcome outcome)
{
    if (outcome == varfile::outcome::too_short) {
        return {cli::exit_status::file_failed, cli::texts::too_short_error};
    }
    if (outcome == varfile::outcome::read_failed) {
        return {cli::exit_status::file_failed, cli::texts::read_error};
    }
    return {cli::exit_status::file_failed, cli::texts::write_error};
}

// What the rewrite is asked to write.
struct request {
    platform::name infile;
    platform::name outfile;
    varfile::folder_field folder;
    std::optional<varfile::description_field> description;
};

// One look at the output and the rewrite into what it found: nothing where
// a new output's name came to hold a file after the look, and the run
// looks again.
std::optional<ending> rewrite_once(cli::output& output, const request& r, cli::file_buffer& in_buffer,
                                   std::istream& in, std::uint64_t size, std::ostream& out)
{
    switch (output.create(r.outfile, in_buffer.handle(), size)) {
    case cli::output::created::ready:
        break;
    case cli::output::created::unopenable:
        return silent_failure();
    case cli::output::created::is_the_input:
        return refused_same_file();
    case cli::output::created::name_taken:
        return std::nullopt;
    case cli::output::created::failed:
        return failed(varfile::outcome::write_failed);
    }
    out.rdbuf(&output.buffer());
    const varfile::outcome result = varfile::rewrite(in, size, out, r.folder, r.description);
    if (result != varfile::outcome::done) {
        return failed(result);
    }
    if (!in_buffer.close()) {
        return failed(varfile::outcome::read_failed);
    }
    switch (output.commit()) {
    case cli::output::committed::done:
        return rewritten();
    case cli::output::committed::is_the_input:
        return refused_same_file();
    case cli::output::committed::name_taken:
        break;
    case cli::output::committed::failed:
        return failed(varfile::outcome::write_failed);
    }
    return std::nullopt;
}

// The input measured, and then written into the output, looked at a few
// times at most. It is read again only where it is still the file
// measured. The stream is made before the output, so that nothing is
// allocated once the old output may be written.
ending rewrite_into_output(const request& r, cli::file_buffer& in_buffer, std::istream& in)
{
    const varfile::measurement input = varfile::measure(in);
    if (input.result != varfile::outcome::done) {
        return failed(input.result);
    }
    std::ostream out(nullptr);
    for (int looks = 1;; ++looks) {
        cli::output output;
        if (const auto e = rewrite_once(output, r, in_buffer, in, input.size, out)) {
            return *e;
        }
        // Taken at the look, the input is still open and unread.
        if (in_buffer.is_open()) {
            if (looks == 3) {
                return silent_failure();
            }
            continue;
        }
        in_buffer.reset(platform::open_input(r.infile));
        const auto again = in_buffer.is_open() ? platform::identity_of(in_buffer.handle()) : std::nullopt;
        const auto& opened = output.input();
        if (looks == 3 || !opened || !again || !again->exactly(*opened)) {
            return failed(varfile::outcome::write_failed);
        }
        in.clear();
    }
}

// The whole run. Every file it opens is closed, and an output it did not
// complete is discarded, by the time it returns, so that nothing it says
// can land in a descriptor that standard output's closing freed for one of
// them.
ending run(const platform::arguments& args)
{
    const std::size_t count = args.count;
    // What each name reaches now, whatever the spelling, link or letter
    // case; nothing where it reaches nothing yet. Asked even of a command
    // line that is refused, so that no text lands in a named file.
    const auto in_identity = count >= 1 ? platform::identity_of(args.names[0]) : std::nullopt;
    const auto out_identity = count >= 2 ? platform::identity_of(args.names[1]) : std::nullopt;
    const auto told = [&](ending e) {
        e.infile_reached = in_identity;
        e.outfile_reached = out_identity;
        return e;
    };
    if (!cli::count_is_valid(count)) {
        return told(refused_usage());
    }
    const std::basic_string_view<platform::name_char> infile = args.names[0];
    const std::basic_string_view<platform::name_char> outfile = args.names[1];

    // Writing the output would destroy one file under both names before a
    // byte of it was read, so the names are compared before anything is
    // opened, and the open files again before the output is touched. Two
    // files that only their bytes can tell apart wait for the open files.
    if (infile == outfile || (in_identity && out_identity && *in_identity == *out_identity &&
                              !only_bytes_tell(*in_identity, *out_identity))) {
        return told(refused_same_file());
    }

    request r{args.names[0], args.names[1], varfile::folder_value(args.texts[2]), std::nullopt};
    if (count == cli::max_arguments) {
        r.description = varfile::description_value(args.texts[3]);
    }
    // The input is opened and measured first: a run that fails on the input
    // side never touches the output.
    cli::file_buffer in_buffer(platform::open_input(r.infile));
    if (!in_buffer.is_open()) {
        return silent_failure();
    }
    std::istream in(&in_buffer);
    return told(rewrite_into_output(r, in_buffer, in));
}

// Every message goes with a non-zero status, so a message that cannot be
// written never turns a failure into a success; there is nowhere else to
// report it.
void print(std::string_view text)
{
    if (!text.empty()) {
        static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
    }
}

} // namespace

namespace cli {

int run_tool(int argc, platform::name_char* argv[])
{
    platform::start_run();
    // Memory runs out only before the old output may be written, which
    // leaves it as it was: the run fails as any run that cannot write
    // does, silently, and so does one whose exception itself finds no
    // memory.
    std::set_terminate([] {
        platform::discard();
        std::_Exit(static_cast<int>(cli::exit_status::file_failed));
    });
    ending e = silent_failure();
    try {
        e = run(platform::arguments_of(argc, argv));
    } catch (const std::bad_alloc&) {
        return static_cast<int>(cli::exit_status::file_failed);
    }
    if (e.error.empty() && !e.usage) {
        return static_cast<int>(e.status);
    }
    // Nothing is said into the input or the output, where a message would
    // land in the very bytes the run is to keep or make. Told by what the
    // names reached before anything was opened, so that it holds for every
    // failure; standard output's own identity is asked only now, as only a
    // run that has something to say needs it.
    const auto standard_output = platform::standard_output_identity();
    const bool quiet = standard_output && ((e.infile_reached && *e.infile_reached == *standard_output) ||
                                           (e.outfile_reached && *e.outfile_reached == *standard_output));
    if (!quiet) {
        print(e.error);
        if (e.usage) {
            print(cli::texts::usage);
        }
    }
    return static_cast<int>(e.status);
}

} // namespace cli
