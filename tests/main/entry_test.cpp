// The built executable's entry: version report, versions.json upkeep, exit codes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "install/version.h"
#include "main/entry.h"
#include "support/support.h"

using namespace tessarin;
namespace fs = std::filesystem;

namespace {

// A one-shot HTTP server on loopback that answers every request with `response`.
class FakeRegistry {
 public:
  explicit FakeRegistry(std::string response, int delay_ms = 0) : response_(std::move(response)), delay_ms_(delay_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        char buf[4096];
        (void)!::read(c, buf, sizeof buf);
        if (delay_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
        (void)!::write(c, response_.data(), response_.size());
        ::close(c);
      }
    });
  }
  ~FakeRegistry() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string response_;
  int delay_ms_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string http_json(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

testkit::ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env) {
  testkit::ProcessOptions opts;
  opts.args = std::move(args);
  opts.env = std::move(env);
  return testkit::run_process(testkit::tessarin_binary(), opts);
}

}  // namespace

TEST(Entry, VersionReportWithAndWithoutANewerRelease) {
  testkit::TempDir home;
  struct Case {
    int status;
    std::string body;
    std::string out;
  };
  const Case cases[] = {
      {200, R"({"version":"7.19.0"})", "tessarin 7.18.1\nUpdate available: 7.19.0 (run `tessarin update`)\n"},
      {200, R"({"version":"7.18.1-rc1"})", "tessarin 7.18.1\n"},
      {200, R"({"version":"7.18.0"})", "tessarin 7.18.1\n"},
      {404, R"({"version":"9.0.0"})", "tessarin 7.18.1\n"},
      {200, "not json", "tessarin 7.18.1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeRegistry registry(http_json(c.status, c.body));
    for (const char* flag : {"--version", "-V"}) {
      auto r = run({flag}, {{"npm_config_registry", registry.url()}, {"TESSARIN_HOME", home.path().string()}});
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, c.out);
    }
  }
  // A registry slower than the limit: only the version line.
  FakeRegistry slow(http_json(200, R"({"version":"9.9.9"})"), 3000);
  auto r = run({"--version"}, {{"npm_config_registry", slow.url()}, {"TESSARIN_HOME", home.path().string()}});
  EXPECT_EQ(r.out, "tessarin 7.18.1\n");
}

TEST(Entry, VersionsRecordIsKeptCurrent) {
  testkit::TempDir home;
  std::map<std::string, std::string> env{{"TESSARIN_HOME", home.path().string()},
                                         {"npm_config_registry", "http://127.0.0.1:9"}};
  std::string exe = fs::canonical(testkit::tessarin_binary()).string();
  ASSERT_TRUE(install::write_versions_file(home.path(), {{exe, "7.18.0"}, {"/other/tessarin", "1.0.0"}}).ok());
  EXPECT_EQ(run({"--version"}, env).exit_code, 0);
  auto map = install::read_versions_file(home.path());
  EXPECT_EQ(map[exe], "7.18.1");
  EXPECT_EQ(map["/other/tessarin"], "1.0.0");
  // Unchanged entry: no rewrite.
  auto before = fs::last_write_time(home.path() / "versions.json");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  run({"--help"}, env);
  EXPECT_EQ(fs::last_write_time(home.path() / "versions.json"), before);
  // The hook, run on every agent read, records nothing: not even a stale
  // entry is brought up to date, nor a missing record made.
  ASSERT_TRUE(install::write_versions_file(home.path(), {{exe, "7.18.0"}}).ok());
  const std::string stale = install::serialize_versions({{exe, "7.18.0"}});
  EXPECT_EQ(run({"hook"}, env).exit_code, 0);
  EXPECT_EQ(install::serialize_versions(install::read_versions_file(home.path())), stale);
  testkit::TempDir fresh;
  EXPECT_EQ(run({"hook", "read"}, {{"TESSARIN_HOME", fresh.path().string()}}).exit_code, 0);
  EXPECT_FALSE(fs::exists(fresh.path() / "versions.json"));
  // An unwritable home is skipped silently and the command still runs.
  auto r = run({"--help"}, {{"TESSARIN_HOME", "/proc/no/such"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage:"), std::string::npos);
}

// A record far past anything written there is read as a malformed one: the
// version answers, and the record is replaced by the running build's line
// rather than read whole (a sparse file of gigabytes once was, at every
// start). A padded record that would parse is replaced too.
TEST(Entry, AnOversizedVersionsRecordIsReplacedAsAMalformedOne) {
  const std::string exe = fs::canonical(testkit::tessarin_binary()).string();
  const std::string version(install::kVersion);
  const std::string kept_line = "{\"" + exe + "\": \"" + version + "\", \"/other/tessarin\": \"1.0.0\"";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"malformed", [](const fs::path& f) { std::ofstream(f) << "{"; }},
      {"sparse 64 MiB", [](const fs::path& f) {
         std::ofstream(f).close();
         fs::resize_file(f, std::uintmax_t{64} << 20);
       }},
      {"valid, padded past 1 MiB", [&](const fs::path& f) {
         std::ofstream(f) << kept_line << std::string((std::size_t{1} << 20) + 1, ' ') << "}";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home;
    c.make(home.path() / "versions.json");
    auto r = run({"--version"}, {{"TESSARIN_HOME", home.path().string()}, {"npm_config_registry", "http://127.0.0.1:9"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "tessarin " + version + "\n");
    EXPECT_EQ(fs::file_size(home.path() / "versions.json"), install::serialize_versions({{exe, version}}).size());
    EXPECT_EQ(install::read_versions_file(home.path()), (install::VersionsMap{{exe, version}}));
  }
  // The same record within the bound is read and kept as it is.
  testkit::TempDir home;
  const std::string small = kept_line + std::string(1000, ' ') + "}";
  home.write("versions.json", small);
  EXPECT_EQ(run({"--version"}, {{"TESSARIN_HOME", home.path().string()}, {"npm_config_registry", "http://127.0.0.1:9"}})
                .exit_code,
            0);
  EXPECT_EQ(fs::file_size(home.path() / "versions.json"), small.size());
}

TEST(Entry, ExitStatusesOfCommandsWithoutBodies) {
  testkit::TempDir home;
  std::map<std::string, std::string> env{{"TESSARIN_HOME", home.path().string()}};
  EXPECT_EQ(run({"hook", "read"}, env).exit_code, 0);
  EXPECT_EQ(run({"hook", "read"}, env).out,
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PostToolUse\",\"additionalContext\":\"\"}}\n");
  EXPECT_EQ(run({"--stdio"}, env).exit_code, 2);
}

TEST(Entry, ErrorReportLayout) {
  EXPECT_EQ(main::format_error_report(Error("boom")), "Error: boom\n");
  EXPECT_EQ(main::format_error_report(Error::wrap("a", Error("b"))), "Error: a\n\nCaused by:\n    b\n");
  EXPECT_EQ(main::format_error_report(Error::wrap("a", Error::wrap("b", Error("c")))),
            "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
}

// A registry at a literal address that refuses the connection answers no
// newer version without libcurl being loaded at all (the loader's own log
// names every library it maps); one that listens still gets the request,
// and with a proxy set the request goes through the proxy as before.
TEST(Entry, ARefusedRegistryIsNotAskedThroughCurl) {
  testkit::TempDir home;
  const auto version = [&](std::map<std::string, std::string> env) {
    env["TESSARIN_HOME"] = home.path().string();
    env["LD_DEBUG"] = "files";
    testkit::ProcessOptions opts;
    opts.args = {"--version"};
    opts.env = std::move(env);
    opts.unset_env = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    return testkit::run_process(testkit::tessarin_binary(), opts);
  };
  for (const char* refused : {"http://127.0.0.1:9/", "HTTPS://user:pw@127.0.0.1:9/mirror/", "http://127.0.0.1:9"}) {
    SCOPED_TRACE(refused);
    auto r = version({{"npm_config_registry", refused}});
    EXPECT_EQ(r.out, "tessarin 7.18.1\n");
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos);
  }
  EXPECT_EQ(version({{"npm_config_registry", "http://[::1]:9/"}}).out, "tessarin 7.18.1\n");

  FakeRegistry registry(http_json(200, R"({"version":"7.19.0"})"));
  const std::string newer = "tessarin 7.18.1\nUpdate available: 7.19.0 (run `tessarin update`)\n";
  auto live = version({{"npm_config_registry", registry.url()}});
  EXPECT_EQ(live.out, newer);
  EXPECT_NE(live.err.find("libcurl"), std::string::npos);
  // Refused directly, reachable through the proxy: the proxy decides.
  EXPECT_EQ(version({{"npm_config_registry", "http://127.0.0.1:9/"}, {"http_proxy", registry.url()}}).out, newer);
}
