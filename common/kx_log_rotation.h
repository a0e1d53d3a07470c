// Names of rotated log files.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <string>

namespace KxDestination {

// The suffix a rotated copy gets: "." year "-" month "-" day "H" hours "-"
// minutes "-" seconds, plain decimal numbers without leading zeros
// (".2024-5-1H9-3-7" for 09:03:07 on 1 May 2024).
std::string rotation_suffix(const boost::posix_time::ptime& time);

// The regular expression that matches the rotated copies of the log file
// named `file_name` (no directory), and nothing else.
std::string rotated_files_pattern(const std::string& file_name);

} // namespace KxDestination
