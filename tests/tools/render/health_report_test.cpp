/*
 * Checks the compact and the full health report as whole texts: which parts appear, in what order,
 * and how the same server state reads in both. The tests build a server on a temporary folder,
 * change its shared state or the files under .tessarin, and render again with a fixed time. Parts
 * without data are left out, so line positions shift between tests, and the expected indexes
 * depend on what a test has filled in.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "health_fixture.h"
#include "support/support.h"
#include "tools/render/health_report.h"
#include "watcher/status.h"

namespace tessarin::tools::render {
namespace {

namespace fs = std::filesystem;
namespace li = live_index;
using namespace std::chrono_literals;

// Both clocks are read from this one value, so ages come out the same on each run: a change stored
// at wall time minus 4 s prints as "4s ago" however long the test takes.
const HealthNow kNow{std::chrono::system_clock::time_point(1700000000s), std::chrono::steady_clock::now()};

// Splits at each newline and keeps empty pieces, so blank lines hold their index. Text that ends
// in a newline yields a last empty string, and empty text yields one empty string, which means
// back() can be called on the result.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// The line's key: the text before the first ':' or the whole line.
std::vector<std::string> heads(const std::string& text) {
  std::vector<std::string> out;
  // A compact line packs several labelled values, so "Status: Empty | Files: 0 indexed" is reduced
  // to "Status".
  for (const std::string& l : lines_of(text)) out.push_back(l.substr(0, l.find(':')));
  return out;
}

TEST(HealthStatusBlock, FromTheStatusView) {
  li::IndexStatusView v;
  v.file_count = 13;
  v.parsed_count = 11;
  v.partial_count = 1;
  v.failed_count = 1;
  v.total_symbols = 99;
  // As in the git status line, 1.9996 s has to print as 1999ms, cut and not rounded.
  v.load_duration = 1s + 999600us;
  v.indexed_count = 10;
  v.metadata_only_count = 2;
  v.hard_skipped_count = 1;
  // The state word, the watcher line and the rejection count are not in the view; the caller
  // passes them in. The block ends without a newline, so whatever follows has to bring its own.
  EXPECT_EQ(format_status_block(v, "Ready", "Watcher: off", 4),
            "Status: Ready\nFiles:  13 indexed (11 parsed, 1 partial, 1 failed)\nSymbols: 99\nLoaded in: 1999ms\n"
            "Watcher: off\nStale-mutation rejections: 4\nAdmission: 13 files discovered\n  Tier 1 (indexed): 10\n  "
            "Tier 2 (metadata only): 2\n  Tier 3 (hard-skipped): 1");
}

class HealthReports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testkit::health_env_cleared();
    // Held by pointer because it is built here from the cleared settings yet has to last through
    // the test body. It is in place before a test creates its server.
    env_ = std::make_unique<testkit::ScopedEnv>(env);
  }
  std::unique_ptr<testkit::ScopedEnv> env_;
  testkit::TempDir tmp_;
};

TEST_F(HealthReports, EmptyServerInPartOrder) {
  auto server = testkit::health_server(tmp_.path());
  const std::string compact = render_compact_health(server, {}, kNow);
  EXPECT_EQ(heads(compact), (std::vector<std::string>{"Status", "Watcher", "Runtime", "Sidecar", "Git temporal",
                                                      "Capabilities"}));
  const auto c = lines_of(compact);
  EXPECT_EQ(c[0], "Status: Empty | Files: 0 indexed (0 parsed, 0 partial, 0 failed) | Symbols: 0 | Loaded: 0ms");
  // A fresh watcher status: debounce 200, no watcher running yet.
  EXPECT_EQ(c[1], "Watcher: off | Stale-mutation rejections: 0 | Admission tiers: 0/0/0 (indexed/metadata/skipped)");
  EXPECT_EQ(c[3], "Sidecar: none");
  EXPECT_EQ(c[4], "Git temporal: pending | Worktree misuse/hour: 0");
  EXPECT_TRUE(c[5].starts_with("Capabilities: frecency=ready/session/no-history fallback-used-on-empty; co-change="));

  const std::string full = render_health_report(server, {}, kNow);
  EXPECT_TRUE(full.starts_with("Status: Empty\nFiles:  0 indexed (0 parsed, 0 partial, 0 failed)\n")) << full;
  const auto f = lines_of(full);
  EXPECT_EQ(f[4], "Watcher: off");
  // Gives the index of the first line with the prefix, or -1. The lookups below add an offset, so
  // a missing line makes them compare an early line of the report and fail there, without reading
  // before the start of the vector.
  auto at = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < f.size(); ++i)
      if (f[i].starts_with(prefix)) return static_cast<int>(i);
    return -1;
  };
  EXPECT_EQ(f[at("Runtime: ") + 1], "Sidecar: none (.tessarin/sidecar.* absent)");
  EXPECT_EQ(f[at("Sidecar: ") + 1], "Git temporal: pending");
  EXPECT_EQ(f[at("Git temporal") + 1], "Capabilities:");
  // The heading is followed by four capability lines, hence the offset of 5 to the next section.
  EXPECT_EQ(f[at("Capabilities:") + 5], "\u2500\u2500 Worktree-awareness misuse \u2500\u2500");
  EXPECT_EQ(f.back(), "edit tool calls without working_directory (last hour): 0");
  EXPECT_EQ(at("Snapshot verify"), -1);
  EXPECT_EQ(at("\u2500\u2500 Token"), -1);
  // Nothing was written into the project.
  EXPECT_FALSE(fs::exists(tmp_.path() / ".tessarin" / "frecency.db"));
}

TEST_F(HealthReports, LoadingGateCountersAndSessionPieces) {
  auto server = testkit::health_server(tmp_.path());
  server.index = std::make_shared<FixedIndexState>(IndexStatus{IndexState::Loading, std::nullopt});
  server.shared_index->stale_rejections.store(2);
  {
    // The watcher fields are shared state guarded by this mutex. The block releases it before the
    // reports are rendered from the same status.
    std::lock_guard lock(server.watcher_status->mu);
    server.watcher_status->fields.mode = watcher::WatcherMode::Active;
    server.watcher_status->fields.events_processed = 3;
    server.watcher_status->fields.last_change = kNow.wall - 4s;
  }
  server.activity_counter->count = 5;
  analytics::TokenStats& t = *server.token_stats;
  t.read_fires = 2;
  t.read_saved_tokens = 10;
  // Gives 10 calls to a, 3 to b and 1 to c: 14 calls across 3 tools in the compact line, largest
  // first in the full table.
  for (int i = 0; i < 14; ++i) analytics::count_tool_call(t, i < 10 ? "a" : (i < 13 ? "b" : "c"));
  const auto c = lines_of(render_compact_health(server, {}, kNow));
  EXPECT_TRUE(c[0].starts_with("Status: Loading | ")) << c[0];
  EXPECT_EQ(c[1], "Watcher: active (events: 3, overflows: 0, repairs: 0) | Stale-mutation rejections: 2 | Admission "
                  "tiers: 0/0/0 (indexed/metadata/skipped)");
  EXPECT_EQ(c[4], "Token savings: ~10 tokens saved across 2 hook fires");
  EXPECT_EQ(c[5], "Tool calls: 14 recorded across 3 tools");
  EXPECT_EQ(c[6], "Git temporal: pending | Worktree misuse/hour: 5");

  const std::string full = render_health_report(server, {}, kNow);
  EXPECT_TRUE(full.starts_with("Status: Loading\n"));
  EXPECT_NE(full.find("\nWatcher: active (event-driven; 3 events, last change: 4s ago, debounce: 200ms,"),
            std::string::npos);
  EXPECT_NE(full.find("\nStale-mutation rejections: 2\n"), std::string::npos);
  EXPECT_NE(full.find("\nRead:  2 fires, ~10 tokens saved\n"), std::string::npos);
  EXPECT_NE(full.find("\na  10\nb  3\nc  1\n"), std::string::npos);
  EXPECT_TRUE(full.ends_with("(last hour): 5"));

  // Without TokenStats (a daemon-served state) no session counters show.
  server.token_stats.reset();
  const std::string bare = render_compact_health(server, {}, kNow);
  EXPECT_EQ(bare.find("Token savings"), std::string::npos);
  EXPECT_EQ(bare.find("Tool calls"), std::string::npos);
  EXPECT_EQ(render_health_report(server, {}, kNow).find("\u2500\u2500 Tool Call Counts"), std::string::npos);
}

TEST_F(HealthReports, SnapshotLinesAndSidecarFiles) {
  li::LiveIndex index = li::new_empty_live_index();
  index.is_empty = false;
  index.load_source = li::IndexLoadSource::SnapshotRestore;
  // Four mismatches show how the two reports differ: the compact line lists three paths and omits
  // one, the full line lists all four. Both put the snapshot line directly before Runtime.
  index.snapshot_verify_state = li::VerifyCompleted{{4, {"a.rs", "b.rs", "c.rs", "d.rs"}}};
  auto server = testkit::health_server(tmp_.path(), std::move(index));
  // 65536 is one more than a 16-bit port can hold, so parsing fails by range, not by syntax. No
  // pid file is written, which lets the full report name both problems in one line.
  tmp_.write(".tessarin/sidecar.linux.port", "65536\n");
  const std::string compact = render_compact_health(server, {}, kNow);
  EXPECT_NE(compact.find("\nSnapshot: load_source=snapshot_restore verify=completed mismatches=4 showing=3 omitted=1 "
                         "paths=a.rs, b.rs, c.rs\nRuntime: "),
            std::string::npos)
      << compact;
  EXPECT_NE(compact.find("\nSidecar: unknown pid=unknown port=unknown\n"), std::string::npos);
  const std::string full = render_health_report(server, {}, kNow);
  EXPECT_NE(full.find("\nSnapshot verify: load_source=snapshot_restore state=completed mismatches=4 showing=4 "
                      "omitted=0 paths=a.rs, b.rs, c.rs, d.rs\nRuntime: "),
            std::string::npos);
  EXPECT_NE(full.find("\nSidecar: pid=unknown port=unknown state=unknown (sidecar.pid missing; sidecar.port invalid: "
                      "number too large to fit in target type)\n"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("index_state=snapshot_loaded_reused"), std::string::npos);
}

// Both files parse, so pid 12 and port 8123 are shown although the probe cannot run. The state is
// then unknown, and the reason appears in the full report but not in the compact one.
TEST_F(HealthReports, EmptySidecarBindIsUsedAsGiven) {
  auto server = testkit::health_server(tmp_.path());
  tmp_.write(".tessarin/sidecar.linux.pid", "12");
  tmp_.write(".tessarin/sidecar.linux.port", "8123");
  testkit::ScopedEnv bind(testkit::EnvVars{{"TESSARIN_SIDECAR_BIND", ""}});
  EXPECT_NE(render_health_report(server, {}, kNow)
                .find("\nSidecar: pid=12 port=8123 state=unknown (sidecar port probe unavailable: invalid socket "
                      "address syntax)\n"),
            std::string::npos);
  EXPECT_NE(render_compact_health(server, {}, kNow).find("\nSidecar: unknown pid=12 port=8123\n"), std::string::npos);
}

TEST_F(HealthReports, DriftNoticeOnlyWithANewerInstall) {
  auto server = testkit::health_server(tmp_.path());
  HealthRequest request;
  request.home = tmp_.path() / "home";
  EXPECT_TRUE(render_compact_health(server, request, kNow).find("Version drift") == std::string::npos);
  const fs::path newer = tmp_.write("install/tessarin", "");
  // Doubled braces are fmt's escape for literal ones; the file maps the install path to its
  // version. The same server and request rendered no notice before this write, so the file's
  // content has to be picked up at render time.
  tmp_.write("home/versions.json", fmt::format("{{\"{}\": \"99.0.0\"}}", newer.string()));
  const std::string compact = render_compact_health(server, request, kNow);
  EXPECT_NE(compact.find("\nCapabilities: "), std::string::npos);
  EXPECT_TRUE(compact.find("\n\u2500\u2500 \u26a0 Version drift \u2500\u2500\n") != std::string::npos) << compact;
  // The report otherwise ends with the misuse count, so a closing quote shows that the notice
  // comes last.
  EXPECT_TRUE(render_health_report(server, request, kNow).ends_with("'"));
}

}  // namespace
}  // namespace tessarin::tools::render
