// The one writer of the module's listings; see the header.
#include "vmware_listing.h"

#include <iostream>

std::ostream& print_listing(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        std::cout << line << '\n';
    }
    return std::cout << std::flush;
}
