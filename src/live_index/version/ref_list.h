// The references of one name, per file: the indices into each file's
// references. A name used in one file holds that entry inline; a second
// path turns it into a shared per-path map. The two forms share their bytes.
#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "live_index/version/index_list.h"
#include "live_index/version/persistent.h"

namespace tessarin::live_index {

struct RefEntry {
  std::string_view path;
  std::uint32_t index = 0;
  bool operator==(const RefEntry&) const = default;
};

// The references of one name: per file, the indices into its references.
// Changing one file's entries costs the same however many files use the name.
// Most names are used in one file only: that file's entry is held inline, and
// the per-path map is built once a second path joins. The two forms share
// their bytes, as a map holds millions of these.
class RefList {
 public:
  using Indices = IndexList;
  RefList() { new (&solo_) Solo(); }
  RefList(const RefList& o) : count_(o.count_), form_(o.form_) {
    if (form_ == Form::Map) {
      new (&by_path_) Map(o.by_path_);
    } else {
      new (&solo_) Solo(o.solo_);
    }
  }
  RefList(RefList&& o) noexcept : count_(o.count_), form_(o.form_) {
    if (form_ == Form::Map) {
      new (&by_path_) Map(std::move(o.by_path_));
    } else {
      new (&solo_) Solo(std::move(o.solo_));
    }
  }
  RefList& operator=(const RefList& o) {
    if (this != &o) {
      RefList copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  RefList& operator=(RefList&& o) noexcept {
    if (this == &o) return *this;
    destroy();
    count_ = o.count_;
    form_ = o.form_;
    if (form_ == Form::Map) {
      new (&by_path_) Map(std::move(o.by_path_));
    } else {
      new (&solo_) Solo(std::move(o.solo_));
    }
    return *this;
  }
  ~RefList() { destroy(); }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const Indices* find(std::string_view path) const {
    if (form_ == Form::Solo) return solo_.path == path ? &solo_.indices : nullptr;
    if (form_ == Form::Map) return by_path_.find(path);
    return nullptr;
  }
  void set(std::string_view path, Indices indices) {
    if (form_ == Form::Solo && solo_.path == path) {
      count_ += static_cast<std::uint32_t>(indices.size());
      count_ -= static_cast<std::uint32_t>(solo_.indices.size());
      solo_.indices = std::move(indices);
      return;
    }
    if (form_ == Form::Solo) spill();
    if (form_ == Form::Map && by_path_.empty()) {
      by_path_.~Map();
      new (&solo_) Solo();
      form_ = Form::None;
    }
    if (form_ == Form::None) {
      form_ = Form::Solo;
      solo_.path = path;
      count_ = static_cast<std::uint32_t>(indices.size());
      solo_.indices = std::move(indices);
      return;
    }
    if (const Indices* old = by_path_.find(path)) count_ -= static_cast<std::uint32_t>(old->size());
    count_ += static_cast<std::uint32_t>(indices.size());
    by_path_.set(path, std::move(indices));
  }
  void erase(std::string_view path) {
    if (form_ == Form::Solo) {
      if (solo_.path == path) *this = RefList();
      return;
    }
    if (form_ != Form::Map) return;
    if (const Indices* old = by_path_.find(path)) {
      count_ -= static_cast<std::uint32_t>(old->size());
      by_path_.erase(path);
    }
  }
  template <typename F>
  void for_each(F&& f) const {
    if (form_ == Form::Solo) {
      for (std::uint32_t i : solo_.indices) f(RefEntry{solo_.path, i});
      return;
    }
    if (form_ != Form::Map) return;
    by_path_.for_each([&](std::string_view p, const Indices& ix) {
      for (std::uint32_t i : ix) f(RefEntry{p, i});
    });
  }
  // The same, per path: f(path, indices) until it returns false.
  template <typename F>
  void for_each_path_while(F&& f) const {
    if (form_ == Form::Solo) {
      f(solo_.path, solo_.indices);
      return;
    }
    if (form_ == Form::Map) by_path_.for_each_while(f);
  }
  // From distinct paths at once; `hashes`, when not empty, holds each path's
  // std::hash, in the entries' order.
  static RefList from_entries(std::vector<std::pair<std::string_view, Indices>> entries,
                              std::span<const std::size_t> hashes = {}) {
    RefList out;
    if (entries.size() == 1) {
      out.set(entries[0].first, std::move(entries[0].second));
      return out;
    }
    if (entries.empty()) return out;
    std::uint32_t count = 0;
    for (const auto& e : entries) count += static_cast<std::uint32_t>(e.second.size());
    out.to_map(Map::from_entries(std::move(entries), hashes));
    out.count_ = count;
    return out;
  }
  std::vector<RefEntry> to_vector() const {
    std::vector<RefEntry> out;
    out.reserve(count_);
    for_each([&](const RefEntry& e) { out.push_back(e); });
    return out;
  }

 private:
  // A path hashes in a few nanoseconds; an entry's own copy of its hash
  // would be a fifth of its bytes.
  using Map = PersistentMap<std::string_view, Indices, std::hash<std::string_view>, false>;
  struct Solo {
    std::string_view path;
    Indices indices;
  };
  // None holds an empty Solo. A map stays a map while it holds a path, even
  // when it shrinks back to one.
  enum class Form : std::uint8_t { None, Solo, Map };

  void destroy() {
    if (form_ == Form::Map) {
      by_path_.~Map();
    } else {
      solo_.~Solo();
    }
  }
  void to_map(Map map) {
    solo_.~Solo();
    new (&by_path_) Map(std::move(map));
    form_ = Form::Map;
  }
  void spill() {
    Map map;
    map.set(solo_.path, std::move(solo_.indices));
    to_map(std::move(map));
  }

  union {
    Solo solo_;
    Map by_path_;
  };
  std::uint32_t count_ = 0;  // no name has 2^32 references
  Form form_ = Form::None;
};

}  // namespace tessarin::live_index
