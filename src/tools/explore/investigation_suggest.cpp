#include "tools/explore/investigation_suggest.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "common/text_window.h"
#include "live_index/version/store.h"
#include "tools/core/session_inventory.h"
#include "tools/search/frame.h"

namespace tessarin::tools {
namespace {

using parsing::ReferenceKind;
using parsing::SymbolKind;

constexpr std::size_t kListed = 10;
constexpr std::size_t kMinDefinitionName = 3;
constexpr std::string_view kCalledByLoaded = "called by loaded symbol";
constexpr std::string_view kCalledInSameFile = "called by loaded symbol in same file";

constexpr std::array<std::string_view, 7> kExcludedPrefixes = {".claude/", ".git/", ".tessarin/", "docs/",
                                                               "plans/",   "target/", "vendor/"};
constexpr std::array<std::string_view, 23> kCommonCallees = {
    "ok",     "err",    "len",     "map",     "new",      "run",      "str",       "from",
    "into",   "iter",   "none",    "some",    "clone",    "as_mut",   "as_ref",    "expect",
    "unwrap", "collect", "default", "iter_mut", "to_owned", "into_iter", "to_string"};
// Rust's standard library and the external crates most projects call into.
constexpr std::array<std::string_view, 10> kExternalQualifiers = {
    "std::", "core::", "alloc::", "tokio::", "serde::", "serde_json::", "anyhow::", "notify::", "tree_sitter::", "rmcp::"};

bool defines_callee(SymbolKind k) {
  switch (k) {
    case SymbolKind::Variable:
    case SymbolKind::Impl:
    case SymbolKind::Other:
    case SymbolKind::Key:
    case SymbolKind::Section:
      return false;
    default:
      return true;
  }
}

bool is_external_call(const parsing::ReferenceRecord& r) {
  if (!r.qualified_name) return false;
  return std::any_of(kExternalQualifiers.begin(), kExternalQualifiers.end(),
                     [&](std::string_view p) { return r.qualified_name->starts_with(p); });
}

// A call of a name no loaded symbol has, from loaded symbol path `caller_path`.
struct Call {
  std::string_view callee;
  std::string_view caller_path;
};

// The loaded bodies' calls that the loaded names and external qualifiers
// leave open, in the order they are met.
std::vector<Call> open_calls(const live_index::LiveIndex& index, const std::vector<const SymbolEntry*>& loaded,
                             const std::unordered_set<std::string_view>& loaded_names) {
  std::vector<Call> calls;
  for (const SymbolEntry* e : loaded) {
    const live_index::IndexedFile* file = index.file(e->path);
    if (file == nullptr) continue;
    for (const auto& s : file->symbols) {
      if (s.name != e->name) continue;
      for (const auto& r : file->references) {
        if (r.kind != ReferenceKind::Call || r.line_start < s.line_start || r.line_end > s.line_end) continue;
        if (loaded_names.contains(r.name) || is_external_call(r)) continue;
        calls.push_back({r.name, e->path});
      }
    }
  }
  return calls;
}

// Each wanted name's smallest defining path among the candidate source
// files; names no such file defines are absent.
std::unordered_map<std::string_view, std::string_view> first_definition_paths(const live_index::LiveIndex& index,
                                                                              const std::vector<Call>& calls) {
  std::unordered_map<std::string_view, std::string_view> found;
  for (const Call& c : calls) {
    if (c.callee.size() < kMinDefinitionName || found.contains(c.callee)) continue;
    const live_index::DefinitionPaths* defined = live_index::definition_paths(index.definitions_by_name, c.callee);
    if (defined == nullptr) continue;
    // Byte order: the first path that qualifies is the smallest.
    for (std::string_view path : *defined) {
      if (!is_candidate_source_path(path)) continue;
      const live_index::IndexedFile* file = index.file(path);
      if (file == nullptr) continue;
      const bool defines = std::any_of(file->symbols.begin(), file->symbols.end(), [&](const parsing::SymbolRecord& s) {
        return s.name == c.callee && defines_callee(s.kind);
      });
      if (defines) {
        found.emplace(c.callee, path);
        break;
      }
    }
  }
  return found;
}

std::string first_steps_answer() {
  return "── Investigation Suggestions ──\n"
         "No symbols or files fetched yet. Start with:\n"
         "  - get_repo_map(detail=\"compact\") for project overview\n"
         "  - explore(query=\"<topic>\") for concept discovery\n"
         "  - search_symbols(query=\"<name>\") to find specific symbols";
}

void append_more(std::string& out, std::size_t n) {
  if (n > kListed) out += fmt::format("\n  ... and {} more", n - kListed);
}

void append_findings(std::string& out, const std::vector<UnloadedCallee>& findings) {
  out += "\n\nSymbols referenced but not yet loaded:";
  for (std::size_t i = 0; i < findings.size() && i < kListed; ++i)
    out += fmt::format("\n  {} ({}) — {}", text::clip_echo(findings[i].name), findings[i].path, findings[i].reason);
  append_more(out, findings.size());
  out += fmt::format("\n\nTo investigate, call:\n  get_symbol_context(name=\"{}\", path=\"{}\", verbosity=\"compact\")",
                     text::clip_echo(findings[0].name), findings[0].path);
}

void append_listed(std::string& out, const std::vector<SymbolEntry>& listed) {
  out += "\n\nSymbols seen in search results but not yet loaded:";
  for (std::size_t i = 0; i < listed.size() && i < kListed; ++i) {
    const SymbolEntry& e = listed[i];
    out += e.path.empty() ? fmt::format("\n  {} — seen in search results", text::clip_echo(e.name))
                          : fmt::format("\n  {} ({}) — seen in search results", text::clip_echo(e.name), e.path);
  }
  append_more(out, listed.size());
  const SymbolEntry& e = listed[0];
  out += "\n\nTo load a symbol's full context, call:";
  out += e.path.empty()
             ? fmt::format("\n  get_symbol_context(name=\"{}\", verbosity=\"compact\")", text::clip_echo(e.name))
             : fmt::format("\n  get_symbol_context(name=\"{}\", path=\"{}\", verbosity=\"compact\")",
                           text::clip_echo(e.name), e.path);
}

}  // namespace

bool is_candidate_source_path(std::string_view path) {
  return std::none_of(kExcludedPrefixes.begin(), kExcludedPrefixes.end(),
                      [&](std::string_view p) { return path.starts_with(p); });
}

bool is_common_callee_name(std::string_view name) {
  if (name.size() < 2 || name.size() > 9) return false;
  const std::string lowered = text::ascii_lower(name);
  return std::find(kCommonCallees.begin(), kCommonCallees.end(), lowered) != kCommonCallees.end();
}

bool matches_investigation_focus(std::string_view lowered_focus, const UnloadedCallee& callee) {
  return text::ascii_icontains(callee.path, lowered_focus) || text::ascii_icontains(callee.name, lowered_focus);
}

std::string analyze_session_context(const live_index::LiveIndex& index, const SessionInventory& inventory,
                                    std::optional<std::string_view> focus) {
  const SessionInventorySnapshot snap = inventory.snapshot_session_inventory();
  if (snap.symbol_bodies.empty() && snap.file_bodies.empty() && snap.listed_symbols.empty() &&
      snap.listed_files.empty() && snap.summaries.empty())
    return first_steps_answer();

  std::vector<const SymbolEntry*> loaded;
  std::unordered_set<std::string_view> loaded_names;
  for (const SymbolEntry& e : snap.symbol_bodies) {
    if (e.path.empty() || e.tokens == 0) continue;
    loaded.push_back(&e);
    loaded_names.insert(e.name);
  }

  const std::vector<Call> calls = open_calls(index, loaded, loaded_names);
  const auto first_paths = first_definition_paths(index, calls);
  std::vector<UnloadedCallee> findings;
  for (const Call& c : calls) {
    auto it = first_paths.find(c.callee);
    if (it == first_paths.end()) continue;
    const std::string_view defined_at = it->second;
    if (!is_common_callee_name(c.callee))
      findings.push_back({std::string(defined_at), std::string(c.callee), kCalledByLoaded});
    else if (defined_at == c.caller_path)
      findings.push_back({std::string(defined_at), std::string(c.callee), kCalledInSameFile});
  }
  std::stable_sort(findings.begin(), findings.end(), [](const UnloadedCallee& a, const UnloadedCallee& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.path < b.path;
  });
  // The first of a run keeps the reason found first.
  findings.erase(std::unique(findings.begin(), findings.end(),
                             [](const UnloadedCallee& a, const UnloadedCallee& b) {
                               return a.path == b.path && a.name == b.name;
                             }),
                 findings.end());
  if (focus) {
    const std::string lowered = text::ascii_lower(*focus);
    std::erase_if(findings, [&](const UnloadedCallee& f) { return !matches_investigation_focus(lowered, f); });
  }

  std::string out = fmt::format(
      "── Investigation Suggestions ──\n"
      "Session: {} symbol bodies, {} file bodies, {} listed symbols, {} listed files, {} summaries (~{} tokens).",
      loaded.size(), snap.file_bodies.size(), snap.listed_symbols.size(), snap.listed_files.size(),
      snap.summaries.size(), snap.total_tokens);
  if (!findings.empty()) {
    append_findings(out, findings);
  } else if (!snap.listed_symbols.empty()) {
    append_listed(out, snap.listed_symbols);
  } else {
    out += "\n\nNo obvious gaps in loaded context. You may want to:\n"
           "  - search_text(query=\"TODO\") for outstanding work\n"
           "  - what_changed(uncommitted=true) for recent modifications\n"
           "  - find_dependents on a key file to check impact radius";
  }
  return out;
}

asio::awaitable<std::string> investigation_suggest(const ToolContext& server, InvestigationInput input) {
  if (auto answer = co_await search_tools::proxy_tool_call(server, "investigation_suggest", input)) co_return *answer;
  auto gated = search_tools::load_gated_index(server);
  if (auto* refusal = std::get_if<std::string>(&gated)) co_return *refusal;
  const search_tools::IndexVersion held = std::get<search_tools::IndexVersion>(std::move(gated));
  static const SessionInventory no_inventory;
  const SessionInventory& inventory = server.session_inventory ? *server.session_inventory : no_inventory;
  std::optional<std::string_view> focus;
  if (input.focus) focus = *input.focus;
  std::string text = analyze_session_context(*held, inventory, focus);
  search_tools::record_answer_tokens(server, "investigation_suggest", text.size(), std::nullopt);
  co_return text;
}

}  // namespace tessarin::tools
