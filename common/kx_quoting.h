// Quoting of paths, names and values for log messages and error texts.
//
// These helpers are for text that people read. They escape only the quote
// character and the escape character, so a newline, "$(...)" or a backquote
// pass through unchanged: never build a shell command line with them.
// Programs are started from an argv array instead.
#pragma once

#include <iomanip>
#include <sstream>
#include <string>

namespace korvax {

// The text as std::quoted writes it: the delimiter, the text with every
// delimiter and every escape character preceded by the escape character,
// and the delimiter again.
inline std::string make_quoted_std(const std::string& text, char delimiter, char escape)
{
    std::ostringstream out;
    out << std::quoted(text, delimiter, escape);
    return out.str();
}

// "text" with backslash escapes, unless other characters are given.
inline std::string as_quoted(const std::string& text, char delimiter = '"', char escape = '\\')
{
    return make_quoted_std(text, delimiter, escape);
}

// 'text' with backslash escapes.
inline std::string as_quoted_single(const std::string& text)
{
    return as_quoted(text, '\'', '\\');
}

} // namespace korvax

namespace korvax_common {

// 'text' with backslash escapes; the form used in error messages.
inline std::string single_quoted(const std::string& text)
{
    return korvax::as_quoted_single(text);
}

} // namespace korvax_common
