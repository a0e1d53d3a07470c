// The text that records keep for JSON values.
#include "json_text.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

TEST(JsonText, TextFormsOfValues)
{
    struct Case {
        const char* json;
        const char* form; // json_text_form
        const char* text; // json_text
    };
    const Case cases[] = {
        {R"("web")", "web", R"("web")"},
        {R"("vm-42")", "vm-42", R"("vm-42")"},
        {R"("")", "", R"("")"},
        {R"("two  blanks [ds 1] a/b.vmdk")", "two  blanks [ds 1] a/b.vmdk", R"("two  blanks [ds 1] a/b.vmdk")"},
        // A name with a double quote keeps its escape, so it stays valid
        // when sent back between quotes.
        {R"("my \"vm\"")", R"(my \"vm\")", R"("my \"vm\"")"},
        {R"("back\\slash")", R"(back\\slash)", R"("back\\slash")"},
        {R"("line\nfeed")", R"(line\nfeed)", R"("line\nfeed")"},
        {R"("диск")", "диск", R"("диск")"},
        {"true", "true", "true"},
        {"false", "false", "false"},
        {"2048", "2048", "2048"},
        {"17179869184", "17179869184", "17179869184"},
        {"-1", "-1", "-1"},
        {"null", "null", "null"},
        {R"({"a":"b","c":1})", "{a:b,c:1}", R"({"a":"b","c":1})"},
        {R"(["x",2])", "[x,2]", R"(["x",2])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto value = boost::json::parse(c.json);
        EXPECT_EQ(json_text_form(value), c.form);
        EXPECT_EQ(json_text(value), c.text);
    }
}

} // namespace
