// `tessarin update` from outside: the built binary with a fake `npm` and a
// fake npm-installed `tessarin` on PATH, a registry on 127.0.0.1, and a
// throw-away HOME, TESSARIN_HOME and project. PATH never names a system
// folder, so the machine's own npm is out of reach.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/update.h"
#include "fake_http_server.h"
#include "install/path_shadow.h"
#include "install/version.h"
#include "support/daemon_process.h"
#include "support/loopback_http.h"
#include "support/support.h"

namespace tessarin::cli {
namespace {

namespace fs = std::filesystem;
using testkit::FakeHttpServer;
using testkit::FakeReply;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A missing file reads as an empty string. The call logs rely on this when a fake never ran, and
  // so does the loop that waits for npm to start.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  // The unnamed stream closes at the end of this statement, so the text is on file before the mode
  // changes. Linux refuses to run a script's file while it is still open for writing.
  std::ofstream(p, std::ios::binary) << text;
  // permissions() replaces the whole mode, here with 0744: only the owner may execute, which is
  // enough because the child runs as the same user.
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Content-Length follows the body's real size, so a row with broken JSON tests the parser and not
// a cut-off transfer.
FakeReply registry_json(int status, const std::string& body) {
  return {FakeReply::Mode::Whole, "HTTP/1.1 " + std::to_string(status) +
                                      " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body};
}

// No slash at the end: the lookup adds /tessarin/latest itself, and the request line is checked
// for exactly that path.
std::string registry_url(const FakeHttpServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

// A port nothing listens on (bound, then released).
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // sin_port stays 0, which lets bind() pick a free port; getsockname() then writes the chosen one
  // back into addr.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The platform package is taken from the build's own constant, so the expected line fits whichever
// platform the tests are built for.
const std::string kNpmLine = "npm install -g tessarin@latest " + std::string(kPlatformPackage) + "@latest";

TEST(UpdateCommand, NpmCommandText) {
  EXPECT_EQ(format_npm_command({"install", "-g", "tessarin@latest", "tessarin-linux-x64@latest"}),
            "npm install -g tessarin@latest tessarin-linux-x64@latest");
  EXPECT_EQ(format_npm_command({"install", "-g", "tessarin@latest", "tessarin-windows-x64@latest"}),
            "npm install -g tessarin@latest tessarin-windows-x64@latest");
  // Arguments are joined with one space and not quoted, so the empty one leaves two spaces in a
  // row and "b c" looks like two words. The text is for people to read.
  EXPECT_EQ(format_npm_command({"a", "", "b c", "d"}), "npm a  b c d");
}

TEST(UpdateCommand, LauncherReportsAreScannedWordByWord) {
  struct Row {
    std::string out, err;
    std::optional<std::string> version;
    std::string complaint;
  };
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\xa0"
  // directly followed by 7 would be read as one longer escape.
  const Row rows[] = {
      {"tessarin 7.19.0\n", "", "7.19.0", ""},
      {"7.19.0", "", "7.19.0", ""},
      {"tessarin\xc2\xa0" "7.19.0", "", "7.19.0", ""},           // no-break space
      {"tessarin\xe2\x80\x83" "7.19.1\xe3\x80\x80x", "", "7.19.1", ""},  // em space, ideographic space
      {"tessarin\r\n7.19.2\r\n", "", "7.19.2", ""},
      {"v7 v7.1 .7 x7.1\n7x.1", "", "7x.1", ""},
      {"version 7 \xff" "7.1", "", std::nullopt, "launcher produced no version output"},  // U+FFFD is no digit
      {"\xff 8.0", "", "8.0", ""},
      {"v7", "", std::nullopt, "launcher produced no version output"},
      {"", "", std::nullopt, "launcher produced no version output"},
      {"", " \n\t\n  boom  \nsecond\n", std::nullopt, "boom"},
      {"no version here", "\xc2\xa0 Error: cannot find module \xc2\xa0\r\n", std::nullopt,
       "Error: cannot find module"},
      {"", " \n \xe3\x80\x80\n", std::nullopt, "launcher produced no version output"},
  };
  for (const Row& r : rows) {
    const LauncherReport got = read_launcher_report(r.out, r.err);
    EXPECT_EQ(got.version, r.version) << r.out;
    // The complaint matters only when no version was found, so it is not compared for the other
    // rows.
    if (!r.version) {
      EXPECT_EQ(got.complaint, r.complaint) << r.err;
    }
  }
}

TEST(UpdateCommand, LatestVersionLookupAgainstALocalRegistry) {
  const std::string big_pad(2 << 20, ' ');
  // Spaces before the closing brace keep the JSON valid, so only its size can decide. 1048576 -
  // 200 = 1048376 spaces plus 20 other bytes make 1048396, which is 180 below 1 MiB; big_pad goes
  // past 2 MiB.
  const std::string near_cap_pad((1 << 20) - 200, ' ');
  struct Row {
    const char* name;
    FakeReply reply;
    std::optional<std::string> version;
  };
  // The 404 and 500 rows carry a body that would be accepted with status 200, so only the status
  // can be what rejects them.
  const Row rows[] = {
      {"beside other members", registry_json(200, R"({"name":"tessarin","version":"7.19.0","dist":{"x":1}})"),
       "7.19.0"},
      {"404", registry_json(404, R"({"version":"7.19.0"})"), std::nullopt},
      {"500", registry_json(500, R"({"version":"7.19.0"})"), std::nullopt},
      {"invalid json", registry_json(200, R"({"version":"7.19.0")"), std::nullopt},
      {"a number", registry_json(200, R"({"version":7})"), std::nullopt},
      {"blank inside", registry_json(200, R"({"version":"7.19.0 beta"})"), std::nullopt},
      {"underscore", registry_json(200, R"({"version":"v7_1"})"), std::nullopt},
      {"just under the cap", registry_json(200, R"({"version":"7.19.3")" + near_cap_pad + "}"), "7.19.3"},
      {"2 MiB body", registry_json(200, R"({"version":"7.19.0")" + big_pad + "}"), std::nullopt},
      {"slower than the limit", FakeReply{FakeReply::Mode::Whole, registry_json(200, R"({"version":"7.19.0"})").bytes,
                                          3000},
       std::nullopt},
      {"never answers", testkit::reply_silent(), std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeHttpServer server([&](const std::string&) { return r.reply; });
    // The limit of 800 ms has to stay well below the 3000 ms delay of the slow row, or that reply
    // would arrive in time.
    EXPECT_EQ(install::fetch_latest_version_from(registry_url(server), std::chrono::milliseconds(800)), r.version);
    const auto requests = server.requests();
    // One lookup makes one request, even after a failure: nothing is retried. The assertion also
    // guards the index on the next line.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /tessarin/latest HTTP/1.1\r\n", 0), 0u) << requests[0];
    server.stop();
  }

  // Redirects: five are followed, a sixth is not.
  for (int hops : {5, 6}) {
    SCOPED_TRACE(hops);
    FakeHttpServer server([&](const std::string& target) -> FakeReply {
      // A target outside /hop/ counts as hop 0, and hop n sends the client to n + 1 until n equals
      // hops. With hops at 5 the client goes from /tessarin/latest through /hop/1 to /hop/5, which
      // is five redirects, and gets its answer there.
      int n = target.rfind("/hop/", 0) == 0 ? std::stoi(target.substr(5)) : 0;
      if (n == hops) return registry_json(200, R"({"version":"7.19.4"})");
      return testkit::reply_raw("HTTP/1.1 302 Found\r\nLocation: /hop/" + std::to_string(n + 1) +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    // Five seconds is ample for a few local requests, so the number of redirects decides the
    // result and not the time.
    EXPECT_EQ(install::fetch_latest_version_from(registry_url(server), std::chrono::seconds(5)),
              hops == 5 ? std::optional<std::string>("7.19.4") : std::nullopt);
    server.stop();
  }
}

// The throw-away world one `tessarin update` runs in.
struct UpdateRig {
  // Members are initialised in the order they are declared and the paths below are built from tmp,
  // so it has to stay first; launcher needs prefix before it in the same way.
  testkit::TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path tessarin_home = tmp.path() / "tessarin-home";
  fs::path project = tmp.path() / "project";
  fs::path tools = tmp.path() / "tools";  // the fake npm
  fs::path prefix = tmp.path() / "prefix";
  fs::path launcher = prefix / "bin" / "tessarin";
  fs::path npm_log = tmp.path() / "npm.log";
  fs::path launcher_log = tmp.path() / "launcher.log";
  std::string path_env;
  // options() applies these entries after its defaults, so one with the same name replaces the
  // default, as the tests do with npm_config_registry.
  std::map<std::string, std::string> env;

  UpdateRig() {
    fs::create_directories(home);
    fs::create_directories(project);
    fs::create_directories(tessarin_home);
    // With only these two folders on PATH the scripts cannot find system programs. They get by
    // with what the shell has built in and name anything else by its full path, such as
    // /bin/sleep.
    path_env = tools.string() + ":" + (prefix / "bin").string();
    // By default npm succeeds without installing anything and the launcher reports 7.19.0, so the
    // "installed" version is simply what the launcher script prints.
    set_npm(0);
    set_launcher("tessarin 7.19.0", "", 0);
  }

  // The fake npm: logs its directory and arguments; `install` exits with
  // `install_status` (after `install_extra`), `prefix -g` prints the prefix.
  void set_npm(int install_status, const std::string& install_extra = "", const std::string& registry = "") {
    // A log line reads "<folder> | <arguments>", which lets the tests check where npm was started
    // as well as what it was asked.
    spit(tools / "npm",
         "#!/bin/sh\n"
         "echo \"$(pwd) | $*\" >> '" + npm_log.string() + "'\n"
         "case \"$1\" in\n"
         "  install) " + install_extra + "\n    exit " + std::to_string(install_status) + ";;\n"
         "  prefix) echo '" + prefix.string() + "';;\n"
         "  config) echo '" + registry + "';;\n"
         "esac\n",
         true);
  }
  void set_launcher(const std::string& out, const std::string& err, int init_status) {
    write_launcher(launcher, out, err, init_status);
  }
  // The script logs its own path, so with several copies in play the log tells which one ran. out
  // and err are placed between single quotes in the script and must not contain one. Anything but
  // --version ends with init_status.
  void write_launcher(const fs::path& where, const std::string& out, const std::string& err, int init_status) const {
    spit(where,
         "#!/bin/sh\n"
         "echo \"" + where.string() + " $*\" >> '" + launcher_log.string() + "'\n"
         "if [ \"$1\" = --version ]; then printf '%s' '" + out + "'; printf '%s' '" + err + "' >&2; exit 0; fi\n"
         "exit " + std::to_string(init_status) + "\n",
         true);
  }

  testkit::ProcessOptions options(std::vector<std::string> args) const {
    testkit::ProcessOptions opts;
    opts.args = std::move(args);
    opts.cwd = project;
    // The default registry is a loopback address, so a test that sets none does not reach the
    // public one. The "registry unreachable" rows depend on this default.
    opts.env = {{"HOME", home.string()},
                {"TESSARIN_HOME", tessarin_home.string()},
                {"PATH", path_env},
                {"TESSARIN_NO_DAEMON", "1"},
                {"npm_config_registry", "http://127.0.0.1:9/"}};
    for (const auto& [k, v] : env) opts.env[k] = v;
    // Keeps a token set on the developer's machine from reaching the child.
    opts.unset_env = {"TESSARIN_DAEMON_AUTH_TOKEN"};
    opts.timeout_ms = 120000;
    return opts;
  }
  // The program can be given, so that a test can start the binary through a link inside
  // TESSARIN_HOME.
  testkit::ProcessResult run(const fs::path& exe = testkit::tessarin_binary()) const {
    return testkit::run_process(exe, options({"update"}));
  }
  std::vector<std::string> npm_calls() const { return testkit::output_lines(slurp(npm_log)); }
  std::vector<std::string> launcher_calls() const { return testkit::output_lines(slurp(launcher_log)); }
};

const std::string kNoDaemon = "tessarin update: no running daemon found.\n";
const std::string kReregistered = "tessarin update: re-registered all MCP clients onto the new binary.\n";
std::string complete(const std::string& v) {
  return "tessarin update complete — `tessarin --version` now reports " + v + ".\n";
}
std::string incomplete(const std::string& reported, const std::string& expected) {
  return "Error: tessarin update incomplete: npm reported success but `tessarin --version` still reports " + reported +
         ", behind " + expected +
         ". The resolved `tessarin` is not the one just installed. Likely causes:\n"
         "  - stale nested platform package — retry: npm install -g tessarin@latest " + std::string(kPlatformPackage) +
         "@latest --force\n"
         "  - a PATH-shadowing install — run `which -a tessarin`; a root /usr/local copy can win over your npm prefix\n"
         "  - on WSL, a Windows npm prefix bleeding in via /mnt — put your Linux npm prefix bin ahead of /usr/local and "
         "/mnt on PATH\n"
         "  - on Windows, a running tessarin can lock its own .exe — run the npm install from a separate shell\n";
}
std::string launcher_error(const std::string& quoted) {
  return "Error: tessarin update incomplete: the freshly-installed `tessarin` launcher could not resolve a native "
         "binary. Launcher reported:\n  " + quoted +
         "\nThis is usually a stale/missing platform package or a WSL Windows-prefix bleed. Try: npm install -g "
         "tessarin@latest " + std::string(kPlatformPackage) +
         "@latest --force; on WSL, ensure your Linux npm prefix bin is on PATH ahead of /usr/local and /mnt.\n";
}

// One row a case: how the world differs from the default, and the exact
// stderr, exit status and calls the fakes saw.
TEST(UpdateCommand, StepsAndTheirEndings) {
  // One server answers for all rows. The setups capture reg19 by reference and run in the loop
  // below, so both must live until the end of the test.
  FakeHttpServer registry_19([](const std::string&) { return registry_json(200, R"({"version":"7.19.0"})"); });
  const std::string reg19 = registry_url(registry_19);
  // The loop puts HOME in front of this, giving "<HOME> | install -g ...": npm is expected to run
  // from the home folder although update was started in the project.
  const std::string install_call = " | install -g tessarin@latest " + std::string(kPlatformPackage) + "@latest";
  struct Row {
    const char* name;
    std::function<void(UpdateRig&)> setup;
    // A function and not a string, because a message can name paths of the rig, and those are
    // known only once the row's rig exists.
    std::function<std::string(const UpdateRig&)> err;
    int exit_code;
    std::vector<std::string> npm;       // after each "<HOME> "
    std::vector<std::string> launcher;  // after each "<launcher> "
  };
  // The command deals with a running daemon, prunes the versions record, installs, asks the
  // launcher for its version, looks up npm's prefix, runs init and removes leftovers. A row that
  // fails on the way has shorter call lists, which proves that the later steps did not run.
  const Row rows[] = {
      {"current install", [&](UpdateRig& r) { r.env["npm_config_registry"] = reg19; },
       [](const UpdateRig&) { return kNoDaemon + complete("7.19.0") + kReregistered; }, 0,
       {install_call, " | prefix -g"}, {"--version", "init --client all"}},
      {"npm fails",
       [&](UpdateRig& r) {
         r.env["npm_config_registry"] = reg19;
         // npm's own stderr reaches the user ahead of the command's error. The empty launcher list
         // shows that a failed install ends the run before any check.
         r.set_npm(1, "echo 'npm ERR! boom' >&2");
       },
       [](const UpdateRig&) {
         return kNoDaemon + "npm ERR! boom\nError: tessarin update failed: `" + kNpmLine +
                "` exited unsuccessfully.\nOn Windows this is usually a running tessarin or MCP client (Cursor, "
                "Claude) holding the binary (EBUSY). Close your MCP clients and rerun `tessarin update`. (The version "
                "registry was already pruned.)\n";
       },
       1, {install_call}, {}},
      {"launcher complains",
       [&](UpdateRig& r) {
         r.env["npm_config_registry"] = reg19;
         // The first line of this report is blank, so the quoted complaint is "boom", trimmed and
         // without the "more" after it.
         r.set_launcher("", "\n boom \nmore", 0);
       },
       [](const UpdateRig&) { return kNoDaemon + launcher_error("boom"); }, 1, {install_call}, {"--version"}},
      {"launcher silent",
       [&](UpdateRig& r) {
         r.env["npm_config_registry"] = reg19;
         r.set_launcher("", "", 0);
       },
       [](const UpdateRig&) { return kNoDaemon + launcher_error("launcher produced no version output"); }, 1,
       {install_call}, {"--version"}},
      {"behind the registry",
       [&](UpdateRig& r) {
         r.env["npm_config_registry"] = reg19;
         r.set_launcher("tessarin 7.18.0", "", 0);
       },
       [](const UpdateRig&) { return kNoDaemon + incomplete("7.18.0", "7.19.0"); }, 1, {install_call}, {"--version"}},
      {"registry unreachable, behind this build", [&](UpdateRig& r) { r.set_launcher("tessarin 7.18.0", "", 0); },
       [](const UpdateRig&) { return kNoDaemon + incomplete("7.18.0", "7.18.1"); }, 1, {install_call}, {"--version"}},
      {"registry unreachable, level with this build", [&](UpdateRig& r) { r.set_launcher("tessarin 7.18.1", "", 0); },
       [](const UpdateRig&) {
         // Without a registry answer the bar is this build's own version, 7.18.1. The 7.18.0 of
         // the row before fell short of it; 7.18.1 meets it, and the text admits that the newest
         // version is unknown.
         return kNoDaemon +
                "tessarin update: `tessarin --version` reports 7.18.1 (could not reach the npm registry to confirm it "
                "is the very latest).\n" +
                kReregistered;
       },
       0, {install_call, " | prefix -g"}, {"--version", "init --client all"}},
      {"unparsable report is never behind", [&](UpdateRig& r) { r.set_launcher("tessarin 7.x.0", "", 0); },
       [](const UpdateRig&) {
         // 7.x.0 starts with a digit and holds a dot, so it is taken as the report, but it cannot
         // be ordered against a version and so does not fail the update.
         return kNoDaemon +
                "tessarin update: `tessarin --version` reports 7.x.0 (could not reach the npm registry to confirm it "
                "is the very latest).\n" +
                kReregistered;
       },
       0, {install_call, " | prefix -g"}, {"--version", "init --client all"}},
      {"re-registration fails, leftovers kept",
       [&](UpdateRig& r) {
         r.env["npm_config_registry"] = reg19;
         r.set_launcher("tessarin 7.19.0", "", 1);
         // This leftover would be removed after a successful init. The expected text has no
         // removal line, and the exit status stays 0 because the install itself worked.
         spit(r.tessarin_home / "bin" / "tessarin.version", "old");
       },
       [](const UpdateRig&) {
         return kNoDaemon + complete("7.19.0") +
                "tessarin update: client re-registration did not complete — run `tessarin init --client all` "
                "manually. Leaving the durable-install leftovers in place until then.\n";
       },
       0, {install_call, " | prefix -g"}, {"--version", "init --client all"}},
      {"leftovers removed in order, a folder kept",
       [&](UpdateRig& r) {
         r.env["npm_config_registry"] = reg19;
         // Written in another order than the expected message lists them: the order there is the
         // command's own and not that of creation.
         for (const char* name : {"tessarin-desktop.cmd", "tessarin.version", "tessarin.exe"})
           spit(r.tessarin_home / "bin" / name, "old");
         // A folder under a leftover's name is neither removed nor listed in the message.
         fs::create_directories(r.tessarin_home / "bin" / "tessarin" / "inner");
       },
       [](const UpdateRig& r) {
         return kNoDaemon + complete("7.19.0") + kReregistered +
                "tessarin update: removed retired durable-install leftover(s) from " +
                (r.tessarin_home / "bin").string() + ": tessarin.exe, tessarin.version, tessarin-desktop.cmd\n";
       },
       0, {install_call, " | prefix -g"}, {"--version", "init --client all"}},
      {"one stale version entry",
       [&](UpdateRig& r) {
         r.env["npm_config_registry"] = reg19;
         // The record maps a binary's path to its version. Nothing exists at this path, which
         // makes the entry stale.
         spit(r.tessarin_home / "versions.json",
              nlohmann::json{{(r.tmp.path() / "gone").string(), "7.0.0"}}.dump());
       },
       [](const UpdateRig&) {
         return kNoDaemon + "tessarin update: pruned 1 stale version-registry entry\n" + complete("7.19.0") +
                kReregistered;
       },
       0, {install_call, " | prefix -g"}, {"--version", "init --client all"}},
      // The record's folder refuses the write (as a full disk would): the
      // entries stay, and the progress line says so.
      {"stale entry, record not writable",
       [&](UpdateRig& r) {
         r.env["npm_config_registry"] = reg19;
         spit(r.tessarin_home / "versions.json",
              nlohmann::json{{(r.tmp.path() / "gone").string(), "7.0.0"}}.dump());
         // Mode 0777 would not by itself stop the write; the command refuses such a folder on its
         // own. The failed pruning is only reported, and the update goes on to succeed.
         fs::permissions(r.tessarin_home, fs::perms::all);
       },
       [](const UpdateRig& r) {
         return kNoDaemon + "tessarin update: could not prune 1 stale version-registry entry: refusing tessarin data "
                "dir " + r.tessarin_home.string() + ": it is writable by group or others (mode 0777); run chmod go-w "
                "on it\n" + complete("7.19.0") + kReregistered;
       },
       0, {install_call, " | prefix -g"}, {"--version", "init --client all"}},
      {"two stale version entries",
       [&](UpdateRig& r) {
         r.env["npm_config_registry"] = reg19;
         // Two different missing paths, so the message has to use the plural.
         spit(r.tessarin_home / "versions.json",
              nlohmann::json{{(r.tmp.path() / "gone").string(), "7.0.0"}, {(r.home / "gone2").string(), "7.1.0"}}
                  .dump());
       },
       [](const UpdateRig&) {
         return kNoDaemon + "tessarin update: pruned 2 stale version-registry entries\n" + complete("7.19.0") +
                kReregistered;
       },
       0, {install_call, " | prefix -g"}, {"--version", "init --client all"}},
      {"dead sidecar record",
       [&](UpdateRig& r) {
         r.env["npm_config_registry"] = reg19;
         // Nothing listens on this port any more, so the record is dead. The line about the
         // cleared record then takes the place of kNoDaemon in the expected text.
         const std::string port = std::to_string(closed_port());
         for (const char* name : {"sidecar.linux.port", "sidecar.port"}) spit(r.project / ".tessarin" / name, port);
         for (const char* name : {"sidecar.linux.pid", "sidecar.pid"}) spit(r.project / ".tessarin" / name, "4242");
         for (const char* name : {"sidecar.linux.session", "sidecar.session"})
           spit(r.project / ".tessarin" / name, "s-1");
       },
       [](const UpdateRig&) {
         return "tessarin update: stopped cleared a stale sidecar record.\n" + complete("7.19.0") + kReregistered;
       },
       0, {install_call, " | prefix -g"}, {"--version", "init --client all"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for every row starts with empty logs and default fakes, so no row sees calls or
    // files of another.
    UpdateRig rig;
    row.setup(rig);
    auto res = rig.run();
    EXPECT_EQ(res.err, row.err(rig));
    EXPECT_EQ(res.exit_code, row.exit_code);
    // Update reports its progress and its errors on stderr; stdout stays empty on success and on
    // failure.
    EXPECT_EQ(res.out, "");
    std::vector<std::string> npm, launcher;
    for (const auto& c : row.npm) npm.push_back(rig.home.string() + c);
    for (const auto& c : row.launcher) launcher.push_back(rig.launcher.string() + " " + c);
    // Whole lists are compared, so an extra call or a changed order fails just as a missing call
    // does.
    EXPECT_EQ(rig.npm_calls(), npm);
    EXPECT_EQ(rig.launcher_calls(), launcher);
  }
}

TEST(UpdateCommand, LeftoverChecksAndSidecarFilesLeaveTheRightThings) {
  FakeHttpServer registry([](const std::string&) { return registry_json(200, R"({"version":"7.19.0"})"); });
  {
    // Run from <TESSARIN_HOME>/bin/tessarin: that leftover is the running
    // executable and stays; the others go.
    UpdateRig rig;
    rig.env["npm_config_registry"] = registry_url(registry);
    const fs::path bin = rig.tessarin_home / "bin";
    fs::create_directories(bin);
    // The link lets the real binary run under the leftover's path. canonical() makes the target
    // absolute, as a relative one would be looked up from bin.
    fs::create_symlink(fs::canonical(testkit::tessarin_binary()), bin / "tessarin");
    spit(bin / "tessarin.exe", "old");
    // A link to nothing is still a leftover and has to go, though its target does not exist.
    fs::create_symlink(rig.tmp.path() / "nowhere", bin / "tessarin-desktop.cmd");
    auto res = rig.run(bin / "tessarin");
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_NE(res.err.find("removed retired durable-install leftover(s) from " + bin.string() +
                           ": tessarin.exe, tessarin-desktop.cmd\n"),
              std::string::npos)
        << res.err;
    EXPECT_TRUE(fs::exists(bin / "tessarin"));
    // exists() on the path would follow the link and say no even if the link were still there;
    // symlink_status() looks at the link itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "tessarin-desktop.cmd")));
    EXPECT_FALSE(fs::exists(bin / "tessarin.exe"));
  }
  {
    // The dead record's six files go; an unrelated file in the folder stays.
    UpdateRig rig;
    rig.env["npm_config_registry"] = registry_url(registry);
    const fs::path data = rig.project / ".tessarin";
    const std::string port = std::to_string(closed_port());
    for (const char* name : {"sidecar.linux.port", "sidecar.port"}) spit(data / name, port);
    for (const char* name : {"sidecar.linux.pid", "sidecar.pid", "sidecar.linux.session", "sidecar.session"})
      spit(data / name, "1");
    // Shows that the cleanup removes the files it knows by name and not the folder with all it
    // holds.
    spit(data / "keep.txt", "mine");
    EXPECT_EQ(rig.run().exit_code, 0);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
  }
}

TEST(UpdateCommand, ProgramsComeOnlyFromAbsolutePathFolders) {
  // "." first on PATH with a planted ./npm and ./tessarin: neither runs, and
  // with no other npm the install cannot start.
  UpdateRig rig;
  // With the usual npm gone, the planted one is the only npm that a lookup through "." could find.
  fs::remove(rig.tools / "npm");
  const fs::path marker = rig.tmp.path() / "planted-ran";
  for (const char* name : {"npm", "tessarin"})
    spit(rig.project / name, "#!/bin/sh\necho ran > '" + marker.string() + "'\n", true);
  // The child works in the project, so "." means that folder. By shell convention an empty PATH
  // entry does too, and the trailing colons add such entries.
  rig.path_env = ".:" + rig.path_env + "::";
  auto res = rig.run();
  EXPECT_EQ(res.exit_code, 1);
  // The planted npm counts as not found, so the user gets the system's plain error for a missing
  // program.
  EXPECT_EQ(res.err, kNoDaemon + "Error: failed to start `" + kNpmLine +
                         "`\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(rig.launcher_calls().empty());
}

TEST(UpdateCommand, PathFoldersInsideTheProjectAreSkipped) {
  // Absolute PATH entries inside the working folder or the project root
  // (what `npm run` and direnv add), and a link to one: the planted npm and
  // tessarin never run; the ones outside the project do.
  FakeHttpServer registry([](const std::string&) { return registry_json(200, R"({"version":"7.19.0"})"); });
  UpdateRig rig;
  rig.env["npm_config_registry"] = registry_url(registry);
  // Marks project as the root, so that its folders count as inside the project even when the run
  // starts in sub.
  fs::create_directories(rig.project / ".git");
  const fs::path sub = rig.project / "sub";
  const fs::path marker = rig.tmp.path() / "planted-ran";
  const std::vector<fs::path> planted = {rig.project / "node_modules" / ".bin", sub / "bin"};
  for (const fs::path& dir : planted) {
    // The planted scripts exit with 0, so running one could pass for a normal step; the marker
    // file gives it away.
    for (const char* name : {"npm", "tessarin"})
      spit(dir / name, "#!/bin/sh\necho ran >> '" + marker.string() + "'\nexit 0\n", true);
  }
  // The link lies outside the project and only its target is inside, so comparing the path as
  // written would miss it.
  fs::create_symlink(rig.project / "node_modules" / ".bin", rig.tmp.path() / "linked-bin");
  rig.path_env = planted[0].string() + ":" + planted[1].string() + ":" + (rig.tmp.path() / "linked-bin").string() +
                 ":" + rig.path_env;
  auto opts = rig.options({"update"});
  // From sub, the first planted folder is inside the root but not the working folder, while the
  // second is inside both. Each of the two rules is needed.
  opts.cwd = sub;
  auto res = testkit::run_process(testkit::tessarin_binary(), opts);
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.err, kNoDaemon + complete("7.19.0") + kReregistered);
  EXPECT_FALSE(fs::exists(marker));
  const std::vector<std::string> calls = {rig.launcher.string() + " --version",
                                          rig.launcher.string() + " init --client all"};
  EXPECT_EQ(rig.launcher_calls(), calls);
}

TEST(UpdateCommand, AShadowingInstallEarlierOnPathIsReported) {
  FakeHttpServer registry([](const std::string&) { return registry_json(200, R"({"version":"7.19.0"})"); });
  UpdateRig rig;
  rig.env["npm_config_registry"] = registry_url(registry);
  const fs::path other = rig.tmp.path() / "other" / "bin" / "tessarin";
  // The other copy reports the expected version, so the version check passes and only its place on
  // PATH is left to warn about.
  rig.write_launcher(other, "tessarin 7.19.0", "", 0);
  // The other copy comes before prefix/bin, so the bare name finds it, while the fake npm's prefix
  // still points to the rig's launcher.
  rig.path_env = rig.tools.string() + ":" + other.parent_path().string() + ":" + (rig.prefix / "bin").string();
  auto res = rig.run();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  // The expected warning is made by the program's own formatter from these values. The test
  // therefore checks which copies and versions were found, not the wording.
  install::PathShadow shadow;
  shadow.installed_path = rig.launcher;
  shadow.installed_version = "7.19.0";
  shadow.shadow_path = other;
  shadow.shadow_version = "7.19.0";
  shadow.kind = install::ShadowKind::ForeignPrefix;
  EXPECT_EQ(res.err, kNoDaemon + complete("7.19.0") + install::format_install_drift_warnings(shadow) + "\n" +
                         kReregistered);
  // The bare name runs the copy PATH finds first, for the check and for init.
  const std::vector<std::string> calls = {other.string() + " --version", other.string() + " --version",
                                          rig.launcher.string() + " --version", other.string() + " init --client all"};
  EXPECT_EQ(rig.launcher_calls(), calls);
}

TEST(UpdateCommand, KilledDuringTheInstallLeavesTheVersionsRecordWhole) {
  UpdateRig rig;
  const fs::path started = rig.tmp.path() / "npm-started";
  // $$ is the shell's process id, and exec keeps that id for sleep. The file therefore names the
  // process the test must end later.
  rig.set_npm(0, "echo $$ > '" + started.string() + "'; exec /bin/sleep 60");
  const std::string stale = (rig.tmp.path() / "gone").string();
  // A stale entry to start with, so the test can tell whether the record was rewritten before npm
  // began.
  spit(rig.tessarin_home / "versions.json", nlohmann::json{{stale, "7.0.0"}}.dump());
  // Spawned and not run to its end, because the test has to act while the install is still going
  // on.
  testkit::Spawned update = testkit::spawn_process(testkit::tessarin_binary(), rig.options({"update"}));
  ASSERT_GT(update.pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The shell creates the file before echo fills it, so the loop waits for content and not just
  // for the file to exist.
  while (slurp(started).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string npm_pid = slurp(started);
  // Fails here if npm did not start within the 60 seconds, and keeps stoi() from getting an empty
  // string.
  ASSERT_FALSE(npm_pid.empty());
  ::kill(update.pid, SIGKILL);
  // Waiting for the killed update means that it can write nothing more when its record is read.
  // The fake npm outlives it and is ended by its own id.
  int status = 0;
  ::waitpid(update.pid, &status, 0);
  ::kill(std::stoi(npm_pid), SIGKILL);
  for (int fd : {update.in_fd, update.out_fd, update.err_fd}) ::close(fd);

  const std::string text = slurp(rig.tessarin_home / "versions.json");
  // With exceptions turned off a broken file gives a discarded value, which is not an object, so
  // the assertion fails and prints the text.
  auto record = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(record.is_object()) << text;
  // The stale entry is gone and the running binary's own entry is there, so the record was
  // rewritten before npm started. No temporary file is left from that write.
  EXPECT_FALSE(record.contains(stale));
  EXPECT_TRUE(record.contains(fs::canonical(testkit::tessarin_binary()).string()));
  EXPECT_FALSE(fs::exists(rig.tessarin_home / "versions.json.tmp"));
}

TEST(UpdateCommand, VersionLookupAsksNpmFromHomeAndKeepsItsDeadline) {
  // The build is 7.18.1: the first server offers something newer, the second the same version, and
  // the third accepts a request but does not answer it.
  FakeHttpServer registry_19([](const std::string&) { return registry_json(200, R"({"version":"7.19.0"})"); });
  FakeHttpServer registry_181([](const std::string&) { return registry_json(200, R"({"version":"7.18.1"})"); });
  FakeHttpServer hanging([](const std::string&) { return testkit::reply_silent(); });
  const auto version = [](UpdateRig& rig) {
    auto opts = rig.options({"--version"});
    // The variable goes both from the options and from what the child would inherit. Only then
    // does the command have to ask npm for the registry.
    opts.env.erase("npm_config_registry");
    opts.unset_env.push_back("npm_config_registry");
    return testkit::run_process(testkit::tessarin_binary(), opts);
  };
  {
    UpdateRig rig;
    rig.set_npm(0, "", registry_url(registry_19));
    auto r = version(rig);
    EXPECT_EQ(r.out, "tessarin 7.18.1\nUpdate available: 7.19.0 (run `tessarin update`)\n");
    // npm is asked once, and from the home folder, although the command was started in the
    // project.
    EXPECT_EQ(rig.npm_calls(), std::vector<std::string>{rig.home.string() + " | config get registry"});
  }
  {
    UpdateRig rig;
    rig.set_npm(0, "", registry_url(registry_181));
    // The registry offers the version that is already running, so no update line is printed.
    EXPECT_EQ(version(rig).out, "tessarin 7.18.1\n");
  }
  {
    // A planted ./npm in the project is never asked.
    UpdateRig rig;
    fs::remove(rig.tools / "npm");
    const fs::path marker = rig.tmp.path() / "planted-ran";
    // The planted npm names a registry with a newer version, so using its answer would add an
    // update line as well as leave the marker.
    spit(rig.project / "npm", "#!/bin/sh\necho ran > '" + marker.string() + "'\necho " + registry_url(registry_19) +
                                  "\n",
         true);
    rig.path_env = ".:" + rig.path_env;
    EXPECT_EQ(version(rig).out, "tessarin 7.18.1\n");
    EXPECT_FALSE(fs::exists(marker));
  }
  // An npm that never answers and a registry that never answers: the one
  // 1.5 s deadline ends both (not npm's 30 s, not the silent peer), and npm
  // is killed and reaped on it. How close to 1.5 s is the benchmark's to say.
  for (bool npm_hangs : {true, false}) {
    SCOPED_TRACE(npm_hangs);
    UpdateRig rig;
    const fs::path pid_file = rig.tmp.path() / "npm.pid";
    if (npm_hangs) {
      // exec keeps the shell's id, so the file names the sleeping process itself. Every call
      // hangs, whatever npm is asked.
      spit(rig.tools / "npm", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec /bin/sleep 30\n", true);
    } else {
      // npm answers at once here, so the whole wait falls on the registry.
      rig.set_npm(0, "", registry_url(hanging));
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = version(rig);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.out, "tessarin 7.18.1\n");
    // The lower bound is 50 ms short of the 1.5 s deadline and shows that the lookup really
    // waited. The upper one leaves room for a slow machine yet stays far below the 30 s npm would
    // sleep.
    EXPECT_GE(took, std::chrono::milliseconds(1450));
    EXPECT_LT(took, std::chrono::seconds(10));
    if (npm_hangs) {
      const std::string pid = slurp(pid_file);
      ASSERT_FALSE(pid.empty());
      // Signal 0 sends nothing and only asks whether the process exists. One that has ended but
      // was not waited for still exists, so this checks the reaping too.
      EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "npm left running";
    }
  }
}

}  // namespace
}  // namespace tessarin::cli

namespace tessarin::cli {
namespace {

TEST(UpdateCommand, ARunningDaemonIsStoppedAndAForeignOneLeftAlone) {
  FakeHttpServer registry([](const std::string&) { return registry_json(200, R"({"version":"7.19.0"})"); });
  {
    UpdateRig rig;
    rig.env["npm_config_registry"] = registry_url(registry);
    // The daemon shares the rig's TESSARIN_HOME, which is where update finds its port, pid and
    // token files.
    testkit::DaemonProcess daemon(rig.tessarin_home);
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
    auto res = rig.run();
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.err, "tessarin update: stopped daemon (pid " + std::to_string(daemon.pid()) + ").\n" +
                           complete("7.19.0") + kReregistered);
    // The daemon gets time to end before the check below, since signal 0 also succeeds for an
    // ended process nobody has waited for.
    daemon.wait_exit(std::chrono::seconds(10));
    EXPECT_NE(::kill(daemon.pid(), 0), 0);
    for (const char* name : {"daemon.linux.port", "daemon.linux.pid", "daemon.linux.token"})
      EXPECT_FALSE(fs::exists(rig.tessarin_home / name)) << name;
  }
  {
    // Its pid file names another process: both stay, and so do the files.
    UpdateRig rig;
    rig.env["npm_config_registry"] = registry_url(registry);
    // A fixed token, so that the test itself can open a session with the daemon.
    constexpr const char* kToken = "tok-update-0123";
    testkit::DaemonProcess daemon(rig.tessarin_home, {{"TESSARIN_DAEMON_AUTH_TOKEN", std::string(kToken)}});
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
    // A daemon whose files name another process ends itself once it has no
    // session left (its next look comes within seconds): one held open
    // keeps it serving through the update, however late that runs.
    const std::string open = nlohmann::json{{"project_root", rig.project.string()}, {"client_name", "mcp-stdio"}}.dump();
    auto opened = testkit::http_once(
        daemon.port(), "POST /v1/sessions/open HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           std::string(kToken) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(open.size()) + "\r\n\r\n" + open);
    // The answer is tested for presence before its status is read, and the message makes the same
    // distinction.
    ASSERT_TRUE(opened && opened->status == 200) << (opened ? opened->body : "no answer") << daemon.log();
    testkit::ProcessOptions sleeper_opts;
    sleeper_opts.args = {"60"};
    testkit::Spawned sleeper = testkit::spawn_process("/bin/sleep", sleeper_opts);
    ASSERT_GT(sleeper.pid, 0);
    // The port still leads to the daemon while the pid file now names the sleeper. The two no
    // longer agree, so update may signal neither of them.
    spit(rig.tessarin_home / "daemon.linux.pid", std::to_string(sleeper.pid));
    auto res = rig.run();
    EXPECT_EQ(res.err, "tessarin update: stopped daemon left running (failed ownership safety check).\n" +
                           complete("7.19.0") + kReregistered);
    // Both processes must still be running: neither the one that answers on the port nor the one
    // the file names was ended.
    EXPECT_EQ(::kill(daemon.pid(), 0), 0);
    EXPECT_EQ(::kill(sleeper.pid, 0), 0);
    EXPECT_TRUE(fs::exists(rig.tessarin_home / "daemon.linux.port"));
    ::kill(sleeper.pid, SIGKILL);
    ::waitpid(sleeper.pid, nullptr, 0);
    for (int fd : {sleeper.in_fd, sleeper.out_fd, sleeper.err_fd}) ::close(fd);
    // Ended by the test itself; the 0 shows that the daemon was still able to shut down normally
    // after the update had passed it by.
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
  }
}

}  // namespace
}  // namespace tessarin::cli

namespace tessarin::cli {
namespace {

// npm's install puts the built binary at <prefix>/bin/tessarin: update then
// verifies that copy and lets it register itself with every client.
TEST(UpdateCommand, TheFreshInstallRegistersItselfWithTheClients) {
  // The same version as this build, because the binary that gets installed is this build. A newer
  // one would make the check fail as "behind".
  FakeHttpServer registry([](const std::string&) { return registry_json(200, R"({"version":"7.18.1"})"); });
  UpdateRig rig;
  rig.env["npm_config_registry"] = registry_url(registry);
  rig.env["XDG_CONFIG_HOME"] = (rig.tmp.path() / "config").string();
  // The prefix lies in the system's temporary folder, which init refuses:
  // the run gets a temporary folder of its own.
  rig.env["TMPDIR"] = (rig.tmp.path() / "tmp").string();
  fs::create_directories(rig.tmp.path() / "tmp");
  // Takes the default fake away, so that only what npm puts here can answer the version check.
  fs::remove(rig.launcher);
  const std::string built = fs::canonical(testkit::tessarin_binary()).string();
  // A hard link is tried first and a copy is the fallback, for instance when the build lies on
  // another file system. Both tools are named by full path because PATH has no system folder.
  rig.set_npm(0, "/bin/ln -f '" + built + "' '" + rig.launcher.string() + "' 2>/dev/null || /bin/cp '" + built +
                     "' '" + rig.launcher.string() + "'; echo 'added 2 packages in 1s' >&2");
  fs::create_directories(rig.launcher.parent_path());
  auto res = rig.run();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  const auto lines = testkit::output_lines(res.err);
  // Guards the fixed indexes below. The first three lines and the last are pinned, while init's
  // own output in between is only searched for its closing message.
  ASSERT_GE(lines.size(), 4u) << res.err;
  EXPECT_EQ(lines[0], "tessarin update: no running daemon found.");
  EXPECT_EQ(lines[1], "added 2 packages in 1s");
  EXPECT_EQ(lines[2], "tessarin update complete — `tessarin --version` now reports 7.18.1.");
  EXPECT_EQ(lines.back(), "tessarin update: re-registered all MCP clients onto the new binary.");
  EXPECT_NE(res.err.find("tessarin init complete"), std::string::npos) << res.err;
  auto claude = nlohmann::json::parse(slurp(rig.home / ".claude.json"), nullptr, false);
  ASSERT_TRUE(claude.is_object());
  // The client must be pointed at the copy under npm's prefix, not at the build folder it was
  // linked or copied from. A missing member reads as null here and fails the comparison.
  EXPECT_EQ(claude["mcpServers"]["tessarin"]["command"], rig.launcher.string());

  // Skips only after the checks above have run, so they still count on a machine that lacks what
  // the script needs.
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  auto sdk = testkit::run_sdk_script("tests/cli/update_sdk.mjs", {(rig.home / ".claude.json").string(),
                                                                  rig.project.string(), rig.tessarin_home.string()});
  EXPECT_EQ(sdk.exit_code, 0) << sdk.err;
  EXPECT_EQ(sdk.out, "ok\n");
}

}  // namespace
}  // namespace tessarin::cli
