// The impact of one edited or created file: symbol pairing, the report and
// its callers, the three baselines, deletions, the path and read mends, the
// co-change section and the tool's texts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "live_index/version/shared_index.h"
#include "tools/change/change_fixture.h"
#include "tools/change/impact.h"
#include "tools/core/tool_inputs.h"
#include "tools/read/shared_steps.h"

namespace tessarin::tools::handlers {
namespace {

namespace fs = std::filesystem;
using tools::ChangeServer;

const std::string kRule = "\xE2\x94\x80\xE2\x94\x80";
const std::string kDash = "\xE2\x80\x94";

// Takes the path as the caller wrote it: a call with "./src/a.rs" is answered under "./src/a.rs",
// even though the index knows the file as "src/a.rs".
std::string header(const std::string& path) { return kRule + " Impact: " + path + " " + kRule + "\n"; }

// The end line and end byte follow from the starts, so two snapshots of one name and kind are
// equal exactly when line and bytes are. Giving other bytes on the same line is enough to make a
// symbol count as changed.
SymbolSnapshot snap(const char* name, const char* kind, std::uint32_t line, std::uint32_t bytes = 0) {
  return {name, kind, line, line + 1, bytes, bytes + 10};
}

// Flattens a result to one line, in the order added, changed, removed, with a space after each
// entry. Only name and start line are shown, so a symbol that swapped kinds reads "+a@1 -a@1 ".
std::string show(const SymbolChanges& c) {
  std::string out;
  auto add = [&](const char* tag, const std::vector<SymbolSnapshot>& v) {
    for (const auto& s : v) out += fmt::format("{}{}@{} ", tag, s.name, s.line_start);
  };
  add("+", c.added);
  add("~", c.changed);
  add("-", c.removed);
  return out;
}

TEST(ImpactDiff, PairsByNameKindAndNearestLine) {
  struct Case {
    std::vector<SymbolSnapshot> before, after;
    const char* want;
  };
  const Case cases[] = {
      {{}, {snap("a", "fn", 1), snap("b", "fn", 5)}, "+a@1 +b@5 "},
      {{snap("a", "fn", 1)}, {snap("a", "fn", 1)}, ""},
      // Moved down: changed, not added.
      {{snap("a", "fn", 1)}, {snap("a", "fn", 4, 30)}, "~a@4 "},
      // Same name, other kind: one added, one removed.
      {{snap("a", "fn", 1)}, {snap("a", "struct", 1)}, "+a@1 -a@1 "},
      // Two of one name: each new one takes the nearest unmatched old one.
      {{snap("run", "fn", 2), snap("run", "fn", 20)}, {snap("run", "fn", 20), snap("run", "fn", 3, 5)}, "~run@3 "},
      // A tie keeps the earlier baseline symbol; the other is removed.
      {{snap("run", "fn", 0), snap("run", "fn", 10)}, {snap("run", "fn", 5)}, "~run@5 -run@10 "},
      {{snap("a", "fn", 1), snap("b", "fn", 3)}, {}, "-a@1 -b@3 "},
  };
  for (const Case& c : cases) EXPECT_EQ(show(diff_symbol_snapshots(c.before, c.after)), c.want);
}

// The pairing as first written: every old symbol looked at for each new one.
SymbolChanges diff_by_scan(const std::vector<SymbolSnapshot>& baseline, const std::vector<SymbolSnapshot>& current) {
  SymbolChanges out;
  // An old symbol can be taken once only; whatever is still unmarked at the end was removed.
  std::vector<bool> matched(baseline.size(), false);
  for (const SymbolSnapshot& n : current) {
    std::optional<std::size_t> chosen;
    // Widened to 64 bits before subtracting, because line numbers are unsigned 32-bit: 3 - 20 must
    // give a distance of 17 and not wrap to a huge value.
    auto distance = [&](std::size_t j) { return std::llabs(std::int64_t{baseline[j].line_start} - n.line_start); };
    for (std::size_t i = 0; i < baseline.size(); ++i) {
      if (matched[i] || baseline[i].name != n.name || baseline[i].kind != n.kind) continue;
      // The strict comparison makes the earlier baseline symbol win a tie; with <= the later one
      // would.
      if (!chosen || distance(i) < distance(*chosen)) chosen = i;
    }
    if (!chosen) {
      out.added.push_back(n);
      continue;
    }
    matched[*chosen] = true;
    const SymbolSnapshot& b = baseline[*chosen];
    // Only positions are compared. A paired symbol that kept all four is left out of the result
    // altogether.
    if (b.line_start != n.line_start || b.line_end != n.line_end || b.byte_start != n.byte_start ||
        b.byte_end != n.byte_end)
      out.changed.push_back(n);
  }
  // Collected after the pairing is complete, since any later new symbol could still claim an old
  // one; the result keeps baseline order.
  for (std::size_t i = 0; i < baseline.size(); ++i)
    if (!matched[i]) out.removed.push_back(baseline[i]);
  return out;
}

// Checks the real pairing against the plain scan above, which is slow but easy to verify by
// reading.
TEST(ImpactDiff, PairsAsAScanOfEveryOldSymbolWould) {
  // Few names, kinds and lines, in any order: many ties and repeats.
  std::mt19937 rng(7);
  const char* names[] = {"a", "b", "run"};
  const char* kinds[] = {"fn", "struct"};
  auto random_list = [&] {
    // Zero to eleven symbols, so empty lists on either side come up as well.
    std::vector<SymbolSnapshot> v(rng() % 12);
    // Three names, two kinds and eight lines force many symbols to compete for the same partner,
    // and three byte offsets make pairs on the same line differ at times.
    for (auto& s : v) s = snap(names[rng() % 3], kinds[rng() % 2], rng() % 8, rng() % 3);
    return v;
  };
  for (int round = 0; round < 3000; ++round) {
    const auto before = random_list(), after = random_list();
    // ASSERT stops at the first mismatch and prints its round, which the fixed seed lets a rerun
    // reach again.
    ASSERT_EQ(show(diff_symbol_snapshots(before, after)), show(diff_by_scan(before, after))) << round;
  }
}

TEST(ImpactDiff, ManySymbolsOfOneNamePairAtOnce) {
  // A config file of 200,000 repeated keys whose first one moved to the end:
  // every other key keeps its twin, the moved one takes the one left over.
  std::vector<SymbolSnapshot> before, after;
  for (std::uint32_t i = 0; i < 200000; ++i) {
    before.push_back(snap("k", "key", i, i * 10));
    after.push_back(snap("k", "key", i + 1, i * 10 + 10));
  }
  const SymbolChanges c = diff_symbol_snapshots(before, after);
  EXPECT_TRUE(c.added.empty());
  EXPECT_TRUE(c.removed.empty());
  // ASSERT rather than EXPECT, because the next line reads the first element.
  ASSERT_EQ(c.changed.size(), 1u);
  EXPECT_EQ(c.changed[0].line_start, 200000u);
}

// A record with strong partners and no weak ones, shared by the rendering test and the tool test.
// The ownership adds up to the commit count, 9 + 3 = 12. The partners include a path with
// multi-byte characters and one wider than the rendered column.
live_index::FileHistory sample_history() {
  live_index::FileHistory h;
  h.last_commit = {"abc1234", "2024-03-14T09:26:53+01:00", "Ann", "Fix the parser", 3.0};
  h.commit_count = 12;
  h.churn_score = 0.4567f;
  h.ownership = {{"Ann", 9, 75.0f}, {"Bo", 3, 25.0f}};
  h.co_changes = {{"src/\xC3\xA9t\xC3\xA9.rs", 0.5f, 4},
                  {"src/" + std::string(60, 'x') + ".rs", 0.25f, 2},
                  {"src/c.rs", 0.2f, 2}};
  return h;
}

TEST(ImpactGitTemporal, RenderedFromHandMadeRecords) {
  const std::string long_path = "src/" + std::string(60, 'x') + ".rs";
  // Paths are padded to 50 characters, not bytes: the accented one has 10 characters in 12 bytes
  // and gets 40 spaces. The long one has 67 characters and is printed whole, followed by the
  // single separating space. The limit of 2 leaves out src/c.rs, and the churn score 0.4567 is
  // rounded to 0.46.
  EXPECT_EQ(render_git_temporal_impact("src/a.rs", sample_history(), 2),
            "Git temporal data for src/a.rs\n\nChurn score: 0.46 (12 commits)\n"
            "Last commit: abc1234 2024-03-14T09:26:53+01:00 " + kDash + " Fix the parser (Ann)\n\n"
            "Ownership:\n  Ann: 9 commits (75%)\n  Bo: 3 commits (25%)\n\n"
            "Co-changing files (top 2):\n"
            "  src/\xC3\xA9t\xC3\xA9.rs" + std::string(40, ' ') + " coupling: 0.500  (4 shared commits)\n"
            "  " + long_path + " coupling: 0.250  (2 shared commits)");
  // Weak partners are shown only as advice, after a sentence saying that no strong ones exist.
  // With no owners recorded the ownership section is absent, and the limit of 1 applies to the
  // weak list too, so c.rs is dropped.
  live_index::FileHistory weak;
  weak.last_commit = {"0000000", "2024-01-01T00:00:00+00:00", "Cy", "init", 0.0};
  weak.commit_count = 1;
  weak.weak_co_changes = {{"b.rs", 0.1f, 1}, {"c.rs", 0.05f, 1}};
  EXPECT_EQ(render_git_temporal_impact("a.rs", weak, 1),
            "Git temporal data for a.rs\n\nChurn score: 0.00 (1 commits)\n"
            "Last commit: 0000000 2024-01-01T00:00:00+00:00 " + kDash + " init (Cy)\n\n"
            "No high-confidence co-changing files detected (needs at least 2 shared commits and Jaccard >= 0.15).\n\n"
            "Low-confidence candidates (top 1):\n"
            "  b.rs" + std::string(46, ' ') + " coupling: 0.100  (1 shared commits)\n"
            "These missed the strong co-change threshold and are advisory only.");
  // A limit of zero still prints the heading, with no rows beneath it.
  EXPECT_TRUE(render_git_temporal_impact("a.rs", sample_history(), 0).ends_with("\n\nCo-changing files (top 0):"));
}

// A project whose b.rs, c.rs ... call into a.rs.
constexpr const char* kA =
    "pub struct Foo;\n\nimpl Foo {\n    pub fn new() -> Foo { Foo }\n}\n\npub fn target() -> u32 { 1 }\n\npub fn keep() {}\n";

void make_project(ChangeServer& s, int callers = 2) {
  std::map<std::string, std::string> files{{".gitignore", ".tessarin/\n"}, {"src/a.rs", kA},
                                           {"src/empty.rs", "// nothing here\n"}};
  for (int i = 0; i < callers; ++i)
    files[fmt::format("src/c{}.rs", i)] = "fn use_it() -> u32 {\n    crate::a::target()\n}\n";
  files["src/owner.rs"] = "fn make() -> Foo {\n    Foo::new()\n}\n";
  // Calls a new() as well but never names Foo, so the owner filter has something to reject.
  files["src/other.rs"] = "fn make_bar() -> Bar {\n    Bar::new()\n}\n";
  s.git().commit_files(files, "first", 1700000000);
}

TEST(ImpactAnalysis, BaselinesCallersAndOwnerFilter) {
  ChangeServer s;
  make_project(s);
  s.load();
  // Lines inserted above move every symbol: changed, with callers; new()'s
  // callers only in files that also name Foo.
  s.write("src/a.rs", std::string("// moved\n// down\n") + kA + "pub fn gamma() {}\n");
  const std::string first = s.call("analyze_file_impact", R"({"path":"src/a.rs"})");
  // src/other.rs must not appear under new(), although it contains a call of that name. keep has
  // changed too but has no callers, so it gets no block.
  EXPECT_EQ(first, header("src/a.rs") +
                       "Status: changed on disk since last index\n  [Added]   fn gamma\n  [Changed] struct Foo\n"
                       "  [Changed] impl impl Foo\n  [Changed] fn new\n  [Changed] fn target\n  [Changed] fn keep\n\n"
                       "Callers to review:\n  Callers of Foo():\n    src/owner.rs  line 1\n"
                       "  Callers of new():\n    src/owner.rs  line 2\n"
                       "  Callers of target():\n    src/c0.rs  line 2\n    src/c1.rs  line 2");
  // A fresh context per call: the second baseline is what the first call's
  // replacement recorded, the third the index's entry.
  EXPECT_EQ(s.call("analyze_file_impact", R"({"path":"src/a.rs"})"), first);
  EXPECT_EQ(s.call("analyze_file_impact", R"({"path":"./src/a.rs"})"),
            header("./src/a.rs") + "Status: indexed and unchanged\nSymbols: 6\nTip: Use what_changed to see recent "
                                   "modifications.");
  // The "./" spelling must reach the existing entry and not leave a second one under its own key.
  EXPECT_EQ(live_index::load_live_index(*s.server().shared_index)->file("./src/a.rs"), nullptr);

  // One context keeps its own baseline, and the footer counts the saving.
  SidecarContext context = make_sidecar_context(tools::read_tools::make_sidecar_state(s.server()));
  // Turns either outcome into text, so that a failure status shows up as a readable mismatch
  // instead of a bad variant access.
  auto run = [&](const std::string& path, bool new_file = false, bool footer = false) {
    ImpactResult r = s.run(compute_file_impact(context, {path, new_file}, footer, true, &s.rt_blocking()));
    if (const int* status = std::get_if<int>(&r)) return fmt::format("status {}", *status);
    return std::get<std::string>(r);
  };
  const std::uint64_t fires = context.token_stats->edit_fires.load();
  // Back to the first content: gamma goes away and the other symbols move up again, so the report
  // opens with a changed symbol, as nothing was added.
  s.write("src/a.rs", kA);
  EXPECT_TRUE(run("src/a.rs").starts_with(header("src/a.rs") + "Status: changed on disk since last index\n  [Changed]"));
  // Nothing was written since the run before, so the context's own baseline now matches the disk,
  // with the five symbols of the restored file.
  const std::string again = run("src/a.rs", false, true);
  EXPECT_TRUE(again.starts_with(header("src/a.rs") + "Status: indexed and unchanged\nSymbols: 5\n")) << again;
  EXPECT_TRUE(again.ends_with("\n[~0 tokens saved]")) << again;
  // Both runs count, the one without the footer included.
  EXPECT_EQ(context.token_stats->edit_fires.load(), fires + 2);
  // A new file through this context: every symbol added next time.
  s.write("src/fresh.rs", "fn one() {}\nstruct Two;\nfn three() {}\n");
  // The flag stays false: a file on disk that the index does not hold is answered in the form for
  // new files.
  EXPECT_EQ(run("src/fresh.rs"), "Language: Rust\nSymbols: 1 struct, 2 fn\n[Indexed, 0 callers yet]");
  EXPECT_EQ(run("src/fresh.rs"), header("src/fresh.rs") + "Status: changed on disk since last index\n"
                                                          "  [Added]   fn one\n  [Added]   struct Two\n  [Added]   fn three");
}

TEST(ImpactAnalysis, CapsAndCuts) {
  ChangeServer s;
  make_project(s, 7);
  s.load();
  // One blank line on top is enough to shift target() and bring up its callers.
  s.write("src/a.rs", std::string("\n") + kA);
  const std::string a = s.call("analyze_file_impact", R"({"path":"src/a.rs"})");
  // Seven files call target(); five are listed, in the index's order.
  const std::size_t block = a.find("  Callers of target():\n");
  ASSERT_NE(block, std::string::npos) << a;
  std::size_t listed = 0;
  // Counting starts at the target() block and runs to the end of the answer. That is exact because
  // keep(), the only symbol after it, has no callers that could add lines.
  for (std::size_t at = a.find("\n    src/c", block); at != std::string::npos; at = a.find("\n    src/c", at + 1)) ++listed;
  EXPECT_EQ(listed, 5u) << a;
  // Forty lines such as "  [Changed] fn a_rather_long_function_name_12" come to about 1,800 bytes,
  // three times the budget checked below.
  std::string many;
  for (int i = 0; i < 40; ++i) many += fmt::format("pub fn a_rather_long_function_name_{}() {{}}\n", i);
  s.write("src/many.rs", many);
  // Called for its effect only: it indexes the file, so the shift on the next line has a baseline
  // to differ from.
  s.call("analyze_file_impact", R"({"path":"src/many.rs","new_file":true})");
  s.write("src/many.rs", "\n" + many);
  const std::string cut = s.call("analyze_file_impact", R"({"path":"src/many.rs"})");
  const std::size_t notice = cut.find("\n[truncated] Truncated at ~150 tokens. ");
  ASSERT_NE(notice, std::string::npos) << cut;
  // A budget of 150 tokens at four bytes each is 600 bytes, and the notice has to start within it.
  EXPECT_LE(notice, 600u);
  EXPECT_TRUE(cut.ends_with(" additional output line(s) not shown.")) << cut;
}

TEST(ImpactAnalysis, DeletionsAndMends) {
  ChangeServer s;
  make_project(s);
  s.tmp().write("outside/secret.rs", "fn secret() {}\n");
  s.load();
  fs::create_symlink(s.tmp().path() / "outside/secret.rs", s.root() / "src/link_out.rs");
  // Opening a pipe for reading blocks until a writer appears, so a tool that just opened the path
  // would hang the test here.
  ASSERT_EQ(::mkfifo((s.root() / "src/pipe.rs").c_str(), 0600), 0);
  {
    std::ofstream big(s.root() / "src/big.rs");
    big << "fn big() {}\n";
  }
  // The stream above is closed by its block, so its text is on disk before the file is stretched
  // to 200 MiB. The added part reads as zeros and usually takes no disk space.
  fs::resize_file(s.root() / "src/big.rs", 200u << 20);
  fs::remove(s.root() / "src/c1.rs");
  fs::remove(s.root() / "src/empty.rs");
  {
    std::ofstream passwd(s.root() / "src/passwd");
    passwd << "root:x:0:0::/root:/bin/sh\n";
  }
  const std::string absolute_out = (s.tmp().path() / "outside/secret.rs").string();
  const std::string not_found = "Status: not found on disk " + kDash + " no index record remains (may have been removed by watcher).";
  struct Row {
    std::string args;
    std::string text;
  };
  // The order matters for src/c1.rs: the first call drops it from the index and tells how many
  // symbols it had, and the same call again finds no record. The paths outside the root are
  // answered just like missing files, so the answer does not reveal that outside/secret.rs exists.
  const Row rows[] = {
      {R"({"path":"src/c1.rs"})", header("src/c1.rs") + "Status: not found on disk " + kDash + " removed from index\nPreviously had 1 symbols."},
      {R"({"path":"src/c1.rs"})", header("src/c1.rs") + not_found},
      {R"({"path":"src/empty.rs"})", header("src/empty.rs") + not_found},
      {R"({"path":"../x.rs","new_file":true})", "File not found on disk: ../x.rs"},
      {R"({"path":"../x.rs"})", header("../x.rs") + not_found},
      {R"({"path":"src/link_out.rs","new_file":true})", "File not found on disk: src/link_out.rs"},
      {R"({"path":"src/link_out.rs"})", header("src/link_out.rs") + not_found},
      {R"({"path":")" + absolute_out + R"(","new_file":true})", "File not found on disk: " + absolute_out},
      {R"({"path":"src/pipe.rs"})", header("src/pipe.rs") + not_found},
      {R"({"path":"src/pipe.rs","new_file":true})", "File not found on disk: src/pipe.rs"},
      {R"({"path":"src"})", "File not found on disk: src"},
      {R"({"path":"src/","new_file":true})", "File not found on disk: src/"},
      {R"({"path":"","new_file":true})", "File not found on disk: "},
      {R"({"path":"src/big.rs","new_file":true})", "File not found on disk: src/big.rs"},
      {R"({"path":"src/big.rs"})", "File not found on disk: src/big.rs"},
      {R"({"path":"notes.unknown","new_file":true})", "File not found on disk: notes.unknown"},
      {R"({"path":"notes.unknown"})", "File not found on disk: notes.unknown"},
      // A file of no parsed language on disk is not indexed either.
      {R"({"path":"src/passwd"})", "File not found on disk: src/passwd"},
      {R"({"path":"src/passwd","new_file":true})", "File not found on disk: src/passwd"},
      {R"({"path":".rs","new_file":true})", "File not found on disk: .rs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    EXPECT_EQ(s.call("analyze_file_impact", row.args), row.text);
  }
  auto version = live_index::load_live_index(*s.server().shared_index);
  // "x.rs" is checked along with "../x.rs" in case a mended path had been stored without its
  // leading dots.
  for (const char* p : {"src/c1.rs", "src/link_out.rs", "src/pipe.rs", "src/big.rs", "../x.rs", "x.rs", "src/passwd"})
    EXPECT_EQ(version->file(p), nullptr) << p;
  // The same file spelled relative to the root, which climbs out of it with "..", must not be a
  // key either.
  EXPECT_EQ(version->file(fs::relative(absolute_out, s.root()).generic_string()), nullptr);

  // An indexed file that grows past the load's limit leaves the index; its
  // symbols count as removed. A file that cannot be read gives 500 and
  // leaves everything as it was.
  std::filesystem::resize_file(s.root() / "src/c0.rs", 2u << 20);
  EXPECT_EQ(s.call("analyze_file_impact", R"({"path":"src/c0.rs"})"),
            header("src/c0.rs") + "Status: changed on disk since last index\n  [Removed] fn use_it");
  EXPECT_EQ(live_index::load_live_index(*s.server().shared_index)->file("src/c0.rs"), nullptr);
  // Root can read a file whatever its permissions, so the read failure cannot be produced that way
  // and the block is skipped.
  if (::geteuid() != 0) {
    // The new content goes in before the permissions are taken away, so there is a pending change
    // that a partial update could have picked up.
    s.write("src/a.rs", std::string("\n") + kA);
    fs::permissions(s.root() / "src/a.rs", fs::perms::none);
    const auto before = live_index::load_live_index(*s.server().shared_index);
    EXPECT_EQ(s.call("analyze_file_impact", R"({"path":"src/a.rs"})"), "Impact analysis failed: internal error.");
    // Compares the published version itself, not its contents: even an equal copy published in its
    // place would fail.
    EXPECT_EQ(live_index::load_live_index(*s.server().shared_index), before);
    fs::permissions(s.root() / "src/a.rs", fs::perms::owner_all);
  }
}

TEST(ImpactTool, EstimatesCoChangesAndInput) {
  ChangeServer s;
  make_project(s);
  s.load();
  struct Row {
    const char* args;
    std::string text;
  };
  // The estimate is 200 plus 13 for each co-change asked for, and only when co-changes are
  // included. Without a limit the answer is 330, which fits a default of ten. The largest limit
  // gives 4294967295 * 13 + 200 = 55834575035, which does not fit in 32 bits. Numbers and flags
  // are accepted as strings too, and an estimate does not look for the file.
  const Row rows[] = {
      {R"({"path":"x","estimate":true})", "Estimate for analyze_file_impact: ~200 tokens (include_co_changes=false)"},
      {R"({"path":"x","estimate":true,"include_co_changes":true})",
       "Estimate for analyze_file_impact: ~330 tokens (include_co_changes=true)"},
      {R"({"path":"x","estimate":"true","include_co_changes":"true","co_changes_limit":"0"})",
       "Estimate for analyze_file_impact: ~200 tokens (include_co_changes=true)"},
      {R"({"path":"x","estimate":true,"include_co_changes":true,"co_changes_limit":4294967295})",
       "Estimate for analyze_file_impact: ~55834575035 tokens (include_co_changes=true)"},
      {R"({})", "error -32602: failed to deserialize parameters: missing field `path`"},
      {R"({"path":5})", "error -32602: failed to deserialize parameters: invalid type: integer `5`, expected a string"},
      {R"({"path":"a","co_changes_limit":-1})",
       "error -32602: failed to deserialize parameters: data did not match any variant of untagged enum NumOrStr"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    EXPECT_EQ(s.call("analyze_file_impact", row.args), row.text);
  }
  // Reads the raw text directly, as s.call would first parse the arguments into a JSON value.
  auto dup = record::input::read_record_text<tools::AnalyzeFileImpactInput>(R"({"path":"a","path":"b"})");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().full().starts_with("duplicate field `path`")) << dup.error().full();

  const std::string unchanged = header("src/a.rs") + "Status: indexed and unchanged\nSymbols: 5\nTip: Use what_changed to see recent modifications.";
  // Stores a whole new record in the shared index, so the next call sees exactly this state and
  // nothing left from the one before.
  auto publish = [&](live_index::GitTemporalIndex record) {
    s.server().shared_index->git_temporal.store(std::make_shared<const live_index::GitTemporalIndex>(std::move(record)));
  };
  using State = live_index::GitTemporalState;
  // The co-change section never replaces the impact report: in these states a sentence is added
  // after the unchanged text.
  publish(live_index::GitTemporalIndex::empty(State{State::Kind::Computing, ""}));
  EXPECT_EQ(s.call("analyze_file_impact", R"({"path":"src/a.rs","include_co_changes":true})"),
            unchanged + "\n\nGit temporal data is still loading. Co-changes unavailable.");
  publish(live_index::GitTemporalIndex::empty(State::unavailable("not a git repository")));
  EXPECT_EQ(s.call("analyze_file_impact", R"({"path":"src/a.rs","include_co_changes":true})"),
            unchanged + "\n\nGit temporal data unavailable: not a git repository");
  live_index::GitTemporalIndex ready = live_index::GitTemporalIndex::empty(State{State::Kind::Ready, ""});
  // Stored under the plain path while the call below uses "./src/a.rs": the lookup has to mend the
  // path, but both headings keep it as given.
  ready.files["src/a.rs"] = sample_history();
  publish(ready);
  EXPECT_EQ(s.call("analyze_file_impact", R"({"path":"./src/a.rs","include_co_changes":true,"co_changes_limit":1})"),
            header("./src/a.rs") + "Status: indexed and unchanged\nSymbols: 5\nTip: Use what_changed to see recent "
                                   "modifications.\n\n" + render_git_temporal_impact("./src/a.rs", sample_history(), 1));
  // The record is ready but holds nothing for this file, which reads differently from data that is
  // loading or unavailable.
  EXPECT_EQ(s.call("analyze_file_impact", R"({"path":"src/c0.rs","include_co_changes":true})"),
            header("src/c0.rs") + "Status: indexed and unchanged\nSymbols: 1\nTip: Use what_changed to see recent "
                                  "modifications.\n\nNo git co-change data found for this file.");
  // Set last, because the loading state hides the index and history that the earlier checks need.
  s.state().set({tools::IndexState::Loading, std::nullopt});
  EXPECT_EQ(s.call("analyze_file_impact", R"({"path":"src/a.rs"})"), "Index is loading... try again shortly.");
}

}  // namespace
}  // namespace tessarin::tools::handlers
