/*
 * Checks which files a walk of a folder keeps, in what order and with what details, and when a
 * tree is refused as too large. The larger tests write a small tree into a temp folder, set the
 * environment through EnvGuard and then call discover_files; the others test the helpers for
 * limits, build folders, ignore rules and relative paths directly. The environment belongs to the
 * whole process, so a guard must be in place before the call it is meant for and must outlive it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "discovery/discover.h"
#include "support/support.h"

using namespace tessarin;
using namespace tessarin::discovery;
namespace fs = std::filesystem;

namespace {
// Sets a variable for one scope, or removes it when the value is null. The destructor leaves the
// variable unset, whatever it held before.
struct EnvGuard {
  std::string name;
  explicit EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }
  ~EnvGuard() { unsetenv(name.c_str()); }
};

// Keeps the order of the files, so comparing its result checks the sorting too.
std::vector<std::string> paths(const std::vector<DiscoveredFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.relative_path);
  return out;
}
// An empty path turns the user's global excludes file off, whereas leaving the option unset would
// have it looked up as git does. Results then do not depend on the machine.
const WalkOptions kNoGlobal{fs::path()};
}  // namespace

// A value that is zero, negative or not a plain whole number counts as not set, so a bad setting
// never becomes a limit.
TEST(Discover, EnvLimit) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  };
  // The whole text has to be digits: "1e3" is read neither as 1 nor as 1000. Spaces around the
  // number and one leading plus are accepted, but a plus alone is not a number.
  const Case cases[] = {{nullptr, std::nullopt}, {"0", std::nullopt}, {"-5", std::nullopt}, {"abc", std::nullopt},
                        {"1e3", std::nullopt},  {"+", std::nullopt},  {" 5000 ", 5000},       {"+5000", 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    EnvGuard g("TESSARIN_MAX_INDEX_FILES", c.value);
    EXPECT_EQ(env_limit("TESSARIN_MAX_INDEX_FILES"), c.want);
  }
}

// Only the first folder of the path is judged, so "libs/app/target" is kept. The second argument
// names one more output folder, here "out".
TEST(Discover, BuildOutputFolders) {
  struct Case {
    const char* path;
    bool target;
  };
  // After "target-" at least one character is needed; letters, digits and underscores pass, while
  // the dot in "target-a.b" does not. "target.rs" is a file at the root and not a folder.
  const Case cases[] = {{"target/debug/build.rs", true}, {"target-wasm32/x.rs", true}, {"target-x86_64/x.rs", true},
                        {"targets/x.rs", false},          {"target-/x.rs", false},       {"target-a.b/x.rs", false},
                        {"libs/app/target/x.rs", false},  {"target.rs", false},          {"out/gen.rs", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_cargo_target_path(c.path, std::string("out")), c.target);
  }
  // Without a configured folder, "out" is a folder like any other.
  EXPECT_FALSE(is_cargo_target_path("out/gen.rs", std::nullopt));
}

// Twelve files go in and six come out. Dropped are the names without a known language, the hidden
// entries and the two build folders; the rest are sorted without regard to case.
TEST(Discover, WalkFiltersTagsAndSorts) {
  testkit::TempDir dir;
  for (const char* f : {"B.rs", "a.rs", "A.rs", "README", ".env", "notes.unknownext", "target/debug/build.rs",
                        "targets/x.rs", "out/gen.rs", ".github/w.yml", "src/lib.py", "tests/test_x.py"})
    dir.write(f, "x");
  // This is what removes out/gen.rs; the plain "target" folder is dropped without it.
  EnvGuard cargo("CARGO_TARGET_DIR", "out");
  auto files = discover_files(dir.path(), kNoGlobal);
  ASSERT_TRUE(files.ok()) << files.error().message();
  auto got = paths(*files);
  // a.rs and A.rs share a key; their walk order (byte order of names) stays.
  EXPECT_EQ(got, (std::vector<std::string>{"A.rs", "a.rs", "B.rs", "src/lib.py", "targets/x.rs", "tests/test_x.py"}));
  // Index 3 is src/lib.py in the sorted list checked above, so a change to the files written can
  // move it.
  EXPECT_EQ((*files)[3].language, parsing::LanguageId::Python);
  EXPECT_EQ((*files)[3].absolute_path, dir.path() / "src/lib.py");
  EXPECT_EQ((*files)[0].path_tags.class_code, 0);
}

// The load orders its parses and budgets its reads by these sizes: each
// must be its own file's after the sort, from whichever folder's walker.
TEST(Discover, SizesFollowTheirFilesWhenAsked) {
  testkit::TempDir dir;
  // All six sizes differ, and one is zero, so a size attached to the wrong file shows up. The
  // names are not written in sorted order.
  const std::pair<const char*, std::size_t> files[] = {{"z.rs", 5},        {"a/b.py", 300},   {"a/c.py", 0},
                                                       {"B/d.go", 70000}, {"b/e/f.rs", 12}, {"A.rs", 4096}};
  for (const auto& [name, size] : files) dir.write(name, std::string(size, 'x'));
  auto sized = discover_files(dir.path(), kNoGlobal, nullptr, DiscoverSizes::yes);
  ASSERT_TRUE(sized.ok()) << sized.error().message();
  ASSERT_EQ(sized->size(), std::size(files));
  for (const DiscoveredFile& f : *sized) {
    SCOPED_TRACE(f.relative_path);
    EXPECT_EQ(f.size, fs::file_size(dir.path() / f.relative_path));
  }
  // Asking for sizes must not change the list itself, and without asking, each size stays 0.
  auto plain = discover_files(dir.path(), kNoGlobal);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(paths(*plain), paths(*sized));
  for (const DiscoveredFile& f : *plain) EXPECT_EQ(f.size, 0u) << f.relative_path;
}

// Four files are kept against a limit of three. The unknown extension and the file under target
// are left out before counting, otherwise the message would speak of more than four.
TEST(Discover, FileLimitCountsOnlyKeptFiles) {
  testkit::TempDir dir;
  for (const char* f : {"a.rs", "b.rs", "c.rs", "d.rs", "e.txt-no", "target/x.rs"}) dir.write(f, "x");
  EnvGuard limit("TESSARIN_MAX_INDEX_FILES", "3");
  auto files = discover_files(dir.path(), kNoGlobal);
  ASSERT_FALSE(files.ok());
  // The 17179869184 bytes are 16 GiB, the limit that applies while TESSARIN_MAX_INDEX_BYTES is not
  // set; setting it would change this text.
  EXPECT_EQ(files.error().message(),
            "tree too large to index (4 files / 0 bytes exceeds limit of 3 files / 17179869184 bytes); set "
            "TESSARIN_MAX_INDEX_FILES or TESSARIN_MAX_INDEX_BYTES to override");
}

// There is no matcher unless the root's own .gitignore holds at least one rule: a nested file
// alone gives none, nor does a root file with just a comment. Once the root has a rule, nested
// files count as well, including the one in .github.
TEST(Discover, GitignoreMatcherNeedsARootGitignore) {
  testkit::TempDir dir;
  dir.write("sub/.gitignore", "*.log\n");
  EXPECT_FALSE(build_gitignore_matcher(dir.path()).has_value());
  testkit::TempDir bare;
  bare.write(".gitignore", "# only a comment\n");
  EXPECT_FALSE(build_gitignore_matcher(bare.path()).has_value());  // no rules
  dir.write(".gitignore", "/dist\n");
  dir.write(".github/.gitignore", "gen.yml\n");
  // This rule would hit a.rs if it reached beyond its own folder; the last check shows that it
  // does not.
  dir.write(".hidden/.gitignore", "*.rs\n");
  auto m = build_gitignore_matcher(dir.path());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->matched("dist", true), IgnoreMatch::ignore);
  EXPECT_EQ(m->matched("sub/x.log", false), IgnoreMatch::ignore);
  EXPECT_EQ(m->matched("x.log", false), IgnoreMatch::none);  // sub's rules stay in sub
  EXPECT_EQ(m->matched(".github/gen.yml", false), IgnoreMatch::ignore);
  EXPECT_EQ(m->matched("a.rs", false), IgnoreMatch::none);
}

// The root itself becomes an empty path, and a path outside the root comes back unchanged.
TEST(Discover, RelativeSlashPath) {
  EXPECT_EQ(relative_slash_path("/r/p/src/a.rs", "/r/p"), "src/a.rs");
  EXPECT_EQ(relative_slash_path("/r/p", "/r/p"), "");
  EXPECT_EQ(relative_slash_path("other/x", "/r/p"), "other/x");
}
