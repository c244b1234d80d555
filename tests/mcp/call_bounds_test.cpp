// The bounds every tool call keeps: oversized query arguments are refused,
// and result texts are cut to the answer ceiling.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mcp/call_bounds.h"
#include "tools/render/budget.h"

namespace tessarin::mcp {
namespace {

TEST(CallBounds, RefusesQueriesNamesAndTermListsPastTheBound) {
  const std::string at_bound(kMaxQueryBytes, 'q');
  const std::string past(kMaxQueryBytes + 1, 'q');
  for (const char* key : {"query", "name", "focus", "target", "around_match", "around_symbol"}) {
    SCOPED_TRACE(key);
    ojson ok = ojson::object();
    ok[key] = at_bound;
    EXPECT_FALSE(refuse_oversized_arguments(ok));
    ojson big = ojson::object();
    big[key] = past;
    auto refusal = refuse_oversized_arguments(big);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, kInvalidParams);
    EXPECT_EQ(refusal->message,
              fmt::format("invalid params: `{}` is 65537 bytes long; at most 65536 bytes are accepted", key));
  }
  // A term list counts all its texts.
  ojson terms = ojson::object();
  terms["terms"] = ojson::array({std::string(40000, 'a'), std::string(40000, 'b')});
  EXPECT_TRUE(refuse_oversized_arguments(terms));
  // Code that edit tools take is as long as it is.
  ojson body = ojson::object();
  body["new_body"] = past;
  body["content"] = past;
  EXPECT_FALSE(refuse_oversized_arguments(body));
}

TEST(CallBounds, CapsEveryTextItemOfAResult) {
  ojson result = ojson::object();
  ojson big = ojson::object();
  big["type"] = "text";
  big["text"] = std::string(3 << 20, 'x');
  ojson small = ojson::object();
  small["type"] = "text";
  small["text"] = "short";
  result["content"] = ojson::array({big, small});
  result["isError"] = false;
  cap_tool_result(result);
  EXPECT_LE(result["content"][0]["text"].get<std::string>().size(), tools::render::kAnswerCeilingBytes);
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find("[truncated] Truncated at ~262144 tokens."),
            std::string::npos);
  EXPECT_EQ(result["content"][1]["text"], "short");
  EXPECT_EQ(result["isError"], false);
}

}  // namespace
}  // namespace tessarin::mcp
