// The local sidecar of the built executable: a session started over a pipe
// kept open, its discovery files, then plain HTTP on its port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "main/log_order.h"
#include "support/daemon_process.h"
#include "support/line_process.h"
#include "support/sidecar_client.h"
#include "support/support.h"

using namespace tessarin;
namespace fs = std::filesystem;
using testkit::http_exchange;
using testkit::http_get;
using testkit::HttpReply;

namespace {

using Clock = std::chrono::steady_clock;

// Carries an id, so one reply line follows on stdout and has to be read before any other reply.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
// A notification has no id and gets no reply; waiting for a line after it would take the next
// request's answer.
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The names that files_gone looks for. A running session writes only the linux port and pid files;
// the other four are planted by tests to see whether a start removes them.
const char* const kSixNames[] = {"sidecar.linux.port", "sidecar.linux.pid", "sidecar.linux.session",
                                 "sidecar.port",       "sidecar.pid",       "sidecar.session"};

// A missing file reads as an empty string. await_port leans on this while the session has not
// written its files yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Refuses the empty string, so await_port does not hand std::stoul a file that is missing or still
// empty. A trailing newline is refused as well: the port file is expected to hold bare digits.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 120 functions of five lines each, blank line included, so 600 lines. That is enough for an
// outline to be cut at the default budget and to report a saving above zero, which later tests
// need.
std::string big_rust_file() {
  std::string s;
  for (int i = 0; i < 120; ++i)
    s += "pub fn helper_" + std::to_string(i) + "(x: u32) -> u32 {\n    let y = x + " + std::to_string(i) +
         ";\n    y * 2\n}\n\n";
  return s;
}

// A project with a git folder and a few Rust files; sessions in it.
class Project {
 public:
  Project() {
    dir.write(".git/HEAD", "ref: refs/heads/main\n");
    dir.write("src/lib.rs",
              "pub struct Gamma {\n    x: u32,\n}\n\npub fn alpha() -> u32 {\n    beta() + 1\n}\n\npub fn beta() -> u32 "
              "{\n    2\n}\n");
    dir.write("src/big.rs", big_rust_file());
    dir.write("src/main.rs", "fn main() {\n    let _ = alpha();\n    beta();\n}\n");
  }
  // The data folder of a session started in the project root. One started in a subdirectory keeps
  // its files in that folder's own .tessarin.
  fs::path data() const { return dir.path() / ".tessarin"; }

  // Builds the environment that keeps a test apart from the machine's own settings: a private
  // home, no daemon, and no bind variables inherited from the shell. The extra entries go in last,
  // so they replace a default of the same name.
  testkit::ProcessOptions options(const std::map<std::string, std::string>& extra = {}) const {
    testkit::ProcessOptions o;
    o.cwd = dir.path();
    o.env = {{"TESSARIN_HOME", home.path().string()}, {"HOME", home.path().string()}, {"TESSARIN_NO_DAEMON", "1"}};
    // BindHostRules passes these same names through extra, so it relies on a value in env winning
    // over its removal here.
    o.unset_env = {"TESSARIN_SIDECAR_BIND", "TESSARIN_SIDECAR_ALLOW_NON_LOOPBACK"};
    for (const auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  // Kept apart from the project, so that what the program stores under its home does not appear
  // among the indexed files.
  testkit::TempDir home;
  testkit::TempDir dir;
};

// The session's port once its pid file names it; 0 when that did not come in time.
std::uint16_t await_port(const fs::path& data, int pid) {
  // A steady clock, so a change of the system time neither shortens nor stretches the wait.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    const std::string port = slurp(data / "sidecar.linux.port");
    // The port alone does not tell whose it is: a killed session, or another one alive in the same
    // folder, may have left its own. Only when the pid file names the awaited process is the port
    // taken.
    if (slurp(data / "sidecar.linux.pid") == std::to_string(pid) && all_digits(port))
      return static_cast<std::uint16_t>(std::stoul(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // No listener can be reached on port 0, so callers use it as the sign of failure.
  return 0;
}

// One run of the executable, taken through the handshake and up to its published port. The
// constructor asserts nothing: when the sidecar does not come up it returns after the 60 seconds
// of await_port with port 0, so a test has to check the port before it uses the session.
struct Session {
  Session(const Project& project, const std::map<std::string, std::string>& extra = {},
          const fs::path& cwd = {})
      : proc(testkit::tessarin_binary(), [&] {
          // The options are built in a lambda called on the spot, because proc has to be
          // constructed in the initializer list. A given cwd replaces the project root that
          // options() set.
          auto o = project.options(extra);
          if (!cwd.empty()) o.cwd = cwd;
          return o;
        }()) {
    proc.send(kInitialize);
    // Takes the initialize reply off the stream. Left there, it would be returned by the first
    // call_tool as that call's answer.
    proc.next_line();
    proc.send(kInitialized);
    // The discovery files are awaited under the folder the process was started in, which need not
    // be the project root.
    port = await_port((cwd.empty() ? project.dir.path() : cwd) / ".tessarin", proc.pid());
  }
  // Polls /health until the index is Ready.
  bool await_ready() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      // Compares raw text, so it depends on the JSON being written without a space after the
      // colon.
      if (http_get(port, "/health").body.find("\"index_state\":\"Ready\"") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Sends one tool call and takes the next output line as its reply. The id is not compared, so
  // calls must not overlap. The name is pasted in unescaped and has to be a plain word, while
  // dump() writes the arguments on one line, as a protocol of one message per line needs. If no
  // line comes, the result is an empty string.
  std::string call_tool(int id, const std::string& name, const nlohmann::json& arguments = nlohmann::json::object()) {
    proc.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
              name + R"(","arguments":)" + arguments.dump() + "}}");
    return proc.next_line().value_or("");
  }
  // The text of the first content item in a tool's reply. Parsing runs with exceptions off, so a
  // broken or empty line becomes a discarded value; that and a reply without a result, such as a
  // JSON-RPC error, give an empty string.
  std::string tool_text(int id, const std::string& name, const nlohmann::json& arguments) {
    const auto reply = nlohmann::json::parse(call_tool(id, name, arguments), nullptr, false);
    if (reply.is_discarded() || !reply.contains("result")) return "";
    return reply["result"]["content"][0].value("text", "");
  }
  testkit::LineProcess proc;
  std::uint16_t port = 0;
};

// symlink_status does not follow links, so a link whose target is gone still counts as a file left
// behind. A plain exists() on the path would call it absent.
bool files_gone(const fs::path& data) {
  for (const char* n : kSixNames)
    if (fs::exists(fs::symlink_status(data / n))) return false;
  return true;
}

// The refusals run first and the counters are checked to be zero straight after them. Only then
// come the requests that are answered with content, since a served outline raises read_fires;
// moving one of them up would break the check.
TEST(SidecarEndToEnd, AnswersEachPathAsItsTableSays) {
  Project project;
  Session s(project);
  ASSERT_NE(s.port, 0) << s.proc.err();
  ASSERT_TRUE(s.await_ready()) << s.proc.err();
  // The port in both log lines has to be the one the port file gave.
  EXPECT_TRUE(s.proc.wait_for_err("sidecar listening on 127.0.0.1:" + std::to_string(s.port)));
  EXPECT_TRUE(s.proc.wait_for_err("HTTP sidecar started port=" + std::to_string(s.port)));

  // The opening shared by the answers to queries that could not be decoded; a row adds only the
  // reason.
  const std::string pre = "Failed to deserialize query string: ";
  struct Row {
    std::string method;
    std::string target;
    int status;
    std::string body;  // exact
  };
  // Some rows turn on a detail. Field names are case sensitive, so Path does not count as path.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds. %5C is a
  // backslash, which is not taken for a slash, and %2F in the route itself does not act as one
  // either. A path with '..' is a plain 404 for an outline, but a 400 with its reason for a new
  // file sent to the impact route.
  const Row rows[] = {
      {"GET", "/outline", 400, pre + "missing field `path`"},
      {"GET", "/outline?Path=a", 400, pre + "missing field `path`"},
      {"GET", "/outline?path=a&path=b", 400, pre + "duplicate field `path`"},
      {"GET", "/outline?path=a&max_tokens=", 400, pre + "cannot parse integer from empty string"},
      {"GET", "/outline?path=a&max_tokens=-1", 400, pre + "invalid digit found in string"},
      {"GET", "/outline?path=a&max_tokens=5x", 400, pre + "invalid digit found in string"},
      {"GET", "/outline?path=a&max_tokens=+", 400, pre + "invalid digit found in string"},
      {"GET", "/outline?path=a&max_tokens=18446744073709551616", 400, pre + "number too large to fit in target type"},
      {"GET", "/outline?path=a&sections=outline", 400, pre + "invalid type: string \"outline\", expected a sequence"},
      {"GET", "/workflows/source-read?path=a&path=b", 400, pre + "duplicate field `path`"},
      {"GET", "/symbol-context", 400, pre + "missing field `name`"},
      {"GET", "/workflows/search-hit-expansion?name=a&symbol_line=x", 400, pre + "invalid digit found in string"},
      {"GET", "/outline?path=", 404, ""},
      {"GET", "/outline?path=./src/lib.rs", 404, ""},
      {"GET", "/outline?path=src%5Clib.rs", 404, ""},
      {"GET", "/outline?path=../x.rs", 404, ""},
      {"GET", "/symbol-context?path=x.rs&name=x", 200, "File not found: x.rs"},
      {"GET", "/", 404, ""},
      {"GET", "/health/", 404, ""},
      {"GET", "/Health", 404, ""},
      {"GET", "/workflows/stats", 404, ""},
      {"GET", "/impact", 400, pre + "missing field `path`"},
      {"GET", "/workflows/post-edit-impact?path=a.rs&new_file=1", 400, pre + "provided string was not `true` or `false`"},
      {"GET", "/impact?path=notes.txt", 500, ""},
      {"GET", "/impact?path=../x.rs&new_file=true", 400, "path '../x.rs' has a '..' component"},
      {"GET", "/prompt-context?prompt=x", 400, pre + "missing field `text`"},
      {"GET", "/workflows/prompt-context?text=a&text=b", 400, pre + "duplicate field `text`"},
      {"GET", "/health%2F", 404, ""},
      {"POST", "/health", 405, ""},
      {"HEAD", "/health", 405, ""},
      {"DELETE", "/outline?path=src/lib.rs", 405, ""},
  };
  for (const Row& r : rows) {
    // Not const, because headers is read with operator[] below: a header that is absent then
    // compares as an empty string and fails the check, where at() would throw.
    HttpReply a = http_get(s.port, r.target, r.method);
    ASSERT_TRUE(a.ok) << r.method << " " << r.target;
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.target;
    EXPECT_EQ(a.body, r.body) << r.method << " " << r.target;
    // Together with the exact content length below, this holds the server to replies framed by
    // length and not by chunks.
    EXPECT_EQ(a.headers.count("transfer-encoding"), 0u) << r.target;
    EXPECT_EQ(a.headers["content-length"], std::to_string(r.body.size())) << r.target;
    if (r.body.empty()) {
      // Asked with count(), since operator[] would add the header and could not tell an absent one
      // from an empty one.
      EXPECT_EQ(a.headers.count("content-type"), 0u) << r.method << " " << r.target;
    } else {
      EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8") << r.target;
    }
    // HTTP wants a 405 to name the methods the resource does accept.
    if (r.status == 405) {
      EXPECT_EQ(a.headers["allow"], "GET") << r.method << " " << r.target;
    }
  }
  // Nothing refused above counted.
  EXPECT_EQ(http_get(s.port, "/stats").body,
            R"({"read_fires":0,"read_saved_tokens":0,"edit_fires":0,"edit_saved_tokens":0,"write_fires":0,"grep_fires":0,"grep_saved_tokens":0})");

  // Each alias answers byte for byte as its partner; a query on the map changes nothing.
  const std::pair<std::string, std::string> aliases[] = {
      {"/outline?path=src/lib.rs", "/workflows/source-read?path=src/lib.rs"},
      {"/symbol-context?name=beta", "/workflows/search-hit-expansion?name=beta"},
      {"/repo-map", "/workflows/repo-start"},
      {"/repo-map", "/repo-map?anything=1&path=x"},
  };
  for (const auto& [a, b] : aliases) {
    // Asked one after the other with no change to the disk between them, so a difference in the
    // bodies can only come from the route or the query.
    HttpReply ra = http_get(s.port, a);
    HttpReply rb = http_get(s.port, b);
    EXPECT_EQ(ra.status, 200) << a;
    EXPECT_EQ(ra.body, rb.body) << a << " vs " << b;
    EXPECT_EQ(ra.headers["content-type"], "text/plain; charset=utf-8") << a;
  }
  HttpReply map = http_get(s.port, "/repo-map");
  // rfind with position 0 is a test for a prefix: it returns 0 only if the body starts with the
  // text.
  EXPECT_EQ(map.body.rfind("Index: 3 files, ", 0), 0u) << map.body;
  HttpReply refs = http_get(s.port, "/symbol-context?name=beta");
  // The escapes are the UTF-8 bytes of U+2500, a horizontal line, twice on each side of the file
  // name. beta is called by alpha in lib.rs and by main in main.rs, so both files must have a
  // heading.
  EXPECT_NE(refs.body.find("\xE2\x94\x80\xE2\x94\x80 src/lib.rs \xE2\x94\x80\xE2\x94\x80"), std::string::npos) << refs.body;
  EXPECT_NE(refs.body.find("\xE2\x94\x80\xE2\x94\x80 src/main.rs \xE2\x94\x80\xE2\x94\x80"), std::string::npos) << refs.body;

  HttpReply health = http_get(s.port, "/health?x=1");
  EXPECT_EQ(health.headers["content-type"], "application/json");
  // regex_match has to cover the whole body, so an added or reordered field fails. Only the symbol
  // count and the uptime are left open.
  EXPECT_TRUE(std::regex_match(health.body, std::regex(R"(\{"file_count":3,"symbol_count":\d+,"index_state":"Ready","uptime_secs":\d+\})")))
      << health.body;
  s.proc.finish();
}

// The steps build on each other. The Python file added first is why the map counts four files at
// the end, and the counters are read between the impact requests and the prompts.
TEST(SidecarEndToEnd, ImpactAndPromptContextAsTheHooksCallThem) {
  Project project;
  Session s(project);
  ASSERT_NE(s.port, 0) << s.proc.err();
  ASSERT_TRUE(s.await_ready()) << s.proc.err();
  // Two U+2500 characters in UTF-8, the rule on both sides of a heading.
  const std::string rule = "\xE2\x94\x80\xE2\x94\x80";
  // U+2014, the long dash, in UTF-8.
  const std::string dash = "\xE2\x80\x94";

  // A new file, as the hook names one it treats as new.
  project.dir.write("src/extra.py", "def extra():\n    return 1\n");
  HttpReply fresh = http_get(s.port, "/impact?path=src/extra.py&new_file=true");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(fresh.body, "Language: Python\nSymbols: 1 fn\n[Indexed, 0 callers yet]");
  // An edited function with its caller, whether or not the watcher saw the write first.
  project.dir.write("src/lib.rs",
                    "pub struct Gamma {\n    x: u32,\n}\n\npub fn alpha() -> u32 {\n    beta() + 1\n}\n\n// moved\npub fn "
                    "beta() -> u32 {\n    2\n}\n");
  // The new text only puts one comment line above beta and leaves its body as it was; beta is
  // still expected right after the status line as changed.
  HttpReply edited = http_get(s.port, "/workflows/post-edit-impact?path=src/lib.rs");
  EXPECT_TRUE(edited.body.starts_with(rule + " Impact: src/lib.rs " + rule + "\nStatus: changed on disk since last index\n  [Changed] fn beta\n"))
      << edited.body;
  // The line is that of the call in main.rs, a file the edit did not touch.
  EXPECT_NE(edited.body.find("Callers to review:\n  Callers of beta():\n    src/main.rs  line 3"), std::string::npos)
      << edited.body;
  // The number depends on the rendered text, so only its form and its place at the end are
  // checked.
  EXPECT_TRUE(std::regex_search(edited.body, std::regex(R"(\n\[~\d+ tokens saved\]$)"))) << edited.body;
  EXPECT_EQ(http_get(s.port, "/impact?path=src/never.rs").body,
            rule + " Impact: src/never.rs " + rule + "\nStatus: not found on disk " + dash +
                " no index record remains (may have been removed by watcher).");
  HttpReply stats = http_get(s.port, "/stats");
  // Three impact requests were made, yet one edit and one write are counted: the answer for the
  // file that was not found adds to neither. The comma in the pattern keeps 1 from matching 10 or
  // more.
  EXPECT_NE(stats.body.find(R"("edit_fires":1,)"), std::string::npos) << stats.body;
  EXPECT_NE(stats.body.find(R"("write_fires":1,)"), std::string::npos) << stats.body;

  // Prompts: nothing, a file, the map; each alias byte for byte.
  const std::string no_hint =
      "Prompt-context signal: no high-confidence hint\nEvidence: no exact file, symbol, or repo-map cue matched the "
      "prompt\n\nSuggested next step: use `search_symbols(...)` for likely names or `search_text(...)` for "
      "code/content search.";
  // A plus in a query stands for a space, so the prompt is two words, picked to match no file,
  // symbol or map phrase.
  HttpReply none = http_get(s.port, "/prompt-context?text=zzzz+qqqq");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, no_hint);
  // Decodes to "what does src/main.rs do?": %2F is the slash and %3F the question mark.
  HttpReply file = http_get(s.port, "/prompt-context?text=what+does+src%2Fmain.rs+do%3F");
  EXPECT_TRUE(file.body.starts_with("Prompt-context signal: high-confidence\nEvidence: exact path `src/main.rs` matched "
                                    "in the prompt\n\nTrust: "))
      << file.body;
  EXPECT_NE(file.body.find("\n" + rule + " src/main.rs (1 symbols, Rust) " + rule + "\n"), std::string::npos) << file.body;
  // Four files now: the three of the project and src/extra.py from above.
  HttpReply map = http_get(s.port, "/prompt-context?text=Give+me+an+overview+of+the+codebase");
  EXPECT_TRUE(map.body.starts_with("Prompt-context signal: high-confidence\nEvidence: repo-map request phrase matched in "
                                   "the prompt\n\nIndex: 4 files, "))
      << map.body;
  for (const char* q : {"text=zzzz+qqqq", "text=what+does+src%2Fmain.rs+do%3F", "text=Give+me+an+overview"})
    EXPECT_EQ(http_get(s.port, std::string("/workflows/prompt-context?") + q).body,
              http_get(s.port, std::string("/prompt-context?") + q).body)
        << q;
  // Three pluses decode to three spaces. A blank prompt is present but says nothing, so it is a
  // 200 with an empty body that keeps its content type, unlike the empty refusals in the table
  // test, which carry none.
  HttpReply blank = http_get(s.port, "/prompt-context?text=+++");
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body, "");
  EXPECT_EQ(blank.headers["content-type"], "text/plain; charset=utf-8");
  s.proc.finish();
}

// The daemon's sidecar paths for one session, with the token.
struct DaemonSide {
  // kToken is a static constant, so it can be used here before any member exists. The daemon gets
  // it through its environment and send() presents the same value.
  explicit DaemonSide(const fs::path& home) : d(home, {{"TESSARIN_DAEMON_AUTH_TOKEN", std::string(kToken)}}) {}
  // Waits for the daemon, opens a session on the folder and keeps its id, which get() builds into
  // its paths; get() is of use only after this got that far. Returns false if the daemon does not
  // come up, the open is refused, or the index is not Ready within 60 seconds.
  bool open(const fs::path& root) {
    if (!d.wait_ready()) return false;
    const std::string body = nlohmann::json{{"project_root", root.string()}, {"client_name", "t"}}.dump();
    // send() adds no length of its own, so a request with a body has to state it here.
    HttpReply r = send("POST", "/v1/sessions/open",
                       "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body);
    if (r.status != 200) return false;
    session = nlohmann::json::parse(r.body)["session_id"].get<std::string>();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      if (get("/health").body.find("\"index_state\":\"Ready\"") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Writes the request by hand. The headers argument is either empty or whole lines that each end
  // in CRLF, because the blank line closing the head is put directly after it.
  HttpReply send(const std::string& method, const std::string& target, const std::string& headers = "",
                 const std::string& body = "") {
    return http_exchange("127.0.0.1", d.port(),
                         method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
                             kToken + "\r\n" + headers + "\r\n" + body,
                         true);
  }
  // The tail is exactly what the local sidecar takes as its target, which lets one string be sent
  // to both.
  HttpReply get(const std::string& tail) { return send("GET", "/v1/sessions/" + session + "/sidecar" + tail); }

  static constexpr const char* kToken = "sidecar-e2e-token";
  testkit::DaemonProcess d;
  std::string session;
};

// Two servers index the same folder independently. The impact requests change the index and the
// counters, so both must be sent the same requests in the same order; one sent to only one of them
// would upset the comparison of the statistics at the end.
TEST(SidecarEndToEnd, TheDaemonAnswersAsTheLocalSidecarForTheSameDisk) {
  Project project;
  Session local(project);
  ASSERT_NE(local.port, 0) << local.proc.err();
  ASSERT_TRUE(local.await_ready()) << local.proc.err();
  testkit::TempDir daemon_home;
  DaemonSide daemon(daemon_home.path());
  // The canonical form, so a temporary folder reached through a link is known to the daemon by its
  // real path.
  ASSERT_TRUE(daemon.open(fs::canonical(project.dir.path()))) << daemon.d.log();

  // Each step's disk state is set before both are asked.
  auto same = [&](const std::string& tail) {
    // The local reply is the one returned. Its status, body and content type have just been
    // compared with the daemon's, so a further check on it speaks for both.
    HttpReply a = http_get(local.port, tail);
    HttpReply b = daemon.get(tail);
    EXPECT_EQ(a.status, b.status) << tail;
    EXPECT_EQ(a.body, b.body) << tail;
    EXPECT_EQ(a.headers["content-type"], b.headers["content-type"]) << tail;
    return a;
  };
  EXPECT_TRUE(same("/prompt-context?text=zzzz+qqqq").body.starts_with("Prompt-context signal: no high-confidence hint\n"));
  EXPECT_TRUE(same("/prompt-context?text=see+src%2Fmain.rs").body.starts_with("Prompt-context signal: high-confidence\n"));
  EXPECT_TRUE(same("/workflows/prompt-context?text=an+overview+of+the+codebase")
                  .body.find("\n\nIndex: 3 files, ") != std::string::npos);
  EXPECT_EQ(same("/outline?path=src/lib.rs").status, 200);
  EXPECT_EQ(same("/symbol-context?name=beta").status, 200);
  project.dir.write("src/extra.py", "def extra():\n    return 1\n");
  // The same text that the local test expects word for word for this file.
  EXPECT_EQ(same("/impact?path=src/extra.py&new_file=true").body, "Language: Python\nSymbols: 1 fn\n[Indexed, 0 callers yet]");
  project.dir.write("src/lib.rs",
                    "pub struct Gamma {\n    x: u32,\n}\n\npub fn alpha() -> u32 {\n    beta() + 1\n}\n\n// moved\npub fn "
                    "beta() -> u32 {\n    2\n}\n");
  EXPECT_NE(same("/workflows/post-edit-impact?path=src/lib.rs").body.find("  [Changed] fn beta\n"), std::string::npos);
  EXPECT_NE(same("/impact?path=src/never.rs").body.find("no index record remains"), std::string::npos);
  // A path that names no file of the project is refused with its reason.
  const HttpReply up = same("/impact?path=../x.rs&new_file=true");
  EXPECT_EQ(up.status, 400);
  EXPECT_EQ(up.body, "path '../x.rs' has a '..' component");
  // %2Fetc%2Fpasswd decodes to an absolute path, which is refused by a different rule than the one
  // with '..' above.
  const HttpReply outside = same("/impact?path=%2Fetc%2Fpasswd");
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.body, "path '/etc/passwd' is outside the project");
  // An absolute path is accepted as long as it leads into the project.
  EXPECT_EQ(same("/impact?path=" + fs::canonical(project.dir.path()).string() + "/src/lib.rs").status, 200);
  // %00 decodes to a NUL byte, at which C file functions would stop reading a name, so the checked
  // name and the opened one could differ. Both the path and the file field are tried, and the
  // request has to fail while the query is decoded, before anything is looked up.
  for (const char* nul : {"/impact?path=src%2Flib.rs%00%2F..%2F..%2Fx", "/outline?path=src/lib.rs%00x",
                          "/symbol-context?name=beta&file=src/lib.rs%00x"}) {
    const HttpReply refused = same(nul);
    EXPECT_EQ(refused.status, 400) << nul;
    EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string: invalid value: field `")) << refused.body;
  }
  // A file the walk leaves out is never indexed through the impact route.
  project.dir.write(".gitignore", "ignored.rs\n");
  // Written after .gitignore, so at no moment does the file exist without the rule that leaves it
  // out.
  project.dir.write("ignored.rs", "pub fn hidden_away() {}\n");
  EXPECT_EQ(same("/impact?path=ignored.rs").status, 404);
  // Calling the file new does not get it past the ignore rule.
  EXPECT_EQ(same("/impact?path=ignored.rs&new_file=true").status, 404);
  EXPECT_EQ(same("/outline?path=ignored.rs").status, 404);
  EXPECT_EQ(same("/impact").status, 400);
  // The same requests counted the same on both.
  EXPECT_EQ(same("/stats").headers["content-type"], "application/json");
  // A stop by SIGTERM has to be an orderly one, with exit code 0.
  EXPECT_EQ(daemon.d.stop(SIGTERM), 0) << daemon.d.log();
  local.proc.finish();
}

// Makes exactly one counted request and then follows its number through three places: the
// outline's own last line, /stats, and the health tools.
TEST(SidecarEndToEnd, OneOutlineCountsOneReadAndHealthShowsTheSidecar) {
  Project project;
  Session s(project);
  ASSERT_NE(s.port, 0) << s.proc.err();
  ASSERT_TRUE(s.await_ready()) << s.proc.err();
  HttpReply outline = http_get(s.port, "/outline?path=src/big.rs");
  ASSERT_EQ(outline.status, 200);
  std::smatch m;
  // Captures the digits of the last line. m refers into outline.body, which therefore has to
  // outlive it; the copy in saved does not depend on it.
  ASSERT_TRUE(std::regex_search(outline.body, m, std::regex(R"(\n\[~(\d+) tokens saved\]$)"))) << outline.body;
  const std::string saved = m[1];
  EXPECT_NE(saved, "0");
  EXPECT_NE(outline.body.find("[truncated]"), std::string::npos) << outline.body;  // 800-byte default budget
  // What the answer told its reader and what was added to the statistics must be the same number.
  EXPECT_EQ(http_get(s.port, "/stats").body,
            R"({"read_fires":1,"read_saved_tokens":)" + saved +
                R"(,"edit_fires":0,"edit_saved_tokens":0,"write_fires":0,"grep_fires":0,"grep_saved_tokens":0})");
  // The tools count into the same statistics as the sidecar.
  const std::string compact = s.call_tool(2, "health_compact");
  const std::string alive =
      "Sidecar: alive pid=" + std::to_string(s.proc.pid()) + " port=" + std::to_string(s.port);
  EXPECT_NE(compact.find(alive), std::string::npos) << compact;
  // One fire, although await_ready asked /health and the test asked /stats: those requests are not
  // counted.
  EXPECT_NE(compact.find("Token savings: ~" + saved + " tokens saved across 1 hook fires"), std::string::npos)
      << compact;
  // The long form spells the same facts differently, so it needs its own pattern.
  const std::string full = s.call_tool(3, "health");
  EXPECT_NE(full.find("Sidecar: pid=" + std::to_string(s.proc.pid()) + " port=" + std::to_string(s.port) +
                      " state=alive"),
            std::string::npos)
      << full;
  s.proc.finish();
}

// A repeat is answered from what the first one rendered: the same bytes,
// counted again. Once the file moves on, the next outline re-reads it and
// the one after is current, both with the new symbol: never the kept text.
TEST(SidecarEndToEnd, ARepeatedOutlineIsTheSameBytesUntilTheFileChanges) {
  Project project;
  Session s(project, {{"TESSARIN_RECONCILE_INTERVAL", "0"}});  // no walk finds the change first either
  ASSERT_NE(s.port, 0) << s.proc.err();
  ASSERT_TRUE(s.await_ready()) << s.proc.err();
  const HttpReply first = http_get(s.port, "/outline?path=src/big.rs");
  ASSERT_EQ(first.status, 200);
  // The outline names its source: "current index" here, "disk-refreshed" below when the read
  // itself found the file changed.
  EXPECT_NE(first.body.find("current index"), std::string::npos) << first.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.body, m, std::regex(R"(\n\[~(\d+) tokens saved\]$)"))) << first.body;
  // Turned into a number at once, because m is used again for the budgeted outline.
  const std::uint64_t saved = std::stoull(m[1]);
  EXPECT_NE(saved, 0u);
  for (const char* alias : {"/outline?path=src/big.rs", "/workflows/source-read?path=src/big.rs"})
    EXPECT_EQ(http_get(s.port, alias).body, first.body) << alias;
  // Another budget for the same file must be rendered anew; the kept text of the unbudgeted
  // outline would be the wrong answer.
  const HttpReply budgeted = http_get(s.port, "/outline?path=src/big.rs&max_tokens=1");
  EXPECT_NE(budgeted.body, first.body);
  // Without the leading newline the other patterns ask for, so here the tag may follow other text
  // on its line.
  ASSERT_TRUE(std::regex_search(budgeted.body, m, std::regex(R"(\[~(\d+) tokens saved\]$)"))) << budgeted.body;
  const std::uint64_t saved_budgeted = std::stoull(m[1]);
  // Four reads: the first, its two repeats and the budgeted one. Were saved 100 and saved_budgeted
  // 150, the total would be 3 * 100 + 150 = 450.
  EXPECT_EQ(http_get(s.port, "/stats").body,
            R"({"read_fires":4,"read_saved_tokens":)" + std::to_string(3 * saved + saved_budgeted) +
                R"(,"edit_fires":0,"edit_saved_tokens":0,"write_fires":0,"grep_fires":0,"grep_saved_tokens":0})");
  // Has lib.rs rendered once with its old content, so there is an earlier text that the reads
  // after the change could wrongly return.
  const HttpReply before = http_get(s.port, "/outline?path=src/lib.rs");
  EXPECT_NE(before.body.find("Gamma"), std::string::npos) << before.body;
  // Saved through another name of the file, outside the project: the
  // watcher, which would re-index it 200 ms after a save and so race the
  // read on a loaded machine, is told of nothing, and only the read's own
  // look at the disk finds the change.
  const fs::path other_name = project.home.path() / "lib.rs";
  // Both names now lead to the same file. A hard link cannot cross file systems, so the two
  // temporary folders have to be on the same one.
  fs::create_hard_link(project.dir.path() / "src/lib.rs", other_name);
  {
    // Truncates and writes in place. Saving by renaming a new file over this name would break the
    // link and leave src/lib.rs as it was. The inner scope closes the stream, so the text is
    // written out before the next read.
    std::ofstream save(other_name, std::ios::binary | std::ios::trunc);
    save << "pub fn alpha() -> u32 {\n    1\n}\n\npub fn written_later() {}\n";
  }
  // Makes sure the change really arrived under the project's name; without it the checks below
  // would prove nothing.
  ASSERT_NE(slurp(project.dir.path() / "src/lib.rs").find("written_later"), std::string::npos);
  const HttpReply refreshed = http_get(s.port, "/outline?path=src/lib.rs");
  EXPECT_NE(refreshed.body.find("disk-refreshed"), std::string::npos) << refreshed.body;
  EXPECT_NE(refreshed.body.find("written_later"), std::string::npos) << refreshed.body;
  // The read before this one brought the index up to date, so this one is answered from it and
  // labelled accordingly.
  const HttpReply current = http_get(s.port, "/outline?path=src/lib.rs");
  EXPECT_NE(current.body.find("current index"), std::string::npos) << current.body;
  EXPECT_NE(current.body.find("written_later"), std::string::npos) << current.body;
  // Gamma was in the old file and is not in the new one, so finding it would mean that old text
  // was served.
  EXPECT_EQ(current.body.find("Gamma"), std::string::npos) << current.body;
  s.proc.finish();
}

TEST(SidecarEndToEnd, ConnectionCloseKeepAliveAndSixtyFourAtOnce) {
  Project project;
  Session s(project);
  ASSERT_NE(s.port, 0) << s.proc.err();
  ASSERT_TRUE(s.await_ready()) << s.proc.err();
  // Read to the end of the stream: the server closes after the answer.
  HttpReply closed = http_get(s.port, "/health");
  EXPECT_TRUE(closed.ok);
  EXPECT_TRUE(closed.closed);
  // HTTP/1.0 closes after the reply unless asked otherwise, so the request needs no Connection
  // header, and that version does not require a Host.
  HttpReply old = http_exchange("127.0.0.1", s.port, "GET /stats HTTP/1.0\r\n\r\n", true);
  EXPECT_TRUE(old.ok && old.closed && old.status == 200);
  // 64 at once, a mix of the heavier endpoints.
  const std::string targets[] = {"/outline?path=src/big.rs", "/symbol-context?name=beta", "/repo-map"};
  // Sized before the threads start. Each thread then writes only its own element and nothing is
  // reallocated, so no lock is needed.
  std::vector<HttpReply> replies(64);
  std::vector<std::thread> threads;
  // The index is captured by value, as the loop variable moves on while the threads run. Taken
  // modulo 3, the 64 requests split into 22 outlines, 21 symbol contexts and 21 maps.
  for (int i = 0; i < 64; ++i)
    threads.emplace_back([&, i] { replies[static_cast<std::size_t>(i)] = http_get(s.port, targets[i % 3]); });
  // The replies may be read only once their threads have ended.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 64; ++i) {
    EXPECT_TRUE(replies[static_cast<std::size_t>(i)].ok) << i;
    EXPECT_EQ(replies[static_cast<std::size_t>(i)].status, 200) << i;
  }
  s.proc.finish();
}

// Works on a raw socket, because two requests have to go out before any reply is read. It does not
// wait for the index: neither /stats nor an unknown path is expected to need it.
TEST(SidecarEndToEnd, TwoRepliesOnOneConnectionAreFramedByLength) {
  Project project;
  Session s(project);
  ASSERT_NE(s.port, 0) << s.proc.err();
  // Pipelined: both replies come on the one stream, each framed by its length.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The first request keeps the connection, as HTTP/1.1 does by default, and the second asks for
  // the close. That close is what ends the reading loop below.
  const std::string req =
      "GET /stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Both requests leave in a single call. MSG_NOSIGNAL turns a connection already closed by the
  // peer into an error result, where SIGPIPE would end the test process.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string data;
  char buf[4096];
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits a second at a time, so the overall deadline is looked at even if nothing arrives.
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means the server has closed the stream, a negative value an error; both end the reading,
    // and the parsing below judges what was received.
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  HttpReply first, second;
  std::size_t used = 0;
  // The parser reports in used how many bytes the first reply took, and the second is parsed from
  // there. A wrong length in the first would make the second unreadable.
  ASSERT_TRUE(testkit::parse_http_reply(data, first, &used)) << data;
  ASSERT_TRUE(testkit::parse_http_reply(data.substr(used), second)) << data;
  EXPECT_EQ(first.status, 200);
  // /nope was asked second, so the 404 in this place also shows that the replies keep the order of
  // the requests.
  EXPECT_EQ(second.status, 404);
  s.proc.finish();
}

// Ends sessions in three ways, by end of input, SIGTERM and SIGKILL. The first two must remove the
// files; the third cannot, and leaves the stale files that the last part needs.
TEST(SidecarEndToEnd, DiscoveryFilesLiveExactlyAsLongAsTheSession) {
  Project project;
  {
    Session s(project);
    ASSERT_NE(s.port, 0) << s.proc.err();
    EXPECT_EQ(slurp(project.data() / "sidecar.linux.port"), std::to_string(s.port));
    EXPECT_EQ(slurp(project.data() / "sidecar.linux.pid"), std::to_string(s.proc.pid()));
    ASSERT_TRUE(s.await_ready());  // so that a snapshot is written before the sidecar stops
    const auto r = s.proc.finish();  // end of input
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(files_gone(project.data()));
    // Written at the end, or found already written by the settled checkpoint.
    const bool written = r.err.find("index serialized to .tessarin/index.bin") != std::string::npos;
    // The order is the point: the protocol ends first, the snapshot is settled next, and the
    // discovery files go after that.
    EXPECT_TRUE(testkit::in_order(
        r.err, {"MCP server shut down cleanly",
                written ? "index serialized to .tessarin/index.bin" : "index unchanged since the snapshot was written",
                "sidecar shut down, port/PID files cleaned up", "sidecar shutdown complete"}))
        << r.err;
  }
  {
    // No wait for Ready this time, so the signal may arrive while the index is still loading, and
    // the exit must be clean even so.
    Session s(project);
    ASSERT_NE(s.port, 0) << s.proc.err();
    ::kill(s.proc.pid(), SIGTERM);
    const auto r = s.proc.finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(files_gone(project.data())) << r.err;
  }
  std::uint16_t dead_port = 0;
  {
    Session s(project);
    ASSERT_NE(s.port, 0) << s.proc.err();
    // Kept outside the block, because the session is gone when the value is compared with what the
    // next start does.
    dead_port = s.port;
    ::kill(s.proc.pid(), SIGKILL);
    s.proc.finish();
    // SIGKILL cannot be caught, so the port file must still be there. This is the starting state
    // for the sweep below, not a cleanup that failed.
    EXPECT_EQ(slurp(project.data() / "sidecar.linux.port"), std::to_string(dead_port));
  }
  // The next start finds nothing listening there: all six names go, then its own two come.
  for (const char* n : {"sidecar.port", "sidecar.pid", "sidecar.session", "sidecar.linux.session"})
    std::ofstream(project.data() / n) << "1";
  // The old port and pid files are still there when this one starts; await_port is not misled,
  // since it waits for this process's pid.
  Session next(project);
  ASSERT_NE(next.port, 0) << next.proc.err();
  // Only the planted names are checked. The session is still running, so its own port and pid
  // files are rightly there.
  for (const char* n : {"sidecar.port", "sidecar.pid", "sidecar.session", "sidecar.linux.session"})
    EXPECT_FALSE(fs::exists(project.data() / n)) << n;
  next.proc.finish();
}

// A project where the discovery files cannot be written (a full disk, a
// read-only mount) ended the session before its first answer: "Error: No
// space left on device (os error 28)" on stderr and nothing on stdout. It
// now serves without a sidecar and says so in its log; no file of it is
// left behind. A folder in the port file's place and a file size limit of
// 0 stand for the failing writes; the read-only mount needs root. Under the
// limit the data folder was also left with an empty .gitignore that no
// later start rewrote (git then listed the snapshot for a commit): it is
// now made whole or not at all.
TEST(SidecarEndToEnd, DiscoveryFilesThatCannotBeWrittenLeaveTheSessionServing) {
  enum class Way { FolderInPlace, NoFileSize, ReadOnly };
  for (const Way way : {Way::FolderInPlace, Way::NoFileSize, Way::ReadOnly}) {
    const bool read_only = way == Way::ReadOnly;
    // Names the case in a failure message by its number: 0 for the folder in place, 1 for the file
    // size limit, 2 for the read-only mount.
    SCOPED_TRACE(static_cast<int>(way));
    // Passes over this one case only; GTEST_SKIP would mark the whole test as skipped although the
    // other cases have run.
    if (read_only && ::geteuid() != 0) continue;
    Project project;
    testkit::TempDir mount_point;
    fs::path cwd = project.dir.path();
    if (read_only) {
      // Two steps: the folder is bound to a second place, then only that view is made read-only.
      // The project's own path stays writable, so the test can look at it and clean it up as
      // usual.
      const std::string bind = "mount --bind '" + cwd.string() + "' '" + mount_point.path().string() +
                               "' && mount -o remount,bind,ro '" + mount_point.path().string() + "'";
      // The bind may have worked and only the remount failed, so an unmount is tried before giving
      // up, with its complaint silenced for the case that nothing was mounted.
      if (std::system(bind.c_str()) != 0) {
        (void)std::system(("umount '" + mount_point.path().string() + "' 2>/dev/null").c_str());
        continue;  // mounts not allowed here
      }
      cwd = mount_point.path();
    } else if (way == Way::FolderInPlace) {
      // A directory under the port file's name, which no write of a regular file can replace.
      fs::create_directories(project.data() / "sidecar.linux.port");
    }
    // A plain LineProcess is used and not a Session, whose constructor would sit out its 60
    // seconds waiting for a port that is not to come.
    auto o = project.options();
    o.cwd = cwd;
    fs::path exe = testkit::tessarin_binary();
    if (way == Way::NoFileSize) {
      // The shell lowers its own limit and then becomes the program through exec, so limit and pid
      // carry over. With -c, the argument after the script is $0, here the path of the executable.
      // The limit concerns files; the pipes to the test go on working.
      o.args = {"-c", "ulimit -f 0 && exec \"$0\"", exe.string()};
      exe = "/bin/sh";
    }
    testkit::LineProcess proc(exe, o);
    proc.send(kInitialize);
    const auto first = proc.next_line();
    ASSERT_TRUE(first.has_value()) << proc.err();
    EXPECT_NE(first->find("\"serverInfo\""), std::string::npos) << *first;
    proc.send(kInitialized);
    std::string text;
    // The index may still be loading, so the search is repeated while the reply says so: ids 2 to
    // 299, 298 tries with 50 ms between them, about 15 seconds of pauses. Id 1 went to the
    // handshake.
    for (int id = 2; id < 300; ++id) {
      proc.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                R"(,"method":"tools/call","params":{"name":"search_symbols","arguments":{"query":"alpha"}}})");
      text = proc.next_line().value_or("");
      if (text.find("loading") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(text.find("src/lib.rs"), std::string::npos) << text << proc.err();
    const auto r = proc.finish();
    // Only after the process has ended, since its working directory would keep the mount busy, and
    // before the temporary folders are removed.
    if (read_only) (void)std::system(("umount '" + mount_point.path().string() + "'").c_str());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("failed to write the sidecar discovery files; sidecar not started"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(project.data() / "sidecar.linux.pid"));
    // One check for two things: the folder put in the way is still a folder, and in the other
    // cases nothing of that kind has appeared.
    EXPECT_EQ(fs::is_directory(project.data() / "sidecar.linux.port"), way == Way::FolderInPlace);
    if (way == Way::NoFileSize) {
      EXPECT_FALSE(fs::exists(project.data())) << "a data folder without its whole .gitignore";
    }
  }
}

// index_folder moves the session to another folder's project: this
// folder's hooks stop finding the sidecar, and one that asks all the same
// gets 503, so none of this folder's files is indexed into the other
// project; the files come back with the session.
TEST(SidecarEndToEnd, AMoveByIndexFolderWithdrawsTheSidecarFromThisFolder) {
  Project project;
  // A project of its own with a git folder. Its only function is delta, and the first project has
  // no delta, so a search tells which index is in use.
  testkit::TempDir other;
  other.write(".git/HEAD", "ref: refs/heads/main\n");
  other.write("src/lib.rs", "pub fn delta() -> u32 {\n    4\n}\n");
  Session s(project);
  ASSERT_NE(s.port, 0) << s.proc.err();
  ASSERT_TRUE(s.await_ready());
  const fs::path second = fs::canonical(other.path());
  ASSERT_EQ(s.tool_text(2, "index_folder", {{"path", second.string()}}).rfind("Indexed ", 0), 0u) << s.proc.err();
  // Checked without waiting, so the files have to be withdrawn before the tool's reply is sent.
  EXPECT_FALSE(fs::exists(project.data() / "sidecar.linux.port"));
  EXPECT_FALSE(fs::exists(project.data() / "sidecar.linux.pid"));
  for (const char* path : {"/impact?path=src/lib.rs", "/outline?path=src/lib.rs", "/repo-map", "/stats"})
    EXPECT_EQ(http_get(s.port, path).status, 503) << path;
  // /health alone still answers, as the sidecar itself keeps running.
  EXPECT_EQ(http_get(s.port, "/health").status, 200);
  // The other project's index holds its own file only.
  EXPECT_NE(s.tool_text(3, "search_symbols", {{"query", "alpha"}}).find("No symbols matching"), std::string::npos);
  // The sense is reversed from the line above: npos means the "nothing found" text is absent, so
  // delta was found.
  EXPECT_EQ(s.tool_text(4, "search_symbols", {{"query", "delta"}}).find("No symbols matching"), std::string::npos);

  const fs::path home = fs::canonical(project.dir.path());
  ASSERT_EQ(s.tool_text(5, "index_folder", {{"path", home.string()}}).rfind("Indexed ", 0), 0u) << s.proc.err();
  // The same port as before the move: the listener stayed open all along, and only its files were
  // taken away and written again.
  EXPECT_EQ(slurp(project.data() / "sidecar.linux.port"), std::to_string(s.port));
  EXPECT_EQ(slurp(project.data() / "sidecar.linux.pid"), std::to_string(s.proc.pid()));
  EXPECT_EQ(http_get(s.port, "/impact?path=src/lib.rs").status, 200);
  // The move back must not bring the other project's symbols along.
  EXPECT_EQ(s.tool_text(6, "search_symbols", {{"query", "delta"}}).rfind("No symbols matching", 0), 0u);
  const auto r = s.proc.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(files_gone(project.data()));
}

// A field past what a field holds, or a head past the cap: 431 and close.
// The failure stays the connection's: the discovery files remain, the
// sidecar serves on, and the session still ends on a signal and at the end
// of its input, files removed.
TEST(SidecarEndToEnd, OverlongFieldsAre431AndTheSessionStillEnds) {
  Project project;
  // Used once as a field's value and once as its name. The third row instead has a value of 1 <<
  // 20 = 1048576 bytes, for the limit on the whole head.
  const std::string field(65534, 'a');
  const std::string rows[] = {
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + field + "\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + field + ": 1\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(1u << 20, 'a') + "\r\n\r\n",
  };
  // A new session for each way of ending: first by end of input, then by SIGTERM.
  for (bool by_signal : {false, true}) {
    Session s(project);
    ASSERT_NE(s.port, 0) << s.proc.err();
    for (const std::string& r : rows) {
      const HttpReply a = http_exchange("127.0.0.1", s.port, r, true, 30000);
      EXPECT_EQ(a.status, 431) << r.substr(0, 60) << ": " << s.proc.err();
      EXPECT_TRUE(a.closed) << r.substr(0, 60);
    }
    // Asked after the three refusals on the same session, to show that they ended only their own
    // connections.
    EXPECT_EQ(http_get(s.port, "/stats").status, 200);
    EXPECT_EQ(slurp(project.data() / "sidecar.linux.port"), std::to_string(s.port));
    const auto asked = Clock::now();
    if (by_signal) ::kill(s.proc.pid(), SIGTERM);
    const auto r = s.proc.finish(30000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Timed only for the signal, from just before it was sent until the process had ended.
    if (by_signal) EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2)) << r.err;
    EXPECT_TRUE(files_gone(project.data())) << r.err;
    EXPECT_EQ(r.err.find("panicked"), std::string::npos) << r.err;
  }
}

// What a web page can send (its own name as Host after a rebinding, its
// Origin, a cross-site fetch) gets an empty refusal and changes nothing:
// no handler runs (the counters stay), the hooks' own requests are served.
TEST(SidecarEndToEnd, APageGetsNothingAndChangesNothing) {
  Project project;
  Session s(project);
  ASSERT_NE(s.port, 0) << s.proc.err();
  ASSERT_TRUE(s.await_ready()) << s.proc.err();
  const std::string port = std::to_string(s.port);
  // A correct Host, so the requests that use it can be refused only for their Origin or
  // Sec-Fetch-Site header.
  const std::string local_host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string stats_before = http_get(s.port, "/stats").body;
  // The first two carry a foreign Host with the right port, the others a right Host with a page's
  // marks: both headers, the fetch header alone, and an Origin of null. The outline and impact
  // targets would move a counter if their handlers ran.
  const std::string pages[] = {
      "GET /outline?path=src/lib.rs HTTP/1.1\r\nHost: evil.example:" + port + "\r\nConnection: close\r\n\r\n",
      "GET /impact?path=src/main.rs HTTP/1.1\r\nHost: evil.example:" + port + "\r\nConnection: close\r\n\r\n",
      "GET /impact?path=src/main.rs HTTP/1.1\r\n" + local_host +
          "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\nConnection: close\r\n\r\n",
      "GET /impact?path=src/main.rs HTTP/1.1\r\n" + local_host + "Sec-Fetch-Site: cross-site\r\nConnection: close\r\n\r\n",
      "GET /repo-map HTTP/1.1\r\n" + local_host + "Origin: null\r\nConnection: close\r\n\r\n",
  };
  for (const std::string& page : pages) {
    const HttpReply a = http_exchange("127.0.0.1", s.port, page, true);
    // Either refusal will do: 421 says the request was sent to the wrong host, 403 that it is
    // forbidden.
    EXPECT_TRUE(a.status == 421 || a.status == 403) << page << " -> " << a.status;
    EXPECT_EQ(a.body, "") << page;
  }
  EXPECT_EQ(http_get(s.port, "/stats").body, stats_before) << "no handler ran";
  // The counterpart: the same Host line without a page's headers is served, so it was those
  // headers that caused the refusals.
  const HttpReply own = http_exchange(
      "127.0.0.1", s.port, "GET /outline?path=src/lib.rs HTTP/1.1\r\n" + local_host + "Connection: close\r\n\r\n", true);
  EXPECT_EQ(own.status, 200);
  s.proc.finish();
}

// The sidecar checks no credential, so another user of the machine (uid
// 65534 here, root only) got the project's outlines, repo map and symbol
// context from its loopback port. Its connections are closed unanswered;
// this user's are served as before.
TEST(SidecarEndToEnd, AnotherUsersProcessGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs setpriv and python3";
  Project project;
  Session s(project);
  ASSERT_NE(s.port, 0) << s.proc.err();
  ASSERT_TRUE(s.await_ready()) << s.proc.err();
  // Taken before the foreign requests, so that a handler run for one of them would show as a
  // changed counter.
  const std::string stats_before = http_get(s.port, "/stats").body;
  // Prints what came back to one request, "-" for nothing at all.
  const char* script =
      "import socket, sys\n"
      "c = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
      "c.sendall(('GET ' + sys.argv[2] + ' HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n').encode())\n"
      "got = b''\n"
      "try:\n"
      "    while True:\n"
      "        b = c.recv(65536)\n"
      "        if not b: break\n"
      "        got += b\n"
      "except ConnectionResetError:\n"
      "    pass\n"
      "sys.stdout.write(got.decode(errors='replace') or '-')\n";
  // /health is in the list too: even the path that touches no project content stays unanswered.
  for (const char* path : {"/outline?path=src/lib.rs", "/repo-map", "/symbol-context?name=alpha", "/stats", "/health"}) {
    SCOPED_TRACE(path);
    testkit::ProcessOptions o;
    // setpriv switches user and group and drops the supplementary groups before it starts Python.
    // What follows the script reaches it as sys.argv: the port is argv[1] and the path argv[2].
    o.args = {"--reuid", "65534", "--regid", "65534", "--clear-groups", "/usr/bin/python3", "-c", script,
              std::to_string(s.port), path};
    // A folder that any user can enter, which a temporary folder of this user need not be.
    o.cwd = "/";
    const auto other = testkit::run_process("/usr/bin/setpriv", o);
    // A refused connect or a timeout raises an exception the script does not catch, and its exit
    // code is then not 0. So the "-" below means a connection that was accepted and then ended
    // without a byte.
    EXPECT_EQ(other.exit_code, 0) << other.err;
    EXPECT_EQ(other.out, "-");
  }
  EXPECT_EQ(http_get(s.port, "/stats").body, stats_before) << "no handler ran";
  // This user is served after those attempts, so the sidecar has not simply stopped answering.
  const HttpReply own = http_get(s.port, "/outline?path=src/lib.rs");
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(own.body.find("alpha"), std::string::npos) << own.body;
  s.proc.finish();
}

// Two sessions share one folder. Only a listener that no longer answers makes the old files stale;
// here the first one is alive when the second starts.
TEST(SidecarEndToEnd, ALiveListenersFilesAreOverwrittenAndTheOlderOnesKept) {
  Project project;
  Session first(project);
  ASSERT_NE(first.port, 0) << first.proc.err();
  // Planted after the first session is up, so that its start cannot have dealt with them; what
  // happens to them is the second one's doing.
  std::ofstream(project.data() / "sidecar.port") << "1";
  std::ofstream(project.data() / "sidecar.linux.session") << "abc";
  Session second(project);
  ASSERT_NE(second.port, 0) << second.proc.err();
  // Both listen at once, so the ports must differ. The shared port file now names the second.
  EXPECT_NE(second.port, first.port);
  EXPECT_TRUE(fs::exists(project.data() / "sidecar.port"));            // live listener: no stale sweep
  EXPECT_FALSE(fs::exists(project.data() / "sidecar.linux.session"));  // but the session file always goes
  // Losing its files does not stop the first session; it is merely no longer the one to be found.
  EXPECT_EQ(http_get(first.port, "/stats").status, 200);
  second.proc.finish();
  first.proc.finish();
}

TEST(SidecarEndToEnd, StartedInASubdirectoryWritesThereAndNotThroughALink) {
  Project project;
  const fs::path sub = project.dir.path() / "src";
  testkit::TempDir outside;
  // Stands for a file of the user's that must not be written through a link. Its content is
  // compared while the session runs and again after it has ended.
  const fs::path victim = outside.write("bashrc", "export KEEP=1\n");
  fs::create_directories(sub / ".tessarin");
  fs::create_symlink(victim, sub / ".tessarin" / "sidecar.linux.port");
  fs::create_symlink(victim, sub / ".tessarin" / "sidecar.linux.pid");
  // The third argument is the start folder, so the files are awaited in src/.tessarin and not in
  // the root.
  Session s(project, {}, sub);
  ASSERT_NE(s.port, 0) << s.proc.err();
  EXPECT_EQ(slurp(victim), "export KEEP=1\n");
  // The link itself has to be replaced by a regular file; writing through it would have changed
  // the victim.
  EXPECT_FALSE(fs::is_symlink(sub / ".tessarin" / "sidecar.linux.port"));
  EXPECT_FALSE(fs::exists(project.data() / "sidecar.linux.port"));
  (void)s.proc.finish();
  EXPECT_EQ(slurp(victim), "export KEEP=1\n");
  // files_gone looks at the links themselves, so one left behind would be noticed here.
  EXPECT_TRUE(files_gone(sub / ".tessarin"));
  EXPECT_TRUE(fs::exists(victim));
}

TEST(SidecarEndToEnd, BindHostRules) {
  Project project;
  struct Row {
    std::map<std::string, std::string> env;
    std::string error;  // empty: starts
  };
  const Row rows[] = {
      {{{"TESSARIN_SIDECAR_BIND", "localhost"}}, "Error: invalid socket address syntax"},
      {{{"TESSARIN_SIDECAR_BIND", "::1"}}, "Error: invalid socket address syntax"},
      {{{"TESSARIN_SIDECAR_BIND", " 127.0.0.1"}}, "Error: invalid socket address syntax"},
      {{{"TESSARIN_SIDECAR_BIND", "0.0.0.0"}},
       "Error: refusing non-loopback sidecar bind '0.0.0.0'; set TESSARIN_SIDECAR_ALLOW_NON_LOOPBACK=1 to allow it "
       "explicitly"},
      {{{"TESSARIN_SIDECAR_BIND", "0.0.0.0"}, {"TESSARIN_SIDECAR_ALLOW_NON_LOOPBACK", "0"}},
       "Error: refusing non-loopback sidecar bind '0.0.0.0'"},
  };
  for (const Row& r : rows) {
    auto o = project.options(r.env);
    // One request and then the end of input, so a start that was wrongly accepted would end by
    // itself and fail on the exit code, not hang.
    o.stdin_data = kInitialize + "\n";
    const auto res = testkit::run_process(testkit::tessarin_binary(), o);
    EXPECT_EQ(res.exit_code, 1) << res.err;
    EXPECT_NE(res.err.find(r.error), std::string::npos) << res.err;
    EXPECT_FALSE(fs::exists(project.data() / "sidecar.linux.port")) << res.err;
  }
  // Another loopback address listens there.
  Session s(project, {{"TESSARIN_SIDECAR_BIND", "127.0.0.2"}});
  ASSERT_NE(s.port, 0) << s.proc.err();
  EXPECT_EQ(http_exchange("127.0.0.2", s.port, "GET /stats HTTP/1.1\r\nConnection: close\r\n\r\n", true).status, 200);
  s.proc.finish();
  // The IPv6 loopback in brackets, where this machine has one.
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the system picks a free one: the bind can then fail only for want
  // of the address, not for a port in use.
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  const bool has_v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
  if (probe >= 0) ::close(probe);
  // A plain return, so the test counts as passed for the IPv4 rules it has already checked.
  if (!has_v6) return;
  // The brackets are what makes it valid; the bare ::1 is among the refused rows above.
  Session v6(project, {{"TESSARIN_SIDECAR_BIND", "[::1]"}});
  ASSERT_NE(v6.port, 0) << v6.proc.err();
  EXPECT_EQ(http_exchange("::1", v6.port, "GET /stats HTTP/1.1\r\nConnection: close\r\n\r\n", true).status, 200);
  // The log line keeps the brackets, without which the port could not be told from the address.
  EXPECT_TRUE(v6.proc.wait_for_err("sidecar listening on [::1]:" + std::to_string(v6.port)));
  v6.proc.finish();
}

}  // namespace
