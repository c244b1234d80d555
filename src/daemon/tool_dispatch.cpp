/*
 * Maps a tool name to the coroutine that runs it and, where the session has counters of its own,
 * keeps one call's token figures apart while it runs. A call enters through dispatch_daemon_tool,
 * which counts it, points the tool context at fresh counters, looks the name up in a table built
 * once, and awaits the row found. Rows made by with_record first read the parameters into their
 * input type; those made by without_record ignore them. When the call ends, by an answer, an error
 * or an exception, its counters are added to the session's and the project's.
 */
#include "daemon/tool_dispatch.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "record/input_record.h"
#include "tools/change/change_tools.h"
#include "tools/edit/batch_edit.h"
#include "tools/edit/batch_insert.h"
#include "tools/edit/batch_rename.h"
#include "tools/edit/delete_symbol.h"
#include "tools/edit/edit_within_symbol.h"
#include "tools/edit/insert_symbol.h"
#include "tools/edit/replace_symbol_body.h"
#include "tools/explore/ask.h"
#include "tools/explore/context_inventory.h"
#include "tools/explore/conventions.h"
#include "tools/explore/edit_plan.h"
#include "tools/explore/explore.h"
#include "tools/explore/investigation_suggest.h"
#include "tools/read/get_file_content.h"
#include "tools/read/get_file_context.h"
#include "tools/read/get_repo_map.h"
#include "tools/read/get_symbol.h"
#include "tools/read/get_symbol_context.h"
#include "tools/read/inspect_match.h"
#include "tools/read/validate_file_syntax.h"
#include "tools/render/health_report.h"
#include "tools/search/search_files.h"
#include "tools/search/search_text.h"
#include "tools/search/search_tools.h"

namespace tessarin::daemon {

namespace asio = boost::asio;
using record::json::Value;
using tools::ToolContext;

const std::string_view kTraceSymbolDeprecation =
    "Deprecation warning: `trace_symbol` is retired; use `get_symbol_context` with `sections=[...]` or "
    "`find_references` instead. Compatibility policy: keep daemon alias through v7.x; planned removal in v8.0.";

tools::GetSymbolContextInput trace_symbol_request(tools::TraceSymbolInput in) {
  tools::GetSymbolContextInput out;
  out.name = std::move(in.name);
  out.path = std::move(in.path);
  out.symbol_kind = std::move(in.kind);
  out.symbol_line = in.symbol_line;
  out.verbosity = std::move(in.verbosity);
  // A call that leaves the sections out and one that sends an empty list become the same request.
  out.sections = in.sections ? std::move(*in.sections) : std::vector<std::string>{};
  // A forwarded get_symbol_context with sections arrives under this name and
  // must be cut to its budget as it would be locally.
  out.max_tokens = in.max_tokens;
  return out;
}

namespace {

using Row = std::function<asio::awaitable<Result<std::string>>(const SessionContext&, const Value&)>;

// Reads R from the parameters, then awaits `body(server, record)`.
template <typename R, typename F>
Row with_record(F body) {
  // A coroutine lambda reaches `body` through its closure object, not through a copy in its own
  // frame. That works because the closures live in the static dispatch table; a Row destroyed
  // before its awaitable has finished would leave `body` dangling. `ctx` and `params` are
  // references too, so the caller must keep both alive until the await ends.
  return [body](const SessionContext& ctx, const Value& params) -> asio::awaitable<Result<std::string>> {
    auto read = record::input::read_record<R>(params);
    // Unreadable parameters stop the call before any tool code runs; the reader's message is kept
    // as the cause.
    if (!read) co_return Error::wrap("invalid tool parameters", Error(read.error().message));
    R input = std::move(*read);
    // `input` sits in this coroutine's frame, so the bodies may move from it or keep referring to
    // it until they have finished.
    std::string text = co_await body(static_cast<const ToolContext&>(ctx.server), input);
    co_return text;
  };
}

// Tools without an input record: the parameters go unread.
template <typename F>
Row without_record(F body) {
  // Since the parameters are never looked at, malformed ones cannot make these tools fail.
  return [body](const SessionContext& ctx, const Value&) -> asio::awaitable<Result<std::string>> {
    std::string text = co_await body(ctx);
    co_return text;
  };
}

tools::render::HealthRequest daemon_health_request(const SessionContext& ctx) {
  tools::render::HealthRequest request;
  request.mode = tools::render::RuntimeMode::DaemonReusedSession;
  request.project_id = ctx.project_id;
  request.session_id = ctx.session_id;
  request.project_root = ctx.canonical_root;
  // The condition mirrors health_server's and the two must change together: with session counters,
  // the report's server carries those and the project's travel here; without them, the server
  // keeps the counters it came with and this field stays unset.
  if (ctx.session_stats) request.project_stats = ctx.token_stats;
  return request;
}

// The report reads the session's own figures; the project's go beside them.
ToolContext health_server(const SessionContext& ctx) {
  // Works on a copy. The override matters because dispatch_daemon_tool has already pointed the
  // context at the running call's fresh counters, and the report would otherwise show those
  // instead of the session's totals.
  ToolContext server = ctx.server;
  if (ctx.session_stats) server.token_stats = ctx.session_stats;
  return server;
}

// Wraps a finished text as an awaitable so that synchronous renderers fit the row type. The
// argument is evaluated before this coroutine exists, so the rendering is done by the time the
// awaitable is returned.
asio::awaitable<std::string> ready(std::string text) { co_return text; }

// Takes the request by value so that it lives in this frame across the await; `server` is a
// reference and must outlive the call. The warning goes in front of whatever the tool answers,
// including an answer that reports a problem.
asio::awaitable<std::string> trace_symbol_body(const ToolContext& server, tools::GetSymbolContextInput request) {
  std::string answer = co_await tools::read_tools::get_symbol_context(server, std::move(request));
  co_return fmt::format("{}\n\n{}", kTraceSymbolDeprecation, answer);
}

// The table is a function-local static: the first call builds it, with concurrent first calls
// waiting for that, and afterwards it is only read, so lookups need no lock. Names match by exact
// bytes. A new tool needs just a row here, and daemon_tool_names then lists it too.
const std::unordered_map<std::string, Row>& dispatch_table() {
  namespace rt = tools::read_tools;
  namespace st = tools::search_tools;
  namespace et = tools::edit_tools;
  using namespace tools;
  static const std::unordered_map<std::string, Row> table = [] {
    std::unordered_map<std::string, Row> t;
    t["get_symbol"] = with_record<GetSymbolInput>(
        [](const ToolContext& s, GetSymbolInput& in) { return rt::get_symbol(s, std::move(in)); });
    t["get_symbol_context"] = with_record<GetSymbolContextInput>(
        [](const ToolContext& s, GetSymbolContextInput& in) { return rt::get_symbol_context(s, std::move(in)); });
    // Shares get_symbol_context's implementation: the old input is converted first, then the body
    // runs and the warning is added.
    t["trace_symbol"] = with_record<TraceSymbolInput>([](const ToolContext& s, TraceSymbolInput& in) {
      return trace_symbol_body(s, trace_symbol_request(std::move(in)));
    });
    t["get_file_context"] = with_record<GetFileContextInput>(
        [](const ToolContext& s, GetFileContextInput& in) { return rt::get_file_context(s, std::move(in)); });
    t["get_file_content"] = with_record<GetFileContentInput>(
        [](const ToolContext& s, GetFileContentInput& in) { return rt::get_file_content(s, in); });
    t["inspect_match"] = with_record<InspectMatchInput>(
        [](const ToolContext& s, InspectMatchInput& in) { return rt::inspect_match(s, std::move(in)); });
    t["validate_file_syntax"] = with_record<ValidateFileSyntaxInput>(
        [](const ToolContext& s, ValidateFileSyntaxInput& in) { return rt::validate_file_syntax(s, std::move(in)); });
    t["search_symbols"] = with_record<SearchSymbolsInput>(
        [](const ToolContext& s, SearchSymbolsInput& in) { return st::search_symbols(s, std::move(in)); });
    t["search_text"] = with_record<SearchTextInput>(
        [](const ToolContext& s, SearchTextInput& in) { return st::search_text(s, std::move(in)); });
    t["search_files"] = with_record<SearchFilesInput>(
        [](const ToolContext& s, SearchFilesInput& in) { return st::search_files(s, std::move(in)); });
    t["find_references"] = with_record<FindReferencesInput>(
        [](const ToolContext& s, FindReferencesInput& in) { return st::find_references(s, std::move(in)); });
    t["find_dependents"] = with_record<FindDependentsInput>(
        [](const ToolContext& s, FindDependentsInput& in) { return st::find_dependents(s, std::move(in)); });
    t["explore"] = with_record<ExploreInput>(
        [](const ToolContext& s, ExploreInput& in) { return explore(s, std::move(in)); });
    t["ask"] = with_record<SmartQueryInput>(
        [](const ToolContext& s, SmartQueryInput& in) { return ask(s, std::move(in)); });
    t["get_repo_map"] = with_record<GetRepoMapInput>(
        [](const ToolContext& s, GetRepoMapInput& in) { return get_repo_map(s, std::move(in)); });
    t["investigation_suggest"] = with_record<InvestigationInput>(
        [](const ToolContext& s, InvestigationInput& in) { return investigation_suggest(s, std::move(in)); });
    t["edit_plan"] = with_record<EditPlanInput>(
        [](const ToolContext& s, EditPlanInput& in) { return edit_plan(s, std::move(in)); });
    t["conventions"] = without_record([](const SessionContext& c) { return conventions(c.server); });
    t["context_inventory"] = without_record([](const SessionContext& c) { return context_inventory(c.server); });
    t["what_changed"] = with_record<WhatChangedInput>(
        [](const ToolContext& s, WhatChangedInput& in) { return what_changed(s, std::move(in)); });
    t["diff_symbols"] = with_record<DiffSymbolsInput>(
        [](const ToolContext& s, DiffSymbolsInput& in) { return diff_symbols(s, std::move(in)); });
    t["analyze_file_impact"] = with_record<AnalyzeFileImpactInput>(
        [](const ToolContext& s, AnalyzeFileImpactInput& in) { return analyze_file_impact(s, std::move(in)); });
    t["replace_symbol_body"] = with_record<ReplaceSymbolBodyInput>([](const ToolContext& s, ReplaceSymbolBodyInput& in) {
      return et::execute_replace_symbol_body(s, std::move(in));
    });
    t["insert_symbol"] = with_record<InsertSymbolInput>(
        [](const ToolContext& s, InsertSymbolInput& in) { return et::execute_insert_symbol(s, std::move(in)); });
    t["delete_symbol"] = with_record<DeleteSymbolInput>(
        [](const ToolContext& s, DeleteSymbolInput& in) { return et::execute_delete_symbol(s, std::move(in)); });
    t["edit_within_symbol"] = with_record<EditWithinSymbolInput>([](const ToolContext& s, EditWithinSymbolInput& in) {
      return et::execute_edit_within_symbol(s, std::move(in));
    });
    t["batch_edit"] = with_record<BatchEditInput>(
        [](const ToolContext& s, BatchEditInput& in) { return et::execute_batch_edit(s, std::move(in)); });
    t["batch_insert"] = with_record<BatchInsertInput>(
        [](const ToolContext& s, BatchInsertInput& in) { return et::execute_batch_insert(s, std::move(in)); });
    t["batch_rename"] = with_record<BatchRenameInput>(
        [](const ToolContext& s, BatchRenameInput& in) { return et::execute_batch_rename(s, std::move(in)); });
    // The renderers run here, on the route's blocking thread.
    t["health"] = without_record([](const SessionContext& c) {
      return ready(
          tools::render::render_health_report(health_server(c), daemon_health_request(c), tools::render::health_now()));
    });
    t["health_compact"] = without_record([](const SessionContext& c) {
      return ready(
          tools::render::render_compact_health(health_server(c), daemon_health_request(c), tools::render::health_now()));
    });
    return t;
  }();
  return table;
}

}  // namespace

namespace {

// Adds every counter, count and sum of `from` to `into`.
void add_token_stats(analytics::TokenStats& into, const analytics::TokenStats& from) {
  // Relaxed order is enough because each counter is a sum of its own and nothing else is published
  // through it. A reader may therefore see a call half added, for example its read_fires but not
  // yet its read_saved_tokens.
  constexpr auto relaxed = std::memory_order_relaxed;
  into.read_fires.fetch_add(from.read_fires.load(relaxed), relaxed);
  into.read_saved_tokens.fetch_add(from.read_saved_tokens.load(relaxed), relaxed);
  into.edit_fires.fetch_add(from.edit_fires.load(relaxed), relaxed);
  into.edit_saved_tokens.fetch_add(from.edit_saved_tokens.load(relaxed), relaxed);
  into.write_fires.fetch_add(from.write_fires.load(relaxed), relaxed);
  into.grep_fires.fetch_add(from.grep_fires.load(relaxed), relaxed);
  into.grep_saved_tokens.fetch_add(from.grep_saved_tokens.load(relaxed), relaxed);
  // Walks a copy and locks `into` for one name at a time, so folds of other calls may come in
  // between, yet no addition is lost: a session at 3 for a name and a call with 2 end at 5.
  for (const auto& [name, count] : from.tool_call_counts_copy()) {
    std::lock_guard lock(into.tool_call_counts_mu);
    into.tool_call_counts[name] += count;
  }
  // The lock covers both sums of an entry, so served and saved change together for anyone who
  // reads them under the same mutex.
  for (const auto& [name, s] : from.savings_by_tool_copy()) {
    std::lock_guard lock(into.savings_by_tool_mu);
    auto& entry = into.savings_by_tool[name];
    entry.served += s.served;
    entry.saved += s.saved;
  }
  into.served_total.fetch_add(from.served_total.load(relaxed), relaxed);
  into.naive_total.fetch_add(from.naive_total.load(relaxed), relaxed);
}

// A call's figures, gathered apart and folded into its session's and its
// project's when the call ends: concurrent calls of other sessions never
// show in this session's views, and the project's counters still see all.
struct CallFigures {
  // Made afresh for each call, so no other call writes to it.
  std::shared_ptr<analytics::TokenStats> call = analytics::new_token_stats();
  std::shared_ptr<analytics::TokenStats> session;
  std::shared_ptr<analytics::TokenStats> project;
  CallFigures() = default;
  // Copying is forbidden because each copy's destructor would add the same figures once more.
  CallFigures(const CallFigures&) = delete;
  CallFigures& operator=(const CallFigures&) = delete;
  // Folding in the destructor covers every way out of the coroutine, including an unknown name,
  // bad parameters and an exception. A target left null is skipped, which makes the default state
  // do nothing.
  ~CallFigures() {
    if (session) add_token_stats(*session, *call);
    if (project) add_token_stats(*project, *call);
  }
};

}  // namespace

asio::awaitable<Result<std::string>> dispatch_daemon_tool(SessionContext context, std::string tool_name,
                                                          record::json::Value params) {
  CallFigures figures;
  if (context.session_stats) {
    // Counted straight into the shared totals rather than into `figures.call`, so the count shows
    // while the call is still running: a health call sees itself in the report. This comes before
    // the lookup, so an unknown name is counted as well.
    analytics::count_tool_call(*context.session_stats, tool_name);
    if (context.token_stats) analytics::count_tool_call(*context.token_stats, tool_name);
    figures.session = context.session_stats;
    figures.project = context.token_stats;
    // `context` was taken by value, so this redirects the counters of this call alone. The shared
    // totals were saved in `figures` on the lines above, and `context.token_stats` still points at
    // the project's for the health report.
    context.server.token_stats = figures.call;
  } else if (context.token_stats) {
    // Without session counters there is nothing to keep apart: `figures` stays without targets and
    // the tool uses the counters its context already carries.
    analytics::count_tool_call(*context.token_stats, tool_name);
  }
  const auto& table = dispatch_table();
  auto row = table.find(tool_name);
  if (row == table.end()) co_return Error(fmt::format("unknown tool '{}'", tool_name));
  // The row takes `context` and `params` by reference; awaiting it here, instead of handing its
  // awaitable on, keeps both in this frame until the body is done. Only then does `figures` go out
  // of scope and fold.
  co_return co_await row->second(context, params);
}

std::vector<std::string> daemon_tool_names() {
  std::vector<std::string> names;
  for (const auto& [name, row] : dispatch_table()) names.push_back(name);
  // The hash table's iteration order is unspecified, so the sort is what makes the list the same
  // on every call.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tessarin::daemon
