// Faults of the index store that once slipped through: each row sets up the
// situation that showed one and checks the sound behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "hash/sha256.h"
#include "live_index/build/load.h"
#include "live_index/version/shared_index.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {

namespace fs = std::filesystem;

struct EnvGuard {
  std::string name;
  EnvGuard(std::string n, const char* v) : name(std::move(n)) { setenv(name.c_str(), v, 1); }
  ~EnvGuard() { unsetenv(name.c_str()); }
};

// Undoes a test seam however the row ends.
struct Restore {
  std::function<void()> undo;
  ~Restore() { undo(); }
};

IndexedFile c_file(const std::string& path, std::string content, std::size_t symbols = 0) {
  FileIndexResult r;
  r.relative_path = path;
  r.content_hash = hash::sha256_hex(content);
  r.size = content.size();
  r.parse_status = ParseStatus::parsed();
  r.language = parsing::LanguageId::C;
  r.path_tags = discovery::classify_path_tags(path);
  for (std::size_t i = 0; i < symbols; ++i) {
    parsing::SymbolRecord s;
    s.name = path + "#" + std::to_string(i);
    s.kind = parsing::SymbolKind::Function;
    r.symbols.push_back(s);
  }
  return build_indexed_file(std::move(r), std::move(content));
}

std::vector<std::string> paths_named(const LiveIndex& idx, const std::string& name) {
  std::vector<std::string> out;
  if (const PathList* list = idx.paths_by_file_name.find(name)) {
    list->for_each([&](std::string_view p) { out.emplace_back(p); });
  }
  return out;
}

std::vector<std::string> referencing_paths(const LiveIndex& idx, const std::string& name) {
  std::vector<std::string> out;
  if (const RefList* refs = idx.references_by_name.find(name)) {
    refs->for_each([&](const RefEntry& e) { out.emplace_back(e.path); });
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool has_trigram_file(const LiveIndex& idx, Trigram t, const std::string& path) {
  const auto id = idx.trigrams.id_of(path);
  if (!id) return false;
  const auto ids = idx.trigrams.posting_list(t);
  return std::find(ids.begin(), ids.end(), *id) != ids.end();
}

// A rebuild's name lists and reference lists view the path atoms: reading
// them, and removing a file (which compares views), after the rebuild.
void rebuild_keeps_the_atoms_its_lists_view() {
  testkit::TempDir dir;
  dir.write("src/util.c", "int helper(void) { return 1; }\n");
  dir.write("src/main.c", "int helper(void);\nint main(void) { return helper(); }\n");
  dir.write("lib/util.c", "int other(void) { return helper(); }\n");
  auto shared = new_shared_index(new_empty_live_index());
  for (int round = 0; round < 2; ++round) {  // over the placeholder, then over a built version
    ASSERT_TRUE(build_reload_data(*shared, dir.path()).ok());
    const auto idx = load_live_index(*shared);
    EXPECT_EQ(paths_named(*idx, "util.c"), (std::vector<std::string>{"lib/util.c", "src/util.c"}));
    ASSERT_NE(idx->paths_by_dir_component.find("src"), nullptr);
    EXPECT_EQ(idx->paths_by_dir_component.find("src")->size(), 2u);
    EXPECT_EQ(referencing_paths(*idx, "helper"), (std::vector<std::string>{"lib/util.c", "src/main.c"}));
  }
  remove_indexed_file(*shared, "src/util.c");
  remove_indexed_file(*shared, "src/main.c");
  const auto after = load_live_index(*shared);
  EXPECT_EQ(paths_named(*after, "util.c"), (std::vector<std::string>{"lib/util.c"}));
  EXPECT_EQ(after->paths_by_dir_component.find("src"), nullptr);
  EXPECT_EQ(referencing_paths(*after, "helper"), (std::vector<std::string>{"lib/util.c"}));
}

// Single-file changes published while a rebuild reads the disk are newer
// than its reading of those files: they survive its publication.
void rebuild_keeps_changes_that_land_while_it_runs() {
  testkit::TempDir dir;
  const fs::path aaa = dir.write("aaa.c", "int old_bytes;\n");
  const fs::path bbb = dir.write("bbb.c", "int bbb;\n");
  dir.write("ccc.c", "int ccc;\n");
  auto shared = new_shared_index(new_empty_live_index());
  ASSERT_TRUE(build_reload_data(*shared, dir.path()).ok());
  const std::uint64_t gen = shared->project_generation.load();
  fs::path ddd;
  set_rebuild_publish_hook_for_testing([&] {
    // The rebuild has read every file; now they change and the watcher
    // applies the changes against the generation it saw.
    dir.write("aaa.c", "int new_bytes;\n");
    EXPECT_EQ(apply_indexed_file_update(shared, "aaa.c", aaa, parsing::LanguageId::C, gen).kind,
              WatcherUpdateKind::Reindexed);
    fs::remove(bbb);
    EXPECT_TRUE(apply_watcher_removal(*shared, "bbb.c", gen));
    ddd = dir.write("ddd.c", "int ddd_added;\n");
    EXPECT_EQ(apply_indexed_file_update(shared, "ddd.c", ddd, parsing::LanguageId::C, gen).kind,
              WatcherUpdateKind::Reindexed);
  });
  Restore restore{[] { set_rebuild_publish_hook_for_testing(nullptr); }};
  ASSERT_TRUE(build_reload_data(*shared, dir.path()).ok());
  EXPECT_EQ(shared->stale_rejections.load(), 0u);  // all three were accepted
  EXPECT_EQ(shared->project_generation.load(), gen + 1);
  const auto idx = load_live_index(*shared);
  ASSERT_NE(idx->file("aaa.c"), nullptr);
  EXPECT_EQ(idx->file("aaa.c")->content, "int new_bytes;\n");
  EXPECT_TRUE(has_trigram_file(*idx, Trigram{'n', 'e', 'w'}, "aaa.c"));
  EXPECT_FALSE(has_trigram_file(*idx, Trigram{'o', 'l', 'd'}, "aaa.c"));
  EXPECT_EQ(idx->file("bbb.c"), nullptr);
  EXPECT_TRUE(paths_named(*idx, "bbb.c").empty());
  ASSERT_NE(idx->file("ddd.c"), nullptr);
  EXPECT_EQ(paths_named(*idx, "ddd.c"), (std::vector<std::string>{"ddd.c"}));
  EXPECT_EQ(idx->file("ccc.c")->content, "int ccc;\n");
  EXPECT_EQ(load_file_entries(*shared)->file_count, 3u);
}

// The same race unstaged: a watcher keeps rewriting one file of a larger
// project while a rebuild runs. The final index never holds bytes older than
// the last change it accepted.
void rebuild_under_a_busy_watcher() {
  testkit::TempDir dir;
  const fs::path aaa = dir.write("aaa.c", "int v0;\n");
  auto shared = new_shared_index(new_empty_live_index());
  for (int i = 0; i < 1500; ++i) dir.write("m/f" + std::to_string(i) + ".c", "int f" + std::to_string(i) + ";\n");
  const std::uint64_t before = shared->project_generation.load();
  std::atomic<bool> rebuilt{false};
  std::thread rebuild([&] {
    EXPECT_TRUE(build_reload_data(*shared, dir.path()).ok());
    rebuilt = true;
  });
  int last_accepted = 0;
  for (int v = 1; v < 100000; ++v) {
    // Whole files only: written aside, then renamed over.
    fs::rename(dir.write("aaa.c.tmp", "int v" + std::to_string(v) + ";\n"), aaa);
    const std::uint64_t rejected = shared->stale_rejections.load();
    apply_indexed_file_update(shared, "aaa.c", aaa, parsing::LanguageId::C, before);
    if (shared->stale_rejections.load() != rejected) break;
    last_accepted = v;
    if (rebuilt) break;
  }
  rebuild.join();
  const std::string& final_bytes = load_live_index(*shared)->file("aaa.c")->content;
  int final_version = 0;
  ASSERT_EQ(std::sscanf(final_bytes.c_str(), "int v%d;", &final_version), 1) << final_bytes;
  EXPECT_GE(final_version, last_accepted);
}

// A fold thread that cannot start, or that fails: the change is kept, the
// delta stays bounded, and later changes fold again.
void fold_survives_threads_that_fail() {
  const std::size_t saved = trigram_fold_bound();
  Restore restore{[saved] {
    set_fold_seams_for_testing({});
    set_trigram_fold_bound(saved);
  }};
  set_trigram_fold_bound(2);
  LiveIndex base = new_empty_live_index();
  base.files.set("a.c", std::make_shared<const IndexedFile>(c_file("a.c", "alpha")));
  assemble_derived_maps(base);
  base.is_empty = false;
  auto shared = new_shared_index(std::move(base));

  set_fold_seams_for_testing({[](std::function<void()>) {
                                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                              },
                              nullptr});
  for (int i = 0; i < 12; ++i) replace_indexed_file(*shared, "n" + std::to_string(i) + ".c", c_file("x", "gamma"));
  auto idx = load_live_index(*shared);
  ASSERT_EQ(idx->files.size(), 13u);  // no change was dropped
  ASSERT_LE(idx->trigrams.delta_size(), 3u);
  EXPECT_EQ(idx->trigrams.posting_list(Trigram{'g', 'a', 'm'}).size(), 12u);
  idx->trigrams.wait_for_background_fold();  // none is pending

  // The thread starts but its base build throws.
  std::atomic<int> failures{0};
  set_fold_seams_for_testing({nullptr, [&] {
                                ++failures;
                                throw std::bad_alloc();
                              }});
  for (int i = 0; i < 3; ++i) replace_indexed_file(*shared, "m" + std::to_string(i) + ".c", c_file("x", "delta"));
  load_live_index(*shared)->trigrams.wait_for_background_fold();
  EXPECT_GE(failures.load(), 1);

  // Healthy threads again: the failed fold is dropped and new ones install.
  set_fold_seams_for_testing({});
  for (int i = 0; i < 7; ++i) {
    replace_indexed_file(*shared, "k" + std::to_string(i) + ".c", c_file("x", "omega"));
    load_live_index(*shared)->trigrams.wait_for_background_fold();
  }
  idx = load_live_index(*shared);
  EXPECT_EQ(idx->files.size(), 23u);
  EXPECT_LE(idx->trigrams.delta_size(), 3u);
  ASSERT_TRUE(idx->trigrams.base);
  EXPECT_TRUE(std::binary_search(idx->trigrams.base->keys.begin(), idx->trigrams.base->keys.end(),
                                 pack_trigram(Trigram{'o', 'm', 'e'})));
  EXPECT_EQ(idx->trigrams.posting_list(Trigram{'d', 'e', 'l'}).size(), 3u);
  EXPECT_EQ(idx->trigrams.posting_list(Trigram{'o', 'm', 'e'}).size(), 7u);
}

// Pre-edit lists go with their file: a removal or a rebuild drops them.
void pre_edit_symbols_are_dropped() {
  testkit::TempDir dir;
  dir.write("keep.c", "int keep;\n");
  auto shared = new_shared_index(new_empty_live_index());
  for (const char* path : {"a.c", "b.c"}) {
    replace_indexed_file(*shared, path, c_file(path, "v1", 2));
    replace_indexed_file(*shared, path, c_file(path, "v2", 1));
  }
  auto table_size = [&] {
    std::lock_guard lock(shared->pre_edit_symbols_lock);
    return shared->pre_edit_symbols.size();
  };
  ASSERT_EQ(table_size(), 2u);
  remove_indexed_file(*shared, "a.c");
  EXPECT_FALSE(shared->take_pre_edit_symbols("a.c"));
  EXPECT_EQ(table_size(), 1u);
  ASSERT_TRUE(build_reload_data(*shared, dir.path()).ok());
  EXPECT_EQ(table_size(), 0u);
}

// An mtime touch moves the summaries to the new version (same generation,
// same built view), so they no longer hold the version it replaced.
void mtime_touch_lets_the_old_version_go() {
  LiveIndex base = new_empty_live_index();
  base.files.set("a.c", std::make_shared<const IndexedFile>(c_file("a.c", "int a;", 1)));
  assemble_derived_maps(base);
  base.is_empty = false;
  auto shared = new_shared_index(std::move(base));
  for (bool built_before : {true, false}) {
    std::shared_ptr<const IndexStatusView> view;
    if (built_before) view = load_index_status_view(*shared);
    std::weak_ptr<const LiveIndex> old = load_live_index(*shared);
    const std::uint64_t mtime = built_before ? 100 : 200;
    apply_mtime_touch(*shared, "a.c", mtime, 0);
    EXPECT_TRUE(old.expired()) << "built_before=" << built_before;
    EXPECT_EQ(load_live_index(*shared)->file("a.c")->mtime, mtime);
    if (built_before) EXPECT_EQ(load_index_status_view(*shared), view);
    EXPECT_EQ(load_index_status_view(*shared)->generation, 0u);
    EXPECT_EQ(load_file_entries(*shared)->total_symbols, 1u);
  }
  EXPECT_EQ(shared->next_generation.load(), 1u);
}

// The project load holds a large file's share of the in-flight budget from
// its read until its parse is done: with room for one large file, no two
// are in flight at once.
void load_budget_bounds_files_in_flight() {
  testkit::TempDir dir;
  std::string big;
  while (big.size() < 270000) big += "int value_" + std::to_string(big.size()) + " = 1;\n";
  constexpr int kLarge = 6;
  for (int i = 0; i < kLarge; ++i) dir.write("big" + std::to_string(i) + ".c", big);
  dir.write("small.c", "int small;\n");
  EnvGuard capacity("TESSARIN_MAX_INFLIGHT_BYTES", "300000");
  std::mutex mu;
  int in_flight = 0, peak = 0, done = 0;
  set_load_probe_for_testing([&](LoadStep step, const std::string& path) {
    if (path.rfind("big", 0) != 0) return;
    std::lock_guard lock(mu);
    if (step == LoadStep::Read) {
      peak = std::max(peak, ++in_flight);
    } else {
      --in_flight;
      ++done;
    }
  });
  Restore restore{[] { set_load_probe_for_testing(nullptr); }};
  auto shared = load_project(dir.path());
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(done, kLarge);
  EXPECT_EQ(peak, 1);
  EXPECT_EQ(load_live_index(**shared)->files.size(), static_cast<std::size_t>(kLarge + 1));
  EXPECT_EQ(load_live_index(**shared)->file("big0.c")->content, big);
}

struct FaultCase {
  const char* name;
  void (*run)();
};

class IndexStoreFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(IndexStoreFaults, Mended) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(
    Rows, IndexStoreFaults,
    testing::Values(FaultCase{"RebuildKeepsTheAtomsItsListsView", rebuild_keeps_the_atoms_its_lists_view},
                    FaultCase{"RebuildKeepsChangesThatLandWhileItRuns", rebuild_keeps_changes_that_land_while_it_runs},
                    FaultCase{"RebuildUnderABusyWatcher", rebuild_under_a_busy_watcher},
                    FaultCase{"FoldSurvivesThreadsThatFail", fold_survives_threads_that_fail},
                    FaultCase{"PreEditSymbolsAreDropped", pre_edit_symbols_are_dropped},
                    FaultCase{"MtimeTouchLetsTheOldVersionGo", mtime_touch_lets_the_old_version_go},
                    FaultCase{"LoadBudgetBoundsFilesInFlight", load_budget_bounds_files_in_flight}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessarin::live_index
