#include "live_index/relations/implementations.h"

#include <algorithm>

#include "live_index/relations/references.h"

namespace tessarin::live_index {
namespace {

using parsing::ReferenceKind;
using parsing::ReferenceRecord;

void collect(const LiveIndex& index, const RefMap& map, std::string_view name, bool by_type, bool skip_trait_matches,
             std::vector<ImplementationEntry>& out) {
  const RefList* list = map.find(std::string(name));
  if (list == nullptr) return;
  for_each_listed_reference(index, *list, [&](std::string_view path, const IndexedFile&, const ReferenceRecord& r) {
    if (r.kind != ReferenceKind::Implements || !r.qualified_name) return;
    if ((by_type ? *r.qualified_name : r.name) != name) return;
    if (skip_trait_matches && r.name == name) return;  // already taken by the trait side
    out.push_back({r.name, *r.qualified_name, std::string(path), std::uint64_t{r.line_start} + 1});
  });
}

}  // namespace

std::vector<ImplementationEntry> find_implementations(const LiveIndex& index, std::string_view name,
                                                      std::optional<std::string_view> direction) {
  std::vector<ImplementationEntry> out;
  const bool trait_only = direction && *direction == "trait";
  const bool type_only = direction && *direction == "type";
  if (!type_only) collect(index, index.references_by_name, name, false, false, out);
  if (!trait_only) collect(index, index.references_by_qualified_name, name, true, !type_only, out);
  std::stable_sort(out.begin(), out.end(), [](const ImplementationEntry& a, const ImplementationEntry& b) {
    if (a.trait_name != b.trait_name) return a.trait_name < b.trait_name;
    return a.type_name < b.type_name;
  });
  return out;
}

}  // namespace tessarin::live_index
