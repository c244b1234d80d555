// The 32 tools of this server in the three orders the clients are given
// them: Claude Code's server entry, Kilo Code's, and the pre-approved list
// of Claude Code's settings and Codex's table.
#pragma once

#include <array>
#include <string_view>

namespace tessarin::cli::init {

// These are the same 32 names as in the two lists below, so a tool that is added, renamed or
// dropped must change in all three. The fixed size catches only half of the slips: a 33rd name
// does not compile, but with 31 names the last element silently becomes an empty string_view.
inline constexpr std::array<std::string_view, 32> kClaudeEntryTools = {
    "health",           "health_compact",      "checkpoint_now",   "get_repo_map",         "explore",
    "validate_file_syntax", "get_file_content", "get_file_context", "get_symbol",          "get_symbol_context",
    "search_symbols",   "search_text",         "search_files",     "find_references",      "find_dependents",
    "inspect_match",    "what_changed",        "analyze_file_impact", "diff_symbols",      "index_folder",
    "replace_symbol_body", "edit_within_symbol", "insert_symbol",  "delete_symbol",        "batch_edit",
    "batch_rename",     "batch_insert",        "ask",              "conventions",          "edit_plan",
    "context_inventory", "investigation_suggest"};

// Order is the only difference from the list above: index_folder stands fourth and explore
// twentieth here, where Claude Code's entry has explore fifth and index_folder twentieth, and
// batch_insert comes before batch_rename.
inline constexpr std::array<std::string_view, 32> kKiloEntryTools = {
    "health",           "health_compact",      "checkpoint_now",   "index_folder",         "validate_file_syntax",
    "get_repo_map",     "get_file_content",    "search_symbols",   "search_text",          "search_files",
    "get_file_context", "get_symbol",          "get_symbol_context", "find_references",    "find_dependents",
    "inspect_match",    "what_changed",        "analyze_file_impact", "diff_symbols",      "explore",
    "replace_symbol_body", "edit_within_symbol", "insert_symbol",  "delete_symbol",        "batch_edit",
    "batch_insert",     "batch_rename",        "ask",              "conventions",          "edit_plan",
    "context_inventory", "investigation_suggest"};

// Close to Kilo Code's order but not equal, so neither can stand in for the other where order
// counts: get_file_content and get_symbol come before get_repo_map, and analyze_file_impact comes
// before what_changed.
inline constexpr std::array<std::string_view, 32> kApprovedTools = {
    "health",           "health_compact",      "checkpoint_now",   "index_folder",         "validate_file_syntax",
    "get_file_content", "get_symbol",          "get_repo_map",     "get_file_context",     "get_symbol_context",
    "search_symbols",   "search_text",         "search_files",     "find_references",      "find_dependents",
    "inspect_match",    "analyze_file_impact", "what_changed",     "diff_symbols",         "explore",
    "replace_symbol_body", "edit_within_symbol", "insert_symbol",  "delete_symbol",        "batch_edit",
    "batch_insert",     "batch_rename",        "ask",              "conventions",          "edit_plan",
    "context_inventory", "investigation_suggest"};

}  // namespace tessarin::cli::init
