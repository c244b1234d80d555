// Repositories as a prober leaves them, through the built executable: a
// truncated loose object answers at once as a missing one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/git_repo.h"
#include "support/line_process.h"
#include "support/support.h"

namespace tessarin::git {
namespace {

namespace fs = std::filesystem;

class Session {
 public:
  Session(const fs::path& project, const fs::path& home) : process_(testkit::tessarin_binary(), options(project, home)) {
    EXPECT_TRUE(process_.send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
    EXPECT_TRUE(answer(0));
    EXPECT_TRUE(process_.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  }
  ~Session() { process_.finish(); }

  // The answer's text; "<no answer>" when none came within the time.
  std::string call(const std::string& tool, const nlohmann::json& arguments) {
    const int id = next_id_++;
    EXPECT_TRUE(process_.send(nlohmann::json{{"jsonrpc", "2.0"},
                                             {"id", id},
                                             {"method", "tools/call"},
                                             {"params", {{"name", tool}, {"arguments", arguments}}}}
                                  .dump()));
    auto got = answer(id);
    if (!got || !got->contains("result")) return got ? got->dump() : "<no answer>";
    return (*got)["result"]["content"][0]["text"].get<std::string>();
  }
  std::string call_when_loaded(const std::string& tool, const nlohmann::json& arguments) {
    std::string text;
    for (int i = 0; i < 600; ++i) {
      text = call(tool, arguments);
      if (text.rfind("Index is loading", 0) != 0 && text.rfind("Index not loaded", 0) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
  }

 private:
  static testkit::ProcessOptions options(const fs::path& project, const fs::path& home) {
    testkit::ProcessOptions opts;
    opts.cwd = project;
    opts.env = {{"TESSARIN_HOME", home.string()}, {"HOME", home.string()}, {"TESSARIN_NO_DAEMON", "1"}};
    return opts;
  }
  std::optional<nlohmann::json> answer(int id) {
    // Every answer here comes in well under this, sanitizers and all; the
    // fault was no answer ever.
    while (auto line = process_.next_line(30000)) {
      nlohmann::json message = nlohmann::json::parse(*line, nullptr, false);
      if (!message.is_discarded() && message.contains("id") && message["id"] == id) return message;
    }
    return std::nullopt;
  }

  testkit::LineProcess process_;
  int next_id_ = 1;
};

void make_history(const testkit::GitRepo& repo) {
  repo.commit_files({{"src/A.java", "class A { void a() {} }\n"}, {"src/B.java", "class B { void b() {} }\n"}}, "one",
                    1700000000);
  repo.commit_files({{"src/A.java", "class A { void a() {} void a2() {} }\n"}}, "two", 1700000100);
}

fs::path loose_file(const testkit::GitRepo& repo, const std::string& rev) {
  const std::string id = repo.git({"rev-parse", rev});
  return repo.dir() / ".git" / "objects" / id.substr(0, 2) / id.substr(2);
}

TEST(HostileRepoE2e, ACutLooseBlobAnswersAsAMissingOne) {
  testkit::TempDir cut_dir, gone_dir, home_a, home_b;
  testkit::GitRepo cut(cut_dir.path()), gone(gone_dir.path());
  make_history(cut);
  make_history(gone);
  ASSERT_EQ(cut.git({"rev-parse", "HEAD:src/A.java"}), gone.git({"rev-parse", "HEAD:src/A.java"}));
  {
    const fs::path f = loose_file(cut, "HEAD:src/A.java");
    std::string bytes;
    {
      std::ifstream in(f, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    fs::permissions(f, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(f, std::ios::binary | std::ios::trunc) << bytes.substr(0, 10);
  }
  fs::remove(loose_file(gone, "HEAD:src/A.java"));

  Session a(fs::canonical(cut_dir.path()), home_a.path());
  Session b(fs::canonical(gone_dir.path()), home_b.path());
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"diff_symbols", {{"base", "HEAD~1"}, {"target", "HEAD"}}},
      {"what_changed", {{"git_ref", "HEAD~1"}}},
      {"what_changed", nlohmann::json::object()},
  };
  for (const auto& [tool, args] : calls) {
    const std::string missing = b.call_when_loaded(tool, args);
    EXPECT_NE(missing, "<no answer>") << tool << args.dump();
    EXPECT_EQ(a.call_when_loaded(tool, args), missing) << tool << args.dump();
  }
  // The session still answers after them.
  EXPECT_NE(a.call("health", nlohmann::json::object()), "<no answer>");
}

}  // namespace
}  // namespace tessarin::git
