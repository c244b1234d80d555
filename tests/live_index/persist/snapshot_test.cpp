#include "live_index/persist/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hash/sha256.h"
#include "live_index/build/load.h"
#include "live_index/index_maps.h"
#include "live_index/persist/persist_support.h"
#include "live_index/persist/ref_map_section.h"
#include "live_index/persist/restore.h"
#include "live_index/search/symbol_search.h"
#include "live_index/search/name_grams_support.h"
#include "platform/platform.h"
#include "support/support.h"

namespace tessarin::live_index::persist {
namespace {

namespace fs = std::filesystem;
using testing_support::bytes_of;
using testing_support::expect_same_file;
using testing_support::put_as_written;
using testing_support::without_stamp;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; }

std::vector<fs::path> quarantined(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(snapshot_quarantine_dir(root), ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The writers' temporaries in the data folder.
std::vector<std::string> temporaries(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / ".tessarin", ec)) {
    if (e.path().filename().string().starts_with("index.bin.tmp.")) out.push_back(e.path().filename().string());
  }
  return out;
}

// Loads read the file through a copy while one lives, as where no lease
// on it can be had.
struct CopiedReads {
  CopiedReads() { set_snapshot_mapping_for_testing(false); }
  ~CopiedReads() { set_snapshot_mapping_for_testing(true); }
  CopiedReads(const CopiedReads&) = delete;
  CopiedReads& operator=(const CopiedReads&) = delete;
};

// A load reads its file mapped or through a copy; the same cases hold for both.
constexpr bool kReadsCopied[] = {false, true};
const char* read_mode(bool copied) { return copied ? "read through a copy" : "read mapped"; }

// A small real project, loaded.
class Project : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("src/lib.rs", "pub fn alpha() -> u32 { beta() }\nfn beta() -> u32 { 1 }\n");
    tmp_.write("src/app.py", "import os as o\n\nclass App:\n    def run(self):\n        o.getcwd()\n");
    tmp_.write("web/main.ts", "export function gamma(x: number): number { return x * 2; }\n");
    tmp_.write("conf/settings.json", "{\"a\": {\"b\": 1}}\n");
    tmp_.write("broken.rs", "fn (\n");
    root_ = fs::canonical(tmp_.path());
    auto loaded = load_project(root_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    index_ = *loaded;
  }
  FileMap files() const { return load_live_index(*index_)->files; }
  std::string encoded() const { return encode_index_snapshot(files()); }

  testkit::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<SharedIndex> index_;
};

TEST_F(Project, WriteThenLoadGivesTheSameRecords) {
  auto summary = write_index_snapshot(files(), root_);
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(summary->path, root_ / ".tessarin/index.bin");
  EXPECT_EQ(summary->files, 5u);
  EXPECT_EQ(summary->bytes, fs::file_size(summary->path));
  EXPECT_EQ(mode_of(summary->path), 0600u);
  EXPECT_TRUE(temporaries(root_).empty());

  auto loaded = load_index_snapshot(root_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->version, kSnapshotVersion);
  ASSERT_EQ(loaded->files.size(), 5u);
  for (const auto& [key, file] : loaded->files) {
    const auto* original = files().find(key);
    ASSERT_NE(original, nullptr) << key;
    expect_same_file(file, **original);
  }
  // Restored, every derived map is there again, the symbols' lower-cased
  // names included: the bytes match and every map equals the loaded one's.
  RestoredIndex restored = restore_live_index(std::move(*loaded), root_);
  EXPECT_EQ(encode_index_snapshot(restored.index.files), encoded());
  const auto original = load_live_index(*index_);
  testing_maps::expect_same_maps(testing_maps::dump_maps(*original), testing_maps::dump_maps(restored.index),
                                 "restored");
  EXPECT_EQ(restored.index.load_source, IndexLoadSource::SnapshotRestore);
  EXPECT_TRUE(std::holds_alternative<VerifyPending>(restored.index.snapshot_verify_state));
  EXPECT_FALSE(restored.index.is_empty);
  EXPECT_EQ(restored.snapshot_mtimes.at("src/lib.rs"), original->file("src/lib.rs")->mtime);
}

// The record's own time is written, not the time on disk when the
// snapshot is made: a change the index has not seen stays visible.
TEST_F(Project, WritesTheRecordsOwnTime) {
  const auto old_time = fs::last_write_time(root_ / "src/lib.rs");
  fs::last_write_time(root_ / "src/lib.rs", old_time + std::chrono::hours(5));
  ASSERT_TRUE(write_index_snapshot(files(), root_).ok());
  auto loaded = load_index_snapshot(root_);
  ASSERT_TRUE(loaded);
  for (const auto& [key, file] : loaded->files) {
    if (key == "src/lib.rs") {
      EXPECT_EQ(file.mtime, load_live_index(*index_)->file(key)->mtime);
    }
  }
}

TEST_F(Project, LinksInTheDataFolderAreNeverFollowed) {
  testkit::TempDir outside;
  const fs::path victim = outside.write("victim.txt", "keep me");
  fs::create_directories(root_ / ".tessarin");
  // A link as the temporary file: replaced, the target untouched.
  fs::create_symlink(victim, snapshot_tmp_path(root_));
  ASSERT_TRUE(write_index_snapshot(files(), root_).ok());
  EXPECT_EQ(read_all(victim), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(snapshot_path(root_))));

  // A link as index.bin: read as missing (nothing copied into the
  // project), then replaced by the next write.
  const fs::path good = outside.write("good.bin", encoded());
  fs::remove(snapshot_path(root_));
  fs::create_symlink(good, snapshot_path(root_));
  EXPECT_FALSE(load_index_snapshot(root_));
  fs::remove(snapshot_path(root_));
  fs::create_symlink(victim, snapshot_path(root_));
  EXPECT_FALSE(load_index_snapshot(root_));
  EXPECT_FALSE(fs::exists(snapshot_quarantine_dir(root_)));
  ASSERT_TRUE(write_index_snapshot(files(), root_).ok());
  EXPECT_EQ(read_all(victim), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(snapshot_path(root_))));

  // Not a regular file at all: missing as well.
  fs::remove(snapshot_path(root_));
  fs::create_directory(snapshot_path(root_));
  EXPECT_FALSE(load_index_snapshot(root_));
  auto failed = write_index_snapshot(files(), root_);
  ASSERT_FALSE(failed.ok());
  const std::string& text = failed.error().message();
  EXPECT_EQ(text.rfind("renaming index snapshot " + snapshot_tmp_path(root_).string() + ".", 0), 0u) << text;
  EXPECT_NE(text.find(" -> " + snapshot_path(root_).string() + ": "), std::string::npos) << text;
  // The failed write takes its temporary with it.
  EXPECT_TRUE(temporaries(root_).empty());
}

// A committed `.tessarin` link to a folder elsewhere: nothing is written
// there, nothing read from there, nothing moved there.
TEST_F(Project, ALinkedDataFolderIsSkipped) {
  testkit::TempDir outside;
  const std::string theirs = encoded();
  put(outside.path() / "index.bin", theirs);
  fs::create_symlink(outside.path(), root_ / ".tessarin");
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside.path())) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();

  // (The warnings are the server's log; the session test reads them.)
  auto written = write_index_snapshot(files(), root_);
  EXPECT_FALSE(load_index_snapshot(root_));
  quarantine_bad_snapshot(snapshot_path(root_), "junk", "deserialize-error", "test");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "ensuring tessarin data dir at " + (root_ / ".tessarin").string() + ": " +
                                           std::error_code(ELOOP, std::generic_category()).message());
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(read_all(outside.path() / "index.bin"), theirs);
}

// Child bodies of the death tests: exit 0 when the write failed as it should.
// A full disk, as a file size limit: the write fails with EFBIG and
// leaves no temporary behind.
[[noreturn]] void write_with_small_file_limit(const FileMap& files, const fs::path& root) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit small{100, 100};
  setrlimit(RLIMIT_FSIZE, &small);
  auto r = write_index_snapshot(files, root);
  const std::string prefix = "writing index snapshot tmp at " + snapshot_tmp_path(root).string() + ".";
  const std::string cause = ": " + std::error_code(EFBIG, std::generic_category()).message();
  const bool failed = !r.ok() && r.error().message().rfind(prefix, 0) == 0 && r.error().message().ends_with(cause);
  std::_Exit(failed && temporaries(root).empty() ? 0 : 1);
}

[[noreturn]] void write_after_poisoning(const FileMap& files, const fs::path& root) {
  set_snapshot_write_hook_for_testing([] { throw std::runtime_error("boom"); });
  try {
    (void)write_index_snapshot(files, root);
  } catch (const std::exception&) {
  }
  set_snapshot_write_hook_for_testing(nullptr);
  auto r = write_index_snapshot(files, root);
  std::_Exit(!r.ok() && r.error().message() == "snapshot write lock poisoned" ? 0 : 1);
}

TEST_F(Project, WriteFailures) {
  ASSERT_TRUE(write_index_snapshot(files(), root_).ok());
  const std::string before = read_all(snapshot_path(root_));
  // A full disk: the temporary file cannot be written; index.bin stays.
  EXPECT_EXIT(write_with_small_file_limit(files(), root_), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_all(snapshot_path(root_)), before);
  // An earlier writer ended abnormally under the lock: every later write fails.
  EXPECT_EXIT(write_after_poisoning(files(), root_), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_all(snapshot_path(root_)), before);

  // The data folder cannot be made.
  testkit::TempDir other;
  other.write(".tessarin", "a file");
  auto r = write_index_snapshot(files(), other.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("ensuring tessarin data dir at " + (other.path() / ".tessarin").string() + ": ", 0),
            0u)
      << r.error().message();
}

// Two servers on one project write at the same moment: each has its own
// temporary, so every write succeeds and one whole file is left.
TEST_F(Project, WritersInTwoProcessesBothSucceed) {
  ASSERT_TRUE(write_index_snapshot(files(), root_).ok());
  const FileMap map = files();
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char b;
      (void)!::read(gate[0], &b, 1);  // all start together once the gate closes
      int failures = 0;
      for (int i = 0; i < 8; ++i) failures += write_index_snapshot(map, root_).ok() ? 0 : 1;
      std::_Exit(failures);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed writes in one process";
  }
  EXPECT_EQ(without_stamp(read_all(snapshot_path(root_))), encoded());
  EXPECT_TRUE(temporaries(root_).empty());
}

TEST_F(Project, ConcurrentWritersLeaveOneWholeFile) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(write_index_snapshot(files(), root_).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(without_stamp(read_all(snapshot_path(root_))), encoded());
}

struct Quarantined {
  nlohmann::ordered_json meta;
  std::string bin;
  std::string json_text;
  fs::path bin_path;
};

Quarantined only_quarantined(const fs::path& root) {
  Quarantined q;
  auto entries = quarantined(root);
  EXPECT_EQ(entries.size(), 2u);
  if (entries.size() != 2) return q;
  EXPECT_EQ(entries[0].extension(), ".bin");
  EXPECT_EQ(entries[1].extension(), ".json");
  EXPECT_EQ(entries[0].stem(), entries[1].stem());
  EXPECT_EQ(mode_of(entries[0]), 0600u);
  EXPECT_EQ(mode_of(entries[1]), 0600u);
  q.bin_path = entries[0];
  q.bin = read_all(entries[0]);
  q.json_text = read_all(entries[1]);
  q.meta = nlohmann::ordered_json::parse(q.json_text);
  return q;
}

TEST_F(Project, BadSnapshotsAreQuarantined) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string reason;
    std::string detail;
  };
  const std::string v3 = encode_index_snapshot(files(), 3);
  const std::string v3_cut = v3.substr(0, v3.size() / 2);
  const std::string v4 = encode_index_snapshot(files(), 4);
  const std::string v5 = encode_index_snapshot(files(), 5);
  // Version 6: the streamed form up to the trigram index, nothing after it.
  std::string v6 = encode_index_snapshot(files());
  {
    std::string body = v6.substr(kStreamedHeadBytes, v6.size() - kStreamedHeadBytes - 1);
    std::string digests;
    for (std::size_t at = 0; at < body.size(); at += kSnapshotBlockBytes) {
      const hash::Sha256Digest d = hash::sha256_digest(body.substr(at, kSnapshotBlockBytes));
      digests.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    const hash::Sha256Digest all = hash::sha256_digest(digests);
    std::string head = bytes_of({0x06});
    for (int i = 0; i < 8; ++i) head.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xFF));
    head.append(reinterpret_cast<const char*>(all.data()), all.size());
    v6 = head + body;
  }
  // Versions 7 to 14: the head without a stamp, the same body otherwise.
  const auto unstamped = [](std::string bytes, char version) {
    EXPECT_EQ(bytes[0], static_cast<char>(kSnapshotVersion));
    bytes.erase(41, 16);
    bytes[0] = version;
    return bytes;
  };
  // Version 7: postings without bitmaps.
  const std::string v7 =
      unstamped(encode_index_snapshot(files(), kSnapshotVersion, &load_live_index(*index_)->trigrams), 0x07);
  // Version 8 on: the same bytes, records of the earlier extraction.
  const std::string v8 = unstamped(encoded(), 0x08);
  const std::string v9 = unstamped(encoded(), 0x09);
  const std::string v10 = unstamped(encoded(), 0x0A);
  const std::string v11 = unstamped(encoded(), 0x0B);
  const std::string v12 = unstamped(encoded(), 0x0C);
  const std::string v13 = unstamped(encoded(), 0x0D);
  const std::string v14 = unstamped(encoded(), 0x0E);
  // Version 15: stamped as now, with C++ names cut at a break after `::`.
  std::string v15 = encoded();
  v15[0] = 0x0F;
  // One byte of a stored content changed, as a disk or a hand may do.
  std::string flipped = encoded();
  const std::string content = load_live_index(*index_)->file("src/lib.rs")->content;
  flipped[flipped.find(content) + 7] ^= 0x01;
  const std::vector<Row> rows = {
      {"empty", "", "deserialize-error", "Hit the end of buffer, expected more data"},
      {"version 3", v3, "version-mismatch", "snapshot version 3, expected 16"},
      {"version 3, body cut", v3_cut, "deserialize-error", "Hit the end of buffer, expected more data"},
      {"version 4, without a checksum", v4, "version-mismatch", "snapshot version 4, expected 16"},
      {"version 5, before the streamed form", v5, "version-mismatch", "snapshot version 5, expected 16"},
      {"version 6, before the reference maps", v6, "version-mismatch", "snapshot version 6, expected 16"},
      {"version 7, before the bitmaps", v7, "version-mismatch", "snapshot version 7, expected 16"},
      {"version 8, an earlier extraction", v8, "version-mismatch", "snapshot version 8, expected 16"},
      {"version 9, one import of a macro body's use list", v9, "version-mismatch", "snapshot version 9, expected 16"},
      {"version 10, without Rust value and macro paths", v10, "version-mismatch", "snapshot version 10, expected 16"},
      {"version 11, before guarded Elixir definitions and key lines", v11, "version-mismatch",
       "snapshot version 11, expected 16"},
      {"version 12, before marked YAML and Markdown and whole TOML tables", v12, "version-mismatch",
       "snapshot version 12, expected 16"},
      {"version 13, with a Rust underscore import as an alias", v13, "version-mismatch",
       "snapshot version 13, expected 16"},
      {"version 14, without a stamp", v14, "version-mismatch", "snapshot version 14, expected 16"},
      {"version 15, with C++ names cut at a line break", v15, "version-mismatch",
       "snapshot version 15, expected 16"},
      {"a changed byte in a content", flipped, "deserialize-error", std::string(kChecksumText)},
      {"language 24", bytes_of({0x04, 0x01, 0x01, 'k', 0x01, 'k', 0x18}), "deserialize-error",
       "Found an enumeration index out of range"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_ / ".tessarin");
    put_as_written(snapshot_path(root_), row.bytes);
    const std::string bytes = read_all(snapshot_path(root_));
    EXPECT_EQ(without_stamp(bytes), row.bytes);
    EXPECT_FALSE(load_index_snapshot(root_));
    EXPECT_FALSE(fs::exists(snapshot_path(root_)));
    Quarantined q = only_quarantined(root_);
    EXPECT_EQ(q.bin, bytes);
    const std::string sha = hash::sha256_hex(bytes);
    const std::string stem = q.bin_path.stem().string();
    EXPECT_TRUE(stem.ends_with("-" + sha.substr(0, 16) + "-" + row.reason)) << stem;
    EXPECT_EQ(stem[stem.find('-') + 10], '-') << stem;  // nine-digit nanoseconds
    std::vector<std::string> keys;
    for (const auto& [k, v] : q.meta.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "detail", "quarantine_path", "quarantined_at_unix_nanos",
                                              "quarantined_at_unix_seconds", "reason", "sha256", "source_path"}));
    EXPECT_EQ(q.meta["bytes"], bytes.size());
    EXPECT_EQ(q.meta["detail"], row.detail);
    EXPECT_EQ(q.meta["reason"], row.reason);
    EXPECT_EQ(q.meta["sha256"], sha);
    EXPECT_EQ(q.meta["quarantine_path"], q.bin_path.string());
    EXPECT_EQ(q.meta["source_path"], snapshot_path(root_).string());
    EXPECT_EQ(stem.substr(0, stem.find('-')), std::to_string(q.meta["quarantined_at_unix_seconds"].get<long long>()));
    EXPECT_NE(q.json_text.back(), '\n');
    EXPECT_NE(q.json_text.find("\n  \"bytes\": "), std::string::npos);  // two-space indents
  }
}

// A snapshot this user's writer did not leave where it lies is never read,
// and never set aside or removed either: it may be another user's. The next
// write replaces it, and what that write leaves loads.
TEST_F(Project, ASnapshotNotWrittenHereIsLeftUnread) {
  const fs::path path = snapshot_path(root_);
  testkit::TempDir aside;
  struct Row {
    const char* what;
    std::function<void()> make;
    bool root_only = false;
  };
  const std::vector<Row> rows = {
      {"copied into place", [&] {
         const std::string bytes = read_all(path);
         fs::remove(path);
         put(path, bytes);
         fs::permissions(path, fs::perms(0600));
       }},
      {"a stamp of the right inode but another birth", [&] {
         const std::string bytes = read_all(path);
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         const char flipped = static_cast<char>(bytes[kSnapshotStampOffset + 8] ^ 0x01);
         EXPECT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(kSnapshotStampOffset + 8)), 1);
         ::close(fd);
       }},
      {"writable by the group", [&] { fs::permissions(path, fs::perms(0660)); }},
      {"writable by anyone", [&] { fs::permissions(path, fs::perms(0606)); }},
      {"a second name", [&] { fs::create_hard_link(path, aside.path() / "second.bin"); }},
      {"another user's", [&] { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.root_only && ::geteuid() != 0) continue;
    fs::remove_all(root_ / ".tessarin");
    fs::remove_all(aside.path() / "second.bin");
    ASSERT_TRUE(write_index_snapshot(files(), root_).ok());
    ASSERT_TRUE(load_index_snapshot(root_));
    row.make();
    const std::string before = read_all(path);
    EXPECT_FALSE(load_index_snapshot(root_));
    EXPECT_EQ(read_all(path), before);
    EXPECT_FALSE(fs::exists(snapshot_quarantine_dir(root_)));
    ASSERT_TRUE(write_index_snapshot(files(), root_).ok());
    auto loaded = load_index_snapshot(root_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->files.size(), 5u);
  }
}

TEST_F(Project, QuarantineEdges) {
  // The same bytes twice: two pairs sharing the hash part.
  put(snapshot_path(root_), "junk");
  EXPECT_FALSE(load_index_snapshot(root_));
  put(snapshot_path(root_), "junk");
  EXPECT_FALSE(load_index_snapshot(root_));
  auto entries = quarantined(root_);
  ASSERT_EQ(entries.size(), 4u);
  auto tail = [](const fs::path& p) {
    std::string s = p.stem().string();
    return s.substr(s.find('-', s.find('-') + 1));
  };
  EXPECT_EQ(tail(entries[0]), tail(entries[2]));
  EXPECT_NE(entries[0].stem(), entries[2].stem());

  // A plain file where the quarantine folder goes: index.bin stays.
  fs::remove_all(root_ / ".tessarin");
  put(root_ / ".tessarin/quarantine", "not a folder");
  put(snapshot_path(root_), "junk");
  EXPECT_FALSE(load_index_snapshot(root_));
  EXPECT_EQ(read_all(snapshot_path(root_)), "junk");

  // No file: nothing logged, no folder made.
  fs::remove_all(root_ / ".tessarin");
  EXPECT_FALSE(load_index_snapshot(root_));
  EXPECT_FALSE(fs::exists(root_ / ".tessarin"));

  // Extra bytes after a whole snapshot are ignored.
  put_as_written(snapshot_path(root_), encoded() + "tail");
  auto loaded = load_index_snapshot(root_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->files.size(), 5u);
}

// Every truncation and a few thousand bit flips of a real snapshot end in a
// loaded index or in a quarantine pair with index.bin gone; a flip in the
// file's stamp leaves the file unread where it is.
TEST_F(Project, TruncationsAndBitFlipsLoadOrQuarantine) {
  const std::string good = encoded();
  std::mt19937 rng(11);
  std::size_t loaded_count = 0;
  auto check = [&](const std::function<void(std::string&)>& alter, bool in_stamp = false) {
    fs::remove_all(root_ / ".tessarin");
    put_as_written(snapshot_path(root_), good, alter);
    auto loaded = load_index_snapshot(root_);
    if (in_stamp) {
      EXPECT_FALSE(loaded);
      EXPECT_TRUE(fs::exists(snapshot_path(root_)));
      EXPECT_TRUE(quarantined(root_).empty());
      return;
    }
    if (loaded) {
      ++loaded_count;
      RestoredIndex restored = restore_live_index(std::move(*loaded), root_);
      EXPECT_FALSE(restored.index.is_empty);
      EXPECT_TRUE(fs::exists(snapshot_path(root_)));
      return;
    }
    EXPECT_FALSE(fs::exists(snapshot_path(root_)));
    EXPECT_EQ(quarantined(root_).size(), 2u);
  };
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    check([cut](std::string& bytes) { bytes.resize(cut); });
    if (::testing::Test::HasFailure()) FAIL() << "truncated at " << cut;
  }
  EXPECT_EQ(loaded_count, 0u);
  for (int i = 0; i < 2000; ++i) {
    const std::size_t at = rng() % good.size();
    const int bit = static_cast<int>(rng() % 8);
    check([at, bit](std::string& bytes) { bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit)); },
          at >= kSnapshotStampOffset && at < kStreamedHeadBytes);
    if (::testing::Test::HasFailure()) FAIL() << "flipped byte " << at;
  }
  EXPECT_EQ(loaded_count, 0u);  // the checksum refuses flips inside contents too
}

// A snapshot of several megabytes is read a piece at a time: loaded, it is
// every record again; cut at a piece's edge, inside a piece or by a byte,
// what was read is exactly the file's bytes (the quarantined copy equals
// them) and the snapshot is refused.
TEST_F(Project, ASnapshotOfManyPiecesLoadsWholeOrIsQuarantinedAsCut) {
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  for (int i = 0; i < 14; ++i) {
    std::string body;
    for (int line = 0; body.size() < 700'000; ++line) body += fmt::format("fn f{}_{}() -> u32 {{ {} }}\n", i, line, line);
    tmp_.write(fmt::format("big/m{}.rs", i), body);
  }
  auto loaded_tree = load_project(root_);
  ASSERT_TRUE(loaded_tree.ok()) << loaded_tree.error().message();
  index_ = *loaded_tree;
  ASSERT_TRUE(write_index_snapshot(files(), root_).ok());
  const std::string good = read_all(snapshot_path(root_));
  ASSERT_GT(good.size(), 2 * kPiece + 1);

  for (const bool copied : kReadsCopied) {
    SCOPED_TRACE(read_mode(copied));
    std::optional<CopiedReads> reads;
    if (copied) reads.emplace();
    fs::remove_all(root_ / ".tessarin");
    put_as_written(snapshot_path(root_), good);
    auto loaded = load_index_snapshot(root_);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->files.size(), files().size());
    for (const auto& [key, file] : loaded->files) expect_same_file(file, **files().find(key));
    RestoredIndex restored = restore_live_index(std::move(*loaded), root_);
    EXPECT_EQ(encode_index_snapshot(restored.index.files), without_stamp(good));

    for (std::size_t cut : {kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 12345, good.size() - 1}) {
      SCOPED_TRACE(cut);
      fs::remove_all(root_ / ".tessarin");
      put_as_written(snapshot_path(root_), good, [cut](std::string& bytes) { bytes.resize(cut); });
      const std::string cut_file = read_all(snapshot_path(root_));
      EXPECT_EQ(without_stamp(cut_file), without_stamp(good).substr(0, cut));
      EXPECT_FALSE(load_index_snapshot(root_));
      EXPECT_FALSE(fs::exists(snapshot_path(root_)));
      Quarantined q = only_quarantined(root_);
      EXPECT_EQ(q.bin, cut_file);
      EXPECT_EQ(q.meta["reason"], "deserialize-error");
    }
  }
}

// The blocks of a many-piece file are hashed as each piece is read: a byte
// changed in any block (first, last, on either side of a piece's edge, in
// the short last one) or in the stored digest is refused as a checksum
// fault; the untouched file loads.
TEST_F(Project, AChangedByteInAnyBlockOfAManyPieceFileIsRefused) {
  std::mt19937 rng(5);
  const std::string good = encode_index_snapshot(testing_support::large_files(10, std::size_t{1} << 20, rng));
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  const std::size_t body = good.size() - kStreamedHeadBytes;
  ASSERT_GT(body, 2 * kPiece + kSnapshotBlockBytes);
  ASSERT_NE(body % kSnapshotBlockBytes, 0u);
  const std::size_t last_block = body / kSnapshotBlockBytes * kSnapshotBlockBytes;
  struct Row {
    const char* what;
    std::size_t at;  // in the file
  };
  const std::vector<Row> rows = {
      {"the digest", kSnapshotStampOffset - 1},
      {"the first block", kStreamedHeadBytes + 10},
      {"the last byte of the first piece", kStreamedHeadBytes + kPiece - 1},
      {"the first byte of the second piece", kStreamedHeadBytes + kPiece},
      {"a block inside the third piece", kStreamedHeadBytes + 2 * kPiece + kSnapshotBlockBytes + 3},
      {"the short last block", kStreamedHeadBytes + last_block + 1},
      {"the last byte", good.size() - 1},
  };
  for (const bool copied : kReadsCopied) {
    SCOPED_TRACE(read_mode(copied));
    std::optional<CopiedReads> reads;
    if (copied) reads.emplace();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      fs::remove_all(root_ / ".tessarin");
      put_as_written(snapshot_path(root_), good,
                     [&](std::string& bytes) { bytes[row.at] = static_cast<char>(bytes[row.at] ^ 0x10); });
      const std::string bad = read_all(snapshot_path(root_));
      EXPECT_FALSE(load_index_snapshot(root_));
      Quarantined q = only_quarantined(root_);
      EXPECT_EQ(q.meta["detail"], std::string(kChecksumText));
      EXPECT_EQ(q.bin, bad);
    }
    fs::remove_all(root_ / ".tessarin");
    put_as_written(snapshot_path(root_), good);
    auto loaded = load_index_snapshot(root_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->files.size(), 10u);
  }
}

// A load drops the snapshot's bytes as its decode leaves them behind; a
// file that fails after that (in its last section, here) still goes to
// quarantine whole, read again from the file it was read from.
TEST_F(Project, AFileRefusedAfterItsBytesWereDroppedIsQuarantinedWhole) {
  std::mt19937 rng(7);
  const std::string good = encode_index_snapshot(testing_support::large_files(40, std::size_t{1} << 20, rng));
  std::string body = good.substr(kStreamedHeadBytes);
  ASSERT_EQ(body.substr(body.size() - 2), bytes_of({0x00, 0x00}));  // no trigram index, no reference maps
  body.back() = 0x01;  // reference maps that end before they begin
  const std::string bad = testing_support::sealed_current(body);
  for (const bool copied : kReadsCopied) {
    SCOPED_TRACE(read_mode(copied));
    std::optional<CopiedReads> reads;
    if (copied) reads.emplace();
    fs::remove_all(root_ / ".tessarin");
    put_as_written(snapshot_path(root_), bad);
    const std::string planted = read_all(snapshot_path(root_));
    EXPECT_TRUE(without_stamp(planted) == bad);
    EXPECT_FALSE(load_index_snapshot(root_));
    EXPECT_FALSE(fs::exists(snapshot_path(root_)));
    Quarantined q = only_quarantined(root_);
    EXPECT_TRUE(q.bin == planted);
    EXPECT_EQ(q.meta["reason"], "deserialize-error");
    EXPECT_EQ(q.meta["detail"], std::string(kEndOfBufferText));
    EXPECT_EQ(q.meta["sha256"], hash::sha256_hex(planted));
  }
}

// Whether a lease this process holds is breaking: a writer waits on it.
bool lease_breaking() {
  std::istringstream locks(read_all("/proc/locks"));
  const std::string pid = std::to_string(::getpid());
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    // "1: LEASE  BREAKING  UNLCK 1234 fe:00:5 0 EOF"
    if (w.size() > 4 && w[1] == "LEASE" && w[2] == "BREAKING" && w[4] == pid) return true;
  }
  return false;
}

// A mapped file is held still while it is read: a writer that opens it to
// cut it or write over it, or cuts it by its path, waits until the load is
// done with the bytes, so the load gives the records it began on (a cut
// mapping would end the process on its next read) and the change then
// lands whole. A replace by rename leaves the mapped file to the load. A
// file someone holds open for writing is read through a copy.
TEST_F(Project, AFileChangedWhileMappedWaitsForTheLoad) {
  const fs::path path = snapshot_path(root_);
  ASSERT_TRUE(write_index_snapshot(files(), root_).ok());
  const std::string good = read_all(path);
  bool mapped = false;
  set_snapshot_mapped_hook_for_testing([&] { mapped = true; });
  ASSERT_TRUE(load_index_snapshot(root_));
  set_snapshot_mapped_hook_for_testing({});
  if (!mapped) GTEST_SKIP() << "no read lease can be had on this file system";

  std::string written_over = good;
  written_over.replace(good.size() / 2, 4, "\xff\xff\xff\xff");
  const std::string other = good.substr(0, good.size() / 2);
  struct Row {
    const char* what;
    std::function<void()> change;
    bool waits;
    std::string after;
  };
  const std::vector<Row> rows = {
      {"cut through an open for writing", [&] { std::ofstream(path, std::ios::binary | std::ios::trunc) << "x"; },
       true, "x"},
      {"cut by its path", [&] { EXPECT_EQ(::truncate(path.c_str(), 10), 0); }, true, good.substr(0, 10)},
      {"written over in place",
       [&] {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::pwrite(fd, "\xff\xff\xff\xff", 4, static_cast<off_t>(good.size() / 2)), 4);
         ::close(fd);
       },
       true, written_over},
      {"replaced by a rename",
       [&] {
         put(root_ / "other.bin", other);
         fs::rename(root_ / "other.bin", path);
       },
       false, other},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(root_ / ".tessarin");
    put_as_written(path, good);
    std::thread writer;
    bool waited = false;
    set_snapshot_mapped_hook_for_testing([&] {
      if (!row.waits) return row.change();
      writer = std::thread(row.change);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!lease_breaking() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      waited = lease_breaking();
    });
    auto loaded = load_index_snapshot(root_);
    set_snapshot_mapped_hook_for_testing({});
    if (writer.joinable()) writer.join();
    EXPECT_EQ(waited, row.waits);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->files.size(), files().size());
    for (const auto& [key, file] : loaded->files) expect_same_file(file, **files().find(key));
    EXPECT_EQ(without_stamp(read_all(path)), without_stamp(row.after));
    EXPECT_TRUE(quarantined(root_).empty());
  }

  // Held open for writing: no lease, so the load reads a copy.
  fs::remove_all(root_ / ".tessarin");
  put_as_written(path, good);
  std::ofstream holder(path, std::ios::binary | std::ios::app);
  mapped = false;
  set_snapshot_mapped_hook_for_testing([&] { mapped = true; });
  auto loaded = load_index_snapshot(root_);
  set_snapshot_mapped_hook_for_testing({});
  EXPECT_FALSE(mapped);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->files.size(), files().size());
}

// The decoder's range checks never refuse what indexing really produces:
// a file of every language, ends without a line break and a trailing
// heading included, goes through a write and a load.
TEST(SnapshotFiles, RealRecordsOfEveryLanguagePassTheChecks) {
  testkit::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.rs", "mod m {\n  pub struct S { x: u32 }\n  impl S { fn f(&self) -> u32 { self.x } }\n}"},
      {"b.py", "class A:\n    def f(self):\n        return g()\n\ndef g():\n    pass"},
      {"c.js", "export class C { m() { return h(); } }\nfunction h() { return 1 }"},
      {"d.ts", "namespace N { export interface I { a: number } export function f(): I { return {a: 1}; } }"},
      {"e.go", "package p\n\ntype T struct{ A int }\n\nfunc (t T) M() int { return t.A }"},
      {"f.java", "class A {\n  class B { void m() { n(); } }\n  void n() {}\n}"},
      {"g.c", "struct s { int a; };\nint f(void) { return g(); }\nint g(void) { return 0; }"},
      {"h.cpp", "namespace n {\nclass K {\n public:\n  int m() { return 1; }\n};\n}  // namespace n"},
      {"i.cs", "namespace N { class C { void M() { O(); } void O() {} } }"},
      {"j.rb", "module M\n  class C\n    def m\n      n\n    end\n  end\nend"},
      {"k.php", "<?php\nclass C { function m() { return f(); } }\nfunction f() { return 1; }"},
      {"l.swift", "struct S {\n  func m() -> Int { return 1 }\n}"},
      {"m.kt", "class C {\n  fun m(): Int = 1\n}"},
      {"n.dart", "class C {\n  int m() => 1;\n}"},
      {"o.pl", "package P;\nsub m { return 1; }\n1;"},
      {"p.ex", "defmodule M do\n  def f, do: 1\nend"},
      {"q.json", "{\"a\": {\"b\": [1, {\"c\": [[[2]]]}]}}"},
      {"r.toml", "[a]\nb = 1\n[a.c]\nd = [1, 2]"},
      {"s.yaml", "a:\n  b:\n    - c: 1\n    - - - d"},
      {"t.md", "# Title\n\ntext\n\n## Part\n\nmore\n\n### Last"},
      {"u.env", "A=1\nB=2"},
      {"v.html", "<html><body><div id=\"x\"><p>t</p></div></body></html>"},
      {"w.css", "a { color: red; }\n@media (x) { b { c: d } }"},
      {"x.scss", "a { b { c: d; } }"},
  };
  for (const auto& [name, content] : files) dir.write(name, content);
  const fs::path root = fs::canonical(dir.path());
  auto loaded = load_project(root);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const FileMap map = load_live_index(**loaded)->files;
  ASSERT_EQ(map.size(), files.size());
  std::size_t symbols = 0;
  map.for_each([&](const std::string&, const std::shared_ptr<const IndexedFile>& f) { symbols += f->symbols.size(); });
  EXPECT_GT(symbols, files.size());
  auto decoded = decode_index_snapshot(encode_index_snapshot(map));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->files.size(), files.size());
}

// Restored projects leave no name grams behind once every one is closed,
// one that defines no name among them (comments only): the trees it shares
// with no one pin no posting.
TEST(SnapshotFiles, RestoredProjectsLeaveNoNameGramsBehind) {
  if (const std::string held = live_index::search::testing_support::name_grams_held_elsewhere(); !held.empty())
    GTEST_SKIP() << held;
  const std::vector<std::vector<std::pair<std::string, std::string>>> projects = {
      {{"src/lib.rs", "pub fn qzrestored_alpha() {}\nfn qzrestored_beta() {}\n"}},
      {{"a.rs", "// nothing defined here\n"}, {"b.py", "# nor here\n"}},
  };
  std::vector<testkit::TempDir> dirs(projects.size());
  std::vector<RestoredIndex> restored;
  for (std::size_t p = 0; p < projects.size(); ++p) {
    for (const auto& [name, content] : projects[p]) dirs[p].write(name, content);
    const fs::path root = fs::canonical(dirs[p].path());
    std::string bytes;
    {
      auto loaded = load_project(root);
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      bytes = encode_index_snapshot(load_live_index(**loaded)->files);
    }
    auto decoded = decode_index_snapshot(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    restored.push_back(restore_live_index(std::move(*decoded), root));
    EXPECT_EQ(restored.back().set_aside, 0u);
  }
  ASSERT_EQ(restored.front().index.definitions_by_name.size(), 2u);
  ASSERT_EQ(restored.back().index.definitions_by_name.size(), 0u);
  ASSERT_GT(live_index::search::name_grams_bytes(), 0u);
  restored.clear();
  live_index::search::release_name_grams_of_gone_versions();
  EXPECT_EQ(live_index::search::name_grams_bytes(), 0u);
}

// A restore with its stored maps makes the name grams of its definitions
// on its own (none are left from the load once its version is gone):
// every substring search on it answers as the plain scan does, names
// defined in several files and in one alike, and grows no posting.
TEST(SnapshotFiles, ARestoresOwnNameGramsFindEveryName) {
  if (const std::string held = live_index::search::testing_support::name_grams_held_elsewhere(); !held.empty())
    GTEST_SKIP() << held;
  testkit::TempDir dir;
  for (int i = 0; i < 40; ++i)
    dir.write(fmt::format("src/m{}/f{}.rs", i % 3, i),
              fmt::format("pub fn qzahead_{0}() {{}}\nfn qzahead_shared() {{}}\npub struct QzAheadType{1};\n", i, i % 5));
  dir.write("src/App.java", "class QzAheadApp { void qzaheadRun() {} }\n");
  std::string bytes;
  {
    auto loaded = load_project(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    const auto version = load_live_index(**loaded);
    const IndexRefMaps maps = ref_maps_of(*version);
    bytes = encode_index_snapshot(version->files, kSnapshotVersion, &version->trigrams, &maps);
  }
  live_index::search::release_name_grams_of_gone_versions();
  ASSERT_EQ(live_index::search::name_grams_bytes(), 0u);
  auto decoded = decode_index_snapshot(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  ASSERT_TRUE(decoded->ref_maps.has_value());
  RestoredIndex restored = restore_live_index(std::move(*decoded), dir.path());
  ASSERT_EQ(restored.set_aside, 0u);
  const std::size_t grams = live_index::search::name_grams_bytes();
  ASSERT_GT(grams, 0u);
  const struct {
    std::string_view query;
    std::size_t hits;  // shown and hidden
  } cases[] = {{"qzahead", 122}, {"qzahead_shared", 40}, {"qzahead_3", 11}, {"aheadtype", 40}, {"aheadrun", 1},
               {"qzaheadapp", 1}, {"qzahead_nothing", 0}};
  for (const auto& c : cases) {
    live_index::search::SymbolSearchOptions options;
    options.limit = 100;
    const auto fast = live_index::search::run_symbol_search(restored.index, c.query, std::nullopt, options);
    const auto plain = live_index::search::run_symbol_search(restored.index, c.query, std::nullopt, options,
                                                             {.parallel = false, .by_name_grams = false});
    EXPECT_EQ(fast.hits, plain.hits) << c.query;
    EXPECT_EQ(fast.hidden, plain.hidden) << c.query;
    EXPECT_EQ(fast.hits.size() + fast.hidden, c.hits) << c.query;
  }
  EXPECT_EQ(live_index::search::name_grams_bytes(), grams);
}

TEST(SnapshotFiles, ResetRemovesWhatExists) {
  testkit::TempDir dir;
  const fs::path root = dir.path();
  put(snapshot_tmp_path(root), "x");
  auto r = remove_index_snapshot_files(root);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->removed, (std::vector<fs::path>{snapshot_tmp_path(root)}));
  EXPECT_EQ(r->missing, (std::vector<fs::path>{snapshot_path(root)}));
  EXPECT_FALSE(fs::exists(snapshot_tmp_path(root)));
  fs::create_directories(snapshot_path(root) / "inside");
  auto failed = remove_index_snapshot_files(root);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("removing snapshot reset target " + snapshot_path(root).string() + ": ", 0),
            0u);
}

// The removal never follows a link: a linked `.tessarin` (a cloned
// repository can carry one) is an error and the files it points at stay.
TEST(SnapshotFiles, ResetRefusesALinkedDataFolder) {
  testkit::TempDir project, outside;
  put(outside.path() / "index.bin", "theirs");
  put(outside.path() / "index.bin.tmp", "theirs");
  fs::create_symlink(outside.path(), project.path() / ".tessarin");
  auto r = remove_index_snapshot_files(project.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "removing snapshot reset target " + snapshot_path(project.path()).string() + ": " +
                                     std::error_code(ELOOP, std::generic_category()).message());
  EXPECT_TRUE(fs::exists(outside.path() / "index.bin"));
  EXPECT_TRUE(fs::exists(outside.path() / "index.bin.tmp"));
}

// A writer killed mid-write leaves its own temporary: the next write and a
// reset remove it, but never one of a writer that still runs.
TEST_F(Project, TemporariesOfKilledWritersAreRemoved) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) std::_Exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = fmt::format("index.bin.tmp.{}.3", gone);
  const std::string live = fmt::format("index.bin.tmp.{}.0", ::getppid());
  for (const auto& name : {dead, live}) put(root_ / ".tessarin" / name, "x");
  put(root_ / ".tessarin/coupling.db", "y");
  ASSERT_TRUE(write_index_snapshot(files(), root_).ok());
  EXPECT_EQ(temporaries(root_), std::vector<std::string>{live});

  put(root_ / ".tessarin" / dead, "x");
  ASSERT_TRUE(remove_index_snapshot_files(root_).ok());
  EXPECT_EQ(temporaries(root_), std::vector<std::string>{live});
  EXPECT_TRUE(fs::exists(root_ / ".tessarin/coupling.db"));
}

TEST(SnapshotFiles, CheckpointInterval) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<long>>> rows = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},      {"0", std::nullopt},     {"OFF", std::nullopt},
      {"False", std::nullopt},      {"disabled", std::nullopt}, {"-5", std::nullopt},  {"1e3", std::nullopt},
      {"+", std::nullopt},          {"-", std::nullopt},     {"12abc", std::nullopt},
      {"123456789012345678901", std::nullopt},
      {"5", 30},                    {" 120 ", 120},          {"+60", 60},             {"7200", 3600},
      {"10", 30},                   {"\t45\n", 45},
  };
  for (const auto& [value, secs] : rows) {
    SCOPED_TRACE(value.value_or("<unset>"));
    auto r = parse_checkpoint_interval(value);
    if (!secs) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->count(), *secs);
    }
  }
}

TEST(SnapshotFiles, DigestsInByteOrder) {
  FileMap files;
  for (std::string p : {"b", "a/b", "a", "B", "a.b"}) {
    IndexedFile f;
    f.content_hash = "h" + p;
    f.size = p.size();
    files.set(p, std::make_shared<const IndexedFile>(std::move(f)));
  }
  std::vector<std::string> order;
  for (const auto& d : list_indexed_file_digests(files)) {
    order.push_back(d.path);
    EXPECT_EQ(d.content_hash, "h" + d.path);
    EXPECT_EQ(d.size_bytes, d.path.size());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "a.b", "a/b", "b"}));
  EXPECT_TRUE(list_indexed_file_digests(FileMap{}).empty());
}

}  // namespace
}  // namespace tessarin::live_index::persist
