// The layout of a variable file's header, and the rewrite that replaces its
// folder field and, when asked, its description field.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace varfile {

// The header, byte by byte: a lead-in, the folder field, the description
// field. Each field holds a name's bytes, the rest filled with zero bytes.
inline constexpr std::size_t lead_in_size = 10;
inline constexpr std::size_t folder_width = 8;
inline constexpr std::size_t description_width = 40;
inline constexpr std::size_t header_size = lead_in_size + folder_width + description_width;

inline constexpr std::size_t folder_offset = lead_in_size;
inline constexpr std::size_t description_offset = folder_offset + folder_width;

using folder_field = std::array<char, folder_width>;
using description_field = std::array<char, description_width>;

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

[[nodiscard]] constexpr folder_field folder_value(std::string_view foldername)
{
    return field_value<folder_width>(foldername);
}

[[nodiscard]] constexpr description_field description_value(std::string_view description)
{
    return field_value<description_width>(description);
}

enum class outcome {
    done,
    too_short,    // the input cannot hold a header, so nothing may be written
    read_failed,  // the input could not be read, or ended before its measured size
    write_failed, // the output refused a byte
};

struct measurement {
    outcome result;
    std::uint64_t size; // bytes read before the end of the input or the fault
};

// First pass: counts the input's bytes by reading it through, then rewinds it.
// Kept apart from the rewrite so that the caller can refuse a short or
// unreadable input before it creates or truncates the output.
[[nodiscard]] measurement measure(std::istream& in);

// Second pass: writes `size` bytes to `out`, the input's own except for the
// folder field and, when `description` holds a value, the description field.
// `in` must be at its start and `size` must come from measure(). Both streams
// stay open; a fault ends the copy at once and leaves the output incomplete.
[[nodiscard]] outcome rewrite(std::istream& in, std::uint64_t size, std::ostream& out,
                              const folder_field& folder,
                              const std::optional<description_field>& description);

} // namespace varfile
