/*
 * Converts a Boost.JSON value into its stored text: json_text gives the serialized JSON, and
 * json_text_form strips a string's enclosing quotes or, for any other kind, every double quote.
 */
#include "json_text.h"

#include <boost/json/serialize.hpp>

#include <algorithm>

std::string json_text(const boost::json::value& value)
{
    return boost::json::serialize(value);
}

std::string json_text_form(const boost::json::value& value)
{
    std::string text = boost::json::serialize(value);
    if (value.is_string()) {
        // The serializer always writes a string between two quotes.
        return text.substr(1, text.size() - 2);
    }
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    return text;
}
