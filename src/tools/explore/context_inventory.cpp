/*
 * Turns a snapshot of the session's inventory into one text report, a header line followed by five
 * capped sections, and answers the tool call with it. A call is offered to the proxy first, and
 * the local snapshot is rendered only when the proxy gives no answer. Rendering reads nothing but
 * the snapshot it is handed, so it works without a server.
 */
#include "tools/explore/context_inventory.h"

#include <cstddef>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/text_window.h"
#include "tools/core/session_inventory.h"
#include "tools/search/frame.h"

namespace tessarin::tools {
namespace {

// One section: the heading with the list's size, up to `cap` entry lines,
// then how many were left out. Empty lists print nothing.
template <typename Entry, typename Line>
void append_section(std::string& out, std::string_view heading, const std::vector<Entry>& list, std::size_t cap,
                    Line line) {
  if (list.empty()) return;
  out += "\n\n";
  // The heading is a format string read at run time, so the compiler does not check it: a
  // malformed one, or one with a second placeholder, throws when its section is printed.
  out += fmt::format(fmt::runtime(heading), list.size());
  for (std::size_t i = 0; i < list.size() && i < cap; ++i) {
    out += "\n  ";
    out += line(list[i]);
  }
  // With 18 entries and a cap of 15 this prints "... and 3 more"; at exactly 15 nothing is added,
  // and the subtraction cannot wrap.
  if (list.size() > cap) out += fmt::format("\n  ... and {} more", list.size() - cap);
}

}  // namespace

std::string render_context_inventory(const SessionInventorySnapshot& s) {
  // Sums the full list sizes before any cap, so the header can exceed the number of lines printed.
  const std::size_t entries =
      s.symbol_bodies.size() + s.file_bodies.size() + s.listed_symbols.size() + s.listed_files.size() + s.summaries.size();
  std::string out = fmt::format("Session Context ({} minutes, {} tracked entries, ~{} tokens total)",
                                s.elapsed_seconds / 60, entries, s.total_tokens);
  append_section(out, "Symbol bodies fetched ({}):", s.symbol_bodies, 15, [](const SymbolEntry& e) {
    return fmt::format("{} ({}) — ~{} tokens", text::clip_echo(e.name), e.path, e.tokens);
  });
  append_section(out, "File bodies fetched ({}):", s.file_bodies, 10,
                 [](const PathEntry& e) { return fmt::format("{} — ~{} tokens", e.path, e.tokens); });
  append_section(
      out, "Symbols listed only in search/summary results ({}):", s.listed_symbols, 15, [](const SymbolEntry& e) {
        // A symbol without a path prints its name alone instead of an empty pair of brackets.
        return e.path.empty() ? text::clip_echo(e.name) : fmt::format("{} ({})", text::clip_echo(e.name), e.path);
      });
  append_section(out, "Files listed only in search/summary results ({}):", s.listed_files, 10,
                 [](const PathEntry& e) { return fmt::format("{} — ~{} tokens of overview", e.path, e.tokens); });
  append_section(out, "Summary/search outputs without fetched bodies ({}):", s.summaries, 10,
                 [](const PathEntry& e) { return fmt::format("{} — ~{} tokens", e.path, e.tokens); });
  return out;
}

asio::awaitable<std::string> context_inventory(const ToolContext& server) {
  if (auto answer = co_await search_tools::proxy_forwarded_call(server, "context_inventory",
                                                                [] { return nlohmann::json::object(); }))
    co_return *answer;
  // Neither an index-state check nor a token record: the inventory is all
  // this tool reads, and its own answer stays out of it.
  co_return render_context_inventory(server.session_inventory ? server.session_inventory->snapshot_session_inventory()
                                                              : SessionInventorySnapshot{});
}

}  // namespace tessarin::tools
