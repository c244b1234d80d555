/*
 * Reads resources through the same request handler a client reaches and compares the text with
 * what the matching tool answers when called directly. A ReadServer supplies the loaded index and
 * runs the requests; read_uri and tool_text are the two routes into it. A counter hooked into the
 * analytics queue shows that tool calls leave usage records and reads do not. The second test
 * covers refused URIs, and then a valid one while the index is still loading.
 */
#include "mcp/resource_reads.h"

#include <gtest/gtest.h>

#include "analytics/queue.h"
#include "mcp/dispatch.h"
#include "tools/read/read_fixture.h"

namespace tessarin::mcp {

using namespace tessarin::tools;
using tessarin::tools::read_tools::answer_of;
using tessarin::tools::read_tools::ReadServer;
namespace {

// A resources/read through the request handler.
RpcOutcome read_uri(ReadServer& s, const std::string& uri) {
  ojson params = ojson::object();
  params["uri"] = uri;
  return s.run(handle_request(McpServer{s.server()}, "resources/read", params, RequestContext{}));
}

// A call that yields no tool answer becomes a marker text, so the comparison with the read fails
// visibly.
std::string tool_text(ReadServer& s, const std::string& tool, const std::string& args) {
  auto a = answer_of(s.call(tool, args));
  return a ? a->text : "(rpc error)";
}

// Each template reads what its tool answers for the same input.
TEST(ResourceReads, TemplatesAnswerAsTheirTools) {
  ReadServer s;
  s.load();
  // Counts the usage records offered: tool calls make them, reads never.
  auto offered = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The queue is put straight into its running state with a callback that counts each record and
  // accepts it. The callback shares ownership of the counter, so the counter lives as long as the
  // queue may use it.
  auto queue = std::make_shared<analytics::AnalyticsQueue>();
  queue->counters = std::make_shared<analytics::AnalyticsCounters>();
  queue->state = analytics::AnalyticsQueue::Running{[offered](analytics::AnalyticsToolCall) {
                                                      offered->fetch_add(1);
                                                      return analytics::OfferResult::Accepted;
                                                    },
                                                    analytics::ConfiguredScope{}};
  s.server().analytics = std::make_shared<analytics::AnalyticsCell>();
  s.server().analytics->store(queue);
  struct Row {
    const char* uri;
    const char* tool;
    const char* args;
  };
  // Both halves of a row must describe the same request once the URI is decoded. For example,
  // context_lines=+1 becomes " 1", is trimmed, and equals the JSON number 1; an empty kind= equals
  // leaving the key out.
  for (const Row& row : std::vector<Row>{
           {"tessarin://symbol/detail?path=src/dup.py&name=run", "get_symbol", R"({"path":"src/dup.py","name":"run"})"},
           {"tessarin://symbol/detail?path=src%2Flib.rs&name=Config&kind=", "get_symbol",
            R"({"path":"src/lib.rs","name":"Config"})"},
           // bundle is no key of this resource: the default mode runs.
           {"tessarin://symbol/context?name=load_config&file=src/lib.rs&bundle=true", "get_symbol_context",
            R"({"name":"load_config","file":"src/lib.rs"})"},
           {"tessarin://symbol/context?name=run", "get_symbol_context", R"({"name":"run"})"},
           {"tessarin://file/context?path=src/lib.rs&max_tokens=40", "get_file_context",
            R"({"path":"src/lib.rs","max_tokens":40})"},
           {"tessarin://file/context?path=src/nope.rs", "get_file_context", R"({"path":"src/nope.rs"})"},
           {"tessarin://file/content?path=src/lib.rs&around_match=fn+load&context_lines=+1", "get_file_content",
            R"({"path":"src/lib.rs","around_match":"fn load","context_lines":1})"},
           // A refusal of the tool is the read's content, not an error.
           {"tessarin://file/content?path=src/lib.rs&start_line=5&around_line=9", "get_file_content",
            R"({"path":"src/lib.rs","start_line":5,"around_line":9})"},
           {"tessarin://repo/map", "get_repo_map", "{}"},
           {"tessarin://repo/outline", "get_repo_map", R"({"detail":"full"})"},
       }) {
    SCOPED_TRACE(row.uri);
    const std::string want = tool_text(s, row.tool, row.args);
    // Taken after the tool call and before the read, so the check at the end of the loop measures
    // the read alone.
    const std::uint64_t calls = offered->load();
    RpcOutcome out = read_uri(s, row.uri);
    const auto* result = std::get_if<ojson>(&out);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ((*result)["contents"].size(), 1u);
    const ojson& item = (*result)["contents"][0];
    // The URI comes back exactly as sent, escapes included, not in a decoded or normalised form.
    EXPECT_EQ(item["uri"], row.uri);
    EXPECT_EQ(item["mimeType"], "text/markdown");
    EXPECT_EQ(item["text"], want);
    // Holds for the refused row too: a read passes on the tool's text without any result metadata.
    EXPECT_FALSE(result->contains("_meta"));
    EXPECT_EQ(offered->load(), calls);
  }
  EXPECT_GT(offered->load(), 0u);  // the get_symbol calls above were counted
  // Health and the uncommitted changes read their tools' reports.
  for (const char* uri : {"TESSARIN://repo/health?verbose=1", "tessarin://repo/changes/uncommitted"}) {
    RpcOutcome out = read_uri(s, uri);
    const auto* result = std::get_if<ojson>(&out);
    ASSERT_NE(result, nullptr) << uri;
    EXPECT_EQ((*result)["contents"][0]["uri"], uri);
    EXPECT_FALSE((*result)["contents"][0]["text"].get<std::string>().empty()) << uri;
  }
}

TEST(ResourceReads, UnrecognisedTargetsAreRefusedAndRecognisedOnesAlwaysRead) {
  ReadServer s;
  s.load();
  for (const auto& [uri, message] : std::vector<std::pair<std::string, std::string>>{
           {"tessarin://repo/Map", "unsupported Tessarin resource target 'repo/Map'"},
           {"tessarin:repo/map", "unsupported Tessarin resource target '<none>repo/map'"},
           {"tessarin://symbol/detail?name=run", "resource URI missing required query parameter 'path'"},
           {"tessarin://file/content?path=a&start_line=-1", "invalid value for 'start_line': invalid digit found in string"},
       }) {
    RpcOutcome out = read_uri(s, uri);
    const auto* error = std::get_if<RpcError>(&out);
    ASSERT_NE(error, nullptr) << uri;
    // -32602 is the JSON-RPC code for invalid params: a bad URI fails the request itself, while a
    // tool's refusal is returned as content.
    EXPECT_EQ(error->code, -32602);
    EXPECT_EQ(error->message, message);
    EXPECT_FALSE(error->data);
  }
  // With a URI that parses, even an index that is still loading gives a normal result, whose text
  // is the loading notice.
  s.state().set(IndexStatus{IndexState::Loading, std::nullopt});
  RpcOutcome out = read_uri(s, "tessarin://symbol/detail?path=src/lib.rs&name=Config");
  const auto* result = std::get_if<ojson>(&out);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ((*result)["contents"][0]["text"], "Index is loading... try again shortly.");
}

}  // namespace
}  // namespace tessarin::mcp
