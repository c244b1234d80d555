/*
 * Runs the built daemon as a real process in temporary home folders and judges it from outside, by
 * exit code, log text, files in the home and raw HTTP answers; two tests call the host predicates
 * directly instead. The usual path is to spawn a DaemonProcess with a fixed token in its
 * environment, wait for it to be ready or to log its start, send requests to its port, then stop
 * it with a signal and expect exit code 0. Requests are built as plain text, so the tests control
 * the bytes of the header lines. The wait has to come first, as port, files and log are only
 * meaningful once the daemon is up. Each temporary home is declared before the daemon that uses
 * it, so it is destroyed after it.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/server.h"
#include "install/version.h"
#include "support/daemon_process.h"
#include "support/loopback_http.h"
#include "support/support.h"

namespace tessarin::daemon {
namespace {

namespace fs = std::filesystem;
using testkit::DaemonProcess;
using testkit::HttpAnswer;
using testkit::LoopbackHttp;
using testkit::read_text;

// The letters must stay lower case: one row of the route table sends the same text in upper case
// and expects 401. It must also be text that the log would not hold for another reason, since a
// test searches the log for it.
constexpr const char* kToken = "tok-e2e-0123";

// Returns a fresh map on each call, so a test can add its own variables without touching another
// test's. The value must be kToken, because bearer() sends that same text.
std::map<std::string, std::optional<std::string>> with_token() { return {{"TESSARIN_DAEMON_AUTH_TOKEN", std::string(kToken)}}; }

// Builds a whole HTTP/1.1 request as text. Each line in headers must bring its own CRLF, because
// the blank line that ends the head is appended straight after them. The Host line is fixed and
// has no port, so rows that need another Host are written out by hand.
std::string request(std::string_view method, std::string_view target, std::string_view headers = "",
                    std::string_view body = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                  std::string(headers);
  // A POST states its length even when the body is empty, as Content-Length: 0, while a GET
  // without a body gets no such line. Requests with a Transfer-Encoding are therefore written by
  // hand, or they would carry both headers.
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

// Ends in CRLF so that it can be joined before or after other header lines; the route table uses
// both orders to test which of two Authorization headers counts.
std::string bearer() { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }
const char* kJson = "Content-Type: application/json\r\n";

TEST(DaemonProcess, LoopbackRuleIsTextOnly) {
  const std::pair<const char*, bool> rows[] = {
      {"127.0.0.1", true}, {"127.5.6.7", true}, {"LOCALHOST", true}, {"localhost", true}, {"::1", true},
      {"[::1]", true},     {"[[::1]]", true},   {"0.0.0.0", false},  {"::ffff:127.0.0.1", false},
      {"localhost.", false}, {"example.com", false}, {"128.0.0.1", false}, {"::2", false}, {"", false},
  };
  for (auto [host, loopback] : rows) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(DaemonProcess, OnlyHostsThatClientsReachOn127001AreServed) {
  const std::tuple<const char*, bool, bool> rows[] = {
      {"127.0.0.1", false, true}, {"LocalHost", false, true}, {"0.0.0.0", false, true},
      {"::", true, true},         {"[::]", true, true},       {"::", false, false},
      {"127.0.0.2", true, false}, {"::1", true, false},       {"[::1]", true, false},
      {"::ffff:127.0.0.1", true, false}, {"192.0.2.7", true, false}, {"build-host.example", true, false},
  };
  for (auto [host, dual, served] : rows) EXPECT_EQ(clients_reach_bind_host(host, dual), served) << host << dual;
}

// The two halves share one home. The refused binds run first, against a port file planted by the
// test, and the accepted ones then have to overwrite it.
TEST(DaemonProcess, BindHostsAreRefusedWithoutTouchingFilesOrBoundWithTheOptIn) {
  testkit::TempDir home;
  // Starts with the quote that closes the host name, so the rows below end right after the host.
  // The other tail does not, and its rows close the quote themselves.
  const std::string refusal_tail = "'; set TESSARIN_DAEMON_ALLOW_NON_LOOPBACK=1 to allow it explicitly";
  const std::string unreachable_tail =
      ": clients connect to 127.0.0.1 only; bind 127.0.0.1 (the default) or, with "
      "TESSARIN_DAEMON_ALLOW_NON_LOOPBACK=1, 0.0.0.0";
  // In allow, nullopt means the variable is not set at all, which is a different case from a
  // variable set to an empty string.
  struct Refused {
    std::string bind;
    std::optional<std::string> allow;
    std::string message;
  };
  const Refused refused[] = {
      {"0.0.0.0", std::nullopt, "Error: refusing non-loopback daemon bind '0.0.0.0" + refusal_tail},
      {"::ffff:127.0.0.1", std::nullopt, "Error: refusing non-loopback daemon bind '::ffff:127.0.0.1" + refusal_tail},
      {"localhost.", std::nullopt, "Error: refusing non-loopback daemon bind 'localhost." + refusal_tail},
      {"build-host.example", std::nullopt, "Error: refusing non-loopback daemon bind 'build-host.example" + refusal_tail},
      {" 0.0.0.0 ", std::string("0"), "Error: refusing non-loopback daemon bind '0.0.0.0" + refusal_tail},
      {"0.0.0.0", std::string("2"), "Error: refusing non-loopback daemon bind '0.0.0.0" + refusal_tail},
      {"0.0.0.0", std::string(""), "Error: refusing non-loopback daemon bind '0.0.0.0" + refusal_tail},
      {"", std::nullopt, "Error: TESSARIN_DAEMON_BIND must not be empty"},
      {"  ", std::string("1"), "Error: TESSARIN_DAEMON_BIND must not be empty"},
      // Loopback, but not where clients dial.
      {"127.5.6.7", std::nullopt, "Error: refusing daemon bind '127.5.6.7'" + unreachable_tail},
      {"::1", std::nullopt, "Error: refusing daemon bind '::1'" + unreachable_tail},
      {"[::1]", std::nullopt, "Error: refusing daemon bind '[::1]'" + unreachable_tail},
      {"192.0.2.7", std::string("1"), "Error: refusing daemon bind '192.0.2.7'" + unreachable_tail},
  };
  // A marker: if a refused start wrote or removed the port file, this text would be gone.
  home.write("daemon.linux.port", "4321");
  for (const Refused& r : refused) {
    testkit::ProcessOptions opts;
    opts.args = {"daemon"};
    opts.env = {{"TESSARIN_HOME", home.path().string()}, {"TESSARIN_DAEMON_BIND", r.bind}};
    // Keeps the variables of whoever runs the tests out of the child, since an inherited opt-in
    // would turn a refusal into a running daemon.
    opts.unset_env = {"TESSARIN_DAEMON_ALLOW_NON_LOOPBACK", "TESSARIN_DAEMON_AUTH_TOKEN"};
    if (r.allow) opts.env["TESSARIN_DAEMON_ALLOW_NON_LOOPBACK"] = *r.allow;
    // A refused start ends by itself, so this only bounds the wait in case a bind is accepted by
    // mistake.
    opts.timeout_ms = 60000;
    auto res = testkit::run_process(testkit::tessarin_binary(), opts);
    EXPECT_EQ(res.exit_code, 1) << r.bind;
    // The added newline pins the end of the message, while find() still lets other output stand
    // before it.
    EXPECT_NE(res.err.find(r.message + "\n"), std::string::npos) << r.bind << ": " << res.err;
    EXPECT_EQ(read_text(home.path() / "daemon.linux.port"), "4321") << r.bind;
  }
  struct Bound {
    std::string bind;
    std::optional<std::string> allow;
    bool warns;
  };
  // Both variables are trimmed and compared without regard to case, so " TRUE " and "Yes" opt in
  // just as "1" and "on" do. The warning belongs to the wildcard bind, not to a loopback name
  // written in capitals.
  const Bound bound[] = {
      {"LOCALHOST", std::nullopt, false}, {" 127.0.0.1 ", std::nullopt, false}, {"0.0.0.0", std::string(" TRUE "), true},
      {"0.0.0.0", std::string("Yes"), true}, {"0.0.0.0", std::string("on"), true}, {"0.0.0.0", std::string("1"), true},
  };
  for (const Bound& b : bound) {
    std::map<std::string, std::optional<std::string>> env = {{"TESSARIN_DAEMON_BIND", b.bind}};
    if (b.allow) env["TESSARIN_DAEMON_ALLOW_NON_LOOPBACK"] = *b.allow;
    DaemonProcess d(home.path(), env);
    ASSERT_TRUE(d.wait_for_log("shared daemon started", std::chrono::seconds(60))) << b.bind << ": " << d.log();
    // Read as soon as the start line is there, so the daemon has to log this warning before that
    // line. The same goes for the port file checked next.
    EXPECT_EQ(d.log().find("daemon binding to a non-loopback interface") != std::string::npos, b.warns) << b.bind;
    EXPECT_NE(read_text(home.path() / "daemon.linux.port"), "4321") << b.bind;
    EXPECT_EQ(d.stop(SIGTERM), 0) << b.bind << ": " << d.log();
  }
}

// Uses two daemons: the first gets its token from the environment and a home two folders deep that
// does not exist yet, the second makes its own token in the outer folder.
TEST(DaemonProcess, FilesHoldExactlyTokenPortAndPidAndHealthNamesTheProcess) {
  testkit::TempDir home;
  // The blanks and the newline around the token must be trimmed, because the token file is
  // compared with the bare kToken below.
  DaemonProcess d(home.path() / "nested/home", {{"TESSARIN_DAEMON_AUTH_TOKEN", std::string("  ") + kToken + "\n"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  const fs::path dir = home.path() / "nested/home";
  // The folder and the files in it are open to their owner alone, since one of them holds the
  // token.
  EXPECT_EQ(testkit::file_mode(dir), 0700u);
  // These compare the whole text, so a newline written after the token, port or pid would fail
  // them.
  EXPECT_EQ(read_text(dir / "daemon.linux.token"), kToken);
  EXPECT_EQ(read_text(dir / "daemon.linux.port"), std::to_string(d.port()));
  EXPECT_EQ(read_text(dir / "daemon.linux.pid"), std::to_string(d.pid()));
  for (const char* name : {"daemon.linux.token", "daemon.linux.port", "daemon.linux.pid"})
    EXPECT_EQ(testkit::file_mode(dir / name), 0600u) << name;
  // /health may answer before the start line is written.
  EXPECT_TRUE(d.wait_for_log("shared daemon started", std::chrono::seconds(10))) << d.log();
  EXPECT_EQ(d.log().find(kToken), std::string::npos) << "the token is never logged";

  // Sent without an Authorization header: /health answers 200 even though it reports auth_required
  // as true.
  auto a = testkit::http_once(d.port(), request("GET", "/health"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(*a->header("content-type"), "application/json");
  // ordered_json keeps the keys in the order of the body. The plain json type sorts them, and the
  // comparison below could then not pin their order.
  const auto j = nlohmann::ordered_json::parse(a->body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"project_count", "session_count", "daemon_version", "executable_path",
                                            "auth_required", "pid"}));
  EXPECT_EQ(j["project_count"], 0);
  EXPECT_EQ(j["session_count"], 0);
  EXPECT_EQ(j["daemon_version"], std::string(install::kVersion));
  // The daemon reports its path with symbolic links resolved, so the expected path has to be
  // resolved in the same way.
  EXPECT_EQ(j["executable_path"], fs::canonical(testkit::tessarin_binary()).string());
  EXPECT_EQ(j["auth_required"], true);
  EXPECT_EQ(j["pid"], d.pid());
  EXPECT_EQ(a->body.find(' '), std::string::npos) << "compact";
  EXPECT_EQ(d.stop(SIGINT), 0);
  for (const char* name : {"daemon.linux.token", "daemon.linux.port", "daemon.linux.pid"})
    EXPECT_FALSE(fs::exists(dir / name)) << name;

  // Without the variable the token is 64 fresh lower-case hex digits.
  DaemonProcess g(home.path());
  ASSERT_TRUE(g.wait_ready()) << g.log();
  const std::string token = read_text(home.path() / "daemon.linux.token");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(g.log().find(token), std::string::npos);
  // Shows that the token in the file is the one the server checks, not just text of the right
  // shape. The list is empty because no project was opened.
  auto pass = testkit::http_once(g.port(), request("GET", "/v1/projects", "Authorization: Bearer " + token + "\r\n"));
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->status, 200);
  EXPECT_EQ(pass->body, "[]");
  EXPECT_EQ(g.stop(SIGINT), 0);
}

// A daemon started for a session's project loads it before any open; the
// open then takes that load (the tree is loaded once) and its project; a
// root an open would refuse is not loaded.
TEST(DaemonProcess, TheProjectNamedAtTheStartIsLoadedBeforeItsOpen) {
  testkit::TempDir home;
  testkit::TempDir tree;
  tree.write("src/a.py", "def alpha():\n    return 1\n");
  tree.write("src/b.py", "def beta():\n    return 2\n");
  // Resolved first because the open answers with a canonical root, which would differ from the raw
  // path if the temporary folder lay behind a symbolic link.
  const std::string root = fs::canonical(tree.path()).string();
  const auto health = [](const DaemonProcess& d) {
    auto a = testkit::http_once(d.port(), request("GET", "/health"));
    return a ? nlohmann::json::parse(a->body) : nlohmann::json();
  };
  {
    auto env = with_token();
    env["TESSARIN_DAEMON_OPEN_AHEAD"] = root;
    DaemonProcess d(home.path() / "a", env);
    ASSERT_TRUE(d.wait_ready()) << d.log();
    nlohmann::json h;
    // The load may still be running when the daemon is ready, so the count is polled: 600 tries,
    // 50 ms apart, give it about 30 seconds.
    for (int i = 0; i < 600; ++i) {
      h = health(d);
      if (h.value("project_count", 0) == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(h["project_count"], 1) << d.log();
    // The project is loaded but belongs to no session yet; the open below raises this count to 1
    // and leaves project_count as it is.
    EXPECT_EQ(h["session_count"], 0);
    // The root is pasted in without escaping, so it must not hold a quote or a backslash.
    const std::string body = R"({"project_root":")" + root + R"(","client_name":"c","pid":null})";
    auto opened = testkit::http_once(d.port(), request("POST", "/v1/sessions/open", bearer() + kJson, body));
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, 200) << opened->body;
    const auto j = nlohmann::json::parse(opened->body);
    EXPECT_EQ(j["canonical_root"], root);
    EXPECT_EQ(j["session_count"], 1);
    h = health(d);
    EXPECT_EQ(h["project_count"], 1);
    EXPECT_EQ(h["session_count"], 1);
    const std::string& log = d.log();
    // Counts the loads that were started, from the log. One is the load made ahead; a second would
    // mean that the open walked the tree again instead of taking the first.
    std::size_t walks = 0;
    for (auto at = log.find("LiveIndex::load starting"); at != std::string::npos;
         at = log.find("LiveIndex::load starting", at + 1))
      ++walks;
    EXPECT_EQ(walks, 1u) << log;
    EXPECT_EQ(d.stop(SIGINT), 0);
  }
  // One root exists but is refused, the other does not exist.
  for (const char* refused : {"/", "/no/such/folder"}) {
    auto env = with_token();
    env["TESSARIN_DAEMON_OPEN_AHEAD"] = std::string(refused);
    DaemonProcess d(home.path() / "b", env);
    ASSERT_TRUE(d.wait_ready()) << d.log();
    // Waiting for the refusal matters: a project_count of 0 read earlier could just mean that the
    // load had not begun.
    EXPECT_TRUE(d.wait_for_log("the project to open ahead is refused", std::chrono::seconds(30))) << d.log();
    EXPECT_EQ(health(d)["project_count"], 0) << refused;
    EXPECT_EQ(d.stop(SIGINT), 0);
  }
}

// glibc splits the variable's text in place as it reads it, so the
// settings are looked for in the process's raw environment.
TEST(DaemonProcess, RunsWithTheLongLivedAllocatorSettingsAndKeepsTheUsersOwnTunables) {
  // theirs is the user's own GLIBC_TUNABLES, and nullopt is a user without one. The other two
  // lists are pieces of text that must, or must not, appear in the daemon's environment.
  struct Row {
    std::optional<std::string> theirs;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // stack_cache_size comes last on purpose: the order check below finds this entry and expects the
  // user's text after it.
  const std::vector<std::string> ours = {"glibc.malloc.tcache_count=0", "glibc.malloc.mxfast=0",
                                         "glibc.malloc.top_pad=0", "glibc.malloc.trim_threshold=0",
                                         "glibc.pthread.stack_cache_size=0"};
  // Takes its argument by value and puts the daemon's settings in front, in the order in which
  // they should appear in the variable.
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), ours.begin(), ours.end());
    return more;
  };
  const Row rows[] = {
      {std::nullopt, ours, {}},
      {std::string("glibc.malloc.check=0"), with({"glibc.malloc.check=0"}), {}},
      // Theirs come after ours, so where both name a setting theirs holds.
      {std::string("glibc.malloc.top_pad=65536"), with({"glibc.malloc.top_pad=65536"}), {}},
      // Where the user chose the per-thread cache, the daemon runs as they set it.
      {std::string("glibc.malloc.tcache_count=5"), {"glibc.malloc.tcache_count=5"}, ours},
  };
  for (const Row& row : rows) {
    testkit::TempDir home;
    DaemonProcess d(home.path(), {{"TESSARIN_DAEMON_AUTH_TOKEN", std::string(kToken)}, {"GLIBC_TUNABLES", row.theirs}});
    // Ready means the port file and /health name the process that was spawned.
    ASSERT_TRUE(d.wait_ready()) << d.log();
    // This file shows the environment the process was given when it was executed. A setenv call in
    // the running daemon would not show up here, so the settings must be in place at exec.
    const std::string environ = read_text("/proc/" + std::to_string(d.pid()) + "/environ");
    const std::string cmdline = read_text("/proc/" + std::to_string(d.pid()) + "/cmdline");
    // Arguments in this file each end in a NUL. Cutting after the first one drops the program's
    // own name, and what is left must be exactly "daemon", with no extra argument.
    EXPECT_EQ(cmdline.substr(cmdline.find('\0') + 1), std::string("daemon") + '\0');
    // What ps and top show.
    EXPECT_EQ(read_text("/proc/" + std::to_string(d.pid()) + "/comm"),
              testkit::tessarin_binary().filename().string().substr(0, 15) + "\n");
    for (const std::string& s : row.present) EXPECT_NE(environ.find(s), std::string::npos) << s;
    for (const std::string& s : row.absent) EXPECT_EQ(environ.find(s), std::string::npos) << s;
    // There is an order to check only where the user's text and the daemon's settings are both
    // present. That leaves out the row without a user value and the tcache_count=5 row, where none
    // of the daemon's settings are added.
    if (row.theirs && row.absent.empty())
      EXPECT_LT(environ.find("glibc.pthread.stack_cache_size="), environ.find(*row.theirs)) << "theirs come last";
    // An accepted bearer shows that the token variable reached the serving process along with the
    // allocator settings.
    auto a = testkit::http_once(d.port(), request("GET", "/v1/projects", bearer()));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(d.stop(SIGINT), 0);
  }
}

// All rows go to one daemon, so none may leave state behind. The opens in the table all fail,
// which is why /v1/projects stays "[]" and the last health row still expects a project_count of 0.
TEST(DaemonProcess, RoutesBearerAndBodiesAnswerAsTheTableSays) {
  testkit::TempDir home;
  DaemonProcess d(home.path(), with_token());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  const std::string nope = "daemon authentication required";
  // Rows built on these two prefixes mostly compare only the start of the body, leaving the rest
  // of the parser's message open.
  const std::string json_prefix = "Failed to parse the request body as JSON: ";
  const std::string shape_prefix = "Failed to deserialize the JSON body into the target type: ";
  const std::string media = "Expected request with `Content-Type: application/json`";
  // A root that does not exist: the open is refused after the checks this table is about.
  const std::string open_body = R"({"project_root":"/nope","client_name":"mcp-stdio","pid":12})";
  const std::string no_root = "failed to canonicalize project root /nope";
  // A heartbeat for a session the daemon does not know is still a 200 and says so in
  // known_session, while a DELETE of the same session is a 404.
  const std::string heartbeat = R"({"session_id":"session-1","known_session":false})";
  // The two quotes count towards the limit: 2,097,150 letters plus 2 make 2,097,152 bytes, exactly
  // 2 MiB, which is accepted. One letter more gives 2,097,153 and a 413. Both are valid JSON
  // strings, so only the size tells them apart.
  const std::string at_cap = "\"" + std::string(2'097'150, 'a') + "\"";
  const std::string over_cap = "\"" + std::string(2'097'151, 'a') + "\"";
  // request is the raw text sent, so a row can carry a foreign Host or a transfer coding that
  // request() does not write. An empty body also means that no Content-Type may be sent, and allow
  // is set only on the 405 rows.
  struct Row {
    std::string request;
    int status;
    std::string body;  // the body, or its prefix when `prefix`
    bool prefix = false;
    const char* allow = nullptr;
  };
  // This session is never opened, so a request that passes the earlier checks ends at the session
  // lookup with a 404.
  const std::string sid = "/v1/sessions/session-1";
  // For a POST with a JSON body the order is media type (415), size (413), syntax (400), shape
  // (422), token (401), then the work itself. So "{}" sent to open without a token gives 422, a
  // well-formed body without one gives 401, and the same root with a token gets as far as the 400
  // for the missing folder. The scheme word is matched in any case and followed by exactly one
  // space, the token is matched exactly, and the first of two Authorization headers counts. The
  // pid limit is tested at 4294967296, one past the largest u32.
  std::vector<Row> rows = {
      // Bearer forms.
      {request("GET", "/v1/projects"), 401, ""},
      {request("GET", "/v1/projects", bearer()), 200, "[]"},
      {request("GET", "/v1/projects", std::string("Authorization: bearer ") + kToken + "\r\n"), 200, "[]"},
      {request("GET", "/v1/projects", std::string("Authorization: BEARER ") + kToken + "\r\n"), 200, "[]"},
      {request("GET", "/v1/projects", std::string("Authorization: Bearer  ") + kToken + "\r\n"), 401, ""},
      {request("GET", "/v1/projects", std::string("Authorization: Bearer") + kToken + "\r\n"), 401, ""},
      {request("GET", "/v1/projects", std::string("Authorization: Basic ") + kToken + "\r\n"), 401, ""},
      {request("GET", "/v1/projects", std::string("Authorization: Bearer\r\n")), 401, ""},
      {request("GET", "/v1/projects", std::string("Authorization: Bearer TOK-E2E-0123\r\n")), 401, ""},
      {request("GET", "/v1/projects", std::string("Authorization: Bearer ") + kToken + "\x80\r\n"), 401, ""},
      {request("GET", "/v1/projects", std::string("Authorization: Bearer wrong\r\n") + bearer()), 401, ""},
      {request("GET", "/v1/projects", bearer() + "Authorization: Bearer wrong\r\n"), 200, "[]"},
      {request("GET", "/v1/projects/p1/health"), 401, ""},
      {request("GET", "/v1/projects/p1/sessions", bearer()), 404, ""},
      {request("POST", sid + "/heartbeat"), 401, ""},
      {request("POST", sid + "/heartbeat", bearer()), 200, heartbeat},
      {request("DELETE", sid), 401, ""},
      {request("DELETE", sid, bearer()), 404, ""},
      // Rows 5 and 6: body judged before the token.
      {request("POST", "/v1/sessions/open", "Content-Type: text/plain\r\n", open_body), 415, media},
      {request("POST", "/v1/sessions/open", "", open_body), 415, media},
      {request("POST", "/v1/sessions/open", "Content-Type: text/json\r\n", open_body), 415, media},
      {request("POST", sid + "/tools/health", "Content-Type: text/plain\r\n", "{}"), 415, media},
      {request("POST", "/v1/sessions/open", kJson, "{"), 400, json_prefix, true},
      {request("POST", "/v1/sessions/open", kJson, ""), 400, json_prefix, true},
      {request("POST", "/v1/sessions/open", kJson, "{} x"), 400, json_prefix + "trailing characters", true},
      {request("POST", sid + "/tools/health", kJson, "{"), 400, json_prefix, true},
      {request("POST", sid + "/tools/health", kJson, "{} x"), 400, json_prefix, true},
      {request("POST", "/v1/sessions/open", kJson, "{}"), 422, shape_prefix + "missing field `project_root`", true},
      {request("POST", "/v1/sessions/open", kJson, R"({"project_root":1,"client_name":"c"})"), 422,
       shape_prefix + "invalid type: integer `1`, expected a string", true},
      {request("POST", "/v1/sessions/open", kJson, R"({"project_root":"a","project_root":"b","client_name":"c"})"),
       422, shape_prefix + "duplicate field `project_root`", true},
      {request("POST", "/v1/sessions/open", kJson, R"({"project_root":"a","client_name":"c","pid":-1})"), 422,
       shape_prefix + "invalid value: integer `-1`, expected u32", true},
      {request("POST", "/v1/sessions/open", kJson, R"({"project_root":"a","client_name":"c","pid":4294967296})"),
       422, shape_prefix + "invalid value: integer `4294967296`, expected u32", true},
      {request("POST", "/v1/sessions/open", kJson, open_body), 401, nope},
      {request("POST", "/v1/sessions/open", "Content-Type: application/json; charset=utf-8\r\n" + bearer(),
               R"({"project_root":"/nope","client_name":"c","pid":null,"other":[1]})"),
       400, no_root, true},
      {request("POST", "/v1/sessions/open", kJson + bearer(), R"(["/nope","mcp-stdio",7])"), 400, no_root, true},
      {request("POST", sid + "/tools/health", kJson, "{}"), 401, nope},
      {request("POST", sid + "/tools/health", std::string("Content-Type: application/problem+json\r\n") + bearer(),
               "[]"),
       404, "unknown session 'session-1'"},
      {request("POST", sid + "/tools/health", kJson, over_cap), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {request("POST", sid + "/tools/health", kJson, at_cap), 401, nope},
      {request("POST", sid + "/tools/health", kJson + bearer(), at_cap), 404, "unknown session 'session-1'"},
      // Paths and methods.
      {request("GET", "/v1/projects/", bearer()), 404, ""},
      {request("GET", "/V1/projects", bearer()), 404, ""},
      {request("GET", "/"), 404, ""},
      {request("GET", "/v1/sessions/open"), 405, "", false, "POST"},
      {request("DELETE", "/v1/sessions/open"), 405, "", false, "POST"},
      {request("GET", "/v1/sessions/x"), 405, "", false, "DELETE"},
      {request("POST", "/health"), 405, "", false, "GET,HEAD"},
      {request("DELETE", "/v1/sessions/%FF", bearer()), 400,
       "Invalid URL: path parameter `session_id` is not valid UTF-8"},
      // A NUL would end the root at it and open another folder.
      {request("POST", "/v1/sessions/open", kJson + bearer(),
               R"({"project_root":")" + home.path().string() + R"(\u0000/etc","client_name":"c","pid":null})"),
       400, "failed to canonicalize project root " + home.path().string() + std::string(1, '\0') + "/etc"},
      // A body in a coding other than chunked is not read.
      {"POST /v1/sessions/open HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       501, ""},
      // What a web page sends is refused before anything else, even /health.
      {"GET /health HTTP/1.1\r\nHost: evil.example:" + std::to_string(d.port()) + "\r\n\r\n", 421, ""},
      {"GET /v1/projects HTTP/1.1\r\nHost: evil.example\r\n" + bearer() + "\r\n", 421, ""},
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.port() == 1 ? 2 : 1) + "\r\n\r\n", 421, ""},
      {request("GET", "/health", "Origin: http://evil.example\r\n"), 403, ""},
      {request("GET", "/health", "Sec-Fetch-Site: cross-site\r\n"), 403, ""},
      {"GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(d.port()) + "\r\nOrigin: http://127.0.0.1:3000\r\n\r\n",
       200, "{\"project_count\":0", true},
  };
  // The sidecar paths: a bad query before the token, the token before the session.
  for (const char* tail : {"health", "outline?path=a", "workflows/source-read?path=a", "impact?path=a.rs",
                           "workflows/post-edit-impact?path=a.rs", "symbol-context?name=a",
                           "workflows/search-hit-expansion?name=a", "repo-map", "workflows/repo-start",
                           "prompt-context?text=a", "workflows/prompt-context?text=a", "stats"}) {
    rows.push_back({request("GET", sid + "/sidecar/" + tail), 401, ""});
    rows.push_back({request("GET", sid + "/sidecar/" + tail, bearer()), 404, ""});
  }
  const std::string bad_query = "Failed to deserialize query string: ";
  // Sent without a token, so a 400 instead of a 401 proves the order. An unknown parameter is not
  // what gets reported: txt=a fails because text is missing.
  for (const auto& [tail, reason] : std::vector<std::pair<std::string, std::string>>{
           {"outline", "missing field `path`"},
           {"workflows/post-edit-impact?path=a&path=b", "duplicate field `path`"},
           {"symbol-context", "missing field `name`"},
           {"workflows/prompt-context?txt=a", "missing field `text`"}})
    rows.push_back({request("GET", sid + "/sidecar/" + tail), 400, bad_query + reason});
  rows.push_back({request("GET", sid + "/sidecar/workflows/health", bearer()), 404, ""});
  // The method is judged before the session, so this is a 405 although session-1 does not exist.
  rows.push_back({request("POST", sid + "/sidecar/stats", bearer()), 405, "", false, "GET,HEAD"});
  for (const Row& r : rows) {
    // Some requests carry a 2 MiB body, which would otherwise be printed whole with each failure.
    const std::string shown = r.request.substr(0, 160);
    auto a = testkit::http_once(d.port(), r.request);
    ASSERT_TRUE(a) << shown;
    EXPECT_EQ(a->status, r.status) << shown;
    if (r.prefix) {
      EXPECT_EQ(a->body.substr(0, r.body.size()), r.body) << shown << " -> " << a->body;
    } else {
      EXPECT_EQ(a->body, r.body) << shown;
    }
    if (r.body.empty()) {
      EXPECT_EQ(a->header("content-type"), nullptr) << shown;
    } else {
      // The expected type follows from the first character of the expected body. The heartbeat
      // answer starts with a brace and must be application/json, while the error texts start with
      // a letter and must be plain text.
      const bool json = r.body.front() == '[' || r.body.front() == '{';
      ASSERT_NE(a->header("content-type"), nullptr) << shown;
      EXPECT_EQ(*a->header("content-type"), json ? "application/json" : "text/plain; charset=utf-8") << shown;
    }
    if (r.allow) {
      ASSERT_NE(a->header("allow"), nullptr) << shown;
      EXPECT_EQ(*a->header("allow"), r.allow) << shown;
    }
  }
  // HEAD on /health: the GET's headers, no body.
  auto h = testkit::http_once(d.port(), request("HEAD", "/health"), true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  // The answer to a HEAD states the length that the GET's body would have, so it is not zero
  // although no body follows.
  EXPECT_NE(std::stoul(*h->header("content-length")), 0u);
  // Malformed heads are refused and closed; the daemon serves on.
  for (const auto& [bad, status] : std::vector<std::pair<std::string, int>>{
           {"garbage\r\n\r\n", 400}, {"GET /health?" + std::string(2u << 20, 'q') + " HTTP/1.1\r\n\r\n", 431}}) {
    // Each bad head gets its own connection, because the daemon closes it after answering. The
    // long one has 2,097,152 letters in its query and is answered with 431, not 400.
    LoopbackHttp c(d.port());
    ASSERT_TRUE(c.send(bad));
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, status);
    EXPECT_TRUE(c.closed_by_peer());
  }
  auto after = testkit::http_once(d.port(), request("GET", "/health"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  // Checked after the whole table, so it covers accepted and rejected tokens alike.
  EXPECT_EQ(d.log().find("Authorization"), std::string::npos);
  EXPECT_EQ(d.stop(SIGINT), 0);
}

// A client that keeps its connection open without asking for anything must not hold up the stop,
// whichever signal is sent.
TEST(DaemonProcess, BothSignalsExitZeroAndRemoveTheFilesDespiteAnIdleClient) {
  for (int sig : {SIGINT, SIGTERM}) {
    testkit::TempDir home;
    DaemonProcess d(home.path(), with_token());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    LoopbackHttp idle(d.port());
    // One answered request makes sure that the daemon has accepted the connection; otherwise it
    // might still be waiting in the listen queue when the signal arrives.
    auto first = idle.get("/health");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    EXPECT_EQ(d.stop(sig), 0) << sig << ": " << d.log();
    // The same line is logged for SIGTERM as for SIGINT, so this check holds in both rounds.
    EXPECT_NE(d.log().find("received Ctrl+C, shutting down"), std::string::npos);
    EXPECT_EQ(d.log().find("timed out waiting"), std::string::npos);
    for (const char* name : {"daemon.linux.token", "daemon.linux.port", "daemon.linux.pid"})
      EXPECT_FALSE(fs::exists(home.path() / name)) << name;
    EXPECT_TRUE(idle.closed_by_peer());
  }
}

// One field past what a field can hold (name, value or chunked trailer), or
// a head past the cap, sent without a token: 431 and close, the daemon
// serving on, and a stop that is at once and leaves no file behind.
TEST(DaemonProcess, OverlongFieldsAre431AndTheDaemonStillStopsAtOnce) {
  testkit::TempDir home;
  DaemonProcess d(home.path(), with_token());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  const std::string field(65534, 'a');
  // The long text is tried as a value, as a name and as a chunked trailer. The third row uses a
  // single value of 1,048,576 bytes instead. In the last row the body is already complete when the
  // trailer arrives, so the refusal has to come while the end of the body is being read.
  const std::string rows[] = {
      request("GET", "/health", "X-Long: " + field + "\r\n"),
      request("GET", "/health", field + ": 1\r\n"),
      request("GET", "/health", "X-Long: " + std::string(1u << 20, 'a') + "\r\n"),
      "POST /v1/sessions/open HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: " + field + "\r\n\r\n",
  };
  for (const std::string& r : rows) {
    LoopbackHttp c(d.port());
    ASSERT_TRUE(c.send(r)) << r.substr(0, 60);
    auto a = c.read_answer();
    ASSERT_TRUE(a) << r.substr(0, 60) << ": " << d.log();
    EXPECT_EQ(a->status, 431) << r.substr(0, 60);
    EXPECT_EQ(a->body, "");
    EXPECT_TRUE(c.closed_by_peer()) << r.substr(0, 60);
  }
  auto health = testkit::http_once(d.port(), request("GET", "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The clock starts just before the signal. A connection left hanging by one of the refusals
  // would show up as a slow stop or as the timeout line searched for below.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(d.stop(SIGTERM), 0) << d.log();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << d.log();
  EXPECT_EQ(d.log().find("timed out waiting"), std::string::npos) << d.log();
  EXPECT_EQ(d.log().find("panicked"), std::string::npos) << d.log();
  for (const char* name : {"daemon.linux.token", "daemon.linux.port", "daemon.linux.pid"})
    EXPECT_FALSE(fs::exists(home.path() / name)) << name;
}

// Under a limit of 1,024 descriptors, 1,100 idle connections from anyone
// leave an authorised client served at once, and accept failures, if any,
// are logged a few times, not every 10 ms.
TEST(DaemonProcess, HeldIdleConnectionsLockNoClientOut) {
  testkit::TempDir home;
  DaemonProcess d(home.path(), with_token());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  const std::string limit = "--nofile=1024:1024";
  // Lowers the soft and hard limits of the running daemon from outside, after it has started. The
  // lambda is called on the spot, just to fill in the options.
  auto set = testkit::run_process("/usr/bin/prlimit", [&] {
    testkit::ProcessOptions o;
    o.args = {"--pid", std::to_string(d.pid()), limit};
    return o;
  }());
  if (set.exit_code != 0) GTEST_SKIP() << "prlimit failed: " << set.err;
  std::vector<std::unique_ptr<LoopbackHttp>> held;
  // These connections send nothing. With 1,100 of them against 1,024 descriptors, the daemon
  // cannot keep them all open at once.
  for (int i = 0; i < 1100; ++i) held.push_back(std::make_unique<LoopbackHttp>(d.port(), 5000));
  // The five seconds cover connecting as well as the answer, so a client stuck behind the idle
  // ones would fail here.
  const auto asked = std::chrono::steady_clock::now();
  auto a = testkit::http_once(d.port(), request("GET", "/v1/projects", bearer()));
  ASSERT_TRUE(a) << d.log().substr(0, 2000);
  EXPECT_EQ(a->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  std::size_t lines = 0;
  for (std::size_t at = d.log().find("accept failed"); at != std::string::npos;
       at = d.log().find("accept failed", at + 1))
    ++lines;
  EXPECT_LE(lines, 10u) << d.log().substr(0, 2000);
  // Closes the test's ends first, so that the stop is not measured against the held connections.
  held.clear();
  EXPECT_EQ(d.stop(SIGTERM), 0) << d.log().substr(0, 2000);
}

// Out of descriptors, the daemon keeps answering and says so in its log
// at most once a second, however many accepts fail meanwhile.
TEST(DaemonProcess, AcceptsFailingForWantOfDescriptorsAreLoggedOnceASecond) {
  testkit::TempDir home;
  DaemonProcess d(home.path(), with_token());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  // A limit of 100 is far below what the loop opens, so accepts are sure to run out of
  // descriptors; the check that per_second is not empty depends on that.
  auto set = testkit::run_process("/usr/bin/prlimit", [&] {
    testkit::ProcessOptions o;
    o.args = {"--pid", std::to_string(d.pid()), "--nofile=100:100"};
    return o;
  }());
  if (set.exit_code != 0) GTEST_SKIP() << "prlimit failed: " << set.err;
  std::vector<std::unique_ptr<LoopbackHttp>> held;
  // The flood lasts three seconds so that failures fall into more than one second of the log.
  const auto flood_end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < flood_end) {
    for (int i = 0; i < 100; ++i) {
      held.push_back(std::make_unique<LoopbackHttp>(d.port(), 2000));
      // Only the beginning of a request, never finished, so the daemon is left waiting for the
      // rest of a head, unlike the silent connections of the test before.
      held.back()->send("GET /he");
    }
    // Keeps the test's own number of connections bounded. They grow by 100 a round, so at 2,100
    // the oldest 1,000 are closed and 1,100 stay open.
    if (held.size() > 2000) held.erase(held.begin(), held.begin() + 1000);
  }
  // Asked while the remaining connections are still held, so the daemon has to answer under the
  // shortage and not after it.
  auto a = testkit::http_once(d.port(), request("GET", "/health"));
  ASSERT_TRUE(a) << d.log().substr(0, 2000);
  EXPECT_EQ(a->status, 200);
  // Groups the failures by the first 19 characters of their log line, the length of a date and
  // time down to the second.
  std::map<std::string, int> per_second;
  const std::string& log = d.log();
  for (std::size_t at = log.find("accept failed"); at != std::string::npos; at = log.find("accept failed", at + 1)) {
    // Steps back to the start of the line that holds the match. The first line of the log has no
    // newline before it, hence the npos case.
    const std::size_t line = log.rfind('\n', at);
    ++per_second[log.substr(line == std::string::npos ? 0 : line + 1, 19)];
  }
  // Without this the loop below would pass on an empty map and prove nothing.
  ASSERT_FALSE(per_second.empty()) << "no accept failed for want of descriptors";
  for (const auto& [second, lines] : per_second) EXPECT_LE(lines, 1) << second;
  held.clear();
  EXPECT_EQ(d.stop(SIGTERM), 0) << d.log().substr(0, 2000);
}

// Three daemons use one home: a is killed and leaves its files, b replaces them, and c takes them
// over while b is still running.
TEST(DaemonProcess, AKilledDaemonsFilesAreReplacedAndANewerDaemonKeepsItsOwn) {
  testkit::TempDir home;
  DaemonProcess a(home.path(), with_token());
  ASSERT_TRUE(a.wait_ready()) << a.log();
  ::kill(a.pid(), SIGKILL);
  // SIGKILL cannot be caught, so a has no chance to clean up. Waiting for its end makes sure that
  // b starts beside leftover files and not beside a live daemon.
  a.wait_exit(std::chrono::seconds(30));
  EXPECT_EQ(read_text(home.path() / "daemon.linux.pid"), std::to_string(a.pid())) << "left behind";

  DaemonProcess b(home.path(), with_token());
  ASSERT_TRUE(b.wait_ready()) << b.log();
  EXPECT_EQ(read_text(home.path() / "daemon.linux.pid"), std::to_string(b.pid()));
  EXPECT_EQ(read_text(home.path() / "daemon.linux.port"), std::to_string(b.port()));

  // A third beside b takes the files; when b ends it leaves them alone.
  DaemonProcess c(home.path(), with_token());
  ASSERT_TRUE(c.wait_ready()) << c.log();
  // At this point the files name c, so b must see that they are no longer its own and remove none
  // of them.
  EXPECT_EQ(b.stop(SIGINT), 0);
  EXPECT_EQ(read_text(home.path() / "daemon.linux.pid"), std::to_string(c.pid()));
  EXPECT_EQ(read_text(home.path() / "daemon.linux.port"), std::to_string(c.port()));
  // b and c run with the same token, so this shows only that the file is still there; the pid and
  // port above show whose files they are.
  EXPECT_EQ(read_text(home.path() / "daemon.linux.token"), kToken);
  auto health = testkit::http_once(c.port(), request("GET", "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(c.stop(SIGINT), 0);
  // c does own the files, so its stop removes them.
  EXPECT_FALSE(fs::exists(home.path() / "daemon.linux.port"));
}

// Each of the 64 threads sends its 50 requests one after another through a client of its own, and
// the answers are added up across the threads.
TEST(DaemonProcess, SixtyFourClientsOfFiftyRequestsAreAllAnswered) {
  testkit::TempDir home;
  DaemonProcess d(home.path(), with_token());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  // Atomic because the client threads all add to it at the same time.
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&, i] {
      LoopbackHttp c(d.port(), 30000);
      for (int k = 0; k < 50; ++k) {
        // Odd clients ask for the open /health route and even ones for a route that needs the
        // token, so both run side by side.
        auto a = (i % 2) ? c.get("/health") : c.get("/v1/projects", bearer());
        if (a && (a->status == 200 || a->status == 501)) ++answered;
      }
    });
  }
  // The threads use the daemon and the counter by reference, so they must all have ended before
  // the count is read and the daemon stopped.
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 64 * 50);
  EXPECT_EQ(d.stop(SIGINT), 0);
}

TEST(DaemonProcess, ARequestHeldPastTheBoundEndsWithTheTimeoutWarningAndExitZero) {
  testkit::TempDir home;
  auto env = with_token();
  // Makes /health take 20 seconds. This must stay longer than the daemon's own wait at shutdown,
  // or the request would finish in time and the warning would not be logged.
  env["TESSARIN_DAEMON_TEST_HEALTH_DELAY_MS"] = "20000";
  DaemonProcess d(home.path(), env);
  // Waits for the log line and not for readiness, because readiness asks /health, which is slowed
  // down here. The port is then read from the file.
  ASSERT_TRUE(d.wait_for_log("shared daemon started", std::chrono::seconds(60))) << d.log();
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoul(read_text(home.path() / "daemon.linux.port")));
  LoopbackHttp held(port, 30000);
  ASSERT_TRUE(held.send(request("GET", "/health")));
  // The signal may only be sent once the handler has the request; sent earlier, the daemon could
  // stop with nothing to wait for.
  ASSERT_TRUE(d.wait_for_log("holding /health", std::chrono::seconds(30))) << d.log();
  // Exit code 0 is expected even though a request was cut off: running into the bound is logged,
  // not reported as a failure.
  EXPECT_EQ(d.stop(SIGINT, std::chrono::seconds(30)), 0) << d.log();
  EXPECT_NE(d.log().find("timed out waiting for daemon server task to shut down"), std::string::npos) << d.log();
}

}  // namespace
}  // namespace tessarin::daemon
