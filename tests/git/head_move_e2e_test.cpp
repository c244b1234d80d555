// The history statistics of a session follow HEAD through the built
// executable: after a checkout of another branch (the watcher sees its
// files change) and after a commit that changes no file of the tree (the
// watcher's periodic pass looks), a file's git activity and co-changes
// are what a session started there answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/git_repo.h"
#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::git {
namespace {

namespace fs = std::filesystem;
using Session = testkit::StdioSession;

// The "Git activity" block of a file context, through its co-changes.
std::string activity(const std::string& text) {
  // The block runs to the first blank line after its heading, or to the end of the text when there
  // is none. A missing block becomes a fixed marker, so two answers without one still compare
  // equal.
  const std::size_t at = text.find("Git activity:");
  if (at == std::string::npos) return "<none>";
  const std::size_t end = text.find("\n\n", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Holds the texts in the order they were asked. Equality compares whole strings in that order, so
// one differing character makes two sessions' answers unequal.
struct Answers {
  std::vector<std::string> texts;
  bool operator==(const Answers&) const = default;
};

Answers answers(Session& s) {
  Answers out;
  for (const char* path : {"src/A.java", "src/B.java"}) {
    out.texts.push_back(activity(s.call("get_file_context", {{"path", path}})));
    out.texts.push_back(s.call("analyze_file_impact", {{"path", path}, {"include_co_changes", true}}));
  }
  return out;
}

// Asked until the history statistics are ready, as a client would.
Answers answers_when_ready(Session& s) {
  // Sleeps for at most 60 × 250 ms, 15 seconds, besides the calls themselves. Running out is no
  // failure here: the answers are taken as they are, and the caller's comparison decides.
  for (int i = 0; i < 60; ++i) {
    const std::string health = s.call_when_loaded("health", nlohmann::json::object());
    if (health.find("Git temporal: ready") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return answers(s);
}

std::string dump(const Answers& a) {
  std::ostringstream out;
  for (const auto& t : a.texts) out << t << "\n----\n";
  return out.str();
}

TEST(HeadMoveE2e, HistoryFollowsACheckoutOfAnotherBranch) {
  testkit::TempDir dir, home_side, home_live;
  testkit::GitRepo repo(dir.path());
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  repo.commit_files({{"src/A.java", "class A { void a() {} }\n"}, {"src/B.java", "class B {}\n"}}, "one", now - 5000);
  repo.git({"branch", "side"});
  // Both branches share the first commit. Main then changes both files together three times, at
  // now - 4000, - 3900 and - 3800, while side changes only A.java once, so the activity and the
  // co-changes both differ between the branches.
  for (int i = 0; i < 3; ++i)
    repo.commit_files({{"src/A.java", "class A { void a" + std::to_string(i) + "() {} }\n"},
                       {"src/B.java", "class B { int b" + std::to_string(i) + "; }\n"}},
                      "main " + std::to_string(i), now - 4000 + i * 100, "mainer");
  repo.git({"checkout", "-q", "side"});
  repo.commit_files({{"src/A.java", "class A { void side() {} }\n"}}, "side", now - 3000, "sider");
  const fs::path root = fs::canonical(dir.path());

  Answers side;
  {
    // The inner scope ends this session before its data folder is removed and the branch is
    // switched.
    Session s(root, home_side.path());
    side = answers_when_ready(s);
  }
  // The live session must build its statistics from main, not from what the first session left in
  // the work tree.
  fs::remove_all(root / ".tessarin");
  repo.git({"checkout", "-q", "main"});
  Session live(root, home_live.path());
  const Answers on_main = answers_when_ready(live);
  // If the two branches gave equal answers, the loop below would succeed at once without any
  // refresh.
  ASSERT_NE(on_main, side) << dump(on_main);

  repo.git({"checkout", "-q", "side"});
  Answers after;
  // Old answers are expected at first, so the session is polled, with up to 30 seconds of sleep.
  // The check after the loop fails with both texts if they never match.
  for (int i = 0; i < 120; ++i) {
    after = answers(live);
    if (after == side) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(dump(after), dump(side));
}

TEST(HeadMoveE2e, HistoryFollowsACommitThatChangesNoFile) {
  testkit::TempDir dir, copy, home_live, home_cold;
  testkit::GitRepo repo(dir.path());
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  repo.commit_files({{"src/A.java", "class A { void a() {} }\n"}, {"src/B.java", "class B {}\n"}}, "one", now - 5000);
  const fs::path root = fs::canonical(dir.path());
  testkit::ProcessOptions opts;
  opts.cwd = root;
  opts.env = {{"TESSARIN_HOME", home_live.path().string()},
              {"HOME", home_live.path().string()},
              {"TESSARIN_NO_DAEMON", "1"},
              {"TESSARIN_RECONCILE_INTERVAL", "1"}};
  Session live(testkit::tessarin_binary(), opts);
  // The change is saved, and seen, well before it is committed.
  std::ofstream(root / "src/A.java") << "class A { void a2() {} }\n";
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // session is asked.
  std::ofstream(root / "src/B.java") << "class B { int b; }\n";
  const Answers before = answers_when_ready(live);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Both edited files are already tracked, so -a takes them in. The work tree keeps its bytes and
  // only the repository's own data changes.
  repo.git({"commit", "-qam", "two"});

  // The copy has the same history and files, so a fresh session there gives the expected answers
  // without touching the live one. Its data folder is removed so that nothing the live session
  // stored is reused.
  fs::copy(root, copy.path() / "repo", fs::copy_options::recursive);
  fs::remove_all(copy.path() / "repo" / ".tessarin");
  Answers cold;
  {
    Session s(fs::canonical(copy.path() / "repo"), home_cold.path());
    cold = answers_when_ready(s);
  }
  ASSERT_NE(before, cold) << dump(cold);
  Answers after;
  for (int i = 0; i < 120; ++i) {
    after = answers(live);
    if (after == cold) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(dump(after), dump(cold));
}

}  // namespace
}  // namespace tessarin::git
