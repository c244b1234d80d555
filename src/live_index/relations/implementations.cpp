#include "live_index/relations/implementations.h"

#include <algorithm>
#include <unordered_map>

#include "live_index/relations/changed_paths.h"

namespace tessarin::live_index {
namespace {

using parsing::ReferenceKind;
using parsing::ReferenceRecord;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool drop_word(std::string_view& s, std::string_view word) {
  if (!s.starts_with(word)) return false;
  s = trim(s.substr(word.size()));
  return true;
}

}  // namespace

std::string implemented_base_name(std::string_view text) {
  // Generic arguments go first, so "HirDisplay<'db>" and "Map<a::B>" keep no
  // separator of theirs.
  std::string plain;
  plain.reserve(text.size());
  int depth = 0;
  for (char c : text) {
    if (c == '<') {
      ++depth;
    } else if (c == '>' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      plain.push_back(c);
    }
  }
  std::string_view s = trim(plain);
  // A reference, a lifetime or a trait-object word before the type.
  while (!s.empty()) {
    if (s.front() == '&') {
      s = trim(s.substr(1));
    } else if (s.front() == '\'') {
      const std::size_t end = s.find_first_of(" \t");
      if (end == std::string_view::npos) break;
      s = trim(s.substr(end));
    } else if (!drop_word(s, "mut ") && !drop_word(s, "dyn ")) {
      break;
    }
  }
  const std::size_t colons = s.rfind("::");
  const std::size_t dot = s.rfind('.');
  std::size_t cut = std::string_view::npos;
  if (colons != std::string_view::npos) cut = colons + 2;
  if (dot != std::string_view::npos && (cut == std::string_view::npos || dot + 1 > cut)) cut = dot + 1;
  if (cut != std::string_view::npos) s = trim(s.substr(cut));
  return s.empty() ? std::string(trim(text)) : std::string(s);
}

namespace {

// The implements references of a version under the base names of either
// side, each list in path order, then by place in the file. It holds the
// records and path atoms its entries point into, so that the next version
// can start from it: only the files that changed are taken out and put in.
struct ImplementsByBaseName {
  struct Entry {
    std::string_view path;  // the path's atom, kept by `atoms`
    ReferencePointer ref;   // kept by `files`; its index is the place in the file
    bool operator<(const Entry& o) const { return path != o.path ? path < o.path : ref.index() < o.ref.index(); }
  };
  using Lists = std::unordered_map<std::string, std::vector<Entry>>;
  FileMap files;
  PathAtoms atoms;
  Lists by_trait;
  Lists by_type;
};

template <typename F>
void for_each_implements(const IndexedFile& file, F&& f) {
  for (std::size_t i = 0; i < file.references.size(); ++i) {
    const ReferenceRecord& r = file.references[i];
    if (r.kind == ReferenceKind::Implements && r.qualified_name) f(static_cast<std::uint32_t>(i), r);
  }
}

ImplementsByBaseName build_implements_by_base_name(const LiveIndex& index) {
  ImplementsByBaseName out{index.files, index.path_atoms, {}, {}};
  index.files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& file) {
    const std::string_view atom = path_atom(index, path);
    if (atom.empty()) return;  // no query reaches a file without its atom
    for_each_implements(*file, [&](std::uint32_t at, const ReferenceRecord& r) {
      const ImplementsByBaseName::Entry e{atom, file->references.pointer(at)};
      out.by_trait[implemented_base_name(r.name)].push_back(e);
      out.by_type[implemented_base_name(*r.qualified_name)].push_back(e);
    });
  });
  for (auto* lists : {&out.by_trait, &out.by_type}) {
    for (auto& [name, list] : *lists) std::sort(list.begin(), list.end());
  }
  return out;
}

// The same lists, from those of an earlier version of the map: the entries
// of every path whose record or atom differs are taken out, then those of
// its record now put in at their place.
ImplementsByBaseName update_implements_by_base_name(const ImplementsByBaseName& base, const LiveIndex& index) {
  const std::vector<std::string> changed = changed_paths(base.files, base.atoms, index);
  // Past a few changes a walk over every file costs less than the edits.
  if (changed.size() > 64 && changed.size() > index.files.size() / 16) return build_implements_by_base_name(index);

  ImplementsByBaseName out{index.files, index.path_atoms, base.by_trait, base.by_type};
  auto take_out = [](ImplementsByBaseName::Lists& lists, const std::string& name, std::string_view path) {
    auto it = lists.find(name);
    if (it == lists.end()) return;
    std::erase_if(it->second, [&](const ImplementsByBaseName::Entry& e) { return e.path == path; });
    if (it->second.empty()) lists.erase(it);
  };
  auto put_in = [](ImplementsByBaseName::Lists& lists, std::string name, const ImplementsByBaseName::Entry& e) {
    auto& list = lists[std::move(name)];
    list.insert(std::upper_bound(list.begin(), list.end(), e), e);
  };
  for (const std::string& path : changed) {
    if (const auto* old = base.files.find(path)) {
      for_each_implements(**old, [&](std::uint32_t, const ReferenceRecord& r) {
        take_out(out.by_trait, implemented_base_name(r.name), path);
        take_out(out.by_type, implemented_base_name(*r.qualified_name), path);
      });
    }
    const auto* now = index.files.find(path);
    const std::string_view atom = path_atom(index, path);
    if (now == nullptr || atom.empty()) continue;
    for_each_implements(**now, [&](std::uint32_t at, const ReferenceRecord& r) {
      const ImplementsByBaseName::Entry e{atom, (*now)->references.pointer(at)};
      put_in(out.by_trait, implemented_base_name(r.name), e);
      put_in(out.by_type, implemented_base_name(*r.qualified_name), e);
    });
  }
  return out;
}

const std::vector<ImplementsByBaseName::Entry>* listed(const ImplementsByBaseName::Lists& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<ImplementationEntry> find_implementations(const LiveIndex& index, std::string_view name,
                                                      std::optional<std::string_view> direction) {
  std::vector<ImplementationEntry> out;
  const bool trait_only = direction && *direction == "trait";
  const bool type_only = direction && *direction == "type";
  const std::string wanted = implemented_base_name(name);
  const auto memo = index.implements_memo.get_from<ImplementsByBaseName>(
      index.files, [&](const ImplementsByBaseName* base) {
        return base != nullptr ? update_implements_by_base_name(*base, index) : build_implements_by_base_name(index);
      });
  static const std::vector<ImplementsByBaseName::Entry> kNone;
  const auto* traits = type_only ? nullptr : listed(memo->by_trait, wanted);
  const auto* types = trait_only ? nullptr : listed(memo->by_type, wanted);
  if (traits == nullptr) traits = &kNone;
  if (types == nullptr) types = &kNone;
  // Both lists in path order, a reference on both once.
  auto emit = [&](const ImplementsByBaseName::Entry& e) {
    const ReferenceRecord r = *e.ref;  // one decode for the three fields
    out.push_back({r.name, *r.qualified_name, std::string(e.path), std::uint64_t{r.line_start} + 1});
  };
  auto a = traits->begin();
  auto b = types->begin();
  while (a != traits->end() || b != types->end()) {
    if (b == types->end() || (a != traits->end() && !(*b < *a))) {
      if (b != types->end() && !(*a < *b)) ++b;
      emit(*a++);
    } else {
      emit(*b++);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ImplementationEntry& a, const ImplementationEntry& b) {
    if (a.trait_name != b.trait_name) return a.trait_name < b.trait_name;
    return a.type_name < b.type_name;
  });
  return out;
}

}  // namespace tessarin::live_index
