/*
 * Lays a file map's paths end to end in one buffer with a lower-cased copy, and keeps the arenas
 * of the last few versions asked for. A request looks up the version's identity in a list guarded
 * by one mutex and builds an arena on a miss. The text is fixed once built; only the noise bytes
 * are filled in later, by the queries that ask for them.
 */
#include "live_index/version/path_arena.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/text.h"
#include "live_index/ranking/noise.h"

namespace tessarin::live_index {

PathArena::PathArena(const FileMap& files) {
  std::size_t bytes = 0;
  files.for_each([&](const std::string& path, const auto&) { bytes += path.size() + 1; });
  text_.reserve(bytes);
  starts_.reserve(files.size() + 1);
  files.for_each([&](const std::string& path, const auto&) {
    starts_.push_back(text_.size());
    text_.append(path);
    text_.push_back('\0');
  });
  // A closing start, so that path i ends at starts_[i + 1] - 1 for the last one too: "a/b" and "c"
  // give 0, 4, 6.
  starts_.push_back(text_.size());
  lowered_ = text_;
  for (char& c : lowered_) c = text::ascii_lower(c);
  noise_ = std::make_unique<std::atomic<std::uint8_t>[]>(size());
}

bool PathArena::admissible(std::size_t i, bool include_vendor, bool include_personal_tooling) const {
  // kKnown keeps the byte of a path with no noise from reading as 0, which means not yet worked
  // out.
  constexpr std::uint8_t kKnown = 1, kVendor = 2, kTooling = 4;
  std::uint8_t bits = noise_[i].load(std::memory_order_relaxed);
  if (bits == 0) {
    // Racing threads compute the same value.
    const std::string_view p = path(i);
    bits = kKnown | (classify_path_noise(p, nullptr) == NoiseClass::Vendor ? kVendor : 0) |
           (is_tooling_noise_path(p) ? kTooling : 0);
    noise_[i].store(bits, std::memory_order_relaxed);
  }
  return (include_vendor || (bits & kVendor) == 0) && (include_personal_tooling || (bits & kTooling) == 0);
}

std::size_t PathArena::find(const std::string& hay, std::string_view needle, std::size_t from) {
  const void* hit = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return hit == nullptr ? std::string::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
}

// Needs starts_[hint] <= at < text_.size(); the closing start then ends the steps before they run
// off the array.
std::size_t PathArena::path_at(std::size_t at, std::size_t hint) const {
  // Hits come in order and are often close: a few steps before a search.
  for (int step = 0; step < 8; ++step, ++hint) {
    if (starts_[hint + 1] > at) return hint;
  }
  const auto it = std::upper_bound(starts_.begin() + static_cast<std::ptrdiff_t>(hint), starts_.end(), at);
  return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

namespace {

// A few recent versions; an entry whose tree has gone can never match again.
struct ArenaEntry {
  // Only compared, never followed: a new tree may reuse the address, so a match also needs
  // `alive`.
  const void* root;
  std::weak_ptr<const void> alive;
  std::shared_ptr<const PathArena> arena;
};
std::mutex g_arenas_mu;
std::vector<ArenaEntry> g_arenas;

}  // namespace

void release_kept_path_arenas() {
  std::vector<ArenaEntry> dropped;  // freed after the lock
  std::lock_guard lock(g_arenas_mu);
  for (auto it = g_arenas.begin(); it != g_arenas.end();) {
    if (it->root != nullptr && it->alive.expired()) {
      dropped.push_back(std::move(*it));
      it = g_arenas.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<const PathArena> path_arena(const LiveIndex& index) {
  using Entry = ArenaEntry;
  auto& mu = g_arenas_mu;
  auto& cache = g_arenas;
  constexpr std::size_t kKept = 4;

  const std::shared_ptr<const void> id = index.files.identity();
  {
    std::lock_guard lock(mu);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->root == id.get() && (id == nullptr || !it->alive.expired())) {
        // Moved to the back, which leaves the least recently used entry in front, where eviction
        // takes it.
        Entry hit = std::move(*it);
        cache.erase(it);
        cache.push_back(hit);
        return hit.arena;
      }
    }
  }
  // Built with the mutex free, so other lookups need not wait for the copying.
  auto arena = std::make_shared<const PathArena>(index.files);
  std::lock_guard lock(mu);
  std::erase_if(cache, [](const Entry& e) { return e.root != nullptr && e.alive.expired(); });
  if (cache.size() >= kKept) cache.erase(cache.begin());
  cache.push_back(Entry{id.get(), id, arena});
  return arena;
}

}  // namespace tessarin::live_index
