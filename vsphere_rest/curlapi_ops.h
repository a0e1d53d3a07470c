// Types and free functions that the operations of curlAPI on power, guest
// programs and inventory paths use.
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <string>
#include <vector>

class curlAPI;

// The power actions of curlAPI::vm_power_action, sent as "start", "stop",
// "reset" and "suspend".
enum class VmPowerAction : int {
    START = 0,
    STOP = 1,
    RESET = 2,
    SUSPEND = 3,
};

// The candidates of curlAPI::get_attribute_of_vm: a listing of identifiers
// such as curlAPI::get_vm_folder_list or curlAPI::get_resource_pools.
using attribute_function = std::function<int(curlAPI*, std::vector<std::string>&)>;

// The identifier of an inventory path ("/dc/name(id)"): the text between
// the last "(" and the last ")". False, and `id` unchanged, when either is
// missing or they stand the wrong way round; false with an empty `id` for
// "()".
bool get_moref(const std::string& path, std::string& id);

// The most candidate names that curlAPI::get_free_vm_name tries before it
// gives up: 10000 unless a test lowers it.
unsigned int free_vm_name_limit();
void set_free_vm_name_limit(unsigned int limit);

// The most polls of the power state, one second apart, with which
// curlAPI::check_and_stop_vm waits for a stopped machine: 300 unless a test
// lowers it.
int stop_poll_limit();
void set_stop_poll_limit(int polls);

// True for a path that holds "vCLS(": the folder of the cluster service
// machines, or any object whose name ends in "vCLS".
bool is_folder_name_vcls(const std::string& path);
