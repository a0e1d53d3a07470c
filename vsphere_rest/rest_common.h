// Helpers shared by the sources of the REST client: messages that start
// with an operation's signature text, and the exception boundary of a REST
// operation.
#pragma once

#include "kx_log_stream.h"
#include "kx_quoting.h"

#include <boost/system/system_error.hpp>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace kx_rest {

// The message after the signature carries answers of vCenter Server, names
// and URLs: its control characters are shown escaped, so that nothing a
// server sends can break the line or start a line of its own on standard
// output. The fixed texts of these messages hold no control characters.
inline void log_at(KxLogLvl::Level level, const char* signature, const std::string& message)
{
    KxLogStream(level) << signature << korvax::escaped_for_log(message) << std::endl;
}

inline void log_error(const char* signature, const std::string& message)
{
    log_at(KxLogLvl::Error, signature, message);
}

inline void log_warning(const char* signature, const std::string& message)
{
    log_at(KxLogLvl::Warning, signature, message);
}

inline void log_info(const char* signature, const std::string& message)
{
    log_at(KxLogLvl::Info, signature, message);
}

// Texts written after the signature for each kind of exception that ends
// a REST operation.
struct GuardTexts {
    const char* bad_alloc;    // out of memory while parsing
    const char* system_error; // malformed JSON body
    const char* other;        // any other std::exception, a failed transfer among them
};

// ": json parsing failed: ", ": boost::json: ", ": std exception: "
inline constexpr GuardTexts kCommonTexts = {": json parsing failed: ", ": boost::json: ", ": std exception: "};
// The same with " std exception: " (a blank in place of the colon).
inline constexpr GuardTexts kBlankStdException = {": json parsing failed: ", ": boost::json: ", " std exception: "};

// Runs the body of a REST operation and turns an exception into a message
// (the signature and the text of its kind) and the failure result.
template <class Result, class Body>
Result guarded_with(const char* signature, const GuardTexts& texts, Result failure, Body&& body)
{
    try {
        return body();
    } catch (const std::bad_alloc& e) {
        log_error(signature, std::string(texts.bad_alloc) + e.what());
    } catch (const boost::system::system_error& e) {
        log_error(signature, std::string(texts.system_error) + e.what());
    } catch (const std::exception& e) {
        log_error(signature, std::string(texts.other) + e.what());
    }
    return failure;
}

template <class Body>
int guarded_with(const char* signature, const GuardTexts& texts, Body&& body)
{
    return guarded_with<int>(signature, texts, 1, std::forward<Body>(body));
}

// guarded_with the common texts.
template <class Result, class Body>
Result guarded(const char* signature, Result failure, Body&& body)
{
    return guarded_with<Result>(signature, kCommonTexts, failure, std::forward<Body>(body));
}

template <class Body>
int guarded(const char* signature, Body&& body)
{
    return guarded_with<int>(signature, kCommonTexts, 1, std::forward<Body>(body));
}

} // namespace kx_rest
