// The `targets` of a batch insert: objects, "path::name" strings, and the
// JSON text of a list of either.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/core/tool_inputs.h"

using namespace tessarin::tools;
namespace record = tessarin::record;

namespace {
// Splices the argument in as raw JSON, so a caller that wants a JSON string must include its own
// quotes. The content and position are fixed and valid, which leaves `targets` to decide the
// outcome.
std::string with_targets(const std::string& targets) {
  return R"({"content":"x","position":"after","targets":)" + targets + "}";
}
}  // namespace

TEST(InsertTargets, AcceptedForms) {
  struct Case {
    std::string targets;
    std::vector<std::pair<std::string, std::string>> want;  // path, name
  };
  // With no "::" present, the last ":" splits the text, so "C:/src/a.rs:main" keeps its drive
  // colon and gives the path "C:/src/a.rs".
  const Case cases[] = {
      {R"([{"path":"src/a.rs","name":"f","symbol_line":"3"}])", {{"src/a.rs", "f"}}},
      {R"(["src/a.rs::f"])", {{"src/a.rs", "f"}}},
      {R"(["src/a.rs::m::f"])", {{"src/a.rs", "m::f"}}},    // split at the first "::"
      {R"(["C:/src/a.rs:main"])", {{"C:/src/a.rs", "main"}}},  // else at the last ":"
      {R"(["{\"path\":\"b.py\",\"name\":\"g\"}"])", {{"b.py", "g"}}},  // a stringified object
      {R"(["\"c.go::h\""])", {{"c.go", "h"}}},                          // a JSON string literal
      {R"(" [\"a.rs::f\", {\"path\":\"b.rs\",\"name\":\"g\"}] ")", {{"a.rs", "f"}, {"b.rs", "g"}}},
      {R"(["a.rs :: f"])", {{"a.rs ", " f"}}},  // nothing is trimmed
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targets);
    auto r = record::input::read_record_text<BatchInsertInput>(with_targets(c.targets));
    ASSERT_TRUE(r.ok()) << r.error().full();
    // An empty list must arrive as a present list of size 0, not as an absent field.
    ASSERT_TRUE(r->targets.has_value());
    // Fatal on purpose: the loop below indexes the result by the size of `want`.
    ASSERT_EQ(r->targets->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*r->targets)[i].path, c.want[i].first);
      EXPECT_EQ((*r->targets)[i].name, c.want[i].second);
    }
  }
}

TEST(InsertTargets, Errors) {
  struct Case {
    std::string targets;
    std::string message_prefix;
  };
  // A real array prefixes the zero-based index of the bad element. The last case sends the list as
  // a string, and its message starts without that index.
  const Case cases[] = {
      {R"(["nocolon"])",
       "element 0: InsertTarget string must be 'path::name' or a JSON object with path/name fields, got 'nocolon'"},
      {R"(["a.rs::"])", "element 0: InsertTarget string must have non-empty path and name, got 'a.rs::'"},
      {R"([{"path":"a.rs"}])", "element 0: data did not match any variant of untagged enum TargetOrStr"},
      {R"(["a.rs::f", 7])", "element 1: data did not match any variant of untagged enum TargetOrStr"},
      {R"(null)", "data did not match any variant of untagged enum VecOrStr"},
      {R"("[\"nocolon\"]")", "InsertTarget string must be 'path::name'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targets);
    auto r = record::input::read_record_text<BatchInsertInput>(with_targets(c.targets));
    ASSERT_FALSE(r.ok());
    // Passes when the message begins with the prefix, so a position added at the end does not
    // matter.
    EXPECT_EQ(r.error().full().rfind(c.message_prefix, 0), 0u) << r.error().full();
  }
}
