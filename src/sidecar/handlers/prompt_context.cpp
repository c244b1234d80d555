/*
 * Picks the context for a prompt by running look-up stages from the most specific to the vaguest
 * and rendering the first that succeeds. A Prompt object prepares the text once, with a
 * lower-cased copy, line references and a byte-triple filter, and a per-version list of PromptPath
 * entries does the same for the indexed paths. The stages compare the two, using cheap filters
 * before real searches, and yield a PathHint, a symbol name or both. Those feed the renderer's
 * query, the line hint and the evidence text. The stages need the index in the state to be set.
 */
#include "sidecar/handlers/prompt_context.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "http/query.h"
#include "live_index/version/shared_index.h"
#include "live_index/version/store.h"
#include "tools/read/file_context.h"
#include "tools/read/repo_map.h"
#include "tools/read/symbol_context.h"

namespace tessarin::sidecar {

namespace li = live_index;
namespace th = tools::handlers;
using parsing::LanguageId;

// In byte order, for the binary search.
const std::array<std::string_view, 89> kPromptStopWords = {
    "args",  "call", "case",  "check", "class", "code",  "data",  "does", "done",  "else",   "enum", "error", "fail",
    "field", "file", "find",  "from",  "func",  "have",  "help",  "impl", "index", "init",   "into", "item",  "json",
    "just",  "kind", "like",  "line",  "list",  "load",  "main",  "make", "many",  "match",  "mode", "more",  "most",
    "name",  "need", "node",  "null",  "only",  "open",  "parse", "path", "read",  "result", "save", "self",  "show",
    "size",  "some", "sort",  "state", "step",  "stop",  "sync",  "task", "test",  "text",   "than", "that",  "their",
    "them",  "then", "there", "they",  "this",  "those", "todo",  "true", "type",  "used",   "uses", "using", "value",
    "void",  "want", "were",  "what",  "when",  "where", "which", "will", "with",  "write",  "your",
};

// Scanned from front to back, so unlike the stop words these may stand in any order.
const std::array<std::string_view, 7> kRepoMapCueWords = {"map",       "repo",       "overview",    "codebase",
                                                          "structure", "repository", "architecture"};

namespace {

// Token limit for the outline rendered when the prompt names a file but no known symbol.
constexpr std::uint64_t kHintedFileTokens = 160;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Has no capitals, so it fits lower-cased text only; in raw text a capital would count as the end
// of a word.
bool is_lower_word_byte(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || c == '_'; }
// A colon is not among them, so "src/a.rs:12" splits into "src/a.rs" and "12", while a path stays
// in one piece.
bool is_token_byte(char c) { return is_ascii_alnum(c) || c == '.' || c == '/' || c == '_'; }

// A positive number that fits 32 bits; leading zeros allowed.
std::optional<std::uint32_t> positive_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  auto v = http::parse_unsigned(digits, 0xFFFFFFFFu, nullptr);
  if (!v || *v == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name before its last "."; the whole name without one or when the
// only "." leads.
std::string_view stem_of(std::string_view name) {
  // "a.test.ts" gives "a.test", and ".env" stays whole because its only dot leads.
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// Both arguments must already be lower-cased. Tries each occurrence until one has a boundary on
// both sides. For the term "crate::a", the text "crate::a:12" matches because a digit follows the
// colon, but "crate::a::b" does not, since there the term is only the start of a longer name.
bool mentions_lowered(std::string_view prompt, std::string_view term) {
  if (term.empty()) return false;
  for (std::size_t at = prompt.find(term); at != std::string_view::npos; at = prompt.find(term, at + 1)) {
    if (at > 0 && is_lower_word_byte(prompt[at - 1])) continue;
    const std::size_t end = at + term.size();
    if (end == prompt.size()) return true;
    const char next = prompt[end];
    if (next == ':' && end + 1 < prompt.size() && is_ascii_digit(prompt[end + 1])) return true;
    if (!is_lower_word_byte(next) && next != '.' && next != '/' && next != ':') return true;
  }
  return false;
}

// Both arguments must already be lower-cased. An occurrence without a usable number does not end
// the search: in "a.rs:0 a.rs:7" the zero is refused, the search resumes behind that colon and 7
// is returned.
std::optional<std::uint32_t> line_after_lowered(std::string_view prompt, std::string_view term) {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = prompt.find(term, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t colon = at + term.size();
    // Later occurrences would end even further right, so none of them can have a colon either.
    if (colon >= prompt.size()) return std::nullopt;
    if (prompt[colon] != ':') {
      from = at + 1;
      continue;
    }
    std::size_t end = colon + 1;
    while (end < prompt.size() && is_ascii_digit(prompt[end])) ++end;
    if (auto line = positive_u32(prompt.substr(colon + 1, end - colon - 1))) return line;
    from = colon + 1;
  }
}

// One prompt as the stages read it, with the lower-cased copy made once.
// The colons that a positive line number follows are listed so that the
// line tests of the file scan look only there, and the byte triples of the
// lower-cased copy are marked (hashed) so that most terms it cannot hold
// are passed over without a search.
struct Prompt {
  // Must agree with the shift in triple_slot, which leaves 16 bits and so a slot from 0 to 65535.
  // As one bit per slot this takes 1024 words, or 8 KiB, for each prompt.
  static constexpr std::size_t kTripleBits = std::size_t{1} << 16;

  std::string_view text;
  std::string lower;
  std::vector<std::pair<std::size_t, std::uint32_t>> line_colons;  // colon position, line
  std::vector<std::uint64_t> triples = std::vector<std::uint64_t>(kTripleBits / 64);
  bool has_crate = false;  // every Rust module path begins "crate::"

  // Reads exactly three bytes, so the caller must have them. The casts to unsigned char keep bytes
  // above 127 from being sign-extended over the others. Filling and testing must share this
  // function, or terms that are present would be filtered out.
  static std::size_t triple_slot(const char* p) {
    const std::uint32_t v = (static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8) |
                            static_cast<unsigned char>(p[2]);
    return (v * 0x9E3779B1u) >> 16;
  }

  explicit Prompt(std::string_view t) : text(t), lower(text::ascii_lower(t)) {
    for (std::size_t c = lower.find(':'); c != std::string::npos; c = lower.find(':', c + 1)) {
      std::size_t end = c + 1;
      while (end < lower.size() && is_ascii_digit(lower[end])) ++end;
      if (auto line = positive_u32(std::string_view(lower).substr(c + 1, end - c - 1)))
        line_colons.emplace_back(c, *line);
    }
    // Adding on the left side, instead of subtracting 3 from the size, keeps prompts under three
    // bytes from wrapping the unsigned bound.
    for (std::size_t i = 0; i + 3 <= lower.size(); ++i) {
      const std::size_t slot = triple_slot(lower.data() + i);
      triples[slot / 64] |= std::uint64_t{1} << (slot % 64);
    }
    has_crate = lower.find("crate::") != std::string::npos;
  }

  // False only when the lower-cased copy cannot hold the lower-cased term.
  bool may_hold(std::string_view term) const {
    // A clash of hashes can only set a bit too many, so a wrong "yes" costs one search and a "no"
    // is final. Terms under three bytes have no triple and always pass.
    for (std::size_t i = 0; i + 3 <= term.size(); ++i) {
      const std::size_t slot = triple_slot(term.data() + i);
      if ((triples[slot / 64] & (std::uint64_t{1} << (slot % 64))) == 0) return false;
    }
    return true;
  }
  bool holds(std::string_view term) const { return may_hold(term) && lower.find(term) != std::string::npos; }

  // line_after_term with the term already lower-cased.
  std::optional<std::uint32_t> line_after(std::string_view term) const {
    // A term holding ":" could overlap the colon the literal search skips
    // past; keep that search for it.
    if (term.find(':') != std::string_view::npos) return line_after_lowered(lower, term);
    // Compares the text that ends at each listed colon with the term. In "see main:7" the colon is
    // at 8, the four bytes from 4 are "main", and the line is 7. The size test comes first because
    // the unsigned subtraction would wrap when the term is longer than the text before the colon.
    for (const auto& [colon, line] : line_colons)
      if (colon >= term.size() && std::string_view(lower).substr(colon - term.size(), term.size()) == term) return line;
    return std::nullopt;
  }
};

// Records the first file found for one kind; a second file spoils it.
struct KindFinding {
  std::optional<PathHint> hint;
  bool ambiguous = false;

  void record(std::string_view path, std::string alias, PathHintKind kind) {
    if (hint) {
      // The first hint stays in place even when spoiled, so readers must test the flag as well as
      // the hint.
      if (hint->path != path) ambiguous = true;
      return;
    }
    hint = PathHint{std::string(path), std::move(alias), kind};
  }
};

// Holds the bare symbol name apart from the hint, whose alias is the full qualified name, because
// the renderer's query takes name and path separately.
struct QualifiedCandidate {
  PathHint hint;
  std::string symbol;
};

std::string qualified_separator(std::string_view module) {
  if (module.find("::") != std::string_view::npos) return "::";
  if (module.find('.') != std::string_view::npos) return ".";
  if (module.find('/') != std::string_view::npos) return "/";
  return {};
}

// What the file stages test of one indexed path, made once per version
// instead of once per prompt: the forms a prompt can name it by, with their
// lower-cased copies.
struct PromptPath {
  std::string path;
  std::string lower_path;
  // False for a listed path that has no file record in the index. Such an entry has no module path
  // and its language means nothing, but it can still be matched by path, alias, file name or stem.
  bool indexed = false;
  LanguageId language = LanguageId::Rust;
  std::optional<std::string> module;  // prompt_module_path
  std::string lower_module;
  std::string separator;             // of the module path's qualified names
  std::string lower_qualified_head;  // module and separator, lower-cased
  std::string name, lower_name;      // the file name
  std::string stem, lower_stem;
  std::optional<std::string> alias;  // the path with its stem for a name
  std::string lower_alias;
};
// Shared entries: the next version's list keeps those of unchanged paths.
using PromptPaths = std::vector<std::shared_ptr<const PromptPath>>;

PromptPath make_prompt_path(std::string_view path, const li::IndexedFile* file) {
  PromptPath e;
  e.path = path;
  e.lower_path = text::ascii_lower(path);
  if (file != nullptr) {
    e.indexed = true;
    e.language = file->language;
    e.module = prompt_module_path(path, file->language);
    if (e.module) {
      e.lower_module = text::ascii_lower(*e.module);
      e.separator = qualified_separator(*e.module);
      if (!e.separator.empty()) e.lower_qualified_head = text::ascii_lower(*e.module + e.separator);
    }
  }
  const std::string_view name = file_name_of(path);
  const std::string_view stem = stem_of(name);
  e.name = name;
  e.lower_name = text::ascii_lower(name);
  e.stem = stem;
  e.lower_stem = text::ascii_lower(stem);
  const std::size_t slash = path.rfind('/');
  // Only a name at the root whose stem is the whole name, such as "Makefile", gets no alias, as it
  // would repeat the path. "main.rs" gets "main" and "src/app.ts" gets "src/app".
  if (slash != std::string_view::npos || stem != name) {
    e.alias = slash == std::string_view::npos ? std::string(stem) : fmt::format("{}/{}", path.substr(0, slash), stem);
    e.lower_alias = text::ascii_lower(*e.alias);
  }
  return e;
}

// In ascending path order. An earlier version's list, walked beside the
// paths in the same order, gives every entry whose path and language stayed.
std::shared_ptr<const PromptPaths> prompt_paths(const li::LiveIndex& index) {
  return index.prompt_paths_memo.get_from<PromptPaths>(index.files, [&](const PromptPaths* base) {
    PromptPaths out;
    out.reserve(index.files.size());
    std::size_t b = 0;
    index.sorted_paths.for_each([&](std::string_view path) {
      const li::IndexedFile* file = index.file(path);
      // Both lists ascend, so the position in the old one only moves forward and the whole
      // comparison is a single pass. Without an earlier list every entry is made anew.
      if (base != nullptr) {
        while (b < base->size() && std::string_view((*base)[b]->path) < path) ++b;
        if (b < base->size()) {
          const PromptPath& old = *(*base)[b];
          // An entry depends on nothing but the path, whether it is indexed and the language, so
          // when these agree the old one is exact. Symbols are not kept in it, which is why a
          // changed file body needs no new entry.
          if (old.path == path && old.indexed == (file != nullptr) && (file == nullptr || old.language == file->language)) {
            out.push_back((*base)[b]);
            return;
          }
        }
      }
      out.push_back(std::make_shared<const PromptPath>(make_prompt_path(path, file)));
    });
    return out;
  });
}

// Stage 2: a symbol named with its module path, the only one so named.
std::optional<QualifiedCandidate> qualified_symbol(const li::LiveIndex& index, const Prompt& prompt) {
  std::optional<QualifiedCandidate> candidate;
  bool ambiguous = false;
  for (const auto& entry : *prompt_paths(index)) {
    const PromptPath& e = *entry;
    if (!e.indexed || (e.language == LanguageId::Rust && !prompt.has_crate)) continue;
    if (!e.module || e.separator.empty()) continue;
    // Every qualified name of this file begins so: without it in the
    // prompt none of them can be mentioned.
    if (!prompt.holds(e.lower_qualified_head)) continue;
    const li::IndexedFile* file = index.file(e.path);
    if (file == nullptr) continue;
    for (const parsing::SymbolRecord& s : file->symbols) {
      const std::string_view name = s.name;
      if (name.empty()) continue;
      // For "src/net/http.rs" and a symbol Client this is "crate::net::http::Client", compared
      // without regard to ASCII case.
      const std::string qualified = *e.module + e.separator + std::string(name);
      if (!mentions_lowered(prompt.lower, text::ascii_lower(qualified))) continue;
      if (!candidate) {
        candidate = QualifiedCandidate{PathHint{e.path, qualified, PathHintKind::QualifiedSymbolAlias},
                                       std::string(name)};
      } else if (candidate->hint.path != e.path || candidate->symbol != name) {
        // Two symbols of the same name in one file count as one candidate. A second file or a
        // differently spelt name makes the whole stage yield nothing, and the later stages decide.
        ambiguous = true;
      }
    }
  }
  if (ambiguous) return std::nullopt;
  return candidate;
}

// Stage 3: a file named by its path, module path, path or stem with a
// line, or file name.
std::optional<PathHint> file_hint(const li::LiveIndex& index, const Prompt& prompt) {
  // One finding for each weaker way to name a file. They are gathered over the full scan because a
  // second file can still spoil any of them.
  KindFinding module, path_alias, basename, stem_line;
  // Without a colon and a line number no line test can hold.
  const bool lines = !prompt.line_colons.empty();
  for (const auto& entry : *prompt_paths(index)) {
    const PromptPath& e = *entry;
    // The prompt holding the path implies its lowered copy holds the
    // lowered path: one test covers both.
    if (prompt.holds(e.lower_path)) return PathHint{e.path, std::nullopt, PathHintKind::ExactPath};
    if (e.indexed && (e.language != LanguageId::Rust || prompt.has_crate)) {
      if (e.module && prompt.may_hold(e.lower_module) && mentions_lowered(prompt.lower, e.lower_module))
        module.record(e.path, *e.module, PathHintKind::ModuleAlias);
    }
    if (lines && e.alias && prompt.line_after(e.lower_alias)) path_alias.record(e.path, *e.alias, PathHintKind::PathAlias);
    if (prompt.holds(e.lower_name)) basename.record(e.path, e.name, PathHintKind::Basename);
    // A stem alone may be an everyday word such as "main", so it counts only with a line number,
    // as in "main:12".
    if (lines && prompt.line_after(e.lower_stem)) stem_line.record(e.path, e.stem, PathHintKind::StemLineAlias);
  }
  // The order here is the ranking. A spoiled kind is passed over rather than ending the stage, so
  // two files sharing a name can still be told apart by a stem with a line.
  for (KindFinding* k : {&module, &path_alias, &basename, &stem_line})
    if (k->hint && !k->ambiguous) return std::move(k->hint);
  return std::nullopt;
}

bool passes_token_tests(std::string_view token) {
  // Tokens with a dot or slash are left to the file stage.
  if (token.size() < 3 || token.find_first_of("./") != std::string_view::npos) return false;
  const bool marked = std::any_of(token.begin(), token.end(),
                                  [](char c) { return c == '_' || is_ascii_digit(c) || (c >= 'A' && c <= 'Z'); });
  // An underscore, digit or capital marks a likely identifier and skips the length and stop-word
  // tests: "File" and "Map" pass, while "file" is a stop word and "map" is too short.
  if (marked) return true;
  if (token.size() == 3) return false;
  // What gets here is four or more letters from a to z, so it can be compared with the lower-case
  // list as it stands.
  return !std::binary_search(kPromptStopWords.begin(), kPromptStopWords.end(), token);
}

// Stage 4: the first identifier-like token that some file defines.
std::optional<std::string> symbol_token(const li::LiveIndex& index, std::string_view prompt) {
  // Needs the prompt in its original case, since capitals are one of the marks tested. The order
  // of the prompt decides between several defined names.
  for (std::string_view token : split_prompt_tokens(prompt)) {
    if (!passes_token_tests(token)) continue;
    // The map holds every symbol of every file, nested ones included.
    if (li::definition_paths(index.definitions_by_name, token) != nullptr) return std::string(token);
  }
  return std::nullopt;
}

// Each stage loads the version current when it starts.
std::shared_ptr<const li::LiveIndex> current(const th::SidecarContext& state) {
  // The caller's pointer keeps the version alive only as long as it is held. The stages therefore
  // return owned strings, never views into the index, and their results outlast the statement that
  // ran them.
  return li::load_live_index(*state.index);
}

}  // namespace

std::variant<PromptContextQuery, QueryRefusal> deserialize_prompt_context_query(std::string_view query) {
  std::optional<std::string> text;
  http::QueryRecordReader reader;
  reader.take_text("text", &text, true);
  if (auto why = reader.read(query)) return QueryRefusal{std::move(*why)};
  return PromptContextQuery{std::move(*text)};
}

// Splits the path, drops the extension and any last component that only stands for its folder,
// then joins the rest. "src/net/mod.rs" becomes "crate::net", "pkg/util/__init__.py" becomes
// "pkg.util" and "web/ui/index.ts" becomes "web/ui".
std::optional<std::string> prompt_module_path(std::string_view path, LanguageId language) {
  struct Rule {
    std::string_view sep;
    std::array<std::string_view, 3> dropped;  // last components that name their folder
    bool rust;
  };
  Rule rule;
  switch (language) {
    case LanguageId::Rust:
      rule = {"::", {"main", "lib", "mod"}, true};
      break;
    case LanguageId::Python:
      rule = {".", {"__init__"}, false};
      break;
    case LanguageId::JavaScript:
    case LanguageId::TypeScript:
      rule = {"/", {"index"}, false};
      break;
    default:
      return std::nullopt;
  }
  const std::string_view sep = rule.sep;
  const bool rust = rule.rust;
  std::vector<std::string_view> parts = li::path_components(path);
  if (rust) {
    // A Rust file whose path does not start at "src" gets no module path, even if a deeper folder
    // has that name.
    if (parts.empty() || parts.front() != "src") return std::nullopt;
    parts.erase(parts.begin());
  }
  if (!parts.empty()) {
    parts.back() = stem_of(parts.back());
    const std::string_view last = parts.back();
    // Rules with fewer than three names leave the other slots as empty views, so an empty
    // component would match one of them without the first test.
    if (!last.empty() && std::find(rule.dropped.begin(), rule.dropped.end(), last) != rule.dropped.end())
      parts.pop_back();
  }
  std::string out = fmt::format("{}", fmt::join(parts, sep));
  if (rust) out = parts.empty() ? std::string("crate") : "crate::" + out;
  // A single component is no module path here: "src/lib.rs" comes down to "crate" and "tool.py" to
  // "tool", and both yield none.
  if (out.find(sep) == std::string::npos) return std::nullopt;
  return out;
}

bool prompt_mentions_term(std::string_view prompt, std::string_view term) {
  return mentions_lowered(text::ascii_lower(prompt), text::ascii_lower(term));
}

std::optional<std::uint32_t> line_after_term(std::string_view prompt, std::string_view term) {
  return line_after_lowered(text::ascii_lower(prompt), text::ascii_lower(term));
}

std::optional<std::uint32_t> prompt_line_hint(std::string_view prompt, const PathHint* hint) {
  if (hint != nullptr) {
    if (auto line = line_after_term(prompt, hint->path)) return line;
    if (hint->alias) {
      if (auto line = line_after_term(prompt, *hint->alias)) return line;
    }
  }
  const std::vector<std::string_view> tokens = split_prompt_tokens(prompt);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (!text::ascii_iequals(tokens[i], "line")) continue;
    const std::string_view next = tokens[i + 1];
    if (!std::all_of(next.begin(), next.end(), is_ascii_digit)) continue;
    if (auto line = positive_u32(next)) return line;
  }
  return std::nullopt;
}

// The tokens are views into the prompt, which must outlive them.
std::vector<std::string_view> split_prompt_tokens(std::string_view prompt) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < prompt.size()) {
    if (!is_token_byte(prompt[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < prompt.size() && is_token_byte(prompt[i])) ++i;
    out.push_back(prompt.substr(start, i - start));
  }
  return out;
}

bool has_repo_map_cue(std::string_view prompt) {
  // "_" joins: "overview_doc" names something, it asks for no overview.
  auto word_byte = [](char c) { return is_ascii_alnum(c) || c == '_'; };
  std::size_t i = 0;
  while (i < prompt.size()) {
    if (!word_byte(prompt[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < prompt.size() && word_byte(prompt[i])) ++i;
    const std::string_view word = prompt.substr(start, i - start);
    // Whole words are compared, so "mapping" is no cue, while "repo-map" is, because the hyphen
    // splits it into two words.
    for (std::string_view cue : kRepoMapCueWords)
      if (text::ascii_iequals(word, cue)) return true;
  }
  return false;
}

// The label is a view of a literal and stays valid; the evidence is an owned string, so nothing
// returned refers to the hint.
std::pair<std::string_view, std::string> describe_path_hint(const PathHint& hint) {
  const std::string_view alias = hint.alias ? std::string_view(*hint.alias) : std::string_view();
  switch (hint.kind) {
    case PathHintKind::ExactPath:
      return {"high-confidence", fmt::format("exact path `{}` matched in the prompt", hint.path)};
    case PathHintKind::ModuleAlias:
      return {"medium-confidence", fmt::format("module alias `{}` resolved to `{}`", alias, hint.path)};
    case PathHintKind::PathAlias:
      return {"medium-confidence", fmt::format("path alias `{}` resolved to `{}`", alias, hint.path)};
    case PathHintKind::Basename:
      return {"heuristic", fmt::format("basename `{}` matched `{}`", alias, hint.path)};
    case PathHintKind::StemLineAlias:
      return {"heuristic", fmt::format("stem+line alias `{}` matched `{}`", alias, hint.path)};
    case PathHintKind::QualifiedSymbolAlias:
      return {"high-confidence", fmt::format("qualified symbol alias `{}` resolved within `{}`", alias, hint.path)};
  }
  return {};
}

std::string format_prompt_signal(std::string_view label, std::string_view evidence, std::string_view body) {
  return fmt::format("Prompt-context signal: {}\nEvidence: {}\n\n{}", label, evidence, body);
}

std::string_view no_hint_message() {
  return "Prompt-context signal: no high-confidence hint\nEvidence: no exact file, symbol, or repo-map cue matched "
         "the prompt\n\nSuggested next step: use `search_symbols(...)` for likely names or `search_text(...)` for "
         "code/content search.";
}

std::string format_repo_map_signal(std::string_view body) {
  return format_prompt_signal("high-confidence", "repo-map request phrase matched in the prompt", body);
}

std::variant<std::string, int> analyze_prompt_context(const th::SidecarContext& state,
                                                      const PromptContextQuery& query) {
  const std::string_view prompt_text = text::trim(query.text);
  // A blank prompt is answered with empty text, not with the no-hint message.
  if (prompt_text.empty()) return std::string();
  const Prompt prompt(prompt_text);

  if (auto q = qualified_symbol(*current(state), prompt)) {
    th::SymbolContextQuery sq;
    sq.name = q->symbol;
    sq.path = q->hint.path;
    sq.symbol_line = prompt_line_hint(prompt_text, &q->hint);
    const auto [label, evidence] = describe_path_hint(q->hint);
    return format_prompt_signal(label, evidence, th::render_symbol_context(state, sq, true, true));
  }
  const std::optional<PathHint> hint = file_hint(*current(state), prompt);
  // File and token are both looked up before any branch, since finding both gives a narrower
  // answer than either. Each look-up loads its own version, so they may come from different ones
  // if the index changes in between.
  const std::optional<std::string> token = symbol_token(*current(state), prompt_text);

  if (hint && token) {
    th::SymbolContextQuery sq;
    sq.name = *token;
    sq.path = hint->path;
    sq.symbol_line = prompt_line_hint(prompt_text, &*hint);
    const auto [label, evidence] = describe_path_hint(*hint);
    // The token was looked up in the whole index, not in the hinted file, and the evidence says no
    // more than that.
    return format_prompt_signal(label, fmt::format("{}; symbol token `{}` found in the index", evidence, *token),
                                th::render_symbol_context(state, sq, true, true));
  }
  if (hint) {
    th::OutlineQuery oq;
    oq.path = hint->path;
    oq.max_tokens = kHintedFileTokens;
    auto body = th::render_file_context(state, std::move(oq), true, true);
    // The renderer looks the file up again and may no longer find it; its status code is then the
    // whole answer.
    if (const auto* nf = std::get_if<th::NotFound>(&body)) return nf->status;
    const auto [label, evidence] = describe_path_hint(*hint);
    return format_prompt_signal(label, evidence, std::get<std::string>(body));
  }
  if (token) {
    th::SymbolContextQuery sq;
    // With no file to narrow it, the query carries neither path nor line, and the label drops to
    // heuristic.
    sq.name = *token;
    return format_prompt_signal("heuristic", fmt::format("symbol token `{}` matched somewhere in the index", *token),
                                th::render_symbol_context(state, sq, true, true));
  }
  // Tested last, so a prompt that says "map" or "structure" but also names a file or known symbol
  // is answered with that instead.
  if (has_repo_map_cue(prompt_text)) {
    auto map = th::build_repo_map(state);
    if (const auto* st = std::get_if<th::HttpStatus>(&map)) return st->code;
    return format_repo_map_signal(std::get<std::string>(map));
  }
  return std::string(no_hint_message());
}

}  // namespace tessarin::sidecar
