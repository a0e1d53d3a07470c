// The text composer of request bodies: which texts are kept, which are
// escaped, which bare values are refused, how members and lists are joined.
#include "json_body.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kx_rest::BodyValueError;
using kx_rest::JsonList;
using kx_rest::JsonObject;

TEST(JsonBody, StringValuesKeepTheirStoredFormOrAreEscaped)
{
    struct Case {
        std::string value;
        std::string written; // between the quotes
    };
    const Case cases[] = {
        {"web-01", "web-01"},
        {"", ""},
        {"caf\xc3\xa9 \\u00e9", "caf\xc3\xa9 \\u00e9"},               // UTF-8 and an escape: stored form, kept
        {"db \\\"main\\\" \\\\ x\\ny", "db \\\"main\\\" \\\\ x\\ny"}, // stored form of db "main" \ x<LF>y
        {"a\"b", "a\\\"b"},
        {"ends in \\", "ends in \\\\"},
        {"\\q is no escape", "\\\\q is no escape"},
        {"\", \"guest_OS\": \"x", "\\\", \\\"guest_OS\\\": \\\"x"},
        {std::string("nul\0tab\tcr\r\x1f", 12), "nul\\u0000tab\\tcr\\r\\u001f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(JsonObject().quoted("k", c.value).str(), "{\"k\": \"" + c.written + "\"}");
    }
}

TEST(JsonBody, TheStringAValueStandsFor)
{
    EXPECT_EQ(kx_rest::json_string_value("web"), "web");
    EXPECT_EQ(kx_rest::json_string_value(R"(db \"main\" \\ x\ny)"), "db \"main\" \\ x\ny");
    EXPECT_EQ(kx_rest::json_string_value("a\"b"), "a\"b"); // not a stored form: itself
    EXPECT_EQ(kx_rest::json_string_value("ends in \\"), "ends in \\");
}

TEST(JsonBody, BareValuesAreNumbersOrSwitchesAndEmptyOrNullOnesAreLeftOut)
{
    for (const char* good : {"0", "-0", "42", "-7", "1.5", "2e10", "1E-3", "-0.25e+2", "true", "false"}) {
        EXPECT_EQ(JsonObject().bare("n", good).str(), std::string("{\"n\": ") + good + "}") << good;
    }
    for (const char* bad : {"01", "1.", ".5", "+1", "1e", "--1", "0x10", "True", "Null", "\"null\"", "\"4\"", "4 ",
                            " 4", "1, \"x\": 2", "NaN", "1}"}) {
        EXPECT_THROW(JsonObject().bare("n", bad), BodyValueError) << bad;
    }
    EXPECT_EQ(JsonObject().bare("delay", "").bare("type", "1").str(), "{\"type\": 1}");
    EXPECT_EQ(JsonObject().bare("delay", "").str(), "{}");
    // vCenter Server answers null for some members it does not set.
    EXPECT_EQ(JsonObject().bare("delay", "null").bare("type", "1").bare("retry", "null").str(), "{\"type\": 1}");
}

TEST(JsonBody, MembersAndElementsAreJoinedOneByOne)
{
    EXPECT_EQ(JsonList().str(), "[]");
    EXPECT_EQ(JsonList().add("{}").str(), "[{}]");
    EXPECT_EQ(JsonList().add("{\"a\": 1}").add("[]").str(), "[{\"a\": 1}, []]");
    EXPECT_EQ(JsonObject()
                  .quoted("type", "FILE")
                  .quoted("file", "x", " , ")
                  .nested("list", JsonList().str())
                  .bare("on", "true", " , ")
                  .str(),
              "{\"type\": \"FILE\" , \"file\": \"x\", \"list\": [] , \"on\": true}");
    // A separator is written only between members.
    EXPECT_EQ(JsonObject().quoted("only", "x", " , ").str(), "{\"only\": \"x\"}");
}

} // namespace
