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

#include <boost/json/value.hpp>

#include <string>

std::string json_text(const boost::json::value& value);
std::string json_text_form(const boost::json::value& value);
