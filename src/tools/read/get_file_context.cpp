/*
 * Answers with the file-context view of one indexed file, shaped to its size. After the daemon and
 * index-state answers, the file's byte, symbol and reference counts are taken from one version and
 * decide whether it is large; a large file gets two sections, a default budget and a summary
 * header. The view is rendered on the blocking pool and passed through the test-module collapse,
 * then the tip and savings lines are added and the whole is cut to the budget. Token counters,
 * session inventory and frecency are updated on the way out.
 */
#include "tools/read/get_file_context.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "live_index/version/file_lookup.h"
#include "tools/core/session_inventory.h"
#include "tools/read/file_context.h"
#include "tools/read/frame.h"
#include "tools/read/shared_steps.h"
#include "tools/render/budget.h"
#include "tools/render/provenance.h"

namespace tessarin::tools::read_tools {

namespace {

// Passing any one of the first three limits makes a file large. The comparisons are strict, so
// exactly 250 symbols is still not large.
constexpr std::uint64_t kLargeBytes = 200000;
constexpr std::uint64_t kLargeSymbols = 250;
constexpr std::uint64_t kLargeReferences = 800;
constexpr std::uint64_t kLargeBudget = 2000;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return s.substr(i);
}

// The module name when the line is "mod NAME ..." opening a test module.
std::optional<std::string_view> test_module_of(std::string_view line) {
  std::string_view rest = trim_start(line);
  // mod must come first and be followed by whitespace: "module x" and "pub mod tests" are both
  // passed over.
  if (!rest.starts_with("mod") || rest.size() < 4 || !is_space(rest[3])) return std::nullopt;
  rest = trim_start(rest.substr(3));
  std::size_t end = 0;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  const std::string_view name = rest.substr(0, end);
  if (name.empty() || !is_test_module_name(name)) return std::nullopt;
  return name;
}

// A tab ends the run, so a tab-indented line has indent 0.
std::size_t leading_spaces(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == ' ') ++n;
  return n;
}

std::string estimate_answer(const std::string& path, const live_index::IndexedFile* file) {
  if (file == nullptr) return fmt::format("File not found: {}", path);
  const std::uint64_t n = file->content.size();
  // For 10000 bytes the outline is 200 and the raw size 2500, so the savings are 100 - 20000 /
  // 2500 = 92%. Below 4 bytes raw is 0, and the savings are set to 0 rather than dividing by it.
  const std::uint64_t outline = n / 50, raw = n / 4;
  const std::uint64_t savings = raw == 0 ? 0 : 100 - std::min<std::uint64_t>(100, outline * 100 / raw);
  return fmt::format("Estimate for get_file_context(path=\"{}\"):\n  Outline: ~{} tokens\n  Raw file: ~{} tokens\n  Savings: ~{}%",
                     path, outline, raw, savings);
}

}  // namespace

bool is_test_module_name(std::string_view name) {
  if (name == "tests" || name == "Tests") return true;
  // "io_tests" and "FooTests" match; "contests" does not, having neither the underscore nor the
  // capital.
  return name.size() > 5 && (name.ends_with("_tests") || name.ends_with("Tests"));
}

// Works on the rendered text by indentation alone. A module's body is the run of deeper-indented
// lines under its mod line; a blank line, or one indented no deeper, ends it.
std::string render_file_context_body(std::string_view text, bool include_tests,
                                     const std::optional<std::vector<std::string>>& sections) {
  if (include_tests) return std::string(text);
  if (sections) {
    for (const std::string& s : *sections) {
      // Ignores ASCII case, so "Outline" counts too. The length test must come first, because this
      // form of std::equal does not know where its second range ends.
      if (s.size() == 7 && std::equal(s.begin(), s.end(), "outline", [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
          })) {
        return std::string(text);
      }
    }
  }
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Only a CR in front of a newline is dropped: CRLF text is rejoined with plain newlines, while
    // a CR ending an unterminated last line stays.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size();) {
    const std::optional<std::string_view> name = test_module_of(lines[i]);
    if (!name) {
      out.emplace_back(lines[i++]);
      continue;
    }
    const std::size_t indent = leading_spaces(lines[i]);
    std::size_t j = i + 1;
    std::uint64_t fns = 0;
    for (; j < lines.size(); ++j) {
      if (trim_start(lines[j]).empty() || leading_spaces(lines[j]) <= indent) break;
      if (trim_start(lines[j]).starts_with("fn")) ++fns;
    }
    out.emplace_back(lines[i]);
    if (fns > 100) {
      out.push_back(fmt::format("{}  ... test module `{}` collapsed: {} functions not shown (pass include_tests=true to expand)",
                                std::string(indent, ' '), *name, fns));
      // Goes on at the line that ended the body, which may itself open another test module.
      i = j;
    } else {
      // Only the mod line is consumed, so the body is scanned in turn and a test module nested in
      // it can still collapse by itself.
      ++i;
    }
  }
  std::string joined = fmt::format("{}", fmt::join(out, "\n"));
  // The split yields no empty line after a final newline, so the join alone would lose it.
  if (text.ends_with('\n')) joined += '\n';
  return joined;
}

asio::awaitable<std::string> get_file_context(const ToolContext& server, GetFileContextInput input) {
  if (auto answer = co_await forward_to_daemon(server, "get_file_context", input)) co_return *answer;
  if (auto answer = index_state_answer(server)) co_return *answer;
  std::uint64_t bytes = 0, symbols = 0, references = 0;
  {
    // The file pointer is valid only while this version is held, so just the three counts leave
    // the scope. The version is let go before the rendering starts.
    IndexVersion version = load_index_version(server);
    const live_index::IndexedFile* file = version->file(input.path);
    if (input.estimate.value_or(false)) co_return estimate_answer(input.path, file);
    if (file != nullptr) {
      bytes = file->content.size();
      symbols = file->symbols.size();
      references = file->references.size();
    }
  }
  // A request that brings its own sections list is never treated as large, whatever the file's
  // size.
  const bool large = !input.sections && (bytes > kLargeBytes || symbols > kLargeSymbols || references > kLargeReferences);
  const bool include_tests = sections_include_tests(input.sections);
  // A list that only carried the hidden entry asks for every section.
  std::optional<std::vector<std::string>> sections =
      large ? std::vector<std::string>{"outline", "imports"} : strip_include_tests_entry(input.sections);
  std::optional<std::uint64_t> budget = input.max_tokens;
  // A max_tokens given by the caller wins over the large-file default.
  if (!budget && large) budget = kLargeBudget;

  tools::handlers::OutlineQuery query{budget, input.path, sections};
  const SidecarState state = make_sidecar_state(server);
  // The first flag turns off the view's own saved line; one that also counts the header and tip is
  // added below.
  auto rendered = co_await run_blocking(
      server, [&state, &query] { return tools::handlers::render_file_context(state, query, false, true); });
  if (std::holds_alternative<tools::handlers::NotFound>(rendered)) {
    co_return fmt::format("File not found: {}", input.path);
  }
  std::string text = render_file_context_body(std::get<std::string>(rendered), include_tests, sections);
  if (large) {
    const std::string header = fmt::format(
        "Large file summary: outline+imports only ({} symbols, {} references); omitted consumers/references/git; "
        "request sections=[\"consumers\"], sections=[\"references\"], sections=[\"git\"] or higher max_tokens.",
        symbols, references);
    // The summary goes after the first paragraph: "A\n\nB" becomes A, header, B, with blank lines
    // between. Text without a blank line gets the header in front.
    const std::size_t blank = text.find("\n\n");
    text = blank == std::string::npos ? header + "\n\n" + text
                                      : text.substr(0, blank) + "\n\n" + header + "\n\n" + text.substr(blank + 2);
  }
  text += render::render_tip_line({"get_symbol (body)", "find_references (callers/imports)",
                                   "search_text (string/pattern usage)", "get_file_content (exact raw text)"});
  const std::string saved_line = tokens_saved(text.size(), bytes);
  if (server.token_stats) {
    server.token_stats->read_fires.fetch_add(1);
    // The subtraction is unsigned and would wrap for a text longer than the file, so that case
    // adds 0. A file of 8000 bytes answered with 2000 adds 6000 / 4 = 1500 tokens.
    server.token_stats->read_saved_tokens.fetch_add(bytes > text.size() ? (bytes - text.size()) / 4 : 0);
  }
  text += saved_line;
  text = render::truncate_to_token_budget(std::move(text), budget);
  // Comes after the cut, so the inventory is charged for the text that is returned.
  if (server.session_inventory) server.session_inventory->record_file_context_served(input.path, inventory_tokens(text.size()));
  std::vector<std::string> paths{input.path};
  co_await run_blocking(server, [&server, &paths] { record_frecency_hits(server, paths); });
  co_return text;
}

}  // namespace tessarin::tools::read_tools
