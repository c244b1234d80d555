// A definition's bundle with the files depending on its file, the symbols
// beside it and the implementations involving its name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/relations/context_bundle.h"
#include "live_index/relations/file_dependents.h"
#include "live_index/relations/git_temporal.h"
#include "live_index/relations/implementations.h"

namespace tessarin::live_index {

// The tool fills it from the project's history.
struct GitActivity {
  std::string heat_bar;
  float churn_score = 0.0f;
  std::string heat_label;
  std::uint32_t commit_count = 0;
  std::string last_age;
  std::string commit_id;
  std::string commit_time;
  std::string author;
  std::string message;
  std::vector<std::string> owners;  // "{name} {share}%"
  std::vector<HistoryCoChange> co_changes;
};

struct SiblingSymbol {
  std::string name;
  std::string kind;
  std::uint32_t line_start = 0;  // 1-based
  std::uint32_t line_end = 0;
  bool operator==(const SiblingSymbol&) const = default;
};

struct SymbolTrace {
  ContextBundle bundle;
  std::vector<FileDependent> dependents;
  std::vector<SiblingSymbol> siblings;
  std::vector<ImplementationEntry> implementations;
  std::shared_ptr<GitActivity> git_activity;  // null when built here
};
using SymbolTraceOutcome = SelectorOutcome<SymbolTrace>;

// `sections` absent computes "dependents", "siblings" and "implementations";
// otherwise only the listed words (whole word, ASCII case-insensitive).
SymbolTraceOutcome build_symbol_trace(const LiveIndex& index, const std::string& path, std::string_view name,
                                      std::optional<std::string_view> kind, std::optional<std::uint32_t> symbol_line,
                                      const std::optional<std::vector<std::string>>& sections);

}  // namespace tessarin::live_index
