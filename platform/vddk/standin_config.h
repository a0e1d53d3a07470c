// Settings of the stand-in disk library: its configuration file, the
// simulated server it checks connections against, and the journal.
//
// The configuration file is "standin.conf" in the library directory (the
// directory given to VixDiskLib_InitEx; before that call,
// $KORVAX_ROOT/lib/vmware-lib, or /opt/korvax/lib/vmware-lib). One setting a
// line, "name=value"; blank lines and lines starting with "#" are ignored:
//
//   sim_info=PATH            the simulated server's sim-info.json
//   journal=PATH             where calls are recorded (default: vddk.journal
//                            in the library directory)
//   transport_modes=LIST     the answer of ListTransportModes
//                            (default file:san:hotadd:nbdssl:nbd)
//   no_hotadd=1              leave "hotadd" out of that answer
//   fail=FUNCTION:N[:CODE]   the Nth call of FUNCTION (a VixDiskLib_ call
//                            that returns an error code, or
//                            AllocateConnectParams, which returns null)
//                            fails with CODE
//                            (default 1); repeatable. A failed Close still
//                            lets its handle go. Calls are counted from 1
//                            in the process, afresh when the library moves to
//                            another library directory (another root)
//   panic=FUNCTION:N         the Nth call of FUNCTION calls the panic callback
//   delay=FUNCTION:MS        every call of FUNCTION takes at least MS ms
//                            before it does anything else; repeatable
//   prepare_already_granted=1  PrepareForAccess answers 20005
//   prepare_fail=K           the first K calls of PrepareForAccess fail
//   io_delay_ms=MS           every Read and Write takes at least MS ms
//   hotadd_dev_dir=DIR       a disk opened with the "hotadd" transport is
//                            attached: it appears in DIR as a new device node
//                            (the first free name from sdb on), which its
//                            close removes again
//   hotadd_nodes=N           how many nodes one such open makes (default 1)
//   hotadd_node_type=TYPE    "block" (default; needs the right to make
//                            device nodes) or "file" (a regular file)
//   hotadd_nodes_stay=1      the close of such a disk leaves its nodes: a
//                            detach that the system never finishes
//   quiet=1                  for the benchmark: no journal, and Read and Write
//                            skip the checks that a real library would not
//                            make (fault switches, concurrent calls)
//
// A line that is not one of these settings (an unknown name, a function
// this library does not have, a value that is not a number) makes
// VixDiskLib_InitEx fail, so that a misspelt fault switch cannot go unnoticed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kx_vddk_standin {

struct CallFault {
    std::string function;
    uint64_t call = 0; // 1-based call number
    uint64_t code = 1; // error to return
};

struct Config {
    bool loaded = false; // the file was found and read
    std::string path;    // the file read (or looked for)
    std::string sim_info;
    std::string journal;
    std::string transport_modes = "file:san:hotadd:nbdssl:nbd";
    bool no_hotadd = false;
    std::vector<CallFault> fails;
    std::vector<CallFault> panics;
    std::map<std::string, uint64_t> delays; // function -> milliseconds
    bool prepare_already_granted = false;
    uint64_t prepare_fail = 0;
    uint64_t io_delay_ms = 0;
    std::string hotadd_dev_dir;
    uint64_t hotadd_nodes = 1;
    bool hotadd_block_nodes = true;
    bool hotadd_nodes_stay = false;
    bool quiet = false;
    std::vector<std::string> problems; // lines that were not understood
};

// Reads <libdir>/standin.conf. A missing file gives loaded == false and the
// defaults; a malformed line is skipped and named in Config::problems.
Config load_config(const std::string& libdir);

// What the simulated server publishes in sim-info.json.
struct SimInfo {
    std::string host;
    std::string thumbprint;
    std::string datastores_dir;
    std::map<std::string, std::string> users;
};

// Reads sim-info.json; false with a reason when it cannot be read or lacks a
// field.
bool load_sim_info(const std::string& path, SimInfo& out, std::string& reason);

// The library directory used before InitEx names one.
std::string default_libdir();

} // namespace kx_vddk_standin
