#include "tools/edit/apply/batch_rename.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "edit_safety/paths.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/relations/importers.h"
#include "live_index/relations/qualified_usages.h"
#include "live_index/relations/references.h"
#include "live_index/version/file_lookup.h"
#include "tools/edit/apply/batch_write.h"
#include "tools/edit/apply/own_writes.h"
#include "tools/edit/apply/rename_declarations.h"
#include "tools/edit/apply/rename_scope.h"
#include "tools/edit/apply/target.h"
#include "tools/edit/apply/text_ops.h"
#include "tools/edit/apply/write_lock.h"
#include "tools/edit/apply/write_route.h"

namespace fs = std::filesystem;

namespace tessarin::tools::edit {

namespace {

struct Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const Range&) const = default;
};

struct SiteEntry {
  std::string path;
  std::string content_hash;  // of the version the first candidate came from
  std::vector<Range> ranges;
};

// Path to entry, in order of creation.
class SiteMap {
 public:
  void add(std::string_view path, const std::string& hash, Range r) { entry(path, hash).ranges.push_back(r); }
  SiteEntry& entry(std::string_view path, const std::string& hash) {
    auto [it, added] = index_.emplace(std::string(path), entries_.size());
    if (added) entries_.push_back(SiteEntry{std::string(path), hash, {}});
    return entries_[it->second];
  }
  // A later candidate read from another version of the file marks it changed.
  void note_hash(std::string_view path, const std::string& hash) {
    if (auto it = index_.find(std::string(path)); it != index_.end() && entries_[it->second].content_hash != hash) {
      changed_.emplace_back(it->second, hash);
    }
  }
  std::vector<SiteEntry>& entries() { return entries_; }
  // Whether a site of `path` starts at `offset` already.
  bool has(std::string_view path, std::uint32_t offset) const {
    const auto it = index_.find(std::string(path));
    if (it == index_.end()) return false;
    const auto& r = entries_[it->second].ranges;
    return std::any_of(r.begin(), r.end(), [offset](const Range& x) { return x.start == offset; });
  }
  bool changed(std::size_t i) const {
    return std::any_of(changed_.begin(), changed_.end(), [i](const auto& c) { return c.first == i; });
  }
  // The other versions entry i's candidates were read from.
  std::vector<std::string_view> later_hashes(std::size_t i) const {
    std::vector<std::string_view> out;
    for (const auto& [at, hash] : changed_) {
      if (at == i) out.push_back(hash);
    }
    return out;
  }

 private:
  std::vector<SiteEntry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::size_t, std::string>> changed_;
};

struct Uncertain {
  std::string path;
  std::uint32_t line = 0;
  std::string snippet;
  bool operator==(const Uncertain&) const = default;
};

bool identifier_byte(unsigned char c) {
  return c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The first occurrence of `name` inside [start, end) that stands as a whole
// identifier, so `fn f()` gives the `f` of the name, not of `fn`.
std::optional<std::uint32_t> definition_site(std::string_view content, std::uint32_t start, std::uint32_t end,
                                             std::string_view name) {
  const std::string_view body = content.substr(start, end - start);
  for (std::size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
    const std::size_t abs = start + at;
    const bool left_ok = abs == 0 || !identifier_byte(static_cast<unsigned char>(content[abs - 1]));
    const std::size_t after = abs + name.size();
    const bool right_ok = after >= content.size() || !identifier_byte(static_cast<unsigned char>(content[after]));
    if (left_ok && right_ok) return static_cast<std::uint32_t>(abs);
  }
  return std::nullopt;
}

std::string changed_text(std::string_view path) {
  return fmt::format(
      "{}: file changed while the rename was being planned. The file may have been modified concurrently — please "
      "retry.",
      path);
}

// Whether the versions of `path` seen since `from` all come of this
// server's own edits, so planning again on the current one loses no one
// else's save. Without the file's edit lock, an edit of it still under way
// is waited for first: it records its write before it lets go.
bool moved_on_by_own_edits(const fs::path& root, const std::string& path, std::string_view from,
                           const std::vector<std::string_view>& seen, bool edit_lock_held) {
  auto absolute = edit_safety::resolve_path_in_repo(root, path);
  if (!absolute) return false;
  if (!edit_lock_held) {
    const FileEditLock settled(*absolute);  // let go at once
  }
  return std::all_of(seen.begin(), seen.end(),
                     [&](std::string_view to) { return moved_on_only_by_own_writes(*absolute, from, to); });
}

// How often a rename is planned again when only this server's own edits
// changed its files meanwhile; the last plan's change is refused.
constexpr int kRenamePlans = 4;

// Set when the plan was refused only for this server's own edits.
struct Replan {
  bool allowed = false;
  bool wanted = false;
};

struct ScannedFile {
  std::string path;
  std::string hash;
  std::string_view content;  // of the version held while scanning
  std::vector<live_index::QualifiedUsage> usages;
};

// Whole identifier at `start`, not the tail or head of a longer one.
bool stands_alone(std::string_view content, std::uint32_t start, std::string_view name) {
  const std::size_t end = std::size_t{start} + name.size();
  if (end > content.size() || content.substr(start, name.size()) != name) return false;
  return (start == 0 || !identifier_byte(static_cast<unsigned char>(content[start - 1]))) &&
         (end == content.size() || !identifier_byte(static_cast<unsigned char>(content[end])));
}

std::uint32_t line_of(std::string_view content, std::uint32_t offset) {
  const auto upto = content.substr(0, std::min<std::size_t>(offset, content.size()));
  return static_cast<std::uint32_t>(1 + std::count(upto.begin(), upto.end(), '\n'));
}

// A C or C++ function that other files may call: defined at file level, not
// "static".
bool external_function(const live_index::IndexedFile& file, const parsing::SymbolRecord& s) {
  if (file.language != parsing::LanguageId::C && file.language != parsing::LanguageId::Cpp) return false;
  if (s.kind != parsing::SymbolKind::Function || s.depth != 0) return false;
  const std::string_view head = std::string_view(file.content).substr(s.byte_start, s.byte_end - s.byte_start);
  const std::size_t paren = head.find('(');
  const std::string_view specifiers = head.substr(0, paren);
  for (std::size_t at = specifiers.find("static"); at != std::string_view::npos; at = specifiers.find("static", at + 1)) {
    const bool word_start = at == 0 || !(std::isalnum(static_cast<unsigned char>(specifiers[at - 1])) || specifiers[at - 1] == '_');
    const std::size_t end = at + 6;
    const bool word_end = end >= specifiers.size() || !(std::isalnum(static_cast<unsigned char>(specifiers[end])) || specifiers[end] == '_');
    if (word_start && word_end) return false;
  }
  return true;
}

// Whether a C or C++ file other than the target's defines a function of the
// same name itself: its calls go to that one.
bool defines_own(const live_index::IndexedFile* file, std::string_view path, std::string_view target_path,
                 std::string_view name) {
  if (file == nullptr || path == target_path) return false;
  if (file->language != parsing::LanguageId::C && file->language != parsing::LanguageId::Cpp) return false;
  return std::any_of(file->symbols.begin(), file->symbols.end(), [&](const parsing::SymbolRecord& s) {
    return s.kind == parsing::SymbolKind::Function && s.name == name;
  });
}

bool header_path(std::string_view path) {
  for (std::string_view ext : {".h", ".hh", ".hpp", ".hxx"}) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

// The headers that `path` reaches through its includes, among `candidates`:
// those whose includers, followed up through other headers, take in `path`.
std::vector<std::string> headers_included_by(const live_index::LiveIndex& version, const std::string& path,
                                             const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const std::string& candidate : candidates) {
    std::vector<std::string> todo{candidate};
    std::unordered_set<std::string> seen{candidate};
    bool reached = false;
    while (!todo.empty() && !reached) {
      const std::string header = std::move(todo.back());
      todo.pop_back();
      for (const auto& h : live_index::find_file_importers(version, header)) {
        if (h.path == path) reached = true;
        if (header_path(h.path) && seen.emplace(h.path).second) todo.emplace_back(h.path);
      }
    }
    if (reached) out.push_back(candidate);
  }
  return out;
}

// The headers of the project that declare `name` as a function ("robj
// *createStringObject(const char *ptr, size_t len);" in server.h).
std::vector<std::string> headers_declaring(const live_index::LiveIndex& version, std::string_view name) {
  std::vector<std::string> out;
  version.files.for_each([&](const std::string& other, const std::shared_ptr<const live_index::IndexedFile>& f) {
    if (!header_path(other) || f->content.find(name) == std::string::npos || !text::is_valid_utf8(f->content)) return;
    if (!declaration_sites(f->content, f->language, name).empty()) out.push_back(other);
  });
  return out;
}

// Whether `content` defines a preprocessor macro named `name`.
bool defines_macro(std::string_view content, std::string_view name) {
  for (std::size_t at = content.find(name); at != std::string_view::npos; at = content.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if (end < content.size() && (std::isalnum(static_cast<unsigned char>(content[end])) || content[end] == '_')) continue;
    std::size_t i = at;
    while (i > 0 && (content[i - 1] == ' ' || content[i - 1] == '\t')) --i;
    if (i < 6 || content.substr(i - 6, 6) != "define") continue;
    i -= 6;
    while (i > 0 && (content[i - 1] == ' ' || content[i - 1] == '\t')) --i;
    if (i == 0 || content[i - 1] != '#') continue;
    --i;
    while (i > 0 && (content[i - 1] == ' ' || content[i - 1] == '\t')) --i;
    if (i == 0 || content[i - 1] == '\n') return true;
  }
  return false;
}

// The C and C++ files where `name` is a macro: those defining it and those
// that include such a header, directly or through other headers (redis-cli.c
// takes "#define sdscatlen hi_sdscatlen" from hiredis' sdscompat.h). Their
// uses of the name call whatever the macro says, not the target.
std::unordered_set<std::string> macro_paths(const live_index::LiveIndex& version, std::string_view name) {
  std::unordered_set<std::string> out;
  std::vector<std::string> headers;
  version.files.for_each([&](const std::string& path, const std::shared_ptr<const live_index::IndexedFile>& f) {
    if (f->language != parsing::LanguageId::C && f->language != parsing::LanguageId::Cpp) return;
    if (f->content.find(name) == std::string::npos || !defines_macro(f->content, name)) return;
    out.insert(path);
    if (header_path(path)) headers.push_back(path);
  });
  std::unordered_set<std::string> seen(headers.begin(), headers.end());
  while (!headers.empty()) {
    const std::string header = std::move(headers.back());
    headers.pop_back();
    for (const auto& h : live_index::find_file_importers(version, header)) {
      out.emplace(h.path);
      if (header_path(h.path) && seen.emplace(h.path).second) headers.emplace_back(h.path);
    }
  }
  return out;
}

// The files that import the definition's file; for Go also the files of its
// package; for C and C++ also those including its header of the same stem or
// a header the definition's file includes that declares it (a function of
// external linkage only), and those headers themselves.
std::unordered_set<std::string> importing_paths(const live_index::LiveIndex& version, const std::string& path,
                                                parsing::LanguageId language, std::string_view name,
                                                bool external) {
  std::unordered_set<std::string> out;
  for (const auto& h : live_index::find_file_importers(version, path)) out.emplace(h.path);
  if (language == parsing::LanguageId::Go) {
    // A Go package is its directory: its files see each other unimported.
    const fs::path dir = fs::path(path).parent_path();
    version.files.for_each([&](const std::string& other, const std::shared_ptr<const live_index::IndexedFile>& f) {
      if (f->language == parsing::LanguageId::Go && fs::path(other).parent_path() == dir) out.insert(other);
    });
    return out;
  }
  if (language != parsing::LanguageId::C && language != parsing::LanguageId::Cpp) return out;
  const fs::path p(path);
  const fs::path stem = p.parent_path() / p.stem();
  std::vector<std::string> headers;
  version.files.for_each([&](const std::string& other, const std::shared_ptr<const live_index::IndexedFile>&) {
    if (other == path || !header_path(other) || fs::path(other).parent_path() / fs::path(other).stem() != stem) return;
    headers.push_back(other);
  });
  for (const auto& h : out) {
    if (header_path(h)) headers.push_back(h);
  }
  if (external && !header_path(path)) {
    for (std::string& h : headers_included_by(version, path, headers_declaring(version, name))) {
      headers.push_back(std::move(h));
    }
  }
  // A header reaches every file that includes it, through other headers too.
  std::unordered_set<std::string> seen(headers.begin(), headers.end());
  while (!headers.empty()) {
    const std::string header = std::move(headers.back());
    headers.pop_back();
    out.insert(header);
    for (const auto& h : live_index::find_file_importers(version, header)) {
      out.emplace(h.path);
      if (header_path(h.path) && seen.emplace(h.path).second) headers.emplace_back(h.path);
    }
  }
  return out;
}

}  // namespace

bool is_code_file_path(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  const auto language = parsing::language_from_extension(ext);
  if (!language) return false;
  using parsing::LanguageId;
  switch (*language) {
    case LanguageId::Json:
    case LanguageId::Toml:
    case LanguageId::Yaml:
    case LanguageId::Markdown:
    case LanguageId::Env:
      return false;
    default:
      return true;
  }
}

namespace {

Result<std::string> plan_and_rename(live_index::SharedIndex& index, const fs::path& root, const BatchRenameInput& input,
                                    const RenameSeams& seams, Replan& replan) {
  // A file changed meanwhile: planned again when the change is all of this
  // server's own edits and a plan is left, else refused.
  auto changed = [&](const std::string& path, std::string_view from, const std::vector<std::string_view>& seen,
                     bool edit_lock_held = false) {
    if (replan.allowed && moved_on_by_own_edits(root, path, from, seen, edit_lock_held)) replan.wanted = true;
    return Error(changed_text(path));
  };

  const std::string& name = input.name;
  const std::string& new_name = input.new_name;
  const bool code_only = input.code_only.value_or(false);
  if (name.empty()) return Error(std::string("Error: `name` must not be empty."));

  SiteMap sites;
  std::optional<RenameScope> scope;
  std::unordered_set<std::string> macro_files;
  {
    const auto version = live_index::load_live_index(index);
    const live_index::IndexedFile* file = version->file(input.path);
    if (file == nullptr) return Error(fmt::format("File not indexed: {}", input.path));
    std::optional<std::string_view> kind;
    if (input.kind) kind = *input.kind;
    auto target = resolve_symbol_for_edit(*file, name, kind, input.symbol_line);
    if (!target) return target.error();
    if (auto refusal = refuse_new_name(input.path, *file, target->index, new_name)) return Error(std::move(*refusal));
    const auto& s = target->symbol;
    auto at = definition_site(file->content, s.byte_start, s.byte_end, name);
    if (!at) {
      return Error(fmt::format("Could not locate name `{}` within symbol body at {}:{}-{}", name, input.path,
                               s.byte_start, s.byte_end));
    }
    sites.add(input.path, file->content_hash, Range{*at, *at + static_cast<std::uint32_t>(name.size())});
    scope.emplace(input.path, *file, target->index,
                  importing_paths(*version, input.path, file->language, name, external_function(*file, s)));
    if (file->language == parsing::LanguageId::C || file->language == parsing::LanguageId::Cpp) {
      macro_files = macro_paths(*version, name);
      macro_files.erase(input.path);
    }
  }

  std::vector<Uncertain> uncertain;
  {
    const auto version = live_index::load_live_index(index);
    for (const auto& hit : live_index::find_references_by_name(*version, name, std::nullopt)) {
      if (code_only && !is_code_file_path(hit.path)) continue;
      const live_index::IndexedFile* file = version->file(std::string(hit.path));
      const std::string hash = file ? file->content_hash : std::string();
      const std::uint32_t start = hit.reference->byte_start;
      if (file != nullptr && !stands_alone(file->content, start, name)) continue;
      if (file != nullptr && scope->names_another_item(file->content, start)) continue;
      if (file != nullptr && (defines_own(file, hit.path, input.path, name) || macro_files.contains(std::string(hit.path)) ||
                              !scope->confident(hit.path, file->content, start))) {
        uncertain.push_back(
            Uncertain{std::string(hit.path), line_of(file->content, start),
                      site_snippet(file->content, start, start + static_cast<std::uint32_t>(name.size()))});
        continue;
      }
      sites.note_hash(hit.path, hash);
      sites.add(hit.path, hash, Range{start, hit.reference->byte_end});
    }
  }

  {
    const auto version = live_index::load_live_index(index);
    std::vector<std::pair<const std::string*, const live_index::IndexedFile*>> files;
    version->files.for_each([&](const std::string& path, const std::shared_ptr<const live_index::IndexedFile>& f) {
      if (code_only && !is_code_file_path(path)) return;
      files.emplace_back(&path, f.get());
    });
    auto scan = [&name](const std::pair<const std::string*, const live_index::IndexedFile*>& pf) {
      ScannedFile out{*pf.first, pf.second->content_hash, pf.second->content, {}};
      const std::string_view text = pf.second->content;
      if (live_index::contains_qualified_occurrence(text, name) && text::is_valid_utf8(text)) {
        out.usages = live_index::scan_qualified_usages(text, name);
      }
      return out;
    };
    // The scan runs on the indexing pool; its findings merge in map order.
    std::vector<ScannedFile> scanned;
    try {
      scanned = live_index::indexing_pool().map(files, scan);
    } catch (const live_index::InternalError&) {
      scanned.clear();
      for (const auto& pf : files) scanned.push_back(scan(pf));
    }
    for (auto& f : scanned) {
      for (auto& u : f.usages) {
        const auto start = static_cast<std::uint32_t>(u.offset);
        if (!stands_alone(f.content, start, name)) continue;  // part of a longer name
        if (scope->names_another_item(f.content, start)) continue;
        if (u.in_code && !defines_own(version->file(f.path), f.path, input.path, name) && !macro_files.contains(f.path) &&
            scope->confident(f.path, f.content, start)) {
          sites.note_hash(f.path, f.hash);
          sites.add(f.path, f.hash, Range{start, start + static_cast<std::uint32_t>(name.size())});
        } else {
          uncertain.push_back(Uncertain{f.path, static_cast<std::uint32_t>(u.line), std::move(u.snippet)});
        }
      }
    }
  }

  {
    // Prototypes and overload stubs declare the name again, and a C function
    // handed on as a value (a callback) is no call; the reference index holds
    // neither, and a rename that leaves one behind breaks the build. Each one
    // that sees the target is renamed (a value only where the file declares
    // no variable or parameter of the name), the rest listed.
    const auto version = live_index::load_live_index(index);
    std::unordered_set<std::string> listed;
    for (const auto& u : uncertain) listed.insert(fmt::format("{}:{}", u.path, u.line));
    version->files.for_each([&](const std::string& path, const std::shared_ptr<const live_index::IndexedFile>& f) {
      if (code_only && !is_code_file_path(path)) return;
      const std::string_view content = f->content;
      if (content.find(name) == std::string_view::npos || !text::is_valid_utf8(content)) return;
      const bool python = f->language == parsing::LanguageId::Python;
      const bool own = defines_own(f.get(), path, input.path, name) || macro_files.contains(path);
      auto take_or_list = [&](const DeclarationSite& d, bool sees) {
        if (sees) {
          sites.note_hash(path, f->content_hash);
          sites.add(path, f->content_hash, Range{d.offset, d.offset + static_cast<std::uint32_t>(name.size())});
        } else if (listed.insert(fmt::format("{}:{}", path, d.line)).second) {
          uncertain.push_back(
              Uncertain{path, d.line, site_snippet(content, d.offset, d.offset + static_cast<std::uint32_t>(name.size()))});
        }
      };
      for (const DeclarationSite& d : declaration_sites(content, f->language, name)) {
        if (!stands_alone(content, d.offset, name)) continue;
        take_or_list(d, python ? scope->beside_target(path, d.offset) : !own && scope->confident(path, content, d.offset));
      }
      const ValueUseSites values = function_value_uses(content, f->language, name);
      for (const DeclarationSite& d : values.uses) {
        if (sites.has(path, d.offset)) continue;
        take_or_list(d, !values.declared_locally && !own && scope->confident(path, content, d.offset));
      }
    });
  }

  auto& entries = sites.entries();
  for (std::size_t e = 0; e < entries.size(); ++e) {
    SiteEntry& entry = entries[e];
    std::shared_ptr<const live_index::IndexedFile> file;
    {
      const auto version = live_index::load_live_index(index);
      file = live_index::get_file(*version, entry.path);
    }
    if (!file) return Error(fmt::format("File disappeared: {}", entry.path));
    if (sites.changed(e) || file->content_hash != entry.content_hash) {
      std::vector<std::string_view> seen = sites.later_hashes(e);
      seen.push_back(file->content_hash);
      return changed(entry.path, entry.content_hash, seen);
    }
    auto& r = entry.ranges;
    std::sort(r.begin(), r.end(), [](const Range& a, const Range& b) {
      return a.start != b.start ? a.start > b.start : a.end > b.end;
    });
    r.erase(std::unique(r.begin(), r.end()), r.end());
    const std::string_view content = file->content;
    std::erase_if(r, [&](const Range& x) {
      return x.start >= x.end || x.end > content.size() || x.end - x.start != name.size() ||
             content.substr(x.start, name.size()) != name;
    });
    for (std::size_t i = 0; i + 1 < r.size(); ++i) {
      const Range& a = r[i];
      const Range& b = r[i + 1];
      if (b.end > a.start) {
        return Error(fmt::format("{}: overlapping ranges ({}, {}) and ({}, {})", entry.path, b.start, b.end, a.start,
                                 a.end));
      }
    }
  }

  std::stable_sort(uncertain.begin(), uncertain.end(), [](const Uncertain& a, const Uncertain& b) {
    return a.path != b.path ? a.path < b.path : a.line < b.line;
  });
  uncertain.erase(std::unique(uncertain.begin(), uncertain.end()), uncertain.end());
  std::string uncertain_lines;
  for (std::size_t i = 0; i < uncertain.size(); ++i) {
    if (i > 0) uncertain_lines += '\n';
    uncertain_lines += fmt::format("  {}:{}  {}", uncertain[i].path, uncertain[i].line, uncertain[i].snippet);
  }
  std::size_t total = 0;
  for (const auto& entry : entries) total += entry.ranges.size();
  const std::string uncertain_header =
      fmt::format("── Uncertain matches (NOT applied — review manually) — {} site(s) ──", uncertain.size());

  if (input.dry_run.value_or(false)) {
    std::string out = fmt::format("Dry run: `{}` → `{}`", name, new_name);
    out += fmt::format("\n\n── Confident matches (will be applied) — {} site(s) across {} file(s) ──", total,
                       entries.size());
    std::vector<const SiteEntry*> by_path;
    for (const auto& entry : entries) by_path.push_back(&entry);
    std::sort(by_path.begin(), by_path.end(), [](const auto* a, const auto* b) { return a->path < b->path; });
    for (const auto* entry : by_path) out += fmt::format("\n  {} ({} site(s))", entry->path, entry->ranges.size());
    if (!uncertain.empty()) out += "\n\n" + uncertain_header + "\n" + uncertain_lines;
    return out;
  }

  if (seams.after_validation) seams.after_validation();
  std::vector<PlannedWrite> plans;
  plans.reserve(entries.size());
  for (const auto& entry : entries) {
    std::shared_ptr<const live_index::IndexedFile> file;
    {
      const auto version = live_index::load_live_index(index);
      file = live_index::get_file(*version, entry.path);
    }
    if (!file) return Error(fmt::format("File disappeared: {}", entry.path));
    if (file->content_hash != entry.content_hash) return changed(entry.path, entry.content_hash, {file->content_hash});
    PlannedWrite plan;
    plan.path = entry.path;
    plan.before = file->content;
    plan.language = file->language;
    plan.indexed = file;
    // The sites run from the end of the file to its start; build forwards.
    std::string after;
    after.reserve(plan.before.size());
    std::size_t at = 0;
    for (auto it = entry.ranges.rbegin(); it != entry.ranges.rend(); ++it) {
      after.append(plan.before, at, it->start - at);
      after += new_name;
      at = it->end;
    }
    after.append(plan.before, at, std::string::npos);
    plan.after = std::move(after);
    auto absolute = edit_safety::resolve_path_in_repo(root, entry.path);
    if (!absolute) {
      return Error(fmt::format("Path containment error for '{}': {}", entry.path, absolute.error().message()));
    }
    plan.working_directory = input.working_directory;
    auto route = route_write_through_hooks(write_request(entry.path, *absolute, root, plan.working_directory));
    if (!route) return Error(fmt::format("Path resolution error for '{}': {}", entry.path, route.error().message()));
    plan.write_path = route->wrote_to;
    plan.route = std::move(*route);
    plans.push_back(std::move(plan));
  }

  {
    // No other edit of this server writes the files while their edit locks
    // are held, and each such edit leaves its bytes in the index first.
    std::vector<fs::path> indexed_paths;
    indexed_paths.reserve(plans.size());
    for (const PlannedWrite& plan : plans) indexed_paths.push_back(plan.route.indexed_path);
    const FileEditLock edits(indexed_paths);
    for (std::size_t e = 0; e < plans.size(); ++e) {
      std::shared_ptr<const live_index::IndexedFile> file;
      {
        const auto version = live_index::load_live_index(index);
        file = live_index::get_file(*version, plans[e].path);
      }
      if (!file) return Error(fmt::format("File disappeared: {}", plans[e].path));
      if (file->content_hash != entries[e].content_hash) {
        return changed(plans[e].path, entries[e].content_hash, {file->content_hash}, true);
      }
    }
    const FileWriteLock locks(planned_write_paths(plans));
    const OwnPlannedIndexing own(index, plans);
    if (auto tees = write_all_or_roll_back(index, root, plans, kRenameWords); !tees) return tees.error();
    complete_planned_writes(index, root, plans);
  }

  std::string out = fmt::format("Renamed `{}` → `{}` — {} site(s) across {} file(s)", name, new_name, total, plans.size());
  if (!uncertain.empty()) out += "\n\n" + uncertain_header + "\n" + uncertain_lines;
  for (const auto& plan : plans) out += format_worktree_route_lines(plan.working_directory, plan.route);
  return out;
}

}  // namespace

Result<std::string> apply_batch_rename(live_index::SharedIndex& index, const fs::path& root,
                                       const BatchRenameInput& input, const RenameSeams& seams) {
  for (int plan = 1;; ++plan) {
    Replan replan{plan < kRenamePlans, false};
    Result<std::string> out = plan_and_rename(index, root, input, seams, replan);
    if (!replan.wanted) return out;
  }
}

}  // namespace tessarin::tools::edit
