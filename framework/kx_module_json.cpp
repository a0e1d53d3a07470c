// Reading the JSON texts that the client passes on the command line.
#include "kx_module_internal.h"

#include "kx_log_stream.h"
#include "kx_quoting.h"

#include <boost/json.hpp>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

// Every double-quote character goes, wherever it stands, not only the outer pair. Inner quotes
// arrive here escaped, so a backslash is left behind: the serialized text "a\"b" becomes a\b.
std::string kx_framework::without_quotes(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    return text;
}

// Numbers, booleans and null come out as their JSON text, so true gives true and null gives null.
// A string loses its surrounding quotes, but its escapes stay as serialized.
std::string kx_framework::unquoted(const boost::json::value& value)
{
    return without_quotes(boost::json::serialize(value));
}

bool kx_framework::parse_json_object(const std::string& json, const char* signature, const char* exception_prefix,
                                     boost::json::object& object, const char* syntax_prefix,
                                     const std::string& syntax_suffix)
{
    boost::json::value value;
    try {
        // The catch clauses go from the narrowest kind to the broadest, because std::exception
        // would catch the two before it. The object is assigned only after every check passes, so
        // on any failure the caller's object is left as it was.
        value = boost::json::parse(json);
    } catch (const std::bad_alloc& e) {
        KxLogStream(KxLogLvl::Error) << signature << ": json parsing failed: " << korvax::escaped_for_log(e.what())
                                     << std::endl;
        return false;
    } catch (const boost::system::system_error& e) {
        // How Boost.JSON reports a malformed text.
        const bool syntax = syntax_prefix != nullptr;
        KxLogStream(KxLogLvl::Error) << signature << (syntax ? syntax_prefix : exception_prefix)
                                     << korvax::escaped_for_log(e.what()) << (syntax ? syntax_suffix : "") << std::endl;
        return false;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << signature << exception_prefix << korvax::escaped_for_log(e.what()) << std::endl;
        return false;
    }
    if (!value.is_object()) {
        KxLogStream(KxLogLvl::Error) << signature << ": json value is not an object" << std::endl;
        return false;
    }
    // Moving out of the local value is enough, since it is not used again.
    object = std::move(value.as_object());
    return true;
}
