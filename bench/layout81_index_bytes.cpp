// What each structure of a loaded index holds, in allocator bytes: loads a
// tree, keeps the only copy of its version, then lets the structures go one
// at a time and reads how far the allocator's bytes in use fell with each.
// Also counts the entries of each name map and the heap its keys hold.
//
//   tessarin_layout81_index_bytes TREE
#include <malloc.h>

#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "live_index/build/load.h"
#include "live_index/relations/git_temporal.h"
#include "live_index/version/shared_index.h"
#include "live_index/version/store.h"

namespace tl = tessarin::live_index;

namespace {

// The two fields are disjoint in glibc: uordblks covers blocks carved from the arenas, hblkhd the
// large blocks that malloc maps on their own. Without the second, freeing a big buffer such as a
// long vector could show as no change.
std::size_t in_use() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

// Follows the libstdc++ string layout: up to 15 characters sit inside the object and cost no heap,
// a longer key owns its capacity plus the terminator. A 20-character key with capacity 20 counts
// 21, a 15-character key counts 0. The allocator's own per-block overhead is left out.
std::size_t key_heap(const std::string& k) { return k.size() > 15 ? k.capacity() + 1 : 0; }

// Looks only at keys, so one template serves maps with different value types; it needs just a
// for_each that passes key and value.
template <typename M>
void count_keys(const char* label, const M& map) {
  std::size_t n = 0, heap = 0, chars = 0;
  map.for_each([&](const std::string& k, const auto&) {
    ++n;
    heap += key_heap(k);
    chars += k.size();
  });
  fmt::print("{:<32} entries {:>9}  key chars {:>10}  key heap {:>10}\n", label, n, chars, heap);
}

// A reference map's lists: how many are held inline, how many paths they hold, how many indices.
void count_lists(const char* label, const tl::RefMap& map) {
  // Tallies per name and per path. A name found in two files, with 2 indices in one and 5 in the
  // other, adds 1 to many, 2 to pairs, 7 to indices and 1 to heap_lists.
  std::size_t solo = 0, many = 0, pairs = 0, indices = 0, heap_lists = 0;
  map.for_each([&](const std::string&, const tl::RefList& l) {
    std::size_t paths = 0;
    l.for_each_path_while([&](std::string_view, const tl::IndexList& ix) {
      ++paths;
      indices += ix.size();
      // Judged by length alone: a list of more than three indices is counted as a heap list,
      // without asking the list where it stores them.
      heap_lists += ix.size() > 3;
      return true;
    });
    (paths == 1 ? solo : many) += 1;
    pairs += paths;
  });
  fmt::print("{:<32} one-path {:>7}  many-path {:>7}  (name, path) {:>8}  indices {:>8}  heap lists {:>7}\n", label,
             solo, many, pairs, indices, heap_lists);
}

}  // namespace

// Runs in three stages whose order matters: the git history pass is measured and freed by itself,
// then the index is loaded and counted while whole, then it is taken apart. Exits with 2 when no
// tree is given and 1 when the load fails.
int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} TREE\n", argv[0]);
    return 2;
  }
  malloc_trim(0);
  {
    const std::size_t before = in_use();
    // Held by pointer so that it can be freed in mid-scope, with a reading of the allocator before
    // and after.
    auto t = std::make_unique<tl::GitTemporalIndex>(tl::compute_git_temporal_index(argv[1]));
    malloc_trim(0);
    const std::size_t with = in_use();
    std::size_t strong = 0, weak = 0, owners = 0, path_chars = 0;
    for (const auto& [p, h] : t->files) {
      strong += h.co_changes.size();
      weak += h.weak_co_changes.size();
      owners += h.ownership.size();
      for (const auto& c : h.co_changes) path_chars += c.path.size();
      for (const auto& c : h.weak_co_changes) path_chars += c.path.size();
    }
    // Estimated heap cost of one string: nothing when it fits inline, otherwise capacity,
    // terminator and 8 bytes on top. A capacity of 20 gives 29.
    auto str = [](const std::string& x) -> std::size_t { return x.capacity() > 15 ? x.capacity() + 1 + 8 : 0; };
    // The estimate is built from sizes and capacities, independently of the allocator readings, so
    // that the two can be compared. It starts with 8 bytes per hash bucket.
    std::size_t est = t->files.bucket_count() * 8, nodes = 0, commit_strings = 0, owners_b = 0, partners_b = 0;
    for (const auto& [p, h] : t->files) {
      nodes += sizeof(std::pair<const std::string, tl::FileHistory>) + 16 + 8 + str(p);
      // Added once per file, so a commit object that several files point to would be counted again
      // for each of them.
      commit_strings += str(h.last_commit->short_id) + str(h.last_commit->date) + str(h.last_commit->author) + str(h.last_commit->summary);
      // Capacity, not size, because spare slots take up heap too; a vector with no buffer adds
      // nothing.
      owners_b += h.ownership.capacity() * sizeof(tl::AuthorShare) + (h.ownership.capacity() ? 16 : 0);
      for (const auto& o : h.ownership) owners_b += str(o.author);
      for (const auto* l : {&h.co_changes, &h.weak_co_changes}) {
        partners_b += l->capacity() * sizeof(tl::HistoryCoChange) + (l->capacity() ? 16 : 0);
        for (const auto& c : *l) partners_b += str(c.path);
      }
    }
    est += nodes + commit_strings + owners_b + partners_b;
    fmt::print("history nodes {:.2f} commit strings {:.2f} owners {:.2f} partners {:.2f} MiB\n", nodes / 1048576.0,
               commit_strings / 1048576.0, owners_b / 1048576.0, partners_b / 1048576.0);
    fmt::print("history estimate {:.2f} MiB, node {} bytes\n", est / 1048576.0, sizeof(std::pair<const std::string, tl::FileHistory>));
    fmt::print("history: {} files, partners {} strong {} weak ({} path chars), owners {}\n", t->files.size(), strong,
               weak, path_chars, owners);
    t.reset();
    malloc_trim(0);
    // The figures are turned into doubles before subtracting, since an unsigned difference would
    // wrap if usage had dropped below the starting point.
    fmt::print("history pass: {:.2f} MiB while its index is held, {:.2f} MiB after it goes\n",
               (double(with) - double(before)) / 1048576.0, (double(in_use()) - double(before)) / 1048576.0);
  }
  // Read after the history pass, so whatever that pass left allocated is not charged to the index.
  const std::size_t start = in_use();
  auto loaded = tl::load_project(argv[1]);
  if (!loaded) return 1;
  // The clone is kept and the loaded version released on the next line. While both live, any data
  // they share, such as file records behind shared pointers, would stay allocated and its drop
  // below would show no fall.
  tl::LiveIndex index = tl::clone_live_index(*tl::load_live_index(**loaded));
  loaded->reset();
  malloc_trim(0);
  const std::size_t held = in_use();
  fmt::print("allocator bytes held by the index: {:.1f} MiB ({} files)\n", (held - start) / 1048576.0,
             index.files.size());

  // All counting has to come before the steps further down, which empty these same maps.
  count_keys("files", index.files);
  count_keys("path_atoms", index.path_atoms);
  count_keys("references_by_name", index.references_by_name);
  count_keys("references_by_qualified_name", index.references_by_qualified_name);
  count_keys("import_aliases_by_target", index.import_aliases_by_target);
  count_keys("import_refs_by_segment", index.import_refs_by_segment);
  count_keys("namespace_members", index.namespace_members);
  count_keys("type_definitions_by_name", index.type_definitions_by_name);
  count_keys("impl_blocks_by_type", index.impl_blocks_by_type);
  count_keys("paths_by_file_name", index.paths_by_file_name);
  count_keys("paths_by_dir_component", index.paths_by_dir_component);
  count_lists("references_by_name", index.references_by_name);
  count_lists("references_by_qualified_name", index.references_by_qualified_name);
  count_lists("import_refs_by_segment", index.import_refs_by_segment);
  count_lists("type_definitions_by_name", index.type_definitions_by_name);
  std::size_t ns_pairs = 0;
  index.namespace_members.for_each([&](const std::string&, const tl::AliasList& l) { ns_pairs += l.size(); });
  fmt::print("namespace_members pairs {}\n", ns_pairs);
  fmt::print("sizeof IndexedFile {} PathTags {} ParseStatus {} diagnostic {} RefList {} PackedReferences {}\n",
             sizeof(tl::IndexedFile), sizeof(tessarin::discovery::PathTags), sizeof(tl::ParseStatus),
             sizeof(std::optional<tessarin::parsing::ParseDiagnostic>), sizeof(tl::RefList), sizeof(tl::PackedReferences));
  // Capacity is summed beside size to show slack: a vector of 5 symbols with room for 8 pays for 3
  // unused records.
  std::size_t symbols = 0, refs = 0, sym_cap = 0;
  index.files.for_each([&](const std::string&, const std::shared_ptr<const tl::IndexedFile>& f) {
    symbols += f->symbols.size();
    sym_cap += f->symbols.capacity();
    refs += f->references.size();
  });
  fmt::print("symbols {} (capacity {}, {} bytes each), references {}\n", symbols, sym_cap,
             sizeof(tessarin::parsing::SymbolRecord), refs);

  if (const auto& b = index.trigrams.base) {
    fmt::print("trigram base: keys {}/{} counts {}/{} starts {}/{} skip_starts {}/{} bytes {}/{} skips {}/{}\n",
               b->keys.size(), b->keys.capacity(), b->counts.size(), b->counts.capacity(), b->starts.size(),
               b->starts.capacity(), b->skip_starts.size(), b->skip_starts.capacity(), b->bytes.size(),
               b->bytes.capacity(), b->skips.size(), b->skips.capacity());
  }
  fmt::print("trigram delta {}\n", index.trigrams.delta_size());
  // Read afresh rather than reusing held, so allocations made while counting and printing do not
  // distort the first step.
  std::size_t last = in_use();
  // Each step is charged only with its own fall, because last moves on every time: from 100 MiB to
  // 88 prints 12.00, and the next step starts at 88. Data shared by two structures shows up under
  // whichever is dropped last.
  auto step = [&](const char* what, auto&& drop) {
    drop();
    const std::size_t now = in_use();
    fmt::print("{:<32} {:>8.2f} MiB\n", what, (double(last) - double(now)) / 1048576.0);
    last = now;
  };
  step("trigrams", [&] { index.trigrams = tl::TrigramIndex(); });
  step("references_by_name", [&] { index.references_by_name = {}; });
  step("references_by_qualified_name", [&] { index.references_by_qualified_name = {}; });
  step("import_aliases_by_target", [&] { index.import_aliases_by_target = {}; });
  step("import_refs_by_segment", [&] { index.import_refs_by_segment = {}; });
  step("namespace_members", [&] { index.namespace_members = {}; });
  step("type_definitions_by_name", [&] { index.type_definitions_by_name = {}; });
  step("impl_blocks_by_type", [&] { index.impl_blocks_by_type = {}; });
  step("definitions_by_name", [&] { index.definitions_by_name = {}; });
  step("paths_by_file_name", [&] { index.paths_by_file_name = {}; });
  step("paths_by_dir_component", [&] { index.paths_by_dir_component = {}; });
  step("sorted_paths", [&] { index.sorted_paths = {}; });
  // The map holds its records as pointers to const, hence the cast. These steps strip the records
  // in place, so they must run before index.files is emptied.
  auto each = [&](auto&& f) {
    index.files.for_each([&](const std::string&, const std::shared_ptr<const tl::IndexedFile>& p) {
      f(const_cast<tl::IndexedFile&>(*p));
    });
  };
  // Swapping with a temporary frees the buffer when the temporary dies; clear() would normally
  // keep the capacity and the step would show nothing.
  step("file contents", [&] { each([](tl::IndexedFile& f) { std::string().swap(f.content); }); });
  step("file content hashes", [&] { each([](tl::IndexedFile& f) { std::string().swap(f.content_hash); }); });
  step("file symbols", [&] { each([](tl::IndexedFile& f) { decltype(f.symbols)().swap(f.symbols); }); });
  step("file references", [&] { each([](tl::IndexedFile& f) { f.references = {}; }); });
  step("file import aliases", [&] { each([](tl::IndexedFile& f) { decltype(f.import_aliases)().swap(f.import_aliases); }); });
  step("file diagnostics", [&] { each([](tl::IndexedFile& f) { f.diagnostic.reset(); }); });
  step("file lowered names", [&] { each([](tl::IndexedFile& f) { f.lowered_names = {}; }); });
  // With the members above already stripped, this measures what remains of the records, plus the
  // map's own nodes and keys.
  step("file records and map", [&] { index.files = {}; });
  step("path atoms", [&] { index.path_atoms = {}; });
  // The replacement is an index too, so this figure is net of whatever an empty one allocates.
  step("the rest of the version", [&] { index = tl::new_empty_live_index(); });
  fmt::print("left over the start: {:.2f} MiB\n", (double(last) - double(start)) / 1048576.0);
  return 0;
}
