// The exception boundary of REST operations whose messages differ from the
// common ones of rest_common.h (for example " std exception: " with a
// blank in place of the colon).
#pragma once

#include "rest_common.h"

namespace kx_rest {

// Texts written after the signature for each kind of exception.
struct GuardTexts {
    const char* bad_alloc;    // out of memory while parsing
    const char* system_error; // malformed JSON body
    const char* other;        // any other std::exception, a failed transfer among them
};

// ": json parsing failed: ", ": boost::json: ", " std exception: "
inline constexpr GuardTexts kBlankStdException = {": json parsing failed: ", ": boost::json: ", " std exception: "};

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

} // namespace kx_rest
