// End to end over stdio: the built binary answers relation questions on a
// small Rust crate (a module tree with two Handle types, items inside macro
// bodies, generic and qualified trait impls, PollSemaphore beside
// Semaphore) and a Java package implementing an interface it does not
// define. Expected places come from git grep over the same files; rustc,
// when present, checks that a rename leaves the crate compiling.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/git_repo.h"
#include "support/line_process.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;
using Places = std::set<std::string>;

std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> out;
  const fs::path root = testkit::fixtures_dir() / "relations";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out[fs::relative(e.path(), root).generic_string()] = s.str();
  }
  return out;
}

class Session {
 public:
  Session(const fs::path& repo, const fs::path& home) : process_(testkit::tessarin_binary(), options(repo, home)) {
    send("initialize", {{"protocolVersion", "2025-06-18"},
                        {"capabilities", nlohmann::json::object()},
                        {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    process_.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  nlohmann::json send(const std::string& method, const nlohmann::json& params) {
    const int id = ++id_;
    process_.send(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    while (auto line = process_.next_line()) {
      auto msg = nlohmann::json::parse(*line, nullptr, false);
      if (msg.is_object() && msg.contains("id") && msg["id"] == id) return msg;
    }
    ADD_FAILURE() << "no answer to " << method << "\n" << process_.err();
    return {};
  }

  std::string tool(const std::string& name, const nlohmann::json& args) {
    auto msg = send("tools/call", {{"name", name}, {"arguments", args}});
    if (!msg.contains("result")) return "no result: " + msg.dump();
    return msg["result"]["content"][0]["text"].get<std::string>();
  }

  ~Session() { process_.finish(); }

 private:
  static testkit::ProcessOptions options(const fs::path& repo, const fs::path& home) {
    testkit::ProcessOptions o;
    o.cwd = repo;
    o.env = {{"TESSARIN_HOME", home.string()},
             {"HOME", home.string()},
             {"TESSARIN_NO_DAEMON", "1"},
             {"SPDLOG_LEVEL", "warn"}};
    o.unset_env = {"TESSARIN_AUTO_INDEX"};
    return o;
  }

  testkit::LineProcess process_;
  int id_ = 0;
};

// Asks for a symbol until the index answers, for at most two minutes.
bool wait_until_ready(Session& s, const std::string& query) {
  for (int i = 0; i < 2400; ++i) {
    const std::string a = s.tool("search_symbols", {{"query", query}});
    if (a.rfind("Index is loading", 0) != 0 && a.rfind("Index not loaded", 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// "path:line" of every match of `re` (group 1 the path, group 2 the line).
Places places(const std::string& text, const std::regex& re) {
  Places out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1].str() + ":" + (*it)[2].str());
  return out;
}

Places grep_places(const testkit::GitRepo& git, std::vector<std::string> args) {
  args.insert(args.begin(), {"grep", "-n"});
  Places out;
  std::istringstream lines(git.git(args));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t a = line.find(':');
    const std::size_t b = line.find(':', a + 1);
    out.insert(line.substr(0, b));
  }
  return out;
}

std::set<std::string> grep_files(const testkit::GitRepo& git, std::vector<std::string> args) {
  args.insert(args.begin(), {"grep", "-l"});
  std::set<std::string> out;
  std::istringstream lines(git.git(args));
  for (std::string line; std::getline(lines, line);) out.insert(line);
  return out;
}

TEST(RelationsFixtureE2e, RustCrateAndJavaPackage) {
  testkit::TempDir tmp, home;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  auto files = fixture_files();
  files[".gitignore"] = ".tessarin/\n";
  git.commit_files(files, "start", 1700000000);
  const fs::path crate = repo / "rust";
  Session s(repo, home.path());
  ASSERT_TRUE(wait_until_ready(s, "enable_io")) << "the index never became ready";

  // Items inside cfg_x! { ... } bodies are symbols and their calls references.
  for (const char* name : {"enable_io", "enable_all", "start"}) {
    const std::string a = s.tool("search_symbols", {{"query", name}});
    const Places got = places(a, std::regex(std::string(R"((rust/src/[\w/]+\.rs):(\d+))")));
    const Places want = grep_places(git, {"-E", std::string(R"(pub fn )") + name + R"(\()", "--", "rust/src"});
    for (const auto& p : want) EXPECT_TRUE(got.contains(p)) << name << " " << p << "\n" << a;
  }
  {
    const std::string a = s.tool("find_references", {{"name", "enable_io"}});
    const Places want = grep_places(git, {"-F", ".enable_io()", "--", "rust/src"});
    ASSERT_EQ(want.size(), 1u);
    EXPECT_NE(a.find("rust/src/runtime/builder.rs"), std::string::npos) << a;
    const std::string line = want.begin()->substr(want.begin()->rfind(':') + 1);
    EXPECT_NE(a.find("  " + line + ":"), std::string::npos) << a;
  }

  // Implementations by base name: lines of the impl or implements clause.
  struct ImplCase {
    std::string name;
    std::vector<std::string> grep;
  };
  const std::vector<ImplCase> impls = {
      {"HirDisplay", {"-E", R"(^impl.* HirDisplay<'db> for )", "--", "rust/src"}},
      {"Debug", {"-E", R"(^impl.* fmt::Debug for )", "--", "rust/src"}},
      {"AsyncRead", {"-E", R"(^impl.* AsyncRead for )", "--", "rust/src"}},
      {"ApplicationContextInitializer", {"-E", R"(implements .*ApplicationContextInitializer<)", "--", "java"}},
  };
  for (const auto& c : impls) {
    const std::string a = s.tool("find_references", {{"name", c.name}, {"mode", "implementations"}});
    const Places got = places(a, std::regex(R"(\(((?:rust|java)/[\w/.]+):(\d+)\))"));
    const Places want = grep_places(git, c.grep);
    EXPECT_GE(want.size(), 2u) << c.name;
    EXPECT_EQ(got, want) << c.name << "\n" << a;
  }

  // Dependents of one of the two Handle files: the users of the runtime's
  // Handle, reached through the module tree and the re-export in mod.rs;
  // never the users of io's Handle.
  {
    const std::string a = s.tool("find_dependents", {{"path", "rust/src/runtime/handle.rs"}});
    std::set<std::string> got;
    std::istringstream lines(a);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("rust/src/")) got.insert(line);
    const std::set<std::string> handle_users = grep_files(git, {"-w", "Handle", "--", "rust/src"});
    const std::set<std::string> io_users = grep_files(git, {"-F", "io::handle::Handle", "--", "rust/src"});
    const std::set<std::string> io_local = grep_files(git, {"-F", "super::handle::Handle", "--", "rust/src/io"});
    std::set<std::string> want;
    for (const auto& f : handle_users) {
      if (f != "rust/src/runtime/handle.rs" && f != "rust/src/io/handle.rs" && !io_users.contains(f) &&
          !io_local.contains(f))
        want.insert(f);
    }
    EXPECT_EQ(want, (std::set<std::string>{"rust/src/app.rs", "rust/src/runtime/builder.rs", "rust/src/runtime/mod.rs",
                                           "rust/src/runtime/runtime.rs"}));
    EXPECT_EQ(got, want) << a;
  }

  // A rename of Semaphore leaves PollSemaphore alone, and the crate compiles.
  {
    const nlohmann::json args = {
        {"path", "rust/src/sync/semaphore.rs"}, {"name", "Semaphore"}, {"new_name", "Sem"}, {"dry_run", true}};
    const std::string dry = s.tool("batch_rename", args);
    EXPECT_EQ(dry.find("PollSem"), std::string::npos) << dry;
    // One site per whole-word occurrence in the crate.
    const std::string words = git.git({"grep", "-o", "-w", "Semaphore", "--", "rust/src"});
    const auto sites = std::count(words.begin(), words.end(), '\n') + (words.empty() ? 0 : 1);
    const std::string count = "\u2014 " + std::to_string(sites) + " site(s) across";
    EXPECT_NE(dry.find(count), std::string::npos) << count << "\n" << dry;
    EXPECT_NE(dry.find("rust/src/app.rs"), std::string::npos) << dry;
    nlohmann::json real = args;
    real["dry_run"] = false;
    const std::string applied = s.tool("batch_rename", real);
    std::ifstream in(crate / "src/app.rs");
    std::stringstream app;
    app << in.rdbuf();
    EXPECT_NE(app.str().find("crate::sync::Sem::new(1)"), std::string::npos) << applied << "\n" << app.str();
    EXPECT_NE(app.str().find("crate::sync::PollSemaphore::new(2)"), std::string::npos) << app.str();
    const fs::path rustc = testkit::find_on_path("rustc");
    if (rustc.empty()) {
      GTEST_SKIP() << "rustc is not installed: the renamed crate is not compiled";
    }
    testkit::ProcessOptions o;
    o.cwd = crate;
    o.args = {"--edition",
              "2021",
              "--crate-type",
              "lib",
              "--emit=metadata",
              "-o",
              (fs::canonical(tmp.path()) / "out.rmeta").string(),
              "src/lib.rs"};
    const auto r = testkit::run_process(rustc, o);
    EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << applied;
  }
}

// Selector references as an agent asks them after search_symbols, on the
// fixtures of a re-exported Rust function, a C function declared in a
// header reached through another, a Python function re-exported by its
// package and two Python properties. The expected lines are `git grep -n -w`
// of the name less the lines bound to another definition; a selector that
// leaves same-name uses out says "partial", never "full".
TEST(RelationsFixtureE2e, SelectorReferencesKeepResolvedUses) {
  testkit::TempDir tmp, home;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  std::map<std::string, std::string> files;
  for (auto& [path, text] : fixture_files()) {
    for (const char* dir : {"rust_selector/", "c_selector/", "python_reexport/", "python_property/"}) {
      if (path.starts_with(dir)) files[path] = text;
    }
  }
  files[".gitignore"] = ".tessarin/\n";
  git.commit_files(files, "start", 1700000000);
  Session s(repo, home.path());
  ASSERT_TRUE(wait_until_ready(s, "redis_strlcat")) << "the index never became ready";
  struct Case {
    std::string name, path, dir;
    std::set<std::string> not_this;  // grep lines bound elsewhere (or the definition's own)
    std::string completeness;
  };
  const std::vector<Case> cases = {
      {"remove_dir",
       "rust_selector/src/fs/remove_dir.rs",
       "rust_selector",
       {"rust_selector/src/fs/mod.rs:1", "rust_selector/src/fs/remove_dir.rs:1", "rust_selector/src/fs/remove_dir.rs:2",
        "rust_selector/src/other.rs:1", "rust_selector/src/other.rs:4", "rust_selector/tests/fs_dir.rs:7"},
       "full for current scope"},
      {"try_enter_blocking_region", "rust_selector/src/runtime/context.rs", "rust_selector",
       {"rust_selector/src/runtime/context.rs:1"}, "full for current scope"},
      {"redis_strlcat",
       "c_selector/src/util.c",
       "c_selector",
       {"c_selector/src/util.c:3", "c_selector/src/util.h:2", "c_selector/deps/other/strl.c:3",
        "c_selector/deps/other/strl.h:2", "c_selector/deps/other/use.c:3"},
       "full for current scope"},
      {"head",
       "python_reexport/pkg/api.py",
       "python_reexport",
       {"python_reexport/pkg/api.py:5", "python_reexport/pkg/api.py:6", "python_reexport/pkg/sessions.py:2",
        "python_reexport/client3.py:3"},
       "partial; 1 ambiguous same-name reference(s) left out"},
      {"host",
       "python_property/net.py",
       "python_property",
       {"python_property/net.py:2", "python_property/net.py:3", "python_property/net.py:7", "python_property/use.py:5",
        "python_property/use.py:6"},
       "full for current scope"},
      {"port",
       "python_property/net.py",
       "python_property",
       {"python_property/net.py:2", "python_property/net.py:4", "python_property/net.py:11", "python_property/ports.py:1",
        "python_property/ports.py:7", "python_property/use.py:7"},
       "partial; 2 ambiguous same-name reference(s) left out"},
  };
  for (const auto& c : cases) {
    const std::string a = s.tool("find_references", {{"name", c.name}, {"path", c.path}});
    Places want = grep_places(git, {"-w", c.name, "--", c.dir});
    for (const auto& p : c.not_this) EXPECT_EQ(want.erase(p), 1u) << c.name << " " << p;
    const bool said = a.find("| " + c.completeness + "\n") != std::string::npos ||
                      a.find("Completeness: " + c.completeness + "\n") != std::string::npos;
    EXPECT_TRUE(said) << c.name << "\n" << a;
    EXPECT_EQ(a.find("No references found"), std::string::npos) << c.name << "\n" << a;
    // Each wanted line is listed as a match line of its file.
    for (const auto& p : want) {
      const std::string file = p.substr(0, p.rfind(':'));
      const std::string line = p.substr(p.rfind(':') + 1);
      const std::size_t at = a.find("\n" + file + "\n");
      ASSERT_NE(at, std::string::npos) << c.name << " " << p << "\n" << a;
      const std::size_t next = a.find("\n\n", at + 1);
      const std::string group = a.substr(at, next == std::string::npos ? std::string::npos : next - at);
      EXPECT_NE(group.find("\n  " + line + ": "), std::string::npos) << c.name << " " << p << "\n" << a;
    }
  }
  // get_symbol_context names the same callers and says partial, with the
  // count, in its default and bundle modes.
  for (const bool bundle : {false, true}) {
    const std::string a =
        s.tool("get_symbol_context", {{"name", "head"}, {"path", "python_reexport/pkg/api.py"}, {"bundle", bundle}});
    EXPECT_NE(a.find("python_reexport/client.py"), std::string::npos) << a;
    EXPECT_NE(a.find("python_reexport/client2.py"), std::string::npos) << a;
    EXPECT_NE(a.find("partial"), std::string::npos) << a;
    EXPECT_NE(a.find("1 same-name reference(s) left out as ambiguous"), std::string::npos) << a;
    EXPECT_EQ(a.find("Completeness: full"), std::string::npos) << a;
  }
}

}  // namespace
}  // namespace tessarin::tools
