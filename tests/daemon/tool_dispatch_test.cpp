// The daemon's tool dispatcher on a small loaded project: every name it
// serves, the names it refuses (still counted), unread and unreadable
// parameters, the daemon's health identity and the retired trace alias.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "daemon/registry.h"
#include "daemon/tool_dispatch.h"
#include "record/input_record.h"
#include "record/json_value.h"
#include "runtime/runtime.h"
#include "support/support.h"

namespace tessarin::daemon {
namespace {

namespace fs = std::filesystem;

// Unparsable text is recorded as a non-fatal failure and a default Value comes back, so the empty
// result is not moved from and the calling test runs on.
record::json::Value parse(std::string_view text) {
  auto v = record::json::parse_json_text(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : record::json::Value{};
}

// GoogleTest builds a new fixture object for each test, so the registry, session and call counts
// start afresh. The exact counts expected below depend on that.
class DispatchOnProject : public ::testing::Test {
 protected:
  DispatchOnProject() {
    tmp_.write("proj/src/lib.rs", "pub fn alpha() -> u32 {\n    beta()\n}\n\npub fn beta() -> u32 {\n    1\n}\n");
    tmp_.write("proj/tool.py", "def gamma():\n    return 1\n");
    root_ = fs::canonical(tmp_.path() / "proj");
    auto built = open_project(root_);
    EXPECT_TRUE(built.ok()) << built.error().full_message();
    // The id is copied out first, because the next block moves the project into the registry and
    // nothing may be read through `built` after that.
    const std::string id = (*built)->project_id;
    {
      // The lock covers the insert only. The block ends before register_session is called with the
      // same registry.
      std::unique_lock lock(reg_.projects.mu);
      insert_project(reg_.projects.map, id, std::move(*built));
    }
    auto session = register_session(reg_, id, "test", std::nullopt);
    EXPECT_TRUE(session.ok());
    session_id_ = session->session_id;
  }

  SessionContext context() {
    auto c = resolve_session_context(reg_, session_id_);
    EXPECT_TRUE(c);
    return *c;
  }

  // Runs one tool call to its end and blocks the test thread meanwhile. The session is resolved
  // again for each call, and a refusal comes back as the error of the Result.
  Result<std::string> call(const std::string& name, std::string_view params) {
    auto value = parse(params);
    auto job = [&]() -> Result<std::string> {
      // This coroutine lambda captures nothing and takes its inputs by value. Parameters live in
      // the coroutine frame, while captures would stay in the closure object and could dangle
      // across a suspension.
      auto held = [](SessionContext c, std::string n, record::json::Value p)
          -> boost::asio::awaitable<std::optional<Result<std::string>>> {
        co_return co_await dispatch_daemon_tool(std::move(c), std::move(n), std::move(p));
      };
      return *rt_.block_on(held(context(), name, value));
    };
    return job();
  }

  // Reads a copy of the counters, so looking up a name that was not called gives 0 and adds no
  // entry.
  std::uint64_t count_of(const std::string& name) {
    auto counts = context().token_stats->tool_call_counts_copy();
    auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
  }

  // Members are destroyed in reverse order: the registry goes before the temporary folder its
  // project was loaded from, and the runtime goes last.
  runtime::Runtime rt_{2};
  testkit::TempDir tmp_;
  fs::path root_;
  DaemonState reg_;
  std::string session_id_;
};

TEST_F(DispatchOnProject, ServesExactlyTheThirtyOneNames) {
  const std::vector<std::string> expected = {
      "analyze_file_impact", "ask",           "batch_edit",         "batch_insert",         "batch_rename",
      "context_inventory",   "conventions",   "delete_symbol",      "diff_symbols",         "edit_plan",
      "edit_within_symbol",  "explore",       "find_dependents",    "find_references",      "get_file_content",
      "get_file_context",    "get_repo_map",  "get_symbol",         "get_symbol_context",   "health",
      "health_compact",      "insert_symbol", "inspect_match",      "investigation_suggest", "replace_symbol_body",
      "search_files",        "search_symbols", "search_text",       "trace_symbol",         "validate_file_syntax",
      "what_changed"};
  // Vector equality checks the order too, so a new tool name has to take its alphabetical place in
  // both lists.
  EXPECT_EQ(daemon_tool_names(), expected);
  // Each one is dispatched: an empty object is answered, or refused as
  // parameters, never as an unknown tool.
  for (const auto& name : expected) {
    auto r = call(name, "{}");
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "invalid tool parameters") << name;
    }
    // The count is 1 whether the call was answered or its parameters were refused.
    EXPECT_EQ(count_of(name), 1u) << name;
  }
}

TEST_F(DispatchOnProject, RefusesOtherNamesButCountsThem) {
  // Names match exactly: a capital letter or a trailing space makes another name, and index_folder
  // is not served by this dispatcher.
  for (const char* name : {"Health", "checkpoint_now", "get_symbol ", "index_folder", ""}) {
    auto r = call(name, "{}");
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message(), fmt::format("unknown tool '{}'", name));
    EXPECT_EQ(count_of(name), 1u) << name;
  }
}

TEST_F(DispatchOnProject, AnswersWithTheBodyTextAndRefusesUnreadableParameters) {
  auto found = call("get_symbol", R"({"path": "src/lib.rs", "name": "beta"})");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_NE(found->find("pub fn beta()"), std::string::npos) << *found;
  auto missing = call("get_symbol", R"({"path": "src/lib.rs", "name": "nope"})");
  ASSERT_TRUE(missing.ok());  // a problem in the tool's work is answer text
  struct Row {
    const char* name;
    const char* params;
  };
  // The rows cover a body of the wrong JSON type, a field of the wrong type, and a missing path or
  // name.
  const Row refused[] = {
      {"get_symbol", R"("x")"},
      {"get_symbol", "3"},
      {"get_symbol", R"({"path": 3, "name": "beta"})"},
      {"trace_symbol", R"({"name": "beta"})"},
      {"trace_symbol", R"({"path": "src/lib.rs"})"},
      {"search_text", "[true]"},
  };
  for (const auto& row : refused) {
    auto r = call(row.name, row.params);
    ASSERT_FALSE(r.ok()) << row.name << " " << row.params;
    EXPECT_EQ(r.error().message(), "invalid tool parameters");
    EXPECT_FALSE(r.error().causes().empty());  // the reader's text, kept as the cause
  }
  // Two answered calls plus the three refused get_symbol rows make 5.
  EXPECT_EQ(count_of("get_symbol"), 5u);
}

TEST_F(DispatchOnProject, ParameterlessToolsTakeAnyBodyAndHealthNamesTheDaemonSession) {
  const auto ctx = context();
  // A null, a bare number and an object with unknown fields must all work like the empty object.
  for (const char* body : {"null", "7", R"({"anything": [1, 2]})", "{}"}) {
    auto health = call("health", body);
    ASSERT_TRUE(health.ok()) << body;
    EXPECT_NE(health->find("mode=daemon_reused_session"), std::string::npos) << *health;
    EXPECT_NE(health->find("project_id=" + ctx.project_id), std::string::npos);
    EXPECT_NE(health->find("session_id=" + session_id_), std::string::npos);
    auto compact = call("health_compact", body);
    ASSERT_TRUE(compact.ok());
    EXPECT_NE(compact->find("mode=daemon_reused_session"), std::string::npos) << *compact;
    EXPECT_TRUE(call("conventions", body).ok());
    EXPECT_TRUE(call("context_inventory", body).ok());
  }
}

TEST_F(DispatchOnProject, TraceSymbolIsSymbolContextWithSectionsAfterTheWarning) {
  ASSERT_EQ(kTraceSymbolDeprecation.size(), 203u);
  auto traced = call("trace_symbol", R"({"path": "src/lib.rs", "name": "beta"})");
  ASSERT_TRUE(traced.ok()) << traced.error().message();
  // A present but empty list is not the same as an absent one: it turns on the sections mode,
  // which the alias uses when no sections are given.
  auto direct = call("get_symbol_context", R"({"path": "src/lib.rs", "name": "beta", "sections": []})");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*traced, std::string(kTraceSymbolDeprecation) + "\n\n" + *direct);
  auto plain = call("get_symbol_context", R"({"path": "src/lib.rs", "name": "beta"})");
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(*plain, *direct);  // the sections mode is what the alias adds

  // The lenient forms (a list may come as its JSON text, as the shared
  // reader takes it), and the fields the conversion carries.
  auto read = record::input::read_record<tools::TraceSymbolInput>(parse(
      R"({"path": "p", "name": "n", "kind": "fn", "symbol_line": "12", "sections": "[\"callers\"]", "max_tokens": "90",
          "estimate": "true"})"));
  ASSERT_TRUE(read) << read.error().message;
  auto request = trace_symbol_request(std::move(*read));
  EXPECT_EQ(request.symbol_line, 12u);
  EXPECT_EQ(request.sections, std::vector<std::string>{"callers"});
  EXPECT_EQ(request.symbol_kind, "fn");
  EXPECT_EQ(request.max_tokens, 90u);
  // The input says estimate "true", yet the converted request does not have it set: the conversion
  // leaves this field behind.
  EXPECT_FALSE(request.estimate);
  EXPECT_FALSE(request.file);
  EXPECT_FALSE(request.bundle);
  // A JSON list fills the fields by position, here path then name. With no sections given, the
  // conversion still sets an empty list, the same form as `"sections": []` above.
  auto bare = trace_symbol_request(*record::input::read_record<tools::TraceSymbolInput>(parse(R"(["p", "n"])")));
  EXPECT_EQ(bare.sections, std::vector<std::string>{});
}

}  // namespace
}  // namespace tessarin::daemon
