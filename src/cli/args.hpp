// The check on the command line's length.
#pragma once

#include <cstddef>

namespace cli {

// infile, outfile and foldername, then an optional description.
inline constexpr std::size_t min_arguments = 3;
inline constexpr std::size_t max_arguments = 4;

[[nodiscard]] constexpr bool count_is_valid(std::size_t count)
{
    return count >= min_arguments && count <= max_arguments;
}

} // namespace cli
