// The layout of a variable file's header, and the rewrite that replaces its
// folder field and, when asked, its description field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>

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
