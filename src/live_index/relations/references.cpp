#include "live_index/relations/path_parts.h"
#include "live_index/relations/references.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/ident.h"
#include "common/text.h"
#include "live_index/relations/import_resolution.h"
#include "live_index/relations/importers.h"
#include "live_index/relations/module_paths.h"
#include "live_index/relations/python_bindings.h"
#include "live_index/relations/rust_call_paths.h"

namespace tessarin::live_index {
namespace {

using parsing::LanguageId;
using parsing::ReferenceKind;
using parsing::ReferenceRecord;

constexpr std::array<std::string_view, 20> kRustPrimitives = {
    "i8", "i16", "i32", "i64", "i128", "isize", "u8", "u16", "u32", "u64",
    "u128", "usize", "f32", "f64", "bool", "char", "str", "String", "Self", "self"};
constexpr std::array<std::string_view, 12> kPythonPrimitives = {
    "int", "float", "str", "bool", "list", "dict", "tuple", "set", "None", "bytes", "object", "type"};
constexpr std::array<std::string_view, 11> kJavaScriptPrimitives = {
    "string", "number", "boolean", "undefined", "null", "Object", "Array", "Function", "Symbol", "Promise", "Error"};
constexpr std::array<std::string_view, 21> kTypeScriptPrimitives = {
    "string", "number", "boolean", "undefined", "null", "void",     "never",    "any",      "unknown", "Object", "Array",
    "Function", "Symbol", "Promise", "Error", "Record", "Partial", "Required", "Readonly", "Pick",    "Omit"};
constexpr std::array<std::string_view, 20> kGoPrimitives = {
    "int",    "int8",    "int16",   "int32",     "int64",      "uint", "uint8",  "uint16", "uint32", "uint64",
    "float32", "float64", "complex64", "complex128", "bool", "string", "byte",   "rune",   "error",  "any"};
constexpr std::array<std::string_view, 19> kJavaPrimitives = {
    "int",    "long", "short", "byte",    "float", "double", "boolean", "char",    "void",     "String",
    "Object", "Integer", "Long", "Short", "Byte",  "Float",  "Double",  "Boolean", "Character"};
// The standard built-in objects of JavaScript: `JSON.parse(…)` and
// `Math.max(…)` are theirs, never a project function's.
constexpr std::array<std::string_view, 24> kJavaScriptGlobalObjects = {
    "JSON",    "Math",    "Date",   "Object",      "Array",    "Number",  "String",  "Boolean",
    "Promise", "Reflect", "Symbol", "BigInt",      "Intl",     "Atomics", "Proxy",   "RegExp",
    "Map",     "Set",     "WeakMap", "WeakSet",    "ArrayBuffer", "DataView", "console", "globalThis"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool passes(const ReferenceRecord& r, LanguageId language, ReferenceKindFilter filter) {
  return (!filter || r.kind == *filter) && !is_primitive_type_name(r.name, language);
}

// Whether the file defines a method `name`: a function inside a type.
bool defines_method(const IndexedFile& f, std::string_view name) {
  using K = parsing::SymbolKind;
  return std::any_of(f.symbols.begin(), f.symbols.end(), [&](const parsing::SymbolRecord& s) {
    return s.name == name && (s.kind == K::Method || (s.kind == K::Function && s.depth > 0));
  });
}

// A call on the object itself (`self.set(...)`, `this.set(...)`) in a file
// whose classes define that method: the method, whatever builtin it shares
// its name with.
bool is_own_method_call(const IndexedFile& f, const ReferenceRecord& r, std::string_view name) {
  if (r.kind != ReferenceKind::Call || r.byte_start > f.content.size()) return false;
  std::string_view before = std::string_view(f.content).substr(0, r.byte_start);
  while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.remove_suffix(1);
  if (before.ends_with("->")) {
    before.remove_suffix(2);
  } else if (before.ends_with('.')) {
    before.remove_suffix(1);
  } else {
    return false;
  }
  while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.remove_suffix(1);
  bool own = false;
  for (std::string_view word : {"self", "this"}) {
    if (before.ends_with(word) && (before.size() == word.size() || !text::is_ascii_ident_byte(before[before.size() - word.size() - 1])))
      own = true;
  }
  return own && defines_method(f, name);
}

// The hits listed under one plain name. Every record listed there carries
// that name, so the primitive test is one per language and, without a kind
// filter, no record is read: a hit costs no memory access of its own. In a
// language where the name is a builtin type only calls on the object itself
// of a method its file defines are kept; `filtered` counts the rest.
void references_by_name_map(const LiveIndex& index, std::string_view name, ReferenceKindFilter filter,
                            std::vector<ReferenceHit>& out, std::uint64_t* filtered = nullptr) {
  const RefList* list = index.references_by_name.find(std::string(name));
  if (list == nullptr) return;
  std::array<std::int8_t, parsing::kLanguageIdCount + 1> primitive{};  // 0 unknown, 1 yes, 2 no
  out.reserve(out.size() + list->size());
  for_each_listed_reference(index, *list, [&](std::string_view path, const IndexedFile& f, ReferencePointer r) {
    const std::size_t lang = std::min<std::size_t>(static_cast<std::size_t>(f.language), parsing::kLanguageIdCount);
    if (primitive[lang] == 0) primitive[lang] = is_primitive_type_name(name, f.language) ? 1 : 2;
    if (filter && r->kind != *filter) return;
    if (primitive[lang] == 2 || is_own_method_call(f, *r, name)) {
      out.push_back({path, r});
    } else if (filtered != nullptr) {
      ++*filtered;
    }
  });
}

// The distinct aliases under which `name` is imported, each once, the name
// itself left out; per file in byte order.
std::vector<std::string_view> alias_names(const LiveIndex& index, std::string_view name) {
  std::vector<std::string_view> out;
  const AliasList* per_path = index.import_aliases_by_target.find(std::string(name));
  if (per_path == nullptr) return out;
  per_path->for_each([&](std::string_view, const std::vector<std::string>& aliases) {
    for (const std::string& a : aliases) {
      if (a != name && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  });
  return out;
}

bool c_family(LanguageId l) { return l == LanguageId::C || l == LanguageId::Cpp; }


// Whether a C or C++ file declares a function `name`: the name followed by
// "(" where it is not one of the file's calls, after a return type on its
// line (or ending the line before) and no operator or keyword of a statement.
bool declares_function(const IndexedFile& f, std::string_view name) {
  const std::string_view text(f.content);
  std::unordered_set<std::uint32_t> calls;
  for (const ReferenceRecord& r : f.references) {
    if (r.kind == ReferenceKind::Call && r.name == name) calls.insert(r.byte_start);
  }
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at > 0 && text::is_ascii_ident_byte(text[at - 1])) || (end < text.size() && text::is_ascii_ident_byte(text[end]))) continue;
    if (calls.contains(static_cast<std::uint32_t>(at))) continue;
    std::size_t next = end;
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r'))
      ++next;
    if (next >= text.size() || text[next] != '(') continue;
    const std::size_t line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
    std::string_view prefix = text.substr(line_start == std::string_view::npos || at == 0 ? 0 : line_start + 1);
    prefix = prefix.substr(0, at - static_cast<std::size_t>(prefix.data() - text.data()));
    while (!prefix.empty() && (prefix.front() == ' ' || prefix.front() == '\t')) prefix.remove_prefix(1);
    while (!prefix.empty() && (prefix.back() == ' ' || prefix.back() == '\t')) prefix.remove_suffix(1);
    if (prefix.empty()) {
      // The return type may end the line before.
      std::size_t p = static_cast<std::size_t>(prefix.data() - text.data());
      while (p > 0 && (text[p - 1] == ' ' || text[p - 1] == '\t' || text[p - 1] == '\n' || text[p - 1] == '\r')) --p;
      if (p == 0 || !(text::is_ascii_ident_byte(text[p - 1]) || text[p - 1] == '*')) continue;
      const std::size_t prev_start = text.rfind('\n', p - 1);
      std::string_view prev = text.substr(prev_start == std::string_view::npos ? 0 : prev_start + 1);
      while (!prev.empty() && (prev.front() == ' ' || prev.front() == '\t')) prev.remove_prefix(1);
      if (prev.starts_with('#') || prev.starts_with("return") || prev.starts_with("else")) continue;
      return true;
    }
    if (!std::all_of(prefix.begin(), prefix.end(),
                     [](char c) { return text::is_ascii_ident_byte(c) || c == ' ' || c == '\t' || c == '*' || c == '&'; }))
      continue;
    if (!std::any_of(prefix.begin(), prefix.end(), [](char c) { return text::is_ascii_ident_byte(c) && !(c >= '0' && c <= '9'); }))
      continue;
    std::size_t word_end = 0;
    while (word_end < prefix.size() && text::is_ascii_ident_byte(prefix[word_end])) ++word_end;
    const std::string_view first = prefix.substr(0, word_end);
    if (first == "return" || first == "else" || first == "case" || first == "goto" || first == "do" ||
        first == "sizeof")
      continue;
    return true;
  }
  return false;
}

// Which files see a C or C++ definition, as a compiler does: those that
// include its file, or a header of its own translation unit that declares
// the function, directly or through other headers, and those that declare
// the function themselves; a file with its own definition of the name
// sees that one instead.
class CFamilyReach {
 public:
  CFamilyReach(const LiveIndex& index, std::string_view path, const parsing::SymbolRecord& definition)
      : index_(index), path_(path), definition_(definition) {}

  bool reaches(std::string_view p) {
    if (auto it = memo_.find(p); it != memo_.end()) return it->second;
    const bool r = compute(p);
    memo_.emplace(p, r);
    return r;
  }

  // Whether a file the definition does not reach sees another one: its own,
  // or a header it includes that declares the function.
  bool sees_other(std::string_view p) {
    const IndexedFile* f = index_.file(p);
    if (f == nullptr || !c_family(f->language)) return false;
    for (const parsing::SymbolRecord& s : f->symbols) {
      if (s.kind == definition_.kind && s.name == definition_.name) return true;
    }
    if (!function()) return false;
    if (!anchors_ready_) find_anchors();
    for (std::string_view h : included_files(index_, p)) {
      if (anchors_.contains(h)) continue;
      const IndexedFile* header = index_.file(h);
      if (header != nullptr && declares_function(*header, definition_.name)) return true;
    }
    return false;
  }

 private:
  bool function() const { return definition_.kind == parsing::SymbolKind::Function; }

  // A static function is its translation unit's own: only a header's
  // includers share it.
  bool is_static() const {
    const IndexedFile* f = index_.file(path_);
    if (f == nullptr || definition_.byte_start >= f->content.size()) return false;
    std::string_view head = std::string_view(f->content).substr(definition_.byte_start);
    head = head.substr(0, std::min(head.find('('), head.size()));
    for (std::size_t at = head.find("static"); at != std::string_view::npos; at = head.find("static", at + 1)) {
      const std::size_t end = at + 6;
      if ((at == 0 || !text::is_ascii_ident_byte(head[at - 1])) && (end == head.size() || !text::is_ascii_ident_byte(head[end]))) return true;
    }
    return false;
  }

  void find_anchors() {
    anchors_ready_ = true;
    anchors_.insert(path_);
    static_ = is_static();
    if (!function() || static_) return;
    for (std::string_view h : included_files(index_, path_)) {
      const IndexedFile* f = index_.file(h);
      if (f != nullptr && declares_function(*f, definition_.name)) anchors_.insert(h);
    }
  }

  bool compute(std::string_view p) {
    const IndexedFile* f = index_.file(p);
    if (f == nullptr || !c_family(f->language)) return false;
    for (const parsing::SymbolRecord& s : f->symbols) {
      if (s.kind == definition_.kind && s.name == definition_.name) return false;
    }
    if (!anchors_ready_) find_anchors();
    if (anchors_.contains(p)) return true;
    if (function() && !static_ && declares_function(*f, definition_.name)) return true;
    for (std::string_view h : included_files(index_, p)) {
      if (anchors_.contains(h)) return true;
    }
    return false;
  }

  const LiveIndex& index_;
  std::string_view path_;
  const parsing::SymbolRecord& definition_;
  bool anchors_ready_ = false;
  bool static_ = false;
  std::unordered_set<std::string_view> anchors_;
  std::unordered_map<std::string_view, bool> memo_;
};

}  // namespace

ReferenceKindFilter parse_reference_kind_filter(std::optional<std::string_view> word) {
  if (!word) return std::nullopt;
  if (*word == "call") return ReferenceKind::Call;
  if (*word == "import") return ReferenceKind::Import;
  if (*word == "type_usage") return ReferenceKind::TypeUsage;
  if (*word == "macro_use") return ReferenceKind::MacroUse;
  if (*word == "value_use") return ReferenceKind::ValueUse;
  return std::nullopt;
}

bool is_primitive_type_name(std::string_view name, LanguageId language) {
  if (name.size() == 1) {
    if (std::string_view("ABCDEKMNPRSTUVWXYZ").find(name[0]) != std::string_view::npos) return true;
  }
  switch (language) {
    case LanguageId::Rust: return listed(kRustPrimitives, name);
    case LanguageId::Python: return listed(kPythonPrimitives, name);
    case LanguageId::JavaScript: return listed(kJavaScriptPrimitives, name);
    case LanguageId::TypeScript: return listed(kTypeScriptPrimitives, name);
    case LanguageId::Go: return listed(kGoPrimitives, name);
    case LanguageId::Java: return listed(kJavaPrimitives, name);
    default: return false;
  }
}

std::vector<ReferenceHit> find_references_by_name(const LiveIndex& index, std::string_view name,
                                                  ReferenceKindFilter kind_filter) {
  return find_references_by_name(index, name, kind_filter, nullptr);
}

std::vector<ReferenceHit> find_references_by_name(const LiveIndex& index, std::string_view name,
                                                  ReferenceKindFilter kind_filter, std::uint64_t* builtin_filtered) {
  std::vector<ReferenceHit> out;
  if (name.find("::") != std::string_view::npos || name.find('.') != std::string_view::npos) {
    const RefList* list = index.references_by_qualified_name.find(std::string(name));
    if (list == nullptr) return out;
    for_each_listed_reference(index, *list,
                              [&](std::string_view path, const IndexedFile& f, ReferencePointer r) {
                                if (passes(*r, f.language, kind_filter)) out.push_back({path, r});
                              });
    return out;
  }
  references_by_name_map(index, name, kind_filter, out, builtin_filtered);
  for (std::string_view alias : alias_names(index, name))
    references_by_name_map(index, alias, kind_filter, out, builtin_filtered);
  return out;
}

namespace {

enum class PrimitiveSpread { Nowhere, Everywhere, Some };

// Where a plain name is a builtin type name: the test is per language.
PrimitiveSpread primitive_spread(std::string_view name) {
  bool any = false, all = true;
  for (std::uint8_t l = 0; l < parsing::kLanguageIdCount; ++l) {
    const bool p = is_primitive_type_name(name, static_cast<LanguageId>(l));
    any = any || p;
    all = all && p;
  }
  return all ? PrimitiveSpread::Everywhere : any ? PrimitiveSpread::Some : PrimitiveSpread::Nowhere;
}

}  // namespace

ReferenceHitsHead find_references_by_name_head(const LiveIndex& index, std::string_view name,
                                               ReferenceKindFilter kind_filter, std::size_t limit) {
  ReferenceHitsHead out;
  // A kind filter reads every record, and so does a qualified name's test
  // (per record name): those are made whole.
  if (kind_filter || name.find("::") != std::string_view::npos || name.find('.') != std::string_view::npos) {
    out.hits = find_references_by_name(index, name, kind_filter);
    out.total = out.hits.size();
    if (out.hits.size() > limit) out.hits.resize(limit);
    return out;
  }
  auto take = [&](const ReferenceHit& h) {
    if (out.hits.size() < limit) out.hits.push_back(h);
  };
  // One list's hits, in the order references_by_name_map makes them.
  auto from_list = [&](std::string_view listed) {
    const RefList* list = index.references_by_name.find(std::string(listed));
    if (list == nullptr) return;
    switch (primitive_spread(listed)) {
      case PrimitiveSpread::Everywhere: return;
      case PrimitiveSpread::Some: {
        std::vector<ReferenceHit> all;
        references_by_name_map(index, listed, std::nullopt, all);
        out.total += all.size();
        for (const ReferenceHit& h : all) take(h);
        return;
      }
      case PrimitiveSpread::Nowhere: break;
    }
    out.total += list->size();
    list->for_each_path_while([&](std::string_view path, const RefList::Indices& indices) {
      if (out.hits.size() == limit) return false;
      const IndexedFile* f = index.file(path);
      if (f == nullptr) return true;
      for (std::uint32_t i : indices) {
        if (i < f->references.size()) take({path, f->references.pointer(i)});
      }
      return true;
    });
  };
  from_list(name);
  for (std::string_view alias : alias_names(index, name)) from_list(alias);
  return out;
}

std::vector<ReferenceHit> collect_definition_references(const LiveIndex& index, const std::string& path,
                                                        const IndexedFile& file,
                                                        const parsing::SymbolRecord& definition,
                                                        ReferenceKindFilter kind_filter) {
  const auto importers = find_file_importers(index, path);
  return collect_definition_references(index, path, file, definition, kind_filter, importers);
}

namespace {

// Whether the reference follows "." or "->": a call on some receiver.
bool after_receiver(const IndexedFile& f, const ReferenceRecord& r) {
  if (r.byte_start == 0 || r.byte_start > f.content.size()) return false;
  std::string_view before = std::string_view(f.content).substr(0, r.byte_start);
  while (!before.empty() && (before.back() == ' ' || before.back() == '\t' || before.back() == '\n')) before.remove_suffix(1);
  return before.ends_with('.') || before.ends_with("->");
}

// Whether a path is `self::`/`super::` segments and the item alone.
bool only_relative_segments(std::string_view q) {
  for (std::size_t sep = q.find("::"); sep != std::string_view::npos; sep = q.find("::")) {
    const std::string_view seg = q.substr(0, sep);
    if (seg != "self" && seg != "super") return false;
    q.remove_prefix(sep + 2);
  }
  return true;
}

// The innermost symbol around a Rust item: its impl block when it has one.
const parsing::SymbolRecord* symbol_around(const IndexedFile& f, const parsing::SymbolRecord& definition) {
  const parsing::SymbolRecord* around = nullptr;
  for (const parsing::SymbolRecord& s : f.symbols) {
    if (s.depth < definition.depth && s.byte_start <= definition.byte_start && s.byte_end >= definition.byte_end &&
        (around == nullptr || s.depth > around->depth))
      around = &s;
  }
  return around;
}

// Whether a Rust item sits in an impl block of no trait ("impl File", not
// "impl Read for File"): only its own type's path reaches such a method.
bool in_inherent_impl(const IndexedFile& f, const parsing::SymbolRecord& definition) {
  const parsing::SymbolRecord* around = symbol_around(f, definition);
  if (around == nullptr || around->kind != parsing::SymbolKind::Impl) return false;
  const std::string_view n = around->name;
  return n.starts_with("impl") && n.find(" for ") == std::string_view::npos;
}

// Whether `type` may stand for `method_type` in the file at hand: an import
// alias of it there (`use a::RegexBuilder as Builder`), or a type alias the
// project declares under that name (`type Builder = RegexBuilder;`).
bool may_name_type(const LiveIndex& index, const IndexedFile& from, std::string_view type,
                   std::string_view method_type) {
  if (const auto alias = from.import_aliases.find(std::string(type)); alias != from.import_aliases.end()) {
    std::string_view original = alias->second;
    if (const std::size_t sep = original.rfind("::"); sep != std::string_view::npos) original.remove_prefix(sep + 2);
    if (original == method_type) return true;
  }
  const DefinitionPaths* defined = definition_paths(index.definitions_by_name, type);
  if (defined == nullptr) return false;
  std::string key;
  for (std::string_view p : *defined) {
    key.assign(p);
    const IndexedFile* f = index.file(key);
    if (f == nullptr || f->language != LanguageId::Rust) continue;
    for (const parsing::SymbolRecord& s : f->symbols) {
      if (s.kind == parsing::SymbolKind::Type && s.name == type) return true;
    }
  }
  return false;
}

// The implementing type of the impl block around a Rust item, read from the
// block's name ("impl File", "impl<T> AsyncRead for File<T>" give File).
std::optional<std::string> impl_type_of(const IndexedFile& f, const parsing::SymbolRecord& definition) {
  const parsing::SymbolRecord* around = symbol_around(f, definition);
  if (around == nullptr) return std::nullopt;
  std::string_view n = around->name;
  if (!n.starts_with("impl")) return std::nullopt;
  if (const std::size_t at = n.rfind(" for "); at != std::string_view::npos) n = n.substr(at + 5);
  else if (n.starts_with("impl ")) n.remove_prefix(5);
  // Past any generics of the impl itself: "impl<T> X<T>".
  if (n.starts_with("impl<")) {
    const std::size_t close = n.find("> ");
    if (close == std::string_view::npos) return std::nullopt;
    n = n.substr(close + 2);
  }
  n = n.substr(0, std::min(n.find('<'), n.size()));
  if (const std::size_t sep = n.rfind("::"); sep != std::string_view::npos) n = n.substr(sep + 2);
  while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
  if (n.empty() || !std::all_of(n.begin(), n.end(), text::is_ascii_ident_byte)) return std::nullopt;
  return std::string(n);
}

// The text before the "." that precedes the reference (blanks between them
// skipped); none where no "." does.
std::optional<std::string_view> text_before_dot(const IndexedFile& f, const ReferenceRecord& r) {
  if (r.byte_start == 0 || r.byte_start > f.content.size()) return std::nullopt;
  std::string_view before = std::string_view(f.content).substr(0, r.byte_start);
  while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.remove_suffix(1);
  if (!before.ends_with('.')) return std::nullopt;
  before.remove_suffix(1);
  return before;
}

// Whether `pkg.Name(…)` in a Go file goes through another package than the
// one in `folder`: the file imports a package under the receiver's name
// (the last element of its path) and none of those imports can be that
// folder. An import path is the module's path plus the folder below the
// module, so only their last elements can be compared.
bool go_other_package_call(const IndexedFile& f, std::string_view receiver, std::string_view folder) {
  if (receiver.empty() || folder.empty()) return false;
  const std::string_view own = last_element_of(folder);
  bool other = false;
  for (const ReferenceRecord& imp : f.references) {
    if (imp.kind != ReferenceKind::Import || imp.name != receiver) continue;
    if (imp.byte_start >= imp.byte_end || imp.byte_end > f.content.size()) return false;
    std::string_view spec = text::trim(std::string_view(f.content).substr(imp.byte_start, imp.byte_end - imp.byte_start));
    if (spec.size() < 2 || (spec.front() != '"' && spec.front() != '`')) return false;
    if (last_element_of(spec.substr(1, spec.size() - 2)) == own) return false;
    other = true;
  }
  return other;
}

// Whether a Go file in `folder` other than `except` defines the name; with
// `functions_only`, as a function (a bare call cannot reach a method).
bool go_folder_defines(const LiveIndex& index, std::string_view folder, std::string_view name,
                       std::string_view except, bool functions_only) {
  const DefinitionPaths* defined = definition_paths(index.definitions_by_name, name);
  if (defined == nullptr) return false;
  std::string key;
  for (std::string_view p : *defined) {
    if (p == except || folder_of(p) != folder) continue;
    key.assign(p);
    const IndexedFile* f = index.file(key);
    if (f == nullptr || f->language != LanguageId::Go) continue;
    for (const parsing::SymbolRecord& s : f->symbols) {
      if (s.name == name && (!functions_only || s.kind == parsing::SymbolKind::Function)) return true;
    }
  }
  return false;
}

// Whether a Java call `Type.name(…)` names a class the project does not
// define and that is not the definition's own: `Math.max`, `Integer.max`
// beside a project's `Numbers.max`. A receiver in lower case or all capitals
// may be a variable or a constant holding an instance, so it stays open.
bool java_foreign_class_call(const LiveIndex& index, std::string_view receiver, std::string_view own_class) {
  if (receiver.empty() || receiver == own_class || !(receiver.front() >= 'A' && receiver.front() <= 'Z')) return false;
  if (!std::any_of(receiver.begin(), receiver.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
  return definition_paths(index.definitions_by_name, receiver) == nullptr;
}

// Whether a Python call `mod.name(…)` goes through a module that the file
// brings in by a plain `import mod` (or `import mod as m`) and that no file
// or folder of the project can be: `ast.parse`, `json.loads`.
bool python_foreign_module_call(const LiveIndex& index, const IndexedFile& f, std::string_view receiver) {
  if (receiver.empty()) return false;
  std::string module(receiver);
  if (const auto alias = f.import_aliases.find(module); alias != f.import_aliases.end()) module = alias->second;
  bool imported = false;
  for (const ReferenceRecord& imp : f.references) {
    if (imp.kind != ReferenceKind::Import || imp.name != module || imp.byte_start > f.content.size()) continue;
    const std::string_view before = std::string_view(f.content).substr(0, imp.byte_start);
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    const std::string_view lead = text::trim(before.substr(line_start));
    if (lead != "import" && !lead.starts_with("import ")) return false;  // `from x import mod`
    imported = true;
  }
  if (!imported) return false;
  const std::string lowered = text::ascii_lower(module);
  return index.paths_by_file_name.find(lowered + ".py") == nullptr &&
         index.paths_by_file_name.find(lowered + ".pyi") == nullptr &&
         index.paths_by_dir_component.find(lowered) == nullptr;
}

// The scope a C++ call names right before it: "std" in `std::max(…)`, "b"
// in `a::b::max(…)`; empty for a bare call or `::max(…)`.
std::string_view cpp_call_scope(const IndexedFile& f, const ReferenceRecord& r) {
  if (r.byte_start < 3 || r.byte_start > f.content.size()) return {};
  std::string_view before = std::string_view(f.content).substr(0, r.byte_start);
  if (!before.ends_with("::")) return {};
  before.remove_suffix(2);
  std::size_t start = before.size();
  while (start > 0 && text::is_ascii_ident_byte(before[start - 1])) --start;
  return before.substr(start);
}

// Whether a C++ call `scope::name(…)` names a scope the project never
// declares and that the definition's own names do not mention: `std::max`
// beside a project's `util::max`.
bool cpp_foreign_scope_call(const LiveIndex& index, const IndexedFile& file, const parsing::SymbolRecord& definition,
                            std::string_view scope) {
  if (scope.empty()) return false;
  auto mentions = [&](std::string_view name) {
    for (std::size_t at = name.find(scope); at != std::string_view::npos; at = name.find(scope, at + 1)) {
      const bool open_left = at == 0 || !text::is_ascii_ident_byte(name[at - 1]);
      const std::size_t end = at + scope.size();
      if (open_left && (end == name.size() || !text::is_ascii_ident_byte(name[end]))) return true;
    }
    return false;
  };
  for (const parsing::SymbolRecord& s : file.symbols) {
    if (s.byte_start <= definition.byte_start && s.byte_end >= definition.byte_end && mentions(s.name)) return false;
  }
  return definition_paths(index.definitions_by_name, scope) == nullptr;
}

// The identifier right before ".name": the receiver of a method call.
std::string_view receiver_word(const IndexedFile& f, const ReferenceRecord& r) {
  const auto found = text_before_dot(f, r);
  if (!found) return {};
  const std::string_view before = *found;
  std::size_t start = before.size();
  while (start > 0 && text::is_ascii_ident_byte(before[start - 1])) --start;
  if (start > 0 && before[start - 1] == '.') return {};  // a longer chain: a.b.name
  return before.substr(start);
}

// A Python package whose __init__ re-exports the name (`from .api import
// head`) hands it to every file importing the package: `from pkg import
// head` then `head(…)`, or `import pkg` (or `as p`) then `pkg.head(…)`.
void add_python_reexport_hits(const LiveIndex& index, std::string_view name, std::span<const ReferenceHit> importers,
                              ReferenceKindFilter kind_filter, std::vector<ReferenceHit>& out) {
  std::vector<std::string> reexporters;
  for (const ReferenceHit& h : importers) {
    if (!(h.path == "__init__.py" || h.path.ends_with("/__init__.py"))) continue;
    if (std::find(reexporters.begin(), reexporters.end(), h.path) != reexporters.end()) continue;
    const IndexedFile* f = index.file(std::string(h.path));
    if (f == nullptr) continue;
    const bool binds = std::any_of(f->references.begin(), f->references.end(), [&](const ReferenceRecord& r) {
      return r.kind == ReferenceKind::Import && r.name == name;
    });
    if (binds) reexporters.emplace_back(h.path);
  }
  for (const std::string& package : reexporters) {
    std::map<std::string_view, std::vector<ReferenceHit>> by_file;
    for (const ReferenceHit& g : find_file_importers(index, package)) by_file[g.path].push_back(g);
    for (const auto& [from, imports] : by_file) {
      const IndexedFile* f = index.file(std::string(from));
      if (f == nullptr) continue;
      bool name_bound = false;
      std::vector<std::string> modules;  // what the file calls the package
      std::vector<std::uint32_t> lines;  // of the statements importing it
      for (const ReferenceHit& g : imports) {
        if (g.reference->kind != ReferenceKind::Import) continue;
        lines.push_back(g.reference->line_start);
        if (g.reference->name != name) modules.emplace_back(g.reference->name);
      }
      // `from pkg import head`: the name's own record sits in the statement
      // that imports the package.
      for (std::size_t i = 0; i < f->references.size(); ++i) {
        const ReferenceRecord r = f->references[i];
        if (r.kind != ReferenceKind::Import || r.name != name) continue;
        if (std::find(lines.begin(), lines.end(), r.line_start) == lines.end()) continue;
        name_bound = true;
        std::erase(modules, std::string(name));
        if (!kind_filter || *kind_filter == ReferenceKind::Import) out.push_back({from, f->references.pointer(i)});
      }
      for (const auto& [alias, original] : f->import_aliases) {
        if (std::find(modules.begin(), modules.end(), original) != modules.end()) modules.push_back(alias);
      }
      for (std::size_t i = 0; i < f->references.size(); ++i) {
        const ReferenceRecord r = f->references[i];
        if (r.kind == ReferenceKind::Import || r.name != name || (kind_filter && r.kind != *kind_filter)) continue;
        const std::string_view receiver = receiver_word(*f, r);
        const bool ours = receiver.empty() ? name_bound && !after_receiver(*f, r)
                                           : std::find(modules.begin(), modules.end(), receiver) != modules.end();
        if (ours) out.push_back({from, f->references.pointer(i)});
      }
    }
  }
}

bool defines_name(const IndexedFile& f, std::string_view name) {
  return std::any_of(f.symbols.begin(), f.symbols.end(), [&](const parsing::SymbolRecord& s) { return s.name == name; });
}

// The dotted receiver right before ".name": "pkg.other" in
// `pkg.other.head(…)`; empty when it is not a plain chain of names.
std::string_view receiver_chain(const IndexedFile& f, const ReferenceRecord& r) {
  const auto found = text_before_dot(f, r);
  if (!found) return {};
  const std::string_view before = *found;
  std::size_t start = before.size();
  while (start > 0 && (text::is_ascii_ident_byte(before[start - 1]) || before[start - 1] == '.')) --start;
  const std::string_view chain = before.substr(start);
  if (chain.empty() || chain.front() == '.' || chain.back() == '.' || (chain.front() >= '0' && chain.front() <= '9'))
    return {};
  return chain;
}

// The definition's name bound anew in other modules (python_bindings.h):
// the from-imports that bind it, its bare uses there, and the calls through
// a module binding it (`pkg.other.head(…)`, `o.head(…)` after `from pkg
// import other as o`); with `through_modules`, those calls alone.
void add_python_rebound_hits(const LiveIndex& index, const std::string& path, std::string_view name,
                             ReferenceKindFilter kind_filter, std::vector<ReferenceHit>& out,
                             bool through_modules = false) {
  const std::string_view own = path_atom(index, path);
  if (own.empty()) return;
  const PythonBindings bindings = python_bindings(index, own, name);
  const auto& bound = bindings.bound;
  const auto& names = bindings.names;
  auto binds = [&](std::string_view module, std::string_view n) { return bindings.binds(module, n); };
  if (!through_modules && (!kind_filter || *kind_filter == ReferenceKind::Import))
    out.insert(out.end(), bindings.imports.begin(), bindings.imports.end());
  if (bound.size() == 1) return;
  // What a module is called where it is imported whole: its file's stem, a
  // package its folder's name.
  std::unordered_set<std::string_view> stems;
  for (const auto& [p, _] : bound) {
    std::string_view s = p;
    if (s == "__init__.py") continue;
    if (s.ends_with("/__init__.py")) s.remove_suffix(12);
    else if (s.ends_with(".py")) s.remove_suffix(3);
    stems.insert(s.substr(s.rfind('/') + 1));
  }
  // The module a receiver names in the file at `p`: an import binding it
  // whole (`import pkg.other`, `from pkg import other`, either `as o`).
  auto module_of = [&](std::string_view p, const IndexedFile& f, std::string_view chain) -> std::string_view {
    const std::size_t dot = chain.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? chain : chain.substr(dot + 1);
    if (!stems.contains(last) && !f.import_aliases.contains(std::string(chain))) return {};
    for (const ReferenceRecord& q : f.references) {
      if (q.kind != ReferenceKind::Import) continue;
      const std::string_view alias = python_import_alias(f, q);
      std::string_view as = alias;
      if (as.empty()) {
        const bool from_import = !python_from_module(f, q).empty();
        as = from_import || !q.qualified_name ? std::string_view(q.name) : std::string_view(*q.qualified_name);
      }
      if (as == chain) return resolve_import(index, p, LanguageId::Python, q);
    }
    return {};
  };
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string& n = names[k];
    const RefList* list = index.references_by_name.find(n);
    if (list == nullptr) continue;
    for_each_listed_reference(index, *list, [&](std::string_view p, const IndexedFile& f, ReferencePointer rp) {
      if (f.language != LanguageId::Python || p == own) return;
      const ReferenceRecord r = *rp;
      if (r.kind == ReferenceKind::Import || (kind_filter && r.kind != *kind_filter)) return;
      if (!after_receiver(f, r)) {
        if (!through_modules && binds(p, n) && !defines_name(f, n)) out.push_back({p, rp});
        return;
      }
      const std::string_view chain = receiver_chain(f, r);
      if (chain.empty()) return;
      const std::string_view module = module_of(p, f, chain);
      if (!module.empty() && module != own && binds(module, n)) out.push_back({p, rp});
    });
  }
}

// Whether `definition` is the only symbol of its name in the files of
// languages that can call it: then no other definition explains a call of
// that name.
bool only_definition_of_name(const LiveIndex& index, LanguageId language, const parsing::SymbolRecord& definition) {
  const DefinitionPaths* defined = index.definitions_by_name.find(definition.name.id());
  if (defined == nullptr) return false;
  std::size_t count = 0;
  std::string key;
  for (std::string_view p : *defined) {
    key.assign(p);
    const IndexedFile* f = index.file(key);
    if (f == nullptr || !languages_compatible(f->language, language)) continue;
    for (const parsing::SymbolRecord& s : f->symbols) {
      if (s.name == definition.name && ++count > 1) return false;
    }
  }
  return count == 1;
}

}  // namespace

std::vector<ReferenceHit> python_uses_through_modules(const LiveIndex& index, const std::string& path,
                                                      std::string_view name) {
  std::vector<ReferenceHit> out;
  add_python_rebound_hits(index, path, name, std::nullopt, out, true);
  return out;
}

std::vector<ReferenceHit> collect_definition_references(const LiveIndex& index, const std::string& path,
                                                        const IndexedFile& file,
                                                        const parsing::SymbolRecord& definition,
                                                        ReferenceKindFilter kind_filter,
                                                        std::span<const ReferenceHit> importers) {
  return collect_definition_references(index, path, file, definition, kind_filter, importers, nullptr);
}

std::vector<ReferenceHit> collect_definition_references(const LiveIndex& index, const std::string& path,
                                                        const IndexedFile& file,
                                                        const parsing::SymbolRecord& definition,
                                                        ReferenceKindFilter kind_filter,
                                                        std::span<const ReferenceHit> importers,
                                                        std::uint64_t* ambiguous) {
  const LanguageId language = file.language;
  const std::optional<std::string> module_path = module_path_of_file(path, language);
  const std::string_view name = definition.name;
  const bool rust_free_function = definition.kind == parsing::SymbolKind::Function && language == LanguageId::Rust;
  auto qualified_match = [&](const ReferenceRecord& r) {
    return r.qualified_name && qualified_name_matches(language, *r.qualified_name, name, module_path);
  };
  std::optional<RustCallPaths> rust_paths;
  if (language == LanguageId::Rust) rust_paths.emplace(index, path);
  // The type whose impl holds a Rust method.
  const std::optional<std::string> rust_method_type =
      language == LanguageId::Rust && !rust_free_function ? impl_type_of(file, definition) : std::nullopt;
  const bool rust_inherent_method = rust_method_type && in_inherent_impl(file, definition);
  // The class around a Java method.
  std::string_view java_class;
  if (language == LanguageId::Java) {
    if (const parsing::SymbolRecord* around = symbol_around(file, definition)) java_class = around->name;
  }
  std::unordered_set<std::string_view> importer_paths;
  for (const ReferenceHit& h : importers) importer_paths.insert(h.path);
  // The inline modules around the definition in its file, outermost first.
  std::vector<std::string_view> inline_modules;
  if (language == LanguageId::Rust) {
    for (const parsing::SymbolRecord& s : file.symbols) {
      if (s.kind == parsing::SymbolKind::Module && s.depth < definition.depth &&
          s.byte_start <= definition.byte_start && s.byte_end >= definition.byte_end)
        inline_modules.push_back(s.name);
    }
  }
  auto through_inline_modules = [&](std::string_view q) {
    if (inline_modules.empty()) return false;
    std::size_t n = 0;
    for (std::size_t sep = q.find("::"); sep != std::string_view::npos; sep = q.find("::"), ++n) {
      if (n >= inline_modules.size() || q.substr(0, sep) != inline_modules[n]) return false;
      q.remove_prefix(sep + 2);
    }
    return n == inline_modules.size();
  };
  // How a same-name reference of the file at `from` (null when it has left
  // the index) stands to the definition: its path leads here, it names
  // something else, or only its scope can tell.
  enum class Verdict { Here, Elsewhere, Unresolved, Candidate };
  auto judge = [&](const ReferenceRecord& r, std::string_view from, const IndexedFile* f) {
    if (kind_filter && r.kind != *kind_filter) return Verdict::Elsewhere;
    if (qualified_match(r)) return Verdict::Here;
    if (r.name != name) {
      // A call through the alias the file imports the name under.
      if (f == nullptr) return Verdict::Elsewhere;
      const auto alias = f->import_aliases.find(std::string(r.name));
      if (alias == f->import_aliases.end() || alias->second != name) return Verdict::Elsewhere;
    }
    if (rust_method_type && r.qualified_name && f != nullptr && f->language == LanguageId::Rust) {
      // `tokio::fs::File::try_clone`: the type's path leads to the file
      // that defines the method's impl; `Self::f` inside it.
      const std::string_view q = *r.qualified_name;
      const std::size_t cut = q.rfind("::");
      std::string_view owner = q.substr(0, cut);
      // Past a turbofish: `Vec::<u8>::new` is Vec's.
      if (owner.ends_with('>')) {
        if (const std::size_t open = owner.rfind("::<"); open != std::string_view::npos) owner = owner.substr(0, open);
      }
      const std::size_t last = owner.rfind("::");
      const std::string_view type = last == std::string_view::npos ? owner : owner.substr(last + 2);
      if (owner == "Self") return from == path ? Verdict::Here : Verdict::Candidate;
      if (type != *rust_method_type) {
        // Another type's function of the same name (`String::new` beside
        // `RegexBuilder::new`): no path through another type reaches an
        // inherent method, while a trait's may be the trait's own.
        if (rust_inherent_method && cut != std::string_view::npos && !owner.empty() &&
            !may_name_type(index, *f, type, *rust_method_type))
          return Verdict::Elsewhere;
        return Verdict::Candidate;
      }
      if (last == std::string_view::npos) return Verdict::Candidate;
      if (rust_paths->reaches(from, *f, owner) == RustCallPaths::Reach::Yes) return Verdict::Here;
      return Verdict::Candidate;
    }
    if (r.kind == ReferenceKind::Call && f != nullptr && languages_compatible(f->language, language)) {
      if ((language == LanguageId::JavaScript || language == LanguageId::TypeScript) &&
          listed(kJavaScriptGlobalObjects, receiver_word(*f, r)))
        return Verdict::Elsewhere;
      if (language == LanguageId::Java && java_foreign_class_call(index, receiver_word(*f, r), java_class))
        return Verdict::Elsewhere;
      if (language == LanguageId::Python && python_foreign_module_call(index, *f, receiver_word(*f, r)))
        return Verdict::Elsewhere;
      if (language == LanguageId::Cpp && cpp_foreign_scope_call(index, file, definition, cpp_call_scope(*f, r)))
        return Verdict::Elsewhere;
    }
    if (language == LanguageId::Go && f != nullptr && f->language == LanguageId::Go &&
        r.kind == ReferenceKind::Call && !r.qualified_name) {
      // `os.Open(…)` is the os package's Open; a bare `Open(…)` in the
      // definition's folder (its package, or a test package importing it
      // with a dot) is this one, and in another package that has its own
      // Open it is that one.
      if (go_other_package_call(*f, receiver_word(*f, r), folder_of(path))) return Verdict::Elsewhere;
      if (definition.kind == parsing::SymbolKind::Function && !after_receiver(*f, r)) {
        // A build-tagged twin in the folder leaves the call to be told apart.
        if (folder_of(from) == folder_of(path)) {
          if (!go_folder_defines(index, folder_of(path), name, path, false)) return Verdict::Here;
        } else if (go_folder_defines(index, folder_of(from), name, {}, true)) {
          // Another package's own function of the name.
          return Verdict::Elsewhere;
        }
      }
    }
    if (!rust_free_function) return Verdict::Candidate;
    if (f == nullptr || f->language != LanguageId::Rust) return r.qualified_name ? Verdict::Elsewhere : Verdict::Candidate;
    // `super::f()` or `self::f()` in the definition's own file: an inline
    // module (the tests module most often) naming the file's item.
    if (r.qualified_name && from == path && only_relative_segments(*r.qualified_name)) return Verdict::Here;
    if (r.qualified_name) {
      // `fs::remove_dir(…)`, `crate::a::f()`, `tokio::fs::f()`, `pub use self::m::f`:
      // the path as the calling file's uses and its crate read it.
      switch (rust_paths->reaches(from, *f, *r.qualified_name)) {
        case RustCallPaths::Reach::Yes: return Verdict::Here;
        case RustCallPaths::Reach::No: return Verdict::Elsewhere;
        case RustCallPaths::Reach::Unknown:
          // `pool::run_one()` in a file whose glob use brings in the
          // target's file: the path names the inline modules around it.
          return importer_paths.contains(from) && through_inline_modules(*r.qualified_name) ? Verdict::Here
                                                                                            : Verdict::Unresolved;
      }
    }
    // A call after "." is a method call on some receiver.
    const bool method_call = r.kind == ReferenceKind::Call && r.byte_start > 0 && r.byte_start <= f->content.size() &&
                             f->content[r.byte_start - 1] == '.';
    return method_call ? Verdict::Elsewhere : Verdict::Candidate;
  };

  std::vector<ReferenceHit> out;
  const std::string_view own = path_atom(index, path);
  if (!own.empty()) {
    for (std::size_t i = 0; i < file.references.size(); ++i) {
      const Verdict v = judge(file.references[i], own, &file);
      if (v == Verdict::Here || v == Verdict::Candidate) out.push_back({own, file.references.pointer(i)});
    }
  }
  for (const ReferenceHit& h : importers) {
    const Verdict v = judge(*h.reference, h.path, index.file(std::string(h.path)));
    if (v == Verdict::Here || v == Verdict::Candidate) out.push_back(h);
  }
  if (language == LanguageId::Python) {
    add_python_reexport_hits(index, name, importers, kind_filter, out);
    add_python_rebound_hits(index, path, name, kind_filter, out);
  }
  struct Place {
    std::string_view path;
    std::uint32_t start, end;
    bool operator==(const Place&) const = default;
  };
  struct PlaceHash {
    std::size_t operator()(const Place& p) const {
      return std::hash<std::string_view>()(p.path) ^ (std::hash<std::uint64_t>()((std::uint64_t{p.start} << 32) | p.end) * 31);
    }
  };
  std::unordered_set<Place, PlaceHash> kept;
  for (const ReferenceHit& h : out) kept.insert({h.path, h.reference->byte_start, h.reference->byte_end});
  std::optional<CFamilyReach> reach;
  if (c_family(language)) reach.emplace(index, path, definition);
  std::optional<bool> sole;
  auto only_one = [&] {
    if (!sole) sole = only_definition_of_name(index, language, definition);
    return *sole;
  };
  for (const ReferenceHit& h : find_references_by_name(index, name, kind_filter)) {
    if (h.path == path) continue;
    const Place place{h.path, h.reference->byte_start, h.reference->byte_end};
    if (kept.contains(place)) continue;
    const IndexedFile* from = index.file(std::string(h.path));
    const Verdict v = judge(*h.reference, h.path, from);
    if (v == Verdict::Elsewhere) continue;
    const bool same_family = from != nullptr && languages_compatible(from->language, language);
    if (v == Verdict::Unresolved) {
      if (ambiguous != nullptr && same_family) ++*ambiguous;
      continue;
    }
    if (v == Verdict::Candidate && (importer_paths.empty() || !importer_paths.contains(h.path)) &&
        !(reach && reach->reaches(h.path))) {
      // A bare call in a file with its own definition of the name, or one
      // that sees another through its includes, is that one's.
      if (from != nullptr && !after_receiver(*from, *h.reference) && !h.reference->qualified_name &&
          defines_name(*from, name))
        continue;
      if (reach && reach->sees_other(h.path)) continue;
      // A call no other definition of the name can explain is this one's:
      // in C and C++ any file may call a function it declares implicitly,
      // and a method call's receiver is not known; elsewhere a bare name
      // must be imported to be this one.
      const bool open = same_family && (c_family(from->language) || after_receiver(*from, *h.reference));
      if (!open || !only_one()) {
        if (ambiguous != nullptr && same_family) ++*ambiguous;
        continue;
      }
    }
    kept.insert(place);
    out.push_back(h);
  }
  sort_hits_by_place(out);
  out.erase(std::unique(out.begin(), out.end(),
                        [](const ReferenceHit& a, const ReferenceHit& b) {
                          return a.path == b.path && a.reference->byte_start == b.reference->byte_start &&
                                 a.reference->byte_end == b.reference->byte_end;
                        }),
            out.end());
  return out;
}

void sort_hits_by_place(std::vector<ReferenceHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const ReferenceHit& a, const ReferenceHit& b) {
    if (a.path != b.path) return a.path < b.path;
    if (a.reference->line_start != b.reference->line_start) return a.reference->line_start < b.reference->line_start;
    return a.reference->byte_start < b.reference->byte_start;
  });
}

}  // namespace tessarin::live_index
