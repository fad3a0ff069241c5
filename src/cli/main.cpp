// zarvik infile outfile foldername [description]
//
// Writes a copy of a calculator variable file with the folder named in its
// header replaced, and the description too when one is given.

#include "cli/args.hpp"
#include "cli/exit_status.hpp"
#include "cli/platform.hpp"
#include "cli/texts.hpp"
#include "varfile/varfile.hpp"

#include <ext/stdio_filebuf.h>

#include <cstdio>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

namespace {

// Larger than the streams' own default, so that a big file costs fewer
// system calls; fixed, so memory does not grow with the input.
constexpr std::size_t stream_buffer_size = std::size_t{256} * 1024;

// A standard file buffer over a descriptor that the platform opened, since
// only a descriptor shows which file it reached. It closes the descriptor.
using file_buffer = __gnu_cxx::stdio_filebuf<char>;

// Every message goes with a non-zero status, so a message that cannot be
// written never turns a failure into a success; there is nowhere else to
// report it. Messages are written only once both files are closed, as
// standard output may have been closed by the caller and its descriptor
// reused for one of them.
void say(std::string_view text)
{
    static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
}

int end(cli::exit_status status)
{
    return static_cast<int>(status);
}

int refuse_usage()
{
    say(cli::texts::usage);
    return end(cli::exit_status::refused);
}

int refuse_same_file()
{
    say(cli::texts::same_name_error);
    return refuse_usage();
}

int fail(varfile::outcome outcome)
{
    switch (outcome) {
    case varfile::outcome::too_short:
        say(cli::texts::too_short_error);
        break;
    case varfile::outcome::read_failed:
        say(cli::texts::read_error);
        break;
    case varfile::outcome::write_failed:
    case varfile::outcome::done:
        say(cli::texts::write_error);
        break;
    }
    return end(cli::exit_status::file_failed);
}

// Ends a run whose output was opened but not completed. A regular file left
// incomplete is removed, so no half-written variable file can pass for a
// good one.
void close_both(file_buffer& in, file_buffer& out)
{
    // Removed before it is closed, as some systems remove an open file
    // only through the handle that opened it.
    cli::platform::discard_output();
    static_cast<void>(out.close());
    static_cast<void>(in.close());
}

int abandon(file_buffer& in, file_buffer& out, varfile::outcome outcome)
{
    close_both(in, out);
    return fail(outcome);
}

} // namespace

int main(int argc, char* argv[])
{
    cli::platform::start_run();

    const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
    const auto operands = args.empty() ? args : args.subspan(1);
    if (!cli::count_is_valid(operands.size())) {
        return refuse_usage();
    }
    const std::optional<cli::platform::file_names> names = cli::platform::names_of(operands);
    if (!names) {
        return end(cli::exit_status::file_failed);
    }
    const cli::platform::name infile = names->infile.c_str();
    const cli::platform::name outfile = names->outfile.c_str();

    // Opening the output would destroy one file under both names before a
    // byte of it was read, so the names are compared before anything is
    // opened, and the open files again before the output is truncated.
    if (names->infile == names->outfile || cli::platform::same_file(infile, outfile)) {
        return refuse_same_file();
    }

    std::optional<varfile::description_field> description;
    if (operands.size() == cli::max_arguments) {
        description = cli::description_value(operands[3]);
    }
    const varfile::folder_field folder = cli::folder_value(operands[2]);

    // The input is opened and measured first: a run that fails on the input
    // side never creates, truncates or changes the output.
    const int in_fd = cli::platform::open_input(infile);
    if (in_fd < 0) {
        return end(cli::exit_status::file_failed);
    }
    file_buffer in_buffer(in_fd, std::ios::in | std::ios::binary, stream_buffer_size);
    std::istream in(&in_buffer);
    const varfile::measurement input = varfile::measure(in);
    if (input.result != varfile::outcome::done) {
        static_cast<void>(in_buffer.close());
        return fail(input.result);
    }

    const int out_fd = cli::platform::open_output(outfile);
    if (out_fd < 0) {
        static_cast<void>(in_buffer.close());
        return end(cli::exit_status::file_failed);
    }
    file_buffer out_buffer(out_fd, std::ios::out | std::ios::binary, stream_buffer_size);
    // A link made while the input was measured, or a descriptor of the
    // input reached through a name, shows only now.
    if (cli::platform::same_file(in_fd, out_fd)) {
        close_both(in_buffer, out_buffer);
        return refuse_same_file();
    }
    if (!cli::platform::claim_output(out_fd, outfile)) {
        return abandon(in_buffer, out_buffer, varfile::outcome::write_failed);
    }

    std::ostream out(&out_buffer);
    const varfile::outcome rewritten = varfile::rewrite(in, input.size, out, folder, description);
    if (rewritten != varfile::outcome::done) {
        return abandon(in_buffer, out_buffer, rewritten);
    }
    if (in_buffer.close() == nullptr) {
        return abandon(in_buffer, out_buffer, varfile::outcome::read_failed);
    }
    {
        // Buffered bytes can still fail as late as the close.
        const cli::platform::interruptions_held held;
        if (out_buffer.close() == nullptr) {
            return abandon(in_buffer, out_buffer, varfile::outcome::write_failed);
        }
        cli::platform::keep_output();
    }
    return end(cli::exit_status::rewritten);
}
