// Structure-sharing containers for index versions. A copy shares every node
// with its origin; a change copies only the nodes on its path, so changing
// one file's entries costs in proportion to that file, not to the project.
// Nodes a change has already copied are its own: further changes to the
// same version write them in place.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/release_storage.h"

namespace tessarin::live_index {

// A hash trie: 32-way branches, leaves of a few entries. Iteration order
// follows the hashes and carries no meaning. A branch holds only the slots
// in use (a bitmap and one pointer per held slot) in one block with its
// count: copying a path copies and counts only the children there are.
// With `KeepHashes` false an entry holds no hash and works it out from its
// key where needed: the same tree and order in fewer bytes, for maps of
// many small entries whose keys hash cheaply.
template <typename K, typename V, typename Hash = std::hash<K>, bool KeepHashes = true>
class PersistentMap {
  struct HashedEntry {
    std::size_t hash;
    K key;
    V value;
    std::size_t hash_of() const { return hash; }
  };
  struct PlainEntry {
    K key;
    V value;
    std::size_t hash_of() const { return Hash{}(key); }
  };
  using Entry = std::conditional_t<KeepHashes, HashedEntry, PlainEntry>;
  static Entry make_entry(std::size_t h, K&& key, V&& value) {
    if constexpr (KeepHashes) {
      return Entry{h, std::move(key), std::move(value)};
    } else {
      return Entry{std::move(key), std::move(value)};
    }
  }
  template <typename Q>
  static bool matches(const Entry& e, std::size_t h, const Q& key) {
    if constexpr (KeepHashes) {
      return e.hash == h && e.key == key;
    } else {
      return e.key == key;
    }
  }
  struct Node {
    mutable std::atomic<std::uint32_t> refs{1};
    std::uint32_t bitmap = 0;  // a branch's held slots; a leaf's entry count
    std::uint8_t cap = 0;      // a branch's room for children
    bool leaf = false;
  };
  // A leaf's entries follow its header in the same block, as many as its
  // `bitmap` counts: one block a leaf, not a header and a vector's array.
  struct Leaf : Node {};
  static constexpr std::size_t kLeafHead = (sizeof(Leaf) + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
  // The children follow the header, in slot order.
  struct alignas(alignof(const Node*)) Branch : Node {};
  static_assert(sizeof(Branch) % alignof(const Node*) == 0);

  // One counted reference to a node (a null one holds nothing).
  class NodeRef {
   public:
    NodeRef() = default;
    explicit NodeRef(const Node* adopted) : p_(adopted) {}
    NodeRef(const NodeRef& o) : p_(o.p_) { retain(p_); }
    NodeRef(NodeRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    NodeRef& operator=(NodeRef o) noexcept {
      std::swap(p_, o.p_);
      return *this;
    }
    ~NodeRef() { release(p_); }
    const Node* get() const { return p_; }
    const Node* take() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

   private:
    const Node* p_ = nullptr;
  };
  // The root, counted by a shared_ptr so that its identity can be handed out.
  using RootPtr = std::shared_ptr<const Node>;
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
      if (n->leaf) {
        for (const Entry& e : items_of(n)) {
          if (matches(e, h, key)) return &e.value;
        }
        return nullptr;
      }
      n = kid(n, slot(h, depth));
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
    NodeRef next = set_rec(root_.get(), 0, h, std::move(key), std::move(value), added, root_owned(in_place));
    if (next.get() != root_.get()) root_ = make_root(std::move(next));
    if (added) ++size_;
  }

  bool erase(const K& key) {
    if (!root_) return false;
    const std::size_t h = Hash{}(key);
    bool removed = false;
    const bool in_place = !identified_.load(std::memory_order_relaxed);
    NodeRef next = erase_rec(root_.get(), 0, h, key, removed, root_owned(in_place));
    if (removed) {
      identified_.store(false, std::memory_order_relaxed);
      if (next.get() != root_.get()) root_ = make_root(std::move(next));
      --size_;
    }
    return removed;
  }

  template <typename F>
  void for_each(F&& f) const {
    if (root_) for_each_rec(root_.get(), f);
  }
  // The entries of one shard (shard_of their hash), in for_each's order.
  template <typename F>
  void for_each_in_shard(std::size_t shard, F&& f) const {
    if (!root_) return;
    const Node* r = root_.get();
    if (!r->leaf) {
      if (const Node* k = kid(r, shard)) for_each_rec(k, f);
      return;
    }
    for (const Entry& e : items_of(r))
      if (shard_of(e.hash_of()) == shard) f(e.key, e.value);
  }
  // The same, stopping at the first f(key, value) that returns false; false
  // when it stopped there.
  template <typename F>
  bool for_each_while(F&& f) const {
    return !root_ || for_each_while_rec(root_.get(), f);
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
    NodeRef node;
    std::size_t count = 0;
  };
  // The entries' keys all lie in one shard.
  static Shard build_shard(std::vector<std::pair<K, V>> entries) {
    Shard s;
    s.count = entries.size();
    s.items.reserve(entries.size());
    if constexpr (KeepHashes) {
      for (auto& [k, v] : entries) {
        const std::size_t h = Hash{}(k);
        s.items.push_back(make_entry(h, std::move(k), std::move(v)));
      }
      if (s.items.size() > kLeafCap) s.node = make_leaf_or_branch(std::move(s.items), 1);
    } else {
      // An entry without a hash would work it out again at every level it
      // is split at: each is hashed once here instead.
      std::vector<std::size_t> hashes;
      if (entries.size() > kLeafCap) hashes.reserve(entries.size());
      for (auto& [k, v] : entries) {
        if (entries.size() > kLeafCap) hashes.push_back(Hash{}(k));
        s.items.push_back(make_entry(0, std::move(k), std::move(v)));
      }
      if (s.items.size() > kLeafCap) s.node = make_leaf_or_branch(std::move(s.items), 1, hashes);
    }
    return s;
  }
  static PersistentMap join_shards(std::vector<Shard> shards) {
    PersistentMap out;
    for (const Shard& s : shards) out.size_ += s.count;
    if (out.size_ == 0) return out;
    if (out.size_ <= kLeafCap) {
      std::vector<Entry> all;
      for (Shard& s : shards) std::move(s.items.begin(), s.items.end(), std::back_inserter(all));
      out.root_ = make_root(make_leaf_or_branch(std::move(all), 0));
      return out;
    }
    std::array<NodeRef, kFan> kids;
    for (Shard& s : shards) {
      if (s.count == 0) continue;
      const std::size_t at = s.node ? slot(any_hash(s.node.get()), 0) : slot(s.items.front().hash_of(), 0);
      kids[at] = s.node ? std::move(s.node) : make_leaf_or_branch(std::move(s.items), 1);
    }
    out.root_ = make_root(branch_of(kids));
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
    if constexpr (!KeepHashes) {
      // The same tree, each key hashed once.
      std::vector<std::size_t> hashes;
      hashes.reserve(entries.size());
      for (const auto& e : entries) hashes.push_back(Hash{}(e.first));
      return from_entries(std::move(entries), hashes);
    }
    std::vector<std::vector<std::pair<K, V>>> parts(kFan);
    for (auto& e : entries) parts[shard_of(Hash{}(e.first))].push_back(std::move(e));
    std::vector<Shard> shards;
    shards.reserve(kFan);
    for (auto& p : parts) shards.push_back(build_shard(std::move(p)));
    return join_shards(std::move(shards));
  }
  // The same map with the shards built by `parallel_for(count, fn)`, which
  // calls fn(i) once for every i below count, on any threads.
  template <typename ParallelFor>
  static PersistentMap from_entries_on(std::vector<std::pair<K, V>> entries, ParallelFor&& parallel_for) {
    if (!KeepHashes || entries.size() <= kLeafCap) return from_entries(std::move(entries));
    std::vector<std::vector<std::pair<K, V>>> parts(kFan);
    for (auto& e : entries) parts[shard_of(Hash{}(e.first))].push_back(std::move(e));
    std::vector<Shard> shards(kFan);
    parallel_for(kFan, [&](std::size_t s) { shards[s] = build_shard(std::move(parts[s])); });
    return join_shards(std::move(shards));
  }
  // The same map from keys whose hashes the caller already holds:
  // `hashes[i]` is Hash of `entries[i]`'s key (empty: each is worked out
  // here). A key met in many entry lists, such as a file's path in the
  // reference maps, is then hashed once for all of them.
  static PersistentMap from_entries(std::vector<std::pair<K, V>> entries, std::span<const std::size_t> hashes) {
    // An entry that keeps its hash takes it from the shards' build.
    if (KeepHashes || hashes.empty() || entries.size() <= kLeafCap) return from_entries(std::move(entries));
    std::vector<Entry> items;
    items.reserve(entries.size());
    for (auto& [k, v] : entries) items.push_back(make_entry(0, std::move(k), std::move(v)));
    common::release_storage(entries);
    PersistentMap out;
    out.size_ = items.size();
    out.root_ = make_root(make_leaf_or_branch(std::move(items), 0, hashes));
    return out;
  }

 private:
  static std::size_t slot(std::size_t h, unsigned depth) { return (h >> (depth * kBits)) & (kFan - 1); }

  static Entry* entries_of(Node* n) { return reinterpret_cast<Entry*>(reinterpret_cast<char*>(n) + kLeafHead); }
  static std::span<const Entry> items_of(const Node* n) {
    return {reinterpret_cast<const Entry*>(reinterpret_cast<const char*>(n) + kLeafHead), n->bitmap};
  }
  // A leaf's entries, for a change to a leaf this map owns.
  static std::span<Entry> own_items(const Node* n) {
    Node* m = const_cast<Node*>(n);
    return {entries_of(m), m->bitmap};
  }
  static const Node* const* kids_of(const Node* n) {
    return reinterpret_cast<const Node* const*>(reinterpret_cast<const char*>(n) + sizeof(Branch));
  }
  static const Node** kids_of(Node* n) {
    return reinterpret_cast<const Node**>(reinterpret_cast<char*>(n) + sizeof(Branch));
  }
  static unsigned count_of(const Node* n) { return static_cast<unsigned>(std::popcount(n->bitmap)); }
  // Where slot s sits (or would sit) among a branch's children.
  static unsigned index_of(const Node* n, std::size_t s) {
    return static_cast<unsigned>(std::popcount(n->bitmap & ((std::uint32_t{1} << s) - 1)));
  }
  static bool holds(const Node* n, std::size_t s) { return ((n->bitmap >> s) & 1u) != 0; }
  static const Node* kid(const Node* n, std::size_t s) {
    return holds(n, s) ? kids_of(n)[index_of(n, s)] : nullptr;
  }

  static void retain(const Node* n) {
    if (n != nullptr) n->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(const Node* n) {
    if (n == nullptr || n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Node* m = const_cast<Node*>(n);
    if (m->leaf) {
      std::destroy_n(entries_of(m), m->bitmap);
      static_cast<Leaf*>(m)->~Leaf();
      ::operator delete(m);
      return;
    }
    const Node** kids = kids_of(m);
    for (unsigned i = 0, c = count_of(m); i < c; ++i) release(kids[i]);
    static_cast<Branch*>(m)->~Branch();
    ::operator delete(m);
  }
  // A branch with room for `cap` children holding none yet (null pointers
  // in the held slots, so that it frees cleanly until they are filled).
  static Branch* new_branch(std::uint32_t bitmap, unsigned cap) {
    void* mem = ::operator new(sizeof(Branch) + cap * sizeof(const Node*));
    Branch* b = new (mem) Branch();
    b->bitmap = bitmap;
    b->cap = static_cast<std::uint8_t>(cap);
    std::fill_n(kids_of(b), cap, nullptr);
    return b;
  }
  static NodeRef branch_of(std::array<NodeRef, kFan>& kids) {
    std::uint32_t bitmap = 0;
    for (std::size_t i = 0; i < kFan; ++i) {
      if (kids[i]) bitmap |= std::uint32_t{1} << i;
    }
    NodeRef out(new_branch(bitmap, static_cast<unsigned>(std::popcount(bitmap))));
    const Node** to = kids_of(const_cast<Node*>(out.get()));
    for (std::size_t i = 0, at = 0; i < kFan; ++i) {
      if (kids[i]) to[at++] = kids[i].take();
    }
    return out;
  }
  static NodeRef leaf_of(std::vector<Entry> items) {
    void* mem = ::operator new(kLeafHead + items.size() * sizeof(Entry));
    Leaf* leaf = new (mem) Leaf();
    leaf->leaf = true;
    NodeRef out(leaf);
    // The count follows each entry in, so that the leaf frees what it holds
    // whatever happens on the way.
    Entry* to = entries_of(leaf);
    for (Entry& e : items) {
      new (to + leaf->bitmap) Entry(std::move(e));
      ++leaf->bitmap;
    }
    return out;
  }
  static std::vector<Entry> moved_items(const Node* n) {
    std::span<Entry> mine = own_items(n);
    return std::vector<Entry>(std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
  }
  static RootPtr make_root(NodeRef n) {
    if (!n) return nullptr;
    const Node* raw = n.get();
    RootPtr root(raw, [](const Node* r) { release(r); });
    n.take();
    return root;
  }
  // Whether this map's root may change in place: held by this map alone,
  // and no identity of it handed out since the last change.
  bool root_owned(bool in_place) const {
    if (!in_place || !root_ || root_.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }
  // A child reached through nodes this map alone holds, and held by its
  // parent alone, is this map's own: no other version can see it. The fence
  // pairs with the release of the last other holder, whose reads come
  // before our writes.
  static bool kid_owned(const Node* n, bool parent_owned) {
    if (!parent_owned || n == nullptr || n->refs.load(std::memory_order_relaxed) != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }

  static std::size_t any_hash(const Node* n) {
    if (n->leaf) return items_of(n).front().hash_of();
    return count_of(n) != 0 ? any_hash(kids_of(n)[0]) : 0;
  }

  // `hashes`, when given, holds each entry's hash in the same order, for
  // entries that hold none: each is then worked out once, not again at
  // every level the entries are split at.
  static NodeRef make_leaf_or_branch(std::vector<Entry> items, unsigned depth,
                                     std::span<const std::size_t> hashes = {}) {
    if (items.size() <= kLeafCap || depth >= kMaxDepth) return leaf_of(std::move(items));
    // Each part at its exact size: the leaves hold most of a map's bytes,
    // and growing them by doubling would leave a fifth of those unused.
    std::vector<std::uint8_t> slots(items.size());
    std::array<std::uint32_t, kFan> counts{};
    for (std::size_t i = 0; i < items.size(); ++i) {
      slots[i] = static_cast<std::uint8_t>(slot(hashes.empty() ? items[i].hash_of() : hashes[i], depth));
      ++counts[slots[i]];
    }
    // A part that will be split again takes its entries' hashes along.
    const auto hashes_kept = [&](std::size_t part) { return !hashes.empty() && counts[part] > kLeafCap; };
    std::array<std::vector<Entry>, kFan> parts;
    std::array<std::vector<std::size_t>, kFan> part_hashes;
    for (std::size_t i = 0; i < kFan; ++i) {
      parts[i].reserve(counts[i]);
      if (hashes_kept(i)) part_hashes[i].reserve(counts[i]);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      parts[slots[i]].push_back(std::move(items[i]));
      if (hashes_kept(slots[i])) part_hashes[slots[i]].push_back(hashes[i]);
    }
    common::release_storage(items);
    std::array<NodeRef, kFan> kids;
    for (std::size_t i = 0; i < kFan; ++i) {
      if (!parts[i].empty()) kids[i] = make_leaf_or_branch(std::move(parts[i]), depth + 1, part_hashes[i]);
    }
    return branch_of(kids);
  }

  // A copy of branch n with child slot s set to `to` (null: slot s left out),
  // every other child shared.
  static NodeRef copy_with(const Node* n, std::size_t s, NodeRef to) {
    std::uint32_t bitmap = n->bitmap & ~(std::uint32_t{1} << s);
    if (to) bitmap |= std::uint32_t{1} << s;
    NodeRef out(new_branch(bitmap, static_cast<unsigned>(std::popcount(bitmap))));
    const Node** dst = kids_of(const_cast<Node*>(out.get()));
    const Node* const* src = kids_of(n);
    const unsigned c = count_of(n);
    // The slots below s sit at the same places in both.
    const unsigned at = index_of(n, s);
    unsigned i = 0, j = 0;
    for (; i < at; ++i, ++j) {
      retain(src[i]);
      dst[j] = src[i];
    }
    if (holds(n, s)) ++i;
    if (to) dst[j++] = to.take();
    for (; i < c; ++i, ++j) {
      retain(src[i]);
      dst[j] = src[i];
    }
    return out;
  }
  // Sets child slot s of branch n, which this map owns, to `to`: in place
  // when the slot is held or there is room, else into a grown copy that
  // takes over n's children. Returns the node to stand where n stood.
  static NodeRef put_in_place(const Node* n, std::size_t s, NodeRef to) {
    Node* m = const_cast<Node*>(n);
    const unsigned at = index_of(m, s);
    const unsigned c = count_of(m);
    const Node** kids = kids_of(m);
    if (holds(m, s)) {
      if (to) {
        release(std::exchange(kids[at], to.take()));
      } else {
        const Node* gone = kids[at];
        std::move(kids + at + 1, kids + c, kids + at);
        kids[c - 1] = nullptr;
        m->bitmap &= ~(std::uint32_t{1} << s);
        release(gone);
      }
      retain(n);
      return NodeRef(n);
    }
    if (!to) {
      retain(n);
      return NodeRef(n);
    }
    if (c < m->cap) {
      std::move_backward(kids + at, kids + c, kids + c + 1);
      kids[at] = to.take();
      m->bitmap |= std::uint32_t{1} << s;
      retain(n);
      return NodeRef(n);
    }
    // Grown in steps of doubling, so that sets one by one into an owned
    // branch do not copy it at every new slot.
    const unsigned cap = std::min<unsigned>(kFan, std::max(c + 1, 2 * c));
    NodeRef out(new_branch(m->bitmap | (std::uint32_t{1} << s), cap));
    const Node** dst = kids_of(const_cast<Node*>(out.get()));
    std::copy(kids, kids + at, dst);
    dst[at] = to.take();
    std::copy(kids + at, kids + c, dst + at + 1);
    std::fill_n(kids, c, nullptr);  // handed over to the grown node
    m->bitmap = 0;
    return out;
  }

  static NodeRef set_rec(const Node* n, unsigned depth, std::size_t h, K&& key, V&& value, bool& added, bool own) {
    if (n == nullptr) {
      std::vector<Entry> items;
      items.push_back(make_entry(h, std::move(key), std::move(value)));
      added = true;
      return leaf_of(std::move(items));
    }
    if (n->leaf) {
      if (own) {
        for (Entry& e : own_items(n)) {
          if (matches(e, h, key)) {
            e.value = std::move(value);
            retain(n);
            return NodeRef(n);
          }
        }
        added = true;
        // A leaf has no room past its entries: the grown one takes them
        // over and stands where it stood.
        std::vector<Entry> items = moved_items(n);
        items.push_back(make_entry(h, std::move(key), std::move(value)));
        return make_leaf_or_branch(std::move(items), depth);
      }
      std::vector<Entry> items(items_of(n).begin(), items_of(n).end());
      for (Entry& e : items) {
        if (matches(e, h, key)) {
          e.value = std::move(value);
          return leaf_of(std::move(items));
        }
      }
      items.push_back(make_entry(h, std::move(key), std::move(value)));
      added = true;
      return make_leaf_or_branch(std::move(items), depth);
    }
    const std::size_t s = slot(h, depth);
    const Node* k = kid(n, s);
    NodeRef next = set_rec(k, depth + 1, h, std::move(key), std::move(value), added, kid_owned(k, own));
    return with_kid(n, s, k, std::move(next), own);
  }

  // `n` with slot `s` (now `k`) holding `child`: changed where it stands when
  // owned, else a copy; `n` itself when the slot is unchanged.
  static NodeRef with_kid(const Node* n, std::size_t s, const Node* k, NodeRef child, bool own) {
    if (own) {
      if (child.get() == k) {
        retain(n);
        return NodeRef(n);
      }
      return put_in_place(n, s, std::move(child));
    }
    return copy_with(n, s, std::move(child));
  }

  static NodeRef erase_rec(const Node* n, unsigned depth, std::size_t h, const K& key, bool& removed, bool own) {
    if (n->leaf) {
      const std::span<const Entry> items = items_of(n);
      for (std::size_t i = 0; i < items.size(); ++i) {
        const Entry& e = items[i];
        if (matches(e, h, key)) {
          removed = true;
          if (items.size() == 1) return NodeRef();
          if (own) {
            std::span<Entry> mine = own_items(n);
            std::move(mine.begin() + static_cast<std::ptrdiff_t>(i) + 1, mine.end(),
                      mine.begin() + static_cast<std::ptrdiff_t>(i));
            std::destroy_at(&mine.back());
            --const_cast<Node*>(n)->bitmap;
            retain(n);
            return NodeRef(n);
          }
          std::vector<Entry> rest;
          rest.reserve(items.size() - 1);
          for (std::size_t j = 0; j < items.size(); ++j) {
            if (j != i) rest.push_back(items[j]);
          }
          return leaf_of(std::move(rest));
        }
      }
      retain(n);
      return NodeRef(n);
    }
    const std::size_t s = slot(h, depth);
    const Node* k = kid(n, s);
    NodeRef child;
    if (k != nullptr) child = erase_rec(k, depth + 1, h, key, removed, kid_owned(k, own));
    if (!removed) {
      retain(n);
      return NodeRef(n);
    }
    if (!child && count_of(n) == 1) return NodeRef();
    return with_kid(n, s, k, std::move(child), own);
  }

  template <typename F>
  static void for_each_rec(const Node* n, F& f) {
    if (n->leaf) {
      for (const Entry& e : items_of(n)) f(e.key, e.value);
      return;
    }
    const Node* const* kids = kids_of(n);
    for (unsigned i = 0, c = count_of(n); i < c; ++i) for_each_rec(kids[i], f);
  }

  template <typename F>
  static bool for_each_while_rec(const Node* n, F& f) {
    if (n->leaf) {
      for (const Entry& e : items_of(n)) {
        if (!f(e.key, e.value)) return false;
      }
      return true;
    }
    const Node* const* kids = kids_of(n);
    for (unsigned i = 0, c = count_of(n); i < c; ++i) {
      if (!for_each_while_rec(kids[i], f)) return false;
    }
    return true;
  }

  static void collect(const Node* n, std::vector<const Entry*>& out) {
    if (n == nullptr) return;
    if (n->leaf) {
      for (const Entry& e : items_of(n)) out.push_back(&e);
      return;
    }
    const Node* const* kids = kids_of(n);
    for (unsigned i = 0, c = count_of(n); i < c; ++i) collect(kids[i], out);
  }

  template <typename Same, typename F>
  static void diff_rec(const Node* a, const Node* b, Same& same, F& f) {
    if (a == b) return;
    if (a != nullptr && b != nullptr && !a->leaf && !b->leaf) {
      for (std::size_t i = 0; i < kFan; ++i) diff_rec(kid(a, i), kid(b, i), same, f);
      return;
    }
    // Leaves, or a leaf against a branch (tries of equal content may differ
    // in shape): match the entries by hash and key.
    std::vector<const Entry*> ca, cb;
    collect(a, ca);
    collect(b, cb);
    using Hashed = std::pair<std::size_t, const Entry*>;
    const auto hashed = [](const std::vector<const Entry*>& in) {
      std::vector<Hashed> out;
      out.reserve(in.size());
      for (const Entry* e : in) out.emplace_back(e->hash_of(), e);
      std::sort(out.begin(), out.end(), [](const Hashed& x, const Hashed& y) { return x.first < y.first; });
      return out;
    };
    const std::vector<Hashed> ea = hashed(ca), eb = hashed(cb);
    std::vector<bool> matched(eb.size(), false);
    for (const auto& [h, x] : ea) {
      auto it = std::lower_bound(eb.begin(), eb.end(), h, [](const Hashed& y, std::size_t v) { return y.first < v; });
      const Entry* twin = nullptr;
      for (; it != eb.end() && it->first == h; ++it) {
        if (it->second->key == x->key) {
          twin = it->second;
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
      if (!matched[i]) f(eb[i].second->key, static_cast<const V*>(nullptr), &eb[i].second->value);
    }
  }

  RootPtr root_;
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
