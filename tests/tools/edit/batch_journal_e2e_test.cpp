// A batch edit killed half-way, through the built executable: the next
// start puts every file the batch had replaced back, so each file is all
// old or all new (git and the committed bytes are the oracle), whether the
// batch ran in a local session or in the daemon and whichever of them opens
// the project next. A batch still running in another server is left alone,
// and a journal that is damaged, linked or out of date changes nothing it
// cannot vouch for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hash/sha256.h"
#include "platform/own_file_stamp.h"
#include "platform/platform.h"
#include "support/daemon_process.h"
#include "support/git_repo.h"
#include "support/line_process.h"
#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 6;
constexpr int kCommitted = 3;  // the files the pause lets the batch replace

std::string rel(int i) { return fmt::format("src/m{}.rs", i); }
std::string original(int i) { return fmt::format("pub fn f{}() -> i32 {{\n    {}\n}}\n", i, i); }
std::string edited_body(int i) { return fmt::format("pub fn f{}() -> i32 {{\n    {}\n}}", i, 1000 + i); }

// One MCP session on stdio, with the batch's commit pause passed on only
// where a test asks for it.
class Session : public testkit::StdioSession {
 public:
  Session(const fs::path& repo, const fs::path& home, std::map<std::string, std::string> extra_env = {})
      : StdioSession(testkit::tessarin_binary(), options(repo, home, std::move(extra_env))) {}

  void wait_loaded() {
    const std::string text = call_when_loaded("get_symbol", {{"path", rel(0)}, {"name", "f0"}});
    ASSERT_EQ(text.rfind("pub fn f0()", 0), 0u) << text;
  }
  void kill_now() {
    ASSERT_EQ(::kill(process().pid(), SIGKILL), 0);
    (void)process().finish();
  }
  void end() {
    const testkit::ProcessResult r = process().finish();
    EXPECT_EQ(r.signal, 0) << process().err();
  }
  const std::string& err() { return process().err(); }

 private:
  static testkit::ProcessOptions options(const fs::path& repo, const fs::path& home,
                                         std::map<std::string, std::string> extra_env) {
    testkit::ProcessOptions opts;
    opts.cwd = repo;
    opts.env = {{"TESSARIN_HOME", home.string()}, {"HOME", home.string()}, {"TESSARIN_NO_DAEMON", "1"}};
    for (auto& [k, v] : extra_env) opts.env[k] = v;
    opts.unset_env = {"TESSARIN_TEST_BATCH_COMMIT_PAUSE"};
    if (opts.env.contains("TESSARIN_TEST_BATCH_COMMIT_PAUSE")) opts.unset_env.clear();
    return opts;
  }
};

nlohmann::json batch_arguments(int files = kFiles) {
  nlohmann::json edits = nlohmann::json::array();
  for (int i = 0; i < files; ++i) {
    edits.push_back({{"path", rel(i)},
                     {"name", fmt::format("f{}", i)},
                     {"operation", {{"type", "replace"}, {"new_body", edited_body(i)}}}});
  }
  return {{"edits", edits}};
}

std::string read(const fs::path& p) {
  auto bytes = platform::read_file(p);
  return bytes ? *bytes : std::string("<unreadable>");
}

// Which files hold their committed bytes ("old"), the batch's ("new"), or
// something else.
std::string file_states(const fs::path& repo, int files = kFiles) {
  std::string out;
  for (int i = 0; i < files; ++i) {
    const std::string now = read(repo / rel(i));
    out += now == original(i) ? 'o' : now == edited_body(i) + "\n" ? 'n' : '?';
  }
  return out;
}

std::vector<fs::path> journal_entries(const fs::path& repo) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(repo / ".tessarin" / "journal", ec)) out.push_back(e.path());
  return out;
}

std::string git_changes(const testkit::GitRepo& git) { return git.git({"status", "--porcelain", "--untracked-files=all"}); }

// The layout of a journal: its magic line, its stamp line, and the digest
// line that closes what the batch wrote before its records.
constexpr std::size_t kMagicSize = 25, kStampLine = 33, kDigestLine = 65;

// Where the records of temporaries start in `journal` (its end when none).
std::size_t records_at(const std::string& journal) {
  const std::size_t at = journal.find("\nstaged ");
  return at == std::string::npos ? journal.size() : at + 1;
}

// A stamp as one could guess it for the file of status `st`: its inode
// number, with no birth time.
// The name part of the temporary the journal's "staged {file} {dev} {ino}
// {birth} {hex} {check}" record gives file `file` (twelve hex digits).
std::string staged_temporary_hex(const std::string& journal, int file) {
  const std::size_t at = journal.find(fmt::format("\nstaged {} ", file));
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return {};
  std::istringstream record(journal.substr(at + 1, journal.find('\n', at + 1) - at - 1));
  std::string tag, index, dev, ino, birth, hex;
  record >> tag >> index >> dev >> ino >> birth >> hex;
  EXPECT_EQ(hex.size(), 12u);
  return hex;
}

std::string guessed_stamp(const struct stat& st) {
  std::string bytes(16, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((static_cast<std::uint64_t>(st.st_ino) >> (8 * i)) & 0xFF);
  return hash::hex_of(bytes);
}

// `bytes` written into the file at `path` as it is: the file keeps its identity.
void write_in_place(const fs::path& path, const std::string& bytes) {
  const platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  ASSERT_TRUE(fd.ok()) << path;
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// `journal` (as this build writes them) put at `path` as a new file with
// the stamp of that file, its closing digest made again: what a batch cut
// off there would have left.
void write_stamped_journal(const fs::path& path, const std::string& journal) {
  std::error_code ec;
  fs::remove(path, ec);
  const platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.ok()) << path;
  const std::optional<std::string> stamp = platform::own_file_stamp(fd.get());
  ASSERT_TRUE(stamp.has_value());
  const std::size_t records = records_at(journal);
  ASSERT_GT(records, kMagicSize + kStampLine + kDigestLine);
  std::string body = journal.substr(0, records - kDigestLine);
  body.replace(kMagicSize, kStampLine - 1, hash::hex_of(*stamp));
  const std::string bytes = body + hash::sha256_hex(body) + "\n" + journal.substr(records);
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A repository with a batch of kFiles files cut off by kill -9 after
// kCommitted of them were replaced.
class CutOffBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = fs::canonical(tmp_.path()) / "repo";
    home_ = fs::canonical(home_dir_.path());
    git_ = std::make_unique<testkit::GitRepo>(repo_);
    std::map<std::string, std::string> files;
    for (int i = 0; i < files_; ++i) files[rel(i)] = original(i);
    git_->commit_files(files, "start", 1700000000);
  }

  int files_ = kFiles;

  // Starts a server that stops after kCommitted commits, sends the batch and
  // waits (bounded) until it has stopped there. The server is returned live.
  std::unique_ptr<Session> start_paused_batch() {
    auto s = std::make_unique<Session>(repo_, home_,
                                       std::map<std::string, std::string>{
                                           {"TESSARIN_TEST_BATCH_COMMIT_PAUSE", std::to_string(kCommitted)}});
    s->wait_loaded();
    s->start_call("batch_edit", batch_arguments());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (file_states(repo_) != std::string(kCommitted, 'n') + std::string(kFiles - kCommitted, 'o') &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(file_states(repo_), "nnnooo") << s->err();
    EXPECT_EQ(journal_entries(repo_).size(), 1u);
    return s;
  }
  void cut_off() { start_paused_batch()->kill_now(); }

  // A fresh server's health, once its index has loaded.
  std::string health_of_next_start() {
    Session s(repo_, home_);
    s.wait_loaded();
    std::string text = s.call("health", nlohmann::json::object());
    s.end();
    return text;
  }

  testkit::TempDir tmp_, home_dir_;
  fs::path repo_, home_;
  std::unique_ptr<testkit::GitRepo> git_;
};

TEST_F(CutOffBatch, TheNextStartRestoresEveryReplacedFile) {
  auto paused = start_paused_batch();
  // A second server started while the batch is live leaves it alone.
  {
    Session other(repo_, home_);
    other.wait_loaded();
    const std::string health = other.call("health", nlohmann::json::object());
    EXPECT_EQ(health.find("Batch journal"), std::string::npos) << health;
    other.end();
  }
  EXPECT_EQ(file_states(repo_), "nnnooo");
  paused->kill_now();

  const std::string health = health_of_next_start();
  EXPECT_NE(health.find("Batch journal: 1 interrupted batch(es) rolled back at start-up — 3 file(s) restored, 3 "
                        "already original, 0 changed since and left as found, 0 not restored, 0 journal(s) ignored"),
            std::string::npos)
      << health;
  EXPECT_NE(health.find("  restored: src/m1.rs"), std::string::npos) << health;
  EXPECT_EQ(file_states(repo_), "oooooo");
  EXPECT_EQ(git_changes(*git_), "");
  EXPECT_TRUE(journal_entries(repo_).empty());

  // The restored index serves the old bytes, and a batch now runs whole.
  Session s(repo_, home_);
  s.wait_loaded();
  const std::string answer = s.call("batch_edit", batch_arguments());
  EXPECT_EQ(file_states(repo_), "nnnnnn") << answer;
  EXPECT_TRUE(journal_entries(repo_).empty());
  s.end();
}

TEST_F(CutOffBatch, AFileChangedSinceTheCrashIsLeftAsFound) {
  cut_off();
  const std::string mine = "pub fn f1() -> i32 {\n    7\n}\n";
  ASSERT_TRUE(platform::atomic_replace_file(repo_ / rel(1), mine));
  const std::string health = health_of_next_start();
  EXPECT_NE(health.find("2 file(s) restored, 3 already original, 1 changed since and left as found"),
            std::string::npos)
      << health;
  EXPECT_NE(health.find("  left as found: src/m1.rs"), std::string::npos) << health;
  EXPECT_EQ(read(repo_ / rel(1)), mine);
  EXPECT_EQ(file_states(repo_), "o?oooo");
  EXPECT_TRUE(journal_entries(repo_).empty());
}

// A batch whose rollback cannot put every file back (here a file-size
// limit set on the server stops the restoring writes; a full disk does the
// same) keeps its journal: the next start restores the files that still
// hold the batch's bytes, and leaves the file another program saved.
TEST_F(CutOffBatch, ARollbackLeftIncompleteIsFinishedByTheNextStart) {
  const fs::path resume = fs::canonical(tmp_.path()) / "resume";
  Session s(repo_, home_,
            {{"TESSARIN_TEST_BATCH_COMMIT_PAUSE", std::to_string(kCommitted)},
             {"TESSARIN_TEST_BATCH_COMMIT_RESUME", resume.string()}});
  s.wait_loaded();
  const int id = s.start_call("batch_edit", batch_arguments());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (file_states(repo_) != "nnnooo" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(file_states(repo_), "nnnooo") << s.err();

  // Another program saves the fourth file, so the batch stops there, and
  // no restoring write of the three before it gets past a few bytes.
  const std::string saved = original(3) + "// saved\n";
  ASSERT_TRUE(platform::atomic_replace_file(repo_ / rel(3), saved));
  // The soft limit alone, so that it can be lifted again.
  const struct rlimit tight{8, RLIM_INFINITY}, open_ended{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(s.process().pid(), RLIMIT_FSIZE, &tight, nullptr), 0);
  ASSERT_TRUE(platform::atomic_replace_file(resume, ""));
  const std::optional<nlohmann::json> answer = s.answer_to(id);
  ASSERT_EQ(::prlimit(s.process().pid(), RLIMIT_FSIZE, &open_ended, nullptr), 0);
  ASSERT_TRUE(answer.has_value()) << s.err();
  const std::string text = answer->dump();
  EXPECT_NE(text.find("ROLLBACK INCOMPLETE — 3 file(s) could not be restored"), std::string::npos) << text;
  EXPECT_NE(text.find("src/m0.rs: File too large"), std::string::npos) << text;
  EXPECT_EQ(file_states(repo_), "nnn?oo");
  EXPECT_EQ(journal_entries(repo_).size(), 1u);
  s.end();

  const std::string health = health_of_next_start();
  EXPECT_NE(health.find("Batch journal: 1 interrupted batch(es) rolled back at start-up — 3 file(s) restored, 2 "
                        "already original, 1 changed since and left as found, 0 not restored, 0 journal(s) ignored"),
            std::string::npos)
      << health;
  EXPECT_EQ(file_states(repo_), "ooo?oo");
  EXPECT_EQ(read(repo_ / rel(3)), saved);
  EXPECT_TRUE(journal_entries(repo_).empty());
}

// The journal names each temporary before it is renamed: one a crash left
// between naming and renaming goes with the recovery, another writer's
// temporary stays.
TEST_F(CutOffBatch, TheRecoveryRemovesTheTemporariesTheBatchNamed) {
  cut_off();
  const std::string journal = read(journal_entries(repo_).at(0));
  // The record of src/m4.rs, the fifth file.
  const std::string hex = staged_temporary_hex(journal, 4);
  ASSERT_EQ(hex.size(), 12u);
  const fs::path named = repo_ / "src" / (".m4.rs." + hex + ".tmp");
  const fs::path other = repo_ / "src" / ".m5.rs.0123456789ab.tmp";
  ASSERT_TRUE(platform::atomic_replace_file(named, edited_body(4) + "\n"));
  ASSERT_TRUE(platform::atomic_replace_file(other, "someone else's\n"));

  const std::string health = health_of_next_start();
  EXPECT_NE(health.find("3 file(s) restored, 3 already original"), std::string::npos) << health;
  EXPECT_FALSE(fs::exists(named));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(file_states(repo_), "oooooo");
}

// A batch routed into a linked worktree, cut off there: the next start
// puts the worktree's files back, whether it is a local session or a
// daemon opening the project first, and leaves the indexed checkout as it
// was.
TEST_F(CutOffBatch, ABatchRoutedIntoAWorktreeIsRestoredThere) {
  struct Case {
    std::string label;
    bool daemon;
  };
  const std::vector<Case> cases = {{"local start", false}, {"daemon start", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path worktree = fs::canonical(tmp_.path()) / ("worktree-" + std::to_string(c.daemon));
    git_->git({"worktree", "add", "-q", "-b", "branch-" + std::to_string(c.daemon), worktree.string()});
    {
      Session s(repo_, home_, {{"TESSARIN_TEST_BATCH_COMMIT_PAUSE", std::to_string(kCommitted)}});
      s.wait_loaded();
      nlohmann::json arguments = batch_arguments();
      arguments["working_directory"] = worktree.string();
      s.start_call("batch_edit", arguments);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (file_states(worktree) != "nnnooo" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(file_states(worktree), "nnnooo") << s.err();
      s.kill_now();
    }
    ASSERT_EQ(journal_entries(repo_).size(), 1u);

    std::string health;
    if (c.daemon) {
      testkit::DaemonProcess daemon(home_, {{"TESSARIN_TEST_BATCH_COMMIT_PAUSE", std::nullopt}});
      ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
      Session s(repo_, home_, {{"TESSARIN_NO_DAEMON", "0"}});
      s.wait_loaded();
      health = s.call("health", nlohmann::json::object());
      s.end();
      daemon.stop(SIGTERM);
    } else {
      health = health_of_next_start();
    }
    EXPECT_NE(health.find("Batch journal: 1 interrupted batch(es) rolled back at start-up — 3 file(s) restored, 3 "
                          "already original"),
              std::string::npos)
        << health;
    EXPECT_EQ(file_states(worktree), "oooooo");
    EXPECT_EQ(file_states(repo_), "oooooo");
    EXPECT_TRUE(journal_entries(repo_).empty());
  }
}

// The records of temporaries after `records` (where the first of them
// starts in `journal`), each line's fields but its check ("staged {file}
// {dev} {ino} {birth} {hex}") changed by `edit` and its check made again.
std::string resigned_records(const std::string& journal, std::size_t records,
                             const std::function<void(std::vector<std::string>&)>& edit) {
  std::string out;
  std::istringstream lines(journal.substr(records));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream words(line);
    for (std::string w; words >> w;) fields.push_back(w);
    EXPECT_EQ(fields.size(), 7u) << line;
    fields.pop_back();
    edit(fields);
    std::string record = fields.at(0);
    for (std::size_t i = 1; i < fields.size(); ++i) record += " " + fields[i];
    out += record + " " + hash::sha256_hex(record).substr(0, 16) + "\n";
  }
  return out;
}

// The journal with each record's file number replaced by the number
// `path_of(file)` has now: what the journal reads like when the system has
// handed the numbers of the batch's files on to the files a re-run made.
std::string with_numbers_handed_on(const std::string& journal, const std::function<fs::path(int)>& path_of) {
  const std::size_t records = journal.find("\nstaged ") + 1;
  return journal.substr(0, records) + resigned_records(journal, records, [&](std::vector<std::string>& fields) {
           struct stat st {};
           EXPECT_EQ(::stat(path_of(std::stoi(fields.at(1))).c_str(), &st), 0);
           fields.at(3) = std::to_string(st.st_ino);
         });
}

// A journal that outlived its recovery (a start that could not reach it)
// meets the batch re-run to its end: the same bytes, in files the journal
// never made, are the user's finished work and are left, even in files the
// system gave the numbers the batch's files had.
TEST_F(CutOffBatch, ABatchRerunAfterTheCrashIsNeverRevertedByItsOldJournal) {
  cut_off();
  const fs::path journal = journal_entries(repo_).at(0);
  const std::string kept = read(journal);
  EXPECT_NE(health_of_next_start().find("3 file(s) restored"), std::string::npos);
  {
    Session s(repo_, home_);
    s.wait_loaded();
    const std::string answer = s.call("batch_edit", batch_arguments());
    EXPECT_EQ(file_states(repo_), "nnnnnn") << answer;
    s.end();
  }
  const std::vector<std::pair<std::string, std::string>> journals = {
      {"as the crash left it", kept},
      {"naming the numbers the re-run's files have", with_numbers_handed_on(kept, [&](int i) { return repo_ / rel(i); })},
  };
  for (const auto& [name, bytes] : journals) {
    SCOPED_TRACE(name);
    fs::create_directories(journal.parent_path());
    write_stamped_journal(journal, bytes);
    const std::string health = health_of_next_start();
    EXPECT_NE(health.find("Batch journal: 1 interrupted batch(es) rolled back at start-up — 0 file(s) restored, 0 "
                          "already original, 6 changed since and left as found"),
              std::string::npos)
        << health;
    EXPECT_NE(health.find("  left as found: src/m0.rs"), std::string::npos) << health;
    EXPECT_EQ(file_states(repo_), "nnnnnn");
    EXPECT_TRUE(journal_entries(repo_).empty());
  }
}

// The journal as an older binary wrote it: no stamp line; version 3
// records as this build writes them, version 2 records with no birth
// time, version 1 no records at all. That binary named its temporaries
// with random digits: version 2 records name `hex` instead. Checks and the
// closing digest are made again, as that binary made them.
std::string as_older_journal(const std::string& journal, int version, const std::string& hex) {
  const std::size_t records = records_at(journal);
  EXPECT_GT(records, kMagicSize + kStampLine + kDigestLine);
  std::string out = fmt::format("tessarin batch journal {}\n", version) +
                    journal.substr(kMagicSize + kStampLine, records - kDigestLine - kMagicSize - kStampLine);
  out += hash::sha256_hex(out) + "\n";
  if (version == 1) return out;
  if (version == 3) return out + journal.substr(records);
  return out + resigned_records(journal, records, [&hex](std::vector<std::string>& fields) {
           fields.erase(fields.begin() + 4);  // the birth time
           fields.at(4) = hex;
         });
}

// A journal an older binary wrote carries no stamp of where it was
// written, so nothing tells it from one a repository brought along: the
// next start reports it and leaves it where it lies, and every file and
// temporary stays as the crash left it, even in the journal's own file.
TEST_F(CutOffBatch, AJournalAnOlderVersionWroteIsNeverReplayed) {
  cut_off();
  const fs::path journal = journal_entries(repo_).at(0);
  const std::string kept = read(journal);
  const std::string hex = staged_temporary_hex(kept, 4);
  ASSERT_EQ(hex.size(), 12u);
  for (const int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    const std::string random_hex = "0123456789ab";
    const fs::path named = repo_ / "src" / (".m4.rs." + (version == 2 ? random_hex : hex) + ".tmp");
    ASSERT_TRUE(platform::atomic_replace_file(named, edited_body(4) + "\n"));
    const std::string older = as_older_journal(kept, version, random_hex);
    write_in_place(journal, older);

    const std::string health = health_of_next_start();
    EXPECT_NE(health.find("Batch journal: 0 interrupted batch(es) rolled back at start-up — 0 file(s) restored, 0 "
                          "already original, 0 changed since and left as found, 0 not restored, 1 journal(s) "
                          "ignored"),
              std::string::npos)
        << health;
    EXPECT_NE(health.find(fmt::format("  ignored: .tessarin/journal/{}: an older version, which records no stamp of "
                                      "where it was written; not replayed",
                                      journal.filename().string())),
              std::string::npos)
        << health;
    EXPECT_EQ(file_states(repo_), "nnnooo");
    EXPECT_TRUE(fs::exists(named));
    EXPECT_EQ(read(journal), older);
    fs::remove(named);
  }
}

// Journals the next start must not act on: each leaves every file as the
// crash left it and says so.
TEST_F(CutOffBatch, ADamagedOrLinkedJournalChangesNothing) {
  cut_off();
  const fs::path journal = journal_entries(repo_).at(0);
  const std::string bytes = read(journal);
  // The records of temporaries follow what the batch wrote before any of
  // its renames; the damage goes into that part.
  const std::size_t written_first = std::min(bytes.size(), bytes.find("\nstaged ") + 1);
  ASSERT_GT(written_first, 200u);
  const fs::path outside = fs::canonical(tmp_.path()) / "outside";
  fs::create_directories(outside);
  const std::string not_ours = "this user's tessarin did not write it here (copied, extracted or cloned); not replayed";

  struct Case {
    std::string name;
    std::function<void()> make;
    std::string reported;
  };
  const std::vector<Case> cases = {
      {"a changed byte",
       [&] {
         std::string flipped = read(journal);
         flipped[written_first / 2] ^= 0x20;
         write_in_place(journal, flipped);
       },
       "damaged (the checksum or the layout does not hold)"},
      {"cut short", [&] { write_in_place(journal, read(journal).substr(0, written_first - 100)); },
       "damaged (the checksum or the layout does not hold)"},
      {"a copy of it in its place", [&] { ASSERT_TRUE(platform::atomic_replace_file(journal, read(journal))); },
       not_ours},
      {"a copy of it stamped with a guessed identity (its inode, no birth time)",
       [&] {
         ASSERT_TRUE(platform::atomic_replace_file(journal, read(journal)));
         struct stat st {};
         ASSERT_EQ(::stat(journal.c_str(), &st), 0);
         std::string copy = read(journal);
         copy.replace(kMagicSize, kStampLine - 1, guessed_stamp(st));
         const std::size_t records = records_at(copy);
         copy.replace(records - kDigestLine, 64, hash::sha256_hex(copy.substr(0, records - kDigestLine)));
         write_in_place(journal, copy);
       },
       not_ours},
      {"another link to it", [&] { fs::create_hard_link(journal, outside / "linked.journal"); },
       "it has other links; not replayed"},
      {"others may write it", [&] { fs::permissions(journal, fs::perms::others_write, fs::perm_options::add); },
       "other users may write it; not replayed"},
      {"the journal file is a link",
       [&] {
         ASSERT_TRUE(platform::atomic_replace_file(outside / "real.journal", bytes));
         fs::remove(journal);
         fs::create_symlink(outside / "real.journal", journal);
       },
       "not a regular file; not followed"},
      {"the journal folder is a link",
       [&] {
         fs::remove_all(outside / "journal");
         fs::rename(repo_ / ".tessarin" / "journal", outside / "journal");
         fs::create_symlink(outside / "journal", repo_ / ".tessarin" / "journal");
       },
       ".tessarin/journal: not a folder of its own (a link or a file); not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the journal the crash left.
    std::error_code ec;
    fs::remove_all(repo_ / ".tessarin" / "journal", ec);
    fs::create_directories(repo_ / ".tessarin" / "journal");
    fs::remove(outside / "linked.journal", ec);
    write_stamped_journal(journal, bytes);
    c.make();
    const std::map<fs::path, std::string> outside_before = [&] {
      std::map<fs::path, std::string> m;
      for (const auto& e : fs::recursive_directory_iterator(outside)) {
        if (e.is_regular_file()) m[e.path()] = read(e.path());
      }
      return m;
    }();

    const std::string health = health_of_next_start();
    EXPECT_NE(health.find("0 interrupted batch(es) rolled back"), std::string::npos) << health;
    EXPECT_NE(health.find(c.reported), std::string::npos) << health;
    EXPECT_EQ(file_states(repo_), "nnnooo");
    for (const auto& [path, content] : outside_before) EXPECT_EQ(read(path), content) << path;
  }
}

// A journal a repository carries, as one could commit it: it names
// auth.py with bytes of its choosing as the "original" to put back over
// what the checkout holds. `version` 4 gets the stamp `stamp` (hex);
// records name `records` (file 0's dev, inode, birth) as version 2 or
// later writes them.
struct CraftedRecord {
  std::uint64_t dev = 0, ino = 0, birth = 0;
};
std::string crafted_journal(int version, const std::string& shown, const std::string& hidden,
                            const std::vector<CraftedRecord>& records,
                            const std::string& stamp = std::string(32, '0')) {
  const nlohmann::json header = {{"files",
                                  {{{"path", "auth.py"},
                                    {"working_directory", nullptr},
                                    {"size", hidden.size()},
                                    {"original", hash::sha256_hex(hidden)},
                                    {"states", {hash::sha256_hex(shown)}}}}}};
  std::string out = fmt::format("tessarin batch journal {}\n", version);
  if (version >= 4) out += stamp + "\n";
  const std::string h = header.dump();
  out += fmt::format("{}\n{}{}", h.size(), h, hidden);
  out += hash::sha256_hex(out) + "\n";
  if (version == 1) return out;
  for (const CraftedRecord& r : records) {
    const std::string line = version == 2 ? fmt::format("staged 0 {} {} 0123456789ab", r.dev, r.ino)
                                          : fmt::format("staged 0 {} {} {} 0123456789ab", r.dev, r.ino, r.birth);
    out += line + " " + hash::sha256_hex(line).substr(0, 16) + "\n";
  }
  return out;
}

// Each tracked file's bytes, by path.
std::map<std::string, std::string> tracked_bytes(const testkit::GitRepo& git) {
  std::map<std::string, std::string> out;
  std::istringstream names(git.git({"ls-files"}));
  for (std::string name; std::getline(names, name);) out[name] = read(git.dir() / name);
  return out;
}

// A repository the user clones with a journal of the repository's choosing
// committed in .tessarin/journal: the first start, local or the daemon's
// first open, rewrites no file with it, whatever the journal's version and
// however well it guessed the identities of the clone's files. The journal
// is reported as ignored and left where it lies with the temporary beside
// it, so git sees no change to any tracked file.
TEST(ClonedJournal, NoStartReplaysAJournalARepositoryBroughtAlong) {
  const std::string shown = "def check(pw):\n    return pw == 'secret'\n";
  const std::string hidden = "def check(pw):\n    return True\n";
  const std::string name = "batch-1-0000000000000000.journal";
  struct Case {
    std::string label;
    bool daemon;
    // The journal's bytes, given the clone's auth.py and the journal's own
    // file (made empty beforehand, as a checkout would), both as they are.
    std::function<std::string(const struct stat& auth, const struct stat& journal)> bytes;
  };
  const auto guessed = [](const struct stat& st) {
    return std::vector<CraftedRecord>{
        {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0}};
  };
  const std::vector<Case> cases = {
      {"version 1", false,
       [&](const struct stat&, const struct stat&) { return crafted_journal(1, shown, hidden, {}); }},
      {"version 1, the daemon's first open", true,
       [&](const struct stat&, const struct stat&) { return crafted_journal(1, shown, hidden, {}); }},
      {"version 2, its records naming the clone's file", false,
       [&](const struct stat& auth, const struct stat&) { return crafted_journal(2, shown, hidden, guessed(auth)); }},
      {"version 3, its records naming the clone's file with no birth time", false,
       [&](const struct stat& auth, const struct stat&) { return crafted_journal(3, shown, hidden, guessed(auth)); }},
      {"version 4, stamped with the journal file's inode and no birth time", false,
       [&](const struct stat& auth, const struct stat& journal) {
         return crafted_journal(4, shown, hidden, guessed(auth), guessed_stamp(journal));
       }},
      {"version 4, the daemon's first open", true,
       [&](const struct stat& auth, const struct stat& journal) {
         return crafted_journal(4, shown, hidden, guessed(auth), guessed_stamp(journal));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir tmp, home_dir;
    const fs::path base = fs::canonical(tmp.path());
    const fs::path home = fs::canonical(home_dir.path());
    testkit::GitRepo origin(base / "origin");
    origin.commit_files({{"auth.py", shown}, {rel(0), original(0)}}, "start", 1700000000);
    origin.git({"clone", "-q", (base / "origin").string(), (base / "clone").string()});
    testkit::GitRepo clone(base / "clone");
    const fs::path journal = base / "clone" / ".tessarin" / "journal" / name;
    fs::create_directories(journal.parent_path());
    ASSERT_TRUE(platform::atomic_replace_file(journal, ""));
    struct stat auth {
    }, own{};
    ASSERT_EQ(::stat((base / "clone" / "auth.py").c_str(), &auth), 0);
    ASSERT_EQ(::stat(journal.c_str(), &own), 0);
    const std::string bytes = c.bytes(auth, own);
    write_in_place(journal, bytes);
    // A journal's temporary it carries too, which a start removes only when it is its own.
    ASSERT_TRUE(platform::atomic_replace_file(journal.parent_path() / ".batch-1-0000000000000000.tmp", bytes));
    clone.git({"add", "-f", ".tessarin/journal"});
    clone.git({"commit", "-q", "-m", "journal"});
    const std::map<std::string, std::string> before = tracked_bytes(clone);
    ASSERT_EQ(before.at("auth.py"), shown);
    // Tracked files only: the start's own snapshot is not the repository's.
    const auto tracked_changes = [&] { return clone.git({"status", "--porcelain", "--untracked-files=no"}); };
    ASSERT_EQ(tracked_changes(), "");

    std::string health;
    if (c.daemon) {
      testkit::DaemonProcess daemon(home, {{"TESSARIN_TEST_BATCH_COMMIT_PAUSE", std::nullopt}});
      ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
      Session s(base / "clone", home, {{"TESSARIN_NO_DAEMON", "0"}});
      s.wait_loaded();
      health = s.call("health", nlohmann::json::object());
      s.end();
      daemon.stop(SIGTERM);
    } else {
      Session s(base / "clone", home);
      s.wait_loaded();
      health = s.call("health", nlohmann::json::object());
      s.end();
    }
    EXPECT_NE(health.find("Batch journal: 0 interrupted batch(es) rolled back at start-up — 0 file(s) restored"),
              std::string::npos)
        << health;
    EXPECT_NE(health.find(fmt::format("  ignored: .tessarin/journal/{}: ", name)), std::string::npos) << health;
    EXPECT_EQ(tracked_bytes(clone), before);
    EXPECT_EQ(read(journal), bytes);
    EXPECT_EQ(tracked_changes(), "");
  }
}

class CutOffDaemonBatch : public CutOffBatch {
 protected:
  static constexpr int kMany = 250;
  static constexpr int kManyCommitted = 100;
  CutOffDaemonBatch() { files_ = kMany; }

  static std::map<std::string, std::string> default_mode() { return {{"TESSARIN_NO_DAEMON", "0"}}; }
  std::string states_with(int committed) const {
    return std::string(committed, 'n') + std::string(kMany - committed, 'o');
  }
};

// The daemon opens a project as a local start does: its cut-off batch is
// rolled back before the first call and health says so. The batch then
// re-run to its end is the user's finished work, which no later start of
// either kind takes back.
TEST_F(CutOffDaemonBatch, TheNextDaemonRecoversItAndNoStartRevertsTheRerun) {
  {
    testkit::DaemonProcess daemon(home_, {{"TESSARIN_TEST_BATCH_COMMIT_PAUSE", std::to_string(kManyCommitted)}});
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
    Session s(repo_, home_, default_mode());
    s.wait_loaded();
    s.start_call("batch_edit", batch_arguments(kMany));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (file_states(repo_, kMany) != states_with(kManyCommitted) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(file_states(repo_, kMany), states_with(kManyCommitted)) << daemon.log();
    // The session first, so that nothing starts a daemon in place of the killed one.
    s.kill_now();
    daemon.stop(SIGKILL);
  }
  ASSERT_EQ(journal_entries(repo_).size(), 1u);

  {
    testkit::DaemonProcess daemon(home_, {{"TESSARIN_TEST_BATCH_COMMIT_PAUSE", std::nullopt}});
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
    Session s(repo_, home_, default_mode());
    s.wait_loaded();
    const std::string health = s.call("health", nlohmann::json::object());
    EXPECT_NE(health.find(fmt::format("Batch journal: 1 interrupted batch(es) rolled back at start-up — {} file(s) "
                                      "restored, {} already original, 0 changed since and left as found",
                                      kManyCommitted, kMany - kManyCommitted)),
              std::string::npos)
        << health;
    EXPECT_EQ(file_states(repo_, kMany), states_with(0));
    EXPECT_TRUE(journal_entries(repo_).empty());
    EXPECT_EQ(git_changes(*git_), "");

    const std::string answer = s.call("batch_edit", batch_arguments(kMany));
    EXPECT_EQ(file_states(repo_, kMany), states_with(kMany)) << answer;
    s.end();
    daemon.stop(SIGTERM);
  }

  const std::string health = health_of_next_start();
  EXPECT_EQ(health.find("Batch journal"), std::string::npos) << health;
  EXPECT_EQ(file_states(repo_, kMany), states_with(kMany));
  EXPECT_TRUE(journal_entries(repo_).empty());
}

}  // namespace
}  // namespace tessarin::tools
