#include "parsing/name.h"
#include "parsing/name_lookup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "platform/memory.h"

namespace tessarin::parsing {
namespace {

// An id finds its text through a fixed table of chunks of text pointers:
// chunks never move, so a reader needs no lock, and a chunk is allocated
// when the first id in it is handed out. 2^16 chunks of 2^12 names is far
// beyond any project; the untouched part of the table costs no memory.
constexpr std::uint32_t kChunkBits = 12;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
constexpr std::uint32_t kChunkCountBits = 16;
constexpr std::uint32_t kChunkCount = 1u << kChunkCountBits;
constexpr std::size_t kShardCount = 64;
constexpr std::size_t kFirstSlots = 4096 / sizeof(std::uint32_t);

// A stored text: its length as a base-128 varint (one byte below 128), the
// bytes, a NUL (for c_str).
constexpr std::size_t kMaxLengthBytes = 5;
constexpr char kEmptyText[2] = {};

std::size_t length_bytes(std::size_t n) {
  std::size_t b = 1;
  for (; n >= 0x80; n >>= 7) ++b;
  return b;
}

std::string_view text_at(const char* stored) {
  std::uint32_t n = 0;
  unsigned shift = 0;
  for (;; shift += 7) {
    const auto b = static_cast<unsigned char>(*stored++);
    n |= static_cast<std::uint32_t>(b & 0x7Fu) << shift;
    if (b < 0x80) break;
  }
  return {stored, n};
}

// The pages of the table (text blocks, slots, id chunks), each its own
// mapping from platform::own_pages, listed so that they can be parked.
class TablePages final : public std::pmr::memory_resource {
 public:
  // A block readers may still be reading without a lock: it stays mapped
  // for the process, out of the list (nothing to park), its pages emptied
  // by the next release_retired. Emptying pages interrupts every running
  // thread of the process (the flush of their address caches): done as
  // each table grew, that fell on a restore's decode on all threads.
  void retire(void* p, std::size_t bytes) {
    std::lock_guard lock(mu_);
    live_.erase(p);
    retired_.emplace_back(p, pages(bytes));
  }

  void release_retired() {
    std::lock_guard lock(mu_);
    for (const auto& [p, bytes] : retired_) platform::discard_pages(p, bytes);
    retired_.clear();
  }

  std::vector<platform::PageBlock> blocks() const {
    std::lock_guard lock(mu_);
    std::vector<platform::PageBlock> out;
    out.reserve(live_.size());
    for (const auto& [at, bytes] : live_) out.push_back({at, bytes});
    return out;
  }

 private:
  static std::size_t pages(std::size_t n) { return (std::max<std::size_t>(n, 1) + 4095) / 4096 * 4096; }
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    void* p = platform::own_pages().allocate(bytes, align);
    try {
      std::lock_guard lock(mu_);
      live_.emplace(p, pages(bytes));
    } catch (...) {
      platform::own_pages().deallocate(p, bytes, align);
      throw;
    }
    return p;
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    {
      std::lock_guard lock(mu_);
      live_.erase(p);
    }
    platform::own_pages().deallocate(p, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  mutable std::mutex mu_;
  // The list's own nodes in pages of their own too, not among a project's records.
  std::pmr::unsynchronized_pool_resource nodes_{&platform::own_pages()};
  std::pmr::map<void*, std::size_t> live_{&nodes_};  // in address order: neighbours park into one mapping
  std::pmr::vector<std::pair<void*, std::size_t>> retired_{&nodes_};  // not emptied yet
};

TablePages& table_pages() {
  // Never destroyed, as the table.
  static TablePages* pages = new TablePages();
  return *pages;
}

// The texts back to back in blocks that are never freed or moved: a name
// shorter than 128 bytes costs its bytes and two more instead of a string
// object and its own heap block. A small project's table stays small: only
// the pages written take memory. Each shard of the table has its own, used
// under the shard's lock: threads interning new names in other shards never
// wait on one another (a restore interns every name anew on every thread).
// The blocks, the slots and the id chunks are pages of their own, not the
// allocator's: names are made among a project's records on the pools'
// threads, and in those arenas they would hold the records' pages long
// after the project is gone.
class TextArena {
 public:
  const char* store(std::string_view text) {
    if (text.size() > 0xFFFFFFFFu - kMaxLengthBytes - 1) throw std::bad_alloc();
    const std::size_t prefix = length_bytes(text.size());
    const std::size_t need = prefix + text.size() + 1;
    if (need > left_) {
      const std::size_t size = (std::max(need, next_block_) + kPage - 1) / kPage * kPage;
      at_ = static_cast<char*>(table_pages().allocate(size));
      left_ = size;
      next_block_ = std::min(next_block_ * 2, kMaxBlock);
    }
    char* out = at_;
    std::size_t n = text.size();
    for (std::size_t i = 0; i + 1 < prefix; ++i, n >>= 7) out[i] = static_cast<char>(0x80u | (n & 0x7Fu));
    out[prefix - 1] = static_cast<char>(n);
    if (!text.empty()) std::memcpy(out + prefix, text.data(), text.size());
    out[prefix + text.size()] = '\0';
    at_ += need;
    left_ -= need;
    return out;
  }

 private:
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kMaxBlock = std::size_t{1} << 18;
  // A block's pages cost memory only once written, so the first one is
  // mapped long: each mapping takes the process's memory-map lock for
  // writing, which every page fault of every thread then waits behind (a
  // restore interns its names on all of them at once).
  static constexpr std::size_t kFirstBlock = std::size_t{1} << 16;
  char* at_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_ = kFirstBlock;
};

// Open addressing over ids, each beside four bits of its hash: four bytes a
// name instead of a hash node and a bucket each. The bits spare most probes
// a look at a text that only shares the slot. Slot 0 is empty, as no stored
// text has id 0.
//
// A name met again (most of a load's, and all of a restore's second
// threads') is found without the shard's lock: a slot goes from empty to
// its id once and never changes, so a probe that meets the id reads a
// right answer from any table the shard ever had. A table that grew is
// never unmapped, only emptied later (its pages read as zeros then): a
// reader still probing it meets a right id or an empty slot, and looks
// again under the lock. A table's pages are faulted in whole when it is
// made: a probe reads a slot before its page is written, and a page first
// read and then written is faulted twice, the second time with a flush of
// every running thread's address cache.
constexpr unsigned kIdBits = kChunkBits + kChunkCountBits;
constexpr std::uint32_t kIdMask = (1u << kIdBits) - 1;
static_assert(kIdBits <= 28, "the ids leave four bits of a slot for the hash");
using Slot = std::atomic<std::uint32_t>;
static_assert(sizeof(Slot) == sizeof(std::uint32_t) && Slot::is_always_lock_free);
constexpr std::uintptr_t kSizeBitsMask = 0x3F;  // tables are page-aligned: the low bits hold log2(size)
struct Shard {
  // Readers load this line alone; the lock's and the count's writes stay off it.
  alignas(64) std::atomic<std::uintptr_t> table{0};  // slots' address | log2(slot count); 0: none yet
  alignas(64) std::mutex mu;
  std::size_t used = 0;
  TextArena arena;  // the texts of this shard's names
};
struct SlotView {
  Slot* slots = nullptr;
  std::size_t mask = 0;
  std::size_t size() const { return slots == nullptr ? 0 : mask + 1; }
};
SlotView view_of(std::uintptr_t table) {
  if (table == 0) return {};
  return {reinterpret_cast<Slot*>(table & ~kSizeBitsMask), (std::size_t{1} << (table & kSizeBitsMask)) - 1};
}

// The names a thread interned last, with their texts, by hash: most names
// of a file are met again soon (a type, a method, a local), and one found
// here costs no look at the shared table's slots and texts, which a large
// project's load keeps far out of the caches. Short names only; a slot
// holds one name, the last one hashed to it. Its room is pages of its own,
// zeros when mapped, and unmapped when dropped: in the heap, a dropped
// thread's room would stay resident among the project's records.
class RecentNames {
 public:
  struct Entry {
    static constexpr std::size_t kMaxText = 27;
    std::uint32_t id;
    std::uint8_t size;  // 0: empty
    char text[kMaxText];
    bool holds(std::string_view t) const { return size == t.size() && std::memcmp(text, t.data(), t.size()) == 0; }
    void hold(std::string_view t, std::uint32_t name) {
      id = name;
      size = static_cast<std::uint8_t>(t.size());
      std::memcpy(text, t.data(), t.size());
    }
  };
  static_assert(sizeof(Entry) == 32);

  // The slot a name of this hash and text may sit in; null when it is too
  // long to keep.
  Entry* at(std::size_t h, std::string_view text) {
    if (text.size() > Entry::kMaxText) return nullptr;
    return &entries_[(h >> 7) & (kEntries - 1)];
  }

  // Null once the thread's own objects are being destroyed at its exit,
  // and on threads that keep none.
  static RecentNames* of_thread();
  static RecentNames* make() {
    // Fresh pages read as zeros: every entry starts empty. Faulted in at
    // once, as a table's slots are (a lookup reads an entry before it is written).
    void* p = platform::own_pages().allocate(sizeof(RecentNames), 4096);
    platform::populate_pages(p, sizeof(RecentNames));
    return static_cast<RecentNames*>(p);
  }
  static void drop(RecentNames* r) {
    if (r != nullptr) platform::own_pages().deallocate(r, sizeof(RecentNames), 4096);
  }

 private:
  static constexpr std::size_t kEntries = 2048;
  Entry entries_[kEntries];
};
static_assert(std::is_trivially_default_constructible_v<RecentNames> && std::is_trivially_destructible_v<RecentNames>);

// Plain pointers, so that a name interned by another thread-local object's
// destructor finds the thread's entries gone instead of freed.
thread_local RecentNames* tl_recent = nullptr;
thread_local bool tl_recent_wanted = false;
thread_local bool tl_recent_gone = false;

RecentNames* RecentNames::of_thread() {
  if (tl_recent == nullptr && tl_recent_wanted && !tl_recent_gone) {
    struct Owner {
      ~Owner() {
        RecentNames::drop(tl_recent);
        tl_recent = nullptr;
        tl_recent_gone = true;
      }
    };
    thread_local Owner owner;
    (void)owner;
    tl_recent = RecentNames::make();
  }
  return tl_recent;
}

class NameTable {
 public:
  NameTable() {
    slot(0) = kEmptyText;  // id 0: the empty name
    next_.store(1);
  }

  std::uint32_t intern(std::string_view text) {
    if (text.empty()) return 0;
    const std::size_t h = std::hash<std::string_view>{}(text);
    RecentNames* mine = RecentNames::of_thread();
    RecentNames::Entry* recent = mine != nullptr ? mine->at(h, text) : nullptr;
    if (recent != nullptr && recent->holds(text)) return recent->id;
    const std::uint32_t id = intern_hashed(text, h);
    if (recent != nullptr) recent->hold(text, id);
    return id;
  }

  std::uint32_t intern_past_recent(std::string_view text) {
    if (text.empty()) return 0;
    return intern_hashed(text, std::hash<std::string_view>{}(text));
  }

  std::uint32_t intern_hashed(std::string_view text, std::size_t h) {
    Shard& shard = shards_[h % kShardCount];
    std::size_t i = 0;
    if (const std::uint32_t id = probe(view_of(shard.table.load(std::memory_order_acquire)), h, text, i); id != 0)
      return id;
    std::uint32_t id = 0;
    {
      std::lock_guard lock(shard.mu);
      // A page's worth at once: fewer slots would take the same page, and
      // each doubling maps anew (see TextArena).
      if (shard.table.load(std::memory_order_relaxed) == 0)
        shard.table.store(new_table(kFirstSlots), std::memory_order_release);
      const SlotView now = view_of(shard.table.load(std::memory_order_relaxed));
      if (const std::uint32_t found = probe(now, h, text, i); found != 0) return found;
      id = next_.fetch_add(1);
      if (id >> kChunkBits >= kChunkCount) throw std::bad_alloc();
      slot(id) = shard.arena.store(text);
      // Release: a reader that meets the id reads the text and its slot.
      now.slots[i].store(tag_of(h) | id, std::memory_order_release);
      if (++shard.used * 10 > now.size() * 7) grow(shard, now);
    }
    // The next chunk of ids is made once this one is half handed out, by
    // the one thread given its middle id and outside the shard's lock: made
    // when the first id past the chunk came, every thread interning then
    // met it missing and mapped one of its own, all but one unmapped again.
    if ((id & (kChunkSize - 1)) == kChunkSize / 2 && (id >> kChunkBits) + 1 < kChunkCount) {
      try {
        (void)chunk((id >> kChunkBits) + 1);
      } catch (const std::bad_alloc&) {
        // The id is given: its chunk's first id makes it then.
      }
    }
    return id;
  }

  std::uint32_t find(std::string_view text) {
    if (text.empty()) return 0;
    const std::size_t h = std::hash<std::string_view>{}(text);
    Shard& shard = shards_[h % kShardCount];
    std::size_t i = 0;
    if (const std::uint32_t id = probe(view_of(shard.table.load(std::memory_order_acquire)), h, text, i); id != 0)
      return id;
    // The table read may have been one emptied by a growth.
    std::lock_guard lock(shard.mu);
    return probe(view_of(shard.table.load(std::memory_order_relaxed)), h, text, i);
  }

  // Every writer of the table's pages holds a shard's lock: with all of
  // them held nothing writes, and readers see the same bytes throughout.
  std::size_t park(const std::string& dir) {
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(kShardCount);
    for (Shard& shard : shards_) locks.emplace_back(shard.mu);
    table_pages().release_retired();
    return platform::park_pages(table_pages().blocks(), dir);
  }

  // The id came from intern, through whatever published the record holding
  // it, so its text is written and visible.
  std::string_view text(std::uint32_t id) const {
    return text_at(chunks_[id >> kChunkBits].load(std::memory_order_acquire)[id & (kChunkSize - 1)]);
  }

 private:
  static std::uint32_t tag_of(std::size_t h) { return static_cast<std::uint32_t>(h >> 60) << kIdBits; }

  // Fresh pages read as zeros: every slot starts empty. Faulted in whole
  // at once (see Slot): a table past its first page is full to 70%.
  static std::uintptr_t new_table(std::size_t slots) {
    void* p = table_pages().allocate(slots * sizeof(Slot), 4096);
    platform::populate_pages(p, slots * sizeof(Slot));
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    if ((at & kSizeBitsMask) != 0) throw std::bad_alloc();  // own pages are page-aligned
    return at | static_cast<std::uintptr_t>(std::countr_zero(slots));
  }

  // The text's id, or 0 with `at` on the empty slot where it would go (when
  // the table has any). The shard takes the low bits' remainder; probe on
  // the bits above them.
  std::uint32_t probe(const SlotView& table, std::size_t h, std::string_view text, std::size_t& at) const {
    if (table.slots == nullptr) return 0;
    const std::uint32_t tag = tag_of(h);
    for (std::size_t i = (h / kShardCount) & table.mask;; i = (i + 1) & table.mask) {
      const std::uint32_t e = table.slots[i].load(std::memory_order_acquire);
      if (e == 0) {
        at = i;
        return 0;
      }
      const std::uint32_t id = e & kIdMask;
      if ((e & ~kIdMask) == tag && this->text(id) == text) return id;
    }
  }

  void grow(Shard& shard, const SlotView& old) const {
    const std::uintptr_t next = new_table(old.size() * 2);
    const SlotView bigger = view_of(next);
    for (std::size_t k = 0; k < old.size(); ++k) {
      const std::uint32_t e = old.slots[k].load(std::memory_order_relaxed);
      if (e == 0) continue;
      const std::size_t h = std::hash<std::string_view>{}(text(e & kIdMask));
      std::size_t i = (h / kShardCount) & bigger.mask;
      while (bigger.slots[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & bigger.mask;
      bigger.slots[i].store(e, std::memory_order_relaxed);
    }
    shard.table.store(next, std::memory_order_release);
    table_pages().retire(old.slots, old.size() * sizeof(Slot));
  }

  const char*& slot(std::uint32_t id) { return chunk(id >> kChunkBits)[id & (kChunkSize - 1)]; }

  // Chunk `k` of the id table, made when missing.
  const char** chunk(std::uint32_t k) {
    std::atomic<const char**>& c = chunks_[k];
    const char** made = c.load(std::memory_order_acquire);
    if (made == nullptr) {
      // Fresh pages read as zeros: every slot starts empty. Faulted in at
      // once: the ids fill the chunk in order, on every thread at a time.
      constexpr std::size_t kBytes = kChunkSize * sizeof(const char*);
      auto* fresh = static_cast<const char**>(table_pages().allocate(kBytes, alignof(const char*)));
      platform::populate_pages(fresh, kBytes);
      if (c.compare_exchange_strong(made, fresh, std::memory_order_acq_rel)) {
        made = fresh;
      } else {
        table_pages().deallocate(fresh, kBytes, alignof(const char*));
      }
    }
    return made;
  }

  std::array<std::atomic<const char**>, kChunkCount> chunks_{};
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

std::uint32_t Name::intern_past_recent(std::string_view text) { return table().intern_past_recent(text); }

std::string_view Name::text_of(std::uint32_t id) { return table().text(id); }

std::uint32_t find_name_id(std::string_view text) { return table().find(text); }

void keep_recent_names() { tl_recent_wanted = true; }

void drop_recent_names() {
  RecentNames::drop(tl_recent);
  tl_recent = nullptr;
  table_pages().release_retired();
}

std::string_view name_text(std::uint32_t id) { return table().text(id); }

std::size_t park_names(const std::string& dir) { return table().park(dir); }

}  // namespace tessarin::parsing
