/*
 * Sends the health and health_compact tools five argument strings each, from empty to an array and
 * null, and expects one unchanging plain text with no _meta. The server is marked degraded first,
 * so the answers must come from the local process. The session inventory is then read to check
 * what those calls added up to.
 */
#include <gtest/gtest.h>

#include "tools/core/session_inventory.h"
#include "tools/read/read_fixture.h"

namespace tessarin::tools {
namespace {

using read_tools::answer_of;
using read_tools::ReadServer;

TEST(HealthTools, PlainTextWhateverTheArgumentsAndCountedInTheInventory) {
  ReadServer s;
  s.load();
  s.server().daemon_degraded->store(true);  // no daemon session: still a local answer
  for (const char* tool : {"health", "health_compact"}) {
    std::optional<std::string> first;
    const char* const calls[] = {"", "{}", "{\"verbose\": true, \"x\": [1]}", "[1, 2]", "null"};
    for (const char* args : calls) {
      const RpcOutcome out = s.call(tool, args);
      const auto* result = std::get_if<ojson>(&out);
      ASSERT_NE(result, nullptr) << tool << " " << args;
      EXPECT_FALSE(result->contains("_meta")) << tool;
      auto a = answer_of(out);
      ASSERT_TRUE(a.has_value());
      EXPECT_FALSE(a->is_error);
      EXPECT_TRUE(a->text.starts_with("Status: Ready")) << a->text;
      EXPECT_NE(a->text.find("mode=local_process"), std::string::npos);
      // The first answer is the baseline; the token sum below relies on all five texts being equal
      // in length.
      if (!first) first = a->text;
      EXPECT_EQ(a->text, *first) << tool << " " << args;
    }
    const auto snap = s.server().session_inventory->snapshot_session_inventory();
    const auto it = std::find_if(snap.summaries.begin(), snap.summaries.end(),
                                 [&](const PathEntry& e) { return e.path == tool; });
    ASSERT_NE(it, snap.summaries.end()) << tool;
    // Each answer adds its tokens to the tool's entry.
    EXPECT_EQ(it->tokens, std::size(calls) * inventory_tokens(first->size()));
  }
}

}  // namespace
}  // namespace tessarin::tools
