/*
 * Renders a symbol's context as text: its body, call lists, type dependencies and a closing tip.
 * The body is reduced first, then the lists are appended, and the dependencies get whatever budget
 * is left, so they are the first to be dropped. Call lists that were cut short estimate how much
 * of the hidden rest is library code from the entries that are shown. A separate lookup scans the
 * index for files that define a name.
 */
#include "tools/render/context_sections.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "tools/render/budget.h"
#include "tools/render/chars.h"
#include "tools/render/verbosity.h"

namespace tessarin::tools::render {
namespace {

// Matched at the start of the name, case included.
constexpr std::array<std::string_view, 19> kFrameworkPrefixes{
    "std::",   "core::",   "alloc::",  "System.", "Microsoft.", "java.",   "javax.", "kotlin.", "android.", "console.",
    "JSON.",   "Math.",    "Object.",  "Array.",  "String.",    "Promise.", "Map.",   "Set.",    "Error."};

// Matched against the whole name: "push" counts, "push_back" does not.
constexpr std::array<std::string_view, 34> kNoiseWords{
    "println", "print", "eprintln", "format",   "vec",     "to_string", "clone",      "unwrap",     "expect",
    "push",    "pop",   "len",      "is_empty", "iter",    "map",       "filter",     "collect",    "into",
    "from",    "default", "new",    "Add",      "Sub",     "Display",   "Debug",      "ToString",   "log",
    "warn",    "error", "info",     "LogWarning", "LogError", "LogInformation", "Console"};

// A guess from the entry alone. An empty path is enough; otherwise the name decides, so a project
// function called "filter" counts as framework too.
bool is_framework_like(const live_index::ContextEntry& e) {
  if (e.path.empty()) return true;
  for (auto p : kFrameworkPrefixes)
    if (starts_with(e.name, p)) return true;
  for (auto w : kNoiseWords)
    if (e.name == w) return true;
  return false;
}

// Projects the framework share of the shown entries onto the hidden ones, rounded: 10 hidden with
// 3 of 4 shown being framework gives 7.5, so 8. Nothing shown gives 0, which avoids dividing by
// zero.
std::uint64_t framework_share_estimate(std::uint64_t more, std::uint64_t framework, std::uint64_t shown) {
  if (shown == 0) return 0;
  double v = std::round(static_cast<double>(more) * (static_cast<double>(framework) / static_cast<double>(shown)));
  // Written as a negation so that a NaN would also end here.
  if (!(v > 0)) return 0;
  // The constant is 2^64. Converting a double that large to a 64-bit integer is undefined, so the
  // result saturates.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::string format_call_list(std::string_view label, const live_index::ContextSection& list) {
  bool grouped = false;
  std::uint64_t framework = 0;
  for (const auto& e : list.entries) {
    // A single repeated entry switches the whole list to the grouped wording, in the header as
    // well as in the omission line.
    if (e.count > 1) grouped = true;
    if (is_framework_like(e)) ++framework;
  }
  std::string out;
  // The unique count is shown only when it is set and really below the total; otherwise the plain
  // header is used.
  if (grouped && list.unique > 0 && list.unique < list.total) {
    out = fmt::format("\n{} ({} total, {} unique):", label, list.total, list.unique);
  } else {
    out = fmt::format("\n{} ({}):", label, list.total);
  }
  for (const auto& e : list.entries) {
    out += "\n  ";
    // The repeat mark is part of the padded text, so the paths line up in a column; the
    // multiplication sign is two bytes but counts as one character. A longer name pushes its path
    // to the right.
    append_padded(out, e.count > 1 ? fmt::format("{} (\xC3\x97{})", e.name, e.count) : e.name, 30);
    out += ' ';
    out += e.path;
    out += ':';
    // Printed as stored, unlike the body and dependency ranges, which add 1.
    append_number(out, e.line);
    if (e.enclosing) {
      out += "  ";
      out += *e.enclosing;
    }
  }
  if (list.omitted > 0) {
    std::string noun = ascii_lowered(label);
    if (grouped) {
      out += fmt::format("\n  ...and {} more unique {}", list.omitted, noun);
    } else {
      std::uint64_t estimate = framework_share_estimate(list.omitted, framework, list.entries.size());
      // Clamped so the unsigned subtraction cannot wrap. With 10 omitted and an estimate of 8 the
      // line ends in "(2 project, ~8 stdlib/framework)"; an estimate of 0 drops the split.
      std::uint64_t project = list.omitted > estimate ? list.omitted - estimate : 0;
      if (estimate == 0) {
        out += fmt::format("\n  ...and {} more {}", list.omitted, noun);
      } else {
        out += fmt::format("\n  ...and {} more {} ({} project, ~{} stdlib/framework)", list.omitted, noun, project,
                           estimate);
      }
    }
  }
  return out;
}

std::string append_implementation_block_tip(const live_index::ContextBundle& bundle) {
  // Tests the total, not the listed entries. The empty result lets the caller append it
  // unconditionally.
  if ((bundle.kind != "enum" && bundle.kind != "struct") || bundle.callers.total != 0 || bundle.impl_blocks.empty())
    return {};
  std::string out = fmt::format(
      "\nTip: This {} has 0 direct callers. Try `get_symbol_context` on one of its impl blocks:", bundle.kind);
  for (const auto& b : bundle.impl_blocks) out += fmt::format("\n- {} ({}:{})", b.name, b.path, b.line);
  out += '\n';
  return out;
}

std::string format_type_dependency(const live_index::TypeDependency& dep) {
  // Depth 0 prints no depth at all.
  std::string depth = dep.depth == 0 ? std::string() : fmt::format(" (depth {})", dep.depth);
  // The line numbers are widened before the 1 is added, so the sum cannot wrap in a narrower type.
  return fmt::format("\n\xE2\x94\x80\xE2\x94\x80 {} [{}, {}:{}-{}{}] \xE2\x94\x80\xE2\x94\x80\n{}", dep.name, dep.kind,
                     dep.path, std::uint64_t{dep.line_start} + 1, std::uint64_t{dep.line_end} + 1, depth, dep.body);
}

std::string format_symbol_context_sections(const live_index::ContextBundle& bundle, std::string_view verbosity,
                                           std::optional<std::uint64_t> budget) {
  RenderedBody body = apply_verbosity(bundle.body, verbosity, budget, 0.4);
  // Only the text is moved out; `body.verbosity` is still read below.
  std::string out = std::move(body.text);
  out += fmt::format("\n[{}, {}:{}-{}, {} bytes]\n", bundle.kind, bundle.path, std::uint64_t{bundle.line_start} + 1,
                     std::uint64_t{bundle.line_end} + 1, bundle.byte_count);
  // Tells the reader that the body was rendered at another level than requested. Nothing is said
  // when the request was met or the body came out full.
  if (body.verbosity != "full" && body.verbosity != verbosity) {
    out += fmt::format("[adaptive verbosity: {} \xE2\x80\x94 body reduced to fit {} token budget]\n", body.verbosity,
                       budget.value_or(0));
  }
  out += format_call_list("Callers", bundle.callers);
  if (bundle.ambiguous_callers > 0) {
    out += fmt::format(
        "\n  ... ({} same-name reference(s) left out as ambiguous \xE2\x80\x94 another definition may explain them; "
        "find_references without path lists them)",
        bundle.ambiguous_callers);
  }
  out += format_call_list("Callees", bundle.callees);
  out += format_call_list("Type usages", bundle.type_usages);

  const auto& deps = bundle.dependencies;
  std::string header = fmt::format("\nDependencies ({}):", deps.size());
  // A budget of 0 means no limit here as everywhere else.
  auto limit = budget_bytes(budget);
  if (!limit) {
    if (!deps.empty()) {
      out += header;
      for (const auto& d : deps) out += format_type_dependency(d);
    }
  } else if (out.size() > *limit) {
    // The sections before the dependencies already exceed the limit, so they are cut and no
    // dependency is listed. The notice is added after the cut and is not counted.
    out.resize(line_boundary_cut_length(out, *limit));
    out += format_truncation_notice(*budget, std::nullopt);
  } else if (!deps.empty()) {
    std::string taken;
    std::size_t count = 0;
    for (const auto& d : deps) {
      std::string block = format_type_dependency(d);
      // The header is counted although it is not yet written. With a limit of 400, 300 bytes so
      // far, a header of 18 and blocks of 50, 60 and 10, the first needs 368 and fits, the second
      // needs 428 and ends the loop.
      std::uint64_t need = out.size() + header.size() + taken.size() + block.size();
      // Stops at the first block that does not fit instead of trying smaller ones later, so what
      // is shown is a prefix of the list and the rest can be given as one count.
      if (need > *limit) break;
      taken += block;
      ++count;
    }
    // No block fitted means no header either, just the notice with the number left out.
    if (count > 0) {
      out += header;
      out += taken;
    }
    if (count < deps.size()) {
      out += format_truncation_notice(*budget,
                                      fmt::format("{} additional type dependencies not shown.", deps.size() - count));
    }
  }
  // Added after the budget work, so neither the cut nor the dependency loop accounts for its
  // length.
  out += append_implementation_block_tip(bundle);
  return out;
}

std::vector<std::string> files_defining_name(const live_index::LiveIndex& index, std::string_view name) {
  std::vector<std::string> out;
  index.files.for_each([&](const std::string& path, const std::shared_ptr<const live_index::IndexedFile>& file) {
    for (const auto& s : file->symbols) {
      if (s.name == name) {
        out.push_back(path);
        // Leaves the callback for this file only; the walk goes on. A file with several symbols of
        // that name is therefore listed once.
        return;
      }
    }
  });
  return out;
}

}  // namespace tessarin::tools::render
