#include "standins.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace kx_test {

void install_standins(const std::string& root, const std::string& sim_info)
{
    const std::string script = std::string(KX_SOURCE_DIR) + "/scripts/make-test-root.sh";
    const std::string build_dir = "KX_BUILD_DIR=" + std::string(KX_BINARY_DIR);
    // The sim-info path is passed as a third argument only when it is given, so an empty sim_info
    // leaves the script with just the root.
    std::vector<std::string> args = {"/bin/bash", script, root};
    if (!sim_info.empty()) {
        args.push_back(sim_info);
    }
    // execve wants mutable char pointers and a terminating null pointer; these pointers point into
    // args, so args must outlive the exec.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    // Copies the environment without any KX_BUILD_DIR entry (13 is the length of "KX_BUILD_DIR="),
    // so the one appended afterwards is the only one the script sees.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KX_BUILD_DIR=", 13) != 0) {
            env_text.emplace_back(*e);
        }
    }
    env_text.push_back(build_dir);
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    // A child whose execve fails ends with status 127, which the parent then reports as a failed
    // script; _exit keeps the child from running the parent's exit handlers.
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    // Waits again whenever a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A script ended by a signal, or one exiting nonzero (127 included), throws.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("make-test-root.sh failed for " + root);
    }
}

std::string vddk_config_file(const std::string& root)
{
    return root + "/lib/vmware-lib/standin.conf";
}
std::string vddk_journal_file(const std::string& root)
{
    return root + "/lib/vmware-lib/vddk.journal";
}
std::string kxfd_config_file(const std::string& root)
{
    return root + "/var/standin/kxfd.conf";
}
std::string kxfd_journal_file(const std::string& root)
{
    return root + "/var/standin/kxfd.journal";
}
std::string connector_config_file(const std::string& root)
{
    return root + "/var/standin/connector.conf";
}
std::string connector_journal_file(const std::string& root)
{
    return root + "/var/standin/connector.journal";
}

void add_standin_setting(const std::string& file, const std::string& line)
{
    // Append mode adds each line after whatever the script and earlier calls wrote, and creates
    // the file when it is missing.
    std::ofstream out(file, std::ios::app);
    if (!out) {
        throw std::runtime_error("cannot append to " + file);
    }
    out << line << '\n';
}

std::vector<std::string> journal_lines(const std::string& file)
{
    std::vector<std::string> lines;
    // A missing file leaves the stream failed, so the loop never runs and an empty vector is
    // returned.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace kx_test
