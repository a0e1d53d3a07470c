#include "module_fixture.h"

#include "standins.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <memory>

namespace kx_vm_test {

namespace {

// An empty result means no simulator information is set; the fixture then writes a placeholder
// login and skips the hook reset.
std::string sim_info()
{
    const char* info = std::getenv("KX_SIM_INFO");
    return info != nullptr ? info : "";
}

} // namespace

ModuleProgramTest::ModuleProgramTest()
{
    kx_test::install_standins(root_.path(), sim_info());
    // A complete logger configuration keeps standard error free of the
    // logger's own notice about a missing file.
    kx_test::write_file(root_ / "etc/kx_logger.config",
                        "log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
    write_config(config_text());
}

ModuleProgramTest::~ModuleProgramTest()
{
    // Hooks set by a test would otherwise stay on the shared simulator for the next test; without
    // KX_SIM_INFO, sim() is not called at all.
    if (!sim_info().empty()) {
        sim().reset_hooks();
    }
}

const kx_test::SimClient& ModuleProgramTest::sim()
{
    // A function-local static: it is built on the first call and kept for the rest of the
    // executable.
    static const std::unique_ptr<kx_test::SimClient> client =
        std::make_unique<kx_test::SimClient>(kx_test::SimClient::from_environment());
    return *client;
}

std::string ModuleProgramTest::config_text(const std::string& extra) const
{
    // Without a simulator, the line reads "login user:password".
    const std::string login = sim_info().empty() ? "user:password" : sim().credential();
    return "# vCenter Server of the tests\nvcenter https://127.0.0.1\nlogin " + login + "\n" + extra;
}

void ModuleProgramTest::write_config(const std::string& text, unsigned mode) const
{
    kx_test::write_file(root_ / "etc/kx_module_vmware_vm.conf", text, mode);
}

Outcome ModuleProgramTest::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                               const std::string& program) const
{
    const std::string path = program.empty() ? this->program() : program;
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    // Entries of env are assigned afterwards, so a caller can override these two.
    std::map<std::string, std::string> all = {{"KORVAX_ROOT", root_.path()}, {"TMPDIR", work_ / "tmp"}};
    for (const auto& [name, value] : env) {
        all[name] = value;
    }
    boost::filesystem::create_directories(work_ / "tmp");
    kx_test::ChildProcess child(path, argv, all, work_.path());
    return child.wait(60);
}

std::string ModuleProgramTest::log(const std::string& name) const
{
    return kx_test::log_messages(kx_test::read_quietly(root_ / ("log/" + name + ".log")));
}

void ModuleProgramTest::clear_log() const
{
    kx_test::write_file(root_ / "log/kx_module_vmware_vm.log", "");
}

std::string ModuleProgramTest::golden(const std::string& name) const
{
    std::string text = kx_test::read_file(std::string(KX_GOLDEN_DIR) + "/" + name);
    boost::algorithm::replace_all(text, "@ROOT@", root_.path());
    return text;
}

std::vector<std::string> ModuleProgramTest::temporary_entries() const
{
    std::vector<std::string> names;
    // This lists names only, without recursion, and needs the directory to exist, which run
    // ensures.
    for (boost::filesystem::directory_iterator it(work_ / "tmp"), end; it != end; ++it) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

} // namespace kx_vm_test
