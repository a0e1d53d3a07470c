// vCenter Server at an IPv6 address: the simulator listens on [::1]:443 and
// every peer of the module must reach it there.
#include "e2e_fixture.h"

#include "standins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::HasSubstr;

class Ipv6 : public kx_e2e::ModuleTest {
protected:
    void SetUp() override { start(kx_e2e::world_file("backup.json"), "[::1]:443"); }
};

TEST_F(Ipv6, BackupAndListingReachTheServer)
{
    // "vcenter https://[::1]": the REST requests, the thumbprint, the
    // connector ("-url" takes the host as a URL writes it) and the disk
    // library (its server name is the address itself).
    const kx_e2e::Outcome backup = run(backup_args("vm-201", "vm-201_full"));
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err << log();
    const std::string connector = kx_test::read_file(kx_test::connector_journal_file(root()));
    EXPECT_THAT(connector, HasSubstr(R"("-url", "[::1]/sdk", "-vmref", "vm-201", "-snap")"));
    EXPECT_THAT(connector, HasSubstr(R"("-url", "[::1]/sdk", "-vmref", "vm-201", "-del")"));
    EXPECT_EQ(vcenter().snapshots("vm-201"), "[]");

    // The same address written out in full without brackets, and no CA
    // file: the certificate bundle is fetched from the server first.
    kx_test::write_file(
        root() + "/etc/kx_module_vmware_vm.conf",
        "vcenter https://0:0:0:0:0:0:0:1\nlogin " + vcenter().user() + ":" + vcenter().password() + "\n", 0600);
    const kx_e2e::Outcome listing = run({"-l"});
    EXPECT_EQ(listing.status, 0) << listing.err << log();
    EXPECT_THAT(listing.out, HasSubstr("vm-201|app-01|"));
}

} // namespace
