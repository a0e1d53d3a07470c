// Quoting of paths, names and values for log messages and error texts.
//
// These helpers are for text that people read. The quoting helpers escape
// only the quote character and the escape character, so a newline, "$(...)"
// or a backquote pass through unchanged: never build a shell command line
// with them. Programs are started from an argv array instead. A value from
// outside that goes into a log line passes through escaped_for_log.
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

// A value that came from outside the program (a server's answer, a name
// from vCenter, a path from the command line) as it may appear in a log
// line: every control character is shown escaped, so the value can never
// break the line or start a line of its own that the client would read.
// A line break becomes "\n", a carriage return "\r", a tab "\t", any other
// control character (and DEL) "\x" and two hexadecimal digits. Every other
// byte, a backslash or a UTF-8 sequence included, is kept as it is.
inline std::string escaped_for_log(const std::string& value)
{
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            shown += c;
            continue;
        }
        switch (c) {
        case '\n':
            shown += "\\n";
            break;
        case '\r':
            shown += "\\r";
            break;
        case '\t':
            shown += "\\t";
            break;
        default:
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0x0f];
            break;
        }
    }
    return shown;
}

} // namespace korvax

namespace korvax_common {

// 'text' with backslash escapes; the form used in error messages.
inline std::string single_quoted(const std::string& text)
{
    return korvax::as_quoted_single(text);
}

} // namespace korvax_common
