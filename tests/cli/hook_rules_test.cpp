// The hook's pure rules, as tables: the path and query forms, the ignored
// files, the input reader, event → workflow → request, the JSON escaping
// and the advice texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cli/hook/adoption.h"
#include "cli/hook/command.h"
#include "cli/hook/discovery.h"
#include "cli/hook/http_client.h"
#include "cli/hook/input.h"

namespace tessarin::cli::hook {
namespace {

// Only the characters that may stand unescaped in a path or query here survive: letters, dots,
// dashes, "_", "~", ":" and "/". The slash matters, since the request queries further down carry
// values such as path=src/a%20b%23c.rs with their slashes intact.
TEST(HookRules, PercentEncodeKeepsPathCharactersAndEncodesEachByte) {
  // Encoding goes byte by byte, not character by character: the two UTF-8 bytes C3 A9 become
  // %C3%A9. "%" itself must become %25, or text that already looks encoded would decode to
  // something else. The NUL case passes an explicit length, because a plain literal would end at
  // the NUL and test the empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src/main.rs", "src/main.rs"}, {" ", "%20"}, {"+", "%2B"}, {"&", "%26"}, {"\xC3\xA9", "%C3%A9"},
      {"a#b?c=d", "a%23b%3Fc%3Dd"},   {"-._~:/", "-._~:/"}, {"%", "%25"}, {std::string("\0", 1), "%00"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_encode(in), want) << in;
}

TEST(HookRules, IgnoredPaths) {
  // Extensions match without regard to case (README.MD, CONFIG.JSON). A directory counts only as a
  // whole component with a separator before it: "/p/docs/guide.rs" is ignored, "/p/documents/a.rs"
  // is not, and neither is "docs/readme.rs", which starts with the name. Backslashes also count as
  // separators here, unlike in relative_tool_path. ".env" must be the full file name, so
  // ".env.local" passes, and an empty path is not ignored.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/p/README.MD", true},        {"/p/yarn.lock", true},       {"/p/docs/guide.rs", true},
      {"/p/node_modules/x.js", true}, {"/p/.env", true},            {"C:\\repo\\docs\\guide.rs", true},
      {"/p/src/main.rs", false},     {"/p/.env.local", false},     {"docs/readme.rs", false},
      {"", false},                   {"/p/.git/config", true},     {"/p/CONFIG.JSON", true},
      {"/p/src/mod.rs", false},      {"/p/documents/a.rs", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_hook_ignored_path(path), want) << path;
}

TEST(HookRules, RelativeToolPathOnLinuxPaths) {
  struct Case {
    std::optional<std::string> file_path;
    std::string base;
    std::string want;
  };
  // The base is removed only when whole components match, byte for byte; a path outside it comes
  // back unchanged, not as an error. Trailing and doubled slashes between base and rest are
  // swallowed. An empty result has two sources: the path is the base itself, or the input named no
  // file. An empty base strips nothing, so "/repo/a.rs" keeps its leading slash.
  const std::vector<Case> cases = {
      {"/repo/src/lib.rs", "/repo", "src/lib.rs"},
      {"/repo/src/lib.rs", "/repo/", "src/lib.rs"},
      {"/repo//src/lib.rs", "/repo", "src/lib.rs"},
      {"/Repo/src/lib.rs", "/repo", "/Repo/src/lib.rs"},  // case counts here
      {"/repository/a.rs", "/repo", "/repository/a.rs"},  // a component, not a prefix
      {"/other/a.rs", "/repo", "/other/a.rs"},
      {"/repo", "/repo", ""},
      {"src\\x.rs", "/repo", "src\\x.rs"},                // "\" is a name byte here
      {"/repo/a\\b.rs", "/repo", "a\\b.rs"},
      {"/repo/a.rs", "", "/repo/a.rs"},
      {std::nullopt, "/repo", ""},
  };
  for (const auto& c : cases) {
    HookInput in;
    // A case without a path leaves tool_input unset altogether, so the last row covers the missing
    // object and not an object with a missing field.
    if (c.file_path) in.tool_input = HookToolInput{std::nullopt, c.file_path, std::nullopt};
    EXPECT_EQ(relative_tool_path(in, c.base), c.want) << c.file_path.value_or("<none>") << " in " << c.base;
  }
}

TEST(HookRules, RoutePathsKeysAndSessionIds) {
  // The id is trimmed before it goes into the path, so padding from wherever it was read does not
  // reach the URL.
  EXPECT_EQ(sidecar_route_path("/outline", std::string("  session-3 ")), "/v1/sessions/session-3/sidecar/outline");
  // A blank id counts as no id and the plain endpoint is used; otherwise the route would hold an
  // empty path segment.
  EXPECT_EQ(sidecar_route_path("/outline", std::string("   ")), "/outline");
  EXPECT_EQ(sidecar_route_path("/outline", std::nullopt), "/outline");

  // The key drops trailing slashes, however many, so that two spellings of one directory give the
  // same key.
  EXPECT_EQ(project_root_key("/work/app/"), "/work/app");
  EXPECT_EQ(project_root_key("/work/app///"), "/work/app");
  // The root is the exception to the trimming: without its only slash the key would be empty.
  EXPECT_EQ(project_root_key("/"), "/");
  EXPECT_EQ(project_root_key("/Work/App"), "/Work/App");
  EXPECT_EQ(project_root_key("/w/a\\b"), "/w/a\\b");
  // A subdirectory has a key of its own; nothing here looks upward for an enclosing project.
  EXPECT_NE(project_root_key("/work/app/sub"), project_root_key("/work/app"));

  // A valid id is "session-" followed by 1 to 20 digits, after trimming: the 20-digit row passes
  // and the 21-digit one is refused. Because an id becomes a segment of the request path, "/", "?"
  // or ".." in it would change which route is asked for, so the whole text must match and not just
  // its start.
  const std::vector<std::pair<std::string, std::optional<std::string>>> ids = {
      {" session-7\n", "session-7"},       {"session-12345678901234567890", "session-12345678901234567890"},
      {"session-", std::nullopt},          {"session-123456789012345678901", std::nullopt},
      {"../v1/projects", std::nullopt},    {"session-1/../../v1/projects", std::nullopt},
      {"a/b", std::nullopt},               {"x?y", std::nullopt},
      {"session-1 2", std::nullopt},       {"", std::nullopt},
  };
  for (const auto& [text, want] : ids) EXPECT_EQ(valid_session_id(text), want) << text;
}

TEST(HookRules, ChunkedDecoding) {
  // Named so that a refused body stands apart in the table from an empty one: "0\r\n\r\n" decodes
  // successfully to "", while torn means there is no body at all.
  const std::optional<std::string> torn;
  // Sizes are hexadecimal in either case, and a plus sign or blanks around them are tolerated.
  // Data is taken by count, not by searching for a line break: in "3\r\na\r\n\r\n" the three bytes
  // are "a", CR and LF, and the next CR LF closes the chunk. The zero chunk is required, since
  // without it a connection closed early would look like a complete answer; whatever follows it is
  // not part of the body.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"+3\r\nabc\r\n0\r\n\r\n", "abc"},
      {" 3 \r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
      {"3;x=y\r\nabc\r\n0\r\n", "abc"},           // an extension; the trailer section's end may be missing
      {"0\r\n\r\ntrailer: x\r\n\r\n", ""},
      {"3\r\na\r\n\r\n0\r\n\r\n", "a\r\n"},  // data may hold a line break
      // A peer that closed mid-answer, or whose framing is broken, gave none.
      {"9\r\nhel", torn},                           // announces more than arrives
      {"3\r\nabc\r\n", torn},                       // no last chunk
      {"3\r\nabc", torn},                           // no closing line break
      {"3\r\nabc\r", torn},
      {"3\r\nabc\r\nzz\r\nxyz\r\n", torn},          // a bad size
      {"3\r\nabcXY4\r\nwxyz\r\n0\r\n\r\n", torn},   // no line break after the data
      {"", torn},
      {"no size line", torn},
      {"+\r\nabc\r\n", torn},
      {"10000000000000000\r\nx", torn},              // past 64 bits
      {"ffffffffffffffff\r\nx\r\n0\r\n\r\n", torn},  // a size near 2^64 is no overflow
  };
  // The last two rows guard the size arithmetic. Seventeen hex digits starting with 1 make 2^64,
  // which does not fit in 64 bits. Sixteen f's make 2^64 - 1, which does fit, but adding 2 for the
  // closing line break would wrap to 1, so a bounds check written as a sum would let it through.
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_chunked_body(in), want) << in;

  // Header name and coding are both compared without regard to case.
  EXPECT_TRUE(is_chunked_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked"));
  // The value is a comma-separated list, so "chunked" has to be found behind "gzip" too.
  EXPECT_TRUE(is_chunked_response("HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\nX: y"));
  EXPECT_FALSE(is_chunked_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip"));
  // The name must match as a whole; a search for the text anywhere in the headers would wrongly
  // accept this one.
  EXPECT_FALSE(is_chunked_response("HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked"));
}

TEST(HookRules, ResponseParsing) {
  struct Case {
    std::string bytes;
    std::optional<std::string> body;  // none: an error with `error`
    std::string error;
  };
  // Success is 200 to 299, with 199 and 300 as the rows just outside. The first blank line ends
  // the headers, so later ones belong to the body. Content-Length cuts a longer body ("abc" at
  // length 1 gives "a") and refuses a shorter one ("partial" is 7 bytes of 10). UTF-8 is checked
  // after the cut: length 1 leaves only the C3 of a two-byte character. A status of 65536 is past
  // 16 bits and is reported like a non-number.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\nhi", "hi", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", "", ""},
      {"HTTP/1.1 299 X\r\n\r\nb", "b", ""},
      {"HTTP/1.1    200    OK\r\n\r\nb", "b", ""},
      {"HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb", "a\r\n\r\nb", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabc", "a", ""},
      {"HTTP/1.1 200 OK\r\nX: 1\r\ncontent-length:  3 \r\n\r\nabc", "abc", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      // Chunked framing wins over a Content-Length beside it.
      {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", "hi",
       ""},
      // Cut short, broken, or not UTF-8 once joined or cut at the length.
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npartial", std::nullopt,
       "HTTP response ended after 7 of its 10 body bytes"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nx", std::nullopt, "malformed HTTP response: Content-Length -1"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nx", std::nullopt, "malformed HTTP response: Content-Length 1x"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n\xC3\xA9", std::nullopt, "stream did not contain valid UTF-8"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhel", std::nullopt,
       "malformed HTTP response: the chunked body is cut short or broken"},
      // A size that cuts a character: the framing check refuses it.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n\xC3\xA9\r\n0\r\n\r\n", std::nullopt,
       "malformed HTTP response: the chunked body is cut short or broken"},
      {"HTTP/1.1 199 X\r\n\r\n", std::nullopt, "HTTP 199 from /outline"},
      {"HTTP/1.1 300 X\r\n\r\n", std::nullopt, "HTTP 300 from /outline"},
      {"HTTP/1.1 404 Not Found\r\n\r\nmissing", std::nullopt, "HTTP 404 from /outline"},
      {"HTTP/1.1 2OO OK\r\n\r\n", std::nullopt, "non-numeric HTTP status code in: HTTP/1.1 2OO OK"},
      {"HTTP/1.1 65536 OK\r\n\r\n", std::nullopt, "non-numeric HTTP status code in: HTTP/1.1 65536 OK"},
      {"HTTP/1.1\r\n\r\n", std::nullopt, "malformed HTTP status line: HTTP/1.1"},
      {"HTTP/1.1 200 OK\r\n", std::nullopt, "malformed HTTP response: no header/body separator"},
      {"\r\n\r\nbody", std::nullopt, "malformed HTTP response: empty headers"},
      {"HTTP/1.1 200 OK\r\n\r\n\xFF", std::nullopt, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = parse_http_response(c.bytes, "/outline");
    if (c.body) {
      // ASSERT and not EXPECT, because the next line dereferences the result; a failure here ends
      // the test and leaves the later rows unrun.
      ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.error().message();
      EXPECT_EQ(*r, *c.body) << c.bytes;
    } else {
      ASSERT_FALSE(r.ok()) << c.bytes;
      // Messages are compared in full, so rewording one in the parser means changing its row. The
      // "/outline" in the status errors is the second argument of parse_http_response, which is
      // used for the message.
      EXPECT_EQ(r.error().message(), c.error) << c.bytes;
    }
  }
}

TEST(HookRules, RequestBytes) {
  // With an empty query no "?" is written, and without a token there is no Authorization line.
  // "Connection: close" asks the server to close after answering, which is what marks the end of a
  // body that has neither a Content-Length nor chunks.
  EXPECT_EQ(http_request_text(9, "/repo-map", "", std::nullopt),
            "GET /repo-map HTTP/1.1\r\nHost: 127.0.0.1:9\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(http_request_text(9, "/v1/projects", "a=b", std::string("tok")),
            "GET /v1/projects?a=b HTTP/1.1\r\nHost: 127.0.0.1:9\r\nAuthorization: Bearer tok\r\nConnection: "
            "close\r\n\r\n");
}

TEST(HookRules, EscapeJsonText) {
  std::string all;
  // The loop puts in NUL as well, so the escaper must go by the string's length and not stop at a
  // terminator.
  for (int c = 0; c < 32; ++c) all.push_back(static_cast<char>(c));
  const std::string escaped = escape_json_text(all);
  EXPECT_EQ(escaped.substr(0, 24), "\\u0000\\u0001\\u0002\\u0003");
  EXPECT_NE(escaped.find("\\u0008\\t\\n\\u000b\\u000c\\r\\u000e"), std::string::npos) << escaped;
  EXPECT_EQ(escaped.substr(escaped.size() - 6), "\\u001f");
  // Decoded by a JSON reader, every byte comes back.
  EXPECT_EQ(nlohmann::json::parse("\"" + escaped + "\"").get<std::string>(), all);
  // Slash, DEL and bytes above 7F go through unchanged; only the quote, the backslash and the
  // control bytes below 20 are escaped.
  EXPECT_EQ(escape_json_text("a/b \"q\" \\ \xC3\xA9 \x7F"), "a/b \\\"q\\\" \\\\ \xC3\xA9 \x7F");
}

TEST(HookRules, InputReader) {
  struct Case {
    std::string json;
    bool empty;  // the whole input is the empty one
    std::optional<std::string> tool_name;
    std::optional<std::string> file_path;
  };
  // Reading is all or nothing: one bad part gives the empty input, even if tool_name had been read
  // by then. Bad means broken JSON, text after the object, a non-object at the top, a known field
  // of the wrong type, or a known key given twice, even when the first was null. A null counts as
  // absent. Unknown keys are skipped with whatever they hold, so the "tool_name":1 inside "extra"
  // does no harm.
  const std::vector<Case> cases = {
      {R"({"tool_name":"Read","tool_input":{"file_path":"/p/a.rs","limit":3},"cwd":"/p"})", false, "Read", "/p/a.rs"},
      {R"({"tool_name":"Read","extra":{"tool_name":1,"x":[1,{"a":null}]},"tool_input":{"file_path":"f"}})", false,
       "Read", "f"},
      {R"({"tool_name":null,"tool_input":null})", true, std::nullopt, std::nullopt},
      {R"({"tool_name":"Read","tool_input":{"file_path":null}})", false, "Read", std::nullopt},
      {"", true, std::nullopt, std::nullopt},
      {"  \n", true, std::nullopt, std::nullopt},
      {"null", true, std::nullopt, std::nullopt},
      {"[]", true, std::nullopt, std::nullopt},
      {"\"Read\"", true, std::nullopt, std::nullopt},
      {R"({"tool_name":1})", true, std::nullopt, std::nullopt},
      {R"({"tool_name":"Read","tool_name":"Read"})", true, std::nullopt, std::nullopt},
      {R"({"tool_name":null,"tool_name":"Read"})", true, std::nullopt, std::nullopt},
      {R"({"tool_name":"Read","tool_input":{"file_path":"a","file_path":"b"}})", true, std::nullopt, std::nullopt},
      {R"({"tool_name":"Read","tool_input":"a"})", true, std::nullopt, std::nullopt},
      {R"({"tool_name":"Read","tool_input":{"path":["a"]}})", true, std::nullopt, std::nullopt},
      {R"({"tool_name":["Read"]})", true, std::nullopt, std::nullopt},
      {R"({"tool_name":"Read"} x)", true, std::nullopt, std::nullopt},
      {R"({"tool_name":"Read"})" "\n\n", false, "Read", std::nullopt},
      {R"({"tool_name":"Read")", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const HookInput in = parse_hook_input(c.json);
    const bool empty = !in.tool_name && !in.tool_input && !in.cwd && !in.prompt;
    EXPECT_EQ(empty, c.empty) << c.json;
    EXPECT_EQ(in.tool_name, c.tool_name) << c.json;
    // A missing tool_input and one without a file_path look the same in this check; the empty
    // column tells them apart.
    EXPECT_EQ(in.tool_input ? in.tool_input->file_path : std::nullopt, c.file_path) << c.json;
  }
}

TEST(HookRules, EventToWorkflowToRequest) {
  struct Case {
    std::optional<HookEvent> event;
    std::string json;
    std::string workflow;  // "" for pass-through
    std::string event_name;
    std::string endpoint;  // "" for no request
    std::string query;
  };
  // One payload serves several rows. Its path loses the cwd "/p" and is then encoded: "/p/src/a
  // b#c.rs" becomes "src/a b#c.rs" and then "src/a%20b%23c.rs".
  const std::string read = R"({"tool_name":"Read","tool_input":{"file_path":"/p/src/a b#c.rs"},"cwd":"/p"})";
  // A given event decides the workflow whatever the tool name says: edit with this Read payload is
  // still post-edit-impact. Without an event the input decides: a prompt, even an empty one, wins
  // over tool_name, and tool names match exactly, so "read" passes through. An ignored file turns
  // a read into a pass-through under either way of choosing. A grep without a pattern falls back
  // to its path, and new_file=true stands without a leading "&" when there is no path.
  const std::vector<Case> cases = {
      {HookEvent::read, read, "source-read", "PostToolUse", "/outline", "path=src/a%20b%23c.rs"},
      {HookEvent::read, R"({"tool_input":{"file_path":"/p/README.md"},"cwd":"/p"})", "", "PostToolUse", "", ""},
      {HookEvent::read, "{}", "source-read", "PostToolUse", "/outline", ""},  // no path: an empty query
      {HookEvent::edit, read, "post-edit-impact", "PostToolUse", "/impact", "path=src/a%20b%23c.rs"},
      {HookEvent::edit, "{}", "post-edit-impact", "PostToolUse", "/impact", ""},
      {HookEvent::write, read, "post-edit-impact", "PostToolUse", "/impact", "path=src/a%20b%23c.rs&new_file=true"},
      {HookEvent::write, "{}", "post-edit-impact", "PostToolUse", "/impact", "new_file=true"},
      {HookEvent::grep, R"({"tool_input":{"pattern":"fn x","path":"src"}})", "source-search", "PostToolUse",
       "/symbol-context", "name=fn%20x"},
      {HookEvent::grep, R"({"tool_input":{"path":"src"}})", "source-search", "PostToolUse", "/symbol-context",
       "name=src"},
      {HookEvent::grep, R"({"tool_input":{"pattern":""}})", "source-search", "PostToolUse", "/symbol-context", ""},
      {HookEvent::session_start, "not json", "repo-start", "SessionStart", "/repo-map", ""},
      {HookEvent::prompt_submit, R"({"prompt":"a&b"})", "prompt-context", "UserPromptSubmit", "/prompt-context",
       "text=a%26b"},
      {HookEvent::prompt_submit, "{}", "prompt-context", "UserPromptSubmit", "/prompt-context", ""},
      {std::nullopt, R"({"tool_name":"Read","prompt":""})", "prompt-context", "UserPromptSubmit", "/prompt-context",
       ""},
      {std::nullopt, read, "source-read", "PostToolUse", "/outline", "path=src/a%20b%23c.rs"},
      {std::nullopt, R"({"tool_name":"Read","tool_input":{"file_path":"/p/node_modules/x.js"}})", "", "PostToolUse",
       "", ""},
      {std::nullopt, R"({"tool_name":"Edit","tool_input":{"file_path":"x.rs"}})", "post-edit-impact", "PostToolUse",
       "/impact", "path=x.rs"},
      {std::nullopt, R"({"tool_name":"Write","tool_input":{"file_path":"x.rs"}})", "post-edit-impact", "PostToolUse",
       "/impact", "path=x.rs&new_file=true"},
      {std::nullopt, R"({"tool_name":"Grep","tool_input":{"pattern":"q"}})", "source-search", "PostToolUse",
       "/symbol-context", "name=q"},
      {std::nullopt, R"({"tool_name":"read"})", "", "PostToolUse", "", ""},
      {std::nullopt, R"({"tool_name":"Glob"})", "", "PostToolUse", "", ""},
      {std::nullopt, "", "", "PostToolUse", "", ""},
  };
  for (const auto& c : cases) {
    // Unreadable input is no obstacle: "not json" parses to the empty input, and session_start
    // still gets its request because that row needs nothing from it.
    const HookInput in = parse_hook_input(c.json);
    const HookPlan plan = plan_hook(c.event, in);
    EXPECT_EQ(hook_workflow_name(plan.workflow), c.workflow) << c.json;
    EXPECT_EQ(plan.event_name, c.event_name) << c.json;
    // The request is built from the plan's row and the same input, so both steps must see one
    // parse result. A pass-through yields no request, which the two checks below read as empty
    // strings.
    const auto req = build_hook_request(plan.row, in);
    EXPECT_EQ(req ? req->endpoint : "", c.endpoint) << c.json;
    EXPECT_EQ(req ? req->query : "", c.query) << c.json;
  }
}

TEST(HookRules, PreToolAdvice) {
  struct Case {
    std::string json;
    std::optional<std::string> advice;
  };
  // Read, Grep and Glob have two texts each: one naming the target when the input holds it, and a
  // general one when it does not. Edit has a single text, and Write has none. Read also stays
  // silent for ignored files, here "/p/a.md". Quotes inside a pattern stand raw in the advice,
  // since escaping belongs to the step that writes the answer.
  const std::vector<Case> cases = {
      {R"({"tool_name":"Read","tool_input":{"file_path":"/p/src/a.rs"},"cwd":"/p"})",
       "Tessarin can answer this more efficiently. Start with get_file_context(path=\"src/a.rs\") for structure and "
       "key references, or get_symbol/get_symbol_context if you only need a specific symbol."},
      {R"({"tool_name":"Read"})",
       "Tessarin can answer this more efficiently. Prefer get_file_context for source-file structure and "
       "get_symbol/get_symbol_context for targeted symbol reads."},
      {R"({"tool_name":"Grep","tool_input":{"pattern":"say \"hi\""}})",
       "Tessarin can answer this more directly. Start with search_text(query=\"say \"hi\"\") for symbol-aware source "
       "matches, or search_symbols(query=\"say \"hi\"\") if this is likely a symbol name."},
      {R"({"tool_name":"Grep"})",
       "Tessarin can answer this more directly. Prefer search_text for source-code search with enclosing symbol "
       "context, or search_symbols when you are searching by name/kind."},
      {R"({"tool_name":"Glob","tool_input":{"path":"src"}})",
       "Tessarin can narrow this faster. Prefer search_files(query=\"src\") for ranked path discovery, or "
       "get_repo_map if you need a project overview first."},
      {R"({"tool_name":"Glob"})",
       "Tessarin can narrow this faster. Prefer search_files for ranked path discovery, or get_repo_map for "
       "repository overview."},
      {R"({"tool_name":"Edit"})",
       "Tessarin MCP is connected. Prefer replace_symbol_body, edit_within_symbol, or batch_edit over Edit for source "
       "code modifications \u2014 they resolve by symbol name, auto-indent, and re-index atomically."},
      {R"({"tool_name":"Read","tool_input":{"file_path":"/p/a.md"}})", std::nullopt},
      {R"({"tool_name":"Write"})", std::nullopt},
      {R"({"tool_name":"read"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pre_tool_advice(parse_hook_input(c.json)), c.advice) << c.json;
  // In the answer the quote of a pattern is escaped exactly once.
  const auto advice = pre_tool_advice(parse_hook_input(R"({"tool_name":"Grep","tool_input":{"pattern":"a\"b"}})"));
  // The parser undoes one level of escaping, so getting the advice back unchanged shows that
  // hook_answer_line added exactly one. The last check completes this: the advice itself must hold
  // the bare quote, or an earlier escape in pre_tool_advice would go unnoticed.
  const auto answer = nlohmann::json::parse(hook_answer_line("PreToolUse", *advice));
  EXPECT_EQ(answer["hookSpecificOutput"]["additionalContext"], *advice);
  EXPECT_NE(advice->find("query=\"a\"b\""), std::string::npos);
}

TEST(HookRules, AdoptionLines) {
  // Fields are separated by tabs and the line brings its own newline, so it can be appended to a
  // log as it is. The session id is trimmed first.
  EXPECT_EQ(adoption_line(HookWorkflow::SourceRead, std::string(" session-7 "), HookOutcome::Routed, std::nullopt),
            "session-7\tsource-read\trouted\n");
  // A blank id is written as "-", as a missing one is, which keeps the workflow in the second
  // column.
  EXPECT_EQ(adoption_line(HookWorkflow::RepoStart, std::string("  "), HookOutcome::DaemonFallback, std::nullopt),
            "-\trepo-start\tdaemon-fallback\n");
  // Details follow the three fixed columns as key=value pairs, so a reader that takes only the
  // first three columns still works on these lines.
  EXPECT_EQ(adoption_line(HookWorkflow::PostEditImpact, std::nullopt, HookOutcome::NoSidecar,
                          HookAdoptionDetails{"sidecar_port_missing", "/p/.tessarin/sidecar.linux.port",
                                              "start_mcp_session", "/p"}),
            "-\tpost-edit-impact\tno-sidecar\treason=sidecar_port_missing\tsearched_path=/p/.tessarin/"
            "sidecar.linux.port\tsuggestion=start_mcp_session\tproject_root=/p\n");
  // A pass-through gives no line at all, not even a newline, whatever the outcome passed with it.
  EXPECT_EQ(adoption_line(HookWorkflow::PassThrough, std::nullopt, HookOutcome::NoSidecar, std::nullopt), "");
}

}  // namespace
}  // namespace tessarin::cli::hook
