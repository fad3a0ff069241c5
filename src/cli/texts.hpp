// Every text the tool prints. Only main prints them, and only to standard
// output.
#pragma once

#include <string_view>

namespace cli::texts {

extern const std::string_view usage;
extern const std::string_view same_name_error;
extern const std::string_view too_short_error;
extern const std::string_view read_error;
extern const std::string_view write_error;

} // namespace cli::texts
