// The rename against `git grep -w`: every line it changes held the name as
// a whole word, and what is left of the name afterwards is only what it
// reported as uncertain or never recorded.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "batch_fixture.h"
#include "tools/edit/apply/batch_rename.h"

namespace tessarin::tools::edit {
namespace {

namespace fs = std::filesystem;


// Judges a rename by git's own idea of a whole word instead of the tool's. Hits, changed lines and
// allowed left-overs share one key form, "path:line", so they can be compared as plain sets. That
// works because a rename swaps text within a line and never adds or removes one, which
// changed_lines checks.
class RenameOracle : public BatchRepo {
 protected:
  // Keeps the base fixture's SetUp from running; each test hands its own files to make instead.
  void SetUp() override {}
  // "path:line" of every whole-word hit.
  std::set<std::string> grep_hits(const std::string& name) const {
    testkit::ProcessOptions opts;
    // --untracked also searches working tree files that were never added to git, and -I skips
    // binary ones. The last pathspec leaves the tool's own directory out, as snapshot does.
    opts.args = {"grep", "--untracked", "-n", "-w", "-I", name, "--", ".", ":!.tessarin"};
    opts.cwd = root_;
    auto r = testkit::run_process(testkit::find_on_path("git"), opts);
    // git grep exits with 1 when nothing matches, which is a normal answer once a name is gone.
    // Other codes mean that the search itself failed.
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
    std::set<std::string> out;
    for (const auto& line : testkit::output_lines(r.out)) {
      // Output reads "path:line:text", so cutting at the second colon turns "src/m0.rs:4:    let
      // a" into "src/m0.rs:4". This needs paths without a colon.
      const std::size_t a = line.find(':');
      const std::size_t b = line.find(':', a + 1);
      out.insert(line.substr(0, b));
    }
    return out;
  }
  // "path:line" of every line that differs from `before`.
  std::set<std::string> changed_lines(const std::map<std::string, std::string>& before) const {
    std::set<std::string> out;
    for (const auto& [path, text] : before) {
      const auto old_lines = testkit::output_lines(text);
      const auto new_lines = testkit::output_lines(disk(path));
      EXPECT_EQ(old_lines.size(), new_lines.size()) << path;
      for (std::size_t i = 0; i < std::min(old_lines.size(), new_lines.size()); ++i) {
        if (old_lines[i] != new_lines[i]) out.insert(path + ":" + std::to_string(i + 1));
      }
    }
    return out;
  }
  // Keys are paths relative to the root, the form git prints when it runs there. The prefix test
  // also skips names such as .gitignore.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      const auto rel = fs::relative(e.path(), root_).string();
      if (e.is_regular_file() && !rel.starts_with(".git") && !rel.starts_with(".tessarin")) out[rel] = disk(rel);
    }
    return out;
  }
  // Renames and checks the oracle; returns the report.
  std::string rename_and_check(const std::string& path, const std::string& name, const std::string& new_name,
                               const std::set<std::string>& left_over) {
    // Both the texts and the hits must be taken before the rename, since it overwrites the files
    // they describe.
    const auto before = snapshot();
    const auto hits = grep_hits(name);
    BatchRenameInput in;
    in.path = path;
    in.name = name;
    in.new_name = new_name;
    auto r = apply_batch_rename(*shared_, root_, in);
    EXPECT_TRUE(r) << r.error().message();
    const auto changed = changed_lines(before);
    EXPECT_GT(changed.size(), 1u) << "the definition and at least one use";
    for (const auto& line : changed) EXPECT_TRUE(hits.contains(line)) << line << " was no whole-word hit";
    const auto after = grep_hits(name);
    // An empty left_over switches this check off: it stands for "not known", not for "nothing may
    // remain".
    for (const auto& line : after) EXPECT_TRUE(left_over.empty() || left_over.contains(line)) << line << " left over";
    return r ? *r : std::string();
  }
};

TEST_F(RenameOracle, GeneratedProject) {
  std::map<std::string, std::string> files;
  files["src/lib.rs"] = "pub mod util;\n\npub fn target_fn(x: u32) -> u32 {\n    x + 1\n}\n\npub fn target_fn_more() {}\n";
  std::set<std::string> left_over;
  for (int i = 0; i < 30; ++i) {
    const std::string p = "src/m" + std::to_string(i) + ".rs";
    std::string text = "use crate::target_fn;\n\npub fn caller_" + std::to_string(i) + "() -> u32 {\n";
    text += "    let a = target_fn(" + std::to_string(i) + ");\n";
    text += "    let b = crate::target_fn(a);\n";
    text += "    // calls crate::target_fn twice\n";
    text += "    let s = \"crate::target_fn\";\n";
    text += "    a + b + my_target_fn_x()\n}\n";
    files[p] = text;
    left_over.insert(p + ":6");
    left_over.insert(p + ":7");
  }
  files["docs/guide.md"] = "Call `target_fn` first.\n";
  left_over.insert("docs/guide.md:1");
  make(files);
  const std::string report = rename_and_check("src/lib.rs", "target_fn", "renamed_fn", left_over);
  EXPECT_EQ(report.rfind("Renamed `target_fn` → `renamed_fn` — ", 0), 0u) << report;
  // 30 files with one comment and one string each make 60 sites. The line in the guide stays as
  // well but is not part of this count.
  EXPECT_NE(report.find("── Uncertain matches (NOT applied — review manually) — 60 site(s) ──"), std::string::npos);
}

TEST_F(RenameOracle, CopyOfThisRepository) {
  std::map<std::string, std::string> files;
  for (const char* top : {"src/tools/edit/apply", "src/edit_safety", "src/common"}) {
    for (const auto& e : fs::recursive_directory_iterator(testkit::source_dir() / top)) {
      if (!e.is_regular_file()) continue;
      files[fs::relative(e.path(), testkit::source_dir()).string()] = platform::read_file(e.path()).value();
    }
  }
  make(files);
  // No left-overs are listed for real sources, so these two calls check the changed lines but not
  // what remains.
  rename_and_check("src/tools/edit/apply/text_ops.cpp", "detect_crlf_style", "crlf_style_of", {});
  rename_and_check("src/edit_safety/tee.cpp", "tee_note", "note_of_tee", {});
}

}  // namespace
}  // namespace tessarin::tools::edit
