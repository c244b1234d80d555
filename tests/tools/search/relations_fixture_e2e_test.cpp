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

// The answer to `tool` once the index has loaded.
std::string when_ready(Session& s, const std::string& tool, const nlohmann::json& args) {
  for (int i = 0;; ++i) {
    std::string a = s.tool(tool, args);
    if (a.rfind("Index is loading", 0) != 0 && a.rfind("Index not loaded", 0) != 0) return a;
    if (i >= 2400) {
      ADD_FAILURE() << "the index never became ready";
      return a;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The relations fixtures committed as one repository.
void commit_fixtures(testkit::GitRepo& git) {
  auto files = fixture_files();
  files[".gitignore"] = ".tessarin/\n";
  git.commit_files(files, "start", 1700000000);
}

TEST(RelationsFixtureE2e, RustCrateAndJavaPackage) {
  testkit::TempDir tmp, home;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  commit_fixtures(git);
  const fs::path crate = repo / "rust";
  Session s(repo, home.path());
  when_ready(s, "search_symbols", {{"query", "enable_io"}});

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
// package, one bound anew by the modules importing it, and two Python
// properties. The expected lines are `git grep -n -w`
// of the name less the lines bound to another definition; a selector that
// leaves same-name uses out says "partial", never "full".
TEST(RelationsFixtureE2e, SelectorReferencesKeepResolvedUses) {
  testkit::TempDir tmp, home;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  std::map<std::string, std::string> files;
  for (auto& [path, text] : fixture_files()) {
    for (const char* dir :
         {"rust_selector/", "c_selector/", "python_reexport/", "python_property/", "python_rebound/"}) {
      if (path.starts_with(dir)) files[path] = text;
    }
  }
  files[".gitignore"] = ".tessarin/\n";
  git.commit_files(files, "start", 1700000000);
  Session s(repo, home.path());
  when_ready(s, "search_symbols", {{"query", "redis_strlcat"}});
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
      // Bound anew in each module importing it, through a module, a package
      // and an alias; alone.py calls its own peek.
      {"peek",
       "python_rebound/seqs/impl.py",
       "python_rebound",
       {"python_rebound/seqs/impl.py:1", "python_rebound/app/alone.py:1", "python_rebound/app/alone.py:5"},
       "full for current scope"},
      {"skip_first", "python_rebound/seqs/impl.py", "python_rebound", {"python_rebound/seqs/impl.py:5"},
       "full for current scope"},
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

// A definition selected by its file keeps the calls that reach it and
// leaves out the same-named calls of other types, packages, modules and
// scopes: every `git grep -w` line of the fixture is either the
// definition's own, listed, or one of those, which the answer never lists.
TEST(RelationsFixtureE2e, SelectorReferencesLeaveOutOtherOwnersCalls) {
  testkit::TempDir tmp, home;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  const std::vector<std::string> dirs = {"rust_methods/",    "go_package_calls/",   "js_receivers/",
                                         "java_static_receivers/", "py_module_receivers/", "cpp_scoped_calls/"};
  std::map<std::string, std::string> files;
  for (auto& [path, text] : fixture_files()) {
    for (const auto& dir : dirs) {
      if (path.starts_with(dir)) files[path] = text;
    }
  }
  files[".gitignore"] = ".tessarin/\n";
  git.commit_files(files, "start", 1700000000);
  Session s(repo, home.path());
  when_ready(s, "search_symbols", {{"query", "RegexBuilder"}});
  struct Case {
    std::string name, path, dir;
    Places own, listed, others;
  };
  const std::vector<Case> cases = {
      {"new",
       "rust_methods/src/re/builder.rs",
       "rust_methods",
       {"rust_methods/src/re/builder.rs:8", "rust_methods/src/re/mod.rs:10"},
       {"rust_methods/src/re/mod.rs:11", "rust_methods/tests/api.rs:6", "rust_methods/tests/api.rs:7"},
       {"rust_methods/src/re/builder.rs:13", "rust_methods/src/re/mod.rs:15", "rust_methods/tests/api.rs:8",
        "rust_methods/tests/api.rs:9"}},
      {"Open",
       "go_package_calls/kv/kv.go",
       "go_package_calls",
       {"go_package_calls/kv/kv.go:5", "go_package_calls/kv/kv.go:6", "go_package_calls/cache/cache.go:5"},
       {"go_package_calls/app/main.go:11", "go_package_calls/cache/cache.go:6", "go_package_calls/kv/example_test.go:11",
        "go_package_calls/kv/kv_test.go:9"},
       {"go_package_calls/app/main.go:12", "go_package_calls/cache/warm.go:8", "go_package_calls/kv/example_test.go:12",
        "go_package_calls/kv/kv_test.go:10"}},
      {"parse",
       "js_receivers/src/parser.ts",
       "js_receivers",
       {"js_receivers/src/parser.ts:1"},
       {"js_receivers/src/app.ts:5", "js_receivers/src/legacy.js:3", "js_receivers/src/ns.ts:3"},
       {"js_receivers/src/app.ts:4", "js_receivers/src/app.ts:6", "js_receivers/src/other.ts:1"}},
      {"max",
       "java_static_receivers/src/main/java/com/acme/util/Numbers.java",
       "java_static_receivers",
       {"java_static_receivers/src/main/java/com/acme/util/Numbers.java:6"},
       {"java_static_receivers/src/main/java/com/acme/app/Main.java:7",
        "java_static_receivers/src/main/java/com/acme/util/Sizes.java:5"},
       {"java_static_receivers/src/main/java/com/acme/app/Main.java:8",
        "java_static_receivers/src/main/java/com/acme/app/Main.java:9",
        "java_static_receivers/src/main/java/com/acme/app/Other.java:5"}},
      {"parse",
       "py_module_receivers/pkg/parser.py",
       "py_module_receivers",
       {"py_module_receivers/pkg/parser.py:1"},
       {"py_module_receivers/app.py:7", "py_module_receivers/ns.py:6"},
       {"py_module_receivers/app.py:6", "py_module_receivers/other.py:4"}},
      {"max",
       "cpp_scoped_calls/src/util.cpp",
       "cpp_scoped_calls",
       {"cpp_scoped_calls/src/util.cpp:3", "cpp_scoped_calls/src/util.h:3"},
       {"cpp_scoped_calls/src/app.cpp:6"},
       {"cpp_scoped_calls/src/app.cpp:5", "cpp_scoped_calls/src/other.cpp:2"}},
  };
  for (const auto& c : cases) {
    // The table accounts for every line the oracle finds, imports aside.
    Places grep = grep_places(git, {"-w", c.name, "--", c.dir});
    for (const Places* part : {&c.own, &c.listed, &c.others}) {
      for (const auto& p : *part) EXPECT_EQ(grep.erase(p), 1u) << c.name << " " << p;
    }
    for (const auto& p : grep) {
      const std::string text = git.git({"grep", "-h", "-w", c.name, "--", p.substr(0, p.rfind(':'))});
      EXPECT_NE(text.find("import"), std::string::npos) << c.name << " unaccounted " << p;
    }
    const std::string a = s.tool("find_references", {{"name", c.name}, {"path", c.path}, {"compact", true}});
    Places got;
    std::string file;
    std::istringstream lines(a);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != ' ' && line.find(' ') == std::string::npos && line.find('/') != std::string::npos)
        file = line;
      else if (line.starts_with("  :") && !file.empty())
        got.insert(file + ":" + line.substr(3, line.find_first_not_of("0123456789", 3) - 3));
    }
    for (const auto& p : c.listed) EXPECT_TRUE(got.contains(p)) << c.name << " misses " << p << "\n" << a;
    for (const auto& p : c.others) EXPECT_FALSE(got.contains(p)) << c.name << " lists " << p << "\n" << a;
  }
}

// Dependents as the binary answers them. Rust, across the three-crate
// workspace: the users of Handle through a use list in a macro body, a
// written path from another crate and a name a use binds, each once; no
// file of the crate that does not depend on ws-core. C: an angle include
// under a folder the project's Makefile names.
TEST(RelationsFixtureE2e, WorkspaceAndBuildFileDependents) {
  testkit::TempDir tmp, home;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  commit_fixtures(git);
  Session s(repo, home.path());
  const std::string a = when_ready(s, "find_dependents", {{"path", "rust_ws/core/src/runtime/handle.rs"}});
  std::set<std::string> got;
  Places listed;  // "path:line" of each reference line shown
  std::istringstream lines(a);
  std::string file;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("rust_ws/")) got.insert(file = line);
    std::smatch m;
    if (!file.empty() && std::regex_search(line, m, std::regex(R"(^  (\d+): )"))) listed.insert(file + ":" + m[1].str());
  }
  EXPECT_EQ(got, (std::set<std::string>{"rust_ws/app/benches/copy.rs", "rust_ws/app/src/jobs.rs",
                                        "rust_ws/app/src/main.rs", "rust_ws/core/src/runtime/mod.rs"}))
      << a;
  EXPECT_NE(a.find("4 files depend on rust_ws/core/src/runtime/handle.rs"), std::string::npos) << a;
  // Each line shown names Handle as the file writes it.
  const Places want = grep_places(git, {"-w", "Handle", "--", "rust_ws/app", "rust_ws/core/src/runtime/mod.rs"});
  EXPECT_FALSE(listed.empty()) << a;
  for (const auto& p : listed) EXPECT_TRUE(want.contains(p)) << p << "\n" << a;

  // Paths that name without calling (a constant in code, in a macro's
  // arguments and by $crate, an attribute), modules a #[path] loads and a
  // test root's inline module: each dependent as `cargo check` resolves it
  // (ImportResolution.RustWorkspaceDependentsTable runs that).
  const std::vector<std::pair<std::string, std::set<std::string>>> named = {
      {"rust_ws/core/src/limits.rs",
       {"rust_ws/app/benches/copy.rs", "rust_ws/core/src/lib.rs", "rust_ws/core/src/macros.rs",
        "rust_ws/core/src/time/sleep_impl.rs", "rust_ws/core/src/user.rs"}},
      {"rust_ws/core/src/sys/posix.rs", {"rust_ws/app/src/jobs.rs", "rust_ws/core/src/sys/mod.rs"}},
      {"rust_ws/core/src/attrs.rs", {"rust_ws/app/src/marked.rs", "rust_ws/core/src/lib.rs"}},
      {"rust_ws/app/tests/support/seeds.rs", {"rust_ws/app/tests/flow.rs"}},
  };
  for (const auto& [target, want] : named) {
    const std::string answer = s.tool("find_dependents", {{"path", target}, {"compact", true}});
    std::set<std::string> files;
    std::istringstream in(answer);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex(R"(^  (rust_ws/\S+))"))) files.insert(m[1].str());
    }
    EXPECT_EQ(files, want) << answer;
  }

  // A use path is one reference, however often the qualified scan meets the
  // name inside it: each `sleep` line is listed once per word git grep finds.
  {
    const std::string refs = s.tool("find_references", {{"name", "sleep"}, {"max_tokens", 100000}});
    const std::string words = git.git({"grep", "-n", "-o", "-w", "sleep", "--", "rust_ws/core/src/time/mod.rs"});
    ASSERT_NE(words.find("rust_ws/core/src/time/mod.rs:3:sleep"), std::string::npos) << words;
    const std::string line = "  3: pub use self::sleep_impl::sleep;";
    std::size_t seen = 0;
    for (std::size_t at = refs.find(line); at != std::string::npos; at = refs.find(line, at + 1)) ++seen;
    EXPECT_EQ(seen, 1u) << refs;
  }

  // <linenoise.h> resolves under the folder src/Makefile passes with -I, as
  // the compiler given that flag finds it; <stdint.h> is the compiler's own.
  const std::string ln = s.tool("find_dependents", {{"path", "c_system/deps/linenoise/linenoise.h"}});
  EXPECT_NE(ln.find("1 files depend on c_system/deps/linenoise/linenoise.h"), std::string::npos) << ln;
  EXPECT_NE(ln.find("\nc_system/src/main.c\n"), std::string::npos) << ln;
  const std::string std_int = s.tool("find_dependents", {{"path", "c_system/vendor/compat/C99/stdint.h"}});
  EXPECT_EQ(std_int.find("depend on"), std::string::npos) << std_int;
  const fs::path cc = testkit::find_on_path("cc");
  if (cc.empty()) GTEST_SKIP() << "no C compiler: the include is not checked against one";
  testkit::ProcessOptions o;
  o.cwd = repo / "c_system/src";
  o.args = {"-MM", "-MG", "-I../deps/linenoise", "main.c"};
  const auto r = testkit::run_process(cc, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("../deps/linenoise/linenoise.h"), std::string::npos) << r.out;
}

// A search_symbols miss whose query names symbols only in generated or test
// files says how many and which parameter lets them in; the counts are the
// definitions `git grep` finds there.
TEST(RelationsFixtureE2e, FilteredSymbolMisses) {
  testkit::TempDir tmp, home;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  git.commit_files({{".gitignore", ".tessarin/\n"},
                    {"src/lib.rs", "pub fn shown() {}\n"},
                    {"crates/syntax/src/ast/generated/nodes.rs", "pub struct ReturnTypeSyntax;\npub fn twice_hidden() {}\n"},
                    {"tests/test_requests.py", "def test_preparing_url():\n    pass\n"},
                    {"tests/twice.rs", "fn twice_hidden() {}\n"}},
                   "start", 1700000000);
  Session s(repo, home.path());
  when_ready(s, "search_symbols", {{"query", "shown"}});
  const std::string tip =
      "\nTip: get_symbol (body) | get_symbol_context (callers/callees) | get_file_context (file overview)";
  auto in_generated = [&](const std::string& n) {
    return " " + n + " match(es) found in generated files \u2014 set include_generated=true to include them.";
  };
  auto in_tests = [&](const std::string& n) {
    return " " + n + " match(es) found in test modules \u2014 set include_tests=true to include them.";
  };
  auto defs = [&](const std::string& re, const std::string& where) {
    return std::to_string(grep_places(git, {"-E", re, "--", where}).size());
  };
  struct Case {
    std::string query, want;
  };
  const std::vector<Case> cases = {
      {"ReturnTypeSyntax", "No symbols matching 'ReturnTypeSyntax' in source code." +
                               in_generated(defs(R"(struct ReturnTypeSyntax\b)", "crates")) + tip},
      {"test_preparing_url",
       "No symbols matching 'test_preparing_url' in source code." + in_tests(defs(R"(def test_preparing_url\b)", "tests")) + tip},
      {"twice_hidden", "No symbols matching 'twice_hidden' in source code." + in_tests(defs(R"(fn twice_hidden\b)", "tests")) +
                           in_generated(defs(R"(fn twice_hidden\b)", "crates")) + tip},
      {"nowhere_at_all",
       "No symbols matching 'nowhere_at_all'. Try: search_text(query=\"nowhere_at_all\") for text matches, or "
       "explore(query=\"nowhere_at_all\") for concept-based discovery." + tip},
  };
  for (const auto& c : cases) EXPECT_EQ(s.tool("search_symbols", {{"query", c.query}}), c.want) << c.query;
  // The parameter named lets them in.
  const std::string found = s.tool("search_symbols", {{"query", "ReturnTypeSyntax"}, {"include_generated", true}});
  EXPECT_NE(found.find("struct ReturnTypeSyntax  (crates/syntax/src/ast/generated/nodes.rs)"), std::string::npos) << found;
}

}  // namespace
}  // namespace tessarin::tools
