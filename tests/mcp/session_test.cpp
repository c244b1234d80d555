// Transcripts of the MCP session: request lines in, answer lines out.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "mcp/dispatch.h"
#include "mcp/hostile_messages.h"
#include "mcp/stdio_server.h"
#include "tools/core/tool_catalogue.h"

namespace tessarin::mcp {

using namespace tessarin::tools;
namespace {

// Builds an initialize request with id 0. The version is pasted in without escaping, so it must
// not contain quotes or backslashes.
std::string init_line(std::string_view version) {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" + std::string(version) +
         R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
}
const std::string kInit = init_line("2025-06-18");
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Drives one McpSession by hand: a line goes in through send, and the session's output callback
// collects the answers in out_. The callback and the test thread share out_, so both take mu_
// first. The index state is shared with the server, which lets a test change it between requests.
class Harness {
 public:
  explicit Harness(IndexStatus status = {}, bool handshake = true, std::string_view version = "2025-06-18")
      : index_(std::make_shared<FixedIndexState>(status)),
        rt_(2),
        session_(new_mcp_server("project", index_, std::nullopt, analytics::new_token_stats()), rt_.executor(),
                 [this](std::string line) {
                   std::lock_guard lock(mu_);
                   out_.push_back(std::move(line));
                 }) {
    // Tests of the handshake itself pass false and start with an untouched session. For the others
    // both handshake lines are sent here and their answers dropped, so a test sees only the
    // answers to its own lines.
    if (handshake) {
      send(init_line(version));
      send(kInitialized);
      take();
    }
  }
  // Sends a line and returns every answer line it produced.
  std::vector<std::string> send(std::string_view line) {
    session_.handle_line(line);
    // This wait is what ties answers to their line: without it take could run before a request has
    // finished, and the answer would turn up under the next line. A request that never ends would
    // block here, which is why the cancellation tests use WaitToolSession.
    session_.wait_idle();
    return take();
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Reading and emptying happen under one lock, so a line that arrives meanwhile is neither lost
    // nor returned twice.
    return std::exchange(out_, {});
  }
  McpSession& session() { return session_; }
  FixedIndexState& index() { return *index_; }

 private:
  std::shared_ptr<FixedIndexState> index_;
  runtime::Runtime rt_;
  std::mutex mu_;
  std::vector<std::string> out_;
  // Declared last, so it is built after the lock, the list and the runtime it uses and destroyed
  // before them; its callback must not outlive mu_ and out_.
  McpSession session_;
};

// Holds bare pointers, so the texts must live until the transcript has run.
struct Step {
  const char* in;
  const char* out;  // "" for no answer
};

// Feeds the steps to one session in order, so each step depends on the state the earlier ones
// left. Answers are compared as whole strings, key order included. A failed ASSERT leaves only
// this function; the calling test goes on.
void run_transcript(Harness& h, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    auto out = h.send(s.in);
    if (*s.out == '\0') {
      EXPECT_TRUE(out.empty()) << s.in << " -> " << (out.empty() ? "" : out[0]);
    } else {
      ASSERT_EQ(out.size(), 1u) << s.in;
      EXPECT_EQ(out[0], s.out) << s.in;
    }
  }
}

TEST(Handshake, OrderAndNegotiation) {
  Harness h({}, false);
  // The session moves on in two steps. Until a valid initialize arrives, other requests are
  // refused with the offending message quoted back; an early initialized notice is dropped, and an
  // initialize without a version (id 2) changes nothing. After id 3 the session waits for the
  // notice, as id 4 shows. Once it is open, a further initialize is still answered, but with
  // 2025-06-18 although 2024-11-05 was asked for.
  run_transcript(h, {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"expect initialized request, but received: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}"}})"},
      // A ping is answered before and during the handshake, as after it.
      {R"({"jsonrpc":"2.0","id":"p1","method":"ping"})", R"({"jsonrpc":"2.0","id":"p1","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"p2","method":"ping","params":[1]})",
       R"({"jsonrpc":"2.0","id":"p2","error":{"code":-32602,"message":"invalid type: params must be an object"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"missing field `protocolVersion`"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2024-11-05","capabilities":{"prompts":{},"resources":{},"tools":{}},"serverInfo":{"name":"tessarin-mcp","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"expect initialized notification, but received: {\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/list\"}"}})"},
      {R"({"jsonrpc":"2.0","id":"p3","method":"ping"})", R"({"jsonrpc":"2.0","id":"p3","result":{}})"},
      {kInitialized, ""},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping"})", R"({"jsonrpc":"2.0","id":5,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"s","method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"jsonrpc":"2.0","id":"s","result":{"protocolVersion":"2025-06-18","capabilities":{"prompts":{},"resources":{},"tools":{}},"serverInfo":{"name":"tessarin-mcp","version":"0.1.0"}}})"},
  });
  // What is kept is the version the client asked for in its params.
  ASSERT_TRUE(h.session().client_params().has_value());
  EXPECT_EQ((*h.session().client_params())["protocolVersion"], "2024-11-05");
}

TEST(Handshake, VersionNegotiation) {
  EXPECT_EQ(negotiate_protocol_version("2024-11-05"), "2024-11-05");
  EXPECT_EQ(negotiate_protocol_version("2025-06-18"), "2025-06-18");
  // A version later than the known ones is answered with the latest known one, not echoed.
  EXPECT_EQ(negotiate_protocol_version("2026-01-01"), "2025-06-18");
  EXPECT_EQ(negotiate_protocol_version("2025-03-26"), "2025-03-26");
  // Versions it does not speak get the latest, which the client may refuse.
  for (const char* unknown : {"1", "2024-10-07", "2025-01-01", "", "2024-11-05 "})
    EXPECT_EQ(negotiate_protocol_version(unknown), "2025-06-18") << unknown;
  Harness h({}, false);
  // The temporary string behind c_str() lives until the end of this whole statement, so it
  // outlasts the transcript that reads it.
  run_transcript(h, {{init_line("1.0").c_str(),
                      R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"prompts":{},"resources":{},"tools":{}},"serverInfo":{"name":"tessarin-mcp","version":"0.1.0"}}})"}});
  EXPECT_EQ(negotiate_protocol_version(std::nullopt), "2025-06-18");
}

TEST(Transport, BadLinesGetErrorsAndServingGoesOn) {
  Harness h;
  // The id is echoed whenever it can be read (7 and 8) and is null otherwise, as for broken JSON
  // or the id 1.5. A response, blank lines and an unknown notification get no answer at all. The
  // closing ping shows that none of this ended the session.
  run_transcript(h, {
      {"not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid UTF-8"}})"},
      {"[1,2]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"42", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""}})"},
      {R"({"jsonrpc":"2.0","id":8})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32600,"message":"Invalid Request: missing \"method\""}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: \"id\" must be a string or an integer"}})"},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", ""},
      {"", ""},
      {"   \r", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever"})", ""},
      {R"({"jsonrpc":"2.0","id":10,"method":"ping"})", R"({"jsonrpc":"2.0","id":10,"result":{}})"},
  });
}

TEST(Dispatch, RequestKinds) {
  Harness h;
  // Method names match exactly, so Tools/List is unknown, and an unknown method is reported with
  // its own name as the message. prompts/list sorts by name, unlike prompt_specs(). An unknown
  // prompt name adds the valid names as error data.
  run_transcript(h, {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{}})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"completion/complete","params":{}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"completion":{"values":[]}}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"logging/setLevel","params":{"level":"info"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"logging/setLevel"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tasks/list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"tasks/list"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"Tools/List"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Tools/List"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"prompts/list"})", R"({"jsonrpc":"2.0","id":6,"result":{"prompts":[{"name":"tessarin-architecture","description":"Generate an architecture mapping plan using Tessarin repo context.","arguments":[{"name":"area","required":false}]},{"name":"tessarin-debug","description":"Generate a detailed debugging plan using Tessarin call tracing and change analysis.","arguments":[{"name":"error","description":"The error message, stack trace, or unexpected behavior.","required":true},{"name":"path","description":"Optional file path where the error occurs.","required":false}]},{"name":"tessarin-onboard","description":"Generate a codebase onboarding plan using Tessarin for guided exploration.","arguments":[{"name":"area","description":"Optional area or module to focus on first.","required":false}]},{"name":"tessarin-refactor","description":"Generate a refactoring plan with impact analysis using Tessarin.","arguments":[{"name":"goal","description":"What you want to refactor (e.g., \"rename ErrorKind to AppError\", \"extract validation logic\").","required":true},{"name":"target","description":"Optional file or symbol to start from.","required":false}]},{"name":"tessarin-review","description":"Generate a code review plan using Tessarin context surfaces.","arguments":[{"name":"focus","required":false},{"name":"path","required":false}]},{"name":"tessarin-triage","description":"Generate a debugging and failure-triage plan using Tessarin state.","arguments":[{"name":"path","required":false},{"name":"symptom","required":true}]}]}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"prompts/get","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"prompt 'nope' not found","data":{"available_prompts":["tessarin-architecture","tessarin-debug","tessarin-onboard","tessarin-refactor","tessarin-review","tessarin-triage"]}}})"},
  });
}

TEST(Dispatch, ResourceReads) {
  Harness h;
  // With no index loaded, a valid URI still gets a result whose text is the notice; only a bad or
  // missing URI becomes an error.
  run_transcript(h, {
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"tessarin://repo/map"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"contents":[{"uri":"tessarin://repo/map","mimeType":"text/markdown","text":"Index not loaded. Call index_folder to index a directory."}]}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"tessarin://repo/map/"}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"unsupported Tessarin resource target 'repo/map/'"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"missing field `uri`"}})"},
  });
  auto list = h.send(R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(list[0])["result"]["resources"].size(), 4u);
}

TEST(Dispatch, ToolListingIsSortedAndComplete) {
  Harness h;
  // The cursor is accepted but has no effect: the whole list comes in one page, hence no
  // nextCursor below.
  auto out = h.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})");
  ASSERT_EQ(out.size(), 1u);
  auto j = nlohmann::json::parse(out[0]);
  const auto& tools = j["result"]["tools"];
  ASSERT_EQ(tools.size(), 32u);
  EXPECT_FALSE(j["result"].contains("nextCursor"));
  EXPECT_EQ(tools.front()["name"], "analyze_file_impact");
  EXPECT_EQ(tools.back()["name"], "what_changed");
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The names differ first at "n" against "x", so get_file_content comes before get_file_context.
  EXPECT_LT(std::find(names.begin(), names.end(), "get_file_content"),
            std::find(names.begin(), names.end(), "get_file_context"));
  EXPECT_EQ(std::find(names.begin(), names.end(), "trace_symbol"), names.end());
  for (const auto& t : tools) {
    ASSERT_TRUE(t.contains("annotations"));
    EXPECT_FALSE(t["annotations"].contains("title"));
    if (t["name"] == "analyze_file_impact") {
      EXPECT_EQ(t["annotations"]["readOnlyHint"], false);
    }
    if (t["name"] == "get_symbol") {
      // Plain nlohmann::json sorts its keys, so this compares the contents of the annotations and
      // not their order.
      EXPECT_EQ(t["annotations"], nlohmann::json::parse(R"({"readOnlyHint":true,"openWorldHint":false})"));
    }
  }
}

TEST(Dispatch, ToolCallErrors) {
  Harness h;
  // These failures are JSON-RPC errors, not tool results with isError. The "task" key is looked at
  // before the tool's arguments, and the code depends on the tool: a known one refuses tasks with
  // -32602, an unknown one gives -32603. Names are case-sensitive, so Get_Symbol is not found.
  run_transcript(h, {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Get_Symbol","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool not found"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_symbol","task":{}}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Tool does not support task-based invocation"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"no_such","task":{"ttl":1}}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Task processing not implemented"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"missing field `name`"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_symbol","arguments":"x"}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"invalid type: string \"x\", expected a map"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid type: integer `5`, expected a string"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":"x"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"invalid type: params must be an object"}})"},
  });
}

TEST(Dispatch, IndexStateAndResultStatusEnvelope) {
  Harness h;
  const char* call_get_symbol = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_symbol","arguments":{"path":"a"}}})";
  // The same notice is packed differently by tool: get_symbol marks it as an error and adds the
  // result status, explore returns it as an ordinary answer. context_inventory answers without an
  // index. Its raw string needs the x delimiter because the text contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  run_transcript(h, {
      {call_get_symbol,
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"Index not loaded. Call index_folder to index a directory."}],"isError":true,"_meta":{"tessarin/result_status":{"contract_version":1,"outcome_class":"internal_failure"}}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"context_inventory"}})",
       R"x({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"Session Context (0 minutes, 0 tracked entries, ~0 tokens total)"}],"isError":false}})x"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"explore","arguments":{"query":"x"}}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"Index not loaded. Call index_folder to index a directory."}],"isError":false}})"},
  });
  // The session reads the state anew for a request, so the change shows in the next call without
  // another handshake.
  h.index().set({IndexState::Loading, std::nullopt});
  run_transcript(h, {{R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"search_text"}})",
                      R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"Index is loading... try again shortly."}],"isError":true,"_meta":{"tessarin/result_status":{"contract_version":1,"outcome_class":"internal_failure"}}}})"}});
  h.index().set({IndexState::Degraded, std::string("disk full")});
  run_transcript(h, {{R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"what_changed"}})",
                      R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"Index degraded: disk full"}],"isError":false}})"}});
  // With the index ready the notice gives way to the tool's own check of its arguments, and the
  // outcome class changes from internal_failure to invalid_request.
  h.index().set({IndexState::Ready, std::nullopt});
  run_transcript(h, {{R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"search_symbols","arguments":{}}})",
                      R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"search_symbols requires at least one of: query, kind, or path_prefix"}],"isError":true,"_meta":{"tessarin/result_status":{"contract_version":1,"outcome_class":"invalid_request"}}}})"}});
}

// A session whose server has a tool "wait" that runs until cancelled.
class WaitToolSession {
 public:
  // The handshake is left to the test, so its initialize answer counts among the collected lines.
  WaitToolSession() : rt_(2), session_(server(), rt_.executor(), [this](std::string line) {
                                std::lock_guard lock(mu_);
                                out_.push_back(std::move(line));
                              }) {}
  McpSession& session() { return session_; }
  // The answer lines so far, once there are `n` of them or after a second.
  std::vector<std::string> wait_for(std::size_t n) {
    // 500 rounds of 2 ms make up the second. Running out of time is no failure here: whatever has
    // arrived is returned, so callers check the size. Lines are copied and not removed, so n
    // counts from the start of the session.
    for (int i = 0; i < 500; ++i) {
      {
        // Held only for the check and released before the sleep, or the callback could not add the
        // line being waited for.
        std::lock_guard lock(mu_);
        if (out_.size() >= n) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  static McpServer server() {
    auto server = new_mcp_server("p", nullptr, std::nullopt, nullptr);
    // Extends the normal catalogue with the extra tool. It has to be in place before the server is
    // handed to the session.
    auto cat = std::make_shared<ToolCatalogue>(build_tool_catalogue());
    cat->add("wait", ToolRoute{tool_definition("wait", "waits", empty_input_schema(), hints_for(HintGroup::ReadOnly)),
                               [](const tools::ToolContext&, ToolCall call) -> asio::awaitable<RpcOutcome> {
                                 // Looks at the cancel flag every 2 ms. Awaiting the timer gives
                                 // the thread back in between, so other requests can run. The loop
                                 // has no other way out, so a test must cancel the call before it
                                 // can wait for the session to be idle.
                                 while (!call.request.cancel.is_cancelled()) {
                                   co_await runtime::sleep_for(std::chrono::milliseconds(2));
                                 }
                                 co_return result_status::plain_text_result("done");
                               }});
    server.tool_catalogue = cat;
    return server;
  }

  runtime::Runtime rt_;
  std::mutex mu_;
  std::vector<std::string> out_;
  McpSession session_;
};

TEST(Transport, CancelledRequestGetsNoAnswer) {
  WaitToolSession w;
  auto& s = w.session();
  s.handle_line(kInit);
  s.handle_line(kInitialized);
  s.handle_line(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}})");
  s.handle_line(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // The ping is answered while the first request still runs.
  auto out = w.wait_for(2);
  // The two lines are the initialize answer and the ping's; the waiting call has added nothing.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  s.handle_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w","reason":"x"}})");
  // Returns once the cancelled call has ended. The tool does produce "done" then, so a count that
  // stays at two shows that this result was held back.
  s.wait_idle();
  EXPECT_EQ(w.wait_for(2).size(), 2u);
}

TEST(Transport, CancelNoticeWithAnUnreadableReasonStillCancels) {
  WaitToolSession w;
  auto& s = w.session();
  s.handle_line(kInit);
  s.handle_line(kInitialized);
  s.handle_line(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}})");
  s.handle_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w","reason":"\ud800"}})");
  // A generous bound, only so that a notice left unheeded fails instead of hanging.
  bool idle = s.wait_idle_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  // The tool's loop ends only on cancellation, so if the notice had no effect the call is released
  // here.
  if (!idle) s.cancel_all();
  EXPECT_TRUE(idle);
  EXPECT_EQ(w.wait_for(1).size(), 1u);  // the initialize answer only
}

TEST(Transport, BatchAnswersWaitForTheirSlowestRequest) {
  WaitToolSession w;
  auto& s = w.session();
  // Batches belong to the 2025-03-26 protocol and were dropped in 2025-06-18, so this test
  // negotiates the older version.
  s.handle_line(init_line("2025-03-26"));
  s.handle_line(kInitialized);
  s.handle_line(
      R"([{"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}},{"jsonrpc":"2.0","id":2,"method":"ping"}])");
  s.handle_line(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  // The lone ping is answered while the batch waits for its slow member.
  auto out = w.wait_for(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // A cancelled member drops out of the batch answer.
  s.handle_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})");
  s.wait_idle();
  out = w.wait_for(3);
  ASSERT_EQ(out.size(), 3u);
  // The batch is answered as one array on one line. The ping inside it was held until the waiting
  // call was out of the way, and the cancelled call leaves no entry.
  EXPECT_EQ(out[2], R"([{"jsonrpc":"2.0","id":2,"result":{}}])");
}

TEST(Transport, HostileLinesGetTheirAnswersAndServingGoesOn) {
  for (const auto& c : hostile::cases()) {
    SCOPED_TRACE(c.name);
    // An empty version means the case runs on a session without a handshake; otherwise the
    // handshake is done with that version.
    Harness h({}, *c.version != '\0', c.version);
    EXPECT_EQ(h.send(c.line), c.answers);
    // Still serving, and nothing more came.
    auto after = h.send(hostile::ping(99));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].find(R"("id":99)"), std::string::npos) << after[0];
  }
}

TEST(Transport, InvalidUtf8InAnswerTextIsReplaced) {
  // The literal is split after \xff because a following b would be read as one more hex digit. The
  // bytes EF BF BD are U+FFFD, the replacement character, which takes the place of the single bad
  // byte.
  EXPECT_EQ(encode_response(1, result_status::plain_text_result("a\xff" "b")),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a)" "\xEF\xBF\xBD" R"(b"}],"isError":false}})");
}

TEST(Transport, FuzzedLinesNeverBreakTheSession) {
  Harness h;
  // A fixed seed gives the same lines on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const std::string seeds[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_symbol","arguments":{"path":"a","name":"b"}}})",
      R"({"jsonrpc":"2.0","id":"x","method":"tools/list"})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
      R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":{"name":"p","arguments":{"a":"b"}}})",
  };
  for (int i = 0; i < 400; ++i) {
    std::string line = seeds[rng() % std::size(seeds)];
    switch (rng() % 4) {
      // The + 1 lets the cut fall anywhere from an empty line to the whole one.
      case 0: line.resize(rng() % (line.size() + 1)); break;
      case 1:
        // Overwrites three randomly chosen bytes with any value, so the line may stop being valid
        // UTF-8 as well as valid JSON.
        for (int k = 0; k < 3; ++k) line[rng() % line.size()] = static_cast<char>(rng() % 256);
        break;
      case 2: {
        std::string r(rng() % 64, '\0');
        for (auto& c : r) c = static_cast<char>(rng() % 256);
        line = r;
        break;
      }
      default:
        // Inserts one of the eight characters that carry JSON structure, which keeps most of the
        // line intact and so gets further into the parser than random bytes.
        line.insert(rng() % line.size(), std::string(1, "{}[]\",:\\"[rng() % 8]));
    }
    // handle_line takes a single line, so everything from the first newline on is cut off.
    if (line.find('\n') != std::string::npos) line.erase(line.find('\n'));
    auto out = h.send(line);
    ASSERT_LE(out.size(), 1u);
    for (const auto& o : out) {
      // The false argument makes parse return a discarded value on bad JSON instead of throwing,
      // so the failure can print the line.
      auto j = nlohmann::json::parse(o, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << o;
      EXPECT_EQ(j["jsonrpc"], "2.0");
      // Comparing the two booleans with != demands exactly one of them: a result or an error,
      // never both or neither.
      EXPECT_TRUE(j.contains("result") != j.contains("error"));
    }
  }
  auto out = h.send(R"({"jsonrpc":"2.0","id":99,"method":"ping"})");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], R"({"jsonrpc":"2.0","id":99,"result":{}})");
}

}  // namespace
}  // namespace tessarin::mcp
