// The trace's JSON lines, written without a JSON library: every line parses, and what the
// program gave comes back, with bytes that are not UTF-8 as U+FFFD.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "host/posix/trace.h"

namespace {

using host::posix::TraceFields;

TEST(TraceFields, WriteTextsNumbersAndNullsThatAJsonReaderTakesBack) {
    const std::string awkward = std::string("quote \" backslash \\ tab \t newline \n bell \x07") +
                                " caf\xC3\xA9 \xE2\x82\xAC";
    std::optional<unsigned> none;
    std::optional<unsigned> some = 7;
    TraceFields fields;
    fields.text("text", awkward)
        .text("null", static_cast<const char*>(nullptr))
        .text("code page", "caf\x82 \xC3 \xED\xA0\x80")  // 850's é, a cut sequence, a surrogate
        .number("negative", -5)
        .unsignedNumber("large", 4294967295u)
        .number("none", none)
        .number("some", some)
        .null("nothing");
    nlohmann::json parsed = nlohmann::json::parse("{\"event\":\"x\"" + fields.json() + "}");
    EXPECT_EQ(parsed["text"], awkward);
    EXPECT_TRUE(parsed["null"].is_null());
    EXPECT_EQ(parsed["code page"],
              "caf\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(parsed["negative"], -5);
    EXPECT_EQ(parsed["large"], 4294967295u);
    EXPECT_TRUE(parsed["none"].is_null());
    EXPECT_EQ(parsed["some"], 7);
    EXPECT_TRUE(parsed["nothing"].is_null());
}

}  // namespace
