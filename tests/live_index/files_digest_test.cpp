/*
 * Checks a digest over the file records of an index that does not depend on the order in which
 * they were set. A digest once computed is kept with the identity of the file map it belongs to;
 * add_file_derived_entries and remove_path_entries move it along, and a map changed in any other
 * way has to be walked again. Most tests change an index and a plain std::map in parallel and
 * compare the kept digest with that of an index built afresh from the map.
 */
#include "live_index/version/files_digest.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "live_index/version/shared_index.h"
#include "live_index/version/store.h"

namespace tessarin::live_index {
namespace {

// The hash is whatever text the caller gives, not computed from the content, so a test can vary it
// apart from the other fields.
IndexedFile record(const std::string& path, const std::string& hash, std::uint64_t size, std::uint64_t mtime,
                   ParseState state = ParseState::Parsed) {
  IndexedFile f;
  f.relative_path = path;
  f.content = hash;
  f.content_hash = hash;
  f.size = size;
  f.mtime = mtime;
  f.parse_status.state = state;
  return f;
}

// The digest of a version made afresh from the same records: nothing kept.
FilesDigest walked(const std::map<std::string, IndexedFile>& model) {
  LiveIndex fresh = new_empty_live_index();
  // Set in the opposite order: the order must not count.
  for (auto it = model.rbegin(); it != model.rend(); ++it)
    fresh.files.set(it->first, std::make_shared<const IndexedFile>(it->second));
  return files_digest(fresh);
}

TEST(FilesDigest, FollowsEveryChangeAsAFreshWalkSeesIt) {
  std::mt19937 rng(99);
  const std::vector<std::string> paths = {"a.rs", "b/c.py", "d.go", "e/f/g.ts", "h.c", "i.java"};
  LiveIndex idx = new_empty_live_index();
  std::map<std::string, IndexedFile> model;
  (void)files_digest(idx);  // kept from the start: every later digest is moved along
  std::vector<std::pair<LiveIndex, std::map<std::string, IndexedFile>>> kept;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const std::string& path = paths[rng() % paths.size()];
    // About one step in four removes a path, which may not be there at the time; that must leave
    // the digest as it was.
    if (rng() % 4 == 0) {
      remove_path_entries(idx, path);
      model.erase(path);
    } else {
      // The few possible values make a path often come back with a record it already had, so
      // replacing like with like is covered too.
      IndexedFile f = record(path, "h" + std::to_string(rng() % 5), rng() % 3, rng() % 3,
                             static_cast<ParseState>(rng() % 3));
      // The model takes its copy first, because the next line moves the record away.
      model[path] = f;
      add_file_derived_entries(idx, path, std::move(f));
    }
    ASSERT_EQ(files_digest(idx), walked(model));
    // Clones are taken at steps 0, 50 and so on up to 350, while the original goes on changing.
    if (step % 50 == 0) kept.emplace_back(clone_live_index(idx), model);
  }
  // Older versions keep their own digest.
  for (auto& [old, old_model] : kept) EXPECT_EQ(files_digest(old), walked(old_model));
  // The kept digest is moved along, not walked again: a planted one shows it.
  add_file_derived_entries(idx, "a.rs", record("a.rs", "old", 2, 2));
  FilesDigest planted;
  planted.sum = {1, 2, 3, 4};
  planted.count = 77;
  // Stored under the identity of the current map, so the index takes the made-up digest for its
  // own.
  idx.files_digest.set(idx.files.identity(), planted);
  // Copied before the entry is replaced, since its share has to be taken out of the planted digest
  // below.
  const IndexedFile before = *idx.file("a.rs");
  const IndexedFile after = record("a.rs", "new", 1, 1);
  add_file_derived_entries(idx, "a.rs", after);
  // The expected value is the planted one, less the old record and plus the new. A fresh walk
  // would start from the real records and lose the planted numbers.
  planted.remove(files_digest_entry("a.rs", before));
  planted.add(files_digest_entry("a.rs", after));
  EXPECT_EQ(files_digest(idx), planted);
}

TEST(FilesDigest, EveryFieldASnapshotHoldsMovesIt) {
  // Each case below, apart from the last two, differs from this record in one respect only, so a
  // failure names the part that the digest ignores.
  const IndexedFile base = record("a.rs", "h1", 10, 100);
  const std::map<std::string, IndexedFile> one = {{"a.rs", base}};
  struct Case {
    const char* what;
    std::map<std::string, IndexedFile> files;
  };
  const std::vector<Case> cases = {
      {"path", {{"b.rs", record("b.rs", "h1", 10, 100)}}},
      {"content hash", {{"a.rs", record("a.rs", "h2", 10, 100)}}},
      {"size", {{"a.rs", record("a.rs", "h1", 11, 100)}}},
      {"time", {{"a.rs", record("a.rs", "h1", 10, 101)}}},
      {"parse state", {{"a.rs", record("a.rs", "h1", 10, 100, ParseState::Partial)}}},
      {"another file", {{"a.rs", base}, {"b.rs", base}}},
      {"no file", {}},
  };
  for (const Case& c : cases) EXPECT_NE(walked(c.files), walked(one)) << c.what;
  // The counterpart to the cases above: two indexes built separately from equal records must
  // agree.
  EXPECT_EQ(walked(one), walked({{"a.rs", base}}));
}

TEST(FilesDigest, AMapChangedBehindItsBackIsWalkedAgain) {
  LiveIndex idx = new_empty_live_index();
  std::map<std::string, IndexedFile> model;
  for (int i = 0; i < 3000; ++i) {  // enough to be walked on the pool
    const std::string path = "f" + std::to_string(i) + ".rs";
    model[path] = record(path, "h" + std::to_string(i), i, i);
    // Writes straight into the map, past the functions that move a kept digest along.
    idx.files.set(path, std::make_shared<const IndexedFile>(model[path]));
  }
  FilesDigest one_by_one;
  // Adding the entries one at a time gives the reference value, which the walk must reach however
  // it divides the work.
  for (const auto& [path, f] : model) one_by_one.add(files_digest_entry(path, f));
  EXPECT_EQ(files_digest(idx), one_by_one);
  // A change that does not move the kept digest leaves it unanswered.
  model["f7.rs"] = record("f7.rs", "other", 1, 1);
  // The digest computed above is still kept at this point but belongs to the map before this
  // write. Answering with it would give the old record of "f7.rs".
  idx.files.set("f7.rs", std::make_shared<const IndexedFile>(model["f7.rs"]));
  EXPECT_EQ(files_digest(idx), walked(model));
  // So does a whole new map installed under the same version.
  LiveIndex other = new_empty_live_index();
  other.files.set("x.rs", std::make_shared<const IndexedFile>(record("x.rs", "x", 1, 1)));
  idx.files = other.files;
  EXPECT_EQ(files_digest(idx), walked({{"x.rs", record("x.rs", "x", 1, 1)}}));
}

TEST(FilesDigest, APublishedTouchMovesTheDigestOfTheNextVersion) {
  LiveIndex base = new_empty_live_index();
  std::map<std::string, IndexedFile> model;
  for (const char* p : {"a.c", "b.c"}) {
    model[p] = record(p, p, 1, 5);
    add_file_derived_entries(base, p, model[p]);
  }
  base.is_empty = false;
  auto shared = new_shared_index(std::move(base));
  (void)files_digest(*load_live_index(*shared));
  // Changes only the time of "b.c", from 5 to 99, and passes the generation that is current at the
  // time of the call.
  apply_mtime_touch(*shared, "b.c", 99, shared->project_generation.load());
  model["b.c"].mtime = 99;
  // The version is loaded again, because the one loaded before the touch would not show the new
  // time.
  EXPECT_EQ(files_digest(*load_live_index(*shared)), walked(model));
}

}  // namespace
}  // namespace tessarin::live_index
