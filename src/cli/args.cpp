#include "cli/args.hpp"

#include <filesystem>
#include <system_error>

namespace cli {

bool same_file(std::string_view infile, std::string_view outfile)
{
    if (infile == outfile) {
        return true;
    }
    // Identity, not spelling, decides: no rewriting of strings can know
    // about links or about a file system that ignores letter case. A name
    // that reaches no file cannot be the input, so an error means "not the
    // same"; the open that follows reports a name that is really wrong.
    try {
        std::error_code ignored;
        return std::filesystem::equivalent(std::filesystem::path(infile), std::filesystem::path(outfile),
                                           ignored);
    } catch (const std::exception&) {
        // A name that cannot even be turned into a path is refused rather
        // than risk truncating the input.
        return true;
    }
}

} // namespace cli
