/*
 * Resolves the paths Rust code writes to the indexed files they lead through, and keeps the
 * answers for a whole index. In RustUsePaths, resolve_from picks the crate root and module a path
 * starts from, and resolve_in finds the deepest module file and follows re-exports by calling
 * resolve_from again, up to a hop limit. ResolvedRustUses runs this over the references of each
 * Rust file and indexes the chains by user and by file passed through. File lookups are recorded
 * as probes, including those that find nothing, so an incremental build can keep the answers whose
 * probes did not change.
 */
#include "live_index/relations/rust_use_paths.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "live_index/relations/changed_paths.h"
#include "live_index/relations/module_paths.h"
#include "live_index/relations/rust_module_decls.h"

namespace tessarin::live_index {
namespace {

// Bounds the recursion between resolve_from and resolve_in. At this count resolve_in still finds
// the module file, but looks no further into its uses.
constexpr int kMaxReexportHops = 2;

bool ident_byte(char c) {
  // Bytes from 0x80 up are parts of UTF-8 characters, so a non-ASCII identifier is not cut in the
  // middle.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether the path at `start` follows a `use` that opens its line (after
// indentation and a visibility), so that a use quoted in a comment is none.
bool starts_use_line(std::string_view text, std::size_t start) {
  std::size_t before = start;
  while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t')) --before;
  // Checks backwards: the word before the path must be "use", and what stands between the line's
  // start and that word must be blank or a visibility. "// use a::b" leaves "// " as the lead and
  // is refused.
  if (before < 3 || text.substr(before - 3, 3) != "use") return false;
  std::size_t line = before - 3;
  while (line > 0 && text[line - 1] != '\n') --line;
  std::string_view lead = text.substr(line, before - 3 - line);
  while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
  if (lead.empty()) return true;
  // pub, pub(crate), pub(super), pub(in path)
  if (!lead.starts_with("pub")) return false;
  lead.remove_prefix(3);
  if (!lead.empty() && lead.front() == '(') {
    const std::size_t close = lead.find(')');
    if (close == std::string_view::npos) return false;
    lead.remove_prefix(close + 1);
  }
  // Only blanks may follow the visibility, which also refuses a longer word that merely begins
  // with pub.
  return lead.find_first_not_of(" \t") == std::string_view::npos;
}

// The path of a use that renames one item on its own (`use a::b::X as Y;`),
// which the parse records as the alias alone, with its place; nullopt when
// the text holds no such use.
struct WrittenUse {
  std::uint32_t at;
  std::string path;
};
std::optional<WrittenUse> aliased_use_path(std::string_view text, std::string_view alias, std::string_view original) {
  // Compares whole words, so Future is not found inside InstrumentedFuture. at must not lie past
  // the end of the text, where substr throws; skip_space stops at the end and keeps to that.
  auto word_at = [&](std::size_t at, std::string_view w) {
    return text.substr(at, w.size()) == w && (at == 0 || !ident_byte(text[at - 1])) &&
           (at + w.size() >= text.size() || !ident_byte(text[at + w.size()]));
  };
  auto skip_space = [&](std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at;
  };
  for (std::size_t at = text.find(original); at != std::string_view::npos; at = text.find(original, at + 1)) {
    if (!word_at(at, original)) continue;
    std::size_t after = skip_space(at + original.size());
    if (!word_at(after, "as")) continue;
    after = skip_space(after + 2);
    if (!word_at(after, alias)) continue;
    std::size_t start = at;
    // Steps back over one segment at a time, from X in "a::b::X as Y" to b and then a. A leading
    // "::" stays in the path, which resolve_from reads as naming a crate.
    while (start >= 2 && text[start - 1] == ':' && text[start - 2] == ':') {
      std::size_t g = start - 2;
      while (g > 0 && ident_byte(text[g - 1])) --g;
      start = g;
    }
    // An item inside braces has "{" or "," before it instead of "use", so renames in a group are
    // left to the caller's other means.
    if (!starts_use_line(text, start)) continue;
    return WrittenUse{static_cast<std::uint32_t>(start), std::string(text.substr(start, at + original.size() - start))};
  }
  return std::nullopt;
}

// The globs a file writes as uses of their own (`pub use self::x::*;`),
// which the parse records only inside a group, each as "self::x::*" with
// its place.
std::vector<std::pair<std::uint32_t, std::string>> written_glob_uses(std::string_view text) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (std::size_t at = text.find("::*"); at != std::string_view::npos; at = text.find("::*", at + 3)) {
    std::size_t after = at + 3;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    // A glob that is a use of its own ends in ";". One inside a group is followed by "," or "}"
    // and is passed over, since the parse records it already.
    if (after >= text.size() || text[after] != ';') continue;
    std::size_t start = at;
    // Takes an identifier and the "::" before it on each pass: for "self::x::*" first x, then
    // self. A leading "::" is kept in the result.
    while (true) {
      std::size_t g = start;
      while (g > 0 && ident_byte(text[g - 1])) --g;
      if (g == start) break;
      start = g;
      if (start < 2 || text[start - 1] != ':' || text[start - 2] != ':') break;
      start -= 2;
    }
    if (start == at || !starts_use_line(text, start)) continue;
    out.emplace_back(static_cast<std::uint32_t>(start), std::string(text.substr(start, at + 3 - start)));
  }
  return out;
}

// Returns at least one segment: an empty path gives a single empty one, and "::a" gives an empty
// one followed by a. resolve_from tests for both cases.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t sep = path.find("::", at);
    std::string_view seg = path.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at);
    while (!seg.empty() && (seg.front() == ' ' || seg.front() == '\t')) seg.remove_prefix(1);
    while (!seg.empty() && (seg.back() == ' ' || seg.back() == '\t')) seg.remove_suffix(1);
    out.emplace_back(seg);
    if (sep == std::string_view::npos) break;
    at = sep + 2;
  }
  return out;
}

// The folder holding the crate's module tree, with its trailing "/".
std::optional<std::string> crate_root(std::string_view path) {
  if (path.starts_with("src/")) return std::string("src/");
  // The first match counts, so for "a/src/b/src/c.rs" the root is "a/src/", and a src folder
  // within the module tree does not move it.
  const std::size_t at = path.find("/src/");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, at + 5));
}

// The module of a file, as segments below the crate root.
std::vector<std::string> module_of(std::string_view path) {
  std::vector<std::string> out;
  const auto module = module_path_of_file(path, parsing::LanguageId::Rust);
  if (!module) return out;
  auto segments = split_path(*module);
  // split_path returns at least one segment, so begin() + 1 is valid even when the module is the
  // crate root itself.
  out.assign(segments.begin() + 1, segments.end());  // after "crate"
  return out;
}

std::string cache_key(const std::string& root, const std::vector<std::string>& segments) {
  std::string key = root;
  for (const auto& s : segments) key.append("::").append(s);
  return key;
}

}  // namespace

// Finds the file that holds a module: the usual file names first, then a path attribute in the
// parent module's file. The parent is found by the same method, one segment shorter, and the
// recursion ends at the crate root, which has no parent. path may be null and is left alone when
// nothing is found.
const IndexedFile* RustUsePaths::module_file(const std::string& root, const std::vector<std::string>& segments,
                                             std::string* path) const {
  std::string base = root;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i != 0) base += '/';
    base += segments[i];
  }
  const char* const kRootFiles[] = {"lib.rs", "main.rs"};
  const char* const kModuleFiles[] = {".rs", "/mod.rs"};
  for (const char* suffix : segments.empty() ? kRootFiles : kModuleFiles) {
    std::string candidate = base + suffix;
    // Recorded before the lookup, hit or miss: if this file is added later, the answers that went
    // without it have to be worked out again.
    probed(candidate);
    if (const IndexedFile* f = index_.file(candidate)) {
      if (path != nullptr) *path = std::move(candidate);
      return f;
    }
  }
  if (segments.empty()) return nullptr;
  // A module its parent loads through `#[path = "..."]`.
  const std::vector<std::string> parent(segments.begin(), segments.end() - 1);
  std::string parent_path;
  const IndexedFile* holder = module_file(root, parent, &parent_path);
  if (holder == nullptr) return nullptr;
  auto memo = attribute_modules_.find(parent_path);
  if (memo == attribute_modules_.end()) {
    std::vector<RustModuleDecl> decls;
    // A file whose text lacks the word cannot hold a path attribute, so its declarations need no
    // scan. The empty list is memoized like any other.
    if (std::string_view(holder->content).find("path") != std::string_view::npos) {
      decls = rust_module_decls(parent_path, *holder);
      // Declarations without an attribute load the default names, which were tried above.
      std::erase_if(decls, [](const RustModuleDecl& d) { return !d.by_attribute; });
    }
    memo = attribute_modules_.emplace(parent_path, std::move(decls)).first;
  }
  for (const RustModuleDecl& d : memo->second) {
    if (d.name != segments.back()) continue;
    for (const std::string& candidate : d.files) {
      probed(candidate);
      if (const IndexedFile* f = index_.file(candidate)) {
        if (path != nullptr) *path = candidate;
        return f;
      }
    }
  }
  return nullptr;
}

void RustUsePaths::probed(const std::string& path) const {
  // The first level gathers for the file being resolved and is emptied by take_probes; each
  // running resolve_in adds one of its own. Writing to all of them makes a nested lookup count for
  // every caller above it.
  for (auto& level : probes_) level.push_back(path);
}

std::vector<std::string> RustUsePaths::take_probes() {
  std::vector<std::string> out = std::move(probes_.front());
  // A moved-from vector has no promised content, so it is cleared before the next file's probes go
  // in. Resolving several files without this call between them would mix their probes.
  probes_.front().clear();
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> RustUsePaths::resolve(std::string_view from, std::string_view use_path) {
  auto chain = resolve_from(from, use_path, 0);
  if (!chain) return std::nullopt;
  // An empty string means the path belongs to a known crate but no file was found; nullopt means
  // its crate could not be told.
  return chain->empty() ? std::string() : chain->back();
}

std::optional<std::vector<std::string>> RustUsePaths::resolve_chain(std::string_view from, std::string_view use_path,
                                                                   const std::vector<std::string>& inline_modules) {
  return resolve_from(from, use_path, 0, inline_modules);
}

// Climbs through the folders as rust_crate_of does, but records each manifest it tries and
// remembers the answer by folder, a missing crate included. The result is null when no manifest
// above names a package.
const RustCrate* RustUsePaths::crate_of(std::string_view from) {
  const std::size_t slash = from.rfind('/');
  const std::string dir(slash == std::string_view::npos ? std::string_view() : from.substr(0, slash));
  auto it = crate_by_dir_.find(dir);
  if (it == crate_by_dir_.end()) {
    std::optional<RustCrate> found;
    std::string_view d = dir;
    while (true) {
      const std::string manifest = d.empty() ? std::string("Cargo.toml") : std::string(d) + "/Cargo.toml";
      probed(manifest);
      if (const IndexedFile* f = index_.file(manifest)) {
        if ((found = read_cargo_manifest(manifest, f->content))) break;
      }
      if (d.empty()) break;
      const std::size_t up = d.rfind('/');
      d = up == std::string_view::npos ? std::string_view() : d.substr(0, up);
    }
    it = crate_by_dir_.emplace(dir, std::move(found)).first;
  } else if (it->second) {
    // A hit records just the manifest found, not the nearer ones that were tried and missing. That
    // is enough because a changed manifest makes the incremental constructor start over.
    probed(it->second->manifest);
  }
  return it->second ? &*it->second : nullptr;
}

// Answers the file's own crate first, then a dependency its manifest declares. name is compared in
// the form code uses, with "_" for "-". A crate that is indexed but not declared gives nullopt,
// which stops before the manifests of the whole index are read.
std::optional<std::string> RustUsePaths::crate_source_root(std::string_view from, std::string_view name) {
  const RustCrate* own = crate_of(from);
  if (own == nullptr) return std::nullopt;
  if (name == own->name) return own->source_root;
  if (!own->depends_on(name)) return std::nullopt;
  // Filled at the first dependency asked for and kept for the life of this object. Crates are
  // entered under the name code uses, which may come from [lib], so a dependency key that matches
  // no such name finds nothing.
  if (!crates_by_name_) {
    crates_by_name_.emplace();
    // The lookup key is in lower case, while the exact spelling is checked on each path below.
    if (const PathList* list = index_.paths_by_file_name.find("cargo.toml")) {
      for (const auto& path : list->to_vector()) {
        const std::string manifest(path);
        if (!manifest.ends_with("Cargo.toml")) continue;
        const IndexedFile* f = index_.file(manifest);
        if (f == nullptr) continue;
        manifests_.push_back(manifest);
        if (auto crate = read_cargo_manifest(manifest, f->content)) crates_by_name_->emplace(crate->name, *crate);
      }
    }
  }
  // Which crate answers the name depends on every manifest.
  for (const std::string& m : manifests_) probed(m);
  // Two packages under one name (vendored versions) leave it unread.
  auto [lo, hi] = crates_by_name_->equal_range(name);
  // One match exactly: the range must hold an element and end right after it.
  if (lo == hi || std::next(lo) != hi) return std::nullopt;
  return lo->second.source_root;
}

// Decides where a path starts. In src/net/tcp.rs, module net::tcp, the path "super::Conn" drops
// tcp and asks resolve_in for net::Conn under "src/". nullopt means that no crate could be told
// for the path; an empty chain means that the crate is known but no file was reached.
// inline_modules names the blocks around the path, outermost first, which self and super count as
// modules.
std::optional<std::vector<std::string>> RustUsePaths::resolve_from(std::string_view from, std::string_view use_path,
                                                                   int hops,
                                                                   const std::vector<std::string>& inline_modules) {
  if (use_path.empty()) return std::nullopt;
  std::vector<std::string> segments = split_path(use_path);
  // "::name" names a crate, never a module of this one.
  const bool absolute = !segments.empty() && segments.front().empty() && segments.size() > 1;
  if (absolute) segments.erase(segments.begin());
  if (segments.empty() || segments.front().empty()) return std::nullopt;
  const std::string& first = segments[0];
  const bool relative = first == "crate" || first == "self" || first == "super";
  const auto root = crate_root(from);
  // A file outside a src folder has no root here, so its paths can lead to other crates but not to
  // crate, self or super.
  if (root && !absolute) {
    std::vector<std::string> base = module_of(from);
    base.insert(base.end(), inline_modules.begin(), inline_modules.end());
    // i counts the leading keywords used up; the segments from i on are appended to base.
    std::size_t i = 0;
    bool inside = true;
    if (first == "crate") {
      base.clear();
      i = 1;
    } else if (first == "self") {
      i = 1;
    } else if (first == "super") {
      while (i < segments.size() && segments[i] == "super") {
        // More supers than there are modules: the path is this crate's but points above its root,
        // so it leads to no file.
        if (base.empty()) return std::vector<std::string>();
        base.pop_back();
        ++i;
      }
    } else {
      std::vector<std::string> child = base;
      child.push_back(first);
      // A bare first segment belongs to this crate if a child module of that name has a file.
      // Otherwise it is tried as a crate name below, and the probes made here bring the question
      // back once such a file appears.
      inside = module_file(*root, child, nullptr) != nullptr;
    }
    if (inside) {
      base.insert(base.end(), segments.begin() + static_cast<std::ptrdiff_t>(i), segments.end());
      return resolve_in(*root, std::move(base), hops);
    }
  }
  if (relative) return std::nullopt;
  // A first segment that is no child module names another crate.
  const auto other = crate_source_root(from, first);
  if (!other) return std::nullopt;
  // first refers to this element, so crate_source_root has to run before the erase.
  segments.erase(segments.begin());
  return resolve_in(*other, std::move(segments), hops);
}

// Finds the files a path leads through below one root: the module file first, then those of the
// re-exports that bring the item in. The chain is empty when not even the root file is indexed.
std::vector<std::string> RustUsePaths::resolve_in(const std::string& root, std::vector<std::string> segments,
                                                  int hops) {
  // "a::b::self" and "a::b::*" name the module a::b.
  if (!segments.empty() && (segments.back() == "self" || segments.back() == "*")) segments.pop_back();
  // The hop count belongs in the key because the same path can give a shorter chain near the
  // limit. A chain cached at 2 hops must not answer a question asked at 0.
  const std::string key = cache_key(root, segments) + "#" + std::to_string(hops);
  if (auto it = cache_.find(key); it != cache_.end()) {
    if (!it->second.done) met_cycle_ = true;  // a cycle of re-exports resolves nowhere
    // Replays the stored lookups, since this caller depends on them as much as the one that filled
    // the cache.
    for (const std::string& p : it->second.probes) probed(p);
    return it->second.chain;
  }
  cache_[key] = {};
  // A level of its own gathers the lookups made below, to be stored with the chain. It is popped
  // at the end, so a return placed between the two would leave the levels out of step.
  probes_.emplace_back();

  // The longest prefix with a module file; a folder without its mod.rs
  // does not end the walk.
  std::size_t i = segments.size();
  std::string module_path;
  const IndexedFile* file = nullptr;
  // For sync::mpsc::Sender with a file src/sync/mpsc.rs, i = 3 finds nothing and i = 2 finds the
  // module, which leaves Sender as the item. The break at 0 keeps the unsigned i from wrapping.
  for (;; --i) {
    std::vector<std::string> prefix(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(i));
    file = module_file(root, prefix, &module_path);
    if (file != nullptr || i == 0) break;
  }
  std::vector<std::string> chain;
  if (file != nullptr) chain.push_back(module_path);
  if (file != nullptr && i < segments.size()) {
    // An item of the module file: defined there, or brought in by one of
    // its uses (a re-export), whose files join the chain.
    const std::string item = segments[i];
    // Compares names alone: a symbol of any kind, at any depth of the file, counts as the
    // definition.
    auto defines = [&](const IndexedFile& f) {
      return std::any_of(f.symbols.begin(), f.symbols.end(),
                         [&](const parsing::SymbolRecord& s) { return s.name == item; });
    };
    // An inline `mod x { pub use y::Z; }`: the next name through its uses.
    const parsing::SymbolRecord* inline_module = nullptr;
    for (const parsing::SymbolRecord& s : file->symbols) {
      if (s.kind == parsing::SymbolKind::Module && s.name == item && s.byte_end > 0 &&
          s.byte_end <= file->content.size() && file->content[s.byte_end - 1] == '}') {
        inline_module = &s;
        break;
      }
    }
    // For x::Z, with x an inline block of this file, looks for an import named Z between the
    // block's first and last byte. Its path is resolved with x as the inline module, so that self
    // and super are read from inside the block. The first import that leads to a file is taken.
    if (inline_module != nullptr && i + 1 < segments.size() && hops < kMaxReexportHops) {
      const std::string& next = segments[i + 1];
      for (const parsing::ReferenceRecord& r : file->references) {
        if (r.kind != parsing::ReferenceKind::Import || r.name != next || r.byte_start < inline_module->byte_start ||
            r.byte_end > inline_module->byte_end)
          continue;
        const std::string text = r.qualified_name ? r.qualified_name->str() : r.name.str();
        auto more = resolve_from(module_path, text, hops + 1, {item});
        if (!more || more->empty()) continue;
        chain.insert(chain.end(), more->begin(), more->end());
        break;
      }
    } else if (!defines(*file) && hops < kMaxReexportHops) {
      // The uses that can bring the item in: by its name, by the name it
      // renames (`pub use trace::InstrumentedFuture as Future`), then globs.
      std::vector<std::pair<std::string, bool>> tries;  // path, glob
      // Prefers the full written path of an import and falls back to its bare name.
      auto by_name = [&](std::string_view name) {
        for (const parsing::ReferenceRecord& r : file->references) {
          if (r.kind == parsing::ReferenceKind::Import && r.name == name)
            tries.emplace_back(r.qualified_name ? r.qualified_name->str() : r.name.str(), false);
        }
      };
      // import_aliases maps the new name to the original one, so imports recorded under the
      // original are tried, then the use as written in the text.
      if (const auto renamed = file->import_aliases.find(item); renamed != file->import_aliases.end()) {
        by_name(renamed->second);
        if (auto written = aliased_use_path(file->content, item, renamed->second))
          tries.emplace_back(std::move(written->path), false);
      }
      by_name(item);
      for (const parsing::ReferenceRecord& r : file->references) {
        if (r.kind == parsing::ReferenceKind::Import && r.name == "*")
          tries.emplace_back(r.qualified_name ? r.qualified_name->str() : r.name.str(), true);
      }
      for (auto& [_, glob] : written_glob_uses(file->content)) tries.emplace_back(std::move(glob), true);
      // The first try that leads to a file wins, so the order above sets the precedence: renames,
      // then plain names, then globs.
      for (const auto& [text, glob] : tries) {
        auto next = resolve_from(module_path, text, hops + 1);
        if (!next || next->empty()) continue;
        // A glob use: the item is there when that module file defines it.
        if (glob) {
          // Without this check the first glob with a module file would claim any name. The file is
          // probed because the answer now hangs on the symbols in it, not just on its being there.
          probed(next->back());
          const IndexedFile* g = index_.file(next->back());
          if (g == nullptr || !defines(*g)) continue;
        }
        // The re-exporting file stays in front, so the chain runs from the module named in the
        // path to the last file reached.
        chain.insert(chain.end(), next->begin(), next->end());
        break;
      }
    }
  }
  Cached& cached = cache_[key];
  cached.chain = chain;
  // Moved out before the level is popped. The outer levels lose nothing, since probed wrote the
  // same paths to them.
  cached.probes = std::move(probes_.back());
  cached.done = true;
  probes_.pop_back();
  return chain;
}

namespace {

// The path a type is written with ("tokio::net::TcpStream" for the type
// TcpStream), or empty when it stands alone.
std::string_view written_type_path(std::string_view text, std::uint32_t start, std::uint32_t end) {
  // Offsets that do not fit the text give an empty path, as a type written alone does.
  if (end > text.size() || start >= end) return {};
  std::size_t s = start;
  // start is where the type's last name begins. For "tokio::net::TcpStream" the walk goes from
  // TcpStream to net and then to tokio.
  while (s >= 2 && text[s - 1] == ':' && text[s - 2] == ':') {
    std::size_t g = s - 2;
    while (g > 0 && ident_byte(text[g - 1])) --g;
    if (g == s - 2) break;  // "<T as X>::Y" and the like: no plain path
    s = g;
  }
  if (s == start) return {};
  // Keeps a leading "::", which resolve_from needs to read the first segment as a crate.
  if (s >= 2 && text[s - 1] == ':' && text[s - 2] == ':') s -= 2;
  return text.substr(s, end - s);
}

// The inline `mod x { ... }` blocks of a file (not `mod x;`), outermost first.
struct InlineModule {
  std::uint32_t start, end;
  std::string name;
};
std::vector<InlineModule> inline_modules_of(const IndexedFile& file) {
  std::vector<InlineModule> out;
  for (const parsing::SymbolRecord& s : file.symbols) {
    if (s.kind != parsing::SymbolKind::Module || s.byte_end == 0 || s.byte_end > file.content.size()) continue;
    if (file.content[s.byte_end - 1] != '}') continue;
    out.push_back({s.byte_start, s.byte_end, s.name.str()});
  }
  // Of two blocks with the same start the longer comes first. modules_around relies on this order
  // to list modules from the outside in.
  std::sort(out.begin(), out.end(), [](const InlineModule& a, const InlineModule& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  return out;
}

}  // namespace

// Works out the uses of one file in two passes: first it gathers what the file's uses bind and
// which globs it has, then it answers each reference from these. The path must have an atom,
// because the find below is dereferenced untested; both constructors see to that before calling.
void ResolvedRustUses::resolve_file(RustUsePaths& paths, const std::string& path, const IndexedFile& file) {
  // The key is a view of the atom's string rather than of the path argument, which may not live as
  // long as resolved_.
  const std::string_view from = *atoms_.find(path)->get();
  Resolved& r = resolved_[from];
  const std::vector<InlineModule> inline_modules = inline_modules_of(file);
  auto modules_around = [&](std::uint32_t at) {
    std::vector<std::string> around;
    for (const InlineModule& m : inline_modules) {
      if (m.start <= at && at < m.end) around.push_back(m.name);
    }
    return around;
  };
  // What each name the file's uses bind stands for, in the inline modules
  // the use is written in: "mpsc" for "tokio::sync::mpsc", an alias for the
  // path it renames.
  struct Binding {
    std::vector<std::string> modules;
    std::string name, path;
  };
  std::vector<Binding> bound;
  bool renames = false;  // some use renames what it brings in
  for (const parsing::ReferenceRecord& ref : file.references) {
    if (ref.kind != parsing::ReferenceKind::Import) continue;
    std::string text = ref.qualified_name ? ref.qualified_name->str() : ref.name.str();
    if (text.ends_with("::self")) text.resize(text.size() - 6);  // `use tokio::io::{self, ..}` binds io
    // The last segment is the name bound: "tokio::sync::mpsc" binds mpsc to the whole path. Globs
    // bind no name and are gathered separately below.
    const std::size_t cut = text.rfind("::");
    std::string last = cut == std::string::npos ? text : text.substr(cut + 2);
    if (last.empty() || last == "*" || last == "self") continue;
    bound.push_back({modules_around(ref.byte_start), std::move(last), std::move(text)});
  }
  for (const auto& [alias, original] : file.import_aliases) {
    renames = true;
    // The use as written first: another use may bring in the original name.
    if (auto written = aliased_use_path(file.content, alias, original)) {
      bound.push_back({modules_around(written->at), alias, std::move(written->path)});
      continue;
    }
    // A rename with no use of its own in the text, such as one in a group, copies the bindings of
    // the original name. The count is taken first so that the copies are not visited in turn, and
    // indexes stay good while the vector grows.
    const std::size_t count = bound.size();
    for (std::size_t b = 0; b < count; ++b) {
      if (bound[b].name == original) bound.push_back({bound[b].modules, alias, bound[b].path});
    }
  }
  // Holds pointers and views into bound, so nothing may be added to bound from here on.
  std::unordered_multimap<std::string_view, const Binding*> bound_by_name;
  for (const Binding& b : bound) bound_by_name.emplace(b.name, &b);
  auto binding = [&](std::string_view name, const std::vector<std::string>& modules) -> const Binding* {
    auto [lo, hi] = bound_by_name.equal_range(name);
    const Binding* first = nullptr;
    for (auto it = lo; it != hi; ++it) {
      // The multimap promises no order among equal names. The lowest address is the earliest entry
      // in bound, which puts recorded uses before renames and gives the same answer on each run.
      if (it->second->modules == modules && (first == nullptr || it->second < first)) first = it->second;
    }
    return first;
  };
  // The globs, each with the inline modules it is written in: a use serves
  // its own module, not the file's others (`mod tests { use super::*; }`).
  std::vector<std::pair<std::vector<std::string>, std::string>> globs;
  for (const parsing::ReferenceRecord& ref : file.references) {
    if (ref.kind != parsing::ReferenceKind::Import || ref.name != "*" || !ref.qualified_name) continue;
    std::string text = ref.qualified_name->str();
    // Cuts "a::b::*" down to "a::b"; the min keeps a shorter text from wrapping the size.
    text.resize(text.size() - std::min<std::size_t>(text.size(), 3));  // "::*"
    globs.emplace_back(modules_around(ref.byte_start), std::move(text));
  }
  for (auto& [at, text] : written_glob_uses(file.content)) {
    text.resize(text.size() - 3);
    globs.emplace_back(modules_around(at), std::move(text));
  }
  auto defines = [&](std::string_view holder, std::string_view name) {
    const auto* f = files_.find(std::string(holder));
    return f != nullptr && std::any_of((*f)->symbols.begin(), (*f)->symbols.end(),
                                       [&](const parsing::SymbolRecord& s) { return s.name == name; });
  };
  std::unordered_set<std::string_view> own_names;
  // Names from the whole file, whatever module they stand in.
  for (const parsing::SymbolRecord& s : file.symbols) own_names.insert(s.name.view());
  auto defined_here = [&](std::string_view name) { return own_names.contains(name); };
  const std::string_view content(file.content);
  // Answers by surrounding modules, written path and whether it is an import. The last is part of
  // the key because imports skip the binding and glob steps below, so the same text can give
  // another answer.
  std::map<std::tuple<std::vector<std::string>, std::string, bool>, std::optional<std::vector<std::string_view>>>
      answers;
  for (std::size_t i = 0; i < file.references.size(); ++i) {
    const parsing::ReferenceRecord& ref = file.references[i];
    std::string written;
    if (ref.kind == parsing::ReferenceKind::Import) {
      written = ref.qualified_name ? ref.qualified_name->str() : ref.name.str();
    } else if (ref.qualified_name && (ref.kind == parsing::ReferenceKind::Call ||
                                      ref.kind == parsing::ReferenceKind::ValueUse ||
                                      ref.kind == parsing::ReferenceKind::MacroUse)) {
      written = ref.qualified_name->str();
    } else if (ref.kind == parsing::ReferenceKind::TypeUsage) {
      // For a type, the path in front of it is read from the text; one that stands alone gives an
      // empty string and may be taken up as a bare name below.
      written = std::string(written_type_path(content, ref.byte_start, ref.byte_end));
    }
    const bool import = ref.kind == parsing::ReferenceKind::Import;
    // A bare name, which a use with no record of its own (`use a::b as c;`)
    // or a glob may bring in.
    if (!import && written.empty() && (!globs.empty() || renames) &&
        (ref.kind == parsing::ReferenceKind::TypeUsage || ref.kind == parsing::ReferenceKind::Call))
      written = ref.name.str();
    if (written.empty()) continue;
    const bool qualified = written.find("::") != std::string::npos;
    const std::vector<std::string> modules = inline_modules.empty() ? std::vector<std::string>()
                                                                    : modules_around(ref.byte_start);
    // A file writes the same paths again and again (Poll::Ready, Arc::new).
    auto [memo, fresh] = answers.try_emplace({modules, written, import}, std::nullopt);
    if (!fresh) {
      if (memo->second) r.uses.push_back({static_cast<std::uint32_t>(i), *memo->second});
      continue;
    }
    std::optional<std::vector<std::string>> chain;
    // A bare name is not tried directly; it has to come in through a binding or a glob.
    if (import || qualified) chain = paths.resolve_chain(path, written, modules);
    // For "Poll::Ready" this is Poll. Without a "::" find returns npos and the whole name is
    // taken.
    const std::string head = written.substr(0, written.find("::"));
    if (!chain && !import) {
      // A path that starts with a name the file's uses bind.
      if (const Binding* b = binding(head, modules)) {
        // With "use tokio::sync::mpsc", the call "mpsc::channel" becomes
        // "tokio::sync::mpsc::channel". When the bound path equals what is written, the
        // substitution would change nothing.
        if (b->path != written) chain = paths.resolve_chain(path, b->path + written.substr(head.size()), modules);
      } else if (!defined_here(head)) {
        // Or with an item one of its module's globs brings in.
        for (const auto& [where, glob] : globs) {
          if (where != modules) continue;
          auto through = paths.resolve_chain(path, glob + "::" + written, modules);
          // A glob says nothing about which names it brings in, so the last file of the chain must
          // define the head.
          if (through && !through->empty() && defines(through->back(), head)) {
            chain = std::move(through);
            break;
          }
        }
      }
    }
    // An empty chain passes this test and is recorded as a use without files; just a missing one
    // is dropped.
    if (!chain) continue;
    Use use{static_cast<std::uint32_t>(i), {}};
    use.chain.reserve(chain->size());
    for (std::string& p : *chain) {
      // Chains hold views, so each path is stored once in paths_, which must outlive them.
      const std::string_view held = *paths_.insert(std::move(p)).first;
      // A re-export can lead back to a file already on the chain; the first place is kept.
      if (std::find(use.chain.begin(), use.chain.end(), held) == use.chain.end()) use.chain.push_back(held);
    }
    memo->second = use.chain;
    r.uses.push_back(std::move(use));
  }
  // Taken once all references are done, so the list covers each lookup made for this file, failed
  // paths included.
  r.probes = paths.take_probes();
}

// The uses of an unchanged file, over this object's own strings.
void ResolvedRustUses::keep(std::string_view from, const Resolved& old) {
  Resolved& r = resolved_[from];
  // The probes go along so that a later incremental build based on this object can test the file
  // in turn.
  r.probes = old.probes;
  r.uses.reserve(old.uses.size());
  for (const Use& u : old.uses) {
    Use use{u.ref, {}};
    use.chain.reserve(u.chain.size());
    // The old views point into the other object's strings, which may be freed before this object
    // is, so each path is entered here anew.
    for (std::string_view p : u.chain) use.chain.push_back(*paths_.emplace(p).first);
    r.uses.push_back(std::move(use));
  }
}

// The uses by file and by the files on their chains, in path order.
void ResolvedRustUses::index_through() {
  for (const auto& [from, r] : resolved_) {
    // A file without uses gets no entry, and uses_of then returns null. Its probes remain in
    // resolved_ for the next build.
    if (r.uses.empty()) continue;
    uses_[from] = r.uses;
    for (const Use& u : r.uses) {
      for (std::string_view held : u.chain) through_[held].push_back({from, u.ref});
    }
  }
  for (auto& [_, via] : through_) {
    // Orders by the text of the path, then by reference index, so the result does not hang on how
    // resolved_ is iterated.
    std::sort(via.begin(), via.end(), [](const Via& a, const Via& b) {
      return a.from != b.from ? a.from < b.from : a.ref < b.ref;
    });
  }
}

namespace {

// Files with no use, type or written path have nothing to resolve.
bool has_paths(const IndexedFile& file) {
  return std::any_of(file.references.begin(), file.references.end(), [](const parsing::ReferenceRecord& r) {
    return r.kind == parsing::ReferenceKind::Import || r.kind == parsing::ReferenceKind::TypeUsage ||
           (r.kind != parsing::ReferenceKind::Implements && r.qualified_name);
  });
}

bool is_manifest(std::string_view path) { return path == "Cargo.toml" || path.ends_with("/Cargo.toml"); }

}  // namespace

// One RustUsePaths serves the whole index, so manifests, attribute modules and cached chains are
// worked out once and shared between files. index_through runs last because it copies what
// resolve_file has left in resolved_.
ResolvedRustUses::ResolvedRustUses(const LiveIndex& index) : files_(index.files), atoms_(index.path_atoms) {
  RustUsePaths paths(index);
  index.files.for_each([&](const std::string& path, const std::shared_ptr<const IndexedFile>& file) {
    if (file->language != parsing::LanguageId::Rust || !has_paths(*file)) return;
    if (path_atom(index, path).empty()) return;  // no query reaches a file without its atom
    resolve_file(paths, path, *file);
  });
  met_cycle_ = paths.met_cycle();
  index_through();
}

// Builds from an earlier result: files whose text and probes are unchanged keep their answers, and
// the others are resolved against the new index. A changed manifest, a recorded cycle or more than
// 64 changed paths lead to a full build instead.
ResolvedRustUses::ResolvedRustUses(const LiveIndex& index, const ResolvedRustUses& base)
    : files_(index.files), atoms_(index.path_atoms) {
  const std::vector<std::string> changed = changed_paths(base.files_, base.atoms_, index);
  // binary_search needs changed to be sorted, so this relies on the order changed_paths returns.
  auto is_changed = [&](const std::string& p) { return std::binary_search(changed.begin(), changed.end(), p); };
  // A cycle makes answers depend on the order of the walk: only a walk over
  // every file gives what a fresh build gives.
  // So do a manifest's change, which can move which crate a name reads.
  if (base.met_cycle_ || changed.size() > 64 || std::any_of(changed.begin(), changed.end(), is_manifest)) {
    *this = ResolvedRustUses(index);
    return;
  }
  RustUsePaths paths(index);
  auto again = [&](const Resolved& r) {
    // An unchanged file is resolved again when a path it asked for changed, even one that was
    // missing before, such as a newly added src/a.rs.
    return std::any_of(r.probes.begin(), r.probes.end(), is_changed);
  };
  for (const auto& [from, r] : base.resolved_) {
    const std::string path(from);
    // Left to the loop below, which goes by the new index and so also takes in added files.
    if (is_changed(path)) continue;
    if (!again(r)) {
      keep(*atoms_.find(path)->get(), r);
      continue;
    }
    resolve_file(paths, path, **index.files.find(path));
  }
  for (const std::string& path : changed) {
    const auto* file = index.files.find(path);
    // A path the new index no longer holds gives null here, and its old answers are dropped by not
    // being kept above.
    if (file == nullptr || (*file)->language != parsing::LanguageId::Rust || !has_paths(**file)) continue;
    if (path_atom(index, path).empty()) continue;
    resolve_file(paths, path, **file);
  }
  if (paths.met_cycle()) {
    *this = ResolvedRustUses(index);
    return;
  }
  index_through();
}

// Null when the file has no resolved use. The pointer stays good as long as this object does.
const std::vector<ResolvedRustUses::Use>* ResolvedRustUses::uses_of(std::string_view from) const {
  auto it = uses_.find(from);
  return it == uses_.end() ? nullptr : &it->second;
}

// Accepts the null uses_of may return, so the two calls can be chained without a test between
// them.
const std::vector<std::string_view>* ResolvedRustUses::chain_of(const std::vector<Use>* uses, std::uint32_t ref) {
  if (uses == nullptr) return nullptr;
  // Needs the uses in ascending order of ref. resolve_file adds them in reference order and keep
  // copies them in the same order.
  auto it = std::lower_bound(uses->begin(), uses->end(), ref, [](const Use& u, std::uint32_t r) { return u.ref < r; });
  return it != uses->end() && it->ref == ref ? &it->chain : nullptr;
}

// The reverse of uses_of: the references whose chains pass through path, or null when there are
// none.
const std::vector<ResolvedRustUses::Via>* ResolvedRustUses::through(std::string_view path) const {
  auto it = through_.find(path);
  return it == through_.end() ? nullptr : &it->second;
}

std::shared_ptr<const ResolvedRustUses> resolved_rust_uses(const LiveIndex& index) {
  // Hands the memo a builder that starts from an earlier result when one is offered and from
  // nothing otherwise.
  return index.rust_uses_memo.get_from<ResolvedRustUses>(index.files, [&](const ResolvedRustUses* base) {
    return base != nullptr ? ResolvedRustUses(index, *base) : ResolvedRustUses(index);
  });
}

}  // namespace tessarin::live_index
