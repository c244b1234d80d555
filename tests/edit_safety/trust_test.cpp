/*
 * Tests the decision whether a project's own configuration may be used. The configuration files
 * are hashed, the hash is compared with the record stored under the project's canonical path, and
 * the resulting status is turned by the gate into silence, a logged warning or a refusal. The
 * tests rebuild the expected hash and the store text by hand, so a change of format shows up here.
 * Evaluation and gate read environment variables, which belong to the whole process, so these
 * tests must set them through scopes and not run side by side in threads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "edit_safety/trust/config_hash.h"
#include "edit_safety/trust/evaluation.h"
#include "edit_safety/trust/gate.h"
#include "edit_safety/trust/store.h"
#include "hash/sha256.h"
#include "platform/platform.h"
#include "support/support.h"

namespace tessarin::edit_safety::trust {
namespace {

namespace fs = std::filesystem;

// printf 'tessarin.project-config.v1\0' | sha256sum
constexpr const char* kEmptyConfigHash = "30734e4125d1bf93f8c7a56253c16fbf0676593a8eae66fce4f439e0fd735fb1";

// Cleared by clean_env, so that the results are the same when the tests themselves run in CI.
const char* const kCiVars[] = {"CI",       "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "CIRCLECI",
                               "JENKINS_URL", "TEAMCITY_VERSION", "TF_BUILD",  "APPVEYOR",  "DRONE"};

// Sets or unsets variables for one scope, restoring what was there.
class EnvScope {
 public:
  using Vars = std::map<std::string, std::optional<std::string>>;
  // The old value is copied into a string before the change, since the pointer from getenv may not
  // survive setenv. An empty string sets the variable to empty, which is different from unsetting
  // it.
  explicit EnvScope(const Vars& vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Variables that did not exist before are unset again rather than left empty. Scopes may be
  // nested: the inner one ends first and puts back what the outer one had set.
  ~EnvScope() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// No CI variable, no override, no mode, unless a test sets them.
std::map<std::string, std::optional<std::string>> clean_env(std::map<std::string, std::optional<std::string>> extra = {}) {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* v : kCiVars) env[v] = std::nullopt;
  env["TESSARIN_TRUST_PROJECT_CONFIG"] = std::nullopt;
  env["TESSARIN_PROJECT_CONFIG_TRUST_MODE"] = std::nullopt;
  // Applied last so that a test's own values replace the unset defaults.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// Creates missing parent folders and replaces old content. The stream is a temporary that closes
// at the end of the statement, so the file is complete when the call returns.
void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream the hash covers, built by hand: tag, NUL, then per file
// path NUL size(8, big-endian) NUL content NUL.
std::string expected_hash(const std::vector<std::pair<std::string, std::string>>& files) {
  // The files are hashed in the order given, so callers must list them by path in byte order. The
  // NUL is pushed separately because a literal would end at it.
  std::string s("tessarin.project-config.v1");
  s.push_back('\0');
  for (const auto& [rel, content] : files) {
    s += rel;
    s.push_back('\0');
    // Highest byte first: the six bytes of "a = 1\n" are written as seven zero bytes and a 6.
    for (int shift = 56; shift >= 0; shift -= 8) s.push_back(static_cast<char>((content.size() >> shift) & 0xff));
    s.push_back('\0');
    s += content;
    s.push_back('\0');
  }
  return hash::sha256_hex(s);
}

// Doubled braces are literal ones in the format string. The key goes in unescaped, so it must hold
// no quote or backslash; the hash is not checked, which lets rows pass malformed ones.
std::string record_store(const std::string& key, const std::string& hash) {
  return fmt::format(R"({{"schema_version":1,"records":{{"{}":{{"project_key":"{}","trusted_hash":"{}","trusted_at":"2026-01-01T00:00:00Z","writer":"tessarin/7.18.1"}}}}}})",
                     key, key, hash);
}

TEST(ProjectConfigHash, CoversPathsSizesAndContents) {
  // The tag's length leaves out the NUL that follows it in the stream.
  EXPECT_EQ(kProjectConfigTag.size(), 26u);
  testkit::TempDir tmp;
  const fs::path root = tmp.path();
  // Hashes the tree afresh on each call and also requires that nothing was skipped.
  auto hash = [&] {
    auto h = hash_project_config(root);
    EXPECT_TRUE(h) << h.error().message();
    EXPECT_TRUE(h->warnings.empty());
    return h->hash;
  };
  EXPECT_EQ(hash(), kEmptyConfigHash);
  // An empty config folder hashes the same as no folder, because only files enter the stream.
  fs::create_directories(root / ".tessarin/config");
  EXPECT_EQ(hash(), kEmptyConfigHash);

  // The names probe the sort order: '.' comes just before '/', so config.toml precedes config/a,
  // and rules.toml precedes rules/b.toml. Walking folder by folder without sorting full paths
  // could give another order.
  spit(root / ".tessarin/config.toml", "a = 1\n");
  spit(root / ".tessarin/config/rules/b.toml", "");
  spit(root / ".tessarin/config/rules.toml", "x");
  spit(root / ".tessarin/config/a", "yy");
  // Files in order of their slash paths; the empty one adds its path, NUL, eight zeros, NUL, NUL.
  const std::string before = expected_hash({{".tessarin/config.toml", "a = 1\n"},
                                            {".tessarin/config/a", "yy"},
                                            {".tessarin/config/rules.toml", "x"},
                                            {".tessarin/config/rules/b.toml", ""}});
  EXPECT_EQ(hash(), before);

  // Moving a file into a subfolder changes the hash though no content does.
  fs::create_directories(root / ".tessarin/config/sub");
  fs::rename(root / ".tessarin/config/a", root / ".tessarin/config/sub/a");
  EXPECT_NE(hash(), before);
  // The moved file now comes last, since "sub/a" sorts after "rules".
  EXPECT_EQ(hash(), expected_hash({{".tessarin/config.toml", "a = 1\n"},
                                   {".tessarin/config/rules.toml", "x"},
                                   {".tessarin/config/rules/b.toml", ""},
                                   {".tessarin/config/sub/a", "yy"}}));

  // Names are hashed as raw bytes: two names that decode alike stay apart.
  testkit::TempDir raw;
  // Neither byte is valid UTF-8, so decoding could turn both names into the same replacement
  // character. They are written in reverse to show that the order comes from the byte values.
  spit(raw.path() / ".tessarin/config/\xff", "1");
  spit(raw.path() / ".tessarin/config/\xfe", "2");
  EXPECT_EQ(hash_project_config(raw.path())->hash,
            expected_hash({{".tessarin/config/\xfe", "2"}, {".tessarin/config/\xff", "1"}}));
}

// Two kinds of result are told apart: exceeding a cap makes the hash fail, while a path of the
// wrong type is skipped and the hash succeeds with a warning.
TEST(ProjectConfigHash, CapsFailuresAndSkippedPaths) {
  const std::string mib(kMaxConfigFileBytes, 'm');
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> setup;
    std::string failure;             // empty: the hash succeeds
    std::vector<std::string> warnings;  // {root} stands for the project root
  } rows[] = {
      {"a file of exactly the cap", [&](const fs::path& r) { spit(r / ".tessarin/config.toml", mib); }, "", {}},
      {"a byte above the cap", [&](const fs::path& r) { spit(r / ".tessarin/config/big", mib + "m"); },
       "config file {root}/.tessarin/config/big is 1048577 bytes, above 1048576 byte cap", {}},
      {"a total of exactly 16 MiB",
       [&](const fs::path& r) {
         // 16 files of 1048576 bytes give 16777216, exactly the total cap, which is still
         // accepted.
         for (int i = 0; i < 16; ++i) spit(r / fmt::format(".tessarin/config/{:02}", i), mib);
       },
       "", {}},
      {"a total one byte above",
       [&](const fs::path& r) {
         for (int i = 0; i < 16; ++i) spit(r / fmt::format(".tessarin/config/{:02}", i), mib);
         // Every file is within its own cap, so only the running total of 16777217 can fail.
         spit(r / ".tessarin/config/zz", "!");
       },
       "project config is 16777217 bytes, above 16777216 byte cap", {}},
      {"1,025 files",
       [&](const fs::path& r) {
         spit(r / ".tessarin/config.toml", "");
         // 1024 files here and config.toml make 1025, so config.toml counts towards the limit as
         // well.
         for (int i = 0; i < 1024; ++i) spit(r / fmt::format(".tessarin/config/{:04}", i), "");
       },
       "project config has more than 1024 files", {}},
      {"a folder named config.toml", [&](const fs::path& r) { fs::create_directories(r / ".tessarin/config.toml"); }, "",
       {"skipped non-file config path {root}/.tessarin/config.toml; project config is untrusted until fixed"}},
      {"a linked config.toml",
       [&](const fs::path& r) {
         spit(r / "real.toml", "x");
         // The target is a regular file inside the project, and the link is still skipped: what
         // counts is the type of the entry itself.
         fs::create_symlink(r / "real.toml", r / ".tessarin/config.toml");
       },
       "", {"skipped non-file config path {root}/.tessarin/config.toml; project config is untrusted until fixed"}},
      {"a link and a FIFO inside config",
       [&](const fs::path& r) {
         spit(r / ".tessarin/config/ok.toml", "x");
         fs::create_symlink("/etc/passwd", r / ".tessarin/config/a-link");
         // An ordinary open of a FIFO for reading waits for a writer, so hashing it like a file
         // would hang the test. The assertion leaves only this setup function when it fails.
         ASSERT_EQ(::mkfifo((r / ".tessarin/config/b-fifo").c_str(), 0600), 0);
       },
       "",
       {"skipped unsupported config path {root}/.tessarin/config/a-link; project config is untrusted until fixed",
        "skipped unsupported config path {root}/.tessarin/config/b-fifo; project config is untrusted until fixed"}},
      {"a linked config folder",
       [&](const fs::path& r) {
         spit(r / "elsewhere/x.toml", "x");
         fs::create_directories(r / ".tessarin");
         // The folder is skipped as a whole with a single warning, and x.toml behind the link is
         // not mentioned.
         fs::create_directory_symlink(r / "elsewhere", r / ".tessarin/config");
       },
       "", {"skipped unsupported config path {root}/.tessarin/config; project config is untrusted until fixed"}},
  };
  for (const auto& row : rows) {
    testkit::TempDir tmp;
    fs::create_directories(tmp.path() / ".tessarin");
    row.setup(tmp.path());
    auto fill = [&](std::string s) {
      // Replaces all occurrences of the six-character marker. The loop ends because the inserted
      // path does not contain the marker itself.
      for (std::size_t at; (at = s.find("{root}")) != std::string::npos;) s.replace(at, 6, tmp.path().string());
      return s;
    };
    auto h = hash_project_config(tmp.path());
    if (!row.failure.empty()) {
      ASSERT_FALSE(h) << row.what;
      EXPECT_EQ(h.error().message(), fill(row.failure)) << row.what;
      continue;
    }
    ASSERT_TRUE(h) << row.what << ": " << h.error().message();
    std::vector<std::string> want;
    for (const auto& w : row.warnings) want.push_back(fill(w));
    // Order matters in this comparison: a-link has to be reported before b-fifo.
    EXPECT_EQ(h->warnings, want) << row.what;
  }
}

TEST(ProjectConfigTrust, EvaluationTable) {
  testkit::TempDir tmp;
  const fs::path root = tmp.path() / "project";
  fs::create_directories(root / ".tessarin/config");
  spit(root / ".tessarin/config.toml", "k = 1\n");
  // Records are looked up by the canonical path, while warnings about files show the root as it
  // was passed in.
  const std::string key = fs::canonical(root).string();
  const std::string actual = expected_hash({{".tessarin/config.toml", "k = 1\n"}});
  const fs::path store = tmp.path() / "data/tessarin/trust.json";
  // Same digits in upper case: the comparison is exact, so such a record counts as changed
  // content.
  std::string upper = actual;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Well formed but wrong, which gives ContentChanged; a value such as "abc" does not have the
  // form of a hash and gives Untrusted.
  const std::string other(64, 'a');

  using Env = std::map<std::string, std::optional<std::string>>;
  // In the row with a repeated key the inner project_key is "x" and the result is still Trusted,
  // so the outer key decides. A repeated record key is allowed, a repeated schema_version is not:
  // its second name ends at column 36. For CI detection DRONE=false counts because it is not
  // empty, while CI set to an empty value does not.
  struct Row {
    const char* what;
    std::optional<std::string> store_text;  // none: no store file
    Env env;
    TrustStatus::Kind status;
    std::vector<std::string> warnings;
  } rows[] = {
      {"no store", std::nullopt, {}, TrustStatus::Kind::Untrusted,
       {fmt::format("trust store {} does not exist; project config is untrusted", store.string())}},
      {"the record", record_store(key, actual), {}, TrustStatus::Kind::Trusted, {}},
      {"array forms", fmt::format(R"([1,{{"{}":["{}","{}","2026-01-01T00:00:00Z","w"]}}])", key, key, actual), {},
       TrustStatus::Kind::Trusted, {}},
      {"a key twice: the later wins",
       fmt::format(R"({{"records":{{"{0}":{{"project_key":"x","trusted_hash":"{1}","trusted_at":"t","writer":"w"}},"{0}":{{"project_key":"x","trusted_hash":"{2}","trusted_at":"t","writer":"w"}}}},"schema_version":1}})",
                   key, other, actual),
       {}, TrustStatus::Kind::Trusted, {}},
      {"upper-case hash", record_store(key, upper), {}, TrustStatus::Kind::ContentChanged, {}},
      {"another hash", record_store(key, other), {}, TrustStatus::Kind::ContentChanged, {}},
      {"malformed hash", record_store(key, "abc"), {}, TrustStatus::Kind::Untrusted,
       {"trust record contains a malformed hash; project config is untrusted"}},
      {"no record", record_store("/elsewhere", actual), {}, TrustStatus::Kind::Untrusted,
       {"no trust record for canonical project key; project config is untrusted"}},
      {"schema 2", R"({"schema_version":2,"records":{}})", {}, TrustStatus::Kind::Untrusted,
       {"trust store schema version 2 is unsupported; project config is untrusted"}},
      {"not JSON", "nope", {}, TrustStatus::Kind::Untrusted,
       {"trust store is corrupt: expected ident at line 1 column 2; project config is untrusted"}},
      {"a record member twice",
       fmt::format(R"({{"schema_version":1,"schema_version":1,"records":{{}}}})"), {}, TrustStatus::Kind::Untrusted,
       {"trust store is corrupt: duplicate field `schema_version` at line 1 column 36; project config is untrusted"}},
      {"a store that is not UTF-8", std::string("{\"schema_version\":1,\"records\":{}}\xff"), {},
       TrustStatus::Kind::Untrusted,
       {fmt::format("could not read trust store {}: stream did not contain valid UTF-8; project config is untrusted",
                    store.string())}},
      {"override in CI (any value)", std::nullopt, Env{{"TESSARIN_TRUST_PROJECT_CONFIG", "1"}, {"DRONE", "false"}},
       TrustStatus::Kind::EnvOverride, {}},
      {"override outside CI", std::nullopt, Env{{"TESSARIN_TRUST_PROJECT_CONFIG", "1"}, {"CI", ""}},
       TrustStatus::Kind::Untrusted,
       {"TESSARIN_TRUST_PROJECT_CONFIG=1 ignored because the process is not recognized as CI",
        fmt::format("trust store {} does not exist; project config is untrusted", store.string())}},
  };
  for (const auto& row : rows) {
    EnvScope env(clean_env(row.env));
    // Removes the store of the previous row, so that rows without store text really find none.
    fs::remove(store);
    if (row.store_text) spit(store, *row.store_text);
    const TrustEvaluation ev = load_project_config_trust(store, root);
    EXPECT_EQ(ev.status.kind, row.status) << row.what;
    EXPECT_EQ(ev.warnings, row.warnings) << row.what;
    // The hash is reported whatever the status, so a user can see what there is to accept.
    EXPECT_EQ(ev.actual_hash, actual) << row.what;
    EXPECT_EQ(ev.project_key, key) << row.what;
    if (row.status == TrustStatus::Kind::ContentChanged) {
      EXPECT_EQ(ev.status.actual_hash, actual) << row.what;
    }
  }
  {
    // A folder in the store's place cannot be read.
    EnvScope env(clean_env());
    // Works because the last row of the table leaves no store behind; a row with store text in
    // that place would leave a file where this folder has to go.
    fs::create_directories(store);
    EXPECT_EQ(load_project_config_trust(store, root).warnings,
              std::vector<std::string>{fmt::format("could not read trust store {}: Is a directory; project config is "
                                                   "untrusted",
                                                   store.string())});
    // The folder has to go before the loop below can write a store file at the same path.
    fs::remove(store);
  }
  // Values of the override other than exactly "1" do nothing and say nothing.
  for (const char* v : {"true", "01", "1 ", "\xff"}) {
    // CI is set, so a value taken for "1" would give EnvOverride. Trusted shows that the record
    // decided instead.
    EnvScope env(clean_env({{"TESSARIN_TRUST_PROJECT_CONFIG", v}, {"CI", "1"}}));
    spit(store, record_store(key, actual));
    const TrustEvaluation ev = load_project_config_trust(store, root);
    EXPECT_EQ(ev.status.kind, TrustStatus::Kind::Trusted) << v;
    EXPECT_TRUE(ev.warnings.empty()) << v;
  }
  {
    // A failing hash wins over the CI override; a missing project has no key.
    EnvScope env(clean_env({{"TESSARIN_TRUST_PROJECT_CONFIG", "1"}, {"CI", "1"}}));
    spit(root / ".tessarin/config/huge", std::string(kMaxConfigFileBytes + 1, 'x'));
    const TrustEvaluation ev = load_project_config_trust(store, root);
    EXPECT_EQ(ev.status.kind, TrustStatus::Kind::Untrusted);
    EXPECT_EQ(ev.actual_hash, "");
    // The single warning is about the hash; the store and the override add none.
    ASSERT_EQ(ev.warnings.size(), 1u);
    EXPECT_EQ(ev.warnings[0], fmt::format("config file {}/.tessarin/config/huge is 1048577 bytes, above 1048576 byte "
                                          "cap; project config trust is untrusted",
                                          root.string()));
  }
  {
    EnvScope env(clean_env());
    const TrustEvaluation missing = load_project_config_trust(store, tmp.path() / "nowhere");
    // The canonical path can only be formed for a folder that exists, so there is no key to look
    // up.
    EXPECT_EQ(missing.project_key, std::nullopt);
    EXPECT_EQ(missing.status.kind, TrustStatus::Kind::Untrusted);
    EXPECT_EQ(missing.warnings.front(),
              fmt::format("could not canonicalize project path {}: No such file or directory; project config is "
                          "untrusted",
                          (tmp.path() / "nowhere").string()));
  }
}

TEST(ProjectConfigTrust, GateMessagesAndModes) {
  testkit::TempDir tmp;
  const fs::path root = tmp.path() / "repo";
  const fs::path data = tmp.path() / "data";
  fs::create_directories(root);
  // Points the user's data folder into the temp folder, so the gate reads the store written here
  // and not a real one.
  EnvScope env(clean_env({{"XDG_DATA_HOME", data.string()}}));
  const std::string store = (data / "tessarin/trust.json").string();
  const std::string key = fs::canonical(root).string();

  // Nothing there, or only a dangling config.toml: silent, store unread.
  EXPECT_FALSE(check_project_config_trust(root).message);
  fs::create_directories(root / ".tessarin");
  // Contrast this with the hash test, where a linked config.toml with an existing target is
  // skipped with a warning.
  fs::create_symlink(root / "missing.toml", root / ".tessarin/config.toml");
  EXPECT_FALSE(check_project_config_trust(root).message);
  fs::remove(root / ".tessarin/config.toml");

  // The empty folder alone is enough to make the gate look at the store, and the reported hash is
  // that of an empty configuration.
  fs::create_directories(root / ".tessarin/config");
  const std::string line = fmt::format(
      "status=Untrusted actual_hash={} project_key={} warning=\"trust store {} does not exist; project config is "
      "untrusted\"",
      kEmptyConfigHash, key, store);
  auto warned = check_project_config_trust(root);
  // With the mode unset the gate reports the problem but does not refuse.
  EXPECT_FALSE(warned.refused);
  EXPECT_EQ(warned.message, "ProjectConfigTrustWarning: " + line + "; mode=LOG_ONLY; operation_allowed=true");

  struct Mode {
    const char* value;
    bool enforce;
  } modes[] = {{"enforce", true}, {"ENFORCE", true}, {"EnFoRcE", true}, {" enforce", false},
               {"enforced", false}, {"1", false},    {"", false},       {"\xff", false}};
  // Letter case is ignored, but the whole value has to match: a leading space or an extra letter
  // leaves the gate in log-only mode.
  for (const auto& m : modes) {
    // Changes only the mode. The data folder set by the outer scope stays, and the mode is unset
    // again after each pass.
    EnvScope mode(EnvScope::Vars{{"TESSARIN_PROJECT_CONFIG_TRUST_MODE", m.value}});
    auto out = check_project_config_trust(root);
    EXPECT_EQ(out.refused, m.enforce) << m.value;
    if (m.enforce) {
      // The suggested command repeats the root as the caller gave it, while project_key in the
      // status line is the canonical path.
      EXPECT_EQ(out.message, fmt::format("ProjectConfigTrustEnforced: {}; mode=ENFORCE; operation_allowed=false; run "
                                         "`tessarin trust project-config accept --project {}` with reviewed "
                                         "actual_hash before retrying",
                                         line, root.string()));
    }
  }

  // Trusted passes silently in both modes; one changed byte is ContentChanged.
  spit(root / ".tessarin/config/a.toml", "a");
  const std::string trusted = expected_hash({{".tessarin/config/a.toml", "a"}});
  spit(store, record_store(key, trusted));
  // Lives until the end of the test, so the checks below run in enforce mode.
  EnvScope enforce(EnvScope::Vars{{"TESSARIN_PROJECT_CONFIG_TRUST_MODE", "enforce"}});
  EXPECT_FALSE(check_project_config_trust(root).message);
  spit(root / ".tessarin/config/a.toml", "b");
  auto changed = check_project_config_trust(root);
  EXPECT_TRUE(changed.refused);
  // Only the start is compared; the advice after the mode is covered by the loop above. This
  // status line carries the expected hash next to the actual one.
  EXPECT_EQ(changed.message->rfind(fmt::format("ProjectConfigTrustEnforced: status=ContentChanged expected_hash={} "
                                               "actual_hash={} project_key={}; mode=ENFORCE",
                                               trusted, expected_hash({{".tessarin/config/a.toml", "b"}}), key),
                                   0),
            0u)
      << *changed.message;

  // A warning over several lines shows on one.
  TrustEvaluation ev;
  // A fresh evaluation is Untrusted and has no project key, so that field is left out of the line.
  // Only the first warning is shown, with its ends trimmed and each run of white space reduced to
  // one space.
  ev.actual_hash = "";
  ev.warnings = {"  first\n\t line \r\n end  ", "second"};
  EXPECT_EQ(trust_status_line(ev), "status=Untrusted actual_hash= warning=\"first line end\"");

  // No data folder known at all.
  EnvScope nowhere(EnvScope::Vars{{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
  // Tested only where the platform finds no data folder once both variables are gone.
  if (!platform::local_data_dir()) {
    // The enforce mode set above still applies here, and the expected message nevertheless says
    // LOG_ONLY: without a data folder the operation is allowed.
    EXPECT_EQ(check_project_config_trust(root).message,
              "ProjectConfigTrustWarning: status=Unavailable warning=\"could not determine user-local data "
              "directory\"; mode=LOG_ONLY; operation_allowed=true");
  }
}

TEST(TrustStore, WrittenFormAndModes) {
  testkit::TempDir tmp;
  const fs::path path = tmp.path() / "new/tessarin/trust.json";
  TrustStore store;
  // The result holds an error, so false means success. The missing parent folders are created by
  // the call.
  EXPECT_FALSE(write_trust_store(path, store));
  EXPECT_EQ(slurp(path), "{\n  \"schema_version\": 1,\n  \"records\": {}\n}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Owner-only access, for the file here and for its folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Inserted in reverse order, so that the position check below shows that records are written
  // sorted by key.
  store.records["/b"] = TrustRecord{"/b", std::string(64, 'b'), "2026-01-02T03:04:05Z", "tessarin/7.18.1"};
  store.records["/a"] = TrustRecord{"/a", std::string(64, 'a'), "2026-01-02T03:04:05Z", "tessarin/7.18.1"};
  EXPECT_FALSE(write_trust_store(path, store));
  auto back = deserialize_trust_store(path);
  ASSERT_TRUE(std::holds_alternative<TrustStore>(back));
  EXPECT_EQ(std::get<TrustStore>(back).records.size(), 2u);
  const std::string text = slurp(path);
  EXPECT_LT(text.find("\"/a\""), text.find("\"/b\""));
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"records\": {\n    \"/a\": {\n      \"project_key\": \"/a\",\n", 0), 0u)
      << text;

  auto now = rfc3339_utc_now();
  // The form 2026-01-02T03:04:05Z has 20 characters with the T at index 10, so fractions of a
  // second or a numeric offset would fail here.
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(trust_writer(), "tessarin/7.18.1");

  spit(tmp.path() / "bad.json", "{\"schema_version\":1,\"records\":{}}\xff");
  auto bad = deserialize_trust_store(tmp.path() / "bad.json");
  // Invalid UTF-8 counts as a failed read, not as a corrupt store, even though the JSON before the
  // stray byte is complete.
  EXPECT_EQ(std::get<TrustStoreLoadError>(bad).kind, TrustStoreLoadError::Kind::Io);
  // Text after the closing brace makes the store corrupt; the valid part in front is not used.
  auto trailing = parse_trust_store("{\"schema_version\":1,\"records\":{}} x");
  EXPECT_EQ(std::get<TrustStoreLoadError>(trailing).kind, TrustStoreLoadError::Kind::Corrupt);
  auto missing = parse_trust_store("{\"schema_version\":1}");
  // A missing field is noticed at the closing brace, the 20th character of this text.
  EXPECT_EQ(std::get<TrustStoreLoadError>(missing).message, "missing field `records` at line 1 column 20");
}

}  // namespace
}  // namespace tessarin::edit_safety::trust
