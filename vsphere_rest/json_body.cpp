/*
 * Composes JSON request bodies as text and checks the values placed into them. json_escape writes
 * any string as JSON string content, and json_string_content keeps a value that already parses as
 * the inside of a JSON string while escaping anything else. json_string_value resolves those
 * escapes so a stored name can be compared with what a body would send. JsonObject and JsonList
 * append members or elements to one text buffer: an empty_ flag decides whether a separator comes
 * first, and str wraps the buffer in braces or brackets.
 */
#include "json_body.h"

#include "kx_quoting.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cctype>
#include <cstdio>

namespace kx_rest {

std::string json_escape(const std::string& value)
{
    std::string out;
    out.reserve(value.size() + 8);
    for (const char c : value) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char code[8];
                // Eight bytes hold the six characters of the escape plus the terminating nul.
                std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += code;
            } else {
                out += c;
            }
        }
    }
    return out;
}

namespace {

// Advances pos past a run of ASCII digits; true only when at least one digit was consumed.
bool skip_digits(const std::string& text, std::size_t& pos)
{
    const std::size_t start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
        ++pos;
    }
    return pos > start;
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(const std::string& text)
{
    std::size_t pos = 0;
    if (pos < text.size() && text[pos] == '-') {
        ++pos;
    }
    // A leading zero takes only itself: for "01" pos stops at 1 with no fraction or exponent, so
    // the final check 1 == 2 fails.
    if (pos < text.size() && text[pos] == '0') {
        ++pos;
    } else if (!skip_digits(text, pos)) {
        return false;
    }
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        if (!skip_digits(text, pos)) {
            return false;
        }
    }
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
            ++pos;
        }
        if (!skip_digits(text, pos)) {
            return false;
        }
    }
    // Any trailing text refuses the value; "12a" stops at 2 and returns false.
    return pos == text.size();
}

} // namespace

bool is_json_string_content(const std::string& text)
{
    boost::system::error_code ec;
    // A lone quote in text ends the wrapped string early and leaves trailing characters, so
    // parsing fails; a\"b is accepted, while a"b becomes "a"b" and is refused.
    const boost::json::value value = boost::json::parse("\"" + text + "\"", ec);
    return !ec && value.is_string();
}

std::string json_string_content(const std::string& value)
{
    // my \"vm\" is kept as it is, while a\q (an invalid escape) is written as a\\q.
    return is_json_string_content(value) ? value : json_escape(value);
}

std::string json_string_value(const std::string& value)
{
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse("\"" + value + "\"", ec);
    // When the value is not valid string content it is returned unchanged, with nothing resolved.
    if (ec || !parsed.is_string()) {
        return value;
    }
    return std::string(parsed.get_string().data(), parsed.get_string().size());
}

bool is_absent_value(const std::string& text)
{
    return text.empty() || text == "null";
}

bool is_bare_json_value(const std::string& text)
{
    return text == "true" || text == "false" || is_json_number(text);
}

void JsonObject::begin_member(const char* key, const char* separator)
{
    // The separator goes before every member except the first.
    if (!empty_) {
        members_ += separator;
    }
    empty_ = false;
    members_ += '"';
    members_ += key;
    members_ += "\": ";
}

JsonObject& JsonObject::quoted(const char* key, const std::string& value, const char* separator)
{
    return nested(key, '"' + json_string_content(value) + '"', separator);
}

JsonObject& JsonObject::escaped(const char* key, const std::string& value, const char* separator)
{
    return nested(key, '"' + json_escape(value) + '"', separator);
}

JsonObject& JsonObject::bare(const char* key, const std::string& value, const char* separator)
{
    // An absent value returns before begin_member, so neither a key nor a separator is written.
    if (is_absent_value(value)) {
        return *this;
    }
    // The check comes before begin_member, so a throw leaves the members written so far untouched.
    if (!is_bare_json_value(value)) {
        throw BodyValueError(std::string("the value of '") + key +
                             "' is not a number, true or false: " + korvax_common::single_quoted(value));
    }
    begin_member(key, separator);
    members_ += value;
    return *this;
}

JsonObject& JsonObject::nested(const char* key, const std::string& json, const char* separator)
{
    // The json text is inserted as given, without any check.
    begin_member(key, separator);
    members_ += json;
    return *this;
}

std::string JsonObject::str() const
{
    return "{" + members_ + "}";
}

JsonList& JsonList::add(const std::string& json)
{
    // Elements are always separated by ", "; unlike JsonObject, no other separator can be chosen.
    if (!empty_) {
        elements_ += ", ";
    }
    empty_ = false;
    elements_ += json;
    return *this;
}

std::string JsonList::str() const
{
    return "[" + elements_ + "]";
}

} // namespace kx_rest
