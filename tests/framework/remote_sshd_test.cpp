// A backup through a real remote host: sshd in a network namespace of its
// own, reached over a veth pair from the private network namespace of the
// test module's program, and in a mount namespace of its own where a
// separate tree stands at the installation root and the operation
// directory. The program runs as the backup client runs it.
#include "framework_fixture.h"
#include "kx_run.h"
#include "standins.h"

#include <gmock/gmock.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <string>
#include <vector>

using kx_fw_test::FrameworkTest;
using ::testing::HasSubstr;

namespace {

namespace fs = boost::filesystem;

std::string member_of(const std::string& archive, const std::string& member)
{
    std::string output;
    const int status = kx_utils_common::run_program({"/bin/tar", "-xOf", archive, member}, output);
    return status == 0 ? output : "(tar status " + std::to_string(status) + ") " + output;
}

class RemoteSshdTest : public FrameworkTest {};

TEST_F(RemoteSshdTest, TheArchivingProgramRunsOnTheRemoteHostOnItsFiles)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for network and mount namespaces and sshd";
    }
    if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh")) {
        GTEST_SKIP() << "openssh-server and openssh-client are not installed (scripts/install-deps.sh)";
    }
    kx_test::install_standins(root_.path());
    make_task("t1");
    const std::string dir = work_ / "op";
    fs::create_directories(dir);
    const std::string source = work_ / "source";
    kx_test::write_file(source + "/disk.img", "data of this host");

    // The remote host's own tree: its archiving program, and the catalogue
    // file that the list names, with other contents.
    kx_test::TempDir remote_root;
    kx_test::TempDir remote_dir;
    kx_test::install_standins(remote_root.path());
    kx_test::write_file(remote_dir / "vm-1/disk.img", "data of the remote host");

    const std::string helper = KX_WITH_SSHD;
    const std::vector<std::string> args = {helper,
                                           "--state-dir",
                                           work_ / "sshd",
                                           "--bind",
                                           remote_root.path() + ":" + root_.path(),
                                           "--bind",
                                           remote_dir.path() + ":" + dir,
                                           "--",
                                           program_,
                                           "-b",
                                           "vm",
                                           "-d",
                                           dir,
                                           "-n",
                                           "vm-1",
                                           "-m",
                                           "ms",
                                           "-T",
                                           "t1"};
    std::map<std::string, std::string> environment = env();
    environment["KX_TEST_SOURCE"] = source;
    kx_test::ChildProcess child(helper, args, environment, work_.path());
    const kx_test::Outcome outcome = child.wait(90);
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err << kx_test::read_file(log_file());
    EXPECT_THAT(outcome.out, HasSubstr("\nKXFD PID: "));
    EXPECT_THAT(outcome.out, HasSubstr("\nTransferred: "));
    EXPECT_THAT(outcome.out, HasSubstr("MAIN ARCHIVE FILENAME:" + dir + "/vm-1.snap\n"));

    // Archived on the remote host, from its files; nothing ran here.
    const std::string archive = remote_root / "var/standin/media/vm-1";
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(member_of(archive, "disk.img"), "data of the remote host");
    EXPECT_FALSE(fs::exists(root_ / "var/standin/media/vm-1"));
    EXPECT_TRUE(kx_test::journal_lines(kx_test::kxfd_journal_file(root_.path())).empty());
    EXPECT_EQ(kx_test::journal_lines(kx_test::kxfd_journal_file(remote_root.path())).size(), 1u);

    // The meta file came back into the snapshot file; the remote host keeps
    // none of the copies, the task secret least of all.
    std::string members;
    kx_utils_common::run_program({"/bin/tar", "-tzf", dir + "/vm-1.snap"}, members);
    EXPECT_THAT(members, HasSubstr("./vm-1.meta\n"));
    EXPECT_FALSE(fs::exists(remote_root / "var/tasks/task_secret_t1"));
    EXPECT_FALSE(fs::exists(remote_dir / "vm-1.kxfd.list"));
    EXPECT_FALSE(fs::exists(remote_dir / "vm-1.snap_dir"));
    EXPECT_TRUE(fs::exists(root_ / "var/tasks/task_secret_t1"));
}

} // namespace
