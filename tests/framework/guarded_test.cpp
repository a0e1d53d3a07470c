// The boundary of a framework operation: which message each kind of
// exception gets, and which kinds go on to the caller.
#include "kx_module_internal.h"
#include "kx_test_support.h"

#include <gtest/gtest.h>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

using kx_framework::CaughtTexts;

// Passed to guarded as the operation's signature. Every expected message begins with "Error: "
// followed by it.
const char* const kSignature = "bool Some::operation()";

[[noreturn]] void throw_filesystem_error()
{
    throw boost::filesystem::filesystem_error(
        "gone", boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory));
}

[[noreturn]] void throw_runtime_error()
{
    throw std::runtime_error("bad\nline");
}

// The expected text is taken from a thrown filesystem_error instead of being written out, because
// its what() is built by the library from "gone" and the error code.
std::string filesystem_error_text()
{
    try {
        throw_filesystem_error();
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace

TEST(GuardedTest, EachKindOfExceptionGetsTheTextOfItsKind)
{
    kx_test::TempRoot root;
    kx_test::write_file(root / "etc/kx_logger.config", "log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
    // CaughtTexts gives one prefix per kind of exception, and a null entry leaves that kind
    // uncaught. In the cases below, a third text adds a second line for a non-file-system
    // exception but not for a file-system one.
    const CaughtTexts both = {": fs: ", ": other: "};
    const CaughtTexts twice = {": fs: ", ": other: ", ": again: "};
    const CaughtTexts filesystem_only = {": fs: ", nullptr};
    const CaughtTexts other_only = {nullptr, ": other: "};
    const std::string fs_text = filesystem_error_text();
    const std::string lead = std::string("Error: ") + kSignature;
    struct Case {
        const char* name;
        CaughtTexts texts;
        std::function<void()> body;
        std::string messages; // "" and not caught: the exception goes on
        bool caught;
    };
    // With a null file-system text, a filesystem_error falls to the text for other exceptions,
    // because it derives from std::exception.
    const Case cases[] = {
        {"file system", both, throw_filesystem_error, lead + ": fs: " + fs_text + "\n", true},
        // The exception's text is shown escaped.
        {"other", both, throw_runtime_error, lead + ": other: bad\\nline\n", true},
        {"other, twice", twice, throw_runtime_error, lead + ": other: bad\\nline\n" + lead + ": again: bad\\nline\n",
         true},
        {"file system, once", twice, throw_filesystem_error, lead + ": fs: " + fs_text + "\n", true},
        {"file system only", filesystem_only, throw_filesystem_error, lead + ": fs: " + fs_text + "\n", true},
        {"other goes on", filesystem_only, throw_runtime_error, "", false},
        // A file-system error is a standard exception too.
        {"file system as other", other_only, throw_filesystem_error, lead + ": other: " + fs_text + "\n", true},
        {"no exception", both, [] {}, "", true},
    };
    for (const Case& c : cases) {
        // Standard output is captured per case, so each case compares only the messages logged
        // during its own call.
        testing::internal::CaptureStdout();
        int result = 0;
        bool went_on = false;
        try {
            // guarded returns the body's 3 when nothing is logged and the given 7 after a caught
            // exception. An exception it does not catch reaches the catch below.
            result = kx_framework::guarded(kSignature, c.texts, 7, [&c]() {
                c.body();
                return 3;
            });
        } catch (const std::exception&) {
            went_on = true;
        }
        const std::string messages = kx_test::log_messages(testing::internal::GetCapturedStdout());
        EXPECT_EQ(messages, c.messages) << c.name;
        EXPECT_EQ(went_on, !c.caught) << c.name;
        if (c.caught) {
            EXPECT_EQ(result, c.messages.empty() ? 3 : 7) << c.name;
        }
    }
}
