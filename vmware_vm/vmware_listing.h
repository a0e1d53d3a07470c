// The module's listings on standard output: the labels and machines of
// "-c", "-l" and "-L", the restore parameters of "-o" and the backup
// parameters of "--show-backup-options". The client reads them there, not
// through the log; the lines the framework writes for the client during an
// operation are in the framework (kx_client_lines.h).
#pragma once

#include <ostream>
#include <string>
#include <vector>

// Writes each line followed by a line feed, then flushes; returns the
// stream written to (standard output).
std::ostream& print_listing(const std::vector<std::string>& lines);
