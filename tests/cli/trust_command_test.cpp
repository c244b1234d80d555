// The built command line, as a user runs it, with the store under a test's
// XDG_DATA_HOME.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;

// printf 'tessarin.project-config.v1\0' | sha256sum
constexpr const char* kEmptyConfigHash = "30734e4125d1bf93f8c7a56253c16fbf0676593a8eae66fce4f439e0fd735fb1";

// Runs the built command line as a child process, with its trust store under a temporary folder,
// and checks the text it prints, its exit status and the store file it leaves. The fixture makes
// one project and works out its key and the store's path; the tests call run() or trust() and then
// read the store back with slurp(). No store exists when a test starts, and the steps inside a
// test build on one another, so their order matters. Expected messages are mostly spelled out
// whole: a change of wording, version string or store layout has to be made here too.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives an empty string, not an error, so a missing store shows up
  // as a failed comparison or parse.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture object for every TEST_F, so each test gets its own temporary
// folder and store and sees no records from another.
class TrustCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // FailuresReportAndChangeNothing passes the bare name R as a relative --project from tmp, so
    // renaming this folder breaks that call.
    project = tmp.path() / "R";
    // The config folder stays empty, which is why the tests expect kEmptyConfigHash as this
    // project's hash.
    fs::create_directories(project / ".tessarin/config");
    // canonical() fails on a path that does not exist, so the folder is made first. It also
    // resolves links in the temporary path, which the printed project_key has resolved as well.
    key = fs::canonical(project).string();
    // Must agree with the default XDG_DATA_HOME that run() sets, which is tmp/data.
    store = tmp.path() / "data/tessarin/trust.json";
  }

  // An empty data_home selects the fixture's own data folder; only the blocked-folder case passes
  // another one.
  testkit::ProcessResult run(std::vector<std::string> args, const fs::path& data_home = {}, const fs::path& cwd = {}) {
    testkit::ProcessOptions opts;
    opts.args = std::move(args);
    opts.cwd = cwd;
    opts.env["XDG_DATA_HOME"] = (data_home.empty() ? tmp.path() / "data" : data_home).string();
    opts.env["HOME"] = tmp.path().string();
    opts.env["TESSARIN_HOME"] = (tmp.path() / "home").string();
    // A build machine may have some of these set for its own jobs. Removing them from the child
    // keeps the result the same there and on a desktop.
    opts.unset_env = {"TESSARIN_TRUST_PROJECT_CONFIG", "CI",       "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE",
                      "CIRCLECI",                      "JENKINS_URL", "TEAMCITY_VERSION", "TF_BUILD", "APPVEYOR",
                      "DRONE"};
    // A loaded machine can take long to start the instrumented build.
    opts.timeout_ms = 180000;
    return testkit::run_process(testkit::tessarin_binary(), opts);
  }
  // Extra arguments go after --project, and the call keeps run()'s default data and working
  // folders. Tests that need other ones call run() directly.
  testkit::ProcessResult trust(const std::string& action, const fs::path& where, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"trust", "project-config", action, "--project", where.string()};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }

  testkit::TempDir tmp;
  fs::path project;
  std::string key;
  fs::path store;
};

// Takes one store through its life in order: absent, accept refused, accepted, configuration
// changed, revoked twice. Each step starts from the state the step before it left.
TEST_F(TrustCommand, StatusAcceptRevokeAsAUserRunsThem) {
  auto status = trust("status", project);
  // Untrusted is an answer and not a failure, so the exit status is 0 and the missing store is
  // only a warning.
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, fmt::format("ProjectConfigTrustStatus\nstatus: Untrusted\nactual_hash: {0}\nproject_key: {1}\n"
                                    "store: {2}\nwarning: trust store {2} does not exist; project config is "
                                    "untrusted\n",
                                    kEmptyConfigHash, key, store.string()));
  // Asking for the status must not create the store as a side effect.
  EXPECT_FALSE(fs::exists(store));

  auto wrong = trust("accept", project, {"--hash", "abc"});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, fmt::format("Error: ProjectConfigTrustHashMismatch: --hash abc does not match current "
                                   "actual_hash {}; refusing to record trust\n",
                                   kEmptyConfigHash));
  // The same digits in upper case are refused too: the hash is compared as text, not as a number.
  std::string upper = kEmptyConfigHash;
  // toupper() is undefined for negative values, and plain char may be signed, hence the cast to
  // unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(trust("accept", project, {"--hash", upper}).exit_code, 1);
  EXPECT_FALSE(fs::exists(store));

  auto accepted = trust("accept", project, {"--hash", kEmptyConfigHash});
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  const auto doc = nlohmann::json::parse(slurp(store));
  // The time cannot be known beforehand, so it is read from the store and then expected in both
  // the output and the file. doc is const, and nlohmann's const operator[] needs the key to exist,
  // so this relies on the accept having written the record.
  const std::string at = doc["records"][key]["trusted_at"];
  EXPECT_EQ(accepted.out, fmt::format("ProjectConfigTrustAccepted\nstatus: Trusted\nproject_key: {0}\ntrusted_hash: "
                                      "{1}\ntrusted_at: {2}\nwriter: tessarin/7.18.1\nstore: {3}\n",
                                      key, kEmptyConfigHash, at, store.string()));
  // Doubled braces are fmt's escape for single ones. The key goes through dump() so that it is
  // quoted and escaped as in the file, which ends without a newline.
  EXPECT_EQ(slurp(store), fmt::format("{{\n  \"schema_version\": 1,\n  \"records\": {{\n    {0}: {{\n      "
                                      "\"project_key\": {0},\n      \"trusted_hash\": \"{1}\",\n      \"trusted_at\": "
                                      "\"{2}\",\n      \"writer\": \"tessarin/7.18.1\"\n    }}\n  }}\n}}",
                                      nlohmann::json(key).dump(), kEmptyConfigHash, at));
  struct stat st;
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries; what is left must be exactly read
  // and write for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto trusted = trust("status", project);
  EXPECT_EQ(trusted.out, fmt::format("ProjectConfigTrustStatus\nstatus: Trusted\nactual_hash: {}\nproject_key: {}\n"
                                     "store: {}\n",
                                     kEmptyConfigHash, key, store.string()));

  // A changed configuration: ContentChanged with the stored hash first.
  std::ofstream(project / ".tessarin/config.toml") << "x = 1\n";
  // The text searched for stops after "actual_hash: ", so the new hash itself is not pinned, only
  // the status and the stored hash before it.
  auto changed = trust("status", project);
  EXPECT_NE(changed.out.find(fmt::format("status: ContentChanged\nexpected_hash: {}\nactual_hash: ", kEmptyConfigHash)),
            std::string::npos)
      << changed.out;
  fs::remove(project / ".tessarin/config.toml");

  // The first revoke finds the record and prints true, the second finds none and prints false;
  // both succeed, so revoking can be repeated.
  for (const char* removed : {"true", "false"}) {
    auto r = trust("revoke", project);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("ProjectConfigTrustRevoked\nremoved: {}\nproject_key: {}\nstore: {}\n", removed, key,
                                 store.string()));
  }
  // Revoking the last record leaves a store with an empty records object; the file is not deleted.
  EXPECT_EQ(slurp(store), "{\n  \"schema_version\": 1,\n  \"records\": {}\n}");
}

TEST_F(TrustCommand, FailuresReportAndChangeNothing) {
  const fs::path missing = tmp.path() / "missing";
  // For a path that does not exist status still exits with 0 and explains itself in a warning,
  // while accept and revoke fail for want of a key.
  auto status = trust("status", missing);
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("project_key: unavailable\n"), std::string::npos);
  EXPECT_NE(status.out.find(fmt::format("warning: could not canonicalize project path {}: No such file or directory; "
                                        "project config is untrusted\n",
                                        missing.string())),
            std::string::npos)
      << status.out;
  auto accept_missing = trust("accept", missing, {"--hash", kEmptyConfigHash});
  EXPECT_EQ(accept_missing.err,
            "Error: ProjectConfigTrustAcceptFailed\n\nCaused by:\n    cannot determine canonical project key\n");
  auto revoke_missing = trust("revoke", missing);
  EXPECT_EQ(revoke_missing.exit_code, 1);
  EXPECT_EQ(revoke_missing.err, "Error: ProjectConfigTrustRevokeUnavailable: cannot determine canonical project key\n");

  // A relative project is taken from the working folder.
  auto relative = run({"trust", "project-config", "accept", "--project", "R", "--hash", kEmptyConfigHash}, {}, tmp.path());
  EXPECT_EQ(relative.exit_code, 0) << relative.err;
  EXPECT_NE(relative.out.find(fmt::format("\nproject_key: {}\n", key)), std::string::npos) << relative.out;
  // "ProjectConfigTrustRevoked" has 25 characters and a newline follows, so the second line starts
  // at 26. Finding a record to remove shows that the relative accept stored it under the same key.
  EXPECT_EQ(trust("revoke", project).out.find("removed: true"), 26u);

  // A file as the project: its hash fails, the status says so.
  std::ofstream(tmp.path() / "file") << "x";
  auto on_file = trust("status", tmp.path() / "file");
  EXPECT_EQ(on_file.exit_code, 0);
  EXPECT_NE(on_file.out.find("status: Untrusted\nactual_hash: \n"), std::string::npos) << on_file.out;

  // Without --project the parser refuses.
  auto no_project = run({"trust", "project-config", "status"});
  EXPECT_NE(no_project.exit_code, 0);
  EXPECT_NE(no_project.err.find("--project <PROJECT>"), std::string::npos) << no_project.err;

  // Stores the command will not overwrite.
  fs::create_directories(store.parent_path());
  // A row plants text as the store, runs action on it and expects err. The same bad store is
  // worded differently by accept and revoke, so each text appears twice.
  struct Row {
    std::string text;
    std::string action;
    std::string err;
  } rows[] = {
      {R"({"schema_version":2,"records":{}})", "accept",
       "Error: ProjectConfigTrustAcceptFailed\n\nCaused by:\n    trust store schema version 2 is not supported\n"},
      {R"({"schema_version":2,"records":{}})", "revoke",
       "Error: ProjectConfigTrustStoreUnsupported: schema version 2 is not supported\n"},
      {"not json", "accept",
       "Error: ProjectConfigTrustAcceptFailed\n\nCaused by:\n    trust store is corrupt: expected ident at line 1 column "
       "2\n"},
      {"not json", "revoke",
       fmt::format("Error: ProjectConfigTrustStoreCorrupt: {}\n\nCaused by:\n    expected ident at line 1 column 2\n",
                   store.string())},
  };
  for (const auto& r : rows) {
    std::ofstream(store, std::ios::binary | std::ios::trunc) << r.text;
    auto out = r.action == "accept" ? trust("accept", project, {"--hash", kEmptyConfigHash}) : trust("revoke", project);
    EXPECT_EQ(out.exit_code, 1) << r.text;
    EXPECT_EQ(out.err, r.err);
    // The bytes must be as planted: an unreadable or newer store is reported, not replaced by a
    // fresh one.
    EXPECT_EQ(slurp(store), r.text);
  }

  // A data folder that is a file: the store's I/O error with the system's text beneath it.
  std::ofstream(tmp.path() / "blocked") << "x";
  // XDG_DATA_HOME names a regular file here, so no folder can be made beneath it and the system
  // answers "Not a directory".
  auto blocked = run({"trust", "project-config", "accept", "--project", project.string(), "--hash", kEmptyConfigHash},
                     tmp.path() / "blocked");
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(blocked.err,
            "Error: ProjectConfigTrustAcceptFailed\n\nCaused by:\n    0: trust store I/O error: Not a directory\n    1: Not "
            "a directory\n");
}

// A store another user owns or may write could vouch for any project: its
// records count for nothing, and the command neither reads nor rewrites it.
TEST_F(TrustCommand, AStoreOtherUsersMayWriteVouchesForNothing) {
  ASSERT_EQ(trust("accept", project, {"--hash", kEmptyConfigHash}).exit_code, 0);
  const std::string accepted = slurp(store);
  const fs::path second = store.parent_path() / "second-name.json";
  // All rows work on one store, so undo has to bring back exactly the state make changed, or the
  // next row would fail for the wrong reason.
  struct Row {
    std::string name;
    std::function<void()> make;
    std::function<void()> undo;
    std::string why;
  };
  std::vector<Row> rows = {
      {"group may write", [&] { fs::permissions(store, fs::perms(0620)); },
       [&] { fs::permissions(store, fs::perms(0600)); }, "other users may write it"},
      {"anyone may write", [&] { fs::permissions(store, fs::perms(0606)); },
       [&] { fs::permissions(store, fs::perms(0600)); }, "other users may write it"},
      {"a second name", [&] { fs::create_hard_link(store, second); }, [&] { fs::remove(second); },
       "it has other links"},
  };
  // Giving a file to another user needs root, so this row is added only then; rows is a vector for
  // that reason.
  if (::geteuid() == 0) {
    rows.push_back({"another user's", [&] { ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0); },
                    [&] { ASSERT_EQ(::chown(store.c_str(), 0, 0), 0); }, "it is owned by another user"});
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.make();
    auto status = trust("status", project);
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_NE(status.out.find("\nstatus: Untrusted\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(fmt::format("warning: could not read trust store {}: {}; project config is untrusted\n",
                                          store.string(), r.why)),
              std::string::npos)
        << status.out;
    auto again = trust("accept", project, {"--hash", kEmptyConfigHash});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find(r.why), std::string::npos) << again.err;
    EXPECT_EQ(trust("revoke", project).exit_code, 1);
    EXPECT_EQ(slurp(store), accepted);
    r.undo();
    // Once the cause is undone the old record counts again, which shows that it was ignored and
    // not removed.
    EXPECT_NE(trust("status", project).out.find("\nstatus: Trusted\n"), std::string::npos);
  }
}

// Every accept adds its record to the one shared store. If two processes read the same old content
// and both wrote, one record would be lost and the count would fall below 32.
TEST_F(TrustCommand, ConcurrentAcceptsKeepEveryRecord) {
  constexpr int kProjects = 32;
  std::vector<fs::path> projects;
  for (int i = 0; i < kProjects; ++i) {
    projects.push_back(tmp.path() / fmt::format("p{}", i));
    fs::create_directories(projects.back() / ".tessarin/config");
  }
  // Sized before the threads start, so each writes its own element and the vector never moves
  // while they run.
  std::vector<testkit::ProcessResult> results(kProjects);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProjects; ++i)
    threads.emplace_back([&, i] { results[i] = trust("accept", projects[i], {"--hash", kEmptyConfigHash}); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto doc = nlohmann::json::parse(slurp(store));
  EXPECT_EQ(doc["records"].size(), static_cast<std::size_t>(kProjects));
  for (const auto& p : projects) EXPECT_TRUE(doc["records"].contains(fs::canonical(p).string())) << p;
}

}  // namespace
}  // namespace tessarin
