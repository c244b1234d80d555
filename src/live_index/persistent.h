// Structure-sharing containers for index versions. A copy shares every node
// with its origin; a change copies only the nodes on its path, so changing
// one file's entries costs in proportion to that file, not to the project.
// Nodes a change has already copied are its own: further changes to the
// same version write them in place.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace tessarin::live_index {

// A hash trie: 32-way branches, leaves of a few entries. Iteration order
// follows the hashes and carries no meaning.
template <typename K, typename V, typename Hash = std::hash<K>>
class PersistentMap {
  struct Entry {
    std::size_t hash;
    K key;
    V value;
  };
  struct Node {
    std::vector<std::shared_ptr<const Node>> kids;  // 32 slots in a branch, empty in a leaf
    std::vector<Entry> items;                       // leaf entries
  };
  using NodePtr = std::shared_ptr<const Node>;
  static constexpr unsigned kBits = 5;
  static constexpr std::size_t kFan = std::size_t{1} << kBits;
  static constexpr std::size_t kLeafCap = 8;
  static constexpr unsigned kMaxDepth = (sizeof(std::size_t) * 8) / kBits;

 public:
  PersistentMap() = default;
  // Copies and moves carry the tree; only the moved-to map keeps the mark
  // that its tree's identity was handed out.
  PersistentMap(const PersistentMap& o) : root_(o.root_), size_(o.size_) {}
  PersistentMap(PersistentMap&& o) noexcept
      : root_(std::move(o.root_)), size_(o.size_), identified_(o.identified_.load(std::memory_order_relaxed)) {}
  PersistentMap& operator=(const PersistentMap& o) {
    root_ = o.root_;
    size_ = o.size_;
    identified_.store(false, std::memory_order_relaxed);
    return *this;
  }
  PersistentMap& operator=(PersistentMap&& o) noexcept {
    root_ = std::move(o.root_);
    size_ = o.size_;
    identified_.store(o.identified_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const V* find(const K& key) const { return find_hashed(key, Hash{}(key)); }

  // Lookup by a key of another type that compares equal to K's and whose
  // `hash` equals Hash of the equal K (a string_view for a string key).
  template <typename Q>
  const V* find_hashed(const Q& key, std::size_t h) const {
    const Node* n = root_.get();
    unsigned depth = 0;
    while (n != nullptr) {
      if (n->kids.empty()) {
        for (const Entry& e : n->items) {
          if (e.hash == h && e.key == key) return &e.value;
        }
        return nullptr;
      }
      n = n->kids[slot(h, depth)].get();
      ++depth;
    }
    return nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // Equal for two maps that share their whole tree; holding it keeps the
  // tree (and so the identity) from being reused. The next change after it
  // copies the root, so a changed map never shows an identity handed out
  // before (whoever keeps it only weakly included).
  std::shared_ptr<const void> identity() const {
    identified_.store(true, std::memory_order_relaxed);
    return root_;
  }

  // Inserts or replaces.
  void set(K key, V value) {
    const std::size_t h = Hash{}(key);
    bool added = false;
    const bool in_place = !identified_.exchange(false, std::memory_order_relaxed);
    root_ = set_rec(root_, 0, h, std::move(key), std::move(value), added, in_place);
    if (added) ++size_;
  }

  bool erase(const K& key) {
    if (!root_) return false;
    const std::size_t h = Hash{}(key);
    bool removed = false;
    const bool in_place = !identified_.load(std::memory_order_relaxed);
    NodePtr next = erase_rec(root_, 0, h, key, removed, in_place);
    if (removed) {
      identified_.store(false, std::memory_order_relaxed);
      root_ = std::move(next);
      --size_;
    }
    return removed;
  }

  template <typename F>
  void for_each(F&& f) const {
    if (root_) for_each_rec(*root_, f);
  }

  // Calls f(key, value in a or null, value in b or null) for every key whose
  // entries differ (`same` compares two values). Subtrees the maps share are
  // passed over, so two versions a few changes apart compare in proportion
  // to the changes.
  template <typename Same, typename F>
  static void for_each_difference(const PersistentMap& a, const PersistentMap& b, Same&& same, F&& f) {
    diff_rec(a.root_.get(), b.root_.get(), same, f);
  }

  // Bulk construction from distinct keys, in the shape the same entries set
  // one by one would give. The entries split by the top level's slot
  // (`shard_of` the key's hash); each shard builds on its own, so a caller
  // may build them on several threads, then join them.
  static constexpr std::size_t kShards = kFan;
  static std::size_t shard_of(std::size_t hash) { return slot(hash, 0); }
  class Shard {
    friend class PersistentMap;
    std::vector<Entry> items;  // kept while small: they may end up in a root leaf
    NodePtr node;
    std::size_t count = 0;
  };
  // The entries' keys all lie in one shard.
  static Shard build_shard(std::vector<std::pair<K, V>> entries) {
    Shard s;
    s.count = entries.size();
    s.items.reserve(entries.size());
    for (auto& [k, v] : entries) {
      const std::size_t h = Hash{}(k);
      s.items.push_back(Entry{h, std::move(k), std::move(v)});
    }
    if (s.items.size() > kLeafCap) s.node = make_leaf_or_branch(std::move(s.items), 1);
    return s;
  }
  static PersistentMap join_shards(std::vector<Shard> shards) {
    PersistentMap out;
    for (const Shard& s : shards) out.size_ += s.count;
    if (out.size_ == 0) return out;
    if (out.size_ <= kLeafCap) {
      std::vector<Entry> all;
      for (Shard& s : shards) std::move(s.items.begin(), s.items.end(), std::back_inserter(all));
      out.root_ = make_leaf_or_branch(std::move(all), 0);
      return out;
    }
    auto root = std::make_shared<Node>();
    root->kids.resize(kFan);
    for (Shard& s : shards) {
      if (s.count == 0) continue;
      const std::size_t at = s.node ? slot(any_hash(*s.node), 0) : slot(s.items.front().hash, 0);
      root->kids[at] = s.node ? std::move(s.node) : make_leaf_or_branch(std::move(s.items), 1);
    }
    out.root_ = std::move(root);
    return out;
  }
  // Iteration order also matches the one by one build: entries in a leaf
  // keep the order they came in.
  static PersistentMap from_entries(std::vector<std::pair<K, V>> entries) {
    if (entries.size() <= kLeafCap) {
      std::vector<Shard> one(1);
      one[0] = build_shard(std::move(entries));  // one leaf, in the given order
      return join_shards(std::move(one));
    }
    std::vector<std::vector<std::pair<K, V>>> parts(kFan);
    for (auto& e : entries) parts[shard_of(Hash{}(e.first))].push_back(std::move(e));
    std::vector<Shard> shards;
    shards.reserve(kFan);
    for (auto& p : parts) shards.push_back(build_shard(std::move(p)));
    return join_shards(std::move(shards));
  }

 private:
  static std::size_t slot(std::size_t h, unsigned depth) { return (h >> (depth * kBits)) & (kFan - 1); }
  static std::size_t any_hash(const Node& n) {
    if (n.kids.empty()) return n.items.front().hash;
    for (const NodePtr& k : n.kids) {
      if (k) return any_hash(*k);
    }
    return 0;
  }

  static std::shared_ptr<Node> make_leaf_or_branch(std::vector<Entry> items, unsigned depth) {
    auto n = std::make_shared<Node>();
    if (items.size() <= kLeafCap || depth >= kMaxDepth) {
      n->items = std::move(items);
      return n;
    }
    std::array<std::vector<Entry>, kFan> parts;
    for (Entry& e : items) parts[slot(e.hash, depth)].push_back(std::move(e));
    n->kids.resize(kFan);
    for (std::size_t i = 0; i < kFan; ++i) {
      if (!parts[i].empty()) n->kids[i] = make_leaf_or_branch(std::move(parts[i]), depth + 1);
    }
    return n;
  }

  // A node this map alone holds, reached through nodes it alone holds, is
  // changed in place: no other version can see it. The fence pairs with the
  // release of the last other holder, whose reads come before our writes.
  static Node* owned(const NodePtr& n, bool path_owned) {
    if (!path_owned || n.use_count() != 1) return nullptr;
    std::atomic_thread_fence(std::memory_order_acquire);
    return const_cast<Node*>(n.get());
  }

  static NodePtr set_rec(const NodePtr& n, unsigned depth, std::size_t h, K&& key, V&& value, bool& added,
                         bool path_owned) {
    if (!n) {
      auto leaf = std::make_shared<Node>();
      leaf->items.push_back(Entry{h, std::move(key), std::move(value)});
      added = true;
      return leaf;
    }
    Node* own = owned(n, path_owned);
    if (n->kids.empty()) {
      if (own != nullptr) {
        for (Entry& e : own->items) {
          if (e.hash == h && e.key == key) {
            e.value = std::move(value);
            return n;
          }
        }
        added = true;
        if (own->items.size() < kLeafCap || depth >= kMaxDepth) {
          own->items.push_back(Entry{h, std::move(key), std::move(value)});
          return n;
        }
        std::vector<Entry> items = std::move(own->items);
        items.push_back(Entry{h, std::move(key), std::move(value)});
        return make_leaf_or_branch(std::move(items), depth);
      }
      std::vector<Entry> items = n->items;
      for (Entry& e : items) {
        if (e.hash == h && e.key == key) {
          e.value = std::move(value);
          auto leaf = std::make_shared<Node>();
          leaf->items = std::move(items);
          return leaf;
        }
      }
      items.push_back(Entry{h, std::move(key), std::move(value)});
      added = true;
      return make_leaf_or_branch(std::move(items), depth);
    }
    const std::size_t s = slot(h, depth);
    if (own != nullptr) {
      own->kids[s] = set_rec(own->kids[s], depth + 1, h, std::move(key), std::move(value), added, true);
      return n;
    }
    auto copy = std::make_shared<Node>();
    copy->kids = n->kids;
    copy->kids[s] = set_rec(n->kids[s], depth + 1, h, std::move(key), std::move(value), added, false);
    return copy;
  }

  static NodePtr erase_rec(const NodePtr& n, unsigned depth, std::size_t h, const K& key, bool& removed,
                           bool path_owned) {
    if (!n) return n;
    Node* own = owned(n, path_owned);
    if (n->kids.empty()) {
      for (std::size_t i = 0; i < n->items.size(); ++i) {
        const Entry& e = n->items[i];
        if (e.hash == h && e.key == key) {
          removed = true;
          if (n->items.size() == 1) return nullptr;
          if (own != nullptr) {
            own->items.erase(own->items.begin() + static_cast<std::ptrdiff_t>(i));
            return n;
          }
          auto leaf = std::make_shared<Node>();
          leaf->items.reserve(n->items.size() - 1);
          for (std::size_t j = 0; j < n->items.size(); ++j) {
            if (j != i) leaf->items.push_back(n->items[j]);
          }
          return leaf;
        }
      }
      return n;
    }
    const std::size_t s = slot(h, depth);
    NodePtr child = erase_rec(n->kids[s], depth + 1, h, key, removed, own != nullptr);
    if (!removed) return n;
    Node* out = own;
    NodePtr copy;
    if (out == nullptr) {
      auto fresh = std::make_shared<Node>();
      fresh->kids = n->kids;
      out = fresh.get();
      copy = std::move(fresh);
    } else {
      copy = n;
    }
    out->kids[s] = std::move(child);
    if (std::none_of(out->kids.begin(), out->kids.end(), [](const NodePtr& k) { return k != nullptr; })) {
      return nullptr;
    }
    return copy;
  }

  template <typename F>
  static void for_each_rec(const Node& n, F& f) {
    if (n.kids.empty()) {
      for (const Entry& e : n.items) f(e.key, e.value);
      return;
    }
    for (const NodePtr& k : n.kids) {
      if (k) for_each_rec(*k, f);
    }
  }

  static void collect(const Node* n, std::vector<const Entry*>& out) {
    if (n == nullptr) return;
    if (n->kids.empty()) {
      for (const Entry& e : n->items) out.push_back(&e);
      return;
    }
    for (const NodePtr& k : n->kids) collect(k.get(), out);
  }

  template <typename Same, typename F>
  static void diff_rec(const Node* a, const Node* b, Same& same, F& f) {
    if (a == b) return;
    if (a != nullptr && b != nullptr && !a->kids.empty() && !b->kids.empty()) {
      for (std::size_t i = 0; i < kFan; ++i) diff_rec(a->kids[i].get(), b->kids[i].get(), same, f);
      return;
    }
    // Leaves, or a leaf against a branch (tries of equal content may differ
    // in shape): match the entries by hash and key.
    std::vector<const Entry*> ea, eb;
    collect(a, ea);
    collect(b, eb);
    auto by_hash = [](const Entry* x, const Entry* y) { return x->hash < y->hash; };
    std::sort(ea.begin(), ea.end(), by_hash);
    std::sort(eb.begin(), eb.end(), by_hash);
    std::vector<bool> matched(eb.size(), false);
    for (const Entry* x : ea) {
      auto it = std::lower_bound(eb.begin(), eb.end(), x, by_hash);
      const Entry* twin = nullptr;
      for (; it != eb.end() && (*it)->hash == x->hash; ++it) {
        if ((*it)->key == x->key) {
          twin = *it;
          matched[static_cast<std::size_t>(it - eb.begin())] = true;
          break;
        }
      }
      if (twin == nullptr) {
        f(x->key, &x->value, static_cast<const V*>(nullptr));
      } else if (!same(x->value, twin->value)) {
        f(x->key, &x->value, &twin->value);
      }
    }
    for (std::size_t i = 0; i < eb.size(); ++i) {
      if (!matched[i]) f(eb[i]->key, static_cast<const V*>(nullptr), &eb[i]->value);
    }
  }

  NodePtr root_;
  std::size_t size_ = 0;
  mutable std::atomic<bool> identified_{false};
};

// A sorted list without duplicates, held as shared chunks behind a shared
// table of chunk pointers. A copy shares the table; an insertion or removal
// copies the table and one chunk, or writes them in place when this list
// alone holds them.
template <typename T, typename Less = std::less<T>>
class SortedChunkList {
  using Chunk = std::vector<T>;
  using ChunkPtr = std::shared_ptr<const Chunk>;
  using Table = std::vector<ChunkPtr>;
  static constexpr std::size_t kChunk = 64;

 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  bool contains(const T& v) const {
    const Table& t = chunks();
    const std::size_t c = chunk_for(v);
    if (c == t.size()) return false;
    const Chunk& ch = *t[c];
    auto it = std::lower_bound(ch.begin(), ch.end(), v, Less{});
    return it != ch.end() && !Less{}(v, *it);
  }

  // False when an equal element is present.
  bool insert(const T& v) {
    if (chunks().empty()) {
      own_table().push_back(std::make_shared<const Chunk>(Chunk{v}));
      size_ = 1;
      return true;
    }
    std::size_t c = chunk_for(v);
    if (c == chunks().size()) c = chunks().size() - 1;
    const Chunk& old = *chunks()[c];
    auto pos = std::lower_bound(old.begin(), old.end(), v, Less{});
    if (pos != old.end() && !Less{}(v, *pos)) return false;
    const auto at = pos - old.begin();
    Table& t = own_table();
    Chunk& ch = own_chunk(t, c, 1);
    ch.insert(ch.begin() + at, v);
    if (ch.size() > 2 * kChunk) {
      Chunk tail(ch.begin() + static_cast<std::ptrdiff_t>(ch.size() / 2), ch.end());
      ch.resize(ch.size() / 2);
      t.insert(t.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::make_shared<const Chunk>(std::move(tail)));
    }
    ++size_;
    return true;
  }

  bool erase(const T& v) { return erase_range(v, v) > 0; }

  // Removes every element e with lo <= e <= hi; returns how many went.
  std::size_t erase_range(const T& lo, const T& hi) {
    std::size_t c = chunk_for(lo);
    std::size_t removed = 0;
    while (c < chunks().size()) {
      const Chunk& old = *chunks()[c];
      if (Less{}(hi, old.front())) break;
      auto first = std::lower_bound(old.begin(), old.end(), lo, Less{});
      auto last = std::upper_bound(first, old.end(), hi, Less{});
      const std::size_t n = static_cast<std::size_t>(last - first);
      const bool past_end = last == old.end();
      if (n > 0) {
        removed += n;
        const auto from = first - old.begin(), to = last - old.begin();
        const bool whole = n == old.size();
        Table& t = own_table();
        if (whole) {
          t.erase(t.begin() + static_cast<std::ptrdiff_t>(c));
          continue;
        }
        Chunk& ch = own_chunk(t, c, 0);
        ch.erase(ch.begin() + from, ch.begin() + to);
      }
      if (!past_end) break;
      ++c;
    }
    size_ -= removed;
    return removed;
  }

  // Builds from elements already sorted and unique.
  static SortedChunkList from_sorted(std::vector<T> items) {
    SortedChunkList out;
    out.size_ = items.size();
    if (items.empty()) return out;
    Table& t = out.own_table();
    t.reserve((items.size() + kChunk - 1) / kChunk);
    for (std::size_t i = 0; i < items.size(); i += kChunk) {
      const std::size_t end = std::min(items.size(), i + kChunk);
      t.push_back(std::make_shared<const Chunk>(
          Chunk(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(i)),
                std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)))));
    }
    return out;
  }

  template <typename F>
  void for_each(F&& f) const {
    for (const ChunkPtr& c : chunks()) {
      for (const T& v : *c) f(v);
    }
  }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size_);
    for_each([&](const T& v) { out.push_back(v); });
    return out;
  }

 private:
  const Table& chunks() const {
    static const Table kNone;
    return table_ ? *table_ : kNone;
  }
  // The table, this list's own (copied first when shared).
  Table& own_table() {
    if (!table_) {
      table_ = std::make_shared<const Table>();
    } else if (table_.use_count() != 1) {
      table_ = std::make_shared<const Table>(*table_);
    } else {
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return const_cast<Table&>(*table_);
  }
  // Chunk c of an owned table, its own (copied, with room for `extra`, when shared).
  static Chunk& own_chunk(Table& t, std::size_t c, std::size_t extra) {
    if (t[c].use_count() != 1) {
      auto copy = std::make_shared<Chunk>();
      copy->reserve(t[c]->size() + extra);
      copy->assign(t[c]->begin(), t[c]->end());
      t[c] = std::move(copy);
    } else {
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return const_cast<Chunk&>(*t[c]);
  }
  // First chunk whose last element is not less than v.
  std::size_t chunk_for(const T& v) const {
    const Table& t = chunks();
    auto it = std::lower_bound(t.begin(), t.end(), v, [](const ChunkPtr& c, const T& x) { return Less{}(c->back(), x); });
    return static_cast<std::size_t>(it - t.begin());
  }

  std::shared_ptr<const Table> table_;
  std::size_t size_ = 0;
};

}  // namespace tessarin::live_index
