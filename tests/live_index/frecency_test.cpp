/*
 * Tests the counting of file accesses, the weekly halving of their scores and the decay when git
 * HEAD moves, against real SQLite files and real repositories. An environment variable picks the
 * mode: a bump then writes to a database under the root's .tessarin folder, to an in-process store
 * for that root, or nowhere. Results are read back through the ranking call, or past it over a
 * separate read-only connection that sees just what was committed. Registered stores outlive the
 * call that made them, so the tests keep apart by using a fresh temporary root each.
 */
#include "live_index/ranking/frecency.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <limits>
#include <thread>

#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {
namespace fs = std::filesystem;

// Sets the mode variable for one scope and puts the earlier state back on exit. The environment
// belongs to the whole process, so an object of this class has to be made before a test forks or
// starts threads, and has to outlive those threads.
class ModeEnv {
 public:
  explicit ModeEnv(const char* value) {
    // The value is copied before set() runs, because setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv("TESSARIN_FRECENCY")) saved_ = old;
    set(value);
  }
  // A variable that was unset before is unset again rather than left as an empty string.
  ~ModeEnv() { set(saved_ ? saved_->c_str() : nullptr); }
  static void set(const char* value) {
    if (value != nullptr) setenv("TESSARIN_FRECENCY", value, 1);
    else unsetenv("TESSARIN_FRECENCY");
  }

 private:
  std::optional<std::string> saved_;
};

// The first column of the first row, as text.
std::string query_one(const fs::path& db, const std::string& sql) {
  // A read-only open creates no file, so a missing database fails here instead of turning up as an
  // empty one.
  auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(conn.ok());
  if (!conn) return {};
  auto st = conn->prepare(sql);
  // Errors come back as text in parentheses, so a failed comparison in the test prints the SQLite
  // message.
  if (!st) return "(" + st.error().message() + ")";
  if (!*st->step()) return "(no row)";
  auto text = st->column_text(0);
  // An integer column does not read as text and falls through to the line below, so a stored time
  // of 5 comes back as "5".
  if (text) return *text;
  return std::to_string(*st->column_int64(0));
}

// "path|hit_count" per row, in path order.
std::vector<std::string> hits(const fs::path& db) {
  auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(conn.ok());
  std::vector<std::string> out;
  if (!conn) return out;
  auto st = conn->prepare("SELECT path, hit_count FROM frecency ORDER BY path");
  // A failed prepare gives one row holding the message, which matches no expected list and shows
  // up in the test output.
  if (!st) return {"(" + st.error().message() + ")"};
  while (*st->step()) out.push_back(fmt::format("{}|{}", *st->column_text(0), *st->column_int64(1)));
  return out;
}

// Gives nullopt both when the meta table is missing and when it has no such row. The database file
// must already exist, since the read-only open does not create it.
std::optional<std::string> stored_head(const fs::path& db) {
  auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READONLY);
  auto st = conn->prepare("SELECT value FROM meta WHERE key = 'last_head_sha'");
  if (!st || !*st->step()) return std::nullopt;
  return *st->column_text(0);
}

// Changes the database over a connection of its own, behind the back of any open store. It creates
// a missing file without the frecency schema, which one test relies on. A failed ASSERT leaves
// just this helper; the calling test goes on.
void exec(const fs::path& db, const std::string& sql) {
  auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn.ok());
  auto r = conn->exec(sql);
  ASSERT_TRUE(r.ok()) << r.error().message();
}

std::vector<std::string> one(std::string p) { return {std::move(p)}; }

// Surrounding blanks, the no-break space included, and letter case are ignored. Unset and empty
// mean Session, while an unknown word such as "persist" or a value that is not UTF-8 turns
// recording off instead of falling back to Session.
TEST(FrecencyMode, FromTheVariable) {
  struct Case {
    std::optional<std::string_view> raw;
    FrecencyMode mode;
  } cases[] = {
      {std::nullopt, FrecencyMode::Session},     {"", FrecencyMode::Session},
      {" session ", FrecencyMode::Session},      {"\u00a0Persistent\t", FrecencyMode::Persistent},
      {"1", FrecencyMode::Persistent},           {"ON", FrecencyMode::Persistent},
      {"yes", FrecencyMode::Persistent},         {"True", FrecencyMode::Persistent},
      {"0", FrecencyMode::Off},                  {"off", FrecencyMode::Off},
      {"disabled", FrecencyMode::Off},           {"persist", FrecencyMode::Off},
      {"persistent\xff", FrecencyMode::Off},
  };
  for (const Case& c : cases) EXPECT_EQ(frecency_mode_from_value(c.raw), c.mode) << (c.raw ? *c.raw : "(unset)");
  {
    // The same rule through the real environment: an unreadable value is Off and must not be
    // mistaken for an unset one, which would give Session.
    ModeEnv env("\xff");
    EXPECT_EQ(frecency_mode_from_env(), FrecencyMode::Off);
  }
  {
    ModeEnv env(nullptr);
    EXPECT_EQ(frecency_mode_from_env(), FrecencyMode::Session);
  }
}

TEST(FrecencyBump, PersistentRowsCountsAndSpellings) {
  ModeEnv env(" Persistent ");
  testkit::TempDir tmp;
  const fs::path db = frecency_db_path(tmp.path());
  bump_frecency(tmp.path(), one("src/a.rs"));
  ASSERT_TRUE(fs::exists(db));
  EXPECT_FALSE(stored_head(db));  // no repository: no decay, no head
  // Both spellings of lib.rs fold into one row, and each adds a hit: src/lib.rs ends at 2, and
  // src/a.rs goes from 1 to 2. The byte that is not UTF-8 is stored as U+FFFD.
  bump_frecency(tmp.path(), std::vector<std::string>{"src/a.rs", "src\\lib.rs", "src/lib.rs", "bad\xff.rs"});
  // An empty list is valid input and must leave the counts checked below as they are.
  bump_frecency(tmp.path(), {});
  EXPECT_EQ(hits(db), (std::vector<std::string>{"bad\xef\xbf\xbd.rs|1", "src/a.rs|2", "src/lib.rs|2"}));

  // Every path of one call gets one time; a later call moves it.
  exec(db, "UPDATE frecency SET last_access_ts = 5");
  bump_frecency(tmp.path(), one("src/a.rs"));
  // Read after the bump, so the stored time can lie slightly before it; five seconds are allowed
  // for a slow run.
  const std::int64_t now = frecency_now();
  EXPECT_GE(std::stoll(query_one(db, "SELECT last_access_ts FROM frecency WHERE path = 'src/a.rs'")), now - 5);
  EXPECT_EQ(query_one(db, "SELECT last_access_ts FROM frecency WHERE path = 'src/lib.rs'"), "5");
  // WAL mode is kept in the database file itself, so this separate connection sees what the store
  // set.
  EXPECT_EQ(query_one(db, "PRAGMA journal_mode"), "wal");
}

// Checks for side effects on disk: Off must not even create the folder, and a symbolic link in
// place of the folder or the database must not be written through.
TEST(FrecencyBump, OffAndLinkedFolderRecordNothing) {
  testkit::TempDir tmp;
  {
    ModeEnv env("off");
    bump_frecency(tmp.path(), one("a.rs"));
    EXPECT_FALSE(fs::exists(tmp.path() / ".tessarin"));
  }
  ModeEnv env("persistent");
  testkit::TempDir elsewhere;
  // The link's target is an empty folder, so anything written through the link would show up
  // there.
  fs::create_directory_symlink(elsewhere.path(), tmp.path() / ".tessarin");
  bump_frecency(tmp.path(), one("a.rs"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // A linked database file is refused as well.
  testkit::TempDir other;
  fs::create_directories(other.path() / ".tessarin");
  // The link dangles: x.db does not exist. An open that followed it and was allowed to create
  // files would make x.db in the other folder.
  fs::create_symlink(elsewhere.path() / "x.db", other.path() / ".tessarin" / "frecency.db");
  bump_frecency(other.path(), one("a.rs"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// A bump returns no status, so its failure is seen from the untouched file, and the reason from
// the error of a later read.
TEST(FrecencyBump, BadDatabaseFileRecordsNothingAndReadsGiveTheMessage) {
  ModeEnv env("persistent");
  testkit::TempDir tmp;
  const std::string junk(4096, 'x');
  tmp.write(".tessarin/frecency.db", junk);
  bump_frecency(tmp.path(), one("a.rs"));
  std::ifstream in(frecency_db_path(tmp.path()), std::ios::binary);
  // The content must stay the same byte for byte; an unusable database is not replaced by a new
  // one.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
  auto read = load_frecency_for_ranking(tmp.path(), one("a.rs"), 0);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "file is not a database");

  testkit::TempDir bare;
  fs::create_directories(bare.path() / ".tessarin");
  // This is a valid database without the expected table. Reading must report that and not set up
  // the schema on its own.
  exec(frecency_db_path(bare.path()), "CREATE TABLE other(x)");
  auto missing = load_frecency_for_ranking(bare.path(), one("a.rs"), 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no such table: frecency");
}

TEST(FrecencyBump, FirstBumpInARepositoryStoresHead) {
  ModeEnv env("persistent");
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.path());
  repo.commit_chain("main", 1);
  fs::create_directories(tmp.path() / "sub");
  bump_frecency(tmp.path() / "sub", one("x.rs"));  // the repository is found upwards
  // The database sits under the folder that was passed in, although the head comes from the
  // repository above it.
  EXPECT_EQ(stored_head(frecency_db_path(tmp.path() / "sub")), repo.head());
}

TEST(FrecencyBump, SessionStoresPerRoot) {
  ModeEnv env("session");
  testkit::TempDir a, b;
  bump_frecency(a.path(), one("x.rs"));
  // The path ends in "/./", so the registry has to normalize roots; otherwise this bump would land
  // in a second store and the score below would be 1.
  bump_frecency(a.path() / "." / "", one("x.rs"));  // the same root spelled otherwise
  bump_frecency(b.path(), one("y.rs"));
  EXPECT_FALSE(fs::exists(a.path() / ".tessarin"));
  // With 0 as the current time, the accesses lie in the future, where a score is the plain hit
  // count. That makes the expected 2.0 exact, however long the test takes.
  auto ra = load_frecency_for_ranking(a.path(), std::vector<std::string>{"x.rs", "y.rs"}, 0);
  ASSERT_TRUE(ra.ok() && ra->has_value());
  EXPECT_EQ((*ra)->label, "session frecency history");
  // y.rs was bumped under the other root, so it has no score here.
  EXPECT_EQ((*ra)->scores.size(), 1u);
  EXPECT_EQ((*ra)->scores.find("x.rs"), 2.0);
  auto store = frecency_store_registry_get(session_frecency_registry(), b.path());
  ASSERT_NE(store, nullptr);
  auto recent = recent_frecency_entries(*store);
  ASSERT_TRUE(recent.ok());
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].path, "y.rs");
}

TEST(FrecencyBump, TwoProcessesShareOneWalFile) {
  ModeEnv env("persistent");
  testkit::TempDir tmp;
  { ASSERT_TRUE(open_frecency_db(frecency_db_path(tmp.path())).ok()); }
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      for (int i = 0; i < 1000; ++i) bump_frecency(tmp.path(), one("shared.rs"));
      // Leaves without running destructors or exit handlers; otherwise the child would go on as a
      // second test runner and delete the folder the parent still uses.
      _exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Two children with 1000 bumps each make 2000. A bump lost to a locked database would show as a
  // lower count, since the child itself reports no failure.
  EXPECT_EQ(hits(frecency_db_path(tmp.path())), (std::vector<std::string>{"shared.rs|2000"}));
}

TEST(FrecencyBump, ConcurrentFirstBumpsShareOneStore) {
  ModeEnv env("persistent");
  testkit::TempDir tmp;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; the other captures
    // are references, which stay valid until the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        bump_frecency(tmp.path(), one(t % 2 == 0 ? "even.rs" : "odd.rs"));
        auto read = load_frecency_for_ranking(tmp.path(), std::vector<std::string>{"even.rs", "odd.rs"}, 0);
        EXPECT_TRUE(read.ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four of the eight threads bump each name 50 times, which gives 200 per row. A lower number
  // would mean that threads racing on the first bump lost updates.
  EXPECT_EQ(hits(frecency_db_path(tmp.path())), (std::vector<std::string>{"even.rs|200", "odd.rs|200"}));
}

TEST(FrecencyBump, PoisonedStoreFailsOnlyItsCalls) {
  ModeEnv env("session");
  testkit::TempDir tmp;
  bump_frecency(tmp.path(), one("a.rs"));
  auto store = frecency_store_registry_get(session_frecency_registry(), tmp.path());
  ASSERT_NE(store, nullptr);
  try {
    // The exception unwinds through the live guard, and that marks the mutex as poisoned.
    auto guard = store->mutex().lock();
    throw std::runtime_error("midway");
  } catch (const std::runtime_error&) {
  }
  // A poisoned store makes the bump throw, unlike a bad database file, which it passes over
  // silently; the read below returns an error instead.
  EXPECT_THROW(bump_frecency(tmp.path(), one("a.rs")), std::runtime_error);
  auto read = load_frecency_for_ranking(tmp.path(), one("a.rs"), 0);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "frecency mutex poisoned");
  testkit::TempDir other;
  // Another root has its own store and mutex, so the poisoning does not reach it.
  bump_frecency(other.path(), one("b.rs"));
  EXPECT_TRUE(load_frecency_for_ranking(other.path(), one("b.rs"), 0).ok());
}

// The score is the hit count halved for each 604800 seconds of age: 3 hits give 1.5 after one week
// and 0.75 after two. An access time in the future counts as age zero.
TEST(FrecencyScore, HalvesEveryWeek) {
  const std::int64_t now = 2'000'000'000;
  struct Case {
    std::int64_t hits, ts;
    double score;
  } cases[] = {
      {3, now - 604800, 1.5}, {3, now - 2 * 604800, 0.75}, {3, now, 3.0}, {3, now + 99, 3.0}, {0, now - 5, 0.0},
      {3, std::numeric_limits<std::int64_t>::min(), 0.0},
  };
  // The smallest 64-bit time is the overflow case: now minus it does not fit in 64 bits, and the
  // score must still come out as 0.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(frecency_score(c.hits, c.ts, now), c.score) << c.hits << "@" << c.ts;
}

// Takes one root through its states in order: no file, an empty database, filled rows, then
// registered stores of both kinds. Later figures build on the earlier rows, so the blocks cannot
// be reordered.
TEST(FrecencyRead, ScoresLabelsAndRecentEntries) {
  testkit::TempDir tmp;
  // No file and no session store: nothing, and nothing is created.
  auto nothing = load_frecency_for_ranking(tmp.path(), one("a.rs"), 0);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());
  EXPECT_FALSE(fs::exists(tmp.path() / ".tessarin"));

  const fs::path db = frecency_db_path(tmp.path());
  ASSERT_TRUE(open_frecency_db(db).ok());
  auto empty = load_frecency_for_ranking(tmp.path(), one("a.rs"), 0);
  // An empty database still yields a value with a label and no scores, whereas a missing file
  // yields no value at all.
  ASSERT_TRUE(empty.ok() && empty->has_value());
  EXPECT_EQ((*empty)->label, "persistent frecency history");
  EXPECT_TRUE((*empty)->scores.empty());

  std::string rows;
  // The columns are path, access time and hits, so f0.rs to f11.rs get the times 100 to 111, all
  // older than the two rows added below.
  for (int i = 0; i < 12; ++i) rows += fmt::format("INSERT INTO frecency VALUES ('f{}.rs', {}, 1);", i, 100 + i);
  exec(db, rows + "INSERT INTO frecency VALUES ('src/a.rs', 1000, 3), ('z.rs', 1000, 0);");
  // Exactly one week after the time of src/a.rs, so its 3 hits score 1.5.
  const std::int64_t now = 1000 + 604800;
  auto read = load_frecency_for_ranking(tmp.path(), std::vector<std::string>{"src\\a.rs", "src/a.rs", "z.rs", "nope.rs"}, now);
  ASSERT_TRUE(read.ok() && read->has_value()) << (read.ok() ? "" : read.error().message());
  const FrecencyScoreMap& scores = (*read)->scores;
  // The two spellings of src/a.rs give one entry. z.rs has a row with no hits and scores 0.0,
  // while nope.rs has no row and therefore no entry.
  EXPECT_EQ(scores.size(), 2u);
  EXPECT_DOUBLE_EQ(*scores.find("src/a.rs"), 1.5);
  EXPECT_EQ(scores.find("z.rs"), 0.0);
  EXPECT_FALSE(scores.find("nope.rs"));
  EXPECT_FALSE(scores.find("SRC/a.rs"));

  // A registered persistent store and a session store: the session score wins.
  {
    ModeEnv env("persistent");
    // Raises src/a.rs from 3 to 4 hits in the file and leaves a registered store behind, which the
    // "(cached)" in the label below reflects.
    bump_frecency(tmp.path(), one("src/a.rs"));
  }
  {
    ModeEnv env("session");
    // A path repeated in one call counts each time, so the session store holds 2 hits.
    bump_frecency(tmp.path(), std::vector<std::string>{"src/a.rs", "src/a.rs"});
  }
  auto both = load_frecency_for_ranking(tmp.path(), one("src/a.rs"), 0);
  ASSERT_TRUE(both.ok() && both->has_value());
  EXPECT_EQ((*both)->label, "persistent (cached) + session frecency history");
  // The file alone would give 4 and a sum would give 6, so 2.0 can come just from the session
  // store.
  EXPECT_EQ((*both)->scores.find("src/a.rs"), 2.0);

  // Persistent stores are registered under the database path, session stores under the root
  // folder.
  auto store = frecency_store_registry_get(persistent_frecency_registry(), db);
  ASSERT_NE(store, nullptr);
  auto recent = recent_frecency_entries(*store);
  ASSERT_TRUE(recent.ok());
  // The table has 14 rows and the list stops at 10, newest first: the two src/a.rs and z.rs rows,
  // then f11.rs down to f4.rs.
  ASSERT_EQ(recent->size(), 10u);
  EXPECT_EQ((*recent)[0].path, "src/a.rs");  // just bumped
  EXPECT_EQ((*recent)[0].hit_count, 4);
  EXPECT_EQ((*recent)[1], (FrecencyEntry{"z.rs", 1000, 0}));
  EXPECT_EQ((*recent)[2], (FrecencyEntry{"f11.rs", 111, 1}));
  EXPECT_EQ((*recent)[9].path, "f4.rs");

  // A column of another type fails the read.
  exec(db, "INSERT INTO frecency VALUES ('odd.rs', 'soon', 1)");
  auto odd = load_frecency_for_ranking(tmp.path(), one("odd.rs"), 0);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(), "Invalid column type Text at index: 0, name: last_access_ts");
}

TEST(FrecencyRead, EmptyTableListsNothing) {
  testkit::TempDir tmp;
  auto conn = open_frecency_db(tmp.path() / "f.db");
  ASSERT_TRUE(conn.ok());
  // Built straight from a connection, without a registry or the mode variable.
  FrecencyStore store(std::move(*conn));
  auto recent = recent_frecency_entries(store);
  ASSERT_TRUE(recent.ok());
  EXPECT_TRUE(recent->empty());
  auto none = frecency_scores_for_paths(store, {}, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// One store per case over one repository whose HEAD the case moves.
class FrecencyDecay : public ::testing::Test {
 protected:
  // Builds the history once for the suite; the cases then just move the main branch along it.
  // chain_[i] lies i + 1 commits ahead of base_, so chain_[48] is 49 ahead.
  static void SetUpTestSuite() {
    tmp_ = new testkit::TempDir();
    repo_ = new testkit::GitRepo(tmp_->path() / "repo");
    base_ = repo_->commit_chain("main", 1)[0];
    chain_ = repo_->commit_chain("main", 501, base_);
    orphan_ = repo_->commit_chain("orphan", 1)[0];
    vanished_ = repo_->commit_chain("gone", 1)[0];
    // Removing the branch is not enough to lose the commit: the reflog could still hold it, so
    // that is expired before gc prunes what nothing refers to. After that, vanished_ names an
    // object the repository no longer has.
    repo_->git({"update-ref", "-d", "refs/heads/gone"});
    repo_->git({"reflog", "expire", "--expire=now", "--all"});
    repo_->git({"gc", "--quiet", "--prune=now"});
  }
  static void TearDownTestSuite() {
    // The repository lives inside the temporary folder, so it goes first.
    delete repo_;
    delete tmp_;
  }

  // Seeds a.rs with 3 hits and b.rs with 1, HEAD last seen at `stored`, then decays with HEAD at `head`.
  std::vector<std::string> decay(const std::optional<std::string>& stored, const std::string& head,
                                 std::optional<std::string>* meta_after = nullptr) {
    // HEAD points to main, so moving that ref moves HEAD without touching the work tree.
    repo_->git({"update-ref", "refs/heads/main", head});
    testkit::TempDir dbdir;
    const fs::path db = dbdir.path() / "frecency.db";
    auto conn = open_frecency_db(db);
    EXPECT_TRUE(conn.ok());
    FrecencyStore store(std::move(*conn));
    std::string seed = "INSERT INTO frecency VALUES ('a.rs', 7, 3), ('b.rs', 8, 1);";
    if (stored) seed += fmt::format("INSERT INTO meta VALUES ('last_head_sha', '{}');", *stored);
    EXPECT_TRUE(store.connection().exec(seed).ok());
    const auto err = decay_frecency_on_head_change(store, repo_->dir());
    EXPECT_FALSE(err) << *err;
    // Read over a second connection while the store is still open, so a head that was not
    // committed would be missing here.
    if (meta_after) *meta_after = stored_head(db);
    auto st = store.connection().prepare("SELECT path, last_access_ts, hit_count FROM frecency ORDER BY path");
    std::vector<std::string> out;
    while (*st->step()) {
      out.push_back(fmt::format("{}@{}|{}", *st->column_text(0), *st->column_int64(1), *st->column_int64(2)));
    }
    return out;
  }

  // Static because googletest makes a new fixture object for each test, while the repository is
  // shared by the suite.
  static inline testkit::TempDir* tmp_ = nullptr;
  static inline testkit::GitRepo* repo_ = nullptr;
  static inline std::string base_, orphan_, vanished_;
  static inline std::vector<std::string> chain_;
};

TEST_F(FrecencyDecay, ByHowFarHeadMoved) {
  const std::vector<std::string> kept = {"a.rs@7|3", "b.rs@8|1"};
  // Halving rounds down, so 3 becomes 1 and 1 becomes 0. Rows are kept even at zero, and access
  // times stay as they were.
  const std::vector<std::string> halved = {"a.rs@7|1", "b.rs@8|0"};
  const std::vector<std::string> reset = {"a.rs@7|0", "b.rs@8|0"};
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::string head;
    std::vector<std::string> rows;
  } cases[] = {
      {"no stored head", std::nullopt, chain_[499], kept},
      {"unchanged", base_, base_, kept},
      {"49 ahead", base_, chain_[48], kept},
      {"50 ahead", base_, chain_[49], halved},
      {"500 ahead", base_, chain_[499], halved},
      {"501 ahead", base_, chain_[500], reset},
      {"behind", chain_[100], base_, kept},
      {"unrelated history", base_, orphan_, reset},
      // A stored id that resolves no more would otherwise stall the decay for good.
      {"vanished history", vanished_, chain_[0], reset},
      {"no commit id", std::string("not a commit"), chain_[0], reset},
  };
  // Up to 49 new commits keep the counts, 50 to 500 halve them and 501 reset them. Moving back to
  // an ancestor adds no new commits and keeps them.
  for (const Case& c : cases) {
    std::optional<std::string> meta;
    EXPECT_EQ(decay(c.stored, c.head, &meta), c.rows) << c.name;
    // The new head is stored even when nothing decays, so the next distance is measured from
    // there: two separate moves of 49 commits do not add up to a halving.
    EXPECT_EQ(meta, c.head) << c.name;
  }
}

TEST_F(FrecencyDecay, NoRepositoryChangesNothing) {
  testkit::TempDir plain;
  auto conn = open_frecency_db(plain.path() / "f.db");
  ASSERT_TRUE(conn.ok());
  FrecencyStore store(std::move(*conn));
  // A recognizable value, to show that a failed repository lookup neither clears nor replaces the
  // stored head.
  ASSERT_TRUE(store.connection().exec("INSERT INTO meta VALUES ('last_head_sha', 'abc')").ok());
  const auto err = decay_frecency_on_head_change(store, plain.path());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->starts_with("failed to open git repository: ")) << *err;
  EXPECT_EQ(stored_head(plain.path() / "f.db"), "abc");
}

}  // namespace
}  // namespace tessarin::live_index
