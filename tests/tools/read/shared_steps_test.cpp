/*
 * Checks the helpers that read tools share for closing an answer, building the sidecar state and
 * explaining why a file has no symbol data. The first test calls its helpers on hand-made values
 * alone. The other two go through ReadServer, whose load() must run before server() is used,
 * because the server is only built there. Files written before load() can be in the index, while
 * those written after it can only be found on the disk.
 */
#include "tools/read/shared_steps.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "tools/read/admission_notice.h"
#include "tools/read/read_fixture.h"

namespace tessarin::tools::read_tools {
namespace {

namespace fs = std::filesystem;

// Savings are counted at four bytes a token and mentioned from 50 tokens up: 800 of 1000 bytes
// gives 250 - 200 = 50. When more was served than the raw file holds, the answer must be empty;
// the counts are unsigned, so a plain subtraction would wrap to a huge saving.
TEST(ReadSteps, TokensSavedAndCompleteness) {
  struct Case {
    std::uint64_t served, raw;
    std::string want;
  } cases[] = {
      {10, 199, ""},
      {800, 1000, "\n\n~50 tokens saved vs raw file read"},
      {804, 1000, ""},  // 250 - 201 = 49
      {1000, 1000, ""},
      {2000, 1000, ""},
      {0, 400, "\n\n~100 tokens saved vs raw file read"},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens_saved(c.served, c.raw), c.want) << c.served << "/" << c.raw;

  // One bundle is changed step by step, so each expectation below depends on the assignments
  // before it. The budget part is read from the answer's text, the other parts from the bundle's
  // counts.
  live_index::ContextBundle bundle;
  EXPECT_EQ(completeness_of(bundle, "all there"), "full");
  EXPECT_EQ(completeness_of(bundle, "x\n[truncated] Truncated at ~10 tokens."), "budget-limited");
  bundle.callers.omitted = 3;
  bundle.type_usages.omitted = 2;
  // The omitted entries of separate sections are added into one number, here 3 + 2.
  EXPECT_EQ(completeness_of(bundle, "x"), "section-capped (5 additional reference entries not shown)");
  EXPECT_EQ(completeness_of(bundle, "Truncated at ~3"),
            "budget-limited; section-capped (5 additional reference entries not shown)");
  // Callers a selector left out as ambiguous: partial, never full.
  bundle.ambiguous_callers = 2;
  EXPECT_EQ(completeness_of(bundle, "x"),
            "partial; 2 ambiguous same-name reference(s) left out; section-capped (5 additional reference entries not "
            "shown)");
  // With nothing omitted the section part disappears, but the ambiguous callers alone still keep
  // the answer from being full.
  bundle.callers.omitted = bundle.type_usages.omitted = 0;
  EXPECT_EQ(completeness_of(bundle, "x"), "partial; 2 ambiguous same-name reference(s) left out");

  EXPECT_EQ(file_parse_state_label(nullptr), std::nullopt);
  live_index::IndexedFile f;
  f.parse_status = live_index::ParseStatus::failed("x");
  EXPECT_EQ(file_parse_state_label(&f), "degraded");
}

TEST(ReadSteps, SidecarStateSharesTheServersHandles) {
  ReadServer s;
  s.load();
  SidecarState state = make_sidecar_state(s.server());
  // These compare the handles themselves, so a state holding a copy of the index or of the
  // statistics would fail.
  EXPECT_EQ(state.index, s.server().shared_index);
  EXPECT_EQ(state.token_stats, s.server().token_stats);
  EXPECT_EQ(state.repo_root, s.root());
  s.server().token_stats = nullptr;  // a daemon-backed session keeps none
  SidecarState fresh = make_sidecar_state(s.server());
  ASSERT_NE(fresh.token_stats, nullptr);
  // Without statistics on the server, each call makes its own. The first state is still held here,
  // so the second cannot reuse its address and pass for the same object.
  EXPECT_NE(make_sidecar_state(s.server()).token_stats, fresh.token_stats);
}

// Files the index holds as metadata only or skipped, and files it never saw.
TEST(AdmissionNotice, TiersFromTheIndexAndFromTheDisk) {
  ReadServer s;
  s.write("big/large.rs", std::string(2 * 1024 * 1024, 'a'));
  {
    // 150 MiB without writing them: a sparse file.
    std::ofstream huge(s.root() / "big/huge.rs", std::ios::binary);
  }
  // truncate() only resizes a file that exists, which is why the stream above creates it empty
  // first. The length is 157286400 bytes, the size the notice must report.
  ASSERT_EQ(::truncate((s.root() / "big/huge.rs").c_str(), 150LL * 1024 * 1024), 0);
  s.load();
  // This version of the index is taken once, before anything under new/ is written, so the notices
  // for those files cannot come from it.
  const auto index = live_index::load_live_index(*s.server().shared_index);
  const auto root = s.root();
  auto notice = [&](std::string_view path) { return admission_tier_notice(*index, root, "get_symbol_context", path, "f"); };

  EXPECT_EQ(notice("src/lib.rs"), std::nullopt);
  EXPECT_EQ(notice(".\\src\\lib.rs"), std::nullopt);
  EXPECT_EQ(notice("big/large.rs"),
            "degraded result (Tier 2 metadata-only): `get_symbol_context` cannot return symbol or reference data for "
            "`big/large.rs` because Tessarin admits this path as metadata-only instead of parsing it.\n\nWarning: "
            "metadata-only files are not parsed, so no symbol or reference data exists for this file.\nPath: "
            "big/large.rs\nSize: 2097152 bytes\nExtension: rs\nLanguage: unavailable\nReason: >1MB\nRequested symbol: "
            "`f`\n\nNo symbol or reference data is available for this file.");
  // The leading "./" is gone from the path in the notice.
  EXPECT_EQ(notice("./big/huge.rs"),
            "Not available (Tier 3 hard-skipped): `get_symbol_context` cannot inspect `big/huge.rs` because the file was "
            "hard-skipped during admission.\n\nPath: big/huge.rs\nSize: 157286400 bytes\nExtension: rs\nReason: "
            ">100MB\nRequested symbol: `f`\n\nNo symbol or reference data is available for this file.");

  // Made after the load: read from the disk.
  s.write("new/blob.py", std::string("x = 1\n") + std::string(1, '\0') + "y\n");
  s.write("new/plain.py", "x = 1\n");
  // The explicit length 3 keeps the zero byte and the "b"; built from the literal alone, the
  // string would end after "a" and the file would be plain text.
  s.write("new/NOEXT", std::string("a\0b", 3));
  const std::optional<std::string> blob = notice("new/blob.py");
  ASSERT_TRUE(blob);
  EXPECT_NE(blob->find("`new/blob.py`"), std::string::npos);
  EXPECT_NE(blob->find("\nExtension: py\nLanguage: Python\nReason: binary\n"), std::string::npos) << *blob;
  const std::optional<std::string> noext = notice("new/NOEXT");
  ASSERT_TRUE(noext);
  EXPECT_NE(noext->find("\nExtension: unavailable\nLanguage: unavailable\n"), std::string::npos) << *noext;
  EXPECT_EQ(notice("new/plain.py"), std::nullopt);

  // Outside the root, folders and missing files: none.
  testkit::TempDir out;
  // The content is binary, so it is the file's place outside the root that must hold the notice
  // back, not what it contains.
  out.write("bin.py", std::string(1, '\0'));
  fs::create_symlink(out.path() / "bin.py", s.root() / "new/link.py");
  fs::create_symlink(out.path(), s.root() / "new/linkdir");
  EXPECT_EQ(notice("new/link.py"), std::nullopt);
  EXPECT_EQ(notice("new/linkdir/bin.py"), std::nullopt);
  // This path leads back to new/blob.py, which has a notice under its plain name; going through
  // ".." is enough to get none.
  EXPECT_EQ(notice("../" + s.root().filename().string() + "/new/blob.py"), std::nullopt);
  EXPECT_EQ(notice((out.path() / "bin.py").string()), std::nullopt);
  EXPECT_EQ(notice("new"), std::nullopt);
  EXPECT_EQ(notice("new/missing.py"), std::nullopt);
  // Without a root there is no disk lookup, so the same blob.py that had a notice above now has
  // none.
  EXPECT_EQ(admission_tier_notice(*index, std::nullopt, "t", "new/blob.py", "f"), std::nullopt);
}

}  // namespace
}  // namespace tessarin::tools::read_tools
