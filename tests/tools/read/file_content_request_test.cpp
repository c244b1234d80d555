/*
 * Checks how the JSON arguments of get_file_content become a request, or a refusal with an exact
 * text. The arguments pass through three steps in a fixed order: reading into the input record,
 * turning offset and limit into line numbers, and validation, which settles the mode. judge runs
 * all three and gives back one string, either the refusal or describe's summary of the request, so
 * that a table row is just arguments and expected text. The last two tests look at the alias step
 * and the reader by themselves.
 */
#include "tools/read/file_content_request.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tools/core/tool_catalogue.h"

namespace tessarin::tools::read_tools {
namespace {

// The arguments must be well-formed JSON, since parse throws otherwise. Wrong field names or types
// do not throw here; they come back as the error side of the result.
record::json::ReadResult<GetFileContentInput> read_input(const std::string& args) {
  const nlohmann::json j = nlohmann::json::parse(args);
  return record::input::read_record_json<GetFileContentInput>(&j);
}

// The request's mode and the fields it carries, e.g. "lines start_line=11 end_line=15".
std::string describe(const FileContentRequest& r) {
  // A request without a mode would show as a question mark and fail its row, where reading the
  // empty optional could end the test run.
  std::string out = r.mode.value_or("?");
  // Tells a mode named by the caller from one worked out from the other fields: a null mode with
  // start_line 2 gives plain lines, while mode lines gives lines explicit.
  if (r.explicit_mode) out += " explicit";
  // A number is printed when it is present, even if it is 0. Options that validation drops leave
  // no trace, so a row also proves what was ignored: chunk mode with context_lines 3 prints just
  // chunk_index and max_lines.
  auto num = [&](const char* n, const std::optional<std::uint32_t>& v) {
    if (v) out += fmt::format(" {}={}", n, *v);
  };
  // The quotes make stray blanks visible, which is how the rows show that the text ' x ' reaches
  // the request as 'x'.
  auto str = [&](const char* n, const std::optional<std::string>& v) {
    if (v) out += fmt::format(" {}='{}'", n, *v);
  };
  num("start_line", r.start_line);
  num("end_line", r.end_line);
  num("around_line", r.around_line);
  str("around_match", r.around_match);
  num("match_occurrence", r.match_occurrence);
  str("around_symbol", r.around_symbol);
  num("symbol_line", r.symbol_line);
  num("context_lines", r.context_lines);
  num("chunk_index", r.chunk_index);
  num("max_lines", r.max_lines);
  if (r.show_line_numbers) out += " numbers";
  if (r.header) out += " header";
  return out;
}

// Aliases, then validation, as the body runs them.
std::string judge(const std::string& args) {
  // The prefix keeps a reader failure apart from a refusal, so a mistyped row cannot pass as a
  // validation result.
  auto in = read_input(args);
  if (!in) return "read error: " + in.error().full();
  if (auto refusal = check_offset_limit_aliases(*in)) return *refusal;
  auto v = validate_get_file_content_request(*in);
  // The string alternative holds a refusal and the other one the finished request, so the final
  // get is reached when validation accepted the input.
  if (auto* refusal = std::get_if<std::string>(&v)) return *refusal;
  return describe(std::get<FileContentRequest>(v));
}

// A named mode and an inferred one follow different rules. With mode lines a stray max_lines or
// symbol_line is dropped, while without a mode the same field is refused because its partner is
// missing. Presence counts and not content: an empty around_match still conflicts with mode
// symbol. The order of checks shows too, as chunk_index 0 with max_lines 0 reports chunk_index,
// and chunk_index 0 alone under mode chunk reports the missing max_lines.
TEST(FileContentValidation, Table) {
  // Not all refusals carry this prefix: those about the mode's name, its conflicts or its missing
  // fields stand without it, so the rows add it where it belongs.
  const std::string inv = "Invalid get_file_content request: ";
  const std::pair<const char*, std::string> rows[] = {
      {R"({"path":"a"})", "lines"},
      {R"({"path":"a","offset":0})", "lines start_line=1"},
      {R"({"path":"a","limit":5})", "lines start_line=1 end_line=5"},
      {R"({"path":"a","offset":10,"limit":5})", "lines start_line=11 end_line=15"},
      {R"({"path":"a","offset":4294967295,"limit":10})", "lines start_line=4294967295 end_line=4294967295"},
      {R"({"path":"a","offset":1,"mode":"lines"})",
       inv + "`offset`/`limit` aliases cannot be combined with `mode`. Use native params instead."},
      {R"({"path":"a","offset":1,"around_match":"","start_line":2})",
       inv + "`offset`/`limit` aliases cannot be combined with `start_line`, `around_match`. Use native params instead."},
      {R"({"path":"a","limit":"0"})", inv + "`limit` must be 1 or greater."},
      {R"({"path":"a","limit":""})", "lines"},
      {R"({"path":"a","offset":3,"max_lines":10})", inv + "`max_lines` requires `chunk_index`."},
      {R"({"path":"a","mode":"Lines"})", "Unknown mode 'Lines'. Valid modes: lines, symbol, match, chunk."},
      {R"({"path":"a","mode":""})", "Unknown mode ''. Valid modes: lines, symbol, match, chunk."},
      {R"({"path":"a","mode":"search"})", "mode 'search' is not yet implemented"},
      {R"({"path":"a","mode":null,"start_line":2})", "lines start_line=2"},
      {R"({"path":"a","mode":"lines","around_match":"x","match_occurrence":2})",
       "mode=lines conflicts with around_match, match_occurrence. Use mode=match. Received: around_match, match_occurrence"},
      {R"({"path":"a","mode":"lines","around_line":4,"end_line":9})",
       inv + "`around_line` cannot be combined with `start_line` or `end_line`. Valid with `around_line`: `context_lines`."},
      {R"({"path":"a","mode":"lines","around_line":4,"context_lines":1,"symbol_line":3,"max_lines":2})",
       "lines explicit around_line=4 context_lines=1"},
      {R"({"path":"a","mode":"lines","start_line":2,"context_lines":1,"header":true})", "lines explicit start_line=2 header"},
      {R"({"path":"a","mode":"match","around_match":"x","start_line":3,"chunk_index":1})",
       "mode=match conflicts with start_line, chunk_index. Use mode=lines. Received: start_line, around_match, chunk_index"},
      {R"({"path":"a","mode":"match","around_match":"x","chunk_index":1})",
       "mode=match conflicts with chunk_index. Use mode=chunk. Received: around_match, chunk_index"},
      {R"({"path":"a","mode":"match","around_match":"  "})", "mode=match requires around_match"},
      {R"({"path":"a","mode":"match","around_match":"x","match_occurrence":0})", inv + "`match_occurrence` must be 1 or greater."},
      {R"({"path":"a","mode":"match","around_match":" x ","max_lines":3})", "match explicit around_match='x'"},
      {R"({"path":"a","mode":"symbol","around_symbol":"run","start_line":3})",
       "mode=symbol conflicts with start_line. Received: start_line, around_symbol"},
      {R"({"path":"a","mode":"symbol"})", "mode=symbol requires around_symbol"},
      {R"({"path":"a","mode":"symbol","around_symbol":"   "})", "mode=symbol requires around_symbol"},
      {R"({"path":"a","mode":"symbol","around_symbol":"run","show_line_numbers":false,"around_match":""})",
       "mode=symbol conflicts with around_match. Received: around_match, around_symbol, show_line_numbers"},
      {R"({"path":"a","mode":"chunk","chunk_index":0})", "mode=chunk requires max_lines"},
      {R"({"path":"a","mode":"chunk","max_lines":1})", "mode=chunk requires chunk_index"},
      {R"({"path":"a","mode":"chunk","chunk_index":0,"max_lines":0})", inv + "`chunk_index` must be 1 or greater."},
      {R"({"path":"a","mode":"chunk","chunk_index":2,"max_lines":0})", inv + "`max_lines` must be 1 or greater."},
      {R"({"path":"a","mode":"chunk","chunk_index":2,"max_lines":5,"around_line":1})",
       "mode=chunk conflicts with around_line. Use mode=lines. Received: around_line, chunk_index, max_lines"},
      {R"({"path":"a","mode":"chunk","chunk_index":2,"max_lines":5,"header":true,"context_lines":3})",
       "chunk explicit chunk_index=2 max_lines=5"},
      {R"({"path":"a","around_symbol":"   "})", inv + "`around_symbol` must not be empty."},
      {R"({"path":"a","around_symbol":"run","max_lines":20})", "symbol around_symbol='run' max_lines=20"},
      {R"({"path":"a","around_symbol":"run","symbol_line":"12","context_lines":1,"header":"1"})",
       "symbol around_symbol='run' symbol_line=12 context_lines=1 header"},
      {R"({"path":"a","around_symbol":"run","start_line":1})",
       inv + "`around_symbol` cannot be combined with `start_line`, `end_line`, `around_line`, `around_match`, or "
             "`chunk_index`. Valid with `around_symbol`: `symbol_line`, `context_lines`, `max_lines`."},
      {R"({"path":"a","max_lines":20})", inv + "`max_lines` requires `chunk_index`."},
      {R"({"path":"a","max_lines":20,"around_match":"x"})", inv + "`max_lines` requires `chunk_index`."},
      {R"({"path":"a","symbol_line":12})", inv + "`symbol_line` requires `around_symbol`."},
      {R"({"path":"a","mode":"lines","symbol_line":12})", "lines explicit"},
      {R"({"path":"a","around_symbol":"run","match_occurrence":2})", inv + "`match_occurrence` requires `around_match`."},
      {R"({"path":"a","around_match":"x","match_occurrence":0})", inv + "`match_occurrence` must be 1 or greater."},
      {R"({"path":"a","around_match":"  word  ","context_lines":4})", "match around_match='word' context_lines=4"},
      {R"({"path":"a","around_match":""})", inv + "`around_match` must not be empty."},
      {R"({"path":"a","around_match":"x","end_line":2})",
       inv + "`around_match` cannot be combined with `start_line`, `end_line`, or `around_line`. Valid with "
             "`around_match`: `context_lines`."},
      {R"({"path":"a","chunk_index":1})", inv + "`chunk_index` requires `max_lines`."},
      {R"({"path":"a","chunk_index":0,"max_lines":0})", inv + "`chunk_index` must be 1 or greater."},
      {R"({"path":"a","chunk_index":1,"max_lines":0})", inv + "`max_lines` must be 1 or greater."},
      {R"({"path":"a","chunk_index":1,"max_lines":3,"start_line":1})",
       inv + "chunked reads (`chunk_index` + `max_lines`) cannot be combined with `start_line`, `end_line`, "
             "`around_line`, or `around_match`."},
      {R"({"path":"a","chunk_index":1,"max_lines":3,"show_line_numbers":true,"context_lines":9})",
       "chunk chunk_index=1 max_lines=3"},
      {R"({"path":"a","around_line":7})", "lines around_line=7"},
      {R"({"path":"a","around_line":7,"start_line":1})",
       inv + "`around_line` cannot be combined with `start_line` or `end_line`. Valid with `around_line`: `context_lines`."},
      {R"({"path":"a","start_line":2,"end_line":4,"context_lines":3,"show_line_numbers":"true"})",
       "lines start_line=2 end_line=4 numbers"},
      {R"({"path":"a","estimate":true,"around_line":1,"start_line":2})",
       inv + "`around_line` cannot be combined with `start_line` or `end_line`. Valid with `around_line`: `context_lines`."},
  };
  // The whole text is compared, so a changed word in a message fails here. The arguments are
  // printed to identify the row.
  for (const auto& [args, want] : rows) EXPECT_EQ(judge(args), want) << args;
}

// The alias step writes to its input, so a refusal has to come before the first write. Otherwise a
// caller would be left with a half-converted request.
TEST(FileContentValidation, ARefusedAliasLeavesTheInput) {
  auto in = read_input(R"({"path":"a","offset":2,"limit":3,"start_line":9})");
  ASSERT_TRUE(in);
  // The refusal is due to start_line, which cannot stand beside the aliases.
  EXPECT_TRUE(check_offset_limit_aliases(*in));
  EXPECT_EQ(in->offset, 2u);
  EXPECT_EQ(in->limit, 3u);
  EXPECT_EQ(in->start_line, 9u);
  EXPECT_EQ(in->end_line, std::nullopt);
}

// Numbers are not read alike: symbol_line and limit accept digits in a string, as the table above
// shows, but max_tokens refuses "100" as a wrong type. Field names are matched by case, so Path is
// unknown.
TEST(FileContentInput, ReaderMessages) {
  // The reader's message names the fields in this order, so moving a field in the record means
  // changing this text as well.
  const std::string all18 =
      "`path`, `mode`, `start_line`, `end_line`, `chunk_index`, `max_lines`, `around_line`, `around_match`, "
      "`match_occurrence`, `around_symbol`, `symbol_line`, `context_lines`, `show_line_numbers`, `header`, "
      "`estimate`, `offset`, `limit`, `max_tokens`";
  const std::pair<const char*, std::string> rows[] = {
      {R"({})", "missing field `path`"},
      {R"({"Path":"a"})", "unknown field `Path`, expected one of " + all18},
      {R"({"path":"a","max_tokens":"100"})", "invalid type: string \"100\", expected "},
      {R"({"path":"a","start_line":-1})", "data did not match any variant of untagged enum NumOrStr"},
      {R"({"path":"a","header":"yes"})", "expected boolean or \"true\"/\"false\", got \"yes\""},
  };
  for (const auto& [args, want] : rows) {
    auto in = read_input(args);
    // The error may be read only when the result holds one, so the test stops here if the input
    // was accepted.
    ASSERT_FALSE(in) << args;
    // Each row gives the beginning of a message, and the actual one is cut to that length before
    // the comparison. The text after "expected" for max_tokens is therefore left open.
    EXPECT_EQ(in.error().full().substr(0, want.size()), want) << in.error().full();
  }
  // Null stands for an absent field, also where a string is expected, and max_tokens is accepted
  // as a plain number.
  EXPECT_TRUE(read_input(R"({"path":"a","max_tokens":100,"mode":null,"around_match":null})"));
}

}  // namespace
}  // namespace tessarin::tools::read_tools
