// get_symbol_context: one symbol with its context in one of four modes:
// an estimate, the edit bundle (body and the types it uses), a trace
// (callers, callees, dependents, siblings, implementations, git activity)
// or the default view (body, references by file, callees, tips).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "live_index/relations/git_temporal.h"
#include "live_index/relations/symbol_trace.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools::read_tools {

// The body: the answer text, never a failure.
asio::awaitable<std::string> get_symbol_context(const ToolContext& server, GetSymbolContextInput input);

// The three modes after the request checks; each blocks (freshness guard,
// frecency store): run them on the blocking pool.
std::string symbol_context_bundle(const ToolContext& server, const GetSymbolContextInput& input);
// A forwarded trace answer without the daemon's notice about the retired
// name (and the blank line after it).
std::string strip_trace_alias_warning(std::string text);

std::string symbol_context_trace(const ToolContext& server, const TraceSymbolInput& request);
std::string symbol_context_default(const ToolContext& server, const GetSymbolContextInput& input);

// "File not found: ...", the ambiguous-selector answer with 1-based
// candidate lines, the close matches, or the context sections.
std::string render_lookup_answer(const live_index::ContextBundleOutcome& outcome, std::string_view verbosity,
                                 std::optional<std::uint64_t> max_tokens);
// The trace answer of a lookup, cut to max_tokens.
std::string render_trace_sections(const live_index::SymbolTraceOutcome& outcome, std::string_view name,
                                  std::optional<std::string_view> verbosity, std::optional<std::uint64_t> max_tokens);

// The git block of a file's history.
live_index::GitActivity git_activity_of(const live_index::FileHistory& history);

}  // namespace tessarin::tools::read_tools
