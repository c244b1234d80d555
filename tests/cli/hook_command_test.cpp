// `tessarin hook` from outside: the built binary, its stdin prepared, in a
// temporary project and per-user folder, against scripted HTTP peers on
// 127.0.0.1 standing in for the sidecar and the daemon. Every run must end
// with status 0 and at most one line on stdout.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_http_server.h"
#include "support/support.h"

namespace tessarin::testkit {
namespace {

namespace fs = std::filesystem;

// The complete stdout of a run that has nothing to add: valid JSON with an empty context, and its
// newline.
const std::string kFailOpen = R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":""}})"
                              "\n";
// Kept apart from the rest of the hint so that a test can search its expected text for this line
// and see whether the hint is already in it.
const std::string kHintFirst = "[tessarin-hook] Tessarin sidecar is not running. To enable rich context:\n";
const std::string kHint =
    kHintFirst +
    "[tessarin-hook]   \u2022 Configure Tessarin as an MCP server in your editor settings\n"
    "[tessarin-hook]   \u2022 Or run: tessarin\n"
    "[tessarin-hook] (This hint appears once per session)\n";

// A file that cannot be opened gives an empty string, so a missing adoption log compares equal to
// "".
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A project folder and a per-user folder under one temporary folder.
class HookProject {
 public:
  // The paths are resolved first because the hook's messages and log lines are compared with them
  // as text. The .tessarin folder is deliberately not made here: whether it exists changes what
  // the hook may write, so a test has to create it.
  HookProject() {
    proj_ = fs::canonical(tmp_.path()) / "proj";
    home_ = fs::canonical(tmp_.path()) / "home";
    fs::create_directories(proj_ / "src");
    fs::create_directories(home_);
  }
  const fs::path& proj() const { return proj_; }
  const fs::path& home() const { return home_; }
  fs::path data() const { return proj_ / ".tessarin"; }

  // Creates the parent folders too, so putting a file under data() also makes the .tessarin
  // folder. The stream is a temporary, which closes the file before the call returns.
  void put(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // The port of a scripted peer of this test process, which the pid file
  // names as the sidecar's: the hook sends only to a listener held by it.
  void sidecar_port(std::uint16_t port) const {
    // The scripted peers listen from threads of this process, so its own id is the one that
    // belongs in the pid file.
    put(data() / "sidecar.linux.port", std::to_string(port) + "\n");
    put(data() / "sidecar.linux.pid", std::to_string(::getpid()));
  }
  void daemon(std::uint16_t port, const std::string& token = "tok-1") const {
    put(home_ / "daemon.linux.port", std::to_string(port));
    // The blanks around the token are part of the test: the Authorization header is later expected
    // to hold it without them.
    put(home_ / "daemon.linux.token", " " + token + "\n");
  }
  std::string log() const { return slurp(data() / "hook-adoption.log"); }

  ProcessOptions options(const std::vector<std::string>& args, const std::string& input, bool verbose) const {
    ProcessOptions o;
    o.args = args;
    o.stdin_data = input;
    o.cwd = proj_;
    o.env["TESSARIN_HOME"] = home_.string();
    // This setting does not switch off the fallback to a daemon named by a port file; the fallback
    // tests run with it and still reach their peer.
    o.env["TESSARIN_NO_DAEMON"] = "1";
    if (verbose) o.env["TESSARIN_HOOK_VERBOSE"] = "1";
    // Values inherited from the environment of whoever runs the tests would change the token sent
    // or the lines on stderr, so they are removed.
    o.unset_env = {"TESSARIN_DAEMON_AUTH_TOKEN"};
    if (!verbose) o.unset_env.push_back("TESSARIN_HOOK_VERBOSE");
    o.timeout_ms = 20000;
    return o;
  }
  ProcessResult run(const std::vector<std::string>& args, const std::string& input, bool verbose = false) const {
    return run_process(tessarin_binary(), options(args, input, verbose));
  }
  // Gives an absolute file path together with the project as cwd. The expected requests then carry
  // the path relative to the project, such as src/lib.rs.
  std::string read_input(const std::string& rel) const {
    return nlohmann::json{{"tool_name", "Read"}, {"tool_input", {{"file_path", (proj_ / rel).string()}}},
                          {"cwd", proj_.string()}}
        .dump();
  }

 private:
  TempDir tmp_;
  fs::path proj_;
  fs::path home_;
};

// Chunk sizes in HTTP's chunked transfer coding are hexadecimal digits without a prefix, so 35 has
// to be written as 23.
std::string fmt_hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// Checks the one-line rule before parsing: line breaks inside the context have to arrive escaped,
// so exactly one real newline may remain. Text that is not JSON makes the parser throw and fails
// the test.
std::string answer_context(const std::string& out) {
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  return nlohmann::json::parse(out)["hookSpecificOutput"]["additionalContext"].get<std::string>();
}

// Builds the request byte for byte, so a change in the order of the headers or an extra header
// fails the comparison. A non-empty auth must be a whole header line with its line ending.
std::string get_line(const std::string& target, std::uint16_t port, const std::string& auth = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + auth +
         "Connection: close\r\n\r\n";
}

TEST(HookCommand, BadInputFailsOpenWithoutARequest) {
  // The document is a valid read of a source file apart from its length. With 17 MiB of padding
  // (17 << 20 bytes), size is the one reason left to refuse it.
  std::string huge = R"({"tool_name":"Read","tool_input":{"file_path":"src/a.rs"},"pad":")";
  huge.append(std::size_t{17} << 20, 'x');
  huge += "\"}";
  // The first entries are empty, broken or wrongly shaped, and a repeated key is refused even when
  // both values agree. The last three are well-formed and are passed over for the tool or path
  // they name.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"empty", ""},
      {"null", "null"},
      {"array", "[]"},
      {"number name", R"({"tool_name":1})"},
      {"name twice", R"({"tool_name":"Read","tool_name":"Read","tool_input":{"file_path":"src/a.rs"}})"},
      {"not UTF-8", "{\"tool_name\":\"Read\",\n\"tool_input\":{\"file_path\":\"src/\xff.rs\"}}"},
      {"syntax", R"({"tool_name":"Read",)"},
      {"past the size limit", huge},
      {"lower-case tool", R"({"tool_name":"read","tool_input":{"file_path":"src/a.rs"}})"},
      {"ignored path", R"({"tool_name":"Read","tool_input":{"file_path":"/p/README.MD"}})"},
      {"dependency folder", R"({"tool_name":"Read","tool_input":{"file_path":"/p/node_modules/x.js"}})"},
  };
  // One peer serves the whole loop, so the single connection count at the end covers all the
  // inputs.
  FakeHttpServer sidecar([](const std::string&) { return reply_ok("ctx"); });
  for (const auto& [name, input] : inputs) {
    HookProject p;
    // A usable sidecar is on offer in each round. Without it, the absence of connections would
    // prove nothing about the input checks.
    p.sidecar_port(sidecar.port());
    const auto r = p.run({"hook"}, input);
    EXPECT_EQ(r.exit_code, 0) << name;
    EXPECT_EQ(r.out, kFailOpen) << name;
    EXPECT_FALSE(fs::exists(p.data() / "hook-adoption.log")) << name;
  }
  EXPECT_EQ(sidecar.connections(), 0);

  HookProject bare;  // no session ever ran here: nothing is made
  const auto r = bare.run({"hook"}, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kFailOpen);
  EXPECT_FALSE(fs::exists(bare.data()));
}

TEST(HookCommand, RequestBytesAndTheTokenOnlyForTheDaemonsRoutes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;                    // "READ" for a read of src/a b.rs
    std::optional<std::string> session;   // the session file
    bool daemon_port_is_sidecar;          // the per-user daemon port names this peer
    std::string target;
    bool auth;
    std::string log;
  };
  // The token goes out only if the request takes a session route and the port is also the
  // daemon's. A usable session with another port gets the route without the token.
  // "../v1/projects" and a blank session are not used as ids: the plain route is taken and the log
  // shows "-".
  const std::vector<Case> cases = {
      {"read", {"hook", "read"}, "READ", std::nullopt, false, "/outline?path=src/a%20b.rs", false,
       "-\tsource-read\trouted\n"},
      {"plain read", {"hook"}, "READ", std::nullopt, true, "/outline?path=src/a%20b.rs", false,
       "-\tsource-read\trouted\n"},
      {"no query", {"hook", "session-start"}, "not json", std::nullopt, true, "/repo-map", false,
       "-\trepo-start\trouted\n"},
      {"empty prompt", {"hook"}, R"({"tool_name":"Read","prompt":""})", std::nullopt, false, "/prompt-context",
       false, "-\tprompt-context\trouted\n"},
      {"prompt event, no prompt", {"hook", "prompt-submit"}, "{}", std::nullopt, false, "/prompt-context", false,
       "-\tprompt-context\trouted\n"},
      {"write without a path", {"hook", "write"}, "{}", std::nullopt, false, "/impact?new_file=true", false,
       "-\tpost-edit-impact\trouted\n"},
      {"edit without a path", {"hook", "edit"}, R"({"tool_input":{}})", std::nullopt, false, "/impact", false,
       "-\tpost-edit-impact\trouted\n"},
      {"read without a path", {"hook", "read"}, "{}", std::nullopt, false, "/outline", false,
       "-\tsource-read\trouted\n"},
      {"grep without a query", {"hook", "grep"}, R"({"tool_input":{"pattern":""}})", std::nullopt, false,
       "/symbol-context", false, "-\tsource-search\trouted\n"},
      {"planted route", {"hook", "read"}, "READ", "../v1/projects", true, "/outline?path=src/a%20b.rs", false,
       "-\tsource-read\trouted\n"},
      {"blank session", {"hook", "read"}, "READ", "  \n", true, "/outline?path=src/a%20b.rs", false,
       "-\tsource-read\trouted\n"},
      {"session, foreign port", {"hook", "read"}, "READ", " session-4 \n", false,
       "/v1/sessions/session-4/sidecar/outline?path=src/a%20b.rs", false, "session-4\tsource-read\trouted\n"},
      {"session, daemon port", {"hook", "grep"}, R"({"tool_input":{"pattern":"a&b"}})", "session-4", true,
       "/v1/sessions/session-4/sidecar/symbol-context?name=a%26b", true, "session-4\tsource-search\trouted\n"},
  };
  for (const auto& c : cases) {
    // A new peer for each case, so that its list of requests holds nothing from the case before.
    FakeHttpServer sidecar([](const std::string&) { return reply_ok("ctx"); });
    HookProject p;
    p.sidecar_port(sidecar.port());
    if (c.session) p.put(p.data() / "sidecar.linux.session", *c.session);
    p.put(p.home() / "daemon.linux.token", "tok-1\n");
    // Port 1 stands for a daemon at another port than the peer's, which is what must hold the
    // token back.
    p.put(p.home() / "daemon.linux.port", std::to_string(c.daemon_port_is_sidecar ? sidecar.port() : 1));
    // The name "src/a b.rs" contains a blank, hence the %20 in the expected targets.
    const auto r = p.run(c.args, c.input == "READ" ? p.read_input("src/a b.rs") : c.input);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(answer_context(r.out), "ctx") << c.name;
    const auto reqs = sidecar.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0], get_line(c.target, sidecar.port(), c.auth ? "Authorization: Bearer tok-1\r\n" : ""))
        << c.name;
    EXPECT_EQ(p.log(), c.log) << c.name;
  }
}

TEST(HookCommand, TheBodyGoesOutWholeAsOneLineOfJson) {
  // Mixes quotes, a backslash, line breaks, a tab, other control characters and characters of two
  // and three bytes. All of them have to come through the JSON escaping unchanged.
  const std::string body = "say \"hi\" \\ path/to\n\tline2\r\f\x01 caf\xC3\xA9 \xE2\x80\xA8 end";
  // The body has 42 bytes: the chunked form sends 7 and then 35 (hex 23), cutting in the middle of
  // a word. The trickled form sends 61 bytes with its header, as eight pieces of at most 8 bytes
  // with 2 ms after each, about 16 ms in total.
  const std::vector<std::pair<std::string, FakeReply>> replies = {
      {"plain", reply_ok(body)},
      {"chunked", reply_raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n" + body.substr(0, 7) +
                            "\r\n" + fmt_hex(body.size() - 7) + "\r\n" + body.substr(7) + "\r\n0\r\n\r\n")},
      // Small pieces a few milliseconds apart: the body is put together
      // across reads, well inside the first request's limit on a busy machine.
      {"trickled", FakeReply{FakeReply::Mode::Trickle, "HTTP/1.1 200 OK\r\n\r\n" + body, 2, 8}},
  };
  for (const auto& [name, reply] : replies) {
    FakeHttpServer sidecar([&](const std::string&) { return reply; });
    HookProject p;
    p.sidecar_port(sidecar.port());
    const auto r = p.run({"hook", "read"}, p.read_input("src/lib.rs"));
    EXPECT_EQ(r.exit_code, 0) << name;
    EXPECT_EQ(answer_context(r.out), body) << name;
  }
  // An empty answer is still an answer. The output is the same as when failing open, and only the
  // log line "routed" tells the two apart.
  FakeHttpServer empty([](const std::string&) { return reply_ok(""); });
  HookProject p;
  p.sidecar_port(empty.port());
  const auto r = p.run({"hook", "read"}, p.read_input("src/lib.rs"));
  EXPECT_EQ(r.out, kFailOpen);
  EXPECT_EQ(p.log(), "-\tsource-read\trouted\n");
}


// A sidecar that closes mid-answer, or whose framing is broken, gave no
// answer: the hook fails open instead of handing the agent a torn context
// or a line that is not UTF-8; an answer past its length keeps its length.
TEST(HookCommand, TornOrGarbledAnswersFailOpen) {
  // The first promises 100 bytes and sends 15. The third announces hex 10, that is 16 bytes, and
  // sends 7. In the last two the framing is complete, but the length ends after the first byte of
  // a two-byte character, so the text would not be valid UTF-8.
  const std::vector<std::pair<std::string, FakeReply>> torn = {
      {"closed before its length", reply_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial context")},
      {"no last chunk", reply_raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\npartial\r\n")},
      {"chunk cut short", reply_raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\npartial")},
      {"size cuts a character",
       reply_raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n\xC3\xA9\r\n0\r\n\r\n")},
      {"length cuts a character", reply_raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ncaf\xC3\xA9")},
  };
  for (const auto& [name, reply] : torn) {
    FakeHttpServer sidecar([&](const std::string&) { return reply; });
    HookProject p;
    p.sidecar_port(sidecar.port());
    const auto r = p.run({"hook", "read"}, p.read_input("src/lib.rs"));
    EXPECT_EQ(r.exit_code, 0) << name;
    EXPECT_EQ(r.out, kFailOpen) << name;
    // The log must not claim a routed request for an answer that was thrown away.
    EXPECT_EQ(p.log().find("\trouted"), std::string::npos) << name << ": " << p.log();
  }
  // The opposite of a torn answer: with a length of 3, the context is "ctx" and the bytes after it
  // are ignored.
  FakeHttpServer longer([](const std::string&) {
    return reply_raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nctx and bytes past it");
  });
  HookProject p;
  p.sidecar_port(longer.port());
  const auto r = p.run({"hook", "read"}, p.read_input("src/lib.rs"));
  EXPECT_EQ(answer_context(r.out), "ctx");
  EXPECT_EQ(p.log(), "-\tsource-read\trouted\n");
}

// The per-line story of each ending, and its adoption line.
TEST(HookCommand, EachEndingTellsItsStepsAndLogsItsLine) {
  const std::string T = "[tessarin-hook] ";
  struct Case {
    std::string name;
    bool port_file;
    FakeReply sidecar;
    std::optional<FakeReply> listing;  // none: no daemon port file
    // A function rather than a fixed list, because the ports and the project folder are known only
    // once the peers and the project of the case exist.
    std::function<std::vector<std::string>(std::uint16_t sidecar, std::uint16_t daemon, const std::string& root)>
        lines;
    bool hint;
    std::string context;
    std::string log;
  };
  const std::string sessions = R"([{"session_id":"session-9","last_seen_at_unix_secs":5,"pid":1}])";
  // Builds a project list whose root is the real temporary project. The text LISTING in the table
  // is a marker that the scripted daemon replaces with this list.
  auto listing_of = [](const std::string& root) {
    return nlohmann::json::array({{{"project_id", "p1"}, {"canonical_root", root}, {"session_count", 1}}}).dump();
  };
  const std::vector<Case> cases = {
      {"routed", true, reply_ok("ctx"), std::nullopt,
       [&](auto s, auto, const auto&) {
         return std::vector<std::string>{T + "read port file: port=" + std::to_string(s),
                                         T + "HTTP GET 127.0.0.1:" + std::to_string(s) + "/outline?path=src/lib.rs",
                                         T + "outcome=routed"};
       },
       false, "ctx", "-\tsource-read\trouted\n"},
      {"stale, no daemon", true, reply_raw("HTTP/1.1 200 OK\r\n"), std::nullopt,
       [&](auto s, auto, const auto&) {
         // The peer closes after the status line, before the blank line that ends a header, so the
         // request fails. The sidecar still counts as alive, since the pid file names this running
         // test process.
         return std::vector<std::string>{
             T + "read port file: port=" + std::to_string(s),
             T + "HTTP GET 127.0.0.1:" + std::to_string(s) + "/outline?path=src/lib.rs",
             T + "HTTP request failed \u2014 sidecar liveness=alive, attempting daemon fallback before fail-open",
             T + "daemon fallback unavailable \u2014 outcome=NoSidecar reason=sidecar_port_stale"};
       },
       true, "", "STALE"},
      // A live sidecar that does not index the file: said as it is, no restart hint.
      {"sidecar answers 404", true, reply_raw("HTTP/1.1 404 Not Found\r\n\r\nnope"), std::nullopt,
       [&](auto s, auto, const auto&) {
         // Here the peer gave a complete answer with an error status. Without a daemon to fall
         // back on, the run ends as SidecarError and names the status, instead of calling the port
         // stale.
         return std::vector<std::string>{
             T + "read port file: port=" + std::to_string(s),
             T + "HTTP GET 127.0.0.1:" + std::to_string(s) + "/outline?path=src/lib.rs",
             T + "HTTP request failed \u2014 sidecar liveness=alive, attempting daemon fallback before fail-open",
             T + "sidecar answered HTTP 404 \u2014 outcome=SidecarError"};
       },
       false, "", "ANSWERED"},
      {"stale, served by the daemon", true, reply_raw("HTTP/1.1 500 Oops\r\n\r\n"), reply_ok("LISTING"),
       [&](auto s, auto d, const auto&) {
         // The same failure steps come first, but the daemon has a session for the project, so its
         // context is returned and the log names that session.
         return std::vector<std::string>{
             T + "read port file: port=" + std::to_string(s),
             T + "HTTP GET 127.0.0.1:" + std::to_string(s) + "/outline?path=src/lib.rs",
             T + "HTTP request failed \u2014 sidecar liveness=alive, attempting daemon fallback before fail-open",
             T + "daemon fallback (stale sidecar): port=" + std::to_string(d) + ", session=session-9",
             T + "daemon fallback succeeded \u2014 sidecar dead/degraded, served enriched result via daemon",
             T + "outcome=daemon-fallback"};
       },
       false, "from daemon", "session-9\tsource-read\tdaemon-fallback\n"},
      {"no session, no daemon", false, reply_ok("unused"), std::nullopt,
       [&](auto, auto, const std::string& root) {
         // HINT marks where the hint is printed: before the closing outcome line here, whereas in
         // the stale case it follows the outcome.
         return std::vector<std::string>{
             T + "port file not readable: No such file or directory (os error 2) (searched " + root +
                 "/.tessarin/sidecar.linux.port)",
             T + "attempting daemon fallback...",
             T + "daemon fallback failed \u2014 no active session",
             T + "sidecar not running. No .tessarin/sidecar.linux.port found in " + root + ".",
             T + "  Searched: " + root + "/.tessarin/sidecar.linux.port",
             T + "  Tessarin daemon is not running.",
             T + "  To start: run 'tessarin' as an MCP server, or start a Claude/Codex session with Tessarin "
                 "configured.",
             T + "  Hook falling back to pass-through mode.",
             "HINT",
             T + "outcome=NoSidecar reason=sidecar_port_missing"};
       },
       true, "", "MISSING"},
      {"no session, daemon without it", false, reply_ok("unused"), reply_raw("HTTP/1.1 404 X\r\n\r\n"),
       [&](auto, auto, const std::string& root) {
         // A daemon that answers the project list with 404 still counts as running, so one line of
         // the advice differs from the case above.
         return std::vector<std::string>{
             T + "port file not readable: No such file or directory (os error 2) (searched " + root +
                 "/.tessarin/sidecar.linux.port)",
             T + "attempting daemon fallback...",
             T + "daemon fallback failed \u2014 no active session",
             T + "sidecar not running. No .tessarin/sidecar.linux.port found in " + root + ".",
             T + "  Searched: " + root + "/.tessarin/sidecar.linux.port",
             T + "  Tessarin daemon is running but has no active session for this project.",
             T + "  To start: run 'tessarin' as an MCP server, or start a Claude/Codex session with Tessarin "
                 "configured.",
             T + "  Hook falling back to pass-through mode.",
             "HINT",
             T + "outcome=NoSidecar reason=sidecar_port_missing"};
       },
       true, "", "MISSING"},
      {"through the daemon", false, reply_ok("unused"), reply_ok("LISTING"),
       [&](auto, auto d, const std::string& root) {
         // Without a port file the first real request already goes to the daemon, on the route of
         // its session. In the stale case above, the sidecar was asked first.
         return std::vector<std::string>{
             T + "port file not readable: No such file or directory (os error 2) (searched " + root +
                 "/.tessarin/sidecar.linux.port)",
             T + "attempting daemon fallback...",
             T + "daemon fallback succeeded: port=" + std::to_string(d) + ", session=session-9",
             T + "HTTP GET 127.0.0.1:" + std::to_string(d) + "/v1/sessions/session-9/sidecar/outline?path=src/lib.rs",
             T + "outcome=daemon-fallback"};
       },
       false, "from daemon", "session-9\tsource-read\tdaemon-fallback\n"},
  };
  for (const auto& c : cases) {
    HookProject p;
    fs::create_directories(p.data());  // a session ran here once
    const std::string root = p.proj().string();
    FakeHttpServer sidecar([&](const std::string&) { return c.sidecar; });
    // Runs in every case, but the project has a port file for it only when the case has a listing.
    // That is why the optional can be read here without a check.
    FakeHttpServer daemon([&](const std::string& target) {
      if (target == "/v1/projects") {
        FakeReply r = *c.listing;
        if (r.bytes == "HTTP/1.1 200 OK\r\n\r\nLISTING") r = reply_ok(listing_of(root));
        return r;
      }
      if (target == "/v1/projects/p1/sessions") return reply_ok(sessions);
      if (target.starts_with("/v1/sessions/session-9/sidecar/outline")) return reply_ok("from daemon");
      return reply_raw("HTTP/1.1 404 X\r\n\r\n");
    });
    if (c.port_file) p.sidecar_port(sidecar.port());
    if (c.listing) p.daemon(daemon.port());
    const auto r = p.run({"hook", "read"}, p.read_input("src/lib.rs"), true);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(answer_context(r.out), c.context) << c.name;
    std::string want;
    // Swaps the marker for the four lines of the hint and ends the other lines with a newline.
    for (const auto& line : c.lines(sidecar.port(), daemon.port(), root)) want += line == "HINT" ? kHint : line + "\n";
    // Cases that expect the hint without placing it themselves get it at the end. The search keeps
    // it from being added twice.
    if (c.hint && want.find(kHintFirst) == std::string::npos) want += kHint;
    // Compares stderr as a whole, so an extra, missing or reordered step fails the case.
    EXPECT_EQ(r.err, want) << c.name;
    std::string log = c.log;
    const std::string searched = root + "/.tessarin/sidecar.linux.port";
    // The table holds short words for log lines that contain the project folder, which is known
    // only now. Each word is replaced by its full line; other log texts are compared as they
    // stand.
    if (log == "STALE")
      log = "-\tsource-read\tno-sidecar\treason=sidecar_port_stale\tsearched_path=" + searched +
            "\tsuggestion=restart_sidecar\tproject_root=" + root + "\n";
    if (log == "ANSWERED")
      log = "-\tsource-read\tsidecar-error\treason=sidecar_http_404\tsearched_path=" + searched +
            "\tsuggestion=none\tproject_root=" + root + "\n";
    if (log == "MISSING")
      log = "-\tsource-read\tno-sidecar\treason=sidecar_port_missing\tsearched_path=" + searched +
            "\tsuggestion=start_mcp_session\tproject_root=" + root + "\n";
    EXPECT_EQ(p.log(), log) << c.name;
    // The last request is the one for the context, after the project and session lists. It must
    // carry the token with the blanks from the token file removed.
    if (c.listing && c.context == "from daemon") {
      const auto reqs = daemon.requests();
      ASSERT_FALSE(reqs.empty());
      EXPECT_NE(reqs.back().find("\r\nAuthorization: Bearer tok-1\r\nConnection: close\r\n"), std::string::npos)
          << c.name;
    }
  }
}

TEST(HookCommand, PortFileForms) {
  FakeHttpServer sidecar([](const std::string&) { return reply_ok("ctx"); });
  const std::string P = std::to_string(sidecar.port());
  struct Case {
    std::string name;
    std::function<void(const HookProject&)> plant;
    std::string want;  // the verbose line after the tag
  };
  // Returns a function that writes the file later, when the project of the case exists. It
  // captures copies, since the parameters are gone by then.
  auto file = [](std::string name, std::string text) {
    return [=](const HookProject& p) { p.put(p.data() / name, text); };
  };
  // Surrounding blanks and a leading plus are accepted, and 0 is read as a number like others.
  // 65535 is the largest value that fits, so 65536 fails. The older file name is used when the
  // newer one is missing.
  const std::vector<Case> cases = {
      {"blanks", file("sidecar.linux.port", " " + P + "\n"), "read port file: port=" + P},
      {"plus", file("sidecar.linux.port", "+" + P), "read port file: port=" + P},
      {"zero", file("sidecar.linux.port", "0"), "read port file: port=0"},
      {"older name", file("sidecar.port", P), "read port file: port=" + P},
      {"minus", file("sidecar.linux.port", "-1"), "port file not readable: invalid digit found in string"},
      {"empty", file("sidecar.linux.port", ""), "port file not readable: cannot parse integer from empty string"},
      {"too big", file("sidecar.linux.port", "65536"),
       "port file not readable: number too large to fit in target type"},
      {"letter", file("sidecar.linux.port", "12a"), "port file not readable: invalid digit found in string"},
      {"garbage", file("sidecar.linux.port", "\xff\xfe"), "port file not readable: stream did not contain valid UTF-8"},
      {"folder, older ignored",
       [&](const HookProject& p) {
         // The newer name exists but is a folder. This is reported as an error, and the valid port
         // under the older name is not tried.
         fs::create_directories(p.data() / "sidecar.linux.port");
         p.put(p.data() / "sidecar.port", P);
       },
       "port file not readable: Is a directory (os error 21)"},
      {"link",
       [&](const HookProject& p) {
         // The link leads to a readable file with the right port, and is refused all the same: the
         // hook does not follow a link in this place.
         p.put(p.proj() / "elsewhere", P);
         fs::create_directories(p.data());
         fs::create_symlink(p.proj() / "elsewhere", p.data() / "sidecar.linux.port");
       },
       "port file not readable: Too many levels of symbolic links (os error 40)"},
      {"link to an endless file",
       [&](const HookProject& p) {
         // Following this link would mean reading without end. The same refusal as for an ordinary
         // link ends it before a byte is read.
         fs::create_directories(p.data());
         fs::create_symlink("/dev/zero", p.data() / "sidecar.linux.port");
       },
       "port file not readable: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    HookProject p;
    c.plant(p);
    const auto r = p.run({"hook", "read"}, p.read_input("src/lib.rs"), true);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    // Checks just the start of stderr. The folder that was searched and the later steps follow on
    // it and belong to other tests.
    EXPECT_EQ(r.err.rfind("[tessarin-hook] " + c.want, 0), 0u) << c.name << "\n" << r.err;
  }
}

// The daemon fallback's choices, seen in which requests the fake daemon got.
TEST(HookCommand, DaemonFallbackChoices) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& root)> projects;  // "" : no daemon port file
    std::string sessions;
    int listing_delay_ms;
    std::vector<std::string> targets;  // what the daemon is asked, in order
    std::string session;               // the chosen one, "" for none
  };
  using J = nlohmann::json;
  // Builds a one-project listing. A null root stands for the folder of the running case, and the
  // count is a JSON value, so that a case can pass -1 or the text "1".
  auto one = [](std::string id, J root_json, J count) {
    return [=](const std::string& root) {
      J entry = {{"project_id", id}, {"session_count", count}};
      entry["canonical_root"] = root_json.is_null() ? J(root) : root_json;
      return J::array({entry}).dump();
    };
  };
  // The second and third session share the latest time, 70. Of equals the last one listed is
  // chosen, so session-3 is expected.
  const std::string three = R"([{"session_id":"session-1","last_seen_at_unix_secs":50},)"
                            R"({"session_id":"session-2","last_seen_at_unix_secs":70},)"
                            R"({"session_id":"session-3","last_seen_at_unix_secs":70}])";
  // Roots are compared without trailing slashes, but otherwise exactly. A listing with bytes after
  // the JSON, a count that is negative or text, or a session without a time yields no session. An
  // unusable session id is passed over even when it is the newest, so session-1 with time 1 wins
  // over a planted id with time 9.
  const std::vector<Case> cases = {
      {"no daemon", nullptr, "", 0, {}, ""},
      {"latest, last of equals", one("p1", nullptr, 2), three, 0, {"/v1/projects", "/v1/projects/p1/sessions"},
       "session-3"},
      {"id with a space", one("my proj", nullptr, 1), three, 0, {"/v1/projects", "/v1/projects/my%20proj/sessions"},
       "session-3"},
      {"no sessions stops",
       [](const std::string& root) {
         // The first entry for this root has no sessions and ends the search. The second matches
         // as well and has three, but it is not used, so no session list is requested.
         return J::array({{{"project_id", "a"}, {"canonical_root", root}, {"session_count", 0}},
                          {{"project_id", "b"}, {"canonical_root", root}, {"session_count", 3}}})
             .dump();
       },
       three, 0, {"/v1/projects"}, ""},
      {"trailing slashes match",
       [](const std::string& root) {
         return J::array({{{"project_id", "p1"}, {"canonical_root", root + "//"}, {"session_count", 1}}}).dump();
       },
       three, 0, {"/v1/projects", "/v1/projects/p1/sessions"}, "session-3"},
      {"a parent does not match",
       [](const std::string& root) {
         // The hook asks for the project's own session, and a project registered for the folder
         // above must not take its place.
         return J::array({{{"project_id", "p1"}, {"canonical_root", fs::path(root).parent_path().string()},
                           {"session_count", 1}}})
             .dump();
       },
       three, 0, {"/v1/projects"}, ""},
      {"case differs", [](const std::string& root) {
         std::string upper = root;
         // The cast is needed because toupper is undefined for negative values, which a plain char
         // can hold.
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return J::array({{{"project_id", "p1"}, {"canonical_root", upper}, {"session_count", 1}}}).dump();
       },
       three, 0, {"/v1/projects"}, ""},
      {"negative count", one("p1", nullptr, -1), three, 0, {"/v1/projects"}, ""},
      {"count as text", one("p1", nullptr, "1"), three, 0, {"/v1/projects"}, ""},
      {"trailing bytes", [&](const std::string& root) { return one("p1", nullptr, 1)(root) + " x"; }, three, 0,
       {"/v1/projects"}, ""},
      {"empty sessions", one("p1", nullptr, 1), "[]", 0, {"/v1/projects", "/v1/projects/p1/sessions"}, ""},
      {"session without time", one("p1", nullptr, 1), R"([{"session_id":"session-1"}])", 0,
       {"/v1/projects", "/v1/projects/p1/sessions"}, ""},
      {"planted session id", one("p1", nullptr, 1),
       R"([{"session_id":"session-1","last_seen_at_unix_secs":1},{"session_id":"../../v1/projects","last_seen_at_unix_secs":9}])",
       0, {"/v1/projects", "/v1/projects/p1/sessions"}, "session-1"},
      {"listing takes the budget", one("p1", nullptr, 1), three, 520, {"/v1/projects"}, ""},
  };
  for (const auto& c : cases) {
    HookProject p;
    const std::string root = p.proj().string();
    FakeHttpServer daemon([&](const std::string& target) {
      if (target == "/v1/projects") {
        FakeReply r = reply_ok(c.projects(root));
        // A delay of 520 ms is longer than the 500 ms the whole fallback may take, so no second
        // request may follow the listing.
        r.delay_ms = c.listing_delay_ms;
        return r;
      }
      if (target.ends_with("/sessions")) return reply_ok(c.sessions);
      return reply_ok("via daemon");
    });
    if (c.projects) p.daemon(daemon.port());
    // The session-start event needs no file or query, so empty input is enough and the target ends
    // in /repo-map.
    const auto r = p.run({"hook", "session-start"}, "", true);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    std::vector<std::string> targets;
    // Skips the four characters of "GET " and takes the text up to the next blank, which is the
    // target.
    for (const auto& req : daemon.requests()) targets.push_back(req.substr(4, req.find(' ', 4) - 4));
    if (!c.session.empty()) {
      EXPECT_NE(r.err.find("daemon fallback succeeded: port=" + std::to_string(daemon.port()) +
                           ", session=" + c.session + "\n"),
                std::string::npos)
          << c.name << "\n" << r.err;
      // The case stops here if nothing arrived, because back() and pop_back() must not be called
      // on an empty list.
      ASSERT_FALSE(targets.empty()) << c.name;
      EXPECT_EQ(targets.back(), "/v1/sessions/" + c.session + "/sidecar/repo-map") << c.name;
      // Removes the final context request, so that what is left can be compared with the lookups
      // the case lists.
      targets.pop_back();
      EXPECT_EQ(answer_context(r.out), "via daemon") << c.name;
    } else {
      EXPECT_NE(r.err.find("daemon fallback failed"), std::string::npos) << c.name << "\n" << r.err;
      // The empty answer carries the name of the event it belongs to, here SessionStart, so
      // kFailOpen does not fit.
      EXPECT_EQ(r.out, R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":""}})"
                       "\n")
          << c.name;
    }
    EXPECT_EQ(targets, c.targets) << c.name;
    if (!c.projects) {
      EXPECT_EQ(daemon.connections(), 0) << c.name;
    }
  }
}

// Sets the access and modification times relative to now; negative seconds lie in the past. The
// ASSERT ends only this helper: the calling test goes on after a failure.
void set_mtime(const fs::path& p, std::chrono::seconds from_now) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) + from_now.count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(HookCommand, HintAtMostOncePerHalfHour) {
  using std::chrono::minutes;
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> marker_age;  // none: no marker
    bool hint;
  };
  // The limit lies between 10 and 31 minutes. An age of -60 minutes puts the marker an hour into
  // the future; it must not keep the hint quiet until then, so the hint is shown and the marker
  // renewed.
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, true},
      {"10 minutes", minutes(10), false},
      {"31 minutes", minutes(31), true},
      {"in the future", -minutes(60), true},
  };
  for (const auto& c : cases) {
    HookProject p;
    fs::create_directories(p.data());
    const fs::path marker = p.data() / "hook-hint-shown";
    if (c.marker_age) {
      p.put(marker, "");
      // The table gives ages while set_mtime takes offsets from now, hence the sign change.
      set_mtime(marker, -*c.marker_age);
    }
    // Quiet unless exactly "1": "true" shows the hint alone.
    auto opts = p.options({"hook", "read"}, p.read_input("src/lib.rs"), false);
    opts.env["TESSARIN_HOOK_VERBOSE"] = "true";
    const auto r = run_process(tessarin_binary(), opts);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.out, kFailOpen) << c.name;
    EXPECT_EQ(r.err, c.hint ? kHint : "") << c.name;
    struct stat st {};
    // The marker has to exist after each run, which in the first case means that showing the hint
    // created it.
    ASSERT_EQ(::stat(marker.c_str(), &st), 0) << c.name;
    const auto age = ::time(nullptr) - st.st_mtim.tv_sec;
    if (c.hint) {
      // Allows a minute in both directions, so the marker from the future must have been set back
      // to about now.
      EXPECT_LE(std::llabs(age), 60) << c.name;  // renewed
    }
  }
}

TEST(HookCommand, ConcurrentHooksLeaveWholeLines) {
  HookProject p;
  fs::create_directories(p.data());  // a session ran here once
  const std::string input = p.read_input("src/lib.rs");
  std::vector<Spawned> kids;
  // All 32 hooks are started before the first one is waited for, so that their writes to the one
  // log can overlap.
  for (int i = 0; i < 32; ++i) {
    kids.push_back(spawn_process(tessarin_binary(), p.options({"hook", "read"}, "", false)));
    ASSERT_GT(kids.back().pid, 0);
    (void)!::write(kids.back().in_fd, input.data(), input.size());
    ::close(kids.back().in_fd);
  }
  for (auto& k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k.pid, &status, 0), k.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(k.out_fd);
    ::close(k.err_fd);
  }
  // Lost or mixed writes would change the number of lines or the start of one, so both are
  // checked.
  const auto lines = output_lines(p.log());
  ASSERT_EQ(lines.size(), 32u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("-\tsource-read\tno-sidecar\treason=sidecar_port_missing\t", 0), 0u) << l;
}

TEST(HookCommand, ClosedStdoutAndSilentPeersStillEndWithZero) {
  HookProject p;
  // This peer accepts and reads but does not answer or close until it is stopped, so only the
  // hook's own limits can end the wait.
  FakeHttpServer sidecar([](const std::string&) { return reply_silent(); });
  FakeHttpServer daemon([](const std::string&) { return reply_silent(); });
  p.sidecar_port(sidecar.port());
  p.daemon(daemon.port());
  const auto started = std::chrono::steady_clock::now();
  const auto r = p.run({"hook", "read"}, p.read_input("src/lib.rs"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kFailOpen);
  // Bounded by the limits (50 ms, then the 500 ms budget), not by the peers.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The sidecar is not tried a second time, and a daemon that is silent on its first listing gets
  // no further request.
  EXPECT_EQ(sidecar.connections(), 1);
  EXPECT_EQ(daemon.connections(), 1);
  // Silence past the limit is logged as a stale port, like a failed request.
  EXPECT_NE(p.log().find("\treason=sidecar_port_stale\t"), std::string::npos);

  // The client has gone before the answer: no signal, status 0.
  Spawned k = spawn_process(tessarin_binary(), p.options({"hook", "read"}, "", false));
  ASSERT_GT(k.pid, 0);
  ::close(k.out_fd);
  // The input is written after the read end of the hook's stdout was closed, so the pipe is broken
  // before the hook can have an answer to write.
  const std::string input = p.read_input("src/lib.rs");
  (void)!::write(k.in_fd, input.data(), input.size());
  ::close(k.in_fd);
  int status = 0;
  ASSERT_EQ(::waitpid(k.pid, &status, 0), k.pid);
  // A run ended by the broken-pipe signal would not count as exited; the message then shows the
  // signal's number.
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(k.err_fd);
}

// The client's pipe stays open: silent, after a whole document, or pouring
// bytes without end. The hook must still fail open and end by itself.
TEST(HookCommand, InputThatNeverEndsFailsOpenWithoutARequest) {
  struct Case {
    const char* name;
    bool document;  // a whole input line first
    bool endless;   // then bytes until the pipe closes
  } cases[] = {{"silent", false, false}, {"a document, then nothing", true, false}, {"endless bytes", false, true}};
  // Kept ready to answer although the hook should not ask, so that the count of zero at the end
  // means something.
  FakeHttpServer sidecar([](const std::string&) { return reply_ok("ctx"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookProject p;
    p.sidecar_port(sidecar.port());
    Spawned k = spawn_process(tessarin_binary(), p.options({"hook"}, "", false));
    ASSERT_GT(k.pid, 0);
    // The document is complete and followed by a newline, but the pipe stays open. The hook goes
    // by the end of input, so this too ends without a request.
    if (c.document) {
      const std::string input = p.read_input("src/lib.rs") + "\n";
      (void)!::write(k.in_fd, input.data(), input.size());
    }
    // The bytes are written from a thread of their own, because a full pipe blocks the writer and
    // the main thread has to watch the clock.
    std::thread pour;
    if (c.endless)
      pour = std::thread([fd = k.in_fd] {
        const std::string chunk(65536, ' ');
        // Goes on until a write no longer succeeds, which is the case once the hook's end of the
        // pipe is gone.
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
      });
    // Ended within 20 s, else killed: a hang fails the case, not the suite.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
      // With WNOHANG the call returns 0 while the hook is still running, so the loop can count its
      // 2000 waits of 10 ms.
      ended = ::waitpid(k.pid, &status, WNOHANG) == k.pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ::kill(k.pid, SIGKILL);
      ::waitpid(k.pid, &status, 0);
    }
    ::close(k.in_fd);
    // Comes after the hook has ended or been killed, since the writer would otherwise not stop. A
    // thread that is still joinable when destroyed would end the whole test program.
    if (pour.joinable()) pour.join();
    std::string out;
    char buf[4096];
    // Reading can wait until after the exit because the expected line is far smaller than a pipe's
    // buffer. The loop stops at end of file.
    for (ssize_t n; (n = ::read(k.out_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(k.out_fd);
    ::close(k.err_fd);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out, kFailOpen);
  }
  EXPECT_EQ(sidecar.connections(), 0);
}

// A stale port file whose port another program now holds, answering a byte
// at a time: the request's one deadline bounds it, not each receive, and
// the daemon fallback (listings and retry) keeps to its budget as a whole.
TEST(HookCommand, ByteAtATimePeersEndWithinTheBudget) {
  // The first half of a project list. The peer adds the project's folder and the closing part when
  // it answers.
  const std::string listing = R"([{"project_id":"p1","canonical_root":")";
  struct Case {
    const char* name;
    bool daemon_trickles;  // else the daemon answers its listings at once and trickles the retry
  } cases[] = {{"both trickle", true}, {"retry trickles", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookProject p;
    const std::string big(4000, 'x');
    // One byte every 10 ms: the 4019 bytes with the header would take about 40 s. Each receive
    // gets its byte quickly, so a limit on single receives would not stop the request.
    auto trickle = [&] { return FakeReply{FakeReply::Mode::Trickle, "HTTP/1.1 200 OK\r\n\r\n" + big, 10, 1}; };
    FakeHttpServer sidecar([&](const std::string&) { return trickle(); });
    const std::string root = p.proj().string();
    FakeHttpServer daemon([&](const std::string& target) {
      if (c.daemon_trickles) return trickle();
      if (target == "/v1/projects")
        return reply_ok(listing + root + R"(","session_count":1}])");
      if (target == "/v1/projects/p1/sessions")
        return reply_ok(R"([{"session_id":"session-1","last_seen_at_unix_secs":5}])");
      // Reached for the context request, after both lists were answered at once.
      return trickle();
    });
    p.sidecar_port(sidecar.port());
    p.daemon(daemon.port());
    const auto started = std::chrono::steady_clock::now();
    const auto r = p.run({"hook", "read"}, p.read_input("src/lib.rs"));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kFailOpen);
    // 50 ms and the 500 ms budget, with room for a start on a loaded
    // sanitizer build; the peers would take 40 s each.
    EXPECT_LT(took, std::chrono::seconds(10));
    // The sidecar did send bytes, but a reply cut off at the deadline counts as none, so the port
    // is logged as stale.
    EXPECT_NE(p.log().find("\treason=sidecar_port_stale\t"), std::string::npos);
    if (!c.daemon_trickles) {
      // The three are the project list, the session list and the retry, which shows that the time
      // ran out in the retry and not before it.
      EXPECT_EQ(daemon.connections(), 3);
    }
  }
}

// A hook run in a subfolder of a session's project finds the session's
// .tessarin above it; where no session ever ran, it makes no .tessarin.
TEST(HookCommand, ASubfolderFindsTheProjectsDataFolderAndMakesNone) {
  HookProject p;
  // Marks the project folder, so that the search upwards from src/deep has a place to end.
  fs::create_directories(p.proj() / ".git");
  fs::create_directories(p.proj() / "src" / "deep");
  FakeHttpServer sidecar([](const std::string&) { return reply_ok("ctx"); });
  p.sidecar_port(sidecar.port());
  auto opts = p.options({"hook", "read"}, p.read_input("src/lib.rs"), false);
  // Replaces the default, which is the project folder, so the hook has to climb two levels to
  // reach .tessarin.
  opts.cwd = p.proj() / "src" / "deep";
  const auto r = run_process(tessarin_binary(), opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(answer_context(r.out), "ctx");
  EXPECT_EQ(sidecar.connections(), 1);
  // The log line is read from the project's own .tessarin, so the hook also writes to the folder
  // it found and not beside its start folder.
  EXPECT_EQ(p.log(), "-\tsource-read\trouted\n");
  EXPECT_FALSE(fs::exists(p.proj() / "src" / ".tessarin"));
  EXPECT_FALSE(fs::exists(p.proj() / "src" / "deep" / ".tessarin"));

  // No session ever ran: nothing answers and nothing is made, here or above.
  HookProject bare;
  fs::create_directories(bare.proj() / ".git");
  // Starts once at the project root and once below it, since a wrongly made folder could appear at
  // either level.
  for (const fs::path& cwd : {bare.proj(), bare.proj() / "src"}) {
    auto o = bare.options({"hook", "read"}, bare.read_input("src/lib.rs"), false);
    o.cwd = cwd;
    const auto b = run_process(tessarin_binary(), o);
    EXPECT_EQ(b.exit_code, 0);
    EXPECT_EQ(b.out, kFailOpen);
    EXPECT_FALSE(fs::exists(bare.data()));
    EXPECT_FALSE(fs::exists(bare.proj() / "src" / ".tessarin"));
  }
}

// A client started in a subfolder of the project gives its own folder as
// `cwd`; the session names the file from the project folder the hook moves
// to, so the request carries that path (a path relative to the subfolder
// is a file the session does not know and answers 404 for).
TEST(HookCommand, ASubfolderClientsFileIsAskedForByItsProjectPath) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    fs::path client;        // relative to the project: the process's and the input's folder
    std::string file_path;  // "@/" stands for the project folder
    std::string cwd;        // likewise; "" leaves it out
    std::string target;
  };
  // A relative file path is taken from cwd: "deep/x.rs" under src becomes src/deep/x.rs. A slash
  // at the end of cwd makes no difference. When cwd lies outside the project, the path stays
  // relative to that cwd, so /elsewhere/src/a.rs is asked for as src/a.rs.
  const std::vector<Case> cases = {
      {"file beside the client", {"hook", "read"}, "src/deep", "@/src/deep/x.rs", "@/src/deep",
       "/outline?path=src/deep/x.rs"},
      {"file elsewhere in the project", {"hook"}, "src/deep", "@/src/lib.rs", "@/src/deep/",
       "/outline?path=src/lib.rs"},
      {"relative file path", {"hook", "edit"}, "src", "deep/x.rs", "@/src", "/impact?path=src/deep/x.rs"},
      {"written file", {"hook", "write"}, "src", "@/src/new.rs", "@/src", "/impact?path=src/new.rs&new_file=true"},
      {"client at the project folder", {"hook", "read"}, ".", "@/src/deep/x.rs", "@", "/outline?path=src/deep/x.rs"},
      {"another folder as cwd", {"hook", "read"}, "src", "/elsewhere/src/a.rs", "/elsewhere",
       "/outline?path=src/a.rs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookProject p;
    fs::create_directories(p.proj() / ".git");
    fs::create_directories(p.proj() / "src" / "deep");
    FakeHttpServer sidecar([](const std::string&) { return reply_ok("ctx"); });
    p.sidecar_port(sidecar.port());
    // Replaces the leading "@" with the project folder: "@/src" becomes its src folder and "@"
    // alone the folder itself. Other text is returned as it is.
    const auto at = [&](const std::string& text) {
      return text.rfind('@', 0) == 0 ? p.proj().string() + text.substr(1) : text;
    };
    nlohmann::json input{{"tool_input", {{"file_path", at(c.file_path)}}}};
    // Without an event in the arguments the hook goes by the tool's name, so the input has to
    // supply it. With an event named, it is left out.
    if (c.args.size() == 1) input["tool_name"] = "Read";
    if (!c.cwd.empty()) input["cwd"] = at(c.cwd);
    auto opts = p.options(c.args, input.dump(), false);
    // The case "." would otherwise give a path ending in a dot; normalising removes it.
    opts.cwd = (p.proj() / c.client).lexically_normal();
    const auto r = run_process(tessarin_binary(), opts);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(answer_context(r.out), "ctx");
    const auto reqs = sidecar.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0], get_line(c.target, sidecar.port()));
  }

  // With the session gone (its data folder left, no port file), the advice
  // before a read names the file as the server, rooted at the project, knows it.
  HookProject p;
  fs::create_directories(p.proj() / ".git");
  // Made empty: the folder exists but holds no port file, which is the state in which the advice
  // is given.
  fs::create_directories(p.data());
  fs::create_directories(p.proj() / "src" / "deep");
  const nlohmann::json read{{"tool_name", "Read"},
                            {"tool_input", {{"file_path", (p.proj() / "src" / "deep" / "x.rs").string()}}},
                            {"cwd", (p.proj() / "src" / "deep").string()}};
  auto opts = p.options({"hook", "pre-tool"}, read.dump(), false);
  opts.cwd = p.proj() / "src" / "deep";
  const auto r = run_process(tessarin_binary(), opts);
  EXPECT_EQ(r.exit_code, 0);
  // The client's own folder is src/deep, so a path taken from there would be just "x.rs", which
  // the server could not find from the project root.
  EXPECT_NE(answer_context(r.out).find("get_file_context(path=\"src/deep/x.rs\")"), std::string::npos) << r.out;
}

TEST(HookCommand, PlantedLinksAreNeverWrittenThrough) {
  {
    HookProject p;
    const fs::path outside = p.proj().parent_path() / "victim";
    p.put(outside, "keep\n");
    // At two hours the target is older than the half hour after which the hint marker is renewed.
    // If the hook followed the link, it would have a reason to touch this file, and the new time
    // would show.
    set_mtime(outside, -std::chrono::hours(2));
    fs::create_directories(p.data());
    // Both names that the hook writes to, the log and the marker, lead to the same outside file.
    // Its text reveals an appended line and its time a renewed marker.
    fs::create_symlink(outside, p.data() / "hook-adoption.log");
    fs::create_symlink(outside, p.data() / "hook-hint-shown");
    const auto r = p.run({"hook", "read"}, p.read_input("src/lib.rs"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kFailOpen);
    EXPECT_EQ(slurp(outside), "keep\n");
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_GT(::time(nullptr) - st.st_mtim.tv_sec, 3600);  // not touched
  }
  {
    HookProject p;
    const fs::path outside = p.proj().parent_path() / "elsewhere";
    fs::create_directories(outside);
    // Here the data folder itself is the link, so a plain file created inside it would land
    // outside the project.
    fs::create_symlink(outside, p.data());
    const auto r = p.run({"hook", "read"}, p.read_input("src/lib.rs"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kFailOpen);
    // Neither the log nor the marker may appear behind the link, although the run still ends with
    // the usual empty answer.
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

// A port file committed in a repository, or left by a session killed
// before it could remove it, can name a port where another program of this
// user listens: the hook sent that program the request with the file's
// path or the user's prompt. It now sends only to a listener held by the
// process the pid file names; a daemon route's port is the per-user
// folder's daemon and needs no pid file.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Continues after the end of each match, so overlapping ones are not counted. The text searched
  // for must not be empty, or the position would stop moving.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(HookCommand, APortFileNamingAnotherProgramsListenerSendsItNothing) {
  // Listens in the test process and would answer like a sidecar. It records an empty text for a
  // connection that closes without sending, so the checks go by the bytes received and not by the
  // number of connections.
  FakeHttpServer foreign([](const std::string&) { return reply_ok("ctx"); });
  // A process that stays alive for up to 30 seconds but does not hold the listener: being alive
  // must not be enough.
  Spawned other = spawn_process("/bin/sleep", ProcessOptions{.args = {"30"}});
  ASSERT_GT(other.pid, 0);
  struct Case {
    std::string name;
    std::optional<std::string> pid;  // the pid file's text
  };
  // The number 999999999 is above the largest process id Linux gives out, so no running process
  // can have it.
  const std::vector<Case> cases = {
      {"no pid file", std::nullopt},
      {"another live process", std::to_string(other.pid)},
      {"a process that has ended", "999999999"},
      {"not a number", "x"},
  };
  for (const auto& c : cases) {
    HookProject p;
    p.put(p.data() / "sidecar.linux.port", std::to_string(foreign.port()));
    if (c.pid) p.put(p.data() / "sidecar.linux.pid", *c.pid);
    // A read would send a file path and a prompt event the user's own words, so both kinds of
    // request are tried.
    for (const char* event : {"read", "prompt-submit"}) {
      const std::string input = std::string(event) == "read" ? p.read_input("src/secret_plan.rs")
                                                              : R"({"prompt":"the launch codes"})";
      const auto r = p.run({"hook", event}, input);
      EXPECT_EQ(r.exit_code, 0) << c.name;
      EXPECT_EQ(answer_context(r.out), "") << c.name;
    }
    // Ended as with a dead sidecar (a run that failed open on a loaded
    // machine before it got that far logs nothing).
    EXPECT_EQ(occurrences(p.log(), "\trouted"), 0u) << c.name << "\n" << p.log();
    EXPECT_GE(occurrences(p.log(), "reason=sidecar_port_stale"), 1u) << c.name << "\n" << p.log();
    // Not a byte reached it.
    for (const auto& req : foreign.requests()) EXPECT_EQ(req, "") << c.name;
  }
  // The test process holds the listener and the pid file names it: served.
  HookProject p;
  // The same listener now passes because the pid file names its holder, which shows that the
  // refusals above came from the pid file.
  p.sidecar_port(foreign.port());
  const auto r = p.run({"hook", "read"}, p.read_input("src/lib.rs"));
  EXPECT_EQ(answer_context(r.out), "ctx");
  const auto reqs = foreign.requests();
  // The peer is the one used by the refused runs, so exactly one outline request in its whole
  // record must be the one just made.
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](const std::string& q) { return q.starts_with("GET /outline"); }),
            1)
      << reqs.back();
  ::kill(other.pid, SIGKILL);
  ::waitpid(other.pid, nullptr, 0);
  // Descriptors below zero were not opened, so they are skipped.
  for (int fd : {other.in_fd, other.out_fd, other.err_fd})
    if (fd >= 0) ::close(fd);
}

TEST(HookCommand, PreToolAdviceOnlyWhileNoSessionRuns) {
  const std::string edit = R"({"tool_name":"Edit"})";
  // The complete expected stdout. The last piece is an ordinary string, since the dash is written
  // as an escape, which a raw string would leave as typed.
  const std::string advice_g =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"Tessarin MCP is connected. )"
      R"(Prefer replace_symbol_body, edit_within_symbol, or batch_edit over Edit for source code modifications )"
      "\u2014 they resolve by symbol name, auto-indent, and re-index atomically.\"}}\n";
  HookProject p;
  // No port file exists, so the advice is given. The run is verbose and yet prints nothing on
  // stderr, and it makes no data folder.
  auto r = p.run({"hook", "pre-tool"}, edit, true);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, advice_g);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(p.data()));

  r = p.run({"hook", "pre-tool"}, R"({"tool_name":"Write"})", true);
  // For a Write there is no advice, and stdout stays entirely empty: this event does not print the
  // empty JSON answer.
  EXPECT_EQ(r.out, "");

  p.sidecar_port(1);  // readable, whatever answers there
  // The same edit that got advice above now gets none: a readable port file is enough, even though
  // no scripted peer is running.
  for (const std::string& input : {edit, std::string(R"({"tool_name":"Grep","tool_input":{"pattern":"x"}})")}) {
    r = p.run({"hook", "pre-tool"}, input, true);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // The data folder exists by now, so the log could have been written; advice runs do not add to
  // it.
  EXPECT_FALSE(fs::exists(p.data() / "hook-adoption.log"));
}

}  // namespace
}  // namespace tessarin::testkit
