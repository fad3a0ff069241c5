// The page's way into the rewrite: the same measure() and rewrite() as the
// command line, over the header that the page hands over in the module's
// memory. Plain C functions with byte pointers, so that no byte passes
// through a JavaScript string.

#include "varfile/varfile.hpp"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// What the page is told; it owns the words shown for each.
enum class web_status : int {
    rewritten = 0,
    too_short = 1,
    read_failed = 2,
    write_failed = 3,
};

web_status status_of(varfile::outcome outcome)
{
    switch (outcome) {
    case varfile::outcome::done:
        return web_status::rewritten;
    case varfile::outcome::too_short:
        return web_status::too_short;
    case varfile::outcome::read_failed:
        return web_status::read_failed;
    case varfile::outcome::write_failed:
        break;
    }
    return web_status::write_failed;
}

std::string_view text(const char* bytes, std::size_t size)
{
    return size == 0 ? std::string_view() : std::string_view(bytes, size);
}

} // namespace

extern "C" {

// The widths the page counts a text's bytes against.
EMSCRIPTEN_KEEPALIVE std::size_t zarvik_folder_width()
{
    return varfile::folder_width;
}

EMSCRIPTEN_KEEPALIVE std::size_t zarvik_description_width()
{
    return varfile::description_width;
}

// Copies the input's folder and description fields, as they stand, to
// `folder` (folder_width bytes) and `description` (description_width
// bytes). Too short when the input cannot hold a header.
EMSCRIPTEN_KEEPALIVE int zarvik_read_fields(const char* input, std::size_t size, char* folder,
                                            char* description)
{
    if (size < varfile::header_size) {
        return static_cast<int>(web_status::too_short);
    }
    std::copy_n(input + varfile::folder_offset, varfile::folder_width, folder);
    std::copy_n(input + varfile::description_offset, varfile::description_width, description);
    return static_cast<int>(web_status::rewritten);
}

EMSCRIPTEN_KEEPALIVE std::size_t zarvik_header_size()
{
    return varfile::header_size;
}

// Writes to `output` the rewritten header of a file whose first
// header_size bytes are `header`: the rewrite changes nothing past it, so
// the page joins this to the rest of the file as it stands, and no byte of
// a large file passes through the module. The folder and description are
// the texts' bytes, cut and padded as on the command line;
// `keep_description` keeps the input's own.
EMSCRIPTEN_KEEPALIVE int zarvik_rewrite_header(const char* header, std::size_t size, const char* folder,
                                               std::size_t folder_size, const char* description,
                                               std::size_t description_size, int keep_description,
                                               char* output)
{
    if (size != varfile::header_size) {
        return static_cast<int>(web_status::too_short);
    }
    std::istringstream in(std::string(header, size));
    const varfile::measurement measured = varfile::measure(in);
    if (measured.result != varfile::outcome::done) {
        return static_cast<int>(status_of(measured.result));
    }
    std::optional<varfile::description_field> new_description;
    if (keep_description == 0) {
        new_description = varfile::description_value(text(description, description_size));
    }
    std::ostringstream out;
    const varfile::outcome rewritten = varfile::rewrite(
        in, measured.size, out, varfile::folder_value(text(folder, folder_size)), new_description);
    if (rewritten != varfile::outcome::done) {
        return static_cast<int>(status_of(rewritten));
    }
    const std::string bytes = out.str();
    if (bytes.size() != size) {
        return static_cast<int>(web_status::write_failed);
    }
    std::copy(bytes.begin(), bytes.end(), output);
    return static_cast<int>(web_status::rewritten);
}

} // extern "C"
