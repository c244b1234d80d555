// The symbol diff over a repository built with the git command line, and
// the name list and fallback cases.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <git2.h>

#include "git/repo_read.h"
#include "support/support.h"
#include "tools/render/symbol_diff.h"

namespace tessarin::tools::render {
namespace {

namespace fs = std::filesystem;

// Builds throwaway repositories with the real git command line and checks the symbol diff and the
// repository reads on them against exact strings. The helper class owns the checkout and a
// separate home directory; a test writes files, commits them under a tag, and then uses that tag
// as a revision name. The repository is opened through a separate handle, and the raw pointer
// taken from it is passed to the calls under test. An empty second revision stands for the working
// tree, so whatever was written last before a call is what gets compared, and the order of writes,
// commits and checks matters.
class GitRepo {
 public:
  GitRepo() {
    fs::create_directories(home_.path());
    // The branch name is given here so that it doesn't depend on git's default.
    git({"init", "-q", "-b", "main", root().string()});
    // A commit needs an author identity, and the environment set in git() hides the user's own
    // settings, so the identity is stored in the repository.
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "t"});
  }
  const fs::path& root() const { return dir_.path(); }
  void write(const std::string& rel, const std::string& content) { dir_.write(rel, content); }
  // Runs git in the checkout and returns its standard output. A non-zero exit marks the test as
  // failed with git's error text but doesn't stop it, so the caller still gets whatever was
  // printed.
  std::string git(std::vector<std::string> args) {
    testkit::ProcessOptions o;
    o.args = std::move(args);
    o.cwd = root();
    // Keeps the machine's system and per-user git settings out, so that hooks, signing or diff
    // options configured there can't change the results.
    o.env = {{"HOME", home_.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    auto r = testkit::run_process("/usr/bin/git", o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // Stages additions, edits and deletions together, then uses the one string as both message and
  // tag. Each call needs a new tag and at least one change, because git refuses an existing tag
  // and an empty commit.
  void commit(const std::string& tag) {
    git({"add", "-A"});
    git({"commit", "-q", "-m", tag});
    git({"tag", tag});
  }

 private:
  testkit::TempDir dir_;
  // Kept apart from dir_ so that nothing placed in the home directory is picked up by "git add
  // -A".
  testkit::TempDir home_;
};

// Splits at newlines without producing an empty last entry: "a\nb\n" gives a and b, while an empty
// line in the middle is kept as an empty string.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1 and
    // the loop ends.
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Both impl blocks have a method called new, so the plain name occurs twice in this file. That is
// what the later checks on repeated names rely on.
const char* kLibA = R"(struct Foo;
struct Bar;

impl Foo {
    fn new() -> Foo { Foo }
}

impl Bar {
    fn new() -> Bar { Bar }
}

fn keep() -> u32 { 1 }

fn gone() {}

fn body() -> u32 { 1 }
)";

// Compared with kLibA, the body of Foo's new changes, which also changes impl Foo, body returns 2,
// gone is dropped and fresh is added. keep gains a comment above it and must not be reported. That
// makes one added, one removed and three modified.
const char* kLibB = R"(struct Foo;
struct Bar;

impl Foo {
    fn new() -> Foo { let f = Foo; f }
}

impl Bar {
    fn new() -> Bar { Bar }
}

// only a comment changed here
fn keep() -> u32 { 1 }

fn body() -> u32 { 2 }

fn fresh() {}
)";

TEST(SymbolDiff, ReportBetweenRevisionsAndAgainstTheWorkingTree) {
  GitRepo repo;
  repo.write("src/lib.rs", kLibA);
  // LIMIT keeps its value in this file while the package name changes between the commits, so the
  // file changes without a symbol change. In notes.txt the same constant goes from 10 to 20 and is
  // reported.
  repo.write("Cargo.toml", "[package]\nname = \"x\"\nconst LIMIT = 10\n");
  repo.write("notes.txt", "const LIMIT = 10\n# heading\n");
  repo.write("old.py", "def old():\n    pass\n");
  // The length is passed because construction from a plain C string would stop at the NUL: 8
  // characters of text plus 3 bytes make 11. Read as text, the later change from bin to bin2 would
  // show up as symbols.
  repo.write("blob.bin", std::string("fn bin()\0\x01\x02", 11));
  repo.write("comments.rs", "// one\nfn same() {}\n");
  repo.commit("A");
  repo.write("src/lib.rs", kLibB);
  repo.write("notes.txt", "const LIMIT = 20\n# changed heading\n");
  fs::remove(repo.root() / "old.py");
  repo.write("new.py", "def fresh():\n    pass\n\nclass Made:\n    pass\n");
  repo.write("blob.bin", std::string("fn bin2()\0\x01\x03", 12));
  repo.write("comments.rs", "// two\nfn same() {}\n");
  repo.write("Cargo.toml", "[package]\nname = \"y\"\nconst LIMIT = 10\n");
  repo.commit("B");

  // Git lists paths in byte order, so the capital C of Cargo.toml comes first. Created and deleted
  // files are both in the list.
  auto paths = lines_of(repo.git({"diff", "--name-only", "A", "B"}));
  ASSERT_EQ(paths, (std::vector<std::string>{"Cargo.toml", "blob.bin", "comments.rs", "new.py", "notes.txt", "old.py", "src/lib.rs"}));
  auto opened = git::open_repo_or_message(repo.root());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // The pointer is borrowed from opened, which has to stay in scope for as long as r is used.
  git_repository* r = opened.value().get();

  // With both flags off each file gets a heading, then its added, removed and modified names,
  // sorted within each group. The totals are Made and two fresh (3), old and gone (2), and LIMIT,
  // body, impl Foo and new (4). The three files without symbol changes count towards the 7 but get
  // no heading. The escaped bytes are the UTF-8 form of the horizontal line character.
  EXPECT_EQ(format_symbol_diff("A", "B", paths, r, false, false),
            "Symbol diff: A...B\n7 files changed\n\n"
            "\xE2\x94\x80\xE2\x94\x80 new.py \xE2\x94\x80\xE2\x94\x80\n  + Made\n  + fresh\n\n"
            "\xE2\x94\x80\xE2\x94\x80 notes.txt \xE2\x94\x80\xE2\x94\x80\n  ~ LIMIT\n\n"
            "\xE2\x94\x80\xE2\x94\x80 old.py \xE2\x94\x80\xE2\x94\x80\n  - old\n\n"
            "\xE2\x94\x80\xE2\x94\x80 src/lib.rs \xE2\x94\x80\xE2\x94\x80\n  + fresh\n  - gone\n  ~ body\n  ~ impl Foo\n  ~ new\n\n"
            "Summary: +3 added, -2 removed, ~4 modified");
  // The first flag puts each file on one line with counts and names. This form also says how many
  // files were left out: Cargo.toml, blob.bin and comments.rs.
  EXPECT_EQ(format_symbol_diff("A", "B", paths, r, true, false),
            "Symbol diff: A...B\n7 files changed\n\n"
            "  new.py (+2: Made, fresh)\n  notes.txt (~1: LIMIT)\n  old.py (-1: old)\n"
            "  src/lib.rs (+1: fresh, -1: gone, ~3: body, impl Foo, new)\n"
            "Summary: +3 added, -2 removed, ~4 modified\n(3 file(s) with only non-symbol changes omitted)");
  // The second flag drops the lines per file but keeps the totals and the count of omitted files.
  EXPECT_EQ(format_symbol_diff("A", "B", paths, r, true, true),
            "Symbol diff: A...B\n7 files changed\n\nSummary: +3 added, -2 removed, ~4 modified\n"
            "(3 file(s) with only non-symbol changes omitted)");
  // When none of the given files has a symbol change, a longer note takes the place of the omitted
  // count.
  EXPECT_EQ(format_symbol_diff("A", "B", {"comments.rs", "blob.bin"}, r, true, false),
            "Symbol diff: A...B\n2 files changed\n\nSummary: +0 added, -0 removed, ~0 modified\n"
            "Note: 2 file(s) changed but no symbol boundaries were affected (changes in comments, whitespace, or "
            "non-symbol code).");
  // An empty path list gives zero totals and no note, and the revision is printed as it was
  // passed.
  EXPECT_EQ(format_symbol_diff("HEAD", "B", {}, r, false, false),
            "Symbol diff: HEAD...B\n0 files changed\n\nSummary: +0 added, -0 removed, ~0 modified");

  // Both methods named new change: two lines under the plain name.
  std::string both = kLibB;
  // Replaces the 7 characters of Bar's method body and leaves Foo's alone, so against B one of the
  // two methods named new differs, and against A both do.
  both.replace(both.find("{ Bar }"), 7, "{ let b = Bar; b }");
  repo.write("src/lib.rs", both);
  EXPECT_EQ(format_symbol_diff("B", "", {"src/lib.rs"}, r, false, false),
            "Symbol diff: B...working tree\n1 files changed\n\n"
            "\xE2\x94\x80\xE2\x94\x80 src/lib.rs \xE2\x94\x80\xE2\x94\x80\n  ~ impl Bar\n  ~ new\n\n"
            "Summary: +0 added, -0 removed, ~2 modified");
  EXPECT_EQ(format_symbol_diff("A", "", {"src/lib.rs"}, r, false, false),
            "Symbol diff: A...working tree\n1 files changed\n\n"
            "\xE2\x94\x80\xE2\x94\x80 src/lib.rs \xE2\x94\x80\xE2\x94\x80\n  + fresh\n  - gone\n  ~ body\n"
            "  ~ impl Bar\n  ~ impl Foo\n  ~ new\n  ~ new\n\nSummary: +1 added, -1 removed, ~5 modified");
  // Binary working-tree bytes count as empty, as a binary blob does; a
  // read prefix reads below the shown path.
  repo.write("blob.bin", std::string("fn bin3()\0\x01", 11));
  EXPECT_EQ(format_symbol_diff("A", "", {"blob.bin"}, r, true, false),
            "Symbol diff: A...working tree\n1 files changed\n\nSummary: +0 added, -0 removed, ~0 modified\n"
            "Note: 1 file(s) changed but no symbol boundaries were affected (changes in comments, whitespace, or "
            "non-symbol code).");
  EXPECT_EQ(format_symbol_diff("A", "B", {"lib.rs"}, r, true, false, "src/"),
            "Symbol diff: A...B\n1 files changed\n\n  lib.rs (+1: fresh, -1: gone, ~3: body, impl Foo, new)\n"
            "Summary: +1 added, -1 removed, ~3 modified");
  // An unknown revision reads as an empty side.
  EXPECT_EQ(format_symbol_diff("nope", "B", {"old.py"}, r, true, false),
            "Symbol diff: nope...B\n1 files changed\n\nSummary: +0 added, -0 removed, ~0 modified\n"
            "Note: 1 file(s) changed but no symbol boundaries were affected (changes in comments, whitespace, or "
            "non-symbol code).");
}

// A file over the size the load skips reads as empty on both sides, its
// blob never inflated: a 245 MB one held 3 GB for a minute (its parse
// stopped, then every line matched by the fallback), and a batch of such
// files held them all. The files beside it are compared as usual.
TEST(SymbolDiff, AFileOverTheLoadsSizeLimitReadsAsEmpty) {
  GitRepo repo;
  std::string big;
  // The loop adds 18 bytes at a time and stops just past 100 MiB, so 101 MiB of reserved space is
  // enough to avoid a reallocation.
  big.reserve(std::size_t{101} << 20);
  while (big.size() <= (std::size_t{100} << 20)) big += "def f():\n    pass\n";
  repo.write("big.py", big);
  repo.write("small.py", "def old():\n    pass\n");
  repo.commit("A");
  // Same length as the text it replaces, so the file stays over the limit in both commits. If it
  // were read, g would be reported as added.
  big.replace(0, 8, "def g():");
  repo.write("big.py", big);
  repo.write("small.py", "def old():\n    pass\n\ndef made():\n    pass\n");
  repo.commit("B");
  auto opened = git::open_repo_or_message(repo.root());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  git_repository* r = opened.value().get();
  // The placeholder takes the label of the right-hand side. The one omitted file is big.py, which
  // counts as changed but shows no symbols.
  const std::string want = "Symbol diff: A...{}\n2 files changed\n\n  small.py (+1: made)\n"
                           "Summary: +1 added, -0 removed, ~0 modified\n(1 file(s) with only non-symbol changes omitted)";
  EXPECT_EQ(format_symbol_diff("A", "B", {"big.py", "small.py"}, r, true, false), fmt::format(fmt::runtime(want), "B"));
  // Nothing is written after commit B, so the working tree holds the same contents, and the size
  // limit is checked on the file read from disk too.
  EXPECT_EQ(format_symbol_diff("A", "", {"big.py", "small.py"}, r, true, false),
            fmt::format(fmt::runtime(want), "working tree"));
}

// Same-named symbols (overloads) pair with their unchanged twins first: one
// overload removed, inserted or moved above its siblings is that one change,
// not a change of every sibling after it.
TEST(SymbolDiff, OverloadsPairWithTheirUnchangedTwinsFirst) {
  const std::string a = "    static String show(int v) { return \"i\" + v; }\n";
  const std::string b = "    static String show(long v) { return \"l\" + v; }\n";
  const std::string c = "    static String show(char v) { return \"c\" + v; }\n";
  // Has the signature of b with a different body, so it must count as a modification of show.
  const std::string b2 = "    static String show(long v) { return \"L\" + v; }\n";
  const std::string d = "    static String show(byte v) { return \"b\" + v; }\n";
  // Wraps the methods in one class. Any change to the list changes the text of Conv as well, which
  // is why every row expects "~ Conv".
  auto java = [](const std::vector<std::string>& methods) {
    std::string out = "class Conv {\n";
    for (const std::string& m : methods) out += m;
    return out + "}\n";
  };
  struct Row {
    const char* title;
    std::vector<std::string> after;
    const char* want;  // the file's lines and the summary
  };
  // Identical texts are paired first and the rest is matched by what remains. For {b2, c} against
  // {a, b, c}, c finds its twin, which leaves a and b against b2: one pair gives "~ show" and the
  // one left over gives "- show". After a plain move every method finds its twin, so Conv alone is
  // listed.
  const Row rows[] = {
      {"the first of three removed", {b, c}, "  - show\n  ~ Conv\n\nSummary: +0 added, -1 removed, ~1 modified"},
      {"one inserted above the others", {d, a, b, c}, "  + show\n  ~ Conv\n\nSummary: +1 added, -0 removed, ~1 modified"},
      {"the middle one changed", {a, b2, c}, "  ~ Conv\n  ~ show\n\nSummary: +0 added, -0 removed, ~2 modified"},
      {"the first removed and the next changed", {b2, c},
       "  - show\n  ~ Conv\n  ~ show\n\nSummary: +0 added, -1 removed, ~2 modified"},
      {"the last moved to the top", {c, a, b}, "  ~ Conv\n\nSummary: +0 added, -0 removed, ~1 modified"},
  };
  GitRepo repo;
  repo.write("Conv.java", java({a, b, c}));
  repo.commit("A");
  auto opened = git::open_repo_or_message(repo.root());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    // Each row overwrites the working-tree file and is compared with the same commit, so the rows
    // don't depend on each other.
    repo.write("Conv.java", java(row.after));
    EXPECT_EQ(format_symbol_diff("A", "", {"Conv.java"}, opened.value().get(), false, false),
              std::string("Symbol diff: A...working tree\n1 files changed\n\n"
                          "\xE2\x94\x80\xE2\x94\x80 Conv.java \xE2\x94\x80\xE2\x94\x80\n") +
                  row.want);
  }
}

TEST(SymbolDiff, RepositoryReads) {
  GitRepo repo;
  repo.write("a.txt", "hello\n");
  repo.write("bin.dat", std::string("\0\1\2", 3));
  repo.write("bad.txt", "\xFF\xFE\n");
  repo.commit("A");
  testkit::TempDir outside;
  outside.write("secret.txt", "secret\n");
  // Created after the commit, so the link exists in the working tree but not in revision A.
  fs::create_symlink(outside.path() / "secret.txt", repo.root() / "link.txt");
  // The empty component adds a trailing separator to the path, which opening has to accept.
  auto opened = git::open_repo_or_message(repo.root() / "");
  ASSERT_TRUE(opened.ok());
  git_repository* r = opened.value().get();
  // Turns a failed read into the text "error", so that the checks below can tell it from nullopt,
  // which stands for no usable text.
  auto text = [&](std::string_view rev, std::string_view path) {
    auto v = git::read_blob_at_revision(r, rev, path);
    return v.ok() ? v.value() : std::optional<std::string>("error");
  };
  EXPECT_EQ(text("A", "a.txt"), "hello\n");
  EXPECT_EQ(text("HEAD", "a.txt"), "hello\n");
  EXPECT_EQ(text("nope", "a.txt"), std::nullopt);
  EXPECT_EQ(text("A", "missing"), std::nullopt);
  // A path inside a revision has to match the tree's own spelling, so a leading "./" finds
  // nothing.
  EXPECT_EQ(text("A", "./a.txt"), std::nullopt);
  EXPECT_EQ(text("A", "bin.dat"), std::nullopt);
  EXPECT_EQ(text("A", "bad.txt"), std::nullopt);
  EXPECT_EQ(text("A", ""), std::nullopt);
  // The view is 3 bytes long with a NUL in the middle. Cut at the NUL it would name the existing
  // tag A and return the file, so nullopt shows that it isn't shortened.
  EXPECT_EQ(text(std::string_view("A\0x", 3), "a.txt"), std::nullopt);
  auto work = [&](std::string_view path) {
    auto v = git::read_workdir_file(r, path);
    return v.ok() ? v.value() : std::optional<std::string>("error");
  };
  EXPECT_EQ(work("a.txt"), "hello\n");
  EXPECT_EQ(work("link.txt"), std::nullopt);  // points out of the working directory
  // Leaves the root and comes back into it. The place where the path ends decides, so this is read
  // while the link above is not.
  EXPECT_EQ(work("../" + repo.root().filename().string() + "/a.txt"), "hello\n");
  EXPECT_EQ(work("missing"), std::nullopt);
  EXPECT_EQ(work("bad.txt"), std::nullopt);
  EXPECT_EQ(work(""), std::nullopt);
  EXPECT_FALSE(git::open_repo_or_message(outside.path()).ok());
  // A search from position 0 that must return 0 is a prefix test; the rest of the message is left
  // open.
  EXPECT_EQ(git::open_repo_or_message(outside.path()).error().message().rfind("failed to open git repository: ", 0), 0u);

  // Names are sorted, the first three are shown and the rest are counted: 5 - 3 = 2. Exactly three
  // names get no suffix.
  EXPECT_EQ(format_name_list({"e", "a", "d", "c", "b"}), "a, b, c, ... +2 more");
  EXPECT_EQ(format_name_list({"c", "a", "b"}), "a, b, c");
  EXPECT_EQ(format_name_list({}), "");
}

}  // namespace
}  // namespace tessarin::tools::render
