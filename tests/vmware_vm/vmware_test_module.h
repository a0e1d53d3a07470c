// The VMware module in process, for tests: the command line parsed without
// installing signal handlers, and read access to what the module keeps.
// Also a capture of the log into a file of the test's root.
#pragma once

#include "kx_destinations.h"
#include "kx_log_stream.h"
#include "kx_module_vmware_vm.h"
#include "kx_test_support.h"

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace kx_vm_test {

class TestVmModule : public KxModule_VmWare_VM {
public:
    TestVmModule() : KxModule_VmWare_VM(KxModuleOptions{}) {}

    // Parses a command line (without the program name) into the options.
    bool parse(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"kx_module_vmware_vm"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        return parse_module_options(static_cast<int>(all.size()), argv.data(), options_);
    }

    const vmware_module_conf& parameters() const { return module_conf; }
    const conf& settings() const { return vcenter_conf; }
    conf& mutable_settings() { return vcenter_conf; }
    const boost::filesystem::path& certificate_directory() const { return cert_tmp_dir; }
};

// Sends every log message of the test into a file and gives them back as
// people read them ("Level: text" lines); restores the logging state of a
// fresh process when it ends.
class LogCapture {
public:
    explicit LogCapture(const std::string& file) : file_(file)
    {
        reset();
        KxLogStream::read_config_ = false;
        KxLogStream::set_default_loggers(KxDestination::File(file_));
    }
    ~LogCapture() { reset(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string messages() const { return kx_test::log_messages(kx_test::read_quietly(file_)); }
    // Forgets what was logged so far.
    void clear() const { kx_test::write_file(file_, ""); }

private:
    static void reset()
    {
        KxLogStream::global_log_level_ = KxLogLvl::InfoMask;
        KxLogStream::m_logging_enabled = true;
        KxLogStream::read_config_ = true;
        KxLogStream::default_loggers_.clear();
        KxLogStream::log_level_mask_default_loggers_.clear();
    }

    std::string file_;
};

} // namespace kx_vm_test
