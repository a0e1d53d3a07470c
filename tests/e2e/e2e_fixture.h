// End-to-end set-up: the program run as the backup client runs it, against
// the simulated vCenter Server and the stand-ins.
//
//   class Backup : public kx_e2e::ModuleTest {};
//   TEST_F(Backup, Full) {
//       const auto outcome = run(backup_args("vm-201", "arc-1"));
//       EXPECT_EQ(outcome.status, 0);
//   }
//
// Each test gets its own simulator, listening on 127.0.0.1:443 (the port
// the module always uses) inside a private network namespace, so parallel
// tests never meet; its own installation root with the stand-ins, the
// program, the module's configuration file and a task secret; and its own
// temporary operation directory.
#pragma once

#include "child_process.h"
#include "kx_test_support.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kx_e2e {

using kx_test::Outcome;

// The simulated vCenter Server in a network namespace of its own, started
// through sim/vcenter/with_sim.py and stopped on destruction.
class Vcenter {
public:
    // Writes the world into `dir` and keeps the state directory there; the
    // simulator listens on `listen` ("HOST:PORT", an IPv6 address in
    // brackets). Throws std::runtime_error when the simulator does not start.
    Vcenter(const std::string& world_json, const std::string& dir, const std::string& listen = "127.0.0.1:443");
    ~Vcenter();
    Vcenter(const Vcenter&) = delete;
    Vcenter& operator=(const Vcenter&) = delete;

    const std::string& state_dir() const { return state_dir_; }
    std::string sim_info() const;
    std::string ca_file() const;
    // The first user of the world and its password.
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

    // The flat file of a disk that vCenter names "[datastore] dir/file.vmdk".
    std::string disk_file(const std::string& vmdk_file) const;

    // The argument vector that runs `argv` inside the namespace (the
    // program keeps its process id).
    std::vector<std::string> inside(const std::vector<std::string>& argv) const;

    // A request with the user's Basic credentials, sent from inside the
    // namespace; returns the answer's body. Throws std::runtime_error for a
    // status of 300 or more.
    std::string request(const std::string& method, const std::string& path, const std::string& body = "") const;

    // The snapshots of a machine that the simulator holds, as JSON text.
    std::string snapshots(const std::string& vm) const;

    // "METHOD path" of every request in the simulator's journal, in order
    // (the simulator's own endpoints included).
    std::vector<std::string> journal() const;

private:
    std::string dir_;
    std::string state_dir_;
    std::string user_;
    std::string password_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;              // closing it stops the simulator
    std::vector<std::string> enter_; // nsenter and its namespace options
};

// Base of the end-to-end tests. SetUp starts the simulator with the world
// worlds/backup.json; a test (or a derived fixture's SetUp) may call
// start() again with another world.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Starts a new simulator with `world_json`, listening on `listen`
    // (port 443 of an address of the namespace's loopback), and lays out a
    // new root for it: the stand-ins and the program, the configuration
    // file (write_config), the logger configuration and the task secret;
    // and a new operation directory. Every disk file of the world is filled
    // with bytes of its own (fill_disks).
    void start(const std::string& world_json, const std::string& listen = "127.0.0.1:443");
    // The module's configuration file: vCenter Server at "https://" and the
    // address the simulator listens on (https://127.0.0.1 unless start()
    // was given another), the world's user, the simulator's CA file, then
    // `extra` (lines ended by line feeds).
    void write_config(const std::string& extra = "") const;

    // Runs the program as the backup client does, inside the simulator's
    // namespace, in working_directory(), with `env` added to the
    // environment; waits at most `seconds`.
    Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                int seconds = 120);
    // Starts it without waiting; its pid() is the program's.
    std::unique_ptr<kx_test::ChildProcess> launch(const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& env = {});

    // The options of a backup in server mode: "-b" vm, the type option
    // ("-1", "-2" or "-3"), "-d" the operation directory, "-n" archive,
    // "-m" the media server, "-T" the task.
    std::vector<std::string> backup_args(const std::string& vm, const std::string& archive,
                                         const std::string& type = "-1") const;

    Vcenter& vcenter() const { return *vcenter_; }
    const std::string& root() const { return root_->path(); }
    std::string program() const;           // <root>/modules/kx_module_vmware_vm
    std::string op_dir() const;            // the "-d" directory
    std::string working_directory() const; // where the program starts
    std::string log() const;               // the program's log file ("" when none)
    // The archive that the stand-in kxfd sent to the media server.
    std::string media_archive(const std::string& archive) const;
    // Unpacks that archive into a fresh directory and returns its path.
    std::string unpack_media_archive(const std::string& archive);

    // Writes deterministic bytes, different for every file, into every disk
    // file of the simulator's datastores (keeping their sizes).
    void fill_disks() const;

    // The functions that the disk library was called with, in order (the
    // error texts left out).
    std::vector<std::string> vddk_calls() const;

    // Fails the test when a password of the world (vCenter Server or a
    // guest), the stored login, or a text shaped like a session token
    // (32 hexadecimal digits) is in the output or the log.
    void expect_no_secrets(const Outcome& outcome, const std::vector<std::string>& more = {}) const;

    static const char* const kMediaServer; // "media.lab.local"
    static const char* const kTask;        // "task-1"

    kx_test::TempDir work_;
    std::unique_ptr<kx_test::TempRoot> root_;
    std::unique_ptr<Vcenter> vcenter_;
    std::string world_json_;
    std::string vcenter_address_ = "127.0.0.1";
    int starts_ = 0;
};

// worlds/<name> of the end-to-end tests, as text.
std::string world_file(const std::string& name);

// `args` followed by `more`.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more);

// The lines of `out` that the backup client reads (of a backup, a restore
// or a replica), with process numbers shown as <pid>.
std::vector<std::string> client_lines(const std::string& out);

} // namespace kx_e2e
