/*
 * Renders the parse, hook savings and token sections of the full health report from an index
 * status view and a set of counters. Each renderer returns an empty string when it has nothing to
 * show and otherwise starts with a line break, so a caller can append the result without testing
 * it. The token renderer opens with the hook savings block, then adds call counts and per-tool
 * efficiency. Lists are cut to a fixed length, while headings and totals still cover everything
 * counted.
 */
#include "tools/render/health_sections.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "analytics/token_stats.h"
#include "live_index/version/shared_index.h"
#include "tools/render/health_lines.h"

namespace tessarin::tools::render {

namespace li = live_index;

namespace {

// Caps the path lists, the failed files and the per-tool breakdown alike. The quarantine registry
// has its own limit, applied where its summary is built.
constexpr std::size_t kListLimit = 10;

// One numbered path list with its "more" line; a header count below the
// lines shown never makes a negative "more".
void append_path_list(std::string& out, std::string_view header, std::uint64_t count,
                      const std::vector<std::string>& paths, std::string_view note, std::string_view more_noun) {
  out += fmt::format("\n{} ({}):\n", header, count);
  // The remainder is taken from `count`, not from the number of paths: a count of 14 with 12 paths
  // prints 10 lines and "4 more".
  const std::size_t shown = std::min(paths.size(), kListLimit);
  for (std::size_t i = 0; i < shown; ++i) {
    if (note.empty()) {
      out += fmt::format("  {}. {}\n", i + 1, paths[i]);
    } else {
      out += fmt::format("  {}. {} [{}]\n", i + 1, paths[i], note);
    }
  }
  if (count > shown) out += fmt::format("  ... and {} more {}\n", count - shown, more_noun);
}

}  // namespace

// The order runs from summary to detail: the empty index warning, counts, one advice text, the
// quarantine registry, then the path lists. A file can therefore show up both in the registry and
// in its own list.
std::string render_parse_sections(const li::IndexStatusView& view) {
  std::string out;
  const std::uint64_t u = view.unexpected_partial_count;
  const std::uint64_t v = view.expected_vendor_partial_count;
  const std::uint64_t f = view.failed_count;
  // Both conditions are needed: a reason left beside a non-zero file count prints no warning.
  if (view.empty_reason && view.file_count == 0) {
    out += fmt::format(
        "\n\n\u26a0 Empty index \u2014 {}\n  Recovery: call index_folder(path=\"<your-project-root>\") or restart "
        "tessarin with <path> as its working directory",
        *view.empty_reason);
  }
  if (view.partial_count > 0) out += fmt::format("\nPartial parse summary: {} unexpected, {} expected vendor", u, v);
  // Only the most serious case gets its advice text: with 1 failed and 5 unexpected partial files,
  // just the failed-file text appears. The lists further down still cover every kind.
  if (f > 0) {
    out +=
        "\nParse resilience: failed files are excluded from symbol-level answers until they re-index cleanly. Inspect "
        "the failed-file list below, use raw reads or validate_file_syntax for those paths, then re-run index_folder "
        "after fixing the source file.";
  } else if (u > 0) {
    out +=
        "\nParse resilience: partial files kept best-effort symbols; unexpected repo-owned partials remain visible "
        "below and may indicate missing symbols.";
  } else if (v > 0) {
    out +=
        "\nParse resilience: expected vendor partial files kept best-effort symbols; they are labeled as vendor parser "
        "noise below.";
  }
  const ParseQuarantineSummary q = build_parse_quarantine_summary(view);
  if (q.total > 0) {
    out += fmt::format(
        "\nParse/span quarantine registry: total={} unexpected_partial={} expected_vendor_partial={} failed={} "
        "showing={} omitted={}",
        q.total, q.unexpected_partial, q.expected_vendor_partial, q.failed, q.showing(), q.omitted());
    for (std::size_t i = 0; i < q.entries.size(); ++i) {
      const QuarantineEntry& e = q.entries[i];
      out += fmt::format("\n  {}. {} [{}] - {}", i + 1, e.path, quarantine_kind(e.category), e.detail);
    }
  }
  if (u > 0)
    append_path_list(out, "Unexpected repo-owned partial parse files", u, view.unexpected_partial_paths, {},
                     "unexpected partial files");
  if (v > 0)
    append_path_list(out, "Expected vendor partial parse noise", v, view.expected_vendor_partial_paths,
                     kVendorPartialDetail, "expected vendor partial files");
  // The view keeps at most ten failed files, so the count heads the list
  // when it is the larger.
  if (f > 0 || !view.failed_files.empty()) {
    // With 14 failures and 10 kept files the heading says 14 and the last line "4 more". With a
    // zero counter and 2 kept files it says 2. Since `count` is at least the list's size, the
    // subtraction below cannot wrap.
    const std::uint64_t count = std::max<std::uint64_t>(f, view.failed_files.size());
    out += fmt::format("\nFailed files ({}):\n", count);
    const std::size_t shown = std::min(view.failed_files.size(), kListLimit);
    for (std::size_t i = 0; i < shown; ++i)
      out += fmt::format("  {}. {} \u2014 {}\n", i + 1, view.failed_files[i].first, view.failed_files[i].second);
    if (count > shown) out += fmt::format("  ... and {} more failed files\n", count - shown);
  }
  return out;
}

// Each counter is read once into a local, so the total adds the same figures the lines print even
// if hooks fire meanwhile. Writes have a fire count but no savings figure, so they are left out of
// the total. With no fires at all the heading is dropped too.
std::string render_hook_savings(const analytics::TokenStats& stats, std::string_view scope) {
  std::string out;
  const std::uint64_t rf = stats.read_fires.load(), rs = stats.read_saved_tokens.load();
  const std::uint64_t ef = stats.edit_fires.load(), es = stats.edit_saved_tokens.load();
  const std::uint64_t wf = stats.write_fires.load();
  const std::uint64_t gf = stats.grep_fires.load(), gs = stats.grep_saved_tokens.load();
  if (rf > 0 || ef > 0 || wf > 0 || gf > 0) {
    out += fmt::format("\n\u2500\u2500 Token Savings ({}) \u2500\u2500", scope);
    if (rf > 0) out += fmt::format("\nRead:  {} fires, ~{} tokens saved", rf, rs);
    if (ef > 0) out += fmt::format("\nEdit:  {} fires, ~{} tokens saved", ef, es);
    if (wf > 0) out += fmt::format("\nWrite: {} fires", wf);
    if (gf > 0) out += fmt::format("\nGrep:  {} fires, ~{} tokens saved", gf, gs);
    out += fmt::format("\nTotal: ~{} tokens saved", rs + es + gs);
  }
  return out;
}

std::string render_token_sections(const analytics::TokenStats& stats) {
  std::string out = render_hook_savings(stats, "this session");

  const auto calls = collect_tool_call_counts(stats);
  if (!calls.empty()) {
    // The longest name sets the column width, passed to the format as a nested argument, so the
    // counts line up.
    std::size_t width = 0;
    for (const auto& [name, _] : calls) width = std::max(width, name.size());
    out += "\n\u2500\u2500 Tool Call Counts (this session) \u2500\u2500";
    for (const auto& [name, count] : calls) out += fmt::format("\n{:<{}}  {}", name, width, count);
  }

  std::vector<std::pair<std::string, analytics::TokenSavings>> savings;
  {
    // The lock covers only the copy, because the container must not change while it is walked.
    // Sorting and formatting work on the copy, so threads recording savings are not held up by
    // them.
    std::lock_guard lock(stats.savings_by_tool_mu);
    savings.assign(stats.savings_by_tool.begin(), stats.savings_by_tool.end());
  }
  // The hook and call count sections already built are still returned.
  if (savings.empty()) return out;
  // Largest saving first, with ties broken by name so the order does not depend on the
  // container's.
  std::stable_sort(savings.begin(), savings.end(), [](const auto& a, const auto& b) {
    if (a.second.saved != b.second.saved) return a.second.saved > b.second.saved;
    return a.first < b.first;
  });
  // The totals and the column width cover every tool, including those past the ten that get a
  // line.
  std::uint64_t served_total = 0, saved_total = 0;
  std::size_t width = 0;
  for (const auto& [name, s] : savings) {
    served_total += s.served;
    saved_total += s.saved;
    width = std::max(width, name.size());
  }
  // Served plus saved is what would have been sent without savings. With 200 served and 600 saved
  // it is 800, which gives 4.0x and a 75% reduction.
  const std::uint64_t naive = served_total + saved_total;
  // Nothing served would divide by zero, so the ratio reads 1.0 then.
  const double efficiency =
      served_total == 0 ? 1.0 : static_cast<double>(naive) / static_cast<double>(served_total);
  // The cast drops the fraction: 2 saved out of 3 reads as 66%, not 67%.
  const std::uint64_t reduction =
      naive == 0 ? 0
                 : static_cast<std::uint64_t>(static_cast<double>(saved_total) / static_cast<double>(naive) * 100.0);
  out += fmt::format(
      "\n\u2500\u2500 Session Efficiency \u2500\u2500\nTokens served: {}\nNaive equivalent: {}\nEfficiency: {:.1f}x ({}% "
      "reduction)\n\n\u2500\u2500 Per-Tool Breakdown \u2500\u2500",
      served_total, naive, efficiency, reduction);
  for (std::size_t i = 0; i < savings.size() && i < kListLimit; ++i) {
    const auto& [name, s] = savings[i];
    // A tool with nothing served shows a dash, not the 1.0 used for the session. With 50 served
    // and 100 saved the ratio is 3.0x.
    const std::string ratio =
        s.served == 0 ? std::string("-")
                      : fmt::format("{:.1f}x", static_cast<double>(s.served + s.saved) / static_cast<double>(s.served));
    out += fmt::format("\n  {:<{}}  {} served, {} saved ({})", name, width, s.served, s.saved, ratio);
  }
  return out;
}

}  // namespace tessarin::tools::render
