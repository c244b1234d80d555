/*
 * Cuts a symbol's source text down to a signature, a signature with its first doc line, or a
 * one-line summary, working on lines and string prefixes instead of a parsed tree. The budgeted
 * entry point measures the full text first, then builds shorter forms in turn until one fits. The
 * summary leans on the other two: it wants a doc line, then a phrase built from the declared name,
 * then the bare signature. Nothing is kept between calls, so each form is computed afresh from the
 * same text.
 */
#include "tools/render/verbosity.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "common/text.h"
#include "tools/render/budget.h"
#include "tools/render/chars.h"
#include "tools/render/declaration_names.h"

namespace tessarin::tools::render {
namespace {

// The scan in summary_of takes the first entry that matches, so a prefix that itself begins with
// another entry's prefix has to stand before it. Keys must be lower case, because they are
// compared with a lowered name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 56> kNameStubPrefixes{{
    {"test_", "Test: "},          {"get_", "Returns the "},     {"set_", "Sets the "},
    {"is_", "Checks whether "},   {"has_", "Checks whether it has "},
    {"should_", "Checks whether it should "},                   {"can_", "Checks whether it can "},
    {"with_", "Creates a copy with "},                          {"from_", "Constructs from "},
    {"into_", "Converts into "},  {"try_", "Attempts to "},     {"parse_", "Parses "},
    {"render_", "Renders "},      {"format_", "Formats "},      {"validate_", "Validates "},
    {"build_", "Builds "},        {"create_", "Creates "},      {"make_", "Creates "},
    {"load_", "Loads "},          {"save_", "Saves "},          {"read_", "Reads "},
    {"write_", "Writes "},        {"find_", "Finds "},          {"search_", "Searches for "},
    {"collect_", "Collects "},    {"compute_", "Computes "},    {"calculate_", "Calculates "},
    {"update_", "Updates "},      {"delete_", "Deletes "},      {"remove_", "Removes "},
    {"add_", "Adds "},            {"insert_", "Inserts "},      {"handle_", "Handles "},
    {"process_", "Processes "},   {"run_", "Runs "},            {"execute_", "Executes "},
    {"start_", "Starts "},        {"stop_", "Stops "},          {"init_", "Initializes "},
    {"setup_", "Sets up "},       {"cleanup_", "Cleans up "},   {"resolve_", "Resolves "},
    {"normalize_", "Normalizes "}, {"convert_", "Converts "},   {"transform_", "Transforms "},
    {"apply_", "Applies "},       {"check_", "Checks "},        {"ensure_", "Ensures "},
    {"spawn_", "Spawns "},        {"emit_", "Emits "},          {"dispatch_", "Dispatches "},
    {"register_", "Registers "},  {"detect_", "Detects "},      {"extract_", "Extracts "},
    {"capture_", "Captures "},    {"record_", "Records "},
}};

// Lines ended at "\n", one trailing "\r" dropped.
std::vector<std::string_view> body_lines(std::string_view text) {
  // The result holds views, not copies, so the text passed in must outlive it.
  std::vector<std::string_view> out;
  for (std::string_view l : split_lines(text)) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void strip_suffix_repeatedly(std::string_view& s, std::string_view suffix) {
  while (ends_with(s, suffix)) s.remove_suffix(suffix.size());
}
void strip_prefix_repeatedly(std::string_view& s, std::string_view prefix) {
  while (starts_with(s, prefix)) s.remove_prefix(prefix.size());
}

// Upper-cases the first character, which may be several bytes long, and leaves the rest alone.
// Empty input gives an empty string.
std::string upper_first(std::string_view s) {
  if (s.empty()) return {};
  std::size_t n = char_length_at(s, 0);
  std::string head(s.substr(0, n));
  // A broken first character would be replaced during the UTF-16 round trip, so such text is
  // returned unchanged.
  if (!text::is_valid_utf8(head)) return std::string(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(head);
  // The root locale keeps the result the same on every host; under Turkish rules "i" would become
  // a dotted capital.
  u.toUpper(icu::Locale::getRoot());
  // The head is rebuilt in a new string because upper-casing can change its length: "ß" becomes
  // "SS".
  std::string out;
  u.toUTF8String(out);
  out.append(s.substr(n));
  return out;
}

std::string summary_of(std::string_view text) {
  // The size test comes first and makes reading the first character valid. Doc lines of five bytes
  // or fewer, or ones that open with markup or a tag, fall through to the name-based wording.
  if (auto doc = first_doc_line(text); doc && doc->size() > 5 && (*doc)[0] != '<' && (*doc)[0] != '@') return *doc;
  std::string sig = extract_signature(text);
  auto name = extract_declared_name(text::trim(sig));
  if (!name || name->empty()) return sig;
  std::string lower = ascii_lowered(*name);
  for (const auto& [prefix, start] : kNameStubPrefixes) {
    if (!starts_with(lower, prefix)) continue;
    // The prefix was matched on the lowered copy but the rest is cut from the original name, so
    // its case survives: "get_user_name" leaves "user_name" and ends as "Returns the User name".
    std::string rest = name->substr(prefix.size());
    for (auto& c : rest)
      if (c == '_') c = ' ';
    return std::string(start) + upper_first(rest);
  }
  auto has = [&](std::string_view w) { return sig.find(w) != std::string::npos; };
  // These names are common for ordinary functions too, so the signature must also show an impl,
  // Self or a return arrow before they count as constructors.
  if ((lower == "new" || lower == "default") && (has("impl") || has("Self") || has("->"))) return "Constructor";
  if (lower == "drop") return "Destructor / cleanup on drop";
  if (lower == "fmt" && has("Formatter")) return "Display/Debug formatting implementation";
  if (has("struct ") || has("class ")) return "Data type: " + *name;
  if (has("enum ")) return "Enumeration: " + *name;
  if (has("trait ") || has("interface ")) return "Interface/trait: " + *name;
  if (has("impl ")) return "Implementation block for " + *name;
  return sig;
}

// Names the level that render_at_verbosity really used: an unknown value renders the full text
// there, so it is labelled "full" here. The view may point into the argument, so callers copy it
// before that goes away.
std::string_view label_of(std::string_view verbosity) {
  if (verbosity == "compact" || verbosity == "signature" || verbosity == "summary") return verbosity;
  return "full";
}

}  // namespace

// Joins the trimmed lines of a declaration with single spaces until one ends in "{", ";" or
// "where", or ten are taken. For example "fn a(", "x: i32,", ") -> i32 {" becomes "fn a( x: i32, )
// -> i32".
std::string extract_signature(std::string_view text) {
  auto lines = body_lines(text);
  std::vector<std::string_view> pieces;
  for (std::string_view raw : lines) {
    std::string_view t = text::trim(raw);
    // Comment, attribute and blank lines are skipped only ahead of the declaration; once a piece
    // is held, such lines are joined in and count towards the ten.
    if (pieces.empty() && (t.empty() || starts_with(t, "//") || starts_with(t, "/*") || starts_with(t, "#") ||
                           starts_with(t, "*")))
      continue;
    pieces.push_back(t);
    if (!t.empty() && (ends_with(t, "{") || ends_with(t, ";") || (t.size() >= 5 && ends_with(t, "where")))) break;
    if (pieces.size() == 10) break;
  }
  // Text made up of skipped lines alone still yields something to show: its first line, untrimmed.
  if (pieces.empty()) return lines.empty() ? std::string() : std::string(lines.front());
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += pieces[i];
  }
  std::string_view v = joined;
  strip_suffix_repeatedly(v, " {");
  strip_suffix_repeatedly(v, "{");
  strip_suffix_repeatedly(v, ";");
  return std::string(text::trim(v));
}

// Scans from the top and gives up at the first line that is neither blank, comment, "#" line nor
// docstring, so documentation below the declaration line is not found.
std::optional<std::string> first_doc_line(std::string_view text) {
  for (std::string_view raw : body_lines(text)) {
    std::string_view t = text::trim(raw);
    if (t.empty()) continue;
    // Must precede the "///" test, which would otherwise return the XML tag as the documentation.
    if (starts_with(t, "/// <summary>") || starts_with(t, "/// <remarks>")) continue;
    if (starts_with(t, "///") || starts_with(t, "//!")) {
      std::string_view rest = text::trim(t.substr(3));
      if (!rest.empty()) return std::string(rest);
      continue;
    }
    if (starts_with(t, "/**")) {
      std::string_view rest = t.substr(3);
      strip_suffix_repeatedly(rest, "*/");
      rest = text::trim(rest);
      if (!rest.empty()) return std::string(rest);
      continue;
    }
    if (starts_with(t, "\"\"\"") || starts_with(t, "'''")) {
      std::string_view rest = t;
      strip_prefix_repeatedly(rest, "\"\"\"");
      strip_prefix_repeatedly(rest, "'''");
      strip_suffix_repeatedly(rest, "\"\"\"");
      strip_suffix_repeatedly(rest, "'''");
      rest = text::trim(rest);
      if (rest.empty()) return std::nullopt;
      return std::string(rest);
    }
    if (starts_with(t, "//") || starts_with(t, "/*") || starts_with(t, "*") || starts_with(t, "#")) continue;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string render_at_verbosity(std::string_view text, std::string_view verbosity) {
  if (verbosity == "signature") return extract_signature(text);
  if (verbosity == "compact") {
    std::string sig = extract_signature(text);
    if (auto doc = first_doc_line(text)) sig += "\n  // " + *doc;
    return sig;
  }
  if (verbosity == "summary") return summary_of(text);
  return std::string(text);
}

// The budget applies only to a request for "full"; with no budget, a zero budget or another level,
// the text is rendered as asked.
RenderedBody apply_verbosity(std::string_view text, std::string_view verbosity, std::optional<std::uint64_t> budget,
                             double budget_factor) {
  if (verbosity == "full" && budget && *budget > 0) {
    // A token is counted as four bytes. A budget of 1000 with a factor of 0.5 gives 500 tokens, so
    // text over 2000 bytes is shortened.
    double limit = static_cast<double>(*budget) * budget_factor;
    std::uint64_t tokens = 0;
    // The constant is 2^64. Converting a double that large to a 64-bit integer is undefined, so
    // the value is capped before the cast.
    if (limit >= 18446744073709551616.0) {
      tokens = UINT64_MAX;
    } else if (limit > 0) {  // NaN and negatives give 0
      tokens = static_cast<std::uint64_t>(limit);
    }
    if (tokens < kNoLimitTokens && text.size() > tokens * 4) {
      std::uint64_t bytes = tokens * 4;
      std::string compact = render_at_verbosity(text, "compact");
      if (compact.size() <= bytes) return {std::move(compact), "compact"};
      std::string sig = render_at_verbosity(text, "signature");
      if (sig.size() <= bytes) return {std::move(sig), "signature"};
      // The summary is the last resort and is returned without a size check, so it may still
      // exceed the limit.
      return {render_at_verbosity(text, "summary"), "summary"};
    }
    return {std::string(text), "full"};
  }
  return {render_at_verbosity(text, verbosity), std::string(label_of(verbosity))};
}

}  // namespace tessarin::tools::render
