// Request bodies of the REST client, composed as text member by member.
//
// Records keep values in the text form of json_text.h: a string without
// its enclosing quotes but with its JSON escapes, numbers and switches as
// their JSON text. The composer puts those texts back into JSON:
//  - a string value is written between quotes. A value that already is the
//    inside of a JSON string (the stored escaped form) is kept byte for
//    byte; any other value (a name typed by a user, a path from a
//    configuration file) is JSON-escaped, so that no value can end its
//    string and add members of its own;
//  - a bare value must be a JSON number, true or false; an empty one, or
//    null (what vCenter Server answers for some members it does not set),
//    leaves its member out (an empty text would make the body invalid, and
//    vCenter Server refuses null where it expects a number or a switch);
//    anything else refuses the body with BodyValueError;
//  - objects and lists are joined element by element: a member is
//    "key": value, members and elements are separated by ", " unless the
//    caller names another separator, and brackets hold no blanks.
#pragma once

#include <stdexcept>
#include <string>

namespace kx_rest {

// A value that cannot be placed into a request body.
class BodyValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True when `text` is the inside of a JSON string: no raw control
// character, no lone quote or backslash, valid escapes and UTF-8.
bool is_json_string_content(const std::string& text);

// The inside of the JSON string for `value`: the value itself when it is
// already in that form, otherwise the value JSON-escaped.
std::string json_string_content(const std::string& value);

// `value` JSON-escaped, whatever it looks like: for values that never come
// from a stored record (guest credentials, guest program paths and
// arguments), in which a backslash is always a backslash.
std::string json_escape(const std::string& value);

// The string that `value` stands for once written into a body: the value
// with its JSON escapes resolved when it is in the stored escaped form,
// otherwise the value itself. Searches by name use it, so that they look
// for the name that a creation body would give.
std::string json_string_value(const std::string& value);

// True for a JSON number, true or false.
bool is_bare_json_value(const std::string& text);

// True for a stored value that stands for no value: empty, or the text of
// a JSON null. Such a member is left out of a body.
bool is_absent_value(const std::string& text);

class JsonObject {
public:
    // "key": "value", the value kept in its stored form or escaped
    // (json_string_content).
    JsonObject& quoted(const char* key, const std::string& value, const char* separator = ", ");
    // "key": "value", the value always escaped (json_escape).
    JsonObject& escaped(const char* key, const std::string& value, const char* separator = ", ");
    // "key": value for a number or a switch; nothing for an absent value
    // (is_absent_value).
    // Throws BodyValueError for any other value.
    JsonObject& bare(const char* key, const std::string& value, const char* separator = ", ");
    // "key": json, for an object or a list composed here.
    JsonObject& nested(const char* key, const std::string& json, const char* separator = ", ");

    // The object, in braces.
    std::string str() const;

private:
    void begin_member(const char* key, const char* separator);

    std::string members_;
    bool empty_ = true;
};

class JsonList {
public:
    // Appends one element, an object or a list composed here.
    JsonList& add(const std::string& json);
    // The list, in brackets.
    std::string str() const;

private:
    std::string elements_;
    bool empty_ = true;
};

} // namespace kx_rest
