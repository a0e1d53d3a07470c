// Parts of the REST client that need no server: escaping, the parsers of
// answers, the name test of cluster service machines, argument checks and
// transfers that cannot connect.
#include "curlapi.h"
#include "parallel_transfer.h"

#include "rest_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include <string>
#include <vector>

namespace {

using kx_rest_test::RestTest;

// A port on which nothing listens: connections are refused at once.
conf unreachable_conf()
{
    conf settings;
    settings.vcenter = "https://127.0.0.1:1";
    // The login value is a marker: the credential test at the end of the file searches the whole
    // log for this exact text and expects it to be absent.
    settings.login = "dXNlcjpzZWNyZXQ=";
    settings.timeout = 5;
    return settings;
}

TEST(CurlApiEscape, PercentEncodesEverythingButUnreservedCharacters)
{
    // Escaping needs no connection, so a client on default settings is enough.
    curlAPI client{conf()};
    // Unreserved characters pass through and the empty string stays empty. Every other byte
    // becomes %XX in uppercase hex, one triple per UTF-8 byte: a Cyrillic letter takes two bytes,
    // so "диск" becomes eight triples. This also keeps "&", "=", "/", "?" and "#" from changing a
    // query or a path.
    const std::pair<std::string, std::string> cases[] = {
        {"vm-42", "vm-42"},
        {"resgroup-9", "resgroup-9"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"", ""},
        {"a b", "a%20b"},
        {"x&filter.vms=vm-1", "x%26filter.vms%3Dvm-1"},
        {"../vm/1?#", "..%2Fvm%2F1%3F%23"},
        {"диск", "%D0%B4%D0%B8%D1%81%D0%BA"},
        {"\r\n", "%0D%0A"},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(client.escape(text), escaped) << text;
    }
}

TEST(CurlApiVcls, NameOfAClusterServiceMachine)
{
    // Only the first name passes, so the check is case-sensitive. It needs the "vCLS-" prefix at
    // the very start, followed by a suffix of that shape with nothing after it. A short word
    // ("web"), a trailing "-x" or text in front each fail.
    const std::pair<const char*, bool> cases[] = {
        {"vCLS-6a0bd4d7-3c1c-4e0c-9f4b-3e2a1c5b7d90", true},
        {"vCLS-", false},
        {"vCLS", false},
        {"", false},
        {"vCLS-web", false},
        {"vcls-6a0bd4d7-3c1c-4e0c-9f4b-3e2a1c5b7d90", false},
        {"vCLS-6a0bd4d7-3c1c-4e0c-9f4b-3e2a1c5b7d90-x", false},
        {"my vCLS-6a0bd4d7-3c1c-4e0c-9f4b-3e2a1c5b7d90", false},
    };
    for (const auto& [name, vcls] : cases) {
        EXPECT_EQ(is_vm_name_vcls(name), vcls) << name;
    }
}

using CurlApiParse = RestTest;

// get_vm_list(body, list) parses one answer body and appends to the list; it returns 0 on success
// and 1 on any failure.
TEST_F(CurlApiParse, MachineListBodies)
{
    curlAPI client{conf()};
    struct Case {
        const char* body;
        int result;
        std::size_t appended;
        const char* message; // after the signature text
    };
    // The failures are reached in this order: the top level must be an array, then each element an
    // object, then each object non-empty. A syntax error logs the boost::json prefix. In the
    // fourth case "vm-3" is appended before "x" fails, so a failure does not undo earlier entries.
    const Case cases[] = {
        {"[]", 0, 0, nullptr},
        {R"([{"vm":"vm-1","name":"web","power_state":"POWERED_ON","cpu_count":2,"memory_size_MiB":4096},
             {"vm":"vm-2","name":"vCLS-6a0bd4d7-3c1c-4e0c-9f4b-3e2a1c5b7d90","power_state":"POWERED_OFF"}])",
         0, 2, nullptr},
        {R"({"error_type":"INVALID_ARGUMENT","messages":[]})", 1, 0, ": json value is not an array of VM objects"},
        {R"([{"vm":"vm-3"},"x"])", 1, 1, ": json value is not an VM object"},
        {R"([{}])", 1, 0, ": json object value is empty. Expected VM info"},
        {"[{", 1, 0, ": boost::json: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Starting from one entry makes the expected size 1 + appended, which shows that nothing
        // already in the list is removed.
        std::vector<vmware_vm_info> list(1); // appended to, never cleared
        EXPECT_EQ(client.get_vm_list(c.body, list), c.result);
        EXPECT_EQ(list.size(), 1 + c.appended);
        if (c.message != nullptr) {
            // Matching the full logged signature as well as the text pins the message to this
            // overload of get_vm_list, not to the one that talks to the server.
            EXPECT_NE(log().find(std::string("int curlAPI::get_vm_list(const string&, std::vector<vmware_vm_info>&)") +
                                 c.message),
                      std::string::npos)
                << log();
        }
    }
    // Numbers in the answer are stored as decimal text: 2 becomes "2" and 4096 becomes "4096".
    std::vector<vmware_vm_info> list;
    ASSERT_EQ(client.get_vm_list(cases[1].body, list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].vm, "vm-1");
    EXPECT_EQ(list[0].name, "web");
    EXPECT_EQ(list[0].power_state, "POWERED_ON");
    EXPECT_EQ(list[0].cpu_count, "2");
    EXPECT_EQ(list[0].memory_size_MiB, "4096");
    EXPECT_EQ(list[1].vm, "vm-2");
    // A machine whose name passes is_vm_name_vcls is still appended; a field missing from the
    // answer, such as cpu_count, becomes an empty string.
    EXPECT_EQ(list[1].name, ""); // listed, without its name
    EXPECT_EQ(list[1].cpu_count, "");
}

TEST_F(CurlApiParse, DatastoreDetails)
{
    curlAPI client{conf()};
    // The fields are set in advance to show that parsing overwrites only the fields found inside
    // "value".
    DatastoreInfo info;
    info.datastore = "datastore-11";
    info.capacity = "100";
    info.type = "VMFS";
    ASSERT_EQ(client.parse_datastore_info(R"({"value":{"name":"ds \"1\"","accessible":true,"free_space":42}})", info),
              0);
    // The name keeps the backslash escapes of the JSON text and is not unescaped.
    EXPECT_EQ(info.name, R"(ds \"1\")");
    EXPECT_EQ(info.accessible, "true");
    EXPECT_EQ(info.free_space, "42");
    EXPECT_EQ(info.datastore, "datastore-11");
    EXPECT_EQ(info.capacity, "100");
    EXPECT_EQ(info.type, "VMFS"); // absent from the answer: left as it was

    // The checks run in order: an object at the top, not empty, with a "value" member, which must
    // be an object, which must not be empty; text that is not JSON gives the boost::json message.
    const std::pair<const char*, const char*> failures[] = {
        {"[]", ": json value is not DatastoreInfo object"},
        {"{}", ": json object value is empty. Expected Datastore info"},
        {R"({"name":"x"})", ": json doesn't have 'value' attribute"},
        {R"({"value":[]})", ": json object 'value' attrubute is not an object"},
        {R"({"value":{}})", ": json object value is empty. Expected Datastore info"},
        {"not json", ": boost::json: "},
    };
    for (const auto& [body, message] : failures) {
        DatastoreInfo other;
        EXPECT_EQ(client.parse_datastore_info(body, other), 1) << body;
        EXPECT_NE(log().find(std::string("int curlAPI::parse_datastore_info(const string&, DatastoreInfo&)") + message),
                  std::string::npos)
            << body;
    }
}

using CurlApiOffline = RestTest;

TEST_F(CurlApiOffline, DownloadArgumentsAreCheckedBeforeTheFileSystem)
{
    kx_test::TempDir dir;
    curlAPI client(unreachable_conf());
    const std::string file = dir / "bundle.zip";
    // An empty URL or an empty file name returns 1 before any file is opened, which the stat call
    // below confirms.
    EXPECT_EQ(client.download_file("", file), 1);
    EXPECT_EQ(client.download_file("https://127.0.0.1:1/certs/download.zip", ""), 1);
    struct stat st;
    EXPECT_NE(::stat(file.c_str(), &st), 0);
    // When the directory does not exist, the open fails and the system error text is put into the
    // message.
    EXPECT_EQ(client.download_file("https://127.0.0.1:1/certs/download.zip", dir / "missing/bundle.zip"), 1);
    const std::string sig = "int curlAPI::download_file(const string&, const string&)";
    EXPECT_NE(log().find(sig + ": Specified empty URL"), std::string::npos);
    EXPECT_NE(log().find(sig + ": Specified empty output filename"), std::string::npos);
    EXPECT_NE(log().find(sig + ": Unable to open file: '" + dir.path() +
                         "/missing/bundle.zip', for writing, error: 'No such file or directory'"),
              std::string::npos)
        << log();
}

TEST_F(CurlApiOffline, ADownloadFromAServerThatNeverAnswersIsGivenUp)
{
    // The kernel completes the connection on the listening socket, but
    // nothing ever accepts it or answers the TLS handshake.
    const kx_test::SilentListener listener;
    const std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/certs/download.zip";

    kx_test::TempDir dir;
    conf settings = unreachable_conf();
    // With a timeout of 1 the transfer must give up on the stalled handshake by itself; the
    // 30-second bound catches a wait that is not limited.
    settings.timeout = 1;
    curlAPI client(settings);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.download_file(url, dir / "bundle.zip"), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The blank before the comma is part of the logged text, so the search includes it.
    EXPECT_NE(log().find("int curlAPI::download_file(const string&, const string&): Unable to download file: '" + url +
                         "' , error: "),
              std::string::npos)
        << log();
}

TEST_F(CurlApiOffline, FailedTransfersEndTheOperationWithAMessage)
{
    curlAPI client(unreachable_conf());
    DatastoreInfo info;
    info.datastore = "datastore-11";
    // The connection failure is raised as an exception carrying curl's error text; it is caught
    // and turned into a return value of 1.
    EXPECT_EQ(client.get_datastore_info(info), 1);
    EXPECT_NE(log().find("int curlAPI::get_datastore_info(DatastoreInfo&): std exception: Couldn't connect to server"),
              std::string::npos)
        << log();
    // A failed request reads as "does not exist", with no separate error value.
    EXPECT_FALSE(client.does_vm_exist("vm-1"));
    std::vector<vmware_vm_info> vms;
    EXPECT_EQ(client.get_vm_list(vms), 1);
    // This overload first lists the datacenters, so the failure is reported at that step.
    EXPECT_NE(log().find("int curlAPI::get_vm_list(std::vector<vmware_vm_info>&): unable to get list of datacenters"),
              std::string::npos);
    std::string product, version;
    EXPECT_EQ(client.version(product, version), 1);
    // No session is made, so the identifier stays empty.
    EXPECT_EQ(client.get_session_id(), "");
    // The failed log-ins never show the credential.
    EXPECT_EQ(log().find("dXNlcjpzZWNyZXQ="), std::string::npos);
}

TEST_F(CurlApiOffline, OnlyHttpsIsSpoken)
{
    kx_test::TempDir dir;
    conf settings = unreachable_conf();
    settings.vcenter = "http://127.0.0.1:1";
    curlAPI client(settings);
    DatastoreInfo info;
    info.datastore = "datastore-11";
    EXPECT_EQ(client.get_datastore_info(info), 1);
    // An http URL is rejected as an unsupported protocol, not refused as a connection, unlike the
    // same request in the test above.
    EXPECT_NE(log().find("int curlAPI::get_datastore_info(DatastoreInfo&): std exception: Unsupported protocol"),
              std::string::npos)
        << log();
    EXPECT_EQ(client.download_file("http://127.0.0.1:1/certs/download.zip", dir / "bundle.zip"), 1);
    EXPECT_NE(log().find("int curlAPI::download_file(const string&, const string&): Unable to download file: "
                         "'http://127.0.0.1:1/certs/download.zip' , error: Unsupported protocol"),
              std::string::npos);
    const std::vector<std::string> urls = {"http://127.0.0.1:1/api/vcenter/vm"};
    ParallelTransfer transfer(urls, "token", "", 5, false);
    // Adding the URLs succeeds; the protocol error appears only when process_urls runs the
    // transfers, and it then returns false.
    EXPECT_TRUE(transfer.add_urls_list(1));
    EXPECT_FALSE(transfer.process_urls());
    EXPECT_NE(log().find("error:Unsupported protocol"), std::string::npos);
}

TEST_F(CurlApiOffline, ParallelTransferRefusesAnEmptyListAndASecondStart)
{
    const std::string sig_add = "bool ParallelTransfer::add_urls_list(const unsigned int&)";
    {
        const std::vector<std::string> none;
        ParallelTransfer transfer(none, "token", "", 5, false);
        // With no URLs, add_urls_list fails and creates no multi handle, so process_urls fails
        // inside curl_multi_perform.
        EXPECT_FALSE(transfer.add_urls_list(3));
        EXPECT_FALSE(transfer.process_urls());
        EXPECT_NE(log().find(sig_add + ": empty urls list provided, nothing to do"), std::string::npos);
        EXPECT_NE(log().find("bool ParallelTransfer::process_urls(): curl_multi_perform() failed: "),
                  std::string::npos);
    }
    {
        const std::vector<std::string> urls = {"https://127.0.0.1:1/api/vcenter/vm", "https://127.0.0.1:1/api/a"};
        ParallelTransfer transfer(urls, "token", "", 5, false);
        EXPECT_TRUE(transfer.add_urls_list(1));
        // A second add_urls_list on the same object is refused because the multi handle from the
        // first call still exists.
        EXPECT_FALSE(transfer.add_urls_list(1));
        EXPECT_NE(log().find(sig_add + ": curl multi handle already exists"), std::string::npos);
        EXPECT_FALSE(transfer.process_urls());
        EXPECT_NE(log().find("bool ParallelTransfer::process_urls():unable to transfer url: "
                             "https://127.0.0.1:1/api/vcenter/vm, error:Couldn't connect to server"),
                  std::string::npos)
            << log();
        // data() holds two entries, one per given URL, even though no transfer succeeded.
        ASSERT_EQ(transfer.data().size(), 2u);
    }
}

} // namespace
