// The one doorway to the disk library: every call of the module goes
// through VDDK_CALL, which traces the call under the library function's own
// name and its result at FuncDetail, so that a log with that level shows the
// whole conversation with the library. A failed call is logged with
// vddk::library_error.
#pragma once

#include "kx_log_stream.h"
#include "vixdisklib_api.h"

#include <string>
#include <type_traits>
#include <utility>

// Calls the library function `fn` with the arguments that follow and gives
// what it returns: VDDK_CALL(VixDiskLib_Open, connection, path, flags,
// &handle). The trace names `fn` as it is spelt here, so the name cannot
// drift from the function called.
#define VDDK_CALL(fn, ...) ::vddk::traced(#fn, [&]() { return fn(__VA_ARGS__); })

namespace vddk {

inline std::string describe_result(VixError code)
{
    return std::to_string(code);
}

template <typename T>
std::string describe_result(T* pointer)
{
    return pointer != nullptr ? "ok" : "null";
}

inline void trace(const char* function, const std::string& result)
{
    KxLogStream(KxLogLvl::FuncDetail) << function << " -> " << result << std::endl;
}

// Runs `call` (a lambda around one library function named `function`) and
// returns what it returns. Use it through VDDK_CALL.
template <typename Call>
decltype(auto) traced(const char* function, Call&& call)
{
    using Result = decltype(std::forward<Call>(call)());
    if constexpr (std::is_void_v<Result>) {
        std::forward<Call>(call)();
        trace(function, "done");
    } else {
        Result result = std::forward<Call>(call)();
        trace(function, describe_result(result));
        return result;
    }
}

// ", error: " and the library's text for `code`: the end of the message of a
// call that failed ("unable to close disk 2000, error: ...").
std::string library_error(VixError code);

} // namespace vddk
