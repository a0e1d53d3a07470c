#include "kx_log_stream.h"

#include "kx_test_support.h"

#include <gtest/gtest.h>

TEST(LogStream, ErrorMessageCompiles)
{
    kx_test::TempRoot root;
    testing::internal::CaptureStdout();
    KxLogStream(KxLogLvl::Info) << "text " << 42 << std::endl;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("] Info: text 42\n"), std::string::npos) << out;
}
