// The one doorway to the disk library: every call of the module goes
// through vddk_call, which traces the call and its result at FuncDetail, so
// that a log with that level shows the whole conversation with the library.
// The caller logs failures with get_vmware_error_text.
#pragma once

#include "kx_log_stream.h"
#include "vixdisklib_api.h"

#include <string>
#include <type_traits>
#include <utility>

namespace vddk {

inline std::string describe_result(VixError code) {
    return std::to_string(code);
}

template <typename T>
std::string describe_result(T* pointer) {
    return pointer != nullptr ? "ok" : "null";
}

inline void trace(const char* function, const std::string& result) {
    KxLogStream(KxLogLvl::FuncDetail) << function << " -> " << result << std::endl;
}

// Runs `call` (a lambda around one library function named `function`) and
// returns what it returns.
template <typename Call>
decltype(auto) vddk_call(const char* function, Call&& call) {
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

} // namespace vddk
