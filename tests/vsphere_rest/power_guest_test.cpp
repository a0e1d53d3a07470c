// Power states and actions, guest readiness, programs run inside the guest
// and stopping a machine, against the simulator.
#include "curlapi.h"

#include "ops_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kx_rest_test::count_requests;
using kx_rest_test::kGuestPassword;
using kx_rest_test::kGuestUser;
using kx_rest_test::OpsSimTest;

using PowerGuest = OpsSimTest;

// Each error line the tests look for begins with "Error: " and one of these signatures, spelled as
// the client logs it, with const string& beside std::string&. A change of spacing or type name
// makes the expected lines stop matching.
const std::string kStateSig = "int curlAPI::get_vm_power_state(const string&, std::string&)";
const std::string kReadySig = "int curlAPI::VM_guest_operation_ready(const string&, bool&)";
const std::string kToolsSig = "int curlAPI::VM_guest_tools_state(const string&, bool&)";
const std::string kActionSig = "int curlAPI::vm_power_action(const string&, const VmPowerAction&)";
const std::string kStopSig = "int curlAPI::check_and_stop_vm(const string&)";
// The two long signatures are split over literals that join into one text; the blank after each
// comma sits at the end of the first part.
const std::string kStatusSig = "int curlAPI::get_vm_script_status(const string&, const string&, const string&, "
                               "const string&, bool&, std::string&)";
const std::string kRunSig = "int curlAPI::run_script_inside_vm(const string&, const string&, const string&, "
                            "const string&, std::string&, unsigned int&)";

// "METHOD path?query" of the journal's requests on one machine.
std::vector<std::string> machine_requests(const std::vector<kx_rest_test::JournalEntry>& journal, const std::string& vm)
{
    std::vector<std::string> out;
    // Every path that starts with the machine's path is kept, power, guest and tools requests
    // alike. The query is added after "?" only when there is one, so a stop reads "POST
    // /api/vcenter/vm/vm-run/power?action=stop" and a state read reads "GET
    // /api/vcenter/vm/vm-run/power".
    const std::string prefix = "/api/vcenter/vm/" + vm;
    // The journal is walked in order, so the result keeps the journal's order, which the stop test
    // compares as a sequence.
    for (const auto& e : journal) {
        if (e.path.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(e.method + " " + e.path + (e.query.empty() ? "" : "?" + e.query));
        }
    }
    return out;
}

// A fault rule that answers every request of one method and path.
std::string rule(const std::string& method, const std::string& path, int status, const std::string& body)
{
    // Only double quotes and backslashes are escaped, so that the body fits between the quotes of
    // a JSON string; a body must therefore hold no control characters. For example, {"state":"X"}
    // becomes {\"state\":\"X\"}.
    std::string quoted;
    for (char c : body) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    // Method and path go in as they are; the result is one rule object, which faults puts into a
    // list.
    return R"({"method":")" + method + R"(","path":")" + path + R"(","status":)" + std::to_string(status) +
           R"(,"body":")" + quoted + R"("})";
}

// The hooks setting of a list of fault rules.
std::string faults(const std::vector<std::string>& rules)
{
    // Rules are joined with commas and no trailing one. An empty list gives {"faults":[]}, the
    // same setting as clear_faults, and two rules r1 and r2 give {"faults":[r1,r2]}.
    std::string out = R"({"faults":[)";
    for (std::size_t i = 0; i < rules.size(); ++i) {
        out += (i == 0 ? "" : ",") + rules[i];
    }
    return out + "]}";
}

// Wraps one rule in a whole setting ready for set_hooks.
std::string answer_rule(const std::string& method, const std::string& path, int status, const std::string& body)
{
    return faults({rule(method, path, status, body)});
}

TEST_F(PowerGuest, PowerStatesAndTheirFailures)
{
    curlAPI client(settings());
    const std::pair<const char*, const char*> machines[] = {
        {"vm-full", "POWERED_OFF"}, {"vm-run", "POWERED_ON"}, {"vm-susp", "SUSPENDED"}};
    // vm-full has no power_state in the world and reads POWERED_OFF, while vm-run and vm-susp read
    // the states they were given.
    for (const auto& m : machines) {
        std::string state;
        EXPECT_EQ(client.get_vm_power_state(m.first, state), 0) << log();
        EXPECT_EQ(state, m.second);
    }

    struct Case {
        const char* name;
        int status;
        const char* body;
        const char* message; // after the signature; nullptr: none at all
        const char* state;
    };
    // vm-x is no machine of the world, so every answer below comes from the fault rule set for its
    // power path. The state is expected filled only for the unknown state. A reply with no state
    // member fails without any Error line.
    const Case cases[] = {
        {"unknown state", 200, R"({"state":"UNKNOWN_STATE"})", ": vm-x has unexpected power state: UNKNOWN_STATE",
         "UNKNOWN_STATE"},
        {"no state", 200, R"({"clean_power_off":true})", nullptr, ""},
        // Sent with two blanks before "VmPowerInfo"; the log keeps one.
        {"not an object", 200, R"(["POWERED_ON"])", ": json value is not VmPowerInfo object", ""},
        {"empty", 200, "{}", ": json object value is empty. Expected power info for VM: vm-x", ""},
        {"not found", 404, R"({"error_type":"NOT_FOUND"})", R"(: response from vSphere: {"error_type":"NOT_FOUND"})",
         ""},
        {"malformed", 200, "{\"state\":", ": boost::json: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.set_hooks(answer_rule("GET", "/api/vcenter/vm/vm-x/power", c.status, c.body));
        // The log keeps growing across cases, so the count taken before the call tells whether
        // this call added an Error line.
        const int errors = log_count("Error:");
        std::string state;
        EXPECT_EQ(client.get_vm_power_state("vm-x", state), 1);
        EXPECT_EQ(state, c.state);
        if (c.message == nullptr) {
            EXPECT_EQ(log_count("Error:"), errors) << log();
        } else {
            // The message must appear exactly once with this signature; for the malformed reply
            // only the prefix up to "boost::json: " is fixed.
            EXPECT_EQ(log_count("Error: " + kStateSig + c.message), 1) << log();
        }
    }
    clear_faults();
}

TEST_F(PowerGuest, GuestOperationsAndToolsStates)
{
    curlAPI client(settings());
    bool ready = false;
    bool running = false;
    // vm-run has running tools in the world and vm-quiet has none installed, so the first pair
    // reads true and the second false.
    EXPECT_EQ(client.VM_guest_operation_ready("vm-run", ready), 0);
    EXPECT_TRUE(ready);
    EXPECT_EQ(client.VM_guest_tools_state("vm-run", running), 0);
    EXPECT_TRUE(running);
    EXPECT_EQ(client.VM_guest_operation_ready("vm-quiet", ready), 0);
    EXPECT_FALSE(ready);
    EXPECT_EQ(client.VM_guest_tools_state("vm-quiet", running), 0);
    EXPECT_FALSE(running); // NOT_RUNNING

    // The status is not judged: an error is recognised by "error_type".
    EXPECT_EQ(client.VM_guest_operation_ready("vm-missing", ready), 1);
    // vm-missing is not in the world, so the error quotes the simulator's own NOT_FOUND body.
    EXPECT_EQ(log_count("Error: " + kReadySig + ": error: '{\"error_type\": \"NOT_FOUND\""), 1) << log();

    struct Case {
        const char* name;
        const char* path;
        const char* body;
        int result;
        bool value;
        std::string message;
    };
    // A readiness flag given as a string counts as false, and when the flag comes first an
    // error_type after it is not looked at.
    const Case cases[] = {
        {"ready as a string", "/api/vcenter/vm/vm-x/guest/operations", R"({"guest_operations_ready":"true"})", 0, false,
         ""},
        {"first member decides", "/api/vcenter/vm/vm-x/guest/operations",
         R"({"guest_operations_ready":true,"error_type":"ERROR"})", 0, true, ""},
        {"readiness missing", "/api/vcenter/vm/vm-x/guest/operations", R"({"other":1})", 1, false,
         kReadySig + R"(: can't get guest operation: '{"other":1}')"},
        {"tools not an object", "/api/vcenter/vm/vm-x/tools", "[]", 1, false,
         kToolsSig + ": json value is not VM tools object"},
        {"tools empty", "/api/vcenter/vm/vm-x/tools", "{}", 1, false,
         kToolsSig + ": json object value is empty. Expected VM tools info"},
        {"tools state missing", "/api/vcenter/vm/vm-x/tools", R"({"version":"1"})", 1, false,
         kToolsSig + R"(: can't get VM tools state: '{"version":"1"}')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.set_hooks(answer_rule("GET", c.path, 200, c.body));
        // The output starts as the opposite of the expected value, so a call that returns 0
        // without writing it fails the check. For "ready as a string" it starts true and must come
        // back false.
        bool value = !c.value;
        // The path decides which of the two calls a case makes: tools paths go to
        // VM_guest_tools_state.
        const bool tools = std::string(c.path).find("tools") != std::string::npos;
        EXPECT_EQ(tools ? client.VM_guest_tools_state("vm-x", value) : client.VM_guest_operation_ready("vm-x", value),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(log_count("Error: " + c.message), 1) << log();
        }
    }
    clear_faults();
}

TEST_F(PowerGuest, PowerActionsAndGuestShutdown)
{
    curlAPI client(settings());
    // vm-full starts off, so START is accepted, and RESET and SUSPEND then act on a running
    // machine.
    EXPECT_EQ(client.vm_power_action("vm-full", VmPowerAction::START), 0) << log();
    std::string state;
    client.get_vm_power_state("vm-full", state); // the change lands after one poll
    ASSERT_EQ(client.get_vm_power_state("vm-full", state), 0);
    EXPECT_EQ(state, "POWERED_ON");
    EXPECT_EQ(client.vm_power_action("vm-full", VmPowerAction::RESET), 0);
    EXPECT_EQ(client.vm_power_action("vm-full", VmPowerAction::SUSPEND), 0);
    // Refused by the server: already in that state.
    EXPECT_EQ(client.vm_power_action("vm-web", VmPowerAction::STOP), 1);
    EXPECT_EQ(
        log_count("Error: " + kActionSig + ": response from vSphere: {\"error_type\": \"ALREADY_IN_DESIRED_STATE\""), 1)
        << log();

    // The cast gives a value the client rejects with "unsupported action"; the journal size taken
    // here shows the rejection comes before any request.
    const int before = static_cast<int>(sim_.journal().size());
    EXPECT_EQ(client.vm_power_action("vm-web", static_cast<VmPowerAction>(7)), 1);
    EXPECT_EQ(log_count("Error: " + kActionSig + ": unsupported action"), 1);
    EXPECT_EQ(static_cast<int>(sim_.journal().size()), before); // nothing sent

    EXPECT_EQ(client.shutdown_guest_power("vm-run"), 0) << log();
    EXPECT_EQ(client.shutdown_guest_power("vm-quiet"), 1); // no VMware Tools
    EXPECT_EQ(log_count("Error: int curlAPI::shutdown_guest_power(const string&): response from vSphere: "), 1);
    // vm-run's journal holds only the shutdown, so a guest shutdown is one POST with
    // action=shutdown and no state read before it.
    const auto requests = machine_requests(sim_.journal(), "vm-run");
    EXPECT_EQ(requests, (std::vector<std::string>{"POST /api/vcenter/vm/vm-run/guest/power?action=shutdown"}));
}

TEST_F(PowerGuest, StoppingMachinesInEachStateAndMachinesThatRefuse)
{
    curlAPI client(settings());
    // Off: only the state is asked.
    EXPECT_EQ(client.check_and_stop_vm("vm-full"), 0);
    EXPECT_EQ(machine_requests(sim_.journal(), "vm-full"),
              (std::vector<std::string>{"GET /api/vcenter/vm/vm-full/power"}));

    // Running and suspended: stopped, then polled once a second until off.
    sim_.set_hooks(R"({"power_polls":2})");
    for (const char* vm : {"vm-run", "vm-susp"}) {
        SCOPED_TRACE(vm);
        EXPECT_EQ(client.check_and_stop_vm(vm), 0) << log();
        const auto requests = machine_requests(sim_.journal(), vm);
        const std::string power = std::string("GET /api/vcenter/vm/") + vm + "/power";
        // With power_polls at 2, the expected journal holds the first state read, the stop and
        // three more state reads, the last of which finds the machine off. Any other number of
        // polls changes this list.
        EXPECT_EQ(requests,
                  (std::vector<std::string>{power, std::string("POST /api/vcenter/vm/") + vm + "/power?action=stop",
                                            power, power, power}));
        std::string state;
        // A fresh read confirms the machine stayed off after check_and_stop_vm returned.
        EXPECT_EQ(client.get_vm_power_state(vm, state), 0);
        EXPECT_EQ(state, "POWERED_OFF");
    }

    // Refusals: the stop is refused, the state cannot be read before or
    // while polling.
    struct Case {
        const char* name;
        const char* faults;
        std::string message;
    };
    // These cases run only after the timeout check below, once vm-web2 is running again. "nth":2
    // fails the second state read, the first poll after the stop was sent, which is why its
    // message differs from the one for the first read.
    const Case cases[] = {
        {"stop refused", R"([{"method":"POST","path":"/api/vcenter/vm/vm-web2/power","status":500}])",
         kStopSig + ": failed to stop power for VM: vm-web2"},
        {"state unreadable", R"([{"method":"GET","path":"/api/vcenter/vm/vm-web2/power","status":503}])",
         kStopSig + ": unable to get state of VM: vm-web2"},
        {"state unreadable while polling",
         R"([{"method":"GET","path":"/api/vcenter/vm/vm-web2/power","nth":2,"status":500}])",
         kStopSig + ": unable to get power state for VM: vm-web2"},
    };
    // With power_polls at 0, vm-web2 is started so that there is a running machine to stop.
    sim_.set_hooks(R"({"power_polls":0})");
    ASSERT_EQ(client.vm_power_action("vm-web2", VmPowerAction::START), 0);
    // The stop is accepted but the machine stays on past the last poll.
    ASSERT_EQ(stop_poll_limit(), 300);
    sim_.set_hooks(R"({"power_polls":1000})");
    set_stop_poll_limit(2);
    // The limit is restored right after the call and before any check is made.
    const int result = client.check_and_stop_vm("vm-web2");
    set_stop_poll_limit(300);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(log_count("Error: " + kStopSig + ": unable to stop the VM 'vm-web2', break by timeout: 2"), 1) << log();
    // Three state reads: the one before the stop, and one per poll up to the limit of 2.
    EXPECT_EQ(count_requests(sim_.journal(), "GET", "/api/vcenter/vm/vm-web2/power"), 3);
    sim_.set_hooks(R"({"power_polls":0})");
    ASSERT_EQ(client.vm_power_action("vm-web2", VmPowerAction::START), 0); // cancels the pending stop
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets its own rule list in place of the last, so only one fault is active per
        // case.
        sim_.set_hooks(std::string(R"({"faults":)") + c.faults + "}");
        EXPECT_EQ(client.check_and_stop_vm("vm-web2"), 1);
        EXPECT_EQ(log_count("Error: " + c.message), 1) << log();
    }
    clear_faults();
}

TEST_F(PowerGuest, GuestProgramsRunUntilTheyExitOrTimeOut)
{
    curlAPI client(settings());
    struct Case {
        const char* name;
        const char* path;
        std::string arguments;
        unsigned int timeout;
        int result;
        int status_requests; // -1: at least two
        std::string warning;
    };
    // The expected warnings follow vm-run's world entry: fail.sh exits with 3, and hang.sh has a
    // null duration and times out.
    const Case cases[] = {
        {"exit 0 after polls", "/opt/kx/quiesce.sh", "freeze \"all\"", 10, 0, -1, ""},
        {"exit 3", "/opt/kx/fail.sh", "", 10, 1, -1, "Warning: Internal VM script returned: 3"},
        {"never finishing", "/opt/kx/hang.sh", "", 3, 1, 3, "Warning: Internal VM script execution timed out"},
        {"no time at all", "/opt/kx/hang.sh", "", 0, 1, 1, "Warning: Internal VM script execution timed out"},
    };
    // The expected pids follow the simulator numbering processes from 1001 in order of creation in
    // this fixture, so pid is raised once per case before its status polls are counted.
    int pid = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string arguments = c.arguments;
        // Arguments and timeout are passed by reference, so copies are given, and afterwards the
        // timeout is checked to be unchanged.
        unsigned int timeout = c.timeout;
        // For a case with a warning, the count taken before the call lets the check show that this
        // call added exactly one.
        const int warnings = c.warning.empty() ? 0 : log_count(c.warning);
        EXPECT_EQ(client.run_script_inside_vm("vm-run", kGuestUser, kGuestPassword, c.path, arguments, timeout),
                  c.result)
            << log();
        EXPECT_EQ(timeout, c.timeout);
        ++pid;
        const int polls =
            count_requests(sim_.journal(), "POST", "/api/vcenter/vm/vm-run/guest/processes/" + std::to_string(pid));
        // Timed-out runs tie the status polls to the timeout: 3 gives three polls, and 0 still
        // gives one. Finishing programs poll at least twice.
        if (c.status_requests < 0) {
            EXPECT_GE(polls, 2);
        } else {
            EXPECT_EQ(polls, c.status_requests);
        }
        // The Info line quotes path and arguments as given, including the double quotes of freeze
        // "all", together with the pid counted above.
        EXPECT_EQ(log_count("Info: Run command '" + std::string(c.path) + "' with argument '" + c.arguments +
                            "' inside VM: vm-run, pid: " + std::to_string(pid)),
                  1)
            << log();
        if (!c.warning.empty()) {
            EXPECT_EQ(log_count(c.warning), warnings + 1) << log();
        }
    }

    // The file test of the guest runs without the Info line.
    std::string arguments = "-f /opt/kx/quiesce.sh";
    unsigned int timeout = 5;
    // /opt/kx/quiesce.sh is listed among vm-run's guest files, so the test program exits with 0;
    // for a missing file it exits with 1.
    EXPECT_EQ(client.run_script_inside_vm("vm-run", kGuestUser, kGuestPassword, "/usr/bin/test", arguments, timeout),
              0);
    arguments = "-f /opt/kx/missing.sh";
    EXPECT_EQ(client.run_script_inside_vm("vm-run", kGuestUser, kGuestPassword, "/usr/bin/test", arguments, timeout),
              1);
    // The two test runs leave no Info line, and the only "returned: 1" warning is the missing
    // file's, since fail.sh returned 3.
    EXPECT_EQ(log_count("Run command '/usr/bin/test'"), 0);
    EXPECT_EQ(log_count("Warning: Internal VM script returned: 1"), 1);
}

TEST_F(PowerGuest, TheGuestPasswordArrivesIntactAndReachesNoLog)
{
    // Verbose: every request and its body is logged.
    curlAPI client(settings(true));
    // kGuestPassword matches the world's credential for root, so this run succeeds and its verbose
    // body is logged for the checks at the end.
    std::string arguments = "--thaw";
    unsigned int timeout = 10;
    ASSERT_EQ(
        client.run_script_inside_vm("vm-run", kGuestUser, kGuestPassword, "/opt/kx/quiesce.sh", arguments, timeout), 0)
        << log();
    // A backslash is always a backslash: a password and arguments that
    // would read as JSON escapes arrive as typed.
    const std::string backslashed = "C:\\temp\\new";
    std::string windows_arguments = "D:\\bin\\run";
    EXPECT_EQ(
        client.run_script_inside_vm("vm-run", "admin", backslashed, "/opt/kx/quiesce.sh", windows_arguments, timeout),
        0)
        << log();
    // In the logged body each backslash of the arguments is doubled, the JSON form of D:\bin\run.
    EXPECT_NE(log().find(R"("arguments": "D:\\bin\\run")"), std::string::npos) << log();
    // The wrong password is refused; the failed request is quoted masked.
    const std::string wrong = "wr\"ong\\pass";
    EXPECT_EQ(client.run_script_inside_vm("vm-run", kGuestUser, wrong, "/opt/kx/quiesce.sh", arguments, timeout), 1);
    // The quoted request keeps the user name, path, arguments and working directory /opt/kx, with
    // only the password replaced by XXX.
    EXPECT_EQ(log_count("Error: " + kRunSig +
                        ": the following POST request failed: "
                        R"({"credentials": {"interactive_session": false, "password": "XXX", "type": )"
                        R"("USERNAME_PASSWORD", "user_name": "root"}, "spec": {"arguments": "--thaw", )"
                        R"("path": "/opt/kx/quiesce.sh", "working_directory": "/opt/kx"}})"),
              1)
        << log();
    // The simulator's UNAUTHENTICATED answer is logged once, on a line of this form.
    EXPECT_EQ(log_count("Error: : response from vSphere: {\"error_type\": \"UNAUTHENTICATED\""), 1);
    bool finished = false;
    std::string exit_code;
    // Asking for the status with the wrong password also fails, and its logged body carries only
    // the masked credentials.
    EXPECT_EQ(client.get_vm_script_status("vm-run", "1001", kGuestUser, wrong, finished, exit_code), 1);
    EXPECT_EQ(log_count("Error: " + kStatusSig +
                        ": the following POST request failed: "
                        R"({"credentials": {"interactive_session": false, "password": "XXX", "type": )"
                        R"("USERNAME_PASSWORD", "user_name": "root"}})"),
              1)
        << log();

    const std::string all = log();
    // The verbose log does hold a credentials body, so the absence checks below are made against
    // text that went through the masking.
    EXPECT_NE(all.find("POST BODY: '{\"credentials\""), std::string::npos) << all;
    // Each password is searched in its plain and JSON-escaped forms and by fragments such as
    // "w0rd" and "ong\", so a password that is only partly masked is caught too.
    for (const std::string& secret :
         {std::string(kGuestPassword), std::string(R"(pa\"ss\\w0rd)"), wrong, std::string(R"(wr\"ong\\pass)"),
          std::string("w0rd"), std::string("ong\\"), backslashed, std::string(R"(C:\\temp\\new)")}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

TEST_F(PowerGuest, ProcessAnswersAreCheckedAndTheParsedIdentifierIsPolled)
{
    curlAPI client(settings());
    std::string arguments;
    unsigned int timeout = 10;
    // This first run creates process 1001 in the simulator, so the next run, whose creation answer
    // comes from a fault rule, polls a process that exists.
    ASSERT_EQ(
        client.run_script_inside_vm("vm-run", kGuestUser, kGuestPassword, "/opt/kx/quiesce.sh", arguments, timeout), 0);
    // An identifier with blanks around it: the parsed number is polled.
    const std::string processes = "/api/vcenter/vm/vm-run/guest/processes";
    // Counting the polls of /1001 before the second run shows that it polled that process exactly
    // once, so the blanks around " 1001 " were dropped when it was parsed.
    const int polls = count_requests(sim_.journal(), "POST", processes + "/1001");
    sim_.set_hooks(answer_rule("POST", processes, 201, " 1001 "));
    EXPECT_EQ(
        client.run_script_inside_vm("vm-run", kGuestUser, kGuestPassword, "/opt/kx/quiesce.sh", arguments, timeout), 0)
        << log();
    EXPECT_EQ(count_requests(sim_.journal(), "POST", processes + "/1001"), polls + 1);

    // Answers of the creation, then answers of the status of process 1001.
    struct Case {
        const char* name;
        std::vector<std::string> rules;
        // Texts that must each appear somewhere in the lines this case adds to the log, in any
        // order.
        std::vector<std::string> messages;
    };
    // A well-formed creation answer shared by the cases that test the status answers of process
    // 1001.
    const std::string created = rule("POST", processes, 201, "1001");
    // clang-format off
    const Case cases[] = {
        {"identifier as a string", {rule("POST", processes, 201, "\"1001\"")},
         {"Error: " + kRunSig + ": json value is not an int64 : string",
          "Error: Expected pid of created process in guest VM, but got: \"1001\""}},
        {"200 to the creation", {rule("POST", processes, 200, "1001")},
         {"Error: " + kRunSig + ": the following POST request failed: "}},
        {"exit code not an integer", {created, rule("POST", processes + "/1001", 200, R"({"finished":0,"exit_code":"3"})")},
         {"Error: " + kStatusSig + " std exception: not an int64",
          "Error: " + kRunSig + ": unable to get status of guest VM process: 1001"}},
        {"status error", {created, rule("POST", processes + "/1001", 200, R"({"error_type":"X"})")},
         {"Error: " + kStatusSig + R"(: error: '{"error_type":"X"}')"}},
        {"status not an object", {created, rule("POST", processes + "/1001", 200, "[]")},
         {"Error: " + kStatusSig + ": json value is not an object.Expected info for VM process: 1001"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // faults joins the case's rules, so the creation answer and the status answer are both
        // set.
        sim_.set_hooks(faults(c.rules));
        // Only the lines this case adds are searched, so a message logged by an earlier case
        // cannot satisfy the check; this relies on the log only growing.
        const std::string before = log();
        EXPECT_EQ(
            client.run_script_inside_vm("vm-run", kGuestUser, kGuestPassword, "/opt/kx/quiesce.sh", arguments, timeout),
            1);
        const std::string added = log().substr(before.size());
        for (const auto& m : c.messages) {
            EXPECT_NE(added.find(m), std::string::npos) << m << "\n" << added;
        }
    }
    clear_faults();

    // "finished" counts by its presence, whatever its value.
    bool finished = false;
    std::string exit_code;
    sim_.set_hooks(
        answer_rule("POST", "/api/vcenter/vm/vm-run/guest/processes/1001", 200, R"({"finished":null,"exit_code":0})"));
    // The numeric exit code comes back as the text "0".
    EXPECT_EQ(client.get_vm_script_status("vm-run", "1001", kGuestUser, kGuestPassword, finished, exit_code), 0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(exit_code, "0");
    clear_faults();
}

} // namespace
