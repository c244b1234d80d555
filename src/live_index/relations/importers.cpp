#include "live_index/relations/importers.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "live_index/relations/import_resolution.h"
#include "live_index/relations/import_rules.h"
#include "live_index/relations/module_paths.h"
#include "live_index/relations/python_bindings.h"
#include "live_index/relations/rust_crates.h"
#include "live_index/relations/rust_module_decls.h"
#include "live_index/relations/rust_use_paths.h"

namespace tessarin::live_index {
namespace {

using parsing::LanguageId;
using parsing::ReferenceKind;
using parsing::ReferenceRecord;

const std::vector<std::uint32_t> kNoIndices;

// What one import text must name: a file's stem or its module path.
struct ImportKey {
  std::string stem;
  std::optional<std::string> module_path;
};

// A Rust target's crate, and which other crates may name it: a use that
// starts with the crate's name, from the crate itself or a crate that
// depends on it, is read through the crate's module tree from its root.
class RustCrossCrate {
 public:
  RustCrossCrate(const LiveIndex& index, std::string_view target)
      : index_(index), paths_(index), target_(target), crates_(index), crate_(crates_.of(target)) {}

  bool known() const { return crate_.has_value(); }

  // Whether the file at `from` may use the target at all: no crate, the
  // target's own, or one that depends on it.
  bool may_use(std::string_view from) {
    if (!crate_) return true;
    const auto& own = crates_.of(from);
    return !own || crate_->usable_from(*own);
  }

  // A use of the file at `from` that starts outside its own crate: whether
  // it names the target's crate and leads through the target.
  bool reaches(std::string_view from, const ReferenceRecord& r) {
    if (!crate_) return false;
    std::string_view text = r.qualified_name ? std::string_view(*r.qualified_name) : std::string_view(r.name);
    while (text.starts_with("::")) text.remove_prefix(2);
    const std::size_t sep = text.find("::");
    const std::string_view first = text::trim(text.substr(0, sep));
    if (first != crate_->name || !may_use(from)) return false;
    const std::string rest = sep == std::string_view::npos ? std::string() : std::string(text.substr(sep));
    for (const char* root : {"lib.rs", "main.rs"}) {
      const std::string root_file = crate_->source_root + root;
      if (index_.file(root_file) == nullptr) continue;
      const auto chain = paths_.resolve_chain(root_file, "crate" + rest);
      if (!chain) return false;
      return std::find(chain->begin(), chain->end(), target_) != chain->end();
    }
    return false;
  }

 private:
  const LiveIndex& index_;
  RustUsePaths paths_;
  std::string target_;
  RustFolderCrates crates_;
  std::optional<RustCrate> crate_;
};

// For a Rust target: a use path that starts inside its crate matches only
// when the module tree leads it through the target (the module it lands in,
// or a re-export on the way to the item), whatever its text; one that starts
// outside it, only when it names the target's crate and leads there.
struct RustUseMatch {
  const std::vector<ResolvedRustUses::Use>* uses = nullptr;  // of the file holding the use
  std::string_view target;                                    // the target's path
  std::string_view from;                                      // the file holding the use
  RustCrossCrate* cross = nullptr;
};

// Tested against the target's language, also for a re-exporter's key.
// `at` is the reference's place in its file.
bool import_matches(const ReferenceRecord& r, std::uint32_t at, LanguageId language, const ImportKey& key,
                    const RustUseMatch* rust = nullptr) {
  if (r.kind != ReferenceKind::Import) return false;
  if (rust != nullptr) {
    if (const auto* chain = ResolvedRustUses::chain_of(rust->uses, at))
      return std::find(chain->begin(), chain->end(), rust->target) != chain->end();
    // Without a Cargo package the crate's name is unknown: the text decides.
    if (rust->cross != nullptr && rust->cross->known()) return rust->cross->reaches(rust->from, r);
  }
  if (stem_segment_matches(r.name, key.stem)) return true;
  if (r.qualified_name) {
    if (stem_segment_matches(*r.qualified_name, key.stem)) return true;
    if (import_path_matches(language, *r.qualified_name, key.module_path)) return true;
  }
  return import_path_matches(language, r.name, key.module_path);
}

struct Target {
  LanguageId language = LanguageId::Rust;
  ImportKey key;
  std::optional<std::string> ns;
  // The target's symbol names, sorted and unique, and which it exports: a
  // probe is a binary search, not two hash look-ups with a node per name.
  std::vector<std::string_view> names;
  std::vector<bool> exported;
  // A bit per hash of each exported name: most references name none of
  // them, and one hash and one bit turn those away before the search.
  std::array<std::uint64_t, 16> exported_bits{};

  static std::size_t bit_of(std::string_view name) { return std::hash<std::string_view>{}(name) % 1024; }
  void set_exported(std::vector<bool> flags) {
    exported = std::move(flags);
    for (std::size_t n = 0; n < names.size(); ++n) {
      if (exported[n]) exported_bits[bit_of(names[n]) / 64] |= std::uint64_t{1} << (bit_of(names[n]) % 64);
    }
  }
  // A name the target defines and keeps to itself.
  bool hidden(std::string_view name) const {
    const auto it = std::lower_bound(names.begin(), names.end(), name);
    return it != names.end() && *it == name && !exported[static_cast<std::size_t>(it - names.begin())];
  }
  bool usable(std::string_view name) const {
    const std::size_t bit = bit_of(name);
    if ((exported_bits[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) return false;
    const auto it = std::lower_bound(names.begin(), names.end(), name);
    return it != names.end() && *it == name && exported[static_cast<std::size_t>(it - names.begin())];
  }
};

// The item of the target a Rust path names: `Trait::method` and
// `Type::CONST` name the trait or type, whose visibility counts, not the
// member's (a trait's methods carry no `pub`). A type's name is written in
// capitals; a lower-case segment before the name is a module.
std::string_view named_item(const Target& t, const ReferenceRecord& r) {
  if (!r.qualified_name) return r.name.view();
  const std::string_view path(*r.qualified_name);
  const std::size_t last = path.rfind("::");
  if (last == std::string_view::npos) return r.name.view();
  const std::size_t before = path.rfind("::", last == 0 ? 0 : last - 1);
  const std::string_view owner =
      before == std::string_view::npos || before >= last ? path.substr(0, last) : path.substr(before + 2, last - before - 2);
  if (owner.empty() || owner.front() < 'A' || owner.front() > 'Z') return r.name.view();
  const auto it = std::lower_bound(t.names.begin(), t.names.end(), owner);
  return it != t.names.end() && *it == owner ? owner : r.name.view();
}

// Whether the Rust file at `from` lies in the module of the file at
// `target` or below it, where its private items are visible
// (`super::NUM_LEVELS` from a child module).
bool in_module_of(std::string_view target, std::string_view from) {
  std::string_view folder = target;
  for (std::string_view root : {"/mod.rs", "/lib.rs", "/main.rs"}) {
    if (folder.ends_with(root)) {
      folder.remove_suffix(root.size() - 1);
      return from.starts_with(folder);
    }
  }
  if (!folder.ends_with(".rs")) return false;
  folder.remove_suffix(3);
  return from.size() > folder.size() && from.starts_with(folder) && from[folder.size()] == '/';
}

std::vector<ReferencePointer> matched_imports(const IndexedFile& f, LanguageId language, const ImportKey& key,
                                              const RustUseMatch* rust) {
  std::vector<ReferencePointer> out;
  for (std::uint32_t i = 0; i < f.references.size(); ++i) {
    if (import_matches(f.references[i], i, language, key, rust)) out.push_back(f.references.pointer(i));
  }
  return out;
}

// `matched_names`: the names of the file's matching imports.
bool usage_hit(const Target& t, const ReferenceRecord& r, const std::vector<parsing::Name>& matched_names) {
  if (r.kind == ReferenceKind::Import || !t.usable(r.name)) return false;
  if (r.kind == ReferenceKind::TypeUsage) return true;
  if (r.kind != ReferenceKind::Call) return false;
  if (r.qualified_name) return qualified_name_matches(t.language, *r.qualified_name, r.name, t.key.module_path);
  return std::find(matched_names.begin(), matched_names.end(), r.name) != matched_names.end();
}

bool qualified_call_hit(const Target& t, const ReferenceRecord& r) {
  return r.kind == ReferenceKind::Call && r.qualified_name && t.usable(r.name) &&
         qualified_name_matches(t.language, *r.qualified_name, r.name, t.key.module_path);
}

// Per file, ascending indices of the import references that can import-match
// `key`: every segment of the stem, or the module path's last one, is a
// segment of a matching text. Absent when the key has no segment to look up.
using Candidates = std::unordered_map<std::string_view, std::vector<std::uint32_t>>;
std::optional<Candidates> import_candidates(const LiveIndex& index, const ImportKey& key) {
  const auto stem_segments = import_segments(key.stem);
  if (stem_segments.empty()) return std::nullopt;
  std::vector<const RefList*> lists;
  const RefList* rarest = nullptr;
  bool stem_possible = true;
  for (std::string_view seg : stem_segments) {
    const RefList* l = index.import_refs_by_segment.find(std::string(seg));
    if (l == nullptr) {
      stem_possible = false;
      break;
    }
    if (rarest == nullptr || l->size() < rarest->size()) rarest = l;
  }
  if (stem_possible && rarest != nullptr) lists.push_back(rarest);
  if (key.module_path) {
    const auto module_segments = import_segments(*key.module_path);
    if (module_segments.empty()) return std::nullopt;
    // The last segment of the text, not of the de-duplicated list.
    std::string_view m = *key.module_path;
    while (!m.empty() && std::string_view("/.:").find(m.back()) != std::string_view::npos) m.remove_suffix(1);
    const std::size_t cut = m.find_last_of("/.:");
    const std::string last(cut == std::string_view::npos ? m : m.substr(cut + 1));
    if (const RefList* l = index.import_refs_by_segment.find(last); l != nullptr && l != rarest) lists.push_back(l);
  }
  Candidates out;
  for (const RefList* l : lists) l->for_each([&](const RefEntry& e) { out[e.path].push_back(e.index); });
  for (auto& [_, ix] : out) {
    std::sort(ix.begin(), ix.end());
    ix.erase(std::unique(ix.begin(), ix.end()), ix.end());
  }
  return out;
}

// The import references of `f` that import-match `key`, in list order;
// `indices` narrows the walk when the candidates are known.
std::vector<ReferencePointer> matched_among(const IndexedFile& f, LanguageId language, const ImportKey& key,
                                            const std::vector<std::uint32_t>* indices,
                                            const RustUseMatch* rust = nullptr) {
  if (indices == nullptr) return matched_imports(f, language, key, rust);
  std::vector<ReferencePointer> out;
  for (std::uint32_t i : *indices) {
    if (i < f.references.size() && import_matches(f.references[i], i, language, key, rust))
      out.push_back(f.references.pointer(i));
  }
  return out;
}

bool is_js(LanguageId l) { return l == LanguageId::JavaScript || l == LanguageId::TypeScript; }

// The text between the quotes of a string literal at [start, end).
std::optional<std::string_view> quoted_text(std::string_view text, std::uint32_t start, std::uint32_t end) {
  if (start >= end || end > text.size() || end - start < 2) return std::nullopt;
  const char q = text[start];
  if ((q != '\'' && q != '"' && q != '`') || text[end - 1] != q) return std::nullopt;
  return text.substr(start + 1, end - start - 2);
}

// The specifier of the JavaScript or TypeScript import statement that holds
// the import reference `r` of `f`: its own text when it is the source
// string, else the first source string after it (a statement's imported
// names come before its source); none when no such string follows.
std::optional<std::string_view> js_import_specifier(const IndexedFile& f, const ReferenceRecord& r) {
  const std::string_view text(f.content);
  if (auto own = quoted_text(text, r.byte_start, r.byte_end)) return own;
  std::optional<std::string_view> next;
  std::uint32_t next_start = 0;
  for (std::uint32_t i = 0; i < f.references.size(); ++i) {
    const ReferenceRecord o = f.references[i];
    if (o.kind != ReferenceKind::Import || o.byte_start < r.byte_end || (next && o.byte_start >= next_start)) continue;
    if (auto q = quoted_text(text, o.byte_start, o.byte_end)) {
      next = q;
      next_start = o.byte_start;
    }
  }
  return next;
}

// A relative specifier names files by path: an import whose statement names
// indexed files other than the target does not import it, whatever its
// names share with the target's stem.
bool js_import_names_another_file(const LiveIndex& index, std::string_view from, const IndexedFile& f,
                                  const ReferenceRecord& r, std::string_view target) {
  const auto specifier = js_import_specifier(f, r);
  if (!specifier) return false;
  const std::vector<std::string_view> named = js_relative_import_files(index, from, *specifier);
  return !named.empty() && std::find(named.begin(), named.end(), target) == named.end();
}

// Visits every file that may hold a match of `key` with its candidate
// indices (null: walk all its references).
template <typename F>
void for_each_candidate_file(const LiveIndex& index, const ImportKey& key, F&& f) {
  const auto candidates = import_candidates(index, key);
  if (!candidates) {
    index.files.for_each([&](const std::string& p, const std::shared_ptr<const IndexedFile>& file) {
      f(path_atom(index, p), *file, static_cast<const std::vector<std::uint32_t>*>(nullptr));
    });
    return;
  }
  std::string probe;
  for (const auto& [path, ix] : *candidates) {
    probe.assign(path);
    if (const IndexedFile* file = index.file(probe)) f(path, *file, &ix);
  }
}

// The import references of the file at `from` that name one of `targets`,
// in list order; `indices` narrows the walk when known.
std::vector<ReferencePointer> resolved_among(const LiveIndex& index, std::string_view from, const IndexedFile& f,
                                             const std::vector<std::string_view>& targets,
                                             const std::vector<std::uint32_t>* indices) {
  std::vector<ReferencePointer> out;
  auto consider = [&](std::uint32_t i) {
    const ReferenceRecord r = f.references[i];
    if (r.kind != ReferenceKind::Import) return;
    const std::string_view named = resolve_import(index, from, f.language, r);
    if (!named.empty() && std::find(targets.begin(), targets.end(), named) != targets.end())
      out.push_back(f.references.pointer(i));
  };
  if (indices == nullptr) {
    for (std::uint32_t i = 0; i < f.references.size(); ++i) consider(i);
  } else {
    for (std::uint32_t i : *indices) {
      if (i < f.references.size()) consider(i);
    }
  }
  return out;
}

bool is_import_at(const LiveIndex& index, const ResolvedRustUses::Via& v) {
  const IndexedFile* f = index.file(std::string(v.from));
  return f != nullptr && v.ref < f->references.size() && f->references[v.ref].kind == ReferenceKind::Import;
}

void append(std::vector<ReferenceHit>& out, std::string_view path, const std::vector<ReferencePointer>& refs) {
  for (ReferencePointer r : refs) out.push_back({path, r});
}

}  // namespace

std::string file_stem_or_path(std::string_view path) {
  std::string_view p = path;
  while (p.ends_with('/')) p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "..") return std::string(path);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

bool languages_compatible(LanguageId a, LanguageId b) {
  auto family = [](LanguageId l) {
    if (l == LanguageId::TypeScript) return LanguageId::JavaScript;
    // A ".h" header reads as C, and C++ files include it.
    if (l == LanguageId::Cpp) return LanguageId::C;
    return l;
  };
  return family(a) == family(b);
}

std::vector<std::string_view> find_reexporting_files(const LiveIndex& index, const std::string& path,
                                                     const std::optional<std::string>& module_path,
                                                     LanguageId language, std::string_view stem) {
  std::vector<std::string_view> out;
  if (language != LanguageId::Rust) return out;
  const ImportKey key{std::string(stem), module_path};
  for_each_candidate_file(index, key, [&](std::string_view p, const IndexedFile& f, const auto* indices) {
    if (p == path || f.language != LanguageId::Rust) return;
    for (ReferencePointer r : matched_among(f, language, key, indices)) {
      if (is_public_use_site(f.content, r->byte_start)) {
        out.push_back(p);
        return;
      }
    }
  });
  return out;
}

std::vector<ReferenceHit> find_file_importers(const LiveIndex& index, const std::string& path) {
  std::vector<ReferenceHit> out;
  const IndexedFile* target_file = index.file(path);
  if (target_file == nullptr) return out;
  Target t;
  t.language = target_file->language;
  t.key = {file_stem_or_path(path), module_path_of_file(path, t.language)};
  t.ns = declared_namespace_of_file(*target_file);
  t.names.reserve(target_file->symbols.size());
  for (const auto& s : target_file->symbols) {
    if (!s.name.empty()) t.names.push_back(s.name);
  }
  std::sort(t.names.begin(), t.names.end());
  t.names.erase(std::unique(t.names.begin(), t.names.end()), t.names.end());
  t.set_exported(exported_name_flags(*target_file, t.names));

  // Direct pass, over the files whose imports can match and, for Java and
  // C#, the files of the target's namespace.
  std::unordered_set<std::string_view> seen;
  std::unordered_set<std::string_view> visited;
  const bool rust = t.language == LanguageId::Rust;
  const std::shared_ptr<const ResolvedRustUses> rust_uses = rust ? resolved_rust_uses(index) : nullptr;
  std::optional<RustCrossCrate> cross;
  if (rust) cross.emplace(index, path);
  auto rust_match = [&](std::string_view from) {
    return RustUseMatch{rust_uses->uses_of(from), path, from, &*cross};
  };
  // A Java import that spells out its package names that package's class:
  // `import org.x.hibernate4.SessionFactoryUtils` is not hibernate5's. It
  // matches the target when it names the target's class (or a member or
  // nested class of it) or the whole package.
  const std::optional<std::string> java_package =
      t.language == LanguageId::Java && t.ns ? t.ns : std::optional<std::string>{};
  const std::string java_class = java_package ? *java_package + "." + t.key.stem : std::string();
  auto imports_java_target = [&](const ReferenceRecord& r) {
    if (!r.qualified_name) return true;
    std::string_view q(*r.qualified_name);
    if (q.find('.') == std::string_view::npos) return true;
    while (q.ends_with(".*")) q.remove_suffix(2);
    return q == java_class || (q.starts_with(java_class) && q[java_class.size()] == '.') || q == *java_package;
  };
  // C, C++ and Python imports name one file each: resolved, not matched by stem.
  const bool by_path = resolves_imports_by_path(t.language);
  const std::vector<std::string_view> targets = by_path ? import_targets(index, path) : std::vector<std::string_view>{};
  auto direct = [&](std::string_view atom, const IndexedFile& f, const std::vector<std::uint32_t>* indices,
                    bool in_namespace) {
    if (atom.empty() || atom == path || !visited.insert(atom).second) return;
    std::vector<ReferencePointer> matched;
    if (languages_compatible(f.language, t.language)) {
      if (by_path) {
        matched = resolved_among(index, atom, f, targets, indices);
      } else {
        const RustUseMatch m = rust ? rust_match(atom) : RustUseMatch{};
        matched = matched_among(f, t.language, t.key, indices, rust ? &m : nullptr);
        if (java_package) std::erase_if(matched, [&](ReferencePointer r) { return !imports_java_target(*r); });
        if (is_js(f.language)) {
          std::erase_if(matched,
                        [&](ReferencePointer r) { return js_import_names_another_file(index, atom, f, *r, path); });
        }
      }
    }
    if (t.names.empty()) {
      append(out, atom, matched);
      if (!matched.empty()) seen.insert(atom);
      return;
    }
    if (matched.empty() && !in_namespace) return;
    // Decoded once, not once for every reference tested against them.
    std::vector<parsing::Name> matched_names;
    matched_names.reserve(matched.size());
    for (ReferencePointer m : matched) matched_names.push_back(m->name);
    std::vector<ReferencePointer> used;
    for (std::uint32_t i = 0; i < f.references.size(); ++i) {
      if (usage_hit(t, f.references[i], matched_names)) used.push_back(f.references.pointer(i));
    }
    append(out, atom, used.empty() ? matched : used);
    if (!used.empty() || !matched.empty()) seen.insert(atom);
  };
  const bool namespaced = t.language == LanguageId::Java || t.language == LanguageId::CSharp;
  std::optional<Candidates> candidates;
  if (!by_path) {
    candidates = import_candidates(index, t.key);
    // A Rust use can reach the target through a re-exporting module without
    // naming its file: the uses resolved through it join the candidates.
    if (rust && candidates) {
      if (const auto* via = rust_uses->through(path)) {
        for (const ResolvedRustUses::Via& v : *via) {
          if (is_import_at(index, v)) (*candidates)[v.from].push_back(v.ref);
        }
        for (auto& [_, ix] : *candidates) {
          std::sort(ix.begin(), ix.end());
          ix.erase(std::unique(ix.begin(), ix.end()), ix.end());
        }
      }
    }
  } else {
    candidates.emplace();
    for (std::string_view target : targets) {
      auto listed = path_import_candidates(index, target, t.language);
      if (!listed) {
        candidates.reset();
        break;
      }
      for (auto& [p, ix] : *listed) {
        auto& into = (*candidates)[p];
        into.insert(into.end(), ix.begin(), ix.end());
      }
    }
    if (candidates) {
      for (auto& [_, ix] : *candidates) {
        std::sort(ix.begin(), ix.end());
        ix.erase(std::unique(ix.begin(), ix.end()), ix.end());
      }
    }
  }
  std::string probe;
  if (namespaced && !t.names.empty()) {
    if (!t.ns) {
      index.files.for_each([&](const std::string& p, const std::shared_ptr<const IndexedFile>& f) {
        if (f->language != t.language) return;
        const std::vector<std::uint32_t>* ix = nullptr;
        if (candidates) {
          auto it = candidates->find(p);
          ix = it == candidates->end() ? &kNoIndices : &it->second;
        }
        direct(path_atom(index, p), *f, ix, true);
      });
    } else if (const AliasList* members = index.namespace_members.find(namespace_key(t.language, *t.ns))) {
      members->for_each([&](std::string_view p, const std::vector<std::string>&) {
        probe.assign(p);
        const IndexedFile* f = index.file(probe);
        if (f == nullptr || f->language != t.language) return;
        const std::vector<std::uint32_t>* ix = nullptr;
        if (candidates) {
          auto it = candidates->find(p);
          ix = it == candidates->end() ? &kNoIndices : &it->second;
        }
        direct(p, *f, ix, true);
      });
    }
  }
  if (candidates) {
    for (const auto& [p, ix] : *candidates) {
      probe.assign(p);
      if (const IndexedFile* f = index.file(probe)) direct(p, *f, &ix, false);
    }
  } else {
    index.files.for_each([&](const std::string& p, const std::shared_ptr<const IndexedFile>& f) {
      direct(path_atom(index, p), *f, nullptr, false);
    });
  }

  // Rust paths written in code resolve through the module tree as uses do:
  // crate::future::block_on(..), tokio::net::TcpListener, or mpsc::channel()
  // after `use tokio::sync::mpsc`.
  if (rust) {
    if (const auto* via = rust_uses->through(path)) {
      for (const ResolvedRustUses::Via& v : *via) {
        if (v.from == path || seen.contains(v.from) || is_import_at(index, v)) continue;
        const IndexedFile* f = index.file(std::string(v.from));
        if (f == nullptr || v.ref >= f->references.size()) continue;
        if (t.hidden(named_item(t, f->references[v.ref])) && !in_module_of(path, v.from)) continue;
        out.push_back({v.from, f->references.pointer(v.ref)});
      }
      for (const ReferenceHit& h : out) seen.insert(h.path);
    }
  }

  // Files that call the target's items through their full path alone: the
  // qualified texts that can match are the full name and its suffixes after
  // a separator. A Rust path is resolved above instead: a suffix such as
  // "oneshot::channel" names whatever the file's uses bind.
  if (t.key.module_path && !rust) {
    const std::string_view sep = module_separator(t.language);
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> calls;
    std::string full;
    std::vector<std::string_view> texts;
    for (std::size_t n = 0; n < t.names.size(); ++n) {
      if (!t.exported[n]) continue;
      full.assign(*t.key.module_path).append(sep).append(t.names[n]);
      texts.assign(1, full);
      for (std::size_t at = full.find(sep); at != std::string::npos; at = full.find(sep, at + 1)) {
        if (at + sep.size() < full.size()) texts.push_back(std::string_view(full).substr(at + sep.size()));
      }
      for (std::string_view text : texts) {
        const RefList* list =
            index.references_by_qualified_name.find_hashed(text, std::hash<std::string_view>{}(text));
        if (list == nullptr) continue;
        for_each_listed_reference(index, *list, [&](std::string_view p, const IndexedFile& f, ReferencePointer r) {
          if (p == path || seen.contains(p) || !languages_compatible(f.language, t.language)) return;
          if (qualified_call_hit(t, *r)) calls[p].push_back(r.index());
        });
      }
    }
    for (auto& [p, ix] : calls) {
      std::sort(ix.begin(), ix.end());
      ix.erase(std::unique(ix.begin(), ix.end()), ix.end());
      probe.assign(p);
      const IndexedFile* f = index.file(probe);
      for (std::uint32_t i : ix) out.push_back({p, f->references.pointer(i)});
    }
    for (const ReferenceHit& h : out) seen.insert(h.path);
  }

  // Rust re-exports, followed two levels deep.
  if (t.language == LanguageId::Rust) {
    std::unordered_set<std::string_view> queued = {path};
    std::deque<std::pair<std::string_view, std::uint8_t>> queue;
    for (std::string_view p : find_reexporting_files(index, path, t.key.module_path, t.language, t.key.stem)) {
      if (queued.insert(p).second) queue.emplace_back(p, 1);
    }
    while (!queue.empty()) {
      const auto [r_path, depth] = queue.front();
      queue.pop_front();
      const std::string r_key(r_path);
      const IndexedFile* r_file = index.file(r_key);
      if (r_file == nullptr) continue;
      const ImportKey r_import{file_stem_or_path(r_key), module_path_of_file(r_key, r_file->language)};
      for_each_candidate_file(index, r_import, [&](std::string_view atom, const IndexedFile& f, const auto* indices) {
        if (atom.empty() || atom == path || atom == r_path || seen.contains(atom)) return;
        if (!languages_compatible(f.language, t.language)) return;
        const RustUseMatch m = rust_match(atom);
        const auto matched = matched_among(f, t.language, r_import, indices, &m);
        if (matched.empty()) return;
        std::vector<ReferencePointer> used;
        if (!t.names.empty()) {
          for (std::uint32_t i = 0; i < f.references.size(); ++i) {
            const ReferenceRecord r = f.references[i];
            if (r.kind != ReferenceKind::Import && t.usable(r.name)) used.push_back(f.references.pointer(i));
          }
        }
        seen.insert(atom);
        append(out, atom, used.empty() ? matched : used);
      });
      if (depth < 2) {
        for (std::string_view p : find_reexporting_files(index, r_key, r_import.module_path, t.language, r_import.stem)) {
          if (queued.insert(p).second) queue.emplace_back(p, static_cast<std::uint8_t>(depth + 1));
        }
      }
    }
  }

  sort_hits_by_place(out);
  std::vector<ReferenceHit> unique;
  unique.reserve(out.size());
  for (const ReferenceHit& h : out) {
    if (!unique.empty() && unique.back().path == h.path &&
        unique.back().reference->byte_start == h.reference->byte_start &&
        unique.back().reference->byte_end == h.reference->byte_end)
      continue;
    unique.push_back(h);
  }
  return unique;
}

namespace {

// The files whose `mod name;` declares the Rust file at `path` (its parent
// in the crate's module tree, a test root's inline `mod support { mod x; }`,
// or a `#[path]` attribute), each with the declaration's line.
std::vector<FileDependent> rust_module_declarers(const LiveIndex& index, const std::string& path) {
  std::vector<FileDependent> out;
  if (!path.ends_with(".rs")) return out;
  index.files.for_each([&](const std::string& p, const std::shared_ptr<const IndexedFile>& f) {
    if (f->language != LanguageId::Rust || p == path) return;
    // A declaration names a file below its own folder, unless a #[path]
    // right before it climbs out of it.
    const std::size_t slash = p.rfind('/');
    const bool above = slash == std::string::npos || (path.size() > slash && path.compare(0, slash + 1, p, 0, slash + 1) == 0);
    const std::string_view content(f->content);
    const bool declares = std::any_of(f->symbols.begin(), f->symbols.end(), [&](const parsing::SymbolRecord& s) {
      if (s.kind != parsing::SymbolKind::Module) return false;
      if (above) return true;
      const std::size_t start = std::min<std::size_t>(s.byte_start, content.size());
      const std::size_t from = start > 256 ? start - 256 : 0;
      return content.substr(from, start - from).find("path") != std::string_view::npos;
    });
    if (!declares) return;
    for (const RustModuleDecl& decl : rust_module_decls(p, *f)) {
      if (std::find(decl.files.begin(), decl.files.end(), path) == decl.files.end()) continue;
      const parsing::SymbolRecord& sym = f->symbols[decl.symbol];
      const std::string_view content(f->content);
      std::size_t from = sym.byte_start;
      while (from > 0 && content[from - 1] != '\n') --from;
      std::size_t to = content.find('\n', from);
      if (to == std::string_view::npos) to = content.size();
      if (to > from && content[to - 1] == '\r') --to;
      DependentReference ref{decl.name, std::string(parsing::reference_kind_word(ReferenceKind::Import)),
                             sym.line_start + 1, text::decode_utf8_lossy(content.substr(from, to - from))};
      out.push_back(FileDependent{p, {std::move(ref)}});
      return;
    }
  });
  return out;
}

}  // namespace

namespace {

// The Python files that import a name of the file at `path` from another
// module binding it (python_bindings.h), or call it through such a module
// (`pkg.other.head(…)`), none of them among `importers`: the uses of that
// name, else the imports.
std::vector<ReferenceHit> python_rebound_importers(const LiveIndex& index, const std::string& path,
                                                   const IndexedFile& target, std::span<const ReferenceHit> importers) {
  std::vector<ReferenceHit> out;
  const std::string_view own = path_atom(index, path);
  if (own.empty()) return out;
  std::unordered_set<std::string_view> direct = {own};
  for (const ReferenceHit& h : importers) direct.insert(h.path);
  std::vector<std::string_view> names;
  for (const parsing::SymbolRecord& s : target.symbols) {
    if (s.depth == 0 && !s.name.empty()) names.push_back(s.name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Per importing file, the names it binds, its binding imports and its
  // calls through a module binding a name.
  struct Entry {
    std::vector<std::string> bound;
    std::vector<ReferenceHit> imports, through;
  };
  std::map<std::string_view, Entry> by_file;
  for (std::string_view name : names) {
    const PythonBindings b = python_bindings(index, own, name);
    for (const ReferenceHit& h : b.imports) {
      if (direct.contains(h.path)) continue;
      Entry& e = by_file[h.path];
      e.imports.push_back(h);
      for (const std::string& n : b.bound.at(h.path)) {
        if (std::find(e.bound.begin(), e.bound.end(), n) == e.bound.end()) e.bound.push_back(n);
      }
    }
    if (b.bound.size() == 1) continue;
    for (const ReferenceHit& h : python_uses_through_modules(index, path, name)) {
      if (!direct.contains(h.path)) by_file[h.path].through.push_back(h);
    }
  }
  for (const auto& [p, entry] : by_file) {
    const IndexedFile* f = index.file(std::string(p));
    if (f == nullptr) continue;
    const auto& [bound, imports, through] = entry;
    std::vector<ReferenceHit> used = through;
    for (std::uint32_t i = 0; i < f->references.size(); ++i) {
      const ReferenceRecord r = f->references[i];
      if (r.kind == ReferenceKind::Import || std::find(bound.begin(), bound.end(), r.name.view()) == bound.end())
        continue;
      // A bare use: one after "." names an attribute of something else.
      if (r.byte_start > 0 && r.byte_start <= f->content.size() && f->content[r.byte_start - 1] == '.') continue;
      used.push_back({p, f->references.pointer(i)});
    }
    out.insert(out.end(), used.empty() ? imports.begin() : used.begin(), used.empty() ? imports.end() : used.end());
  }
  sort_hits_by_place(out);
  return out;
}

}  // namespace

std::vector<FileDependent> collect_file_dependents(const LiveIndex& index, const std::string& path) {
  const auto importers = find_file_importers(index, path);
  std::vector<FileDependent> out = collect_file_dependents(index, importers);
  const IndexedFile* target = index.file(path);
  if (target != nullptr && target->language == LanguageId::Python) {
    const auto rebound = python_rebound_importers(index, path, *target, importers);
    if (rebound.empty()) return out;
    for (FileDependent& d : collect_file_dependents(index, rebound)) out.push_back(std::move(d));
    std::sort(out.begin(), out.end(), [](const FileDependent& a, const FileDependent& b) { return a.path < b.path; });
    return out;
  }
  if (target == nullptr || target->language != LanguageId::Rust) return out;
  for (FileDependent& declarer : rust_module_declarers(index, path)) {
    auto it = std::lower_bound(out.begin(), out.end(), declarer.path,
                               [](const FileDependent& d, const std::string& p) { return d.path < p; });
    // A declarer that uses the module's items is listed by those already.
    if (it == out.end() || it->path != declarer.path) out.insert(it, std::move(declarer));
  }
  return out;
}

std::vector<FileDependent> collect_file_dependents(const LiveIndex& index, std::span<const ReferenceHit> importers) {
  std::map<std::string, std::vector<DependentReference>, std::less<>> by_path;
  // Line starts of the file last seen: the hits of one file are adjacent.
  std::string_view split_path;
  std::vector<std::size_t> starts;
  const IndexedFile* file = nullptr;
  for (const ReferenceHit& h : importers) {
    if (h.path != split_path) {
      split_path = h.path;
      file = index.file(std::string(h.path));
      starts.clear();
      if (file != nullptr) {
        std::size_t at = 0;
        starts.push_back(0);
        while ((at = file->content.find('\n', at)) != std::string::npos) starts.push_back(++at);
      }
    }
    std::string line_text;
    const std::uint64_t row = h.reference->line_start;
    if (file != nullptr && row < starts.size()) {
      const std::string_view content(file->content);
      const std::size_t from = starts[row];
      std::size_t to = row + 1 < starts.size() ? starts[row + 1] - 1 : content.size();
      if (to > from && content[to - 1] == '\r') --to;
      line_text = text::decode_utf8_lossy(content.substr(from, to - from));
    }
    by_path[std::string(h.path)].push_back({h.reference->name,
                                            std::string(parsing::reference_kind_word(h.reference->kind)),
                                            h.reference->line_start + 1, std::move(line_text)});
  }
  std::vector<FileDependent> out;
  out.reserve(by_path.size());
  for (auto& [p, refs] : by_path) out.push_back({p, std::move(refs)});
  return out;
}

}  // namespace tessarin::live_index
