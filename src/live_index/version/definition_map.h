// Per symbol name id (`parsing::Name::id`), the paths of the files defining a
// symbol of that name, in byte order; the map holds no name text.
// Name ids are dense small integers, so the map is a radix tree over the id's
// bits with the values in leaves of 64 slots: no key, hash or node per name.
// Versions share nodes the way PersistentMap's do.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarin::live_index {

// A name's defining paths, in byte order. Nearly every name has one, held
// inline; two or more share one list that is never changed.
class DefinitionPaths {
  struct Many {
    std::atomic<std::size_t> refs{1};
    std::vector<std::string_view> paths;
  };
  static constexpr std::size_t kMany = ~std::size_t{0};  // no path is that long

 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    iterator() = default;
    std::string_view operator*() const { return (*of_)[at_]; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    friend class DefinitionPaths;
    iterator(const DefinitionPaths* of, std::size_t at) : of_(of), at_(at) {}
    const DefinitionPaths* of_ = nullptr;
    std::size_t at_ = 0;
  };

  DefinitionPaths() = default;
  explicit DefinitionPaths(std::string_view path) : data_(path.data()), size_(path.size()) {}
  // Paths in byte order, without duplicates.
  explicit DefinitionPaths(std::vector<std::string_view> sorted) {
    if (sorted.size() == 1) {
      *this = DefinitionPaths(sorted.front());
    } else if (sorted.size() > 1) {
      auto* many = new Many;
      many->paths = std::move(sorted);
      data_ = many;
      size_ = kMany;
    }
  }
  DefinitionPaths(const DefinitionPaths& o) : data_(o.data_), size_(o.size_) {
    if (many() != nullptr) many()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  DefinitionPaths(DefinitionPaths&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  DefinitionPaths& operator=(DefinitionPaths o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~DefinitionPaths() {
    if (Many* m = many(); m != nullptr && m->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete m;
  }

  std::size_t size() const {
    if (many() != nullptr) return many()->paths.size();
    return data_ != nullptr ? 1 : 0;
  }
  bool empty() const { return data_ == nullptr; }
  std::string_view operator[](std::size_t i) const {
    if (const Many* m = many()) return m->paths[i];
    return {static_cast<const char*>(data_), size_};
  }
  std::string_view front() const { return (*this)[0]; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }
  bool operator==(const DefinitionPaths& o) const {
    if (size() != o.size()) return false;
    for (std::size_t i = 0; i < size(); ++i) {
      if ((*this)[i] != o[i]) return false;
    }
    return true;
  }
  // Heap bytes of the shared list, when there is one.
  std::size_t heap_bytes() const {
    const Many* m = many();
    return m != nullptr ? sizeof(Many) + m->paths.capacity() * sizeof(std::string_view) : 0;
  }

 private:
  Many* many() const { return size_ == kMany ? static_cast<Many*>(const_cast<void*>(data_)) : nullptr; }

  const void* data_ = nullptr;  // the path's bytes, or the shared list
  std::size_t size_ = 0;        // the path's length, or kMany
};

class DefinitionMap {
  static constexpr unsigned kBits = 6;
  static constexpr std::size_t kFan = std::size_t{1} << kBits;
  using NodePtr = std::shared_ptr<const void>;
  struct Leaf {
    std::array<DefinitionPaths, kFan> slots;  // empty: no entry
  };
  struct Branch {
    std::array<NodePtr, kFan> kids;
  };

 public:
  DefinitionMap() = default;
  // As PersistentMap's: only the moved-to map keeps the mark that its tree's
  // identity was handed out.
  DefinitionMap(const DefinitionMap& o) : root_(o.root_), shift_(o.shift_), size_(o.size_) {}
  DefinitionMap(DefinitionMap&& o) noexcept
      : root_(std::move(o.root_)),
        shift_(o.shift_),
        size_(o.size_),
        identified_(o.identified_.load(std::memory_order_relaxed)) {}
  DefinitionMap& operator=(const DefinitionMap& o) {
    root_ = o.root_;
    shift_ = o.shift_;
    size_ = o.size_;
    identified_.store(false, std::memory_order_relaxed);
    return *this;
  }
  DefinitionMap& operator=(DefinitionMap&& o) noexcept {
    root_ = std::move(o.root_);
    shift_ = o.shift_;
    size_ = o.size_;
    identified_.store(o.identified_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const DefinitionPaths* find(std::uint32_t id) const {
    if (!root_ || !fits(id, shift_)) return nullptr;
    const void* n = root_.get();
    for (unsigned s = shift_; s > 0; s -= kBits) {
      n = static_cast<const Branch*>(n)->kids[slot(id, s)].get();
      if (n == nullptr) return nullptr;
    }
    const DefinitionPaths& v = static_cast<const Leaf*>(n)->slots[slot(id, 0)];
    return v.empty() ? nullptr : &v;
  }
  bool contains(std::uint32_t id) const { return find(id) != nullptr; }

  // As PersistentMap::identity.
  std::shared_ptr<const void> identity() const {
    identified_.store(true, std::memory_order_relaxed);
    return root_;
  }

  // Inserts or replaces; an empty value erases.
  void set(std::uint32_t id, DefinitionPaths value) {
    if (value.empty()) {
      erase(id);
      return;
    }
    const bool in_place = !identified_.exchange(false, std::memory_order_relaxed);
    if (!root_) {
      shift_ = 0;
      while (!fits(id, shift_)) shift_ += kBits;
    }
    while (!fits(id, shift_)) {
      auto up = std::make_shared<Branch>();
      up->kids[0] = std::move(root_);
      root_ = std::move(up);
      shift_ += kBits;
    }
    bool added = false;
    root_ = set_rec(root_, shift_, id, std::move(value), added, in_place);
    if (added) ++size_;
  }

  bool erase(std::uint32_t id) {
    if (find(id) == nullptr) return false;
    const bool in_place = !identified_.exchange(false, std::memory_order_relaxed);
    root_ = erase_rec(root_, shift_, id, in_place);
    --size_;
    return true;
  }

  // In ascending id order.
  template <typename F>
  void for_each(F&& f) const {
    if (root_) for_each_rec(root_.get(), shift_, 0, f);
  }

  // Calls f(id, value in a or null, value in b or null) for every id whose
  // entries differ (`same` compares two values). Subtrees the maps share are
  // passed over.
  template <typename Same, typename F>
  static void for_each_difference(const DefinitionMap& a, const DefinitionMap& b, Same&& same, F&& f) {
    const unsigned top = std::max(a.shift_, b.shift_);
    diff_rec(Ref{a.root_.get(), a.shift_}, Ref{b.root_.get(), b.shift_}, top, 0, same, f);
  }

  // Bulk construction: the ids split by `shard_of`, whole leaves to a shard,
  // so a caller may build the shards on several threads, then join them.
  static constexpr std::size_t kShards = 32;
  static std::size_t shard_of(std::uint32_t id) { return (id >> kBits) % kShards; }
  class Shard {
    friend class DefinitionMap;
    std::vector<std::pair<std::uint32_t, NodePtr>> leaves;  // by the leaf's first id
    std::size_t count = 0;
  };
  // The entries' ids lie in one shard, ascending and distinct; no value is empty.
  static Shard build_shard(std::vector<std::pair<std::uint32_t, DefinitionPaths>> entries) {
    Shard s;
    s.count = entries.size();
    std::shared_ptr<Leaf> leaf;
    for (auto& [id, paths] : entries) {
      const std::uint32_t first = id & ~static_cast<std::uint32_t>(kFan - 1);
      if (!leaf || s.leaves.back().first != first) {
        leaf = std::make_shared<Leaf>();
        s.leaves.emplace_back(first, leaf);
      }
      leaf->slots[slot(id, 0)] = std::move(paths);
    }
    return s;
  }
  static DefinitionMap join_shards(std::vector<Shard> shards) {
    DefinitionMap out;
    std::uint32_t last = 0;
    for (const Shard& s : shards) {
      out.size_ += s.count;
      if (!s.leaves.empty()) last = std::max(last, s.leaves.back().first);
    }
    if (out.size_ == 0) return out;
    while (!fits(last, out.shift_)) out.shift_ += kBits;
    std::shared_ptr<Branch> root;
    if (out.shift_ > 0) root = std::make_shared<Branch>();
    for (Shard& s : shards) {
      for (auto& [first, leaf] : s.leaves) {
        if (!root) {
          out.root_ = std::move(leaf);  // the one leaf
          continue;
        }
        Branch* n = root.get();
        for (unsigned sh = out.shift_; sh > kBits; sh -= kBits) {
          NodePtr& kid = n->kids[slot(first, sh)];
          if (!kid) kid = std::make_shared<Branch>();
          n = static_cast<Branch*>(const_cast<void*>(kid.get()));
        }
        n->kids[slot(first, kBits)] = std::move(leaf);
      }
    }
    if (root) out.root_ = std::move(root);
    return out;
  }

  // Bytes of the nodes and the shared lists.
  std::size_t bytes() const { return root_ ? bytes_rec(root_.get(), shift_) : 0; }

 private:
  struct Ref {
    const void* node;
    unsigned shift;  // the node's own level
  };

  static std::size_t slot(std::uint32_t id, unsigned shift) { return (id >> shift) & (kFan - 1); }
  // Whether a root at `shift` covers the id.
  static bool fits(std::uint32_t id, unsigned shift) { return (std::uint64_t{id} >> (shift + kBits)) == 0; }

  // As PersistentMap's: a node this map alone holds, reached through nodes
  // it alone holds, changes in place.
  template <typename N>
  static N* owned(const NodePtr& n, bool path_owned) {
    if (!path_owned || n.use_count() != 1) return nullptr;
    std::atomic_thread_fence(std::memory_order_acquire);
    return static_cast<N*>(const_cast<void*>(n.get()));
  }

  static NodePtr set_rec(const NodePtr& n, unsigned shift, std::uint32_t id, DefinitionPaths&& value, bool& added,
                         bool path_owned) {
    if (shift == 0) {
      Leaf* own = n ? owned<Leaf>(n, path_owned) : nullptr;
      std::shared_ptr<Leaf> copy;
      if (own == nullptr) {
        copy = n ? std::make_shared<Leaf>(*static_cast<const Leaf*>(n.get())) : std::make_shared<Leaf>();
        own = copy.get();
      }
      DefinitionPaths& v = own->slots[slot(id, 0)];
      added = v.empty();
      v = std::move(value);
      return copy ? NodePtr(std::move(copy)) : n;
    }
    Branch* own = n ? owned<Branch>(n, path_owned) : nullptr;
    std::shared_ptr<Branch> copy;
    if (own == nullptr) {
      copy = n ? std::make_shared<Branch>(*static_cast<const Branch*>(n.get())) : std::make_shared<Branch>();
      own = copy.get();
    }
    NodePtr& kid = own->kids[slot(id, shift)];
    kid = set_rec(kid, shift - kBits, id, std::move(value), added, copy == nullptr);
    return copy ? NodePtr(std::move(copy)) : n;
  }

  // The id is present. Nodes left empty go.
  static NodePtr erase_rec(const NodePtr& n, unsigned shift, std::uint32_t id, bool path_owned) {
    if (shift == 0) {
      const Leaf& old = *static_cast<const Leaf*>(n.get());
      std::size_t held = 0;
      for (const DefinitionPaths& v : old.slots) held += v.empty() ? 0 : 1;
      if (held == 1) return nullptr;
      Leaf* own = owned<Leaf>(n, path_owned);
      if (own != nullptr) {
        own->slots[slot(id, 0)] = DefinitionPaths{};
        return n;
      }
      auto copy = std::make_shared<Leaf>(old);
      copy->slots[slot(id, 0)] = DefinitionPaths{};
      return copy;
    }
    const Branch& old = *static_cast<const Branch*>(n.get());
    Branch* own = owned<Branch>(n, path_owned);
    NodePtr child = erase_rec(old.kids[slot(id, shift)], shift - kBits, id, own != nullptr);
    if (!child) {
      std::size_t held = 0;
      for (const NodePtr& k : old.kids) held += k ? 1 : 0;
      if (held == 1) return nullptr;
    }
    if (own != nullptr) {
      own->kids[slot(id, shift)] = std::move(child);
      return n;
    }
    auto copy = std::make_shared<Branch>(old);
    copy->kids[slot(id, shift)] = std::move(child);
    return copy;
  }

  template <typename F>
  static void for_each_rec(const void* n, unsigned shift, std::uint64_t base, F& f) {
    if (shift == 0) {
      const Leaf& leaf = *static_cast<const Leaf*>(n);
      for (std::size_t i = 0; i < kFan; ++i) {
        if (!leaf.slots[i].empty()) f(static_cast<std::uint32_t>(base + i), leaf.slots[i]);
      }
      return;
    }
    const Branch& b = *static_cast<const Branch*>(n);
    for (std::size_t i = 0; i < kFan; ++i) {
      if (b.kids[i]) for_each_rec(b.kids[i].get(), shift - kBits, base + (std::uint64_t{i} << shift), f);
    }
  }

  // Kid i of a node met at level `shift`; a node of a lower level (the root
  // of a smaller tree) stands in slot 0.
  static Ref kid(Ref r, std::size_t i, unsigned shift) {
    if (r.node == nullptr) return {nullptr, shift - kBits};
    if (r.shift < shift) return i == 0 ? r : Ref{nullptr, shift - kBits};
    return {static_cast<const Branch*>(r.node)->kids[i].get(), shift - kBits};
  }

  template <typename Same, typename F>
  static void diff_rec(Ref a, Ref b, unsigned shift, std::uint64_t base, Same& same, F& f) {
    if (a.node == b.node) return;
    if (shift == 0) {
      for (std::size_t i = 0; i < kFan; ++i) {
        const DefinitionPaths* x = leaf_value(a.node, i);
        const DefinitionPaths* y = leaf_value(b.node, i);
        if (x == nullptr && y == nullptr) continue;
        if (x != nullptr && y != nullptr && same(*x, *y)) continue;
        f(static_cast<std::uint32_t>(base + i), x, y);
      }
      return;
    }
    for (std::size_t i = 0; i < kFan; ++i) {
      diff_rec(kid(a, i, shift), kid(b, i, shift), shift - kBits, base + (std::uint64_t{i} << shift), same, f);
    }
  }
  static const DefinitionPaths* leaf_value(const void* leaf, std::size_t i) {
    if (leaf == nullptr) return nullptr;
    const DefinitionPaths& v = static_cast<const Leaf*>(leaf)->slots[i];
    return v.empty() ? nullptr : &v;
  }

  static std::size_t bytes_rec(const void* n, unsigned shift) {
    if (shift == 0) {
      std::size_t b = sizeof(Leaf);
      for (const DefinitionPaths& v : static_cast<const Leaf*>(n)->slots) b += v.heap_bytes();
      return b;
    }
    std::size_t b = sizeof(Branch);
    for (const NodePtr& k : static_cast<const Branch*>(n)->kids) {
      if (k) b += bytes_rec(k.get(), shift - kBits);
    }
    return b;
  }

  NodePtr root_;
  unsigned shift_ = 0;  // the root's level: 0 for a leaf, kBits more per branch level
  std::size_t size_ = 0;
  mutable std::atomic<bool> identified_{false};
};

}  // namespace tessarin::live_index
