// zarvik infile outfile foldername [description]
//
// Writes a copy of a calculator variable file with the folder named in its
// header replaced, and the description too when one is given.

#include "cli/args.hpp"
#include "cli/exit_status.hpp"
#include "cli/texts.hpp"
#include "varfile/varfile.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace {

// Larger than the streams' own default, so that a big file costs fewer
// system calls; fixed, so memory does not grow with the input.
constexpr std::size_t stream_buffer_size = std::size_t{64} * 1024;
std::array<char, stream_buffer_size> in_buffer;
std::array<char, stream_buffer_size> out_buffer;

// Every message goes with a non-zero status, so a message that cannot be
// written never turns a failure into a success; there is nowhere else to
// report it.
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

// An output that is a regular file and was left incomplete is removed, so no
// half-written variable file can pass for a good one. A device or anything
// else that is not a regular file is never removed.
void discard_output(std::string_view outfile)
{
    std::error_code ignored;
    const std::filesystem::path path(outfile);
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored))) {
        std::filesystem::remove(path, ignored);
    }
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

// Ends a run whose output was opened but not completed.
int abandon(std::ofstream& out, const char* outfile, varfile::outcome outcome)
{
    if (out.is_open()) {
        out.close();
    }
    discard_output(outfile);
    return fail(outcome);
}

} // namespace

int main(int argc, char* argv[])
{
    const std::span<char*> args(argv, static_cast<std::size_t>(argc));
    const auto operands = args.empty() ? args : args.subspan(1);
    if (!cli::count_is_valid(operands.size())) {
        return refuse_usage();
    }
    // The names go to the opens as the platform handed them over.
    const char* const infile = operands[0];
    const char* const outfile = operands[1];

    // Opening the output truncates it, so one file under both names would
    // lose the input before a byte of it was read: this check comes before
    // anything is opened.
    if (cli::same_file(infile, outfile)) {
        return refuse_same_file();
    }

    std::optional<varfile::description_field> description;
    if (operands.size() == cli::max_arguments) {
        description = cli::description_value(operands[3]);
    }
    const varfile::folder_field folder = cli::folder_value(operands[2]);

    // The input is opened and measured first: a run that fails on the input
    // side never creates, truncates or changes the output.
    std::ifstream in;
    in.rdbuf()->pubsetbuf(in_buffer.data(), static_cast<std::streamsize>(in_buffer.size()));
    in.open(infile, std::ios::binary);
    if (!in.is_open()) {
        return end(cli::exit_status::file_failed);
    }
    const varfile::measurement input = varfile::measure(in);
    if (input.result != varfile::outcome::done) {
        return fail(input.result);
    }

    std::ofstream out;
    out.rdbuf()->pubsetbuf(out_buffer.data(), static_cast<std::streamsize>(out_buffer.size()));
    out.open(outfile, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        return end(cli::exit_status::file_failed);
    }
    const varfile::outcome rewritten = varfile::rewrite(in, input.size, out, folder, description);
    if (rewritten != varfile::outcome::done) {
        return abandon(out, outfile, rewritten);
    }

    in.close();
    if (in.fail()) {
        return abandon(out, outfile, varfile::outcome::read_failed);
    }
    // Buffered bytes can still fail as late as the close.
    out.close();
    if (out.fail()) {
        return abandon(out, outfile, varfile::outcome::write_failed);
    }
    return end(cli::exit_status::rewritten);
}
