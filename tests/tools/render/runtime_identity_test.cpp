/*
 * Checks how a server's root folder, counters and session turn into the identity printed on the
 * runtime status lines. build_runtime_identity gathers that identity from the server, its index
 * and a status view, and explicit caller values replace the derived ones. The result is plain data
 * from which the formatters work out the index id, reset state and index state. The later tests
 * therefore fill in a RuntimeIdentity by hand and need no server, while the rule for the mode is
 * tested on its own.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "hash/sha256.h"
#include "health_fixture.h"
#include "tools/render/runtime_identity.h"

namespace tessarin::tools::render {
namespace {

namespace fs = std::filesystem;
using live_index::IndexLoadSource;

TEST(RuntimeIdentity, DerivedFromTheServer) {
  struct Row {
    std::optional<fs::path> root;
    std::string project_root;  // as printed
    std::string project_id;
  };
  // The id is "project-" followed by the SHA-256 of the path text, so it depends only on the root
  // folder and not on the process. Without a root there is nothing to hash and a fixed id is used.
  const std::string hashed = "project-" + hash::sha256_hex("/work/proj");
  const Row rows[] = {
      {std::nullopt, "<unknown>", "project-unknown"},
      {fs::path("/work/proj"), "/work/proj", hashed},
      // Names are case-sensitive here: another case is another folder, so
      // another id, as the daemon keys it; the printed root keeps its case.
      {fs::path("/Work/PROJ"), "/Work/PROJ", "project-" + hash::sha256_hex("/Work/PROJ")},
      // A backslash is a name character here; only the printed root turns it.
      {fs::path("\\work\\proj"), "/work/proj", "project-" + hash::sha256_hex("\\work\\proj")},
      // The id hashes the bytes; the printed root shows U+FFFD.
      {fs::path("/w/\xff"), "/w/\xEF\xBF\xBD", "project-" + hash::sha256_hex("/w/\xff")},
  };
  for (const Row& r : rows) {
    auto server = testkit::health_server(r.root);
    live_index::IndexStatusView view;
    // The three empty arguments are the project id, session id and root, in that order; leaving
    // them empty makes the function derive each from the server or the process.
    const RuntimeIdentity id =
        build_runtime_identity(server, server.shared_index.get(), view, local_runtime_mode(server), {}, {}, {});
    // An unknown root stays an empty optional in the identity. The "<unknown>" here comes from the
    // test's own value_or, and the line formatters supply the same text when they print.
    EXPECT_EQ(id.project_root.value_or("<unknown>"), r.project_root);
    EXPECT_EQ(id.project_id, r.project_id);
    EXPECT_EQ(id.session_id, fmt::format("local-process-{}", ::getpid()));
    EXPECT_EQ(id.mode, RuntimeMode::LocalProcess);
  }
  // Caller values win over the server's.
  auto server = testkit::health_server(fs::path("/a"));
  // The three generations get different numbers, 3, 2 and 7, so a mix-up between them would show.
  // The project and reset generations are read from the shared index, the index generation from
  // the status view.
  server.shared_index->project_generation.store(3);
  server.shared_index->index_folder_generation.store(2);
  live_index::IndexStatusView view;
  view.generation = 7;
  view.load_source = IndexLoadSource::SnapshotRestore;
  const RuntimeIdentity id = build_runtime_identity(server, server.shared_index.get(), view,
                                                    RuntimeMode::DaemonReusedSession, std::string("project-x"),
                                                    std::string("session-4"), fs::path("/b"));
  EXPECT_EQ(id.project_id, "project-x");
  EXPECT_EQ(id.session_id, "session-4");
  EXPECT_EQ(id.project_root, "/b");
  EXPECT_EQ(id.index_generation, 7u);
  EXPECT_EQ(id.project_generation, 3u);
  EXPECT_EQ(id.reset_generation, std::optional<std::uint64_t>(2));
}

TEST(RuntimeIdentity, ModeRule) {
  // The fallback mode needs both flags; either one alone still means a plain local process.
  EXPECT_EQ(runtime_mode_for(false, false), RuntimeMode::LocalProcess);
  EXPECT_EQ(runtime_mode_for(false, true), RuntimeMode::LocalProcess);
  EXPECT_EQ(runtime_mode_for(true, false), RuntimeMode::LocalProcess);
  EXPECT_EQ(runtime_mode_for(true, true), RuntimeMode::DaemonDegradedLocalFallback);
  // No daemon session in this build: a set flag alone changes nothing.
  auto server = testkit::health_server(std::nullopt);
  server.daemon_degraded->store(true);
  EXPECT_EQ(local_runtime_mode(server), RuntimeMode::LocalProcess);
}

TEST(RuntimeIdentity, IndexIdResetAndStateTexts) {
  struct Row {
    std::string project_id;
    std::uint64_t project_generation;
    std::optional<std::uint64_t> reset;
    IndexLoadSource source;
    std::string index_id, reset_state, index_state;
  };
  // The index id drops a leading "project-", keeps the first twelve characters of the rest, and
  // appends the project and index generations. "projectX-0123456789" lacks that exact prefix, so
  // its cut is "projectX-012"; "project" without a hyphen also stays whole. A reset belongs to the
  // current project when its generation equals the project generation, as 2 and 2 do, and to a
  // previous one when it is older, as 2 against 3.
  const Row rows[] = {
      {"project-unknown", 0, {}, IndexLoadSource::EmptyBootstrap, "index-unknown-p0-g5", "none", "empty_bootstrap"},
      {"project-0123456789abcdef", 1, {}, IndexLoadSource::FreshLoad, "index-0123456789ab-p1-g5", "none",
       "fresh_process"},
      {"projectX-0123456789", 2, 2, IndexLoadSource::FreshLoad, "index-projectX-012-p2-g5", "current_project:p2",
       "index_folder_reset"},
      {"abc", 3, 2, IndexLoadSource::SnapshotRestore, "index-abc-p3-g5", "previous_project:p2",
       "snapshot_loaded_reused"},
      {"project", 0, {}, IndexLoadSource::FreshLoad, "index-project-p0-g5", "none", "fresh_process"},
      // Twelve characters, not twelve bytes.
      {"project-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 0,
       {}, IndexLoadSource::FreshLoad,
       "index-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9-p0-g5",
       "none", "fresh_process"},
  };
  for (const Row& r : rows) {
    RuntimeIdentity id;
    id.project_id = r.project_id;
    id.project_generation = r.project_generation;
    id.reset_generation = r.reset;
    // The same index generation in every row accounts for the constant g5 ending.
    id.index_generation = 5;
    id.load_source = r.source;
    EXPECT_EQ(format_index_id(id), r.index_id) << r.project_id;
    EXPECT_EQ(reset_state_text(id), r.reset_state) << r.project_id;
    EXPECT_EQ(index_state_text(id), r.index_state) << r.project_id;
  }
}

TEST(RuntimeIdentity, RuntimeLines) {
  RuntimeIdentity id;
  id.mode = RuntimeMode::DaemonReusedSession;
  id.project_id = "project-abcdef0123456789";
  id.session_id = "session-1";
  id.project_root = "/r";
  id.index_generation = 4;
  id.project_generation = 1;
  id.load_source = IndexLoadSource::FreshLoad;
  // The mode is printed twice, as mode and as runtime_state. The project id appears in full, while
  // the index id carries only the first twelve characters of its digest. The version is spelled
  // out in both expected strings, so they must change along with it.
  EXPECT_EQ(format_runtime_line(id),
            "Runtime: mode=daemon_reused_session | runtime_state=daemon_reused_session | version=7.18.1 | "
            "project_root=/r | project_id=project-abcdef0123456789 | session_id=session-1 | "
            "index_id=index-abcdef012345-p1-g4 | index_generation=4 | project_generation=1 | load_source=fresh_load | "
            "reset_state=none | index_state=fresh_process");
  id.mode = RuntimeMode::DaemonDegradedLocalFallback;
  id.project_root.reset();
  // The compact line leaves out only runtime_state and keeps the other fields in the same order.
  // The root was reset just above, so it prints as <unknown>.
  EXPECT_EQ(format_compact_runtime_line(id),
            "Runtime: mode=daemon_degraded_local_fallback | version=7.18.1 | project_root=<unknown> | "
            "project_id=project-abcdef0123456789 | session_id=session-1 | index_id=index-abcdef012345-p1-g4 | "
            "index_generation=4 | project_generation=1 | load_source=fresh_load | reset_state=none | "
            "index_state=fresh_process");
}

}  // namespace
}  // namespace tessarin::tools::render
