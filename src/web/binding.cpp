// The page's way into the rewrite: the header layout and the field values
// of varfile.hpp, the same as the command line's, applied to a header that
// the page hands over in the module's memory. The page reads exactly
// header_size bytes before it calls, and refuses a shorter file itself, so
// nothing here can fail and nothing returns a status. The rest of the file
// never passes through the module: the rewrite changes nothing past the
// header. Plain C functions with byte pointers, so that no byte passes
// through a JavaScript string.

#include "varfile/varfile.hpp"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace {

std::string_view text(const char* bytes, std::size_t size)
{
    return size == 0 ? std::string_view() : std::string_view(bytes, size);
}

} // namespace

extern "C" {

// The sizes the page reads a header in and counts a text's bytes against.
EMSCRIPTEN_KEEPALIVE std::size_t zarvik_header_size()
{
    return varfile::header_size;
}

EMSCRIPTEN_KEEPALIVE std::size_t zarvik_folder_width()
{
    return varfile::folder_width;
}

EMSCRIPTEN_KEEPALIVE std::size_t zarvik_description_width()
{
    return varfile::description_width;
}

// Copies the folder field (folder_width bytes) and the description field
// (description_width bytes) of `header` (header_size bytes), as they stand.
EMSCRIPTEN_KEEPALIVE void zarvik_read_fields(const char* header, char* folder, char* description)
{
    std::copy_n(header + varfile::folder_offset, varfile::folder_width, folder);
    std::copy_n(header + varfile::description_offset, varfile::description_width, description);
}

// Writes to `output` (header_size bytes) the header `header` with its folder
// field made from the folder text and, unless `keep_description`, its
// description field made from the description text: each text's bytes, cut
// and padded as on the command line.
EMSCRIPTEN_KEEPALIVE void zarvik_rewrite_header(const char* header, const char* folder,
                                                std::size_t folder_size, const char* description,
                                                std::size_t description_size, int keep_description,
                                                char* output)
{
    std::copy_n(header, varfile::header_size, output);
    const varfile::folder_field new_folder = varfile::folder_value(text(folder, folder_size));
    std::copy(new_folder.begin(), new_folder.end(), output + varfile::folder_offset);
    if (keep_description == 0) {
        const varfile::description_field new_description =
            varfile::description_value(text(description, description_size));
        std::copy(new_description.begin(), new_description.end(), output + varfile::description_offset);
    }
}

} // extern "C"
