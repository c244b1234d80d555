#include "parsing/name.h"
#include "parsing/name_lookup.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace tessarin::parsing {
namespace {

// Texts live in chunks that never move, found through a fixed table of
// chunk pointers: a reader needs no lock, and a chunk is allocated when the
// first id in it is handed out. 2^16 chunks of 2^12 names is far beyond any
// project; the untouched part of the table costs no memory.
constexpr std::uint32_t kChunkBits = 12;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
constexpr std::uint32_t kChunkCount = 1u << 16;
constexpr std::size_t kShardCount = 64;

struct Shard {
  std::mutex mu;
  std::unordered_map<std::string_view, std::uint32_t> ids;  // views of the stored texts
};

class NameTable {
 public:
  NameTable() { slot(0);  /* id 0: the empty name */ next_.store(1); }

  std::uint32_t intern(std::string_view text) {
    if (text.empty()) return 0;
    const std::size_t h = std::hash<std::string_view>{}(text);
    Shard& shard = shards_[h % kShardCount];
    std::lock_guard lock(shard.mu);
    if (auto it = shard.ids.find(text); it != shard.ids.end()) return it->second;
    const std::uint32_t id = next_.fetch_add(1);
    if (id >> kChunkBits >= kChunkCount) throw std::bad_alloc();
    std::string& stored = slot(id);
    stored.assign(text);
    shard.ids.emplace(std::string_view(stored), id);
    return id;
  }

  std::uint32_t find(std::string_view text) {
    if (text.empty()) return 0;
    const std::size_t h = std::hash<std::string_view>{}(text);
    Shard& shard = shards_[h % kShardCount];
    std::lock_guard lock(shard.mu);
    auto it = shard.ids.find(text);
    return it != shard.ids.end() ? it->second : 0;
  }

  // The id came from intern, through whatever published the record holding
  // it, so its text is written and visible.
  const std::string& text(std::uint32_t id) const {
    return chunks_[id >> kChunkBits].load(std::memory_order_acquire)[id & (kChunkSize - 1)];
  }

 private:
  std::string& slot(std::uint32_t id) {
    std::atomic<std::string*>& c = chunks_[id >> kChunkBits];
    std::string* chunk = c.load(std::memory_order_acquire);
    if (chunk == nullptr) {
      auto fresh = std::make_unique<std::string[]>(kChunkSize);
      if (c.compare_exchange_strong(chunk, fresh.get(), std::memory_order_acq_rel)) chunk = fresh.release();
    }
    return chunk[id & (kChunkSize - 1)];
  }

  std::array<std::atomic<std::string*>, kChunkCount> chunks_{};
  std::array<Shard, kShardCount> shards_;
  std::atomic<std::uint32_t> next_{0};
};

NameTable& table() {
  // Never destroyed: names may be read by threads still running at exit.
  static NameTable* t = new NameTable();
  return *t;
}

}  // namespace

std::uint32_t Name::intern(std::string_view text) { return table().intern(text); }

const std::string& Name::text_of(std::uint32_t id) { return table().text(id); }

std::uint32_t find_name_id(std::string_view text) { return table().find(text); }

const std::string& name_text(std::uint32_t id) { return table().text(id); }

}  // namespace tessarin::parsing
