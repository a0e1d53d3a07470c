// curlAPI: the power state of a machine and its changes, guest readiness,
// programs run inside the guest, stopping a machine.
//
// The guest password travels only in request bodies: it is masked in every
// log line of those requests, and the bodies quoted in failure messages are
// composed anew with the password masked.
#include "curlapi.h"

#include "json_body.h"
#include "json_text.h"
#include "rest_common.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

using kx_rest::guarded;
using kx_rest::guarded_with;
using kx_rest::JsonObject;
using kx_rest::kBlankStdException;
using kx_rest::log_error;
using kx_rest::log_warning;

namespace {

// Fixed log texts, not declarations: the messages of each function below
// start with its text exactly as written here, parameter spellings included.
// They are output: do not tidy them to match the code.
const char* const kPowerStateSignature = "int curlAPI::get_vm_power_state(const string&, std::string&)";
const char* const kGuestReadySignature = "int curlAPI::VM_guest_operation_ready(const string&, bool&)";
const char* const kToolsSignature = "int curlAPI::VM_guest_tools_state(const string&, bool&)";
const char* const kShutdownSignature = "int curlAPI::shutdown_guest_power(const string&)";
const char* const kPowerActionSignature = "int curlAPI::vm_power_action(const string&, const VmPowerAction&)";
const char* const kScriptStatusSignature =
    "int curlAPI::get_vm_script_status(const string&, const string&, const string&, const string&, bool&, "
    "std::string&)";
const char* const kRunScriptSignature =
    "int curlAPI::run_script_inside_vm(const string&, const string&, const string&, const string&, std::string&, "
    "unsigned int&)";
const char* const kStopSignature = "int curlAPI::check_and_stop_vm(const string&)";

// Stands in for the password when the bodies shown in failure messages are composed.
const char* const kMaskedPassword = "XXX";
// Polls of the power state after a stop, one second apart.
std::atomic<int> stop_polls{300};

// The guest credentials member of the process requests. Credentials, paths
// and arguments come from the module's settings, never from a stored
// record: they are always escaped, so that a backslash in a password or a
// guest path reaches the guest as a backslash.
std::string credentials(const std::string& user, const std::string& password)
{
    // Each call builds the object anew, so the real and masked bodies differ only in the password
    // member.
    return JsonObject()
        .bare("interactive_session", "false")
        .escaped("password", password)
        .quoted("type", "USERNAME_PASSWORD")
        .escaped("user_name", user)
        .str();
}

std::string status_body(const std::string& user, const std::string& password)
{
    return JsonObject().nested("credentials", credentials(user, password)).str();
}

std::string create_body(const std::string& user, const std::string& password, const std::string& path,
                        const std::string& arguments)
{
    // The working directory is the program's parent directory: "/usr/bin/test" gives "/usr/bin",
    // and a bare "run.sh" gives an empty text.
    const std::string directory = std::filesystem::path(path).parent_path().string();
    const std::string spec = JsonObject()
                                 .escaped("arguments", arguments)
                                 .escaped("path", path)
                                 .escaped("working_directory", directory)
                                 .str();
    return JsonObject().nested("credentials", credentials(user, password)).nested("spec", spec).str();
}

const char* action_name(const VmPowerAction& action)
{
    // Maps each power action to the action word of the request's query.
    switch (action) {
    case VmPowerAction::START:
        return "start";
    case VmPowerAction::STOP:
        return "stop";
    case VmPowerAction::RESET:
        return "reset";
    case VmPowerAction::SUSPEND:
        return "suspend";
    }
    // Reached only for a value outside the four enumerators; vm_power_action refuses it before any
    // request.
    return nullptr;
}

// Messages of the two guest-state reads.
struct GuestStateRead {
    // Every message of the read begins with this text.
    const char* signature;
    const char* not_object;
    // Follows ": json object value is empty. " when the answer is an empty object.
    const char* expected;
    const char* member;
    const char* wanted; // the member's JSON text that means yes
    // Printed before the raw body when neither the member nor an error member is present.
    const char* missing;
};

// Reads one member of a guest-state answer: 0 with the result, or 1.
int read_guest_state(const std::string& body, const GuestStateRead& read, bool& result)
{
    // Parsing throws on a body that is not JSON; both callers run this inside their guard.
    const boost::json::value value = boost::json::parse(body);
    if (!value.is_object()) {
        log_error(read.signature, read.not_object);
        return 1;
    }
    if (value.get_object().empty()) {
        log_error(read.signature, std::string(": json object value is empty. ") + read.expected);
        return 1;
    }
    // Members are scanned in order and the first error_type or wanted member decides. An
    // error_type that comes after the wanted member is never seen.
    for (const auto& member : value.get_object()) {
        if (member.key() == "error_type") {
            log_error(read.signature, ": error: '" + body + "'");
            return 1;
        }
        if (member.key() == read.member) {
            // Compares JSON text. For example {"guest_operations_ready":true} gives "true", so the
            // result is true. A tools state of "NOT_RUNNING" gives false, yet the read still
            // succeeds with 0.
            result = json_text(member.value()) == read.wanted;
            return 0;
        }
    }
    log_error(read.signature, read.missing + body + "'");
    return 1;
}

} // namespace

int curlAPI::get_vm_power_state(const std::string& vm, std::string& state)
{
    return guarded_with(kPowerStateSignature, kBlankStdException, [&]() {
        std::string body;
        if (request_expecting(kPowerStateSignature, RequestType::GET, "/api/vcenter/vm/" + escape(vm) + "/power", 200,
                              body) != 0) {
            return 1;
        }
        const boost::json::value value = boost::json::parse(body);
        if (!value.is_object()) {
            log_error(kPowerStateSignature, ": json value is not  VmPowerInfo object");
            return 1;
        }
        if (value.get_object().empty()) {
            log_error(kPowerStateSignature, ": json object value is empty. Expected power info for VM: " + vm);
            return 1;
        }
        const boost::json::value* member = value.get_object().if_contains("state");
        // A missing state member fails without a log message.
        if (member == nullptr) {
            return 1;
        }
        // `state` is written before it is checked, so an unexpected value stays in `state` even
        // though 1 is returned.
        state = json_text_form(*member);
        if (state != "POWERED_OFF" && state != "POWERED_ON" && state != "SUSPENDED") {
            log_error(kPowerStateSignature, ": " + vm + " has unexpected power state: " + state);
            return 1;
        }
        return 0;
    });
}

int curlAPI::VM_guest_operation_ready(const std::string& vm, bool& ready)
{
    static const GuestStateRead read = {kGuestReadySignature,
                                        ": json value is not 'guest_operations' object",
                                        "Expected guest_operations info",
                                        "guest_operations_ready",
                                        "true",
                                        ": can't get guest operation: '"};
    return guarded(kGuestReadySignature, [&]() {
        std::string body;
        // No status code is checked here. An error answer fails by its error_type member or by
        // lacking the wanted member.
        if (process_curl_api_request(settings.vcenter + "/api/vcenter/vm/" + escape(vm) + "/guest/operations",
                                     RequestType::GET, body, "") != 0) {
            return 1;
        }
        return read_guest_state(body, read, ready);
    });
}

int curlAPI::VM_guest_tools_state(const std::string& vm, bool& running)
{
    static const GuestStateRead read = {
        kToolsSignature, ": json value is not VM tools object", "Expected VM tools info", "run_state",
        "\"RUNNING\"",   ": can't get VM tools state: '"};
    return guarded_with(kToolsSignature, kBlankStdException, [&]() {
        std::string body;
        if (process_curl_api_request(settings.vcenter + "/api/vcenter/vm/" + escape(vm) + "/tools", RequestType::GET,
                                     body, "") != 0) {
            return 1;
        }
        return read_guest_state(body, read, running);
    });
}

int curlAPI::shutdown_guest_power(const std::string& vm)
{
    return guarded_with(kShutdownSignature, kBlankStdException, [&]() {
        std::string body;
        // Shutdown through the guest succeeds only on a 204 answer.
        return request_expecting(kShutdownSignature, RequestType::POST,
                                 "/api/vcenter/vm/" + escape(vm) + "/guest/power?action=shutdown", 204, body);
    });
}

int curlAPI::vm_power_action(const std::string& vm, const VmPowerAction& action)
{
    // The action word is looked up outside the guard, so an unsupported value is logged without
    // any request. START, for example, gives "...power?action=start".
    const char* name = action_name(action);
    if (name == nullptr) {
        log_error(kPowerActionSignature, ": unsupported action");
        return 1;
    }
    return guarded_with(kPowerActionSignature, kBlankStdException, [&]() {
        std::string body;
        return request_expecting(kPowerActionSignature, RequestType::POST,
                                 "/api/vcenter/vm/" + escape(vm) + "/power?action=" + name, 204, body);
    });
}

// Sends one guest process request. While it runs, the client's mask covers the login, the session
// id and both forms of the password. Refusal messages quote `shown_body` instead of `body`. The
// guard restores the previous mask when the call returns or throws.
int curlAPI::post_guest_request(const char* signature, const std::string& path, const std::string& body,
                                const std::string& shown_body, const std::string& password, long expected,
                                std::string& answer)
{
    // The verbose request lines show the body through the client's mask:
    // add the password in both forms it can take in the body while the
    // request runs.
    struct MaskGuard {
        kx_curl::SecretMask& mask;
        kx_curl::SecretMask saved;
        ~MaskGuard() { mask = std::move(saved); }
    };
    // A backslash in the password is doubled inside the JSON body, so that escaped form must be
    // masked as well as the plain one.
    const std::string escaped_password = kx_rest::json_escape(password);
    // The guard copies the current mask before the next line replaces it; swapping the two lines
    // would save the new mask and lose the old one.
    MaskGuard guard{mask, mask};
    mask = kx_curl::SecretMask({&settings.login, &session_id, &password, &escaped_password});

    const Refusal refusal = {kRefused.text, &shown_body, nullptr};
    return request_expecting(signature, RequestType::POST, path, expected, answer, body, refusal);
}

int curlAPI::get_vm_script_status(const std::string& vm, const std::string& pid, const std::string& user,
                                  const std::string& password, bool& finished, std::string& exit_code)
{
    return guarded_with(kScriptStatusSignature, kBlankStdException, [&]() {
        const std::string path = "/api/vcenter/vm/" + escape(vm) + "/guest/processes/" + escape(pid) + "?action=get";
        std::string body;
        // The same body is composed twice, once with the real password to send and once with the
        // masked password to quote.
        if (post_guest_request(kScriptStatusSignature, path, status_body(user, password),
                               status_body(user, kMaskedPassword), password, 200, body) != 0) {
            return 1;
        }
        const boost::json::value value = boost::json::parse(body);
        if (!value.is_object()) {
            log_error(kScriptStatusSignature, ": json value is not an object.Expected info for VM process: " + pid);
            return 1;
        }
        if (value.get_object().empty()) {
            log_error(kScriptStatusSignature, ": json object value is empty. Expected info for VM process: " + pid);
            return 1;
        }
        // Members are handled in order. `finished` and `exit_code` may already be written when a
        // later error_type fails the call.
        for (const auto& member : value.get_object()) {
            if (member.key() == "error_type") {
                log_error(kScriptStatusSignature, ": error: '" + body + "'");
                return 1;
            }
            if (member.key() == "finished") {
                // The mere presence of the member sets `finished`, whatever its value. Nothing
                // here resets it to false, so callers start it at false.
                finished = true;
            } else if (member.key() == "exit_code") {
                // as_int64 throws for a value that is not an integer; the guard around this lambda
                // handles it.
                exit_code = std::to_string(member.value().as_int64());
            }
        }
        return 0;
    });
}

int curlAPI::run_script_inside_vm(const std::string& vm, const std::string& user, const std::string& password,
                                  const std::string& path, std::string& arguments, unsigned int& timeout)
{
    return guarded_with(kRunScriptSignature, kBlankStdException, [&]() {
        std::string pid;
        if (start_guest_program(vm, user, password, path, arguments, pid) != 0) {
            return 1;
        }
        if (path != "/usr/bin/test") {
            KxLogStream(KxLogLvl::Info) << "Run command '" << korvax::escaped_for_log(path) << "' with argument '"
                                        << korvax::escaped_for_log(arguments)
                                        << "' inside VM: " << korvax::escaped_for_log(vm) << ", pid: " << pid
                                        << std::endl;
        }
        // `timeout` is passed by value, so the caller's variable is left unchanged.
        return wait_for_guest_program(vm, pid, user, password, timeout);
    });
}

// Creation must answer 201 with a bare JSON integer, for example "4711", which becomes the pid
// "4711". This function has no guard of its own: the parse throws on a body that is not JSON, and
// run_script_inside_vm's guard handles it.
int curlAPI::start_guest_program(const std::string& vm, const std::string& user, const std::string& password,
                                 const std::string& path, const std::string& arguments, std::string& pid)
{
    std::string body;
    if (post_guest_request(kRunScriptSignature, "/api/vcenter/vm/" + escape(vm) + "/guest/processes?action=create",
                           create_body(user, password, path, arguments),
                           create_body(user, kMaskedPassword, path, arguments), password, 201, body) != 0) {
        return 1;
    }
    const boost::json::value value = boost::json::parse(body);
    if (!value.is_int64()) {
        KxLogStream(KxLogLvl::Error) << kRunScriptSignature << ": json value is not an int64 : " << value.kind()
                                     << std::endl;
        KxLogStream(KxLogLvl::Error) << "Expected pid of created process in guest VM, but got: "
                                     << korvax::escaped_for_log(body) << std::endl;
        return 1;
    }
    // The identifier sent back is the parsed number, never the raw text.
    pid = std::to_string(value.get_int64());
    return 0;
}

int curlAPI::wait_for_guest_program(const std::string& vm, const std::string& pid, const std::string& user,
                                    const std::string& password, unsigned int timeout)
{
    // A short pause comes before the first status poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    unsigned int remaining = timeout;
    // `timeout` counts one-second sleeps between polls. A timeout of 3 gives three polls and three
    // sleeps before the time-out; a timeout of 0 gives a single poll and no sleep.
    for (;;) {
        bool finished = false;
        std::string exit_code;
        if (get_vm_script_status(vm, pid, user, password, finished, exit_code) != 0) {
            log_error(kRunScriptSignature, ": unable to get status of guest VM process: " + pid);
            return 1;
        }
        if (finished) {
            // A finished process without an exit_code member leaves the code empty, which counts
            // as a failure.
            if (exit_code == "0") {
                return 0;
            }
            KxLogStream(KxLogLvl::Warning)
                << "Internal VM script returned: " << korvax::escaped_for_log(exit_code) << std::endl;
            return 1;
        }
        if (remaining > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            --remaining;
        }
        if (remaining == 0) {
            KxLogStream(KxLogLvl::Warning) << "Internal VM script execution timed out" << std::endl;
            return 1;
        }
    }
}

int stop_poll_limit()
{
    // Atomic for the same reason as the free-name limit: a test may lower it while a stop is
    // waiting.
    return stop_polls.load();
}

void set_stop_poll_limit(int polls)
{
    stop_polls.store(polls);
}

// A machine that is neither powered on nor suspended is left as it is, and 0 is returned.
// Otherwise this sends a power stop, not a guest shutdown, and reads the state once a second until
// it reads POWERED_OFF. A limit of zero or less skips the polls and fails at once.
int curlAPI::check_and_stop_vm(const std::string& vm)
{
    std::string state;
    if (get_vm_power_state(vm, state) != 0) {
        log_error(kStopSignature, ": unable to get state of VM: " + vm);
        return 1;
    }
    if (state != "POWERED_ON" && state != "SUSPENDED") {
        return 0;
    }
    if (vm_power_action(vm, VmPowerAction::STOP) != 0) {
        log_error(kStopSignature, ": failed to stop power for VM: " + vm);
        return 1;
    }
    const int polls = stop_polls.load();
    for (int poll = 0; poll < polls; ++poll) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (get_vm_power_state(vm, state) != 0) {
            log_error(kStopSignature, ": unable to get power state for VM: " + vm);
            return 1;
        }
        if (state == "POWERED_OFF") {
            return 0;
        }
    }
    // The message gives the number of polls; each poll follows a one-second sleep.
    log_error(kStopSignature, ": unable to stop the VM '" + vm + "', break by timeout: " + std::to_string(polls));
    return 1;
}
