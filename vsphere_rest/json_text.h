// The text that the REST client stores for a value of a JSON answer.
//
// Records keep every value as text. Two forms exist:
//  - json_text: the value's JSON text as Boost.JSON writes it ("true",
//    "2048", "null", "\"web\"" ...), used for switches and numbers;
//  - json_text_form: the same text without the enclosing quotes of a
//    string, used for identifiers, names and enumeration values. The JSON
//    escapes inside a string stay as they are, so the text can be put back
//    between quotes into a request body: a name holding a double quote
//    (my "vm") is kept as my \"vm\", a backslash stays doubled, a line
//    break is kept as \n. A string without escapes keeps its exact bytes.
//    Values of other kinds lose every double-quote character (an object
//    {"a":1} gives {a:1}); numbers, switches and null are unchanged.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>

std::string json_text(const boost::json::value& value);
std::string json_text_form(const boost::json::value& value);

namespace kx_rest {

// Which of the two text forms a record field keeps.
enum class Form { Json, Unquoted };

// One member key of an answer object and the record field it fills.
template <class Record>
struct Field {
    const char* key;
    std::string Record::*field;
    Form form = Form::Unquoted;
};

// Fills the field that the member's key names; false when none does.
template <class Record, std::size_t N>
bool read_field(const boost::json::key_value_pair& member, const Field<Record> (&fields)[N], Record& record)
{
    for (const auto& f : fields) {
        if (member.key() == f.key) {
            record.*f.field = f.form == Form::Json ? json_text(member.value()) : json_text_form(member.value());
            return true;
        }
    }
    return false;
}

// Fills the fields from the members of an object, in the object's order;
// other members are skipped.
template <class Record, std::size_t N>
void read_fields(const boost::json::object& object, const Field<Record> (&fields)[N], Record& record)
{
    for (const auto& member : object) {
        read_field(member, fields, record);
    }
}

} // namespace kx_rest
