#include "live_index/relations/implementations.h"

#include <algorithm>
#include <unordered_map>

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
// side, each list in the order of a walk over the files.
struct ImplementsByBaseName {
  struct Entry {
    std::size_t order = 0;  // place in the walk
    std::string_view path;  // the file map's key, kept by the map the memo was built from
    const ReferenceRecord* ref = nullptr;
  };
  std::unordered_map<std::string, std::vector<Entry>> by_trait;
  std::unordered_map<std::string, std::vector<Entry>> by_type;
};

ImplementsByBaseName build_implements_by_base_name(const LiveIndex& index) {
  ImplementsByBaseName out;
  std::size_t order = 0;
  index.files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& file) {
    for (const ReferenceRecord& r : file->references) {
      if (r.kind != ReferenceKind::Implements || !r.qualified_name) continue;
      const ImplementsByBaseName::Entry e{order++, path, &r};
      out.by_trait[implemented_base_name(r.name)].push_back(e);
      out.by_type[implemented_base_name(*r.qualified_name)].push_back(e);
    }
  });
  return out;
}

const std::vector<ImplementsByBaseName::Entry>* listed(
    const std::unordered_map<std::string, std::vector<ImplementsByBaseName::Entry>>& map, const std::string& name) {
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
  const auto memo = index.implements_memo.get<ImplementsByBaseName>(
      index.files, [&] { return build_implements_by_base_name(index); });
  static const std::vector<ImplementsByBaseName::Entry> kNone;
  const auto* traits = type_only ? nullptr : listed(memo->by_trait, wanted);
  const auto* types = trait_only ? nullptr : listed(memo->by_type, wanted);
  if (traits == nullptr) traits = &kNone;
  if (types == nullptr) types = &kNone;
  // Both lists in walk order, a reference on both once.
  auto emit = [&](const ImplementsByBaseName::Entry& e) {
    out.push_back({e.ref->name, *e.ref->qualified_name, std::string(e.path), std::uint64_t{e.ref->line_start} + 1});
  };
  auto a = traits->begin();
  auto b = types->begin();
  while (a != traits->end() || b != types->end()) {
    if (b == types->end() || (a != traits->end() && a->order <= b->order)) {
      if (b != types->end() && a->order == b->order) ++b;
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
