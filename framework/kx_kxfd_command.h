// A command line of the archiving program (or of a system tool) in its two
// forms: the text that the log shows, written as a shell would read it, and
// the argument vector that really runs. Values from outside the program go
// into the vector unchanged; only the displayed text shields or quotes them.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

struct KxfdCommand {
    std::string display;
    std::vector<std::string> argv;
    // The directory the program starts in.
    std::string working_directory = "/";

    // Appends `text` to the displayed line and `args` to the vector.
    void add(const std::string& text, std::initializer_list<std::string> args = {})
    {
        display += text;
        argv.insert(argv.end(), args);
    }
};
