// An index_folder load through the built `tessarin daemon` (temporary
// per-user folder, fixed token) while other sessions keep calling: the
// other project's reads and edits, and the loading project's own, are
// answered before the load ends, from the version in place, and an edit
// made during the load is in the version the load switches to. Every
// process is ended by its pid.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.h"
#include "support/loopback_http.h"
#include "support/support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Starts a real daemon process, lets one session reload a large project on a second thread, and
// records whether other sessions are answered meanwhile. Tool calls go over HTTP, one connection
// each, and the test thread notes after each answer whether the load's own answer has come yet.
// Two sessions share the large project, so that its reads and edits can be sent while the first
// one waits for the load. Results are collected during the load and asserted after the loading
// thread is joined.
constexpr const char* kToken = "load-beside-serving-token";

struct Answer {
  int status = 0;
  std::string body;
};

Answer post(std::uint16_t port, const std::string& path, const std::string& body) {
  const std::string req = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      path, kToken, body.size(), body);
  testkit::LoopbackHttp c(port, 300000);
  // No connection, a failed send or no readable answer all give status 0, which fails the later
  // checks for 200.
  if (!c.connected() || !c.send(req)) return {};
  auto a = c.read_answer();
  if (!a) return {};
  return {a->status, a->body};
}

// A tree whose reload takes a while: many modules of many small functions.
void write_large_tree(const fs::path& root, int modules) {
  fs::create_directories(root / "pkg");
  for (int m = 0; m < modules; ++m) {
    std::ofstream out(root / "pkg" / fmt::format("m{:04}.py", m));
    // Only m0000.py holds this function, so a search for it must name that file.
    if (m == 0) out << "def marker_function():\n    return 'before'\n\n\n";
    // f % 7 gives callees helper_0 to helper_6. With 2500 modules of 40 functions the tree holds
    // 100,000 functions besides the marker.
    for (int f = 0; f < 40; ++f)
      out << fmt::format("def f{}_{}(value):\n    total = value + {}\n    return helper_{}(total)\n\n\n", m, f, f,
                         f % 7);
  }
}

class LoadBesideServing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store's info level is on because the test waits for a log line to know that the reload
    // has started.
    daemon_ = std::make_unique<testkit::DaemonProcess>(
        tmp_.path() / "daemon-home",
        std::map<std::string, std::optional<std::string>>{{"TESSARIN_DAEMON_AUTH_TOKEN", kToken},
                                                          {"TESSARIN_RECONCILE_INTERVAL", "0"},
                                                          {"SPDLOG_LEVEL", "warn,tessarin::live_index::store=info"}});
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
    port_ = daemon_->port();
  }
  // Also runs after a fatal failure in SetUp, where daemon_ is already set.
  void TearDown() override { daemon_->stop(SIGTERM); }

  std::string open(const fs::path& root) {
    auto a = post(port_, "/v1/sessions/open", json{{"project_root", root.string()}, {"client_name", "test"}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    // Parsing without exceptions: a body that is no JSON gives a discarded value, and the session
    // id comes back empty.
    auto j = json::parse(a.body, nullptr, false);
    return j.is_object() ? j.value("session_id", std::string()) : std::string();
  }
  Answer tool(const std::string& session, const std::string& name, const json& args) {
    return post(port_, fmt::format("/v1/sessions/{}/tools/{}", session, name), args.dump());
  }
  // Polls the health tool every 50 ms for up to 180 s; rfind from position 0 accepts the status
  // line only at the start of the text.
  bool wait_ready(const std::string& session) {
    const auto deadline = Clock::now() + std::chrono::seconds(180);
    while (Clock::now() < deadline) {
      if (tool(session, "health", json::object()).body.rfind("Status: Ready\n", 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Declared before daemon_ so that the folder is removed only after the process object is gone.
  testkit::TempDir tmp_;
  std::unique_ptr<testkit::DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

TEST_F(LoadBesideServing, OtherProjectsAndTheLoadingProjectAreAnsweredBeforeTheLoadEnds) {
  const fs::path small = fs::canonical(tmp_.path()) / "small";
  fs::create_directories(small / "app");
  std::ofstream(small / "app/tool.py") << "class Tool:\n    def run(self):\n        return 2\n";
  std::ofstream(small / "app/main.py") << "from tool import Tool\n\n\ndef main():\n    return Tool().run()\n";
  const fs::path large = fs::canonical(tmp_.path()) / "large";
  constexpr int kModules = 2500;
  write_large_tree(large, kModules);

  const std::string s_small = open(small);
  const std::string s_large = open(large);
  const std::string s_large2 = open(large);
  ASSERT_TRUE(wait_ready(s_small));
  ASSERT_TRUE(wait_ready(s_large));
  const json small_symbol = {{"path", "app/tool.py"}, {"name", "run"}};
  const std::string small_before = tool(s_small, "get_symbol", small_symbol).body;
  ASSERT_NE(small_before.find("return 2"), std::string::npos) << small_before;
  const json large_query = {{"query", "marker_function"}};
  const std::string large_before = tool(s_large2, "search_symbols", large_query).body;
  ASSERT_NE(large_before.find("pkg/m0000.py"), std::string::npos) << large_before;

  // Set after loaded is written. The flag may be read while the thread runs; loaded itself is read
  // only after the join.
  std::atomic<bool> load_answered{false};
  Answer loaded;
  std::thread loader([&] {
    loaded = tool(s_large, "index_folder", {{"path", large.string()}});
    load_answered = true;
  });
  // Every answer below is taken while the reload runs: it started, and its
  // own answer has not come.
  const bool started = daemon_->wait_for_log("LiveIndex::build_reload_data starting", std::chrono::seconds(120));
  struct Step {
    std::string what;
    Answer answer;
    bool before_the_load_ended = false;
  };
  std::vector<Step> steps;
  auto step = [&](std::string what, const std::string& session, const std::string& name, const json& args) {
    Answer a = tool(session, name, args);
    // The flag is read after the answer is in hand, so true means the answer came before the
    // load's own.
    steps.push_back({std::move(what), std::move(a), !load_answered.load()});
    return steps.back().answer.body;
  };
  const std::string small_during = step("other project's read", s_small, "get_symbol", small_symbol);
  const std::string small_edit =
      step("other project's edit", s_small, "replace_symbol_body",
           {{"path", "app/tool.py"}, {"name", "run"}, {"new_body", "def run(self):\n        return 3"}});
  // Runs after the edit and must find its text, so the edit is searchable before the load ends.
  const std::string small_search = step("other project's search", s_small, "search_text", {{"query", "return 3"}});
  const std::string large_during = step("loading project's read", s_large2, "search_symbols", large_query);
  const std::string large_edit =
      step("loading project's edit", s_large2, "replace_symbol_body",
           {{"path", "pkg/m0000.py"},
            {"name", "marker_function"},
            {"new_body", "def marker_function():\n    return 'edited during the load'"}});
  loader.join();

  // Checked only now: a fatal assertion returns from the test, and destroying a thread that is
  // still joinable would end the process.
  ASSERT_TRUE(started) << daemon_->log();
  for (const auto& s : steps) {
    EXPECT_EQ(s.answer.status, 200) << s.what << ": " << s.answer.body;
    EXPECT_TRUE(s.before_the_load_ended) << s.what << " was answered only after the load: " << s.answer.body;
  }
  EXPECT_EQ(small_during, small_before);
  EXPECT_EQ(small_edit.find("Error"), std::string::npos) << small_edit;
  EXPECT_NE(small_search.find("app/tool.py"), std::string::npos) << small_search;
  EXPECT_EQ(large_during, large_before);
  EXPECT_EQ(large_edit.find("Error"), std::string::npos) << large_edit;
  // The new body was sent without indent on its first line; the file keeps the method's four
  // spaces there.
  EXPECT_EQ(testkit::read_text(small / "app/tool.py"), "class Tool:\n    def run(self):\n        return 3\n");

  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(loaded.body.rfind(fmt::format("Indexed {} files, ", kModules), 0), 0u) << loaded.body;
  // The version the load switched to holds the edit made while it ran.
  const std::string after = tool(s_large2, "get_symbol", {{"path", "pkg/m0000.py"}, {"name", "marker_function"}}).body;
  EXPECT_NE(after.find("edited during the load"), std::string::npos) << after;
  // The session that asked for the load sees the edit too.
  EXPECT_NE(tool(s_large, "search_text", {{"query", "edited during the load"}}).body.find("pkg/m0000.py"),
            std::string::npos);
}

}  // namespace
}  // namespace tessarin
