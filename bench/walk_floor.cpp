// The fixed costs under the load's walk, one at a time, in a process of
// the server's own build: `exit` (exec, loading, static set-up only),
// `git` (libgit2's first start), `walk` (the bare ignore-aware walk on the
// indexing pool), `git-walk` (both, in the order a load meets them) and
// `discover` (the load's discovery, with libgit2 started first; with
// `discover-sizes` each listed file's size read too, as the load does). Timed from
// outside (spawn to exit) by bench/tails81_walk_floor.py beside `rg --files`.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "discovery/discover.h"
#include "discovery/walker.h"
#include "git/libgit2.h"
#include "live_index/build/indexing_pool.h"

using namespace tessarin;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s exit|git|walk|git-walk|discover|discover-sizes ROOT\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path root = argv[2];
  if (mode == "exit") return 0;
  if (mode == "git" || mode == "git-walk" || mode.starts_with("discover")) git::ensure_libgit2();
  if (mode == "git") return 0;
  discovery::WalkOptions options;
  live_index::use_indexing_pool(options);
  std::size_t files = 0;
  if (mode == "discover" || mode == "discover-sizes") {
    // With sizes, as the load asks: a stat of each listed file beside the walk.
    const auto sizes = mode == "discover" ? discovery::DiscoverSizes::no : discovery::DiscoverSizes::yes;
    auto found = discovery::discover_files(std::filesystem::canonical(root), options, nullptr, sizes);
    files = found ? found->size() : 0;
  } else {
    discovery::walk_text(root, options, [&](const discovery::WalkTextEntry& e) {
      if (e.type == discovery::WalkEntry::Type::file) ++files;
    });
  }
  std::printf("%zu\n", files);
  std::fflush(stdout);
  std::_Exit(0);  // as the timed span ends: no teardown of the pool
}
