/*
 * Defines the fixed messages that the tool prints at the end of a run. The header must stay
 * included: its extern declarations give these const objects external linkage, which they would
 * otherwise lack.
 */
#include "cli/texts.hpp"

namespace cli::texts {

// Users and scripts compare these word for word: the leading line feed and
// the closing space belong to the text.
const std::string_view usage = "\n"
                               " Zarvik Tool\n"
                               "\n"
                               " Takes a calculator variable on the PC\n"
                               " and changes the folder it will download\n"
                               " into on the calculator.\n"
                               "\n"
                               " USAGE:\n"
                               " zarvik infile outfile foldername [description]\n"
                               " infile = Input filename\n"
                               " outfile = Output filename\n"
                               " foldername = Desired calculator folder name\n"
                               " description = Description string, up to 40 characters.\n"
                               " ";

// The usage text follows this one, and its leading line feed leaves a blank line between them.
const std::string_view same_name_error = "Error: Input and output filenames must be different.\n";
const std::string_view too_short_error = "Error: Input file is too short to be a variable file.\n";
// Also covers a failed close of the input after rewriting; an input that cannot be opened ends the
// run silently.
const std::string_view read_error = "Error: Could not read the input file.\n";
const std::string_view write_error = "Error: Could not write the output file.\n";

} // namespace cli::texts
