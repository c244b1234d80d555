/*
 * Checks a get_file_content input and turns it into a FileContentRequest carrying the fields of
 * one read kind, or into a refusal text. check_offset_limit_aliases goes first, because validation
 * does not look at `offset` or `limit`. validate_get_file_content_request then takes one of two
 * paths: a given mode is checked against the parameters that conflict with it, while without a
 * mode the kind follows from which parameters are present. Both paths end in the same builders,
 * and file_view_options hands the result on to the renderers. Nothing here keeps state between
 * calls.
 */
#include "tools/read/file_content_request.h"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"

namespace tessarin::tools::read_tools {

namespace {

// Prefix added by invalid(). The mode conflict, missing parameter and unknown mode texts of
// explicit_request go out without it.
constexpr const char* kInvalid = "Invalid get_file_content request: ";

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// Treats an absent value like one that trims to nothing. The explicit modes rely on both meanings;
// the inferred path asks only after it has seen a value, so there it means blank text.
bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }
std::string trimmed(const std::string& s) { return std::string(text::trim(s)); }

std::string invalid(std::string_view rest) { return std::string(kInvalid) + std::string(rest); }

// Shared by mode=lines and the inferred path, so that both refuse this mix in the same words.
const std::string kAroundLineWithRange = invalid(
    "`around_line` cannot be combined with `start_line` or `end_line`. Valid with `around_line`: `context_lines`.");

// The read kinds, each carrying only its own fields.
FileContentRequest range_read(const GetFileContentInput& in) {
  // A request with nothing but a path also ends here, with both bounds empty. `context_lines` is
  // not copied, as it belongs to the reads around a line, match or symbol.
  FileContentRequest r;
  r.path = in.path;
  r.mode = "lines";
  r.start_line = in.start_line;
  r.end_line = in.end_line;
  r.show_line_numbers = in.show_line_numbers.value_or(false);
  r.header = in.header.value_or(false);
  return r;
}
FileContentRequest around_line_read(const GetFileContentInput& in) {
  FileContentRequest r;
  r.path = in.path;
  r.mode = "lines";
  r.around_line = in.around_line;
  r.context_lines = in.context_lines;
  r.show_line_numbers = in.show_line_numbers.value_or(false);
  r.header = in.header.value_or(false);
  return r;
}
FileContentRequest match_read(const GetFileContentInput& in) {
  FileContentRequest r;
  r.path = in.path;
  r.mode = "match";
  // Dereferenced without a test: both callers have already refused an absent or blank
  // `around_match`.
  r.around_match = trimmed(*in.around_match);
  r.match_occurrence = in.match_occurrence;
  r.context_lines = in.context_lines;
  r.show_line_numbers = in.show_line_numbers.value_or(false);
  r.header = in.header.value_or(false);
  return r;
}
FileContentRequest symbol_read(const GetFileContentInput& in) {
  FileContentRequest r;
  r.path = in.path;
  r.mode = "symbol";
  // As in match_read, the callers have ruled out an absent or blank value before this dereference.
  r.around_symbol = trimmed(*in.around_symbol);
  r.symbol_line = in.symbol_line;
  r.context_lines = in.context_lines;
  r.max_lines = in.max_lines;
  r.show_line_numbers = in.show_line_numbers.value_or(false);
  r.header = in.header.value_or(false);
  return r;
}
// Callers have checked that both numbers are present and at least 1. `show_line_numbers` and
// `header` are not carried over, so they keep their false defaults for a chunk.
FileContentRequest chunk_read(const GetFileContentInput& in) {
  FileContentRequest r;
  r.path = in.path;
  r.mode = "chunk";
  r.chunk_index = in.chunk_index;
  r.max_lines = in.max_lines;
  return r;
}

struct Given {
  const char* name;
  bool given;
};

// Joins the names of the given parameters in the order of the list. An empty result means that
// none was given, which the callers use as their test for no conflict.
std::string given_names(std::initializer_list<Given> params) {
  std::vector<std::string_view> names;
  for (const Given& p : params)
    if (p.given) names.emplace_back(p.name);
  return fmt::format("{}", fmt::join(names, ", "));
}

// `conflicting` names just the offending parameters, while the Received part lists what
// present_parameter_names finds. With mode=lines, around_symbol and start_line the text reads:
// mode=lines conflicts with around_symbol. Use mode=symbol. Received: start_line, around_symbol.
std::string conflict(std::string_view mode, const std::string& conflicting, std::optional<std::string_view> use,
                     const GetFileContentInput& in) {
  if (!use) return fmt::format("mode={} conflicts with {}. Received: {}", mode, conflicting, present_parameter_names(in));
  return fmt::format("mode={} conflicts with {}. Use mode={}. Received: {}", mode, conflicting, *use,
                     present_parameter_names(in));
}

// The mode text must match exactly, case included. A parameter that the mode neither uses nor
// lists as a conflict is dropped by the builder, not refused: `max_lines` with mode=lines has no
// effect here, while the inferred path refuses it without `chunk_index` or `around_symbol`.
std::variant<FileContentRequest, std::string> explicit_request(const GetFileContentInput& in, const std::string& mode) {
  // These flags only choose which mode a conflict message suggests. A lone `match_occurrence`
  // counts as a match request, so the suggestion fits it too.
  const bool sym = in.around_symbol.has_value(), match = in.around_match.has_value() || in.match_occurrence.has_value();
  const bool lines = in.start_line || in.end_line || in.around_line;
  FileContentRequest r;
  if (mode == "lines") {
    const std::string c = given_names({{"around_symbol", in.around_symbol.has_value()},
                                       {"around_match", in.around_match.has_value()},
                                       {"match_occurrence", in.match_occurrence.has_value()},
                                       {"chunk_index", in.chunk_index.has_value()}});
    // The last choice needs no test of its own: once symbol and match are ruled out, `chunk_index`
    // is the one conflict left in the list.
    if (!c.empty()) return conflict(mode, c, sym ? "symbol" : match ? "match" : "chunk", in);
    if (in.around_line && (in.start_line || in.end_line)) return kAroundLineWithRange;
    r = in.around_line ? around_line_read(in) : range_read(in);
  } else if (mode == "match") {
    // The required parameter is tested before the conflicts, so mode=match with just `start_line`
    // is told what it lacks, not what clashes.
    if (blank(in.around_match)) return std::string("mode=match requires around_match");
    // An empty optional never equals 0, so this refuses a given 0 and lets an absent occurrence
    // through.
    if (in.match_occurrence == 0u) return invalid("`match_occurrence` must be 1 or greater.");
    const std::string c = given_names({{"start_line", in.start_line.has_value()},
                                       {"end_line", in.end_line.has_value()},
                                       {"around_line", in.around_line.has_value()},
                                       {"around_symbol", in.around_symbol.has_value()},
                                       {"chunk_index", in.chunk_index.has_value()}});
    if (!c.empty()) return conflict(mode, c, sym ? "symbol" : lines ? "lines" : "chunk", in);
    r = match_read(in);
  } else if (mode == "symbol") {
    if (blank(in.around_symbol)) return std::string("mode=symbol requires around_symbol");
    const std::string c = given_names({{"start_line", in.start_line.has_value()},
                                       {"end_line", in.end_line.has_value()},
                                       {"around_line", in.around_line.has_value()},
                                       {"around_match", in.around_match.has_value()},
                                       {"match_occurrence", in.match_occurrence.has_value()},
                                       {"chunk_index", in.chunk_index.has_value()}});
    // No other mode is suggested here; the message only names the conflicting parameters.
    if (!c.empty()) return conflict(mode, c, std::nullopt, in);
    r = symbol_read(in);
  } else if (mode == "chunk") {
    // Presence has to be settled for both numbers before the zero tests below dereference them.
    if (!in.chunk_index) return std::string("mode=chunk requires chunk_index");
    if (!in.max_lines) return std::string("mode=chunk requires max_lines");
    if (*in.chunk_index == 0) return invalid("`chunk_index` must be 1 or greater.");
    if (*in.max_lines == 0) return invalid("`max_lines` must be 1 or greater.");
    const std::string c = given_names({{"around_symbol", in.around_symbol.has_value()},
                                       {"around_match", in.around_match.has_value()},
                                       {"match_occurrence", in.match_occurrence.has_value()},
                                       {"around_line", in.around_line.has_value()},
                                       {"start_line", in.start_line.has_value()},
                                       {"end_line", in.end_line.has_value()}});
    if (!c.empty()) return conflict(mode, c, sym ? "symbol" : match ? "match" : "lines", in);
    r = chunk_read(in);
  } else if (mode == "search") {
    return std::string("mode 'search' is not yet implemented");
  } else {
    return fmt::format("Unknown mode '{}'. Valid modes: lines, symbol, match, chunk.", mode);
  }
  // The builders leave this flag false, so it tells a caller's own mode from an inferred one. It
  // also takes part in the comparison of two requests.
  r.explicit_mode = true;
  r.mode = mode;
  return r;
}

// The order of the blocks is the precedence: symbol, chunk, match, around line, then plain range.
// Each block returns, so a later one need not test for the parameters of an earlier one.
std::variant<FileContentRequest, std::string> inferred_request(const GetFileContentInput& in) {
  if (in.symbol_line && !in.around_symbol) return invalid("`symbol_line` requires `around_symbol`.");
  // Tying the occurrence to `around_match` up front lets the conflict tests below leave it out:
  // wherever it is given, `around_match` is given too.
  if (in.match_occurrence) {
    if (!in.around_match) return invalid("`match_occurrence` requires `around_match`.");
    if (*in.match_occurrence == 0) return invalid("`match_occurrence` must be 1 or greater.");
  }
  if (in.around_symbol) {
    if (blank(in.around_symbol)) return invalid("`around_symbol` must not be empty.");
    if (in.start_line || in.end_line || in.chunk_index || in.around_line || in.around_match) {
      return invalid(
          "`around_symbol` cannot be combined with `start_line`, `end_line`, `around_line`, `around_match`, or "
          "`chunk_index`. Valid with `around_symbol`: `symbol_line`, `context_lines`, `max_lines`.");
    }
    return symbol_read(in);
  }
  // Must stay below the symbol block, since a symbol read accepts `max_lines` without
  // `chunk_index`. Moved above it, this test would refuse such requests.
  if (in.max_lines && !in.chunk_index) return invalid("`max_lines` requires `chunk_index`.");
  if (in.chunk_index) {
    if (!in.max_lines) return invalid("`chunk_index` requires `max_lines`.");
    if (*in.chunk_index == 0) return invalid("`chunk_index` must be 1 or greater.");
    if (*in.max_lines == 0) return invalid("`max_lines` must be 1 or greater.");
    if (in.start_line || in.end_line || in.around_line || in.around_match) {
      return invalid(
          "chunked reads (`chunk_index` + `max_lines`) cannot be combined with `start_line`, `end_line`, "
          "`around_line`, or `around_match`.");
    }
    return chunk_read(in);
  }
  if (in.around_match) {
    if (blank(in.around_match)) return invalid("`around_match` must not be empty.");
    if (in.start_line || in.end_line || in.around_line) {
      return invalid(
          "`around_match` cannot be combined with `start_line`, `end_line`, or `around_line`. Valid with "
          "`around_match`: `context_lines`.");
    }
    return match_read(in);
  }
  if (in.around_line) {
    if (in.start_line || in.end_line) return kAroundLineWithRange;
    return around_line_read(in);
  }
  return range_read(in);
}

}  // namespace

std::optional<std::string> check_offset_limit_aliases(GetFileContentInput& in) {
  if (!in.offset && !in.limit) return std::nullopt;
  // The names carry their backticks because they go straight into the refusal text. Giving `mode`
  // counts as a native parameter as well.
  const std::string natives = given_names({{"`start_line`", in.start_line.has_value()},
                                           {"`end_line`", in.end_line.has_value()},
                                           {"`around_line`", in.around_line.has_value()},
                                           {"`around_match`", in.around_match.has_value()},
                                           {"`around_symbol`", in.around_symbol.has_value()},
                                           {"`chunk_index`", in.chunk_index.has_value()},
                                           {"`mode`", in.mode.has_value()}});
  if (!natives.empty()) {
    return invalid(fmt::format("`offset`/`limit` aliases cannot be combined with {}. Use native params instead.", natives));
  }
  // The last refusal comes before the first write, which is what leaves the input untouched on
  // failure.
  if (in.limit == 0u) return invalid("`limit` must be 1 or greater.");
  const std::uint32_t offset = in.offset.value_or(0);
  // `offset` counts the lines to skip, and start_line counts from 1. Offset 10 with limit 5
  // becomes start_line 11 and end_line 15; a limit of 5 alone gives 1 to 5, and an offset alone
  // leaves the end open.
  in.start_line = saturating_add(offset, 1);
  if (in.limit) in.end_line = saturating_add(offset, *in.limit);
  // Clearing the aliases makes a second call a no-op. Left in place, they would be refused beside
  // the start_line just written.
  in.offset.reset();
  in.limit.reset();
  return std::nullopt;
}

std::variant<FileContentRequest, std::string> validate_get_file_content_request(const GetFileContentInput& input) {
  // A given mode is never overridden by what the other parameters suggest; a mismatch is refused
  // instead.
  if (input.mode) return explicit_request(input, *input.mode);
  return inferred_request(input);
}

std::string present_parameter_names(const GetFileContentInput& in) {
  // This order is the order seen in messages. `path`, `mode`, `offset` and `limit` are left out.
  return given_names({{"start_line", in.start_line.has_value()},
                      {"end_line", in.end_line.has_value()},
                      {"around_line", in.around_line.has_value()},
                      {"around_match", in.around_match.has_value()},
                      {"match_occurrence", in.match_occurrence.has_value()},
                      {"around_symbol", in.around_symbol.has_value()},
                      {"symbol_line", in.symbol_line.has_value()},
                      {"chunk_index", in.chunk_index.has_value()},
                      {"max_lines", in.max_lines.has_value()},
                      {"context_lines", in.context_lines.has_value()},
                      {"show_line_numbers", in.show_line_numbers.has_value()},
                      {"header", in.header.has_value()}});
}

render::FileViewOptions file_view_options(const FileContentRequest& r) {
  // Copied field by field, so a new read parameter has to be added here as well to reach the
  // renderers. `path`, `mode` and `explicit_mode` stay behind.
  render::FileViewOptions o;
  o.start_line = r.start_line;
  o.end_line = r.end_line;
  o.around_line = r.around_line;
  o.around_match = r.around_match;
  o.match_occurrence = r.match_occurrence;
  o.around_symbol = r.around_symbol;
  o.symbol_line = r.symbol_line;
  o.context_lines = r.context_lines;
  o.chunk_index = r.chunk_index;
  o.max_lines = r.max_lines;
  o.show_line_numbers = r.show_line_numbers;
  o.header = r.header;
  return o;
}

}  // namespace tessarin::tools::read_tools
