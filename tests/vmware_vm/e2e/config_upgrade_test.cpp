// The configuration upgrade "-u old:new:update" of the module program, as
// the installer runs it, with the module's own hooks: "vcenter" and "login"
// are mandatory, every other key optional, and a switch that the old file
// wrote without a value was on.
#include "module_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kx_vm_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ConfigUpgrade : public ModuleProgramTest {};

TEST_F(ConfigUpgrade, TheModuleDecidesWhatIsMandatoryAndHowOldSwitchesAreRead)
{
    const std::string old_file = work_ / "old.conf";
    const std::string new_file = work_ / "new.conf";
    const std::string update_file = work_ / "update.conf";
    kx_test::write_file(old_file, "vcenter https://vc.corp.local\n"
                                  "curl_verbose\n"
                                  "ignore_access_errors no\n"
                                  "workers 4\n"
                                  "obsolete 1\n");
    kx_test::write_file(new_file,
                        "# vCenter Server\n"
                        "vcenter https://vcenter.example.com\n"
                        "login\n"
                        "curl_verbose no\n"
                        "ignore_access_errors no\n"
                        "workers 2\n"
                        "timeout 30\n",
                        0600);
    kx_test::write_file(update_file, "workers 6\n");

    const Outcome outcome = run({"-u", old_file + ":" + new_file + ":" + update_file});
    EXPECT_EQ(0, outcome.status) << outcome.err;
    EXPECT_EQ("# Description variables\n"
              "# vCenter Server\n"
              "#vcenter https://vcenter.example.com\n"
              "#login \n"
              "#curl_verbose no\n"
              "#ignore_access_errors no\n"
              "#workers 2\n"
              "#timeout 30\n"
              "#\n"
              "# Variables value\n"
              "vcenter https://vc.corp.local\n"
              "login \n"
              "curl_verbose yes\n"
              "ignore_access_errors no\n"
              "workers 6\n",
              kx_test::read_file(new_file));
    EXPECT_THAT(log(), HasSubstr("Warning: Variable 'login' is mandatory and has no value. Module cannot be used\n"));
    EXPECT_THAT(log(), Not(HasSubstr("Variable 'timeout'")));
    EXPECT_THAT(outcome.out, HasSubstr("Info: The module is installed\n"));
}

} // namespace
} // namespace kx_vm_test
