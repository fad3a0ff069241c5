// zarvik infile outfile foldername [description]
//
// Writes a copy of a calculator variable file with the folder named in its
// header replaced, and the description too when one is given.

#include "cli/tool.hpp"

#ifdef _WIN32
int wmain(int argc, wchar_t* argv[])
#else
int main(int argc, char* argv[])
#endif
{
    return cli::run_tool(argc, argv);
}
