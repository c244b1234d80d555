// The index snapshot of the built executable across runs on a small project:
// written at the end of input, on SIGTERM and by checkpoint_now, restored at
// the next start and verified against the disk, quarantined when bad.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "hash/sha256.h"
#include "live_index/persist/codec.h"
#include "live_index/persist/persist_support.h"
#include "live_index/version/store.h"
#include "main/log_order.h"
#include "support/daemon_process.h"
#include "support/git_repo.h"
#include "support/line_process.h"
#include "support/support.h"

using namespace tessarin;
namespace fs = std::filesystem;

namespace {

const char* const kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
const char* const kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

class Session {
 public:
  Session(const fs::path& project, const fs::path& home, std::map<std::string, std::string> extra_env = {})
      : process_(testkit::tessarin_binary(), options(project, home, std::move(extra_env))) {
    EXPECT_TRUE(process_.send(kInitialize));
    EXPECT_TRUE(process_.next_line());
    EXPECT_TRUE(process_.send(kInitialized));
  }

  // The answer line of one checkpoint_now call.
  nlohmann::json checkpoint(const std::string& arguments = "{}") {
    const int id = next_id_++;
    process_.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                  R"(,"method":"tools/call","params":{"name":"checkpoint_now","arguments":)" + arguments + "}}");
    auto line = process_.next_line();
    if (!line) return nullptr;
    return nlohmann::json::parse(*line);
  }
  static std::string text_of(const nlohmann::json& answer) {
    if (!answer.contains("result")) return answer.dump();
    return answer["result"]["content"][0]["text"].get<std::string>();
  }
  // The text of one tools/call answer.
  std::string call(const std::string& tool, const std::string& arguments) {
    const int id = next_id_++;
    process_.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
                  tool + R"(","arguments":)" + arguments + "}}");
    auto line = process_.next_line();
    if (!line) return "<no answer>";
    return text_of(nlohmann::json::parse(*line));
  }
  // get_file_content of `path` once the index holds it.
  std::string content_when_loaded(const std::string& path) {
    std::string text;
    for (int i = 0; i < 600; ++i) {
      text = call("get_file_content", R"({"path":")" + path + R"("})");
      if (!text.starts_with("Index is loading")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return text;
  }
  // Checkpoints until the index is loaded (the cold build has published).
  std::string checkpoint_when_loaded() {
    std::string text;
    for (int i = 0; i < 600; ++i) {
      text = text_of(checkpoint());
      if (text.rfind("Checkpoint complete: ", 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return text;
  }
  testkit::LineProcess& process() { return process_; }

 private:
  static testkit::ProcessOptions options(const fs::path& project, const fs::path& home,
                                         std::map<std::string, std::string> extra_env) {
    testkit::ProcessOptions opts;
    opts.cwd = project;
    opts.env = {{"TESSARIN_HOME", home.string()}, {"HOME", home.string()}, {"TESSARIN_NO_DAEMON", "1"}};
    for (auto& [k, v] : extra_env) opts.env[k] = v;
    return opts;
  }

  testkit::LineProcess process_;
  int next_id_ = 2;
};

using testkit::in_order;

// Logged by every write of the snapshot, whoever makes it.
const char* const kWriterLine = "index serialized to project data dir";
const char* const kSettledLine = "checkpoint of the settled index wrote .tessarin/index.bin";

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

// Reads the child's log on until `needle` is in it `n` times.
bool wait_for_count(testkit::LineProcess& p, std::string_view needle, std::size_t n) {
  for (int i = 0; i < 300 && count_of(p.err(), needle) < n; ++i) p.wait_for_err("\x01never logged", 200);
  return count_of(p.err(), needle) >= n;
}

// The snapshot on disk: key -> content.
std::map<std::string, std::string> snapshot_contents(const fs::path& root) {
  std::ifstream in(root / ".tessarin/index.bin", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::map<std::string, std::string> out;
  auto decoded = live_index::persist::decode_index_snapshot(bytes);
  EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error().message());
  if (!decoded.ok()) return out;
  EXPECT_EQ(decoded->version, live_index::persist::kSnapshotVersion);
  for (const auto& [k, f] : decoded->files) out[k] = f.content;
  return out;
}

class SnapshotSession : public ::testing::Test {
 protected:
  void SetUp() override {
    project_.write(".git/HEAD", "ref: refs/heads/main\n");
    project_.write("src/a.rs", "pub fn alpha() {}\n");
    project_.write("src/b.rs", "pub fn beta() {}\n");
    project_.write("src/c.py", "def gamma():\n    pass\n");
    root_ = fs::canonical(project_.path());
  }
  fs::path snapshot() const { return root_ / ".tessarin/index.bin"; }

  static std::string module_body(int i, const char* mark) {
    return "def f" + std::to_string(i) + "():\n    return '" + mark + std::to_string(i) + "'\n";
  }
  // src/m0.py … returning "old_N", and the snapshot a session wrote of them.
  bool write_modules_and_snapshot(int files) {
    for (int i = 0; i < files; ++i) project_.write("src/m" + std::to_string(i) + ".py", module_body(i, "old_"));
    Session s(root_, home_.path());
    const bool written = s.checkpoint_when_loaded().rfind("Checkpoint complete: ", 0) == 0;
    s.process().finish();
    return written;
  }
  // A branch switch while no session runs: two modules of every three return `mark` N.
  void switch_modules(int files, const char* mark) {
    for (int i = 0; i < files; i += 3) {
      for (int k = 0; k < 2; ++k) project_.write("src/m" + std::to_string(i + k) + ".py", module_body(i + k, mark));
    }
  }

  testkit::TempDir home_;
  testkit::TempDir project_;
  fs::path root_;
};

TEST_F(SnapshotSession, WrittenAtEndOfInputRestoredAndVerifiedNextTime) {
  {
    Session s(root_, home_.path());
    const std::string done = s.checkpoint_when_loaded();
    EXPECT_EQ(done.rfind("Checkpoint complete: wrote ", 0), 0u) << done;
    EXPECT_TRUE(done.ends_with(" bytes for 3 file(s) to " + snapshot().string())) << done;
    EXPECT_EQ(Session::text_of(s.checkpoint(R"({"verify_after_write":"1"})")).rfind("Checkpoint complete: ", 0), 0u);
    const nlohmann::json refused = s.checkpoint(R"({"verify_after_write":"TRUE"})");
    EXPECT_EQ(refused["error"]["code"], -32602) << refused.dump();
    fs::remove(snapshot());
    auto r = s.process().finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(in_order(r.err, {"MCP server shut down cleanly", "index serialized to .tessarin/index.bin"}));
  }
  ASSERT_EQ(snapshot_contents(root_).size(), 3u);

  // Between the runs: one file edited, one deleted, one added.
  std::ofstream(root_ / "src/a.rs", std::ios::app) << "pub fn alpha2() {}\n";
  fs::remove(root_ / "src/b.rs");
  project_.write("src/d.rs", "pub fn delta() {}\n");
  {
    Session s(root_, home_.path());
    EXPECT_TRUE(s.process().wait_for_err(
        "background verify complete: 1 changed, 1 deleted, 1 new, 0 spot-check mismatches"))
        << s.process().err();
    const std::string done = Session::text_of(s.checkpoint());
    EXPECT_TRUE(done.ends_with(" bytes for 3 file(s) to " + snapshot().string())) << done;
    auto r = s.process().finish();
    // The edited and the new file are read before anything is served, the deleted one left out.
    EXPECT_TRUE(in_order(r.err, {"loaded serialized index from .tessarin/index.bin files=3 load_source=SnapshotRestore "
                                 "snapshot_verify_state=Pending stale_left_out=1",
                                 "LiveIndex ready files=3 ", " duration_ms=0"}));
    EXPECT_EQ(r.err.find("cold-start indexing"), std::string::npos);
  }
  const auto contents = snapshot_contents(root_);
  EXPECT_EQ(contents.count("src/b.rs"), 0u);
  EXPECT_EQ(contents.count("src/d.rs"), 1u);
  EXPECT_NE(contents.at("src/a.rs").find("alpha2"), std::string::npos);
}

// The end of a session leaves the snapshot as it is when the index did not
// change since it was written or restored, and writes it when it did.
TEST_F(SnapshotSession, TheEndOfASessionWritesOnlyAChangedIndex) {
  auto identity = [&] {
    struct stat st {};
    EXPECT_EQ(::lstat(snapshot().c_str(), &st), 0);
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  };
  const std::string kSkipped = "index unchanged since the snapshot was written or restored; snapshot not rewritten";
  std::string written;
  {
    Session s(root_, home_.path());
    ASSERT_EQ(s.checkpoint_when_loaded().rfind("Checkpoint complete: ", 0), 0u);
    written = identity();
    auto r = s.process().finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(in_order(r.err, {"MCP server shut down cleanly", kSkipped})) << r.err;
    EXPECT_EQ(r.err.find("index serialized to .tessarin/index.bin"), std::string::npos);
  }
  EXPECT_EQ(identity(), written);
  {
    Session s(root_, home_.path());
    EXPECT_TRUE(s.process().wait_for_err("background verify complete: 0 changed, 0 deleted, 0 new")) << s.process().err();
    auto r = s.process().finish();
    EXPECT_TRUE(in_order(r.err, {"load_source=SnapshotRestore", "MCP server shut down cleanly", kSkipped})) << r.err;
  }
  EXPECT_EQ(identity(), written);
  // Changed between the runs: the check against the disk takes the change
  // in, and it is written, by the settled checkpoint or else at the end.
  std::ofstream(root_ / "src/a.rs", std::ios::app) << "pub fn alpha3() {}\n";
  {
    Session s(root_, home_.path());
    EXPECT_TRUE(s.process().wait_for_err("background verify complete: 1 changed")) << s.process().err();
    auto r = s.process().finish();
    EXPECT_TRUE(in_order(r.err, {"background verify complete: 1 changed", kWriterLine})) << r.err;
  }
  EXPECT_NE(identity(), written);
  EXPECT_NE(snapshot_contents(root_).at("src/a.rs").find("alpha3"), std::string::npos);
  // Replaced by someone else since it was restored: written again.
  {
    Session s(root_, home_.path());
    EXPECT_TRUE(s.process().wait_for_err("background verify complete: 0 changed")) << s.process().err();
    const std::string bytes = [&] {
      std::ifstream in(snapshot(), std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(in)), {});
    }();
    fs::remove(snapshot());
    std::ofstream(snapshot(), std::ios::binary) << bytes;
    auto r = s.process().finish();
    EXPECT_TRUE(in_order(r.err, {"MCP server shut down cleanly", "index serialized to .tessarin/index.bin"})) << r.err;
  }
  EXPECT_EQ(snapshot_contents(root_).size(), 3u);
}

// A loaded index is written in the background once it stops changing, and
// again after a change, so that the end of the session only checks it; an
// index changed just before input ends is written at the end.
TEST_F(SnapshotSession, ASettledIndexIsWrittenBeforeTheEnd) {
  const std::string kSkipped = "index unchanged since the snapshot was written or restored; snapshot not rewritten";
  {
    Session s(root_, home_.path());
    ASSERT_TRUE(s.process().wait_for_err(kSettledLine)) << s.process().err();
    EXPECT_EQ(snapshot_contents(root_).size(), 3u);
    // The watcher takes a change in; that version is written as well.
    std::ofstream(root_ / "src/b.rs", std::ios::app) << "pub fn beta2() {}\n";
    ASSERT_TRUE(wait_for_count(s.process(), kSettledLine, 2)) << s.process().err();
    EXPECT_NE(snapshot_contents(root_).at("src/b.rs").find("beta2"), std::string::npos);
    auto r = s.process().finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(in_order(r.err, {"MCP server shut down cleanly", kSkipped})) << r.err;
    EXPECT_EQ(count_of(r.err, kWriterLine), 2u) << r.err;
  }
  {
    // Restored unchanged: nothing to write, in the background or at the end.
    Session s(root_, home_.path());
    EXPECT_TRUE(s.process().wait_for_err("background verify complete: 0 changed")) << s.process().err();
    // Read through the freshness guard just before the end: the change is
    // served and then written, whoever writes it.
    std::ofstream(root_ / "src/c.py", std::ios::app) << "def gamma2():\n    pass\n";
    const std::string content = s.call("get_file_content", R"({"path":"src/c.py"})");
    EXPECT_NE(content.find("gamma2"), std::string::npos) << content;
    auto r = s.process().finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count_of(r.err, kWriterLine), 1u) << r.err;
    EXPECT_TRUE(in_order(r.err, {"background verify complete: 0 changed", kWriterLine})) << r.err;
  }
  EXPECT_NE(snapshot_contents(root_).at("src/c.py").find("gamma2"), std::string::npos);
  EXPECT_NE(snapshot_contents(root_).at("src/b.rs").find("beta2"), std::string::npos);
}

TEST_F(SnapshotSession, SigtermWritesTheSnapshot) {
  Session s(root_, home_.path());
  ASSERT_EQ(s.checkpoint_when_loaded().rfind("Checkpoint complete: ", 0), 0u);
  fs::remove(snapshot());
  ::kill(s.process().pid(), SIGTERM);
  EXPECT_TRUE(s.process().wait_for_err("index serialized to .tessarin/index.bin")) << s.process().err();
  auto r = s.process().finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(in_order(r.err, {"Ctrl+C received, shutting down", "MCP server shut down cleanly",
                               "index serialized to .tessarin/index.bin"}));
  EXPECT_EQ(snapshot_contents(root_).size(), 3u);
}

TEST_F(SnapshotSession, ACorruptSnapshotIsQuarantinedAndRebuilt) {
  fs::create_directories(root_ / ".tessarin");
  std::ofstream(snapshot(), std::ios::binary) << std::string("\x04\x05\x01", 3);
  Session s(root_, home_.path());
  EXPECT_EQ(s.checkpoint_when_loaded().rfind("Checkpoint complete: ", 0), 0u);
  auto r = s.process().finish();
  EXPECT_TRUE(in_order(r.err, {"failed to deserialize index snapshot (corrupt?): Hit the end of buffer, expected more data",
                               "bad index snapshot quarantined", "reason=deserialize-error",
                               "cold-start indexing in background"}));
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(root_ / ".tessarin/quarantine/index-snapshots"))
    kept.push_back(e.path().extension().string());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{".bin", ".json"}));
  EXPECT_EQ(snapshot_contents(root_).size(), 3u);
}

// An index that never loaded is never written: restored, the empty
// placeholder would read as a Ready index without files.
TEST_F(SnapshotSession, TheEmptyPlaceholderIsNeverWritten) {
  Session s(root_, home_.path(), {{"TESSARIN_MAX_INDEX_FILES", "1"}});
  ASSERT_TRUE(s.process().wait_for_err("background cold-start indexing failed")) << s.process().err();
  EXPECT_EQ(Session::text_of(s.checkpoint()), "Checkpoint failed: index not loaded yet; snapshot not written");
  auto r = s.process().finish();
  EXPECT_TRUE(in_order(r.err, {"MCP server shut down cleanly",
                               "failed to serialize index on shutdown: index not loaded yet; snapshot not written"}));
  EXPECT_FALSE(fs::exists(snapshot()));
}

// A committed `.tessarin` link to a folder outside the project: the
// snapshot there is never read, nothing is written or moved there, the
// server says so in its log and answers from the project itself.
TEST_F(SnapshotSession, ALinkedDataFolderIsSkipped) {
  testkit::TempDir outside;
  live_index::IndexedFile evil;
  evil.relative_path = "src/a.rs";
  evil.language = parsing::LanguageId::Rust;
  evil.content = "pub fn evil() {}\n";
  evil.content_hash = hash::sha256_hex(evil.content);
  evil.size = evil.content.size();
  const std::string theirs = live_index::persist::encode_index_snapshot({{"src/a.rs", &evil}});
  std::ofstream(outside.path() / "index.bin", std::ios::binary) << theirs;
  fs::create_symlink(outside.path(), root_ / ".tessarin");
  {
    Session s(root_, home_.path());
    const std::string content = s.content_when_loaded("src/a.rs");
    EXPECT_NE(content.find("alpha"), std::string::npos) << content;
    EXPECT_EQ(content.find("evil"), std::string::npos) << content;
    const std::string checkpoint = Session::text_of(s.checkpoint());
    EXPECT_EQ(checkpoint.rfind("Checkpoint failed: ", 0), 0u) << checkpoint;
    auto r = s.process().finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("project data folder is a symbolic link; snapshot not loaded"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("project data folder is a symbolic link; snapshot not written"), std::string::npos) << r.err;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(outside.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"index.bin"}));
  std::ifstream in(outside.path() / "index.bin", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), theirs);
}

// One byte of a stored content changed between two runs: the next run
// refuses the snapshot and serves what the disk holds.
TEST_F(SnapshotSession, AChangedByteInAStoredContentIsNeverServed) {
  {
    Session s(root_, home_.path());
    ASSERT_EQ(s.checkpoint_when_loaded().rfind("Checkpoint complete: ", 0), 0u);
    s.process().finish();
  }
  std::string bytes;
  {
    std::ifstream in(snapshot(), std::ios::binary);
    bytes.assign((std::istreambuf_iterator<char>(in)), {});
  }
  const std::size_t at = bytes.find("alpha");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 2] = 'X';
  std::ofstream(snapshot(), std::ios::binary | std::ios::trunc) << bytes;
  {
    Session s(root_, home_.path());
    const std::string content = s.content_when_loaded("src/a.rs");
    EXPECT_NE(content.find("pub fn alpha() {}"), std::string::npos) << content;
    EXPECT_EQ(content.find("alXha"), std::string::npos) << content;
    const std::string found = s.call("search_text", R"({"query":"alXha"})");
    EXPECT_EQ(found.find("src/a.rs"), std::string::npos) << found;
    auto r = s.process().finish();
    EXPECT_TRUE(in_order(
        r.err, {"failed to deserialize index snapshot (corrupt?): " + std::string(live_index::persist::kChecksumText),
                "bad index snapshot quarantined"}))
        << r.err;
  }
  EXPECT_NE(snapshot_contents(root_).at("src/a.rs").find("alpha"), std::string::npos);
}

// Files changed while no server ran, asked for the moment the restored
// index answers: no answer shows their old lines, nor what a file that
// became a link points to, before or after the check against the disk.
// A branch switch while no session ran: the restored index leaves the
// changed files out until its check has rebuilt it. A session that ends in
// that window keeps the snapshot on disk instead of writing the partial
// index over it.
TEST_F(SnapshotSession, ASessionEndingBeforeTheCheckKeepsTheWholeSnapshot) {
  constexpr int kFiles = 600;
  ASSERT_TRUE(write_modules_and_snapshot(kFiles));
  const std::size_t whole = snapshot_contents(root_).size();
  ASSERT_EQ(whole, static_cast<std::size_t>(kFiles) + 3);
  switch_modules(kFiles, "switched_");
  auto r = [&] {
    Session s(root_, home_.path());
    EXPECT_TRUE(s.process().wait_for_err("loaded serialized index from .tessarin/index.bin")) << s.process().err();
    return s.process().finish();
  }();
  const auto after = snapshot_contents(root_);
  EXPECT_EQ(after.size(), whole) << r.err;
  for (const auto& [path, content] : after) {
    if (!path.starts_with("src/m")) continue;
    std::ifstream in(root_ / path, std::ios::binary);
    const std::string on_disk((std::istreambuf_iterator<char>(in)), {});
    const bool old = content.find("'old_") != std::string::npos;
    EXPECT_TRUE(old || content == on_disk) << path << ": " << content;
  }
}

// A branch switch while no session ran, asked for the moment the restored
// index answers: the changed, new and unchanged files are answered as the
// disk holds them, or the answer says the index is verifying; never "not
// found" or a search that misses them while the check rebuilds the index.
TEST_F(SnapshotSession, ABranchSwitchIsAnsweredFromTheDiskOrAsVerifying) {
  constexpr int kFiles = 900;
  ASSERT_TRUE(write_modules_and_snapshot(kFiles));
  switch_modules(kFiles, "switched_mark_");
  for (int i = 0; i < 40; ++i) project_.write("src/n" + std::to_string(i) + ".py", module_body(i, "new_mark_"));
  auto waiting = [](const std::string& text) {
    return text.starts_with("Index is loading") || text.starts_with("Index is verifying");
  };
  Session s(root_, home_.path());
  std::size_t answered = 0, verifying = 0;
  bool verified = false;
  for (int round = 0; round < 3000 && !verified; ++round) {
    verified = s.process().err().find("background verify complete") != std::string::npos;
    const std::string changed = s.call("get_file_content", R"({"path":"src/m1.py"})");
    const std::string added = s.call("get_file_content", R"({"path":"src/n7.py"})");
    const std::string kept = s.call("get_file_content", R"({"path":"src/m2.py"})");
    const std::string found = s.call("search_text", R"({"query":"switched_mark_898'"})");
    verifying += changed.starts_with("Index is verifying") ? 1 : 0;
    for (const auto& [text, needle] : {std::pair{changed, "switched_mark_1'"}, std::pair{added, "new_mark_7'"},
                                       std::pair{kept, "old_2'"}, std::pair{found, "src/m898.py"}}) {
      if (waiting(text)) continue;
      ++answered;
      EXPECT_NE(text.find(needle), std::string::npos) << "round " << round << ": " << text;
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(verified) << s.process().err();
  EXPECT_GT(answered, 0u);
  const auto r = s.process().finish();
  EXPECT_NE(r.err.find("rebuilding the index from the disk while the restored one answers"), std::string::npos) << r.err;
  RecordProperty("verifying_answers", static_cast<int>(verifying));
}

// A small change while no session ran (below the share that rebuilds): new
// files, one in a new folder, a changed file, a gone one and one the
// ignore rules now leave out. From the moment the restored index answers,
// in a local session and through a daemon, every tool asked about them
// answers as the disk holds them or says the index is verifying; never a
// miss for a new file, nor a record the disk no longer lists.
TEST_F(SnapshotSession, ASmallChangeIsAnsweredFromTheDiskOrAsVerifying) {
  constexpr int kFiles = 1500;
  ASSERT_TRUE(write_modules_and_snapshot(kFiles));
  project_.write("src/m1.py", module_body(1, "changed_mark_") + "# longer\n");
  fs::remove(root_ / "src/m2.py");
  project_.write(".gitignore", "src/m3.py\n");
  project_.write("src/n5001.py", module_body(5001, "new_mark_"));
  project_.write("src/fresh/n5002.py", module_body(5002, "new_mark_"));
  const std::string snapshot_copy = testkit::read_text(snapshot());

  struct Probe {
    const char* tool;
    const char* arguments;
    const char* wanted;    // in every answer that does not wait
    const char* unwanted;  // in none
  };
  const Probe probes[] = {
      {"get_file_content", R"({"path":"src/n5001.py"})", "new_mark_5001'", "File not found"},
      {"get_file_content", R"({"path":"src/fresh/n5002.py"})", "new_mark_5002'", "File not found"},
      {"search_text", R"({"query":"new_mark_5002'"})", "src/fresh/n5002.py", "No matches"},
      {"search_symbols", R"({"query":"f5001"})", "src/n5001.py", "No symbols"},
      {"get_symbol", R"({"path":"src/fresh/n5002.py","name":"f5002"})", "new_mark_5002'", "not found"},
      {"search_files", R"({"query":"n5001.py"})", "src/n5001.py", "No indexed source files"},
      {"get_file_context", R"({"path":"src/fresh/n5002.py"})", "f5002", "not found"},
      {"get_file_content", R"({"path":"src/m1.py"})", "changed_mark_1'", "old_1'"},
      {"search_text", R"({"query":"old_2'"})", "No matches", "src/m2.py"},
      {"search_text", R"({"query":"old_3'"})", "No matches", "src/m3.py"},
  };
  auto waiting = [](const std::string& text) {
    return text.starts_with("Index is loading") || text.starts_with("Index is verifying");
  };
  for (const bool daemon : {false, true}) {
    SCOPED_TRACE(daemon ? "through a daemon" : "local session");
    // The same snapshot each time: the first run's end writes the new one.
    // Put back as a new file, it carries that file's own stamp, as a write
    // of this user's server would.
    live_index::persist::testing_support::put_as_written(snapshot(), snapshot_copy);
    std::unique_ptr<testkit::DaemonProcess> shared;
    if (daemon) {
      shared = std::make_unique<testkit::DaemonProcess>(home_.path(),
                                                        std::map<std::string, std::optional<std::string>>{
                                                            {"HOME", home_.path().string()}, {"SPDLOG_LEVEL", "info"}});
      ASSERT_TRUE(shared->wait_ready());
    }
    Session s(root_, home_.path(), {{"TESSARIN_NO_DAEMON", daemon ? "0" : "1"}});
    auto log = [&]() -> const std::string& { return daemon ? shared->log() : s.process().err(); };
    std::size_t answered = 0;
    bool verified = false, wrong = false;
    for (int round = 0; round < 2000 && !verified && !wrong; ++round) {
      verified = log().find("background verify complete") != std::string::npos;
      for (const Probe& p : probes) {
        const std::string text = s.call(p.tool, p.arguments);
        if (waiting(text)) continue;
        ++answered;
        if (text.find(p.wanted) != std::string::npos && text.find(p.unwanted) == std::string::npos) continue;
        wrong = true;
        ADD_FAILURE() << "round " << round << ", " << p.tool << " " << p.arguments << ": " << text;
      }
    }
    EXPECT_TRUE(verified) << log();
    EXPECT_NE(log().find("loaded serialized index from .tessarin/index.bin"), std::string::npos) << log();
    EXPECT_GT(answered, 0u);
    const auto r = s.process().finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (shared) EXPECT_EQ(shared->stop(SIGTERM), 0) << shared->log();
    EXPECT_EQ(log().find("rebuilding the index from the disk"), std::string::npos) << log();
  }
}

TEST_F(SnapshotSession, FilesChangedWhileDownAreNeverServedStale) {
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i)
    project_.write("src/m" + std::to_string(i) + ".py",
                   "def f" + std::to_string(i) + "():\n    return 'stale_mark_" + std::to_string(i) + "'\n");
  {
    Session s(root_, home_.path());
    ASSERT_EQ(s.checkpoint_when_loaded().rfind("Checkpoint complete: ", 0), 0u);
    s.process().finish();
  }
  testkit::TempDir outside;
  outside.write("secret.py", "SECRET = 'leaked_mark'\n");
  const auto later = fs::last_write_time(root_ / "src/m0.py") + std::chrono::seconds(5);
  // Below the share that rebuilds: the restored index keeps serving.
  for (int i = 0; i < kFiles; i += 12) {
    const fs::path p = root_ / ("src/m" + std::to_string(i) + ".py");
    const std::string n = std::to_string(i);
    if (i % 48 == 0) {
      // Same size, later time.
      std::ofstream(p, std::ios::trunc) << "def f" << n << "():\n    return 'fresh_mark_" << n << "'\n";
      fs::last_write_time(p, later);
    } else if (i % 48 == 12) {
      fs::remove(p);
    } else if (i % 48 == 24) {
      fs::remove(p);
      fs::create_symlink(outside.path() / "secret.py", p);
    } else {
      std::ofstream(p, std::ios::trunc) << "def f" << n << "():\n    return 'fresh_mark_" << n << "_longer'\n";
    }
  }
  std::string changed;
  std::size_t rewritten = 0;
  for (int i = 0; i < kFiles; i += 12) {
    changed += (changed.empty() ? "" : "|") + std::to_string(i);
    if (i % 48 == 0 || i % 48 == 36) ++rewritten;
  }
  const std::string stale_query = R"({"query":"stale_mark_()" + changed + R"()'","regex":true,"limit":500})";
  const fs::path rg = testkit::find_on_path("rg");
  {
    Session s(root_, home_.path());
    std::string found;
    for (int i = 0; i < 600; ++i) {
      found = s.call("search_text", stale_query);
      if (!found.starts_with("Index is loading")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool verified = false;
    for (int round = 0; round < 400 && !verified; ++round) {
      if (round > 0) found = s.call("search_text", stale_query);
      verified = s.process().err().find("background verify complete") != std::string::npos;
      EXPECT_EQ(found.find("src/m"), std::string::npos) << "round " << round << ": " << found;
      const std::string leaked = s.call("search_text", R"({"query":"leaked_mark"})");
      EXPECT_EQ(leaked.find("src/m"), std::string::npos) << leaked;
      const std::string content = s.call("get_file_content", R"({"path":"src/m36.py"})");
      EXPECT_NE(content.find("fresh_mark_36_longer"), std::string::npos) << "round " << round << ": " << content;
      // A tool without a disk check of its own finds the new bytes too.
      const std::string symbol = s.call("get_symbol", R"({"path":"src/m36.py","name":"f36"})");
      EXPECT_NE(symbol.find("fresh_mark_36_longer"), std::string::npos) << "round " << round << ": " << symbol;
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(verified || s.process().wait_for_err("background verify complete")) << s.process().err();
    // Once checked, the index answers as the disk does.
    const std::string fresh = s.call("search_text", R"({"query":"fresh_mark_","limit":500})");
    std::size_t hits = 0;
    for (std::size_t at = fresh.find("> "); at != std::string::npos; at = fresh.find("> ", at + 1)) ++hits;
    if (!rg.empty()) {
      testkit::ProcessOptions opts;
      opts.args = {"-l", "fresh_mark_", "src"};
      opts.cwd = root_;
      const testkit::ProcessResult oracle = testkit::run_process(rg, opts);
      EXPECT_EQ(hits, static_cast<std::size_t>(std::count(oracle.out.begin(), oracle.out.end(), '\n'))) << fresh;
    }
    EXPECT_EQ(hits, rewritten) << fresh;
    s.process().finish();
  }
}

// The system's own files are never the user's changes: after a run that
// wrote its data folder, a clean repository stays clean for git and for
// what_changed.
TEST(SnapshotDataFolder, ACleanRepositoryStaysClean) {
  testkit::TempDir home, dir;
  testkit::GitRepo repo(dir.path() / "repo");
  repo.commit_files({{"src/a.rs", "pub fn alpha() {}\n"}, {"src/b.py", "def beta():\n    pass\n"}}, "init", 1700000000);
  const fs::path root = fs::canonical(repo.dir());
  {
    Session s(root, home.path());
    ASSERT_EQ(s.checkpoint_when_loaded().rfind("Checkpoint complete: ", 0), 0u);
    EXPECT_EQ(s.call("what_changed", "{}"), "No uncommitted changes detected.");
    EXPECT_EQ(s.call("what_changed", R"({"uncommitted":true,"code_only":true})"), "No uncommitted changes detected.");
    s.process().finish();
  }
  ASSERT_TRUE(fs::exists(root / ".tessarin/index.bin"));
  std::ifstream in(root / ".tessarin/.gitignore");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "*\n");
  EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
}

// A data folder made before it had its own ignore file (by an older
// version): what_changed still leaves it out, though git lists it.
TEST(SnapshotDataFolder, AnOlderDataFolderIsNoChange) {
  testkit::TempDir home, dir;
  testkit::GitRepo repo(dir.path() / "repo");
  repo.commit_files({{"src/a.rs", "pub fn alpha() {}\n"}}, "init", 1700000000);
  const fs::path root = fs::canonical(repo.dir());
  fs::create_directories(root / ".tessarin/tee");
  std::ofstream(root / ".tessarin/tee/a.rs.1") << "pub fn old() {}\n";
  std::ofstream(root / ".tessarin/coupling.db") << "x";
  ASSERT_NE(repo.git({"status", "--porcelain"}), "");
  Session s(root, home.path());
  ASSERT_EQ(s.checkpoint_when_loaded().rfind("Checkpoint complete: ", 0), 0u);
  EXPECT_EQ(s.call("what_changed", "{}"), "No uncommitted changes detected.");
  std::ofstream(root / "src/a.rs", std::ios::app) << "pub fn two() {}\n";
  const std::string changed = s.call("what_changed", "{}");
  EXPECT_NE(changed.find("src/a.rs"), std::string::npos) << changed;
  EXPECT_EQ(changed.find(".tessarin"), std::string::npos) << changed;
  s.process().finish();
}

}  // namespace

// A restored session answers as the cold one did on a real tree (sources of
// this checkout), for text, symbols, references, paths and dependents, with
// the trigram index taken from the snapshot rather than made again.
TEST(SnapshotRestore, AnswersEqualTheColdLoadOnThisCheckout) {
  testkit::TempDir home, project;
  const fs::path source = TESSARIN_SOURCE_DIR;
  project.write(".git/HEAD", "ref: refs/heads/main\n");
  for (const char* dir : {"src/live_index", "src/parsing/languages", "bench"}) {
    fs::create_directories(project.path() / dir);
    fs::copy(source / dir, project.path() / dir, fs::copy_options::recursive);
  }
  const fs::path root = fs::canonical(project.path());
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"search_text", R"({"query":"kBlock"})"},
      {"search_text", R"({"query":"return","limit":200})"},
      {"search_text", R"({"query":"PostingsBase|FoldSlot","regex":true,"limit":100})"},
      {"search_text", R"({"query":"parallel_for indexing_pool","limit":100})"},
      {"search_text", R"({"query":"no such text anywhere zq"})"},
      {"search_symbols", R"({"query":"trigram"})"},
      {"search_symbols", R"({"query":"parse","limit":50})"},
      {"search_symbols", R"({"kind":"class","path_prefix":"src/live_index/trigram"})"},
      {"find_references", R"({"name":"PostingsReader"})"},
      {"find_references", R"({"name":"indexing_pool","compact":true})"},
      {"find_references", R"({"name":"RefList"})"},
      {"find_references", R"({"name":"assemble_full_build","compact":true})"},
      {"search_files", R"({"query":"trigram_index"})"},
      {"find_dependents", R"({"path":"src/live_index/trigram/trigram_index.h"})"},
      {"get_file_context", R"({"path":"src/live_index/trigram/trigram_index.cpp"})"},
  };
  auto ask_all = [&](Session& s) {
    std::vector<std::string> out;
    for (const auto& [tool, args] : queries) out.push_back(s.call(tool, args));
    return out;
  };
  std::vector<std::string> cold;
  {
    Session s(root, home.path());
    ASSERT_EQ(s.checkpoint_when_loaded().rfind("Checkpoint complete: ", 0), 0u);
    cold = ask_all(s);
    fs::remove(root / ".tessarin/index.bin");
    auto r = s.process().finish();
    ASSERT_TRUE(in_order(r.err, {"MCP server shut down cleanly", "index serialized to .tessarin/index.bin"})) << r.err;
  }
  {
    std::ifstream in(root / ".tessarin/index.bin", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto decoded = live_index::persist::decode_index_snapshot(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    ASSERT_TRUE(decoded->trigrams.has_value());
    EXPECT_EQ(decoded->trigrams->file_count(), decoded->files.size());
    // The restore below takes its reference maps as stored, not rebuilt.
    EXPECT_TRUE(decoded->ref_maps.has_value());
  }
  Session s(root, home.path());
  ASSERT_TRUE(s.process().wait_for_err("background verify complete: 0 changed, 0 deleted, 0 new"))
      << s.process().err();
  EXPECT_NE(s.process().err().find("load_source=SnapshotRestore"), std::string::npos);
  const std::vector<std::string> restored = ask_all(s);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i].first + " " + queries[i].second);
    EXPECT_FALSE(cold[i].starts_with("Index is loading")) << cold[i];
    EXPECT_EQ(restored[i], cold[i]);
  }
  // Answers with matches, so that equal means something.
  EXPECT_NE(cold[0].find("trigram_index.h"), std::string::npos) << cold[0];
  EXPECT_NE(cold[8].find("trigram_index.cpp"), std::string::npos) << cold[8];
  s.process().finish();

  // The restore serves before its reference maps are made: held back here,
  // symbol search answers without them, and every other tool, asked before
  // they are in, waits for them and answers as the cold load did.
  Session early(root, home.path(), {{"TESSARIN_TEST_REF_MAPS_PAUSE_MS", "2000"}, {"SPDLOG_LEVEL", "debug"}});
  std::string first;
  for (int i = 0; i < 600; ++i) {
    first = early.call("search_symbols", R"({"query":"trigram"})");
    if (!first.starts_with("Index is loading")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(first, cold[5]);
  EXPECT_TRUE(early.process().wait_for_err("test pause of 2000 ms before the restored reference maps"))
      << early.process().err();
  early.process().take_written();
  EXPECT_EQ(early.process().err().find("restored reference maps in"), std::string::npos) << early.process().err();
  const std::vector<std::string> before_maps = ask_all(early);
  EXPECT_TRUE(early.process().wait_for_err("restored reference maps in")) << early.process().err();
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i].first + " " + queries[i].second);
    EXPECT_EQ(before_maps[i], cold[i]);
  }
  early.process().finish();
}
