// Where a Python definition's name is bound: in its own module, and anew in
// each module that imports it from a module binding it (`from pkg.other
// import head` where pkg/other.py did `from pkg.impl import head`), under
// the name or the alias the import gives it, as the interpreter binds them.
// A chain of such imports is followed to its end.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "live_index/relations/references.h"
#include "live_index/version/store.h"

namespace tessarin::live_index {

struct PythonBindings {
  // Per module (its path atom), the names the definition is bound under
  // there; the definition's own file binds its name.
  std::unordered_map<std::string_view, std::vector<std::string>> bound;
  // Every name bound somewhere, the definition's own first.
  std::vector<std::string> names;
  // The from-imports that bind it in a module other than its own.
  std::vector<ReferenceHit> imports;

  bool binds(std::string_view module, std::string_view name) const;
};

// The bindings of the definition named `name` in the Python file whose
// path atom is `own`.
PythonBindings python_bindings(const LiveIndex& index, std::string_view own, std::string_view name);

// The module a Python from-import takes its name from: "pkg.other" for head
// in `from pkg.other import head`, "." in `from . import head`; empty for
// `import pkg.other`, which binds no name of another module.
std::string python_from_module(const IndexedFile& f, const parsing::ReferenceRecord& r);

// The name an import is bound under when its statement renames it (`tail
// as rest`), else empty; a view into the file's content.
std::string_view python_import_alias(const IndexedFile& f, const parsing::ReferenceRecord& r);

}  // namespace tessarin::live_index
