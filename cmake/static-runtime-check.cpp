// Built and run at configure time with the build's own flags and the static
// link option: the tool is linked statically only where this runs.
#include <iostream>

int main()
{
    std::cout << "static\n";
    return std::cout.good() ? 0 : 1;
}
