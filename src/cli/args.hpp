// The checks on the command line and the field values formed from it.
#pragma once

#include "varfile/varfile.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace cli {

// infile, outfile and foldername, then an optional description.
inline constexpr std::size_t min_arguments = 3;
inline constexpr std::size_t max_arguments = 4;

[[nodiscard]] constexpr bool count_is_valid(std::size_t count)
{
    return count >= min_arguments && count <= max_arguments;
}

// A field value: the text's bytes up to the width, the rest zero bytes. A
// text as long as the width or longer fills it with no terminating zero; a
// longer one is cut without a word, as the field can hold no more.
template <std::size_t Width>
[[nodiscard]] constexpr std::array<char, Width> field_value(std::string_view text)
{
    std::array<char, Width> field{};
    std::copy_n(text.begin(), std::min(text.size(), Width), field.begin());
    return field;
}

[[nodiscard]] constexpr varfile::folder_field folder_value(std::string_view foldername)
{
    return field_value<varfile::folder_width>(foldername);
}

[[nodiscard]] constexpr varfile::description_field description_value(std::string_view description)
{
    return field_value<varfile::description_width>(description);
}

} // namespace cli
