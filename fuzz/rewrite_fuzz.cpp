// Drives the rewrite over in-memory streams with everything taken from the
// fuzz data, and stops at the first run that breaks what must always hold.
//
// Data: one byte of flags (bit 0: a description is given), one byte each
// for the lengths of the folder and description texts, those texts, and
// then the input file itself.

#include "varfile/varfile.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// A failed check ends in abort(), which libFuzzer treats as a crash, so the input that broke the
// rule is reported.
void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

std::string_view take(std::string_view& data, std::size_t count)
{
    const auto taken = data.substr(0, count);
    // substr() has already cut the count to what is left, and the prefix removed is that cut size:
    // asked for 10 bytes with 4 left, this takes 4 and leaves the data empty.
    data.remove_prefix(taken.size());
    return taken;
}

// The view points into the field itself, so the field must outlive it.
std::string_view bytes_of(const auto& field)
{
    return {field.data(), field.size()};
}

// The field's bytes are the text's, then zero bytes; a text longer than the
// field is cut.
bool holds_text(std::string_view field, std::string_view text)
{
    for (std::size_t i = 0; i < field.size(); ++i) {
        // With a field of 8 bytes, the text "ab" must be followed by six zero bytes, while of a
        // 10-byte text only the first 8 are compared.
        if (field[i] != (i < text.size() ? text[i] : '\0')) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): libFuzzer hands over bytes
    std::string_view data(reinterpret_cast<const char*>(raw), size);
    if (data.size() < 3) {
        return 0;
    }
    const bool has_description = (data[0] & 1) != 0;
    // A length byte of 20 asks for 4 folder bytes, as the remainder keeps this length within 0 to
    // 15 and the next within 0 to 63.
    const auto folder_length = static_cast<unsigned char>(data[1]) % 16U;
    const auto description_length = static_cast<unsigned char>(data[2]) % 64U;
    data.remove_prefix(3);
    const std::string_view folder_text = take(data, folder_length);
    const std::string_view description_text = take(data, description_length);
    const std::string input(data);

    const varfile::folder_field folder = varfile::folder_value(folder_text);
    std::optional<varfile::description_field> description;
    // The flag alone decides: a description given with no text still counts as given, and its
    // field must then be all zero bytes, not the input's own.
    if (has_description) {
        description = varfile::description_value(description_text);
    }

    std::istringstream in(input);
    std::ostringstream out;
    // The same stream goes on to rewrite() without being rewound here, so the comparisons below
    // also show that the copy began at the input's start.
    const varfile::measurement measured = varfile::measure(in);
    require(measured.size == input.size(), "the measured size is the input's length");
    if (input.size() < varfile::header_size) {
        require(measured.result == varfile::outcome::too_short, "a short input is refused");
        // Called although measure() has refused, so that the rewrite's own check of the size is
        // exercised as well.
        require(varfile::rewrite(in, measured.size, out, folder, description) == varfile::outcome::too_short,
                "the rewrite refuses a short input too");
        require(out.str().empty(), "nothing is written for a short input");
        return 0;
    }
    require(measured.result == varfile::outcome::done, "a header-sized input is measured");
    require(varfile::rewrite(in, measured.size, out, folder, description) == varfile::outcome::done,
            "the rewrite of a good input completes");

    const std::string output = out.str();
    // The views below refer to these two named strings, which live until the function returns.
    const std::string_view got(output);
    const std::string_view original(input);
    require(got.size() == original.size(), "the output is as long as the input");
    require(got.substr(0, varfile::lead_in_size) == original.substr(0, varfile::lead_in_size),
            "the lead-in is copied");
    // An input of exactly header_size bytes gives two empty tails here; a shorter one would make
    // substr() throw, but has returned above.
    require(got.substr(varfile::header_size) == original.substr(varfile::header_size), "the tail is copied");
    const std::string_view got_folder = got.substr(varfile::folder_offset, varfile::folder_width);
    const std::string_view got_description =
        got.substr(varfile::description_offset, varfile::description_width);
    require(got_folder == bytes_of(folder), "the folder field holds the formed value");
    // Compared with the raw text too, as a value formed wrongly and then copied faithfully would
    // pass the check before.
    require(holds_text(got_folder, folder_text),
            "the folder field is the folder text, cut or padded with zero bytes");
    if (description) {
        require(holds_text(got_description, description_text),
                "the description field is the description text, cut or padded with zero bytes");
    }
    require(got_description ==
                (description ? bytes_of(*description)
                             : original.substr(varfile::description_offset, varfile::description_width)),
            "the description field is the formed value or the input's own");
    return 0;
}
