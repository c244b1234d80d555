// The map-based importer, type-definition and impl-block lookups against full
// scans written here, over generated projects under random updates.
#include <gtest/gtest.h>

#include "support/reference_edits.h"

#include <fmt/format.h>

#include <deque>
#include <random>
#include <set>
#include <tuple>
#include <unordered_set>

#include "live_index/relations/context_bundle.h"
#include "live_index/relations/import_resolution.h"
#include "live_index/relations/import_rules.h"
#include "live_index/relations/importers.h"
#include "live_index/relations/module_paths.h"
#include "live_index/relations/references.h"
#include "live_index/relations/rust_use_paths.h"
#include "live_index/relations/type_dependencies.h"

namespace tessarin::live_index {
namespace {

using parsing::LanguageId;
using parsing::ReferenceKind;
using parsing::ReferenceRecord;
using parsing::SymbolKind;
using parsing::SymbolRecord;

// The two textual ways in which an import can name the target: by file stem, or by module path
// where the language and location give one.
struct Key {
  std::string stem;
  std::optional<std::string> module_path;
};

// For a Rust target, a use that the module tree resolves matches when it
// passes through the target.
struct Resolved {
  // Not owned. It points at the resolver local to scan_importers, which outlives each Resolved
  // built there.
  RustUsePaths* paths;
  std::string from;
  std::string target;
};

// With a resolver, a chain that resolves decides alone: if it does not pass through the target the
// answer is false, even where the text would match. The textual rules below apply only when the
// path does not resolve or no resolver is given.
bool matches(const ReferenceRecord& r, LanguageId language, const Key& k, const Resolved* rust = nullptr) {
  if (r.kind != ReferenceKind::Import) return false;
  if (rust != nullptr) {
    if (auto chain = rust->paths->resolve_chain(rust->from, r.qualified_name ? *r.qualified_name : r.name))
      return std::find(chain->begin(), chain->end(), rust->target) != chain->end();
  }
  // Both the short and the qualified name are tried under both rules, and one success is enough.
  return stem_segment_matches(r.name, k.stem) || (r.qualified_name && stem_segment_matches(*r.qualified_name, k.stem)) ||
         (r.qualified_name && import_path_matches(language, *r.qualified_name, k.module_path)) ||
         import_path_matches(language, r.name, k.module_path);
}

std::vector<ReferenceRecord> matched(const IndexedFile& f, LanguageId language, const Key& k,
                                            const Resolved* rust = nullptr) {
  std::vector<ReferenceRecord> out;
  // `language` is the target's. A file in an incompatible language yields nothing, whatever its
  // imports say.
  if (!languages_compatible(f.language, language)) return out;
  for (const auto& r : f.references) {
    if (matches(r, language, k, rust)) out.push_back(r);
  }
  return out;
}

// C, C++ and Python: every import reference resolved, none narrowed.
std::vector<ReferenceRecord> resolved(const LiveIndex& index, const std::string& from, const IndexedFile& f,
                                             LanguageId language, const std::vector<std::string_view>& targets) {
  std::vector<ReferenceRecord> out;
  if (!languages_compatible(f.language, language)) return out;
  for (const auto& r : f.references) {
    const std::string_view named = resolve_import(index, from, f.language, r);
    // An empty result means the import names no indexed file, so it is dropped before the
    // comparison with the targets.
    if (!named.empty() && std::find(targets.begin(), targets.end(), named) != targets.end()) out.push_back(r);
  }
  return out;
}

// Every file walked, as the rules read; "path byte_start byte_end" per hit.
std::set<std::string> scan_importers(const LiveIndex& index, const std::string& path, std::set<std::string>& paths) {
  // `paths` is filled alongside the result, and later passes read it, so their order matters:
  // first files with import or package evidence, then files that reach the target only by a
  // qualified call, then, for Rust, files that come in through a re-export. A target not in the
  // index gives an empty set.
  std::set<std::string> out;
  const IndexedFile* target = index.file(path);
  if (target == nullptr) return out;
  const LanguageId lang = target->language;
  const Key key{file_stem_or_path(path), module_path_of_file(path, lang)};
  const auto ns = declared_namespace_of_file(*target);
  NameSet names;
  for (const auto& s : target->symbols) {
    if (!s.name.empty()) names.insert(s.name);
  }
  const NameSet exported = exported_names_of_file(*target, names);
  // A name counts only if the target both defines and exports it, so a use of a private symbol's
  // name is no evidence of an import.
  auto usable = [&](const std::string& n) { return names.contains(n) && exported.contains(n); };
  // Keying a hit by path and byte span makes repeats collapse, and the file is noted in `paths` in
  // the same step so that the two cannot drift apart.
  auto add = [&](const std::string& p, const ReferenceRecord& r) {
    out.insert(fmt::format("{} {} {}", p, r.byte_start, r.byte_end));
    paths.insert(p);
  };
  RustUsePaths rust_paths(index);
  auto rust_resolved = [&](const std::string& from) { return Resolved{&rust_paths, from, path}; };
  const bool by_path = resolves_imports_by_path(lang);
  const auto targets = import_targets(index, path);
  index.files.for_each([&](const std::string& p, const std::shared_ptr<const IndexedFile>& f) {
    if (p == path) return;
    const Resolved rp = rust_resolved(p);
    const auto m = by_path ? resolved(index, p, *f, lang, targets)
                           : matched(*f, lang, key, lang == LanguageId::Rust ? &rp : nullptr);
    // A target without named symbols offers nothing to look for in the importing file, so the
    // import references themselves are the hits.
    if (names.empty()) {
      for (const auto& r : m) add(p, r);
      return;
    }
    bool evidence = !m.empty();
    if (!evidence && f->language == lang && (lang == LanguageId::Java || lang == LanguageId::CSharp)) {
      // Java and C# files of one package see each other without an import. A target with no
      // declared namespace accepts each file of its language; otherwise the file must declare the
      // same one or import from it, as com.acme.Util does for a target in com.acme.
      evidence = !ns || declared_namespace_of_file(*f) == ns;
      for (const auto& r : f->references) {
        if (r.kind == ReferenceKind::Import && r.qualified_name &&
            (lang == LanguageId::CSharp ? *r.qualified_name == *ns : imported_package_of(*r.qualified_name) == ns))
          evidence = true;
      }
    }
    if (!evidence) return;
    std::vector<ReferenceRecord> used;
    for (const auto& r : f->references) {
      if (r.kind == ReferenceKind::Import || !usable(r.name)) continue;
      // A type usage counts by name alone. A qualified call must fit the target's module path, and
      // a bare call needs a matched import of the same name, so load() counts only beside an
      // import named load.
      bool take = r.kind == ReferenceKind::TypeUsage;
      if (r.kind == ReferenceKind::Call) {
        take = r.qualified_name ? qualified_name_matches(lang, *r.qualified_name, r.name, key.module_path)
                                : std::any_of(m.begin(), m.end(), [&](const auto& x) { return x.name == r.name; });
      }
      if (take) used.push_back(r);
    }
    // Real uses replace the imports, and the imports stand in only when there is no use. A file
    // let in by its package alone has an empty `m`, so without a use it adds nothing.
    for (const auto& r : used.empty() ? m : used) add(p, r);
  });
  if (lang == LanguageId::Rust) {
    // A qualified call resolves through the module tree as a use does, its
    // first segment also through a name the file's uses bind.
    const std::set<std::string> before = paths;
    // Files already hit by the first pass are left as they are; this pass adds only files in which
    // no hit was found.
    index.files.for_each([&](const std::string& p, const std::shared_ptr<const IndexedFile>& f) {
      if (p == path || before.contains(p) || f->language != LanguageId::Rust) return;
      for (const auto& r : f->references) {
        if (r.kind != ReferenceKind::Call || !r.qualified_name || r.qualified_name->view().find("::") == std::string_view::npos)
          continue;
        const std::string q = r.qualified_name->str();
        auto chain = rust_paths.resolve_chain(p, q);
        // The path did not resolve as written, so its first segment may be a name bound by one of
        // the file's uses. With "store::index" imported, the call "index::open" has the head index
        // and is tried again as "store::index::open".
        if (!chain) {
          const std::string head = q.substr(0, q.find("::"));
          for (const auto& i : f->references) {
            if (i.kind != ReferenceKind::Import) continue;
            std::string text = i.qualified_name ? i.qualified_name->str() : i.name.str();
            // The ending "::self" is six characters long and binds the segment before it, so it is
            // cut off before the last segment is compared with the head.
            if (text.ends_with("::self")) text.resize(text.size() - 6);
            const std::size_t cut = text.rfind("::");
            if ((cut == std::string::npos ? text : text.substr(cut + 2)) != head) continue;
            // An import equal to the call's own path would only repeat the lookup that has just
            // failed. The break then lets the first import that binds the head decide, even if its
            // path does not resolve either.
            if (text != q) chain = rust_paths.resolve_chain(p, text + q.substr(head.size()));
            break;
          }
        }
        // This is looser than `usable`: a name the target does not define at all passes, since the
        // chain already shows the way through the target. Only a name it defines but does not
        // export is held back.
        const bool hidden = names.contains(r.name) && !exported.contains(r.name);
        if (chain && std::find(chain->begin(), chain->end(), path) != chain->end() && !hidden) add(p, r);
      }
    });
  } else if (key.module_path) {
    const std::set<std::string> before = paths;
    // In the other languages a call can spell out the module path with no import in the file, so
    // files without a hit so far are searched for such calls to exported names.
    index.files.for_each([&](const std::string& p, const std::shared_ptr<const IndexedFile>& f) {
      if (p == path || before.contains(p) || !languages_compatible(f->language, lang)) return;
      for (const auto& r : f->references) {
        if (r.kind == ReferenceKind::Call && r.qualified_name && usable(r.name) &&
            qualified_name_matches(lang, *r.qualified_name, r.name, key.module_path))
          add(p, r);
      }
    });
  }
  if (lang != LanguageId::Rust) return out;
  // Rust files that publicly re-export `of`, in file-map order.
  auto reexporters = [&](const std::string& of, const Key& k) {
    std::vector<std::string> found;
    index.files.for_each([&](const std::string& p, const std::shared_ptr<const IndexedFile>& f) {
      if (p == of || f->language != LanguageId::Rust) return;
      // No resolver is passed, so re-exporters are found by the textual rules alone. The byte
      // offset of the matched import then decides whether the use is public, and the return lists
      // a file once however many uses match.
      for (const auto& r : matched(*f, lang, k)) {
        if (is_public_use_site(f->content, r.byte_start)) {
          found.push_back(p);
          return;
        }
      }
    });
    return found;
  };
  // `seen` starts with the files already hit, so the search adds no second set of hits for them.
  // `queued` starts with the target itself, which keeps re-exports that form a cycle from being
  // queued again.
  std::set<std::string> seen = paths;
  std::set<std::string> queued = {path};
  std::deque<std::pair<std::string, int>> queue;
  for (auto& p : reexporters(path, key)) {
    if (queued.insert(p).second) queue.emplace_back(p, 1);
  }
  while (!queue.empty()) {
    // The pair is copied, not bound by reference, because pop_front destroys the element on the
    // next line.
    const auto [r_path, depth] = queue.front();
    queue.pop_front();
    const IndexedFile* r_file = index.file(r_path);
    if (r_file == nullptr) continue;
    const Key r_key{file_stem_or_path(r_path), module_path_of_file(r_path, r_file->language)};
    index.files.for_each([&](const std::string& p, const std::shared_ptr<const IndexedFile>& f) {
      if (p == path || p == r_path || seen.contains(p)) return;
      const Resolved rp = rust_resolved(p);
      // The key is the re-exporter's, but the resolver still carries the original target. An
      // import that resolves must therefore pass through the target itself, and only unresolved
      // ones are compared with the re-exporter's stem and module path.
      const auto m = matched(*f, lang, r_key, &rp);
      if (m.empty()) return;
      std::vector<ReferenceRecord> used;
      for (const auto& r : f->references) {
        // Wider than the first pass: here each non-import reference with a usable name counts,
        // calls included, without a check of their qualifier.
        if (!names.empty() && r.kind != ReferenceKind::Import && usable(r.name)) used.push_back(r);
      }
      // The file is closed once it matches, so the first re-exporter in queue order decides which
      // of its references are reported.
      seen.insert(p);
      for (const auto& r : used.empty() ? m : used) add(p, r);
    });
    // Re-exporters at depth 2 still have their importers collected above, but nothing is queued
    // behind them, so the chain is followed for two hops at most.
    if (depth < 2) {
      for (auto& p : reexporters(r_path, r_key)) {
        if (queued.insert(p).second) queue.emplace_back(p, depth + 1);
      }
    }
  }
  return out;
}

// The files holding a top-level type definition of `name`, over every symbol.
std::set<std::string> scan_types(const LiveIndex& index, const std::string& name) {
  std::set<std::string> out;
  index.files.for_each([&](const std::string& p, const std::shared_ptr<const IndexedFile>& f) {
    for (const auto& s : f->symbols) {
      // The span check matters for the generated data: symbol ends run up to 65, while a file with
      // an empty head has only 40 bytes of content, so some definitions must not count.
      if (s.name == name && s.depth == 0 && is_type_definition_kind(s.kind) && s.byte_end <= f->content.size() &&
          s.byte_start <= s.byte_end)
        out.insert(p);
    }
  });
  return out;
}

// Every "impl X" or "... for X" block over every symbol, sorted as listed.
std::vector<std::string> scan_impls(const LiveIndex& index, const std::string& name) {
  std::vector<std::tuple<std::string, std::uint32_t, std::string>> rows;
  index.files.for_each([&](const std::string& p, const std::shared_ptr<const IndexedFile>& f) {
    for (const auto& s : f->symbols) {
      if (s.kind == SymbolKind::Impl && (s.name == "impl " + name || s.name.ends_with(" for " + name)))
        rows.emplace_back(p, s.line_start + 1, s.name);
    }
  });
  // Sorting the tuples before they are formatted orders lines as numbers; as text, 10 would come
  // before 2.
  std::stable_sort(rows.begin(), rows.end());
  std::vector<std::string> out;
  for (const auto& [p, line, n] : rows) out.push_back(fmt::format("{} {} {}", p, line, n));
  return out;
}

// Draws with repetition, so a file can hold the same name or import twice; n of zero gives an
// empty list.
std::vector<std::string> vocabulary(std::mt19937& rng, const std::vector<std::string>& words, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(words[rng() % words.size()]);
  return out;
}

// After each random update the lookups are compared with a full scan for all 11 paths, so an entry
// that an update left stale or forgot shows at the step that caused it. Four rounds of 80 steps
// each start from an empty index.
TEST(ImportersDifferential, MapsEqualAFullScan) {
  std::mt19937 rng(99);
  const std::vector<std::pair<std::string, LanguageId>> paths = {
      {"src/store/index.rs", LanguageId::Rust}, {"src/main.rs", LanguageId::Rust},   {"src/util.rs", LanguageId::Rust},
      {"web/ui/Button.ts", LanguageId::TypeScript}, {"web/app.js", LanguageId::JavaScript},
      {"pkg/util.py", LanguageId::Python},      {"app.py", LanguageId::Python},
      {"com/acme/Strings.java", LanguageId::Java}, {"other/Use.java", LanguageId::Java},
      {"inc/model.h", LanguageId::C},           {"src/a.cpp", LanguageId::Cpp}};
  const std::vector<std::string> imports = {"index", "crate::store::index::Index", "store::index", "./Button",
                                            "web/ui/Button", "util", "pkg.util", "com.acme.Util", "model.h",
                                            "crate::util", "x::y", "Strings", ".", ""};
  const std::vector<std::string> names = {"Index", "load", "Button", "Strings", "Shape", "open"};
  const std::vector<std::string> qualified = {"crate::store::index::open", "index::open", "util.load", "pkg.util.load",
                                              "web/ui/Button/Button", "crate::util::load"};
  // Heads are drawn without regard to language, so a package line can land in a Rust file and a
  // Java file can lack one. This varies both the declared namespace and the exported names.
  const std::vector<std::string> heads = {"", "package com.acme;\n", "package other;\n", "export class Button\n",
                                          "pub fn open\npub struct Index\n"};
  std::size_t compared = 0;
  std::size_t types_resolved = 0;
  std::size_t impls_listed = 0;
  for (int round = 0; round < 4; ++round) {
    LiveIndex index = new_empty_live_index();
    for (int step = 0; step < 80; ++step) {
      const auto& [path, lang] = paths[rng() % paths.size()];
      // One step in six removes a path, which may not be in the index at that moment, so removing
      // an absent file is covered too.
      if (rng() % 6 == 0) {
        remove_path_entries(index, path);
      } else {
        IndexedFile f;
        f.relative_path = path;
        f.language = lang;
        f.content = heads[rng() % heads.size()] + std::string(40, ' ');
        for (const auto& n : vocabulary(rng, names, static_cast<int>(rng() % 3))) {
          const SymbolKind kinds[] = {SymbolKind::Struct, SymbolKind::Enum, SymbolKind::Function, SymbolKind::Impl};
          const SymbolKind k = kinds[rng() % 4];
          // The third form names the type but fits neither pattern of scan_impls, so it checks
          // that a generic impl is not listed.
          const std::string impl_names[] = {"impl " + n, "Shape for " + n, "impl<T> " + n};
          // With only four rows, symbols often share a line or a start, which brings ties into the
          // ordering and the lookups by line.
          const std::uint32_t row = rng() % 4;
          f.symbols.push_back({.name = k == SymbolKind::Impl ? impl_names[rng() % 3] : n, .kind = k,
                               .depth = rng() % 4 == 0 ? 1u : 0u, .byte_start = row * 2,
                               .byte_end = row * 2 + static_cast<std::uint32_t>(rng() % 60), .line_start = row,
                               .line_end = row + static_cast<std::uint32_t>(rng() % 3)});
        }
        std::uint32_t at = 4;  // after "pub ", so a Rust import can be a public use
        auto next_ref = [&](std::string name, ReferenceKind kind, std::optional<std::string> q) {
          testkit::append_reference(f, {.name = std::move(name), .qualified_name = std::move(q), .kind = kind,
                                  .byte_start = at, .byte_end = at + 3, .line_start = at / 7});
          at += 2;
        };
        for (const auto& i : vocabulary(rng, imports, static_cast<int>(rng() % 3)))
          next_ref(i, ReferenceKind::Import, rng() % 2 ? std::optional<std::string>(imports[rng() % imports.size()])
                                                        : std::nullopt);
        for (const auto& n : vocabulary(rng, names, static_cast<int>(rng() % 4))) {
          const bool call = rng() % 2 == 0;
          std::optional<std::string> q;
          if (call && rng() % 2 == 0) q = qualified[rng() % qualified.size()];
          // A qualified call takes its short name from the last segment, so
          // "crate::store::index::open" is named open and the two fields agree as they would in
          // parsed code.
          next_ref(q ? q->substr(q->find_last_of(":./") + 1) : n, call ? ReferenceKind::Call : ReferenceKind::TypeUsage,
                   q);
        }
        // Nothing removes the old entry first, so when the path is already indexed this step tests
        // replacement and not just insertion.
        add_file_derived_entries(index, path, std::move(f));
      }
      for (const auto& [target, target_lang] : paths) {
        std::set<std::string> scan_paths;
        const auto want = scan_importers(index, target, scan_paths);
        std::set<std::string> got;
        // Hits go into a set, so the comparison covers which references are found, not their order
        // or repeats.
        for (const auto& h : find_file_importers(index, target))
          got.insert(fmt::format("{} {} {}", h.path, h.reference->byte_start, h.reference->byte_end));
        ASSERT_EQ(got, want) << "round " << round << " step " << step << " " << target;
        // Adds one only when the scan found something; agreement on an empty result proves little
        // and is not counted.
        compared += !want.empty();
      }
      for (const auto& name : names) {
        const auto want = scan_types(index, name);
        // A symbol whose single row uses `name` resolves it alone.
        IndexedFile user;
        user.references = {{.name = name, .kind = ReferenceKind::TypeUsage}};
        const auto deps = walk_type_dependencies(index, user, SymbolRecord{}, "");
        // Emptiness is settled first because the checks below call front(), which needs at least
        // one entry.
        ASSERT_EQ(deps.empty(), want.empty()) << "round " << round << " step " << step << " " << name;
        if (want.empty()) continue;
        ASSERT_EQ(deps.front().name, name);
        // Of several defining files, the least path.
        EXPECT_EQ(deps.front().path, *want.begin()) << "round " << round << " step " << step << " " << name;
        types_resolved += 1;
      }
      index.files.for_each([&](const std::string& p, const std::shared_ptr<const IndexedFile>& f) {
        for (const auto& s : f->symbols) {
          if (s.kind != SymbolKind::Struct && s.kind != SymbolKind::Enum) continue;
          // The line, counted from one, tells apart symbols that share a name in the same file.
          const auto outcome = build_context_bundle(index, p, s.name, std::nullopt, s.line_start + 1);
          const auto* b = std::get_if<ContextBundle>(&outcome);
          // The lookup can end in something other than a bundle, and such symbols are skipped.
          if (b == nullptr) continue;
          std::vector<std::string> got;
          for (const auto& i : b->impl_blocks) got.push_back(fmt::format("{} {} {}", i.path, i.line, i.name));
          // Impl blocks are expected only for a type without callers; with at least one caller the
          // list must be empty.
          const auto want = b->callers.total == 0 ? scan_impls(index, s.name) : std::vector<std::string>{};
          // Inside this lambda a failed ASSERT returns only from the visit to the current file, so
          // the walk and the later steps go on.
          ASSERT_EQ(got, want) << "round " << round << " step " << step << " " << p << " " << s.name.str();
          impls_listed += !want.empty();
        }
      });
    }
  }
  // The generator reaches importers, definitions and impl blocks.
  EXPECT_GT(compared, 200u);
  // These lower bounds keep the test from passing on empty results alone. A change to the word
  // lists that stops producing matches fails here, even though all comparisons agree.
  EXPECT_GT(types_resolved, 200u);
  EXPECT_GT(impls_listed, 50u);
}

}  // namespace
}  // namespace tessarin::live_index
