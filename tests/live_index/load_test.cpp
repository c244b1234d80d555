#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "live_index/build/file_indexing.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/build/load.h"
#include "live_index/version/shared_index.h"
#include "platform/memory.h"
#include "support/support.h"

using namespace tessarin;
using namespace tessarin::live_index;
namespace fs = std::filesystem;

namespace {
struct EnvGuard {
  std::string name;
  EnvGuard(std::string n, const char* v) : name(std::move(n)) { setenv(name.c_str(), v, 1); }
  ~EnvGuard() { unsetenv(name.c_str()); }
};

void small_project(const testkit::TempDir& dir) {
  dir.write("src/lib.rs", "pub fn alpha() {}\npub struct Beta;\n");
  dir.write("src/main.py", "def gamma():\n    return 1\n");
  dir.write("notes.txt", "plain text, no language\n");
  dir.write("Cargo.toml", "[package]\nname = \"x\"\n");
  dir.write("target/debug/gen.rs", "fn skipped() {}\n");
}
}  // namespace

TEST(ProjectLoad, LoadsParsesAndListsSkippedFiles) {
  testkit::TempDir dir;
  small_project(dir);
  auto shared = load_project(dir.path());
  ASSERT_TRUE(shared.ok()) << shared.error().message();
  auto index = load_live_index(**shared);
  EXPECT_FALSE(index->is_empty);
  EXPECT_EQ(index->load_source, IndexLoadSource::FreshLoad);
  EXPECT_EQ(index->root, fs::canonical(dir.path()));
  ASSERT_NE(index->file("src/lib.rs"), nullptr);
  ASSERT_NE(index->file("src/main.py"), nullptr);
  EXPECT_NE(index->file("Cargo.toml"), nullptr);
  EXPECT_EQ(index->file("target/debug/gen.rs"), nullptr);  // build output
  EXPECT_EQ(index->file("notes.txt"), nullptr);
  ASSERT_EQ(index->skipped_files->size(), 1u);  // readable, but no language
  EXPECT_EQ((*index->skipped_files)[0].relative_path, "notes.txt");
  EXPECT_EQ((*index->skipped_files)[0].extension, "txt");
  EXPECT_EQ((*index->skipped_files)[0].admission.tier, discovery::AdmissionTier::Indexed);
  EXPECT_GE(index->file("src/lib.rs")->symbols.size(), 2u);
  EXPECT_GT(index->file("src/lib.rs")->mtime, 0u);
  EXPECT_EQ(load_index_status_view(**shared)->state, IndexState::Ready);
}

TEST(ProjectLoad, TreeLimitsFailTheLoad) {
  testkit::TempDir dir;
  for (const char* f : {"a.rs", "b.rs", "c.txt"}) dir.write(f, "0123456789");
  {
    EnvGuard files("TESSARIN_MAX_INDEX_FILES", "2");  // files without a language count too
    auto r = load_project(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("tree too large to index (3 files / 30 bytes exceeds limit of 2 files", 0), 0u)
        << r.error().message();
  }
  {
    EnvGuard bytes("TESSARIN_MAX_INDEX_BYTES", "30");  // equal to the limit is fine
    EXPECT_TRUE(load_project(dir.path()).ok());
  }
  EnvGuard bytes("TESSARIN_MAX_INDEX_BYTES", "29");
  EXPECT_FALSE(load_project(dir.path()).ok());
}

TEST(ProjectLoad, EmptyOrMissingRootGivesAnEmptyIndex) {
  testkit::TempDir dir;
  auto r = load_project(dir.path() / "missing");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(load_live_index(**r)->files.size(), 0u);
}

TEST(Rebuild, PublishesRaisesGenerationAndKeepsOldVersionOnError) {
  testkit::TempDir dir;
  small_project(dir);
  auto shared = new_shared_index(new_empty_live_index());
  EXPECT_EQ(load_index_status_view(*shared)->state, IndexState::Empty);
  ASSERT_TRUE(build_reload_data(*shared, dir.path()).ok());
  auto index = load_live_index(*shared);
  EXPECT_EQ(shared->project_generation.load(), 1u);
  EXPECT_NE(index->file("src/lib.rs"), nullptr);
  EXPECT_EQ(index->file("notes.txt"), nullptr);  // discovery keeps known languages only
  EXPECT_TRUE(index->skipped_files->empty());
  EXPECT_EQ(load_index_status_view(*shared)->state, IndexState::Ready);

  auto missing = build_reload_data(*shared, dir.path() / "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "discovery error: root path does not exist: " + (dir.path() / "gone").string());
  EXPECT_EQ(shared->project_generation.load(), 1u);
  EXPECT_EQ(load_live_index(*shared), index);

  // A project with no files of a known language still reads as ready.
  testkit::TempDir bare;
  bare.write("README", "hi");
  auto other = new_shared_index(new_empty_live_index());
  ASSERT_TRUE(build_reload_data(*other, bare.path()).ok());
  EXPECT_EQ(load_index_status_view(*other)->state, IndexState::Ready);
}

// A request reading the version a rebuild replaces does not free it as it
// answers (the whole index, on that request's time): the rebuild's thread
// holds it until the reader is done and frees it itself.
TEST(Rebuild, TheReplacedVersionIsFreedByTheRebuildNotItsLastReader) {
  testkit::TempDir dir;
  small_project(dir);
  auto shared = new_shared_index(new_empty_live_index());
  ASSERT_TRUE(build_reload_data(*shared, dir.path()).ok());
  std::shared_ptr<const LiveIndex> reading = load_live_index(*shared);
  std::weak_ptr<const LiveIndex> replaced = reading;
  std::atomic<bool> done{false};
  std::thread rebuild([&] {
    EXPECT_TRUE(build_reload_data(*shared, dir.path()).ok());
    done = true;
  });
  // Published while the reader still reads the old version.
  for (int i = 0; i < 2000 && load_live_index(*shared) == reading; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(load_live_index(*shared), reading);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());          // it waits for the reader
  EXPECT_GE(reading.use_count(), 2);  // and shares the version meanwhile
  reading.reset();                    // not the last share: nothing is freed here
  rebuild.join();
  EXPECT_TRUE(replaced.expired());
}

// Files over 1 MiB beyond what their parse budget (16 MiB at least) takes at
// once: they parse one at a time, the ones that found no room after the
// rest, and every one ends up indexed as it would alone.
TEST(Rebuild, LargeFilesParseWithinTheirBudgetAndAreAllIndexed) {
  testkit::TempDir dir;
  constexpr int kLarge = 4;  // 9 MiB each: two would not fit the budget together
  std::vector<std::string> texts;
  for (int i = 0; i < kLarge; ++i) {
    std::string text = "# Heading " + std::to_string(i) + "\n\n";
    const std::string line = "Plain prose in a paragraph, long enough to matter " + std::to_string(i) + ".\n";
    while (text.size() < (9u << 20)) text += line;
    dir.write("docs/large" + std::to_string(i) + ".md", text);
    texts.push_back(std::move(text));
  }
  small_project(dir);
  std::mutex mu;
  int in_parse = 0, most_in_parse = 0;
  set_load_probe_for_testing([&](LoadStep step, const std::string& path) {
    if (path.rfind("docs/large", 0) != 0) return;
    std::lock_guard lock(mu);
    in_parse += step == LoadStep::Read ? 1 : -1;
    most_in_parse = std::max(most_in_parse, in_parse);
  });
  auto shared = new_shared_index(new_empty_live_index());
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> files_read{0};
  auto r = build_reload_data(*shared, dir.path(), ReloadGuard{&stop, &files_read});
  set_load_probe_for_testing(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(most_in_parse, 1);
  auto index = load_live_index(*shared);
  EXPECT_EQ(files_read.load(), static_cast<std::uint64_t>(index->files.size()) + index->skipped_files->size());
  for (int i = 0; i < kLarge; ++i) {
    const std::string path = "docs/large" + std::to_string(i) + ".md";
    const IndexedFile* f = index->file(path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(f->content, texts[i]);
    FileIndexResult alone = index_file_content(path, texts[i], parsing::LanguageId::Markdown, f->path_tags);
    EXPECT_EQ(f->symbols, alone.symbols) << path;
    ASSERT_FALSE(f->symbols.empty());
    EXPECT_EQ(f->symbols[0].name.view(), "Heading " + std::to_string(i));
  }
  EXPECT_NE(index->file("src/lib.rs"), nullptr);
}

// Both full builds take the largest files first, whatever their path: one
// met last would keep a thread parsing it while the others stood idle. The
// large file's path sorts after every other's. On one thread the order of
// the reads is the order handed out; on many, a thread descheduled between
// taking the large file and reading it let the others read 145 first.
TEST(FullBuilds, TakeTheLargestFilesFirst) {
  IndexingPool one(1, kDefaultStackBytes, "tessarin-order");
  ScopedIndexingPool on_one(one);
  testkit::TempDir dir;
  constexpr int kSmall = 300;
  for (int i = 0; i < kSmall; ++i)
    dir.write("a/f" + std::to_string(i) + ".rs", "pub fn f" + std::to_string(i) + "() {}\n");
  std::string large;
  for (int i = 0; large.size() < (300u << 10); ++i) large += "pub fn large" + std::to_string(i) + "() {}\n";
  dir.write("z/large.rs", large);
  struct Case {
    const char* name;
    std::function<void()> build;
  };
  const std::vector<Case> cases = {
      {"project load", [&] { ASSERT_TRUE(load_project(dir.path()).ok()); }},
      {"rebuild",
       [&] {
         auto shared = new_shared_index(new_empty_live_index());
         ASSERT_TRUE(build_reload_data(*shared, dir.path()).ok());
         EXPECT_NE(load_live_index(*shared)->file("z/large.rs"), nullptr);
       }},
  };
  for (const Case& c : cases) {
    std::mutex mu;
    std::vector<std::string> reads;
    set_load_probe_for_testing([&](LoadStep step, const std::string& path) {
      std::lock_guard lock(mu);
      if (step == LoadStep::Read) reads.push_back(path);
    });
    c.build();
    set_load_probe_for_testing(nullptr);
    ASSERT_EQ(reads.size(), static_cast<std::size_t>(kSmall + 1)) << c.name;
    const auto at = std::find(reads.begin(), reads.end(), "z/large.rs") - reads.begin();
    EXPECT_EQ(at, 0) << c.name << ": the large file was read after " << at << " others";
  }
}

TEST(Rebuild, CircuitBreakerTripsOnFailingFiles) {
  struct Case {
    int bad;
    int good;
    bool tripped;
    std::size_t kept;
  };
  // The bad files sort first. Two of ten stay out of answers but in the
  // index; after ten bad files 10/10 > 20% and the rest is left out.
  for (const Case& c : {Case{2, 8, false, 10}, Case{10, 30, true, 10}}) {
    SCOPED_TRACE(c.bad);
    testkit::TempDir dir;
    // Files whose content cannot be indexed: invalid JSON fails its extractor.
    for (int i = 0; i < c.bad; ++i) dir.write("a" + std::to_string(i) + ".json", "{ not json");
    for (int i = 0; i < c.good; ++i) dir.write("b" + std::to_string(i) + ".json", "{\"k\": 1}");
    auto shared = new_shared_index(new_empty_live_index());
    ASSERT_TRUE(build_reload_data(*shared, dir.path()).ok());
    auto view = load_index_status_view(*shared);
    auto index = load_live_index(*shared);
    EXPECT_EQ(index->circuit_breaker.tripped, c.tripped);
    EXPECT_EQ(view->state, c.tripped ? IndexState::Degraded : IndexState::Ready);
    EXPECT_EQ(index->files.size(), c.kept);
    EXPECT_EQ(view->failed_count, static_cast<std::uint64_t>(c.bad));
  }
}

TEST(LoadText, DurationsAndQuotedPaths) {
  using namespace std::chrono;
  EXPECT_EQ(format_duration(milliseconds(1250)), "1.25s");
  EXPECT_EQ(format_duration(milliseconds(830)), "830ms");
  EXPECT_EQ(format_duration(microseconds(12)), "12\xC2\xB5s");
  EXPECT_EQ(format_duration(nanoseconds(7)), "7ns");
  EXPECT_EQ(format_duration(nanoseconds(0)), "0ns");
  EXPECT_EQ(format_duration(nanoseconds(1000000001)), "1.000000001s");
  EXPECT_EQ(quoted_path("/a/\"b\"\\c"), "\"/a/\\\"b\\\"\\\\c\"");
}

TEST(Rebuild, TheProjectsOwnRepositoryReadsAsReady) {
  // Inside the checkout, its .gitignore keeps build trees and node_modules out.
  auto shared = new_shared_index(new_empty_live_index());
  ASSERT_TRUE(build_reload_data(*shared, testkit::source_dir()).ok());
  auto index = load_live_index(*shared);
  EXPECT_EQ(load_index_status_view(*shared)->state, IndexState::Ready);
  ASSERT_NE(index->file("src/live_index/build/load.cpp"), nullptr);
  EXPECT_FALSE(index->file("src/live_index/build/load.cpp")->symbols.empty());
  index->files.for_each([](const std::string& path, const auto&) {
    EXPECT_NE(path.rfind("node_modules/", 0), 0u) << path;
    EXPECT_NE(path.rfind("build/", 0), 0u) << path;
  });
}

TEST(ProjectLoad, NamesThatDecodeAlikeAreListedAsSkippedNotLost) {
  // Both names read as "\u{FFFD}.rs"; the second in walk order cannot take the path.
  testkit::TempDir dir;
  dir.write("\xfe.rs", "fn first() {}\n");
  dir.write("\xff.rs", "fn second() {}\n");
  dir.write("ok.rs", "fn ok() {}\n");
  auto check = [](const LiveIndex& index) {
    EXPECT_EQ(index.files.size(), 2u);
    ASSERT_NE(index.file("\xEF\xBF\xBD.rs"), nullptr);
    EXPECT_NE(index.file("\xEF\xBF\xBD.rs")->content.find("first"), std::string::npos);
    ASSERT_EQ(index.skipped_files->size(), 1u);
    const SkippedFile& s = (*index.skipped_files)[0];
    EXPECT_EQ(s.relative_path, "\xEF\xBF\xBD.rs");
    EXPECT_EQ(s.extension, "rs");
    EXPECT_EQ(s.size, 15u);
    EXPECT_EQ(s.admission,
              (discovery::FileAdmission{discovery::AdmissionTier::HardSkipped, discovery::AdmissionReason::PathClash}));
  };
  auto loaded = load_project(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  check(*load_live_index(**loaded));
  auto rebuilt = new_shared_index(new_empty_live_index());
  ASSERT_TRUE(build_reload_data(*rebuilt, dir.path()).ok());
  check(*load_live_index(*rebuilt));
}

// Files the walk listed that another program replaces before their read:
// by a link to a file outside the project, by a FIFO, and a folder by a
// link to one outside. The read neither follows a link nor reads the FIFO
// (a writer here feeds any reader that opened it, so one that waited on it
// takes the text instead of hanging), and the rest of the project loads.
TEST(FullBuilds, FilesSwappedAfterTheWalkAreNeitherFollowedNorWaitedOn) {
  IndexingPool one(1, kDefaultStackBytes, "tessarin-swap");
  ScopedIndexingPool on_one(one);
  testkit::TempDir outside;
  const fs::path secret = outside.write("secret.rs", "pub fn outside_secret() {}\n");
  outside.write("b/x.rs", "pub fn outside_folder() {}\n");
  std::string large;
  for (int i = 0; large.size() < (300u << 10); ++i) large += "pub fn large" + std::to_string(i) + "() {}\n";
  struct Case {
    const char* name;
    std::function<std::shared_ptr<const LiveIndex>(const fs::path&)> build;
  };
  const std::vector<Case> cases = {
      {"project load",
       [](const fs::path& root) {
         auto r = load_project(root);
         return r.ok() ? load_live_index(**r) : nullptr;
       }},
      {"rebuild",
       [](const fs::path& root) {
         auto shared = new_shared_index(new_empty_live_index());
         return build_reload_data(*shared, root).ok() ? load_live_index(*shared) : nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    dir.write("z/large.rs", large);  // read first: the largest
    dir.write("a/keep.rs", "pub fn kept() {}\n");
    const fs::path linked = dir.write("a/link.rs", "pub fn inside_link() {}\n");
    const fs::path fifo = dir.write("a/fifo.rs", "pub fn inside_fifo() {}\n");
    dir.write("b/x.rs", "pub fn inside_folder() {}\n");
    std::atomic<bool> swapped{false};
    set_load_probe_for_testing([&](LoadStep step, const std::string& path) {
      if (step != LoadStep::Read || path != "z/large.rs" || swapped.exchange(true)) return;
      fs::remove(linked);
      fs::create_symlink(secret, linked);
      fs::remove(fifo);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
      fs::rename(dir.path() / "b", dir.path() / "b.away");
      fs::create_directory_symlink(outside.path() / "b", dir.path() / "b");
    });
    std::atomic<bool> done{false};
    std::thread writer([&] {
      // A reader gone before the write gives EPIPE here, not the signal.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      const std::string fed = "pub fn from_fifo() {}\n";
      while (!done.load()) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          (void)!::write(fd, fed.data(), fed.size());
          ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto index = c.build(dir.path());
    done = true;
    writer.join();
    set_load_probe_for_testing(nullptr);
    ASSERT_TRUE(swapped.load());
    ASSERT_NE(index, nullptr);
    for (const char* path : {"a/link.rs", "b/x.rs", "a/fifo.rs"}) {
      const IndexedFile* f = index->file(path);
      if (f == nullptr) continue;
      EXPECT_EQ(f->content.find("outside_"), std::string::npos) << path << " was read from outside the project";
      EXPECT_EQ(f->content.find("from_fifo"), std::string::npos) << path << " was read from a FIFO";
    }
    EXPECT_NE(index->file("a/keep.rs"), nullptr);
    EXPECT_NE(index->file("z/large.rs"), nullptr);
  }
}
