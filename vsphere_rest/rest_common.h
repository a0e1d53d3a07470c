// Helpers shared by the sources of the REST client: messages that start
// with an operation's signature text, and the exception boundary of a REST
// operation.
#pragma once

#include "kx_log_stream.h"

#include <boost/system/system_error.hpp>

#include <new>
#include <stdexcept>
#include <string>

namespace kx_rest {

inline void log_error(const char* signature, const std::string& message)
{
    KxLogStream(KxLogLvl::Error) << signature << message << std::endl;
}

inline void log_warning(const char* signature, const std::string& message)
{
    KxLogStream(KxLogLvl::Warning) << signature << message << std::endl;
}

inline void log_info(const char* signature, const std::string& message)
{
    KxLogStream(KxLogLvl::Info) << signature << message << std::endl;
}

// Runs the body of a REST operation and turns an exception into a message
// and the failure result:
//   std::bad_alloc            ": json parsing failed: " + text
//   boost::system::system_error ": boost::json: " + text (malformed body)
//   any other std::exception  ": std exception: " + text (failed transfer)
template <class Result, class Body>
Result guarded(const char* signature, Result failure, Body&& body)
{
    try {
        return body();
    } catch (const std::bad_alloc& e) {
        log_error(signature, std::string(": json parsing failed: ") + e.what());
    } catch (const boost::system::system_error& e) {
        log_error(signature, std::string(": boost::json: ") + e.what());
    } catch (const std::exception& e) {
        log_error(signature, std::string(": std exception: ") + e.what());
    }
    return failure;
}

template <class Body>
int guarded(const char* signature, Body&& body)
{
    return guarded<int>(signature, 1, std::forward<Body>(body));
}

} // namespace kx_rest
