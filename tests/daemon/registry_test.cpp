// The registry alone, on small real project folders: ids and names, the
// listing rules, activation, registration, close and the open job's refusals.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "daemon/open_session.h"
#include "daemon/registry.h"
#include "daemon/session_endpoints.h"
#include "daemon/status_endpoints.h"
#include "http/reply.h"
#include "live_index/build/load.h"
#include "hash/sha256.h"
#include "observability/observability.h"
#include "runtime/runtime.h"
#include "support/support.h"

namespace tessarin::daemon {
namespace {

namespace fs = std::filesystem;

// A tiny project: two source files with three symbols.
fs::path write_project(const testkit::TempDir& tmp, const std::string& name) {
  // Other tests rely on these exact contents: the health check in the spellings test expects 2
  // files and 3 symbols, and the context test expects 2 files.
  tmp.write(name + "/src/lib.rs", "pub fn alpha() {}\npub fn beta() {}\n");
  tmp.write(name + "/tool.py", "def gamma():\n    return 1\n");
  // The canonical form is what the registry stores as a project's root, so tests can compare it
  // directly even where the temp folder's own path runs through a symlink.
  return fs::canonical(tmp.path() / name);
}

// A record around an empty index, for listing tests that need no load.
std::shared_ptr<DaemonProjectRecord> hand_record(const fs::path& root) {
  // The record is filled by hand and never activated, so tests using it start no watcher and its
  // root need not exist on disk.
  auto r = std::make_shared<DaemonProjectRecord>();
  r->project_id = project_id_for_root(root);
  r->canonical_root = root;
  r->project_name = project_name_for_canonical_root(root);
  r->index = live_index::new_shared_index(live_index::new_empty_live_index());
  r->cancel = std::make_shared<std::atomic<bool>>(false);
  r->opened_at = std::chrono::system_clock::now();
  return r;
}

// Takes the projects lock itself, so the caller must not hold it. A failed assertion in here
// returns from this helper only, not from the calling test.
void add_project(DaemonState& reg, std::shared_ptr<DaemonProjectRecord> record) {
  std::unique_lock lock(reg.projects.mu);
  // The id is copied out first because the next call moves the record in the same argument list,
  // and the order in which arguments are evaluated is not fixed.
  const std::string id = record->project_id;
  // A null result means that no earlier record was stored under this id, so a test cannot replace
  // a project by accident.
  ASSERT_EQ(insert_project(reg.projects.map, id, std::move(record)), nullptr);
}

// Reads under a shared lock that ends with the call. Do not call it while holding the projects
// lock, since a shared_mutex must not be locked twice by one thread.
std::size_t project_count(const DaemonState& reg) {
  std::shared_lock lock(reg.projects.mu);
  return reg.projects.map.size();
}
std::size_t session_count(const DaemonState& reg) {
  std::shared_lock lock(reg.sessions.mu);
  return reg.sessions.map.size();
}

TEST(DaemonRegistry, ProjectIdsAndNames) {
  // Exact bytes: case and a backslash make other folders here.
  struct IdRow {
    fs::path root;
    std::string hashed;
  };
  // The last row is not valid UTF-8 and must still be hashed byte for byte, while the same kind of
  // byte in a project name leads to the fallback name below.
  const IdRow ids[] = {
      {"/p/Foo", "/p/Foo"},
      {"/p/foo", "/p/foo"},
      {"/p/a\\b", "/p/a\\b"},
      {"/p/\xff", "/p/\xff"},
  };
  std::set<std::string> seen;
  for (const auto& r : ids) {
    const std::string id = project_id_for_root(r.root);
    EXPECT_EQ(id, "project-" + hash::sha256_hex(r.hashed)) << r.root;
    // The prefix "project-" takes 8 characters and a SHA-256 digest in hex takes 64, so an id has
    // 72.
    EXPECT_EQ(id.size(), 8u + 64u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), std::size(ids));

  struct NameRow {
    fs::path root;
    std::string name;
  };
  // The name is the whole last path component, so "my.repo" keeps its extension. A component that
  // is not valid UTF-8, be it a stray 0xFF or a two-byte sequence cut after 0xC3, becomes
  // "project".
  const NameRow names[] = {
      {"/w/proj", "proj"},
      {"/w/my.repo", "my.repo"},
      {"/w/\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"/w/bad\xff", "project"},
      {"/w/\xc3", "project"},
  };
  for (const auto& r : names) EXPECT_EQ(project_name_for_canonical_root(r.root), r.name) << r.root;
}

TEST(DaemonRegistry, ListingsSortByBytesAndConvertTimes) {
  DaemonState reg;
  // P, P/b and P-b: "-" is 0x2D, "/" is 0x2F.
  for (const char* root : {"/t/P/b", "/t/P", "/t/P-b"}) add_project(reg, hand_record(root));
  auto projects = list_projects_in_registry(reg);
  ASSERT_EQ(projects.size(), 3u);
  // The roots went in as P/b, P, P-b, so insertion order cannot pass. Comparing path components
  // instead of bytes would also fail, as it puts P/b ahead of P-b.
  EXPECT_EQ(projects[0].canonical_root, "/t/P");
  EXPECT_EQ(projects[1].canonical_root, "/t/P-b");
  EXPECT_EQ(projects[2].canonical_root, "/t/P/b");

  const std::string pid = project_id_for_root("/t/P");
  std::vector<std::string> ids;
  // Ten sessions are needed to get a two-digit number, which shows that ids sort as text:
  // "session-10" comes before "session-2". Only the second session carries a pid.
  for (int i = 1; i <= 10; ++i) {
    auto r = register_session(reg, pid, "mcp-stdio", i == 2 ? std::optional<std::uint32_t>(4242) : std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->session_id, "session-" + std::to_string(i));
    EXPECT_EQ(r->session_count, static_cast<std::uint64_t>(i));
    ids.push_back(r->session_id);
  }
  // Only 2, 9 and 10 stay; the others go through a close.
  for (int i : {1, 3, 4, 5, 6, 7, 8}) ASSERT_TRUE(close_session_in_registry(reg, ids[i - 1]));
  {
    // A shared lock is enough to find the record, because the map itself does not change. The
    // plain opened_at field can be written here only because no other thread uses this registry.
    std::shared_lock lock(reg.sessions.mu);
    reg.sessions.map.at("session-9")->last_seen_ms.store(1'700'000'000'999);
    // This is 1.5 seconds before the epoch. Converted straight to an unsigned number of seconds it
    // would wrap to a huge value, so the listing must give 0.
    reg.sessions.map.at("session-9")->opened_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(-1500));
  }
  auto sessions = list_project_sessions_in_registry(reg, pid);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 3u);
  EXPECT_EQ((*sessions)[0].session_id, "session-10");
  EXPECT_EQ((*sessions)[1].session_id, "session-2");
  EXPECT_EQ((*sessions)[2].session_id, "session-9");
  EXPECT_EQ((*sessions)[1].pid, std::optional<std::uint32_t>(4242));
  // Milliseconds are cut, not rounded: 1,700,000,000,999 ms gives 1,700,000,000 s although 999 ms
  // are left over.
  EXPECT_EQ((*sessions)[2].last_seen_at_unix_secs, 1700000000u);
  EXPECT_EQ((*sessions)[2].opened_at_unix_secs, 0u);  // before 1970

  const std::string json = session_entries_json(*sessions).dump();
  // The searched text fixes the order of the fields and stops before the opening time, which comes
  // from the clock and differs on each run.
  EXPECT_NE(json.find(R"({"session_id":"session-2","project_id":")" + pid +
                      R"(","client_name":"mcp-stdio","pid":4242,"opened_at_unix_secs":)"),
            std::string::npos)
      << json;
  // This is the end of session-9's entry. A missing pid is written as null and not left out.
  EXPECT_NE(json.find(R"("pid":null,"opened_at_unix_secs":0,"last_seen_at_unix_secs":1700000000})"),
            std::string::npos)
      << json;
}

// The session listing is written directly; its bytes are the dump of the
// document it used to build, for every text and number at its edges.
TEST(DaemonRegistry, SessionListingTextIsTheDocumentsDump) {
  // The rows cover an empty list, a missing pid against pid 0, escapes, control characters,
  // multi-byte text and the largest integers. The explicit length 17 keeps the embedded nul, where
  // a plain C string would end before it.
  const std::vector<std::vector<DaemonSessionEntry>> cases = {
      {},
      {{"session-1", "project-ab", "mcp-stdio", std::nullopt, 0, 0}},
      {{"session-10", "p", "quote\" back\\ slash/", 0u, 1, 2},
       {"session-2", "p", std::string("ctl \x01\x1f\x7f\b\f\n\r\t nul\0", 17), UINT32_MAX, UINT64_MAX, UINT64_MAX},
       {"session-9", "p", "é 日本 \xF0\x9F\x98\x80", 4242u, 1700000000, 1700000001},
       {"", "", "", std::nullopt, 0, 0}},
  };
  for (const auto& entries : cases) {
    // The dump serves as the reference, so the expected text follows the JSON library and is not
    // spelled out here.
    const std::string dumped = session_entries_json(entries).dump();
    SCOPED_TRACE(dumped);
    EXPECT_EQ(session_entries_text(entries), std::optional<std::string>(dumped));
  }
  // Not UTF-8: no text, and the reply keeps the dump's 500 with its message.
  const std::vector<DaemonSessionEntry> bad = {{"session-1", "p", "bad \xff", 1u, 0, 0}};
  // The empty optional signals that no text could be written. It differs from the empty list
  // above, which still gives a text.
  EXPECT_EQ(session_entries_text(bad), std::nullopt);
  const auto reply = http::Reply::json(session_entries_json(bad));
  EXPECT_EQ(reply.status, 500u);
  EXPECT_NE(reply.body.find("invalid UTF-8"), std::string::npos) << reply.body;
}

TEST(DaemonRegistry, ListingSkipsMissingRecordsAndFailedRegistrationsSpendNumbers) {
  DaemonState reg;
  add_project(reg, hand_record("/t/a"));
  const std::string pid = project_id_for_root("/t/a");
  // No such project exists, so the registration fails, yet it has already taken number 1. That is
  // why the next one, which succeeds, is session-2.
  auto gone = register_session(reg, "project-gone", "c", std::nullopt);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "project project-gone was removed between check and session registration");
  EXPECT_EQ(session_count(reg), 0u);
  auto ok = register_session(reg, pid, "c", std::nullopt);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->session_id, "session-2");
  {
    std::unique_lock lock(reg.projects.mu);
    // The id goes into the project's set without a session record, a state that register_session
    // does not leave behind. It makes the set and the session map disagree.
    reg.projects.map.at(pid)->session_ids.insert("session-77");
  }
  auto listed = list_project_sessions_in_registry(reg, pid);
  ASSERT_TRUE(listed);
  // The set holds two ids, session-2 and session-77. The listing looks for the records and drops
  // the id that has none, so one entry is left.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].session_id, "session-2");
  // The project listing counts the set, the record or not.
  EXPECT_EQ(list_projects_in_registry(reg)[0].session_count, 2u);
  // Unknown, in capitals, with a trailing blank.
  for (const std::string& id : {std::string("project-nope"), pid.substr(0, 8) + "ABC", pid + " "}) {
    // Ids are matched exactly, with no trimming and no case folding. An unknown id gives an empty
    // result here, a 404 from the listing reply and an empty body from the health reply.
    EXPECT_FALSE(project_health_in_registry(reg, id)) << id;
    EXPECT_EQ(list_project_sessions_reply(reg, id).status, 404u);
    EXPECT_EQ(project_health_reply(reg, id).body, "");
  }
}

TEST(DaemonRegistry, CloseTheOrphanAndTheListedIdWithoutRecord) {
  DaemonState reg;
  add_project(reg, hand_record("/t/a"));
  const std::string pid = project_id_for_root("/t/a");
  // A record that no project lists.
  {
    // The record goes straight into the session map, so no project's set contains its id and the
    // project it names is not in the registry.
    auto r = std::make_shared<DaemonSessionRecord>();
    r->session_id = "session-5";
    r->project_id = "project-elsewhere";
    std::unique_lock lock(reg.sessions.mu);
    reg.sessions.map.emplace("session-5", std::move(r));
  }
  auto orphan = close_session_reply(reg, "session-5");
  EXPECT_EQ(orphan.status, 200u);
  // The reply says "orphan" and not the record's own "project-elsewhere", because the project is
  // reported from what the registry lists.
  EXPECT_EQ(orphan.body, R"({"session_id":"session-5","project_id":"orphan","remaining_sessions":0,"project_removed":false})");
  EXPECT_EQ(session_count(reg), 0u);
  // The project at /t/a has no sessions either, but this close took nothing out of its set, so it
  // stays.
  EXPECT_EQ(project_count(reg), 1u);
  EXPECT_EQ(close_session_reply(reg, "session-5").status, 404u);

  // An id the project lists with no record: 404, and the emptied project goes.
  {
    std::unique_lock lock(reg.projects.mu);
    reg.projects.map.at(pid)->session_ids.insert("session-6");
  }
  // The close answers 404 because there is no session record, but it still takes the id out of the
  // project's set. That leaves the set empty, and a project emptied by a close is removed.
  auto listed = close_session_reply(reg, "session-6");
  EXPECT_EQ(listed.status, 404u);
  EXPECT_EQ(listed.body, "");
  EXPECT_EQ(project_count(reg), 0u);
}

TEST(DaemonRegistry, HeartbeatAndCloseBodies) {
  DaemonState reg;
  add_project(reg, hand_record("/t/a"));
  const std::string pid = project_id_for_root("/t/a");
  auto s1 = register_session(reg, pid, "c", std::nullopt);
  auto s2 = register_session(reg, pid, "c", std::nullopt);
  ASSERT_TRUE(s1.ok() && s2.ok());
  {
    std::shared_lock lock(reg.sessions.mu);
    // Five milliseconds after the epoch is far in the past, so the later check can pass only if
    // the heartbeat really wrote a new time.
    reg.sessions.map.at("session-1")->last_seen_ms.store(5);
  }
  EXPECT_EQ(heartbeat_reply(reg, "session-1").body, R"({"session_id":"session-1","known_session":true})");
  {
    std::shared_lock lock(reg.sessions.mu);
    // The minute of slack allows for a slow run and small clock steps. It still rules out the old
    // value of 5.
    EXPECT_GE(reg.sessions.map.at("session-1")->last_seen_ms.load(), unix_now_millis() - 60'000);
  }
  // An unknown session gets a normal body with known_session false, so a client learns from the
  // body that it has to register again.
  EXPECT_EQ(heartbeat_reply(reg, "session-99").body, R"({"session_id":"session-99","known_session":false})");
  EXPECT_EQ(close_session_reply(reg, "session-1").body,
            R"({"session_id":"session-1","project_id":")" + pid + R"(","remaining_sessions":1,"project_removed":false})");
  EXPECT_EQ(heartbeat_reply(reg, "session-1").body, R"({"session_id":"session-1","known_session":false})");
  // Closing session-1 left one session and kept the project. This second close brings the count to
  // 0, so the project goes in the same call and the listing below is empty.
  EXPECT_EQ(close_session_reply(reg, "session-2").body,
            R"({"session_id":"session-2","project_id":")" + pid + R"(","remaining_sessions":0,"project_removed":true})");
  EXPECT_EQ(close_session_reply(reg, "session-2").status, 404u);
  EXPECT_EQ(list_projects_reply(reg).body, "[]");
  EXPECT_EQ(session_count(reg), 0u);
}

// Fixture for the tests that load real folders or run the open job. Each test gets a runtime and a
// temp folder of its own. Members are destroyed in reverse order, so the folder is deleted while
// the runtime still exists.
class LoadedRegistry : public ::testing::Test {
 protected:
  runtime::Runtime rt_{2};
  testkit::TempDir tmp_;
};

TEST_F(LoadedRegistry, ActivationRunsOnceAndTheLastCloseStopsTheWatcher) {
  const fs::path root = write_project(tmp_, "proj");
  // Opening only builds the record and its index. The watcher starts in the separate activation
  // step, which is why the record is checked as Inactive with no task first.
  auto built = open_project(root);
  ASSERT_TRUE(built.ok()) << built.error().full_message();
  auto record = std::move(built).value();
  EXPECT_EQ(record->activation, ProjectActivation::Inactive);
  EXPECT_FALSE(record->watcher_task);
  EXPECT_EQ(record->project_name, "proj");
  activate_project(*record);
  ASSERT_EQ(record->activation, ProjectActivation::Active);
  ASSERT_TRUE(record->watcher_task);
  // The pointers are compared, not the values: the task and the record must share one flag, or
  // setting the record's flag on close would not reach the running watcher.
  EXPECT_EQ(record->watcher_task->cancel_flag(), record->cancel);
  // The flag and the task handle are copied now because the record is moved into the registry and
  // dropped from it on close, while the checks after that still need both.
  const auto cancel = record->cancel;
  const watcher::WatcherTaskHandle task = *record->watcher_task;

  (void)observability::init_observability();
  // Capture covers only the second activation, so whatever the first one wrote cannot satisfy the
  // searches below.
  testing::internal::CaptureStderr();
  activate_project(*record);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("activate() called on a project that is not Inactive \xE2\x80\x94 skipping"), std::string::npos)
      << logged;
  // The search is case sensitive, and "Inactive" in the message contains only a lower-case
  // "active". This match must therefore come from the logged state itself.
  EXPECT_NE(logged.find("Active"), std::string::npos) << logged;
  EXPECT_EQ(record->activation, ProjectActivation::Active);
  // The refused second activation must leave the running watcher alone: same flag, not set, and a
  // task that has not finished.
  EXPECT_EQ(record->cancel, cancel);
  EXPECT_FALSE(cancel->load());
  EXPECT_FALSE(task.finished());

  DaemonState reg;
  // The id is copied before the record is moved away on the next line.
  const std::string pid = record->project_id;
  add_project(reg, std::move(record));
  auto s = register_session(reg, pid, "c", std::nullopt);
  ASSERT_TRUE(s.ok());
  auto context = resolve_session_context(reg, s->session_id);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->project_id, pid);
  EXPECT_EQ(context->canonical_root, root);
  ASSERT_TRUE(close_session_in_registry(reg, s->session_id));
  EXPECT_TRUE(cancel->load());
  // Setting the flag only asks the watcher to stop, and it ends some time later on its own. The
  // wait is bounded so that a watcher that hangs fails the test and does not block it.
  EXPECT_TRUE(task.wait_finished(std::chrono::seconds(20)));
  EXPECT_FALSE(resolve_session_context(reg, s->session_id));
  // A context resolved before keeps its project's index.
  EXPECT_EQ(live_index::load_index_status_view(*context->index)->file_count, 2u);
}

TEST_F(LoadedRegistry, OpenJobRefusalsLeaveTheRegistryUnchanged) {
  // HOME is pointed at a folder inside the temp directory, so the refusal of the home folder can
  // be tested without using the real one. The path is canonical because the messages are compared
  // as text.
  const fs::path home = fs::canonical(tmp_.path()) / "home";
  fs::create_directories(home / "below");
  const fs::path file = tmp_.write("home/below/file.txt", "x");
  const char* old_home = std::getenv("HOME");
  // The value is copied because the pointer from getenv may no longer be valid once setenv changes
  // the variable.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  struct Row {
    std::string root;
    std::string message;
  };
  // Canonicalizing comes first, so "/usr/" is reported as "/usr", and an empty root fails there
  // with nothing after the blank. The plain file passes both the path and the sensitive-folder
  // check and fails only when its index is loaded.
  const Row rows[] = {
      {"/nope", "failed to canonicalize project root /nope"},
      {"", "failed to canonicalize project root "},
      {"/", "Refused to open session for sensitive system path: /. Use a project directory instead."},
      {"/usr", "Refused to open session for sensitive system path: /usr. Use a project directory instead."},
      {"/usr/", "Refused to open session for sensitive system path: /usr. Use a project directory instead."},
      {"/home", "Refused to open session for sensitive system path: /home. Use a project directory instead."},
      {"/etc", "Refused to open session for sensitive system path: /etc. Use a project directory instead."},
      {home.string(),
       "Refused to open session for sensitive system path: " + home.string() + ". Use a project directory instead."},
      {file.string(), "failed to load project index for " + file.string()},
  };
  DaemonState reg;
  for (const auto& r : rows) {
    auto out = open_session_blocking(reg, {r.root, "c", std::nullopt});
    ASSERT_FALSE(out.ok()) << r.root;
    EXPECT_EQ(out.error().message(), r.message);
    EXPECT_EQ(project_count(reg), 0u);
    EXPECT_EQ(session_count(reg), 0u);
  }
  // Below the home folder opens.
  auto below = open_session_blocking(reg, {(home / "below").string(), "c", std::nullopt});
  // Only the home folder itself is refused, not what lies under it, or ordinary projects in a
  // user's home could not be opened.
  ASSERT_TRUE(below.ok()) << below.error().message();
  EXPECT_EQ(below->canonical_root, (home / "below").string());
  // A variable that was not set before is removed again, because an empty HOME is not the same as
  // a missing one.
  if (old_home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_TRUE(close_session_in_registry(reg, below->session_id));
}

TEST_F(LoadedRegistry, SpellingsShareOneProjectAndAFailedLoadIsTriedAgain) {
  const fs::path root = write_project(tmp_, "fx");
  fs::create_directory_symlink(root, tmp_.path() / "link");
  const fs::path base = tmp_.path();
  DaemonState reg;
  std::vector<std::string> sessions;
  std::string project_id;
  // A symlink, a trailing dot and a detour through the parent folder all canonicalize to the same
  // root, and so to the same project id.
  const std::string spellings[] = {(base / "link").string(), (base / "fx" / ".").string(),
                                   (base / "fx" / ".." / "fx").string()};
  for (std::size_t i = 0; i < std::size(spellings); ++i) {
    auto out = open_session_blocking(reg, {spellings[i], "c", std::nullopt});
    ASSERT_TRUE(out.ok()) << out.error().message();
    if (i == 0) project_id = out->project_id;
    EXPECT_EQ(out->project_id, project_id);
    EXPECT_EQ(out->canonical_root, root.string());
    // The count climbs 1, 2, 3 across the spellings, which shows that each open joined the
    // existing project and did not create another.
    EXPECT_EQ(out->session_count, i + 1);
    sessions.push_back(out->session_id);
  }
  EXPECT_EQ(project_count(reg), 1u);
  auto health = project_health_in_registry(reg, project_id);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->file_count, 2u);
  EXPECT_EQ(health->symbol_count, 3u);
  EXPECT_EQ(health->index_state, "Ready");
  // The project stays until the third close takes its last session away.
  for (const auto& s : sessions) ASSERT_TRUE(close_session_in_registry(reg, s));
  EXPECT_EQ(project_count(reg), 0u);

  // A load that fails leaves nothing; the next open loads again.
  int loads = 0;
  // The replacement loader is global and refers to the local counter, so it must be taken out
  // again before the counter goes out of scope.
  set_project_loader_for_testing([&loads](const fs::path&) -> Result<std::shared_ptr<live_index::SharedIndex>> {
    ++loads;
    return Error("tree too large");
  });
  auto failed = open_session_blocking(reg, {root.string(), "c", std::nullopt});
  // The real loader is restored before any assertion can end the test early, so a failure here
  // does not leak the replacement into later tests.
  set_project_loader_for_testing(nullptr);
  ASSERT_FALSE(failed.ok());
  // The outer message names the root, and the loader's own text is kept apart as a cause.
  EXPECT_EQ(failed.error().message(), "failed to load project index for " + root.string());
  EXPECT_EQ(failed.error().causes(), std::vector<std::string>{"tree too large"});
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(project_count(reg), 0u);
  EXPECT_EQ(session_count(reg), 0u);
  // A failed load is not remembered. This open uses the real loader on the same root and starts
  // with a session count of 1.
  auto again = open_session_blocking(reg, {root.string(), "c", std::nullopt});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->session_count, 1u);
  EXPECT_TRUE(close_session_in_registry(reg, again->session_id));
}

TEST_F(LoadedRegistry, RacingFirstOpensShareOneRecord) {
  const fs::path root = write_project(tmp_, "race");
  DaemonState reg;
  constexpr int kOpens = 8;
  // All slots exist before the threads start and each thread fills only its own, so the results
  // need no lock.
  std::vector<std::optional<Result<OpenProjectResponse>>> out(kOpens);
  {
    // A jthread joins when it is destroyed, so the end of this block guarantees that every slot is
    // filled before the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kOpens; ++i)
      threads.emplace_back([&, i] { out[i].emplace(open_session_blocking(reg, {root.string(), "c", std::nullopt})); });
  }
  std::set<std::uint64_t> counts;
  std::set<std::string> ids;
  for (auto& o : out) {
    ASSERT_TRUE(o->ok()) << o->error().message();
    counts.insert(o->value().session_count);
    ids.insert(o->value().session_id);
    EXPECT_EQ(o->value().project_id, project_id_for_root(root));
  }
  // Eight distinct counts with smallest 1 and largest 8 can only be 1 to 8, each once. Two opens
  // that both believed they were first would repeat a number.
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(kOpens));
  EXPECT_EQ(*counts.begin(), 1u);
  EXPECT_EQ(*counts.rbegin(), static_cast<std::uint64_t>(kOpens));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kOpens));
  EXPECT_EQ(project_count(reg), 1u);
  {
    std::shared_lock lock(reg.projects.mu);
    EXPECT_EQ(reg.projects.map.begin()->second->activation, ProjectActivation::Active);
  }
  for (const auto& id : ids) ASSERT_TRUE(close_session_in_registry(reg, id));
}

// Overlapping opens share one load; when that load fails, its error is the
// leader's alone and one of the waiting opens loads anew.
TEST_F(LoadedRegistry, OverlappingFirstOpensLoadTheIndexOnce) {
  const fs::path root = write_project(tmp_, "once");
  constexpr int kOpens = 8;
  struct Row {
    const char* what;
    int failing;  // loads that fail before one succeeds
    int loads;
    int failed_opens;
  };
  // In the first row one load serves all 8 opens. In the second, load 1 fails for its leader
  // alone, a waiting open runs load 2, and the rest share it: 2 loads, 1 failed open and 7
  // sessions.
  const Row rows[] = {{"every load succeeds", 0, 1, 0}, {"the first load fails", 1, 2, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DaemonState reg;
    std::atomic<int> loads{0};
    set_project_loader_for_testing([&](const fs::path& r) -> Result<std::shared_ptr<live_index::SharedIndex>> {
      // Slow enough that every open arrives while it runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // fetch_add returns the count before the increase. With failing at 1, the first call sees 0
      // and fails, and the second sees 1 and loads the project.
      if (loads.fetch_add(1) < row.failing) return Error("tree too large");
      return live_index::load_project(r);
    });
    std::vector<std::optional<Result<OpenProjectResponse>>> out(kOpens);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kOpens; ++i)
        threads.emplace_back([&, i] { out[i].emplace(open_session_blocking(reg, {root.string(), "c", std::nullopt})); });
    }
    // The threads have joined by now, so no open can still be inside the loader when it is
    // removed.
    set_project_loader_for_testing(nullptr);
    EXPECT_EQ(loads.load(), row.loads);
    int failed = 0;
    for (auto& o : out) {
      if (o->ok()) continue;
      ++failed;
      EXPECT_EQ(o->error().causes(), std::vector<std::string>{"tree too large"});
    }
    EXPECT_EQ(failed, row.failed_opens);
    EXPECT_EQ(session_count(reg), static_cast<std::size_t>(kOpens - row.failed_opens));
    // The entry for a running load must be gone after a failure as well as after a success.
    EXPECT_TRUE(reg.loads.loading.empty());
    for (auto& o : out)
      if (o->ok()) EXPECT_TRUE(close_session_in_registry(reg, o->value().session_id));
  }
}

// A project opened ahead (by the daemon a session started) is the load the
// session's open waits for and takes; one no session took is dropped, one
// a session holds is kept; a refused or present root loads nothing.
TEST_F(LoadedRegistry, AProjectOpenedAheadIsTheOpensLoadAndGoesWhenNoSessionTakesIt) {
  const fs::path root = write_project(tmp_, "ahead");
  DaemonState reg;
  std::atomic<int> loads{0};
  set_project_loader_for_testing([&](const fs::path& r) -> Result<std::shared_ptr<live_index::SharedIndex>> {
    ++loads;
    // Slow enough that the session's open arrives while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return live_index::load_project(r);
  });
  std::optional<std::string> ahead;
  std::optional<Result<OpenProjectResponse>> opened;
  {
    // The early open uses a different spelling of the root from the session's open, so the two can
    // meet on one load only through the canonical path.
    std::jthread early([&] { ahead = open_project_ahead(reg, (tmp_.path() / "ahead" / ".").string()); });
    // The head start makes the early open the one that loads. About 200 of the 300 ms then remain
    // for the session's open to arrive and wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::jthread open([&] { opened.emplace(open_session_blocking(reg, {root.string(), "c", std::nullopt})); });
  }
  set_project_loader_for_testing(nullptr);
  EXPECT_EQ(loads.load(), 1);
  // The id is returned only when this call loaded the project. When the root is already present
  // the result is empty, as checked further down.
  ASSERT_TRUE(ahead);
  EXPECT_EQ(*ahead, project_id_for_root(root));
  ASSERT_TRUE(opened->ok()) << opened->error().message();
  EXPECT_EQ(opened->value().project_id, *ahead);
  EXPECT_EQ(opened->value().session_count, 1u);
  // The session holds the project now, so the drop must refuse and leave it in place.
  EXPECT_FALSE(drop_project_without_sessions(reg, *ahead));
  EXPECT_EQ(project_count(reg), 1u);
  // Present already: nothing more is loaded.
  EXPECT_FALSE(open_project_ahead(reg, root.string()));
  // Once a session has taken it, a project opened ahead goes with its last session like any other.
  ASSERT_TRUE(close_session_in_registry(reg, opened->value().session_id));
  EXPECT_EQ(project_count(reg), 0u);

  // Opened ahead and never taken: the drop removes it and stops its watcher.
  ahead = open_project_ahead(reg, root.string());
  ASSERT_TRUE(ahead);
  EXPECT_EQ(project_count(reg), 1u);
  EXPECT_EQ(session_count(reg), 0u);
  std::shared_ptr<std::atomic<bool>> cancel;
  {
    std::shared_lock lock(reg.projects.mu);
    // The flag is copied while the record is still in the map, because the drop below takes the
    // record out.
    cancel = reg.projects.map.at(*ahead)->cancel;
  }
  EXPECT_TRUE(drop_project_without_sessions(reg, *ahead));
  EXPECT_TRUE(cancel->load());
  EXPECT_EQ(project_count(reg), 0u);
  // Dropping a project that is already gone is harmless and returns false.
  EXPECT_FALSE(drop_project_without_sessions(reg, *ahead));
  // A session opens it anew afterwards.
  auto again = open_session_blocking(reg, {root.string(), "c", std::nullopt});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->session_count, 1u);
  EXPECT_TRUE(close_session_in_registry(reg, again->session_id));

  // Roots an open would refuse, or fail to load, leave the registry as it was.
  const fs::path file = tmp_.write("ahead-file.txt", "x");
  // The system folder, the missing path and the empty root are turned away before loading. The
  // plain file gets as far as the load and fails there, and none of them may leave a project or a
  // pending load.
  for (const std::string& refused : {std::string("/"), std::string("/nope"), std::string(), file.string()}) {
    EXPECT_FALSE(open_project_ahead(reg, refused)) << refused;
    EXPECT_EQ(project_count(reg), 0u) << refused;
  }
  EXPECT_TRUE(reg.loads.loading.empty());
}

TEST_F(LoadedRegistry, TheSweepClosesSessionsOfDeadClientsOnly) {
  DaemonState reg;
  add_project(reg, hand_record("/t/a"));
  add_project(reg, hand_record("/t/b"));
  const std::string a = project_id_for_root("/t/a");
  const std::string b = project_id_for_root("/t/b");
  // An exited and reaped child, and a zombie (exited, not yet reaped).
  const pid_t reaped = ::fork();
  // The child leaves through _exit, which skips exit handlers and the flushing of stdio buffers
  // copied from the parent. A normal exit could print test output twice.
  if (reaped == 0) ::_exit(0);
  ASSERT_GT(reaped, 0);
  ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  // Bounded wait until the child has exited (its stat shows Z).
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so it is certain to be a zombie when
  // the sweep runs.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  ASSERT_TRUE(register_session(reg, a, "dead", static_cast<std::uint32_t>(reaped)).ok());   // session-1
  ASSERT_TRUE(register_session(reg, a, "alive", self).ok());                               // session-2
  ASSERT_TRUE(register_session(reg, b, "zombie", static_cast<std::uint32_t>(zombie)).ok());  // session-3
  ASSERT_TRUE(register_session(reg, b, "no pid", std::nullopt).ok());                       // session-4
  ASSERT_TRUE(register_session(reg, b, "pid 0", 0u).ok());                                  // session-5
  // The two are session-1, whose process is gone, and session-3, whose process is a zombie. A
  // zombie still has an entry in the process table, so a check that only asks whether the pid
  // exists would miss it.
  EXPECT_EQ(close_sessions_of_dead_clients(reg), 2u);
  // The zombie is reaped only after the sweep, because reaping it earlier would turn it into a
  // second copy of the first case.
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
  auto left_a = list_project_sessions_in_registry(reg, a);
  auto left_b = list_project_sessions_in_registry(reg, b);
  ASSERT_TRUE(left_a && left_b);
  ASSERT_EQ(left_a->size(), 1u);
  EXPECT_EQ((*left_a)[0].client_name, "alive");
  ASSERT_EQ(left_b->size(), 2u);
  // Sessions without a pid, or with pid 0, name no process to check, so the sweep keeps them. They
  // come back in id order, session-4 before session-5.
  EXPECT_EQ((*left_b)[0].client_name, "no pid");
  EXPECT_EQ((*left_b)[1].client_name, "pid 0");

  // A project whose only session's client died goes with it.
  add_project(reg, hand_record("/t/c"));
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  ASSERT_TRUE(register_session(reg, project_id_for_root("/t/c"), "c", static_cast<std::uint32_t>(gone)).ok());
  // Its only session is closed, so project /t/c is removed just as by an ordinary last close,
  // while /t/a and /t/b remain and make 2.
  EXPECT_EQ(close_sessions_of_dead_clients(reg), 1u);
  EXPECT_FALSE(project_health_in_registry(reg, project_id_for_root("/t/c")));
  EXPECT_EQ(project_count(reg), 2u);
}

TEST(DaemonRegistry, OpenResponseBody) {
  OpenProjectResponse r{"project-ab", "session-1", "proj", "/w/proj", 1};
  // Comparing the whole text fixes the order of the fields and keeps the count a bare number.
  EXPECT_EQ(open_project_response_json(r).dump(),
            R"({"project_id":"project-ab","session_id":"session-1","project_name":"proj","canonical_root":"/w/proj","session_count":1})");
}

TEST_F(LoadedRegistry, TheOpenJobAnswersItsOutcome) {
  const fs::path root = write_project(tmp_, "job");
  auto state = std::make_shared<DaemonState>();
  struct Row {
    std::function<void()> seam;  // throws from inside the job
    int status;
    std::string prefix;
  };
  // An exception with a message must have it quoted and escaped at the end of the body. A thrown
  // int has no message, so that body ends in " panicked". The last row has no seam, uses the real
  // loader and must succeed.
  const Row rows[] = {
      {[] { throw std::runtime_error("boom \"x\""); }, 500, R"(with message "boom \"x\"")"},
      {[] { throw 42; }, 500, " panicked"},
      {nullptr, 200, R"({"project_id":")"},
  };
  for (const auto& r : rows) {
    if (r.seam) {
      // The function is copied into the loader. The return after it is there only to satisfy the
      // return type, since each seam throws.
      set_project_loader_for_testing([seam = r.seam](const fs::path&) -> Result<std::shared_ptr<live_index::SharedIndex>> {
        seam();
        return Error("unreached");
      });
    }
    http::Reply reply = rt_.block_on(run_open_session(state, {root.string(), "c", std::nullopt}));
    set_project_loader_for_testing(nullptr);
    EXPECT_EQ(reply.status, static_cast<unsigned>(r.status)) << reply.body;
    if (r.status == 500) {
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // body begins with "task ".
      EXPECT_EQ(reply.body.rfind("task ", 0), 0u) << reply.body;
      EXPECT_NE(reply.body.find(r.prefix), std::string::npos) << reply.body;
      // For the failing rows the text named prefix is compared with the end of the body, because
      // what stands between "task " and the ending is not fixed here.
      EXPECT_EQ(reply.body.substr(reply.body.size() - r.prefix.size()), r.prefix) << reply.body;
      // An exception in the middle of a load must leave no project behind, and the next row opens
      // the same root on the same registry.
      EXPECT_EQ(project_count(*state), 0u);
    } else {
      EXPECT_EQ(reply.body.rfind(r.prefix, 0), 0u) << reply.body;
    }
  }
  // A refusal answers 400 with the outermost message only.
  http::Reply refused = rt_.block_on(run_open_session(state, {"/nope", "c", std::nullopt}));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "failed to canonicalize project root /nope");
  // Only the successful row left a session. It is session-1, so the two opens that threw before it
  // failed without using up a session number.
  EXPECT_EQ(session_count(*state), 1u);
  EXPECT_TRUE(close_session_in_registry(*state, "session-1"));
}

}  // namespace
}  // namespace tessarin::daemon
