// The repository tree, its skipped-file lines and sizes, the list helpers,
// and the not-ready texts as a client sees them.
#include <gtest/gtest.h>

#include <mutex>

#include "analytics/token_stats.h"
#include "mcp/mcp_server.h"
#include "mcp/stdio_server.h"
#include "runtime/runtime.h"
#include "tools/core/index_state.h"
#include "tools/render/repo_tree.h"

namespace tessarin::tools::render {
namespace {

using discovery::AdmissionReason;
using discovery::AdmissionTier;
using live_index::FileEntry;
using live_index::NoiseClass;
using live_index::SkippedFile;
using parsing::LanguageId;

FileEntry entry(std::string path, std::uint64_t symbols, NoiseClass noise = NoiseClass::None,
                LanguageId lang = LanguageId::Rust) {
  return FileEntry{std::move(path), symbols, noise, lang};
}

SkippedFile skipped(std::string path, std::uint64_t size, discovery::AdmissionTier tier,
                    discovery::AdmissionReason reason) {
  SkippedFile s;
  s.relative_path = std::move(path);
  s.size = size;
  s.admission = {tier, reason};
  return s;
}

TEST(RepoTree, FoldersOpenToTheDepthAndCountClosedOnes) {
  // Folder counts cover the whole subtree whether or not it is open: b/ reports 3 symbols, 2 from
  // c.rs and 1 from d/e.rs. The totals line likewise includes e.rs, which depth 2 leaves undrawn.
  std::vector<FileEntry> files{entry("a.rs", 3), entry("b/c.rs", 2), entry("b/d/e.rs", 1)};
  EXPECT_EQ(format_repo_map(files, {}, "", 2),
            "a.rs [Rust]  (3 symbols)\n"
            "b/  (2 files, 3 symbols)\n"
            "  c.rs [Rust]  (2 symbols)\n"
            "  d/  (1 files, 1 symbol)\n"
            "2 directories, 3 files, 6 symbols");
  // Depth 0 behaves as depth 1, so the top level is always drawn. A prefix of only a slash means
  // the whole repository.
  for (std::uint32_t depth : {0u, 1u}) {
    EXPECT_EQ(format_repo_map(files, {}, "/", depth),
              "a.rs [Rust]  (3 symbols)\nb/  (2 files, 3 symbols)\n2 directories, 3 files, 6 symbols");
  }
  EXPECT_EQ(format_repo_map(files, {}, "/b/", 5), format_repo_map(files, {}, "b", 5));
  // Under a folder prefix the paths are drawn relative to it, and the folder itself is not
  // counted, which leaves d/ as the one directory.
  EXPECT_EQ(format_repo_map(files, {}, "b", 5),
            "c.rs [Rust]  (2 symbols)\nd/  (1 files, 1 symbol)\n  e.rs [Rust]  (1 symbol)\n1 directories, 2 files, 3 symbols");
  // The largest depth must act as unlimited, so arithmetic on it must not wrap back to a shallow
  // tree.
  EXPECT_EQ(format_repo_map(files, {}, "", UINT32_MAX), format_repo_map(files, {}, "", 5));
}

TEST(RepoTree, TagsWordsAndExactFilePaths) {
  std::vector<FileEntry> files{entry("g.rs", 0, NoiseClass::Generated), entry("v.py", 1, NoiseClass::Vendor, LanguageId::Python),
                               entry("i.ts", 2, NoiseClass::Ignored, LanguageId::TypeScript),
                               entry("one/x.cpp", 4, NoiseClass::None, LanguageId::Cpp)};
  // Within a folder, files come before subfolders and are sorted by name, not kept in input order:
  // i.ts moves ahead of v.py, and one/ comes last although it sorts before v.py. Only the word
  // "symbol" has a singular; "files" and "directories" do not.
  EXPECT_EQ(format_repo_map(files, {}, "", 2),
            "g.rs [Rust]  (0 symbols) [generated]\n"
            "i.ts [TypeScript]  (2 symbols) [ignored]\n"
            "v.py [Python]  (1 symbol) [vendor]\n"
            "one/  (1 files, 4 symbols)\n"
            "  x.cpp [C++]  (4 symbols)\n"
            "1 directories, 4 files, 7 symbols");
  std::vector<FileEntry> src{entry("src/main.rs", 1), entry("src/main.rsx", 1)};
  // A path equal to a file keeps its parent folder in the drawing, unlike a folder prefix, which
  // is stripped. main.rsx is left out, so a path that merely begins with the same characters does
  // not match.
  EXPECT_EQ(format_repo_map(src, {}, "src/main.rs", 2),
            "src/  (1 files, 1 symbol)\n  main.rs [Rust]  (1 symbol)\n1 directories, 1 files, 1 symbol");
  // Paths holding quotes, backslashes and colons are drawn as they are.
  std::vector<FileEntry> odd{entry("a\"b\\c:d.rs", 1)};
  EXPECT_EQ(format_repo_map(odd, {}, "", 2), "a\"b\\c:d.rs [Rust]  (1 symbol)\n0 directories, 1 files, 1 symbol");
}

TEST(RepoTree, SkippedFilesAndEmptyFolders) {
  // The tier decides visibility: metadata-only files get a line each, hard-skipped ones are only
  // counted. 200u << 20 is 200 MB. The Admitted reason on a skipped file falls back to the plain
  // word "skipped".
  std::vector<SkippedFile> sk{
      skipped("assets/img/logo.png", 2500000, discovery::AdmissionTier::MetadataOnly,
              discovery::AdmissionReason::Binary),
      skipped("assets/a.bin", 10, discovery::AdmissionTier::MetadataOnly, discovery::AdmissionReason::Admitted),
      skipped("huge.iso", 200u << 20, discovery::AdmissionTier::HardSkipped, discovery::AdmissionReason::TooLargeHard)};
  std::vector<FileEntry> files{entry("main.rs", 2)};
  // Skipped files are listed after the tree, indented by their folder depth: assets/a.bin by one
  // level, assets/img/logo.png by two. They add nothing to the totals, which still report 0
  // directories and 1 file.
  EXPECT_EQ(format_repo_map(files, sk, "", 2),
            "main.rs [Rust]  (2 symbols)\n"
            "  a.bin  [skipped: skipped, 10 B]\n"
            "    logo.png  [skipped: binary, 2.4 MB]\n"
            "0 directories, 1 files, 2 symbols\n"
            "1 hard-skipped artifact not shown (>100MB)");
  // Indentation is now measured from the prefix, so a.bin moves to the left edge. huge.iso lies
  // outside assets, and its count line is gone.
  EXPECT_EQ(format_repo_map(files, sk, "assets", 2),
            "No source files found under 'assets'\n"
            "a.bin  [skipped: skipped, 10 B]\n"
            "  logo.png  [skipped: binary, 2.4 MB]");
  EXPECT_EQ(format_repo_map({}, {}, "", 2), "No source files found under '.'");
  // Entries are counted, not distinct paths, so three copies of x.iso give 3 and the plural
  // wording. The count still appears when there are no source files to draw.
  std::vector<SkippedFile> three(
      3, skipped("x.iso", 1, discovery::AdmissionTier::HardSkipped, discovery::AdmissionReason::TooLargeHard));
  EXPECT_EQ(format_repo_map({}, three, "", 2), "No source files found under '.'\n3 hard-skipped artifacts not shown (>100MB)");
}

TEST(RepoTree, SkippedSizes) {
  struct Row {
    std::uint64_t bytes;
    const char* text;
  };
  // Kilobytes keep every digit, 1500 / 1024 being 1.46484375, while megabytes and gigabytes are
  // rounded to one decimal. The unit is picked before rounding, so 1048575 stays in KB. UINT64_MAX
  // becomes 2^64 as a double, and dividing by 2^30 gives 17179869184.
  for (const Row& r : std::vector<Row>{{0, "0 B"},
                                       {1023, "1023 B"},
                                       {1024, "1 KB"},
                                       {1536, "1.5 KB"},
                                       {1500, "1.46484375 KB"},
                                       {1048575, "1023.9990234375 KB"},
                                       {1048576, "1.0 MB"},
                                       {2500000, "2.4 MB"},
                                       {1073741824, "1.0 GB"},
                                       {UINT64_MAX, "17179869184.0 GB"}}) {
    EXPECT_EQ(format_skipped_size(r.bytes), r.text) << r.bytes;
  }
}

TEST(RepoTree, ListHelpers) {
  std::vector<FileEntry> files{entry("src/a.rs", 1), entry("srcgen/b.rs", 1), entry("lib/c.rs", 1)};
  // This filter compares raw characters, so "src" also keeps srcgen/b.rs. It does not stop at a
  // folder boundary as format_repo_map does.
  auto kept = filter_files_by_path_prefix(files, "src");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].path, "srcgen/b.rs");
  EXPECT_EQ(filter_files_by_path_prefix(files, "").size(), 3u);
  EXPECT_EQ(take_first_files(files, 99).size(), 3u);
  EXPECT_EQ(take_first_files(files, 0).size(), 0u);
  // The limit is cut to the list size before use; adding it to an iterator as it stands would run
  // past the end.
  EXPECT_EQ(take_first_files(files, UINT64_MAX).size(), 3u);
}

TEST(IndexUnavailable, TextsByState) {
  live_index::IndexStatusView v;
  EXPECT_EQ(index_unavailable_message(v), "Index not loaded. Call index_folder to index a directory.");
  v.state = live_index::IndexState::Loading;
  EXPECT_EQ(index_unavailable_message(v), "Index is loading... try again shortly.");
  v.state = live_index::IndexState::Ready;
  // nullopt means there is nothing to report, which sets a usable index apart from every state
  // that yields a message.
  EXPECT_EQ(index_unavailable_message(v), std::nullopt);
  v.state = live_index::IndexState::Degraded;
  // A degraded index without a recorded reason falls back to the circuit breaker wording; a
  // recorded reason takes its place after the same opening words.
  EXPECT_EQ(index_unavailable_message(v), "Index degraded: circuit breaker tripped");
  v.degraded_reason = "disk full";
  EXPECT_EQ(index_unavailable_message(v), "Index degraded: disk full");
}

// What a client reads from an index-reading tool while the index is
// degraded without a recorded reason.
TEST(IndexUnavailable, ClientSeesTheBreakerTextForADegradedIndexWithoutReason) {
  auto index = std::make_shared<FixedIndexState>(IndexStatus{IndexState::Degraded, std::nullopt});
  runtime::Runtime rt(2);
  // The session is given the runtime's executor, so the output callback may run on another thread.
  // The mutex guards the vector both there and in the final checks.
  std::mutex mu;
  std::vector<std::string> out;
  {
    mcp::McpSession session(mcp::new_mcp_server("project", index, std::nullopt, analytics::new_token_stats()),
                            rt.executor(), [&](std::string line) {
                              std::lock_guard lock(mu);
                              out.push_back(std::move(line));
                            });
    // The MCP handshake has to come first: an initialize request, then the initialized
    // notification, and only then tool calls.
    session.handle_line(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    session.handle_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    session.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_text","arguments":{"query":"x"}}})");
    session.handle_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"explore","arguments":{"query":"x"}}})");
    // Replies may still be pending once handle_line returns, so the test waits before the session
    // goes out of scope and the replies are counted.
    session.wait_idle();
  }
  std::lock_guard lock(mu);
  // Four lines went in, but a notification gets no reply, so three come out. The two tool replies
  // are expected to hold the same text, so the checks pass in whichever order they arrived.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NE(out[1].find(R"("text":"Index degraded: circuit breaker tripped")"), std::string::npos) << out[1];
  EXPECT_NE(out[2].find(R"("text":"Index degraded: circuit breaker tripped")"), std::string::npos) << out[2];
}

}  // namespace
}  // namespace tessarin::tools::render
