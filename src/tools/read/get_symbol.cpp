/*
 * Serves the text of symbols and byte ranges, or an estimate of their size. A request goes to the
 * daemon first; without an answer from there, the named files that the index knows are refreshed
 * on the blocking pool and a new index version is loaded. A batch is then resolved and rendered
 * target by target in the caller's order, while a single request takes one lookup. Files are held
 * by shared pointers, so the version can be dropped before rendering. Savings are recorded from
 * the finished text.
 */
#include "tools/read/get_symbol.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "common/text.h"
#include "live_index/version/disambiguation.h"
#include "live_index/version/file_lookup.h"
#include "tools/core/session_inventory.h"
#include "tools/read/frame.h"
#include "tools/read/shared_steps.h"
#include "tools/render/file_views.h"
#include "tools/render/provenance.h"

namespace tessarin::tools::read_tools {

namespace {

std::string decoded(std::string_view bytes) {
  return text::is_valid_utf8(bytes) ? std::string(bytes) : text::decode_utf8_lossy(bytes);
}

// Takes the first symbol with the name and ignores kind and line; a name without a match gives 0
// tokens. Four bytes count as one token: a symbol at bytes 100 to 500 in a 2000-byte file gives
// ~100 and ~500.
std::string estimate_answer(const GetSymbolInput& input, const live_index::IndexedFile* file) {
  if (file == nullptr) return fmt::format("File not found: {}", input.path);
  std::uint64_t symbol_bytes = 0;
  for (const parsing::SymbolRecord& s : file->symbols) {
    if (s.name != input.name) continue;
    symbol_bytes = s.byte_end > s.byte_start ? s.byte_end - s.byte_start : 0;
    break;
  }
  return fmt::format("Estimate for get_symbol(path=\"{}\", name=\"{}\"):\n  Symbol body: ~{} tokens\n  Raw file: ~{} tokens",
                     input.path, input.name, symbol_bytes / 4, file->content.size() / 4);
}

// Token savings of a served answer: a raw read is taken to cost five times it.
void record_savings(const ToolContext& server, std::uint64_t answer_bytes) {
  // With 400 answer bytes the last argument is 500: five times the 100 tokens they make at four
  // bytes each.
  if (server.token_stats)
    analytics::record_read_savings(*server.token_stats, "get_symbol", answer_bytes, 5 * answer_bytes / 4);
}

}  // namespace

std::string get_symbol_tip_line() {
  // Built once on the first call; C++ makes this initialisation thread-safe, and callers get their
  // own copy.
  static const std::string tip =
      render::render_tip_line({"get_symbol_context (callers/callees/types)", "find_references (usages)",
                               "edit_within_symbol / replace_symbol_body (edits)"});
  return tip;
}

std::string render_symbol_lookup(const live_index::IndexedFile& file, std::string_view name,
                                 std::optional<std::string_view> kind, std::optional<std::uint32_t> symbol_line) {
  const live_index::SymbolResolution r = live_index::resolve_symbol_selector(file.symbols, name, kind, symbol_line, file.content);
  switch (r.outcome) {
    case live_index::SymbolResolution::Outcome::Found: {
      const parsing::SymbolRecord& s = *r.symbol;
      // A documented symbol starts at its doc comment, so both text and byte count include it. An
      // end at or before the start counts as 0 bytes instead of wrapping the unsigned subtraction.
      const std::uint64_t start = s.doc_range ? s.doc_range->first : s.byte_start;
      const std::uint64_t bytes = s.byte_end > start ? s.byte_end - start : 0;
      // Both ends are held inside the content, or substr could throw and the length could wrap.
      // With 50 bytes of content and a symbol at 40 to 60, ten bytes are quoted while the footer
      // still says 20.
      const std::size_t end = std::min<std::size_t>(s.byte_end, file.content.size());
      const std::size_t from = std::min<std::size_t>(start, end);
      return fmt::format("{}\n[{}, lines {}-{}, {} bytes]", decoded(std::string_view(file.content).substr(from, end - from)),
                         parsing::symbol_kind_word(s.kind), std::uint64_t{s.line_start} + 1,
                         std::uint64_t{s.line_end} + 1, bytes);
    }
    case live_index::SymbolResolution::Outcome::NotFound:
      return render::explain_missing_symbol_in_file(file.relative_path, file.symbols, name);
    case live_index::SymbolResolution::Outcome::Ambiguous: {
      std::vector<std::uint64_t> lines;
      // Rows are 0-based and shown from 1; widening first keeps the largest 32-bit row from
      // wrapping to 0.
      for (std::uint32_t l : r.candidate_lines) lines.push_back(std::uint64_t{l} + 1);
      return fmt::format("Ambiguous: {} `{}` symbols in {} (lines {}). Pass symbol_line to disambiguate.",
                         r.candidate_lines.size(), name, file.relative_path, fmt::join(lines, ", "));
    }
  }
  return {};
}

// Gives one result per target in the caller's order and keeps missing files as entries, so a bad
// path does not stop the rest of the batch.
std::vector<ResolvedTarget> resolve_get_symbol_file(const std::vector<SymbolTarget>& targets,
                                                    const live_index::LiveIndex& index) {
  std::vector<ResolvedTarget> out;
  out.reserve(targets.size());
  for (const SymbolTarget& t : targets) {
    ResolvedTarget r;
    r.file = live_index::get_file(index, t.path);
    if (!r.file) {
      r.kind = ResolvedTarget::Kind::MissingFile;
      r.path = t.path;
    } else if (t.name) {
      // A name wins over byte offsets, which are not looked at in this case.
      r.kind = ResolvedTarget::Kind::Symbol;
      r.name = *t.name;
      r.symbol_kind = t.kind;
      r.symbol_line = t.symbol_line;
    } else {
      r.kind = ResolvedTarget::Kind::ByteRange;
      r.start = t.start_byte.value_or(0);
      r.end = t.end_byte;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string format_batch_entry(std::string_view path, std::string_view bytes) {
  std::string out(path);
  out += '\n';
  out += decoded(bytes);
  return out;
}

std::vector<std::string> render_get_symbol_batch(const std::vector<ResolvedTarget>& targets) {
  std::vector<std::string> entries;
  entries.reserve(targets.size());
  for (const ResolvedTarget& t : targets) {
    switch (t.kind) {
      case ResolvedTarget::Kind::Symbol:
        entries.push_back(render_symbol_lookup(*t.file, t.name, t.symbol_kind, t.symbol_line));
        break;
      case ResolvedTarget::Kind::ByteRange: {
        const std::string& content = t.file->content;
        // An end past the content falls back to its size, and a start past the end is pulled back
        // to it. In a 100-byte file, start 20 with end 10 gives start 10 and an empty text.
        const std::size_t end = t.end && *t.end <= content.size() ? *t.end : content.size();
        const std::size_t start = std::min<std::size_t>(t.start, end);
        entries.push_back(format_batch_entry(t.file->relative_path, std::string_view(content).substr(start, end - start)));
        break;
      }
      case ResolvedTarget::Kind::MissingFile: entries.push_back(fmt::format("File not found: {}", t.path)); break;
    }
  }
  return entries;
}

asio::awaitable<std::string> get_symbol(const ToolContext& server, GetSymbolInput input) {
  if (auto answer = co_await forward_to_daemon(server, "get_symbol", input)) co_return *answer;
  // An absent list means a single lookup, so an empty one has to be answered by itself.
  if (input.targets && input.targets->empty()) co_return "Error: targets array is empty.";
  if (auto answer = index_state_answer(server)) co_return *answer;
  // A save since the index last read a file must show, as in the other read
  // tools; the version loaded below holds what was re-read. Only paths the
  // index lists are guarded: any other spelling stays not found.
  std::vector<std::string> guarded;
  {
    const IndexVersion before = load_index_version(server);
    auto guard = [&](const std::string& path) {
      if (before->file(path) != nullptr) guarded.push_back(path);
    };
    if (input.targets) {
      for (const SymbolTarget& t : *input.targets) guard(t.path);
      // Several targets may name one file. Sorting puts equal paths side by side, as unique needs,
      // and the file is then refreshed once.
      std::sort(guarded.begin(), guarded.end());
      guarded.erase(std::unique(guarded.begin(), guarded.end()), guarded.end());
    } else {
      guard(input.path);
    }
  }
  // The captured references stay valid because the coroutine waits here with guarded in its frame.
  co_await run_blocking(server, [&server, &guarded] {
    for (const std::string& path : guarded) refresh_if_stale(server, path);
  });
  IndexVersion version = load_index_version(server);

  if (input.targets) {
    const std::vector<ResolvedTarget> resolved = resolve_get_symbol_file(*input.targets, *version);
    version.reset();
    std::string text = fmt::format("{}", fmt::join(render_get_symbol_batch(resolved), "\n---\n"));
    std::vector<std::string> paths;
    bool any_symbol = false;
    for (const ResolvedTarget& t : resolved) {
      // A symbol target brings the tip even when its lookup failed; a batch of byte ranges and
      // missing files gets none.
      if (t.kind == ResolvedTarget::Kind::Symbol) any_symbol = true;
      if (t.file) paths.push_back(t.file->relative_path);
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    if (any_symbol) text += get_symbol_tip_line();
    record_savings(server, text.size());
    co_await run_blocking(server, [&server, &paths] { record_frecency_hits(server, paths); });
    co_return text;
  }

  std::shared_ptr<const live_index::IndexedFile> file = live_index::get_file(*version, input.path);
  version.reset();
  // The estimate has its own not-found text, so it is answered before the null check below.
  if (input.estimate.value_or(false)) co_return estimate_answer(input, file.get());
  if (!file) {
    IndexVersion now = load_index_version(server);
    co_return render::format_file_not_found(input.path, render::suggest_similar_paths(*now, input.path));
  }
  std::string text = render_symbol_lookup(*file, input.name, input.kind, input.symbol_line);
  text += get_symbol_tip_line();
  record_savings(server, text.size());
  if (server.session_inventory) {
    server.session_inventory->record_symbol_body_served(input.path, input.name, inventory_tokens(text.size()));
  }
  std::vector<std::string> paths{input.path};
  co_await run_blocking(server, [&server, &paths] { record_frecency_hits(server, paths); });
  co_return text;
}

}  // namespace tessarin::tools::read_tools
