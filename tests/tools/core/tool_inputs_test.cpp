// The tool input records as agents send them: object and positional forms,
// which field's error wins, and the positional lengths.
#include <gtest/gtest.h>

#include "tools/core/tool_inputs.h"
#include "tools/record_rows.h"

namespace tessarin::tools {
namespace {

using namespace record_rows;

// An array of n nulls with some elements set.
std::string positional(std::size_t n, std::vector<std::pair<std::size_t, nlohmann::ordered_json>> set = {}) {
  auto a = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(nullptr);
  // Each index should be below n: assigning past the end of a JSON array pads it with nulls, which
  // would change the length under test. For example, 24 with {5, "x"} gives 24 elements with "x"
  // at index 5.
  for (auto& [i, v] : set) a[i] = std::move(v);
  return a.dump();
}

TEST(ToolInputs, SearchTextReaders) {
  // Unknown keys are ignored, and names are case-sensitive, so `Query` is not `query`. A limit
  // must fit 32 bits: 4294967296 is one too many, and its message depends on whether it came as a
  // number or as text. In the array form the "invalid length" number is the index of the first
  // missing element that may not be left out, not the length sent. With ["x"], indexes 1 and 2 may
  // be absent and index 3 may not, so it says 3; with five elements the next such index is 11.
  check_rows<SearchTextInput>({
      {R"({})", "ok"},
      {R"({"query":"x","Query":5,"extra":[1]})", "ok"},
      // Given in this order, still read by key bytes: `limit` sorts first.
      {R"({"regex":5,"limit":"x"})", "invalid digit found in string"},
      {R"({"limit":"x","regex":5})", "invalid digit found in string"},
      {R"({"structural":7,"context":"y"})", "invalid digit found in string"},
      {R"({"limit":-1})", "data did not match any variant of untagged enum NumOrStr"},
      {R"({"limit":"-1"})", "invalid digit found in string"},
      {R"({"limit":4294967296})", "data did not match any variant of untagged enum NumOrStr"},
      {R"({"limit":"4294967296"})", "number too large to fit in target type"},
      {R"({"query":5})", "invalid type: integer `5`, expected a string"},
      {R"({"regex":"yes"})", "expected boolean or \"true\"/\"false\", got \"yes\""},
      {R"({"regex":2})", "data did not match any variant of untagged enum BoolOrStr"},
      {R"({"terms":"a"})", "expected value at line 1 column 1"},
      {R"({"terms":"[\"a\",\"b\"]","max_tokens":"+4000"})", "ok"},
      {R"([])", "invalid length 0, expected struct SearchTextInput with 23 elements"},
      {R"(["x"])", "invalid length 3, expected struct SearchTextInput with 23 elements"},
      {R"(["x",null,null,null])", "invalid length 4, expected struct SearchTextInput with 23 elements"},
      {R"(["x",null,null,null,null])", "invalid length 11, expected struct SearchTextInput with 23 elements"},
      {R"(["x",null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 12, expected struct SearchTextInput with 23 elements"},
      {R"(["x",null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 16, expected struct SearchTextInput with 23 elements"},
      // An earlier bad value wins over the missing positional field.
      {R"(["x",null,"maybe"])", "expected boolean or \"true\"/\"false\", got \"maybe\""},
      {R"("x")", "invalid type: string \"x\", expected struct SearchTextInput"},
  });
  // The last index that must be present is 16, so 17 elements are enough and the other six may be
  // left off. All 23 are accepted, and 24 is one too many.
  EXPECT_EQ(read_args<SearchTextInput>(positional(17).c_str()), "ok");
  EXPECT_EQ(read_args<SearchTextInput>(positional(23).c_str()), "ok");
  EXPECT_EQ(read_args<SearchTextInput>(positional(24).c_str()), "invalid length 24, expected fewer elements in array");
  // Surplus is judged after every field: the bad `limit` (index 5) wins.
  EXPECT_EQ(read_args<SearchTextInput>(positional(24, {{5, "x"}}).c_str()), "invalid digit found in string");
}

// Follows values into the record, where the row test above checks just success or the error. Text
// is converted to the field's type: "25" becomes 25, "1" becomes true, an empty string leaves the
// number unset, and the text of a list becomes the list.
TEST(ToolInputs, SearchTextValues) {
  auto args = nlohmann::ordered_json::parse(
      R"({"query":"q","limit":"25","regex":"true","include_tests":"1","context":"","terms":"[\"a\",\"b\"]"})");
  auto r = record::input::read_record_json<SearchTextInput>(&args);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->query, std::optional<std::string>("q"));
  EXPECT_EQ(r->limit, std::optional<std::uint32_t>(25));
  EXPECT_EQ(r->regex, std::optional<bool>(true));
  EXPECT_EQ(r->include_tests, std::optional<bool>(true));
  EXPECT_FALSE(r->context.has_value());
  EXPECT_EQ(r->terms, (std::vector<std::string>{"a", "b"}));

  // Seventeen elements, the shortest array accepted. Each value sits at its field's index: "7" at
  // 5 is the limit, "*.rs" at 11 the glob, 2 at 13 the context and "symbol" at 16 the grouping.
  // The variable hides the helper function of the same name within this test.
  auto positional = nlohmann::ordered_json::parse(
      R"(["q",["t"],true,"src/","Rust","7",null,null,null,null,null,"*.rs",null,2,null,null,"symbol"])");
  auto p = record::input::read_record_json<SearchTextInput>(&positional);
  ASSERT_TRUE(p.ok()) << p.error().full();
  EXPECT_EQ(p->path_prefix, std::optional<std::string>("src/"));
  EXPECT_EQ(p->limit, std::optional<std::uint32_t>(7));
  EXPECT_EQ(p->glob, std::optional<std::string>("*.rs"));
  EXPECT_EQ(p->context, std::optional<std::uint32_t>(2));
  EXPECT_EQ(p->group_by, std::optional<std::string>("symbol"));
  EXPECT_FALSE(p->structural.has_value());

  // Schemas are unchanged by the positional rule: nothing required.
  auto schema = record::input::record_schema<SearchTextInput>();
  EXPECT_FALSE(schema.contains("required"));
  EXPECT_EQ(schema["properties"].size(), 23u);
}

TEST(ToolInputs, SearchFilesReaders) {
  // Leaving `query` out is fine, but an explicit null is refused. This is why [] complains about
  // index 2 and not index 0, while four nulls fail on the first one. Indexes 2 and 3 must be
  // present, so four elements are the minimum. When two object fields are bad, the one whose key
  // sorts first is reported: `limit` before `rank_by`, and `anchor_path` before `resolve`. In the
  // array form a bad value at index 11 wins over the surplus thirteenth element.
  check_rows<SearchFilesInput>({
      {R"({})", "ok"},
      {R"({"query":"main.rs","limit":"5","resolve":"true","include_vendor":"1","kind":"fn"})", "ok"},
      {R"({"query":null})", "invalid type: null, expected a string"},
      {R"({"current_file":null,"resolve":""})", "ok"},
      {R"({"rank_by":1,"limit":"z"})", "invalid digit found in string"},
      {R"({"resolve":"x","anchor_path":false})", "invalid type: boolean `false`, expected a string"},
      {R"([])", "invalid length 2, expected struct SearchFilesInput with 12 elements"},
      {R"(["main.rs"])", "invalid length 2, expected struct SearchFilesInput with 12 elements"},
      {R"(["main.rs",null])", "invalid length 2, expected struct SearchFilesInput with 12 elements"},
      {R"(["main.rs",null,null])", "invalid length 3, expected struct SearchFilesInput with 12 elements"},
      {R"(["main.rs",null,null,null])", "ok"},
      {R"([null,null,null,null])", "invalid type: null, expected a string"},
      {R"(["a",null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 13, expected fewer elements in array"},
      {R"(["a",null,null,null,null,null,null,null,null,null,null,"x",null])",
       "expected boolean or \"true\"/\"false\", got \"x\""},
      {R"(true)", "invalid type: boolean `true`, expected struct SearchFilesInput"},
  });
}

TEST(ToolInputs, SymbolTargetsAndDependents) {
  // The first three elements must be present, though the second and third may be null; the last
  // three may be left out. `Path` does not match `path`, so that row reports a missing field and
  // not a bad one. In the last row `name` sorts before `symbol_line`, so its error is the one
  // seen.
  check_rows<SymbolTarget>({
      {R"(["a.rs",null,null])", "ok"},
      {R"([])", "invalid length 0, expected struct SymbolTarget with 6 elements"},
      {R"(["a.rs"])", "invalid length 1, expected struct SymbolTarget with 6 elements"},
      {R"(["a.rs","f"])", "invalid length 2, expected struct SymbolTarget with 6 elements"},
      {R"(["a.rs","f",null,"3","1","9"])", "ok"},
      {R"(["a.rs","f",null,"3","1","9",0])", "invalid length 7, expected fewer elements in array"},
      {R"({"Path":"a.rs"})", "missing field `path`"},
      {R"({"path":null})", "invalid type: null, expected a string"},
      {R"({"symbol_line":"x","name":5,"path":"a"})", "invalid type: integer `5`, expected a string"},
  });
  // The same target errors, now seen through the list that holds them: each gains the zero-based
  // index of its element.
  check_rows<GetSymbolInput>({
      {R"({"targets":[["a.rs"]]})", "element 0: invalid length 1, expected struct SymbolTarget with 6 elements"},
      // Nested objects are read by key bytes too: `end_byte` before `name`.
      {R"({"targets":[{"path":"a","name":1,"end_byte":"q"}]})", "element 0: invalid digit found in string"},
      {R"({"targets":[5]})", "element 0: invalid type: integer `5`, expected struct SymbolTarget"},
  });
  // 5000000000 is above the 32-bit maximum of 4294967295, so `limit` refuses it while `max_tokens`
  // takes it. In the array form indexes 1 to 3 may be absent but index 4 may not, so ["a"] reports
  // 4 and five elements pass. `format` sorts before `limit`, which decides the row with two bad
  // values.
  check_rows<FindDependentsInput>({
      {R"({"path":"a"})", "ok"},
      {R"({"path":"a","limit":"20","Limit":"x"})", "ok"},
      {R"({"path":"a","max_tokens":5000000000})", "ok"},
      {R"({"path":"a","limit":5000000000})", "data did not match any variant of untagged enum NumOrStr"},
      {R"({"path":null})", "invalid type: null, expected a string"},
      {R"({"limit":"x","format":5,"path":"a"})", "invalid type: integer `5`, expected a string"},
      {R"([])", "invalid length 0, expected struct FindDependentsInput with 8 elements"},
      {R"(["a"])", "invalid length 4, expected struct FindDependentsInput with 8 elements"},
      {R"(["a",null,null,null])", "invalid length 4, expected struct FindDependentsInput with 8 elements"},
      {R"(["a",null,null,null,null])", "ok"},
      {R"(["a",null,null,null,null,null,null,null,null])", "invalid length 9, expected fewer elements in array"},
  });
}

// Reading from text differs from reading a parsed value in two ways: fields are judged in the
// order they are written, and errors carry a line and column. Here `regex` comes first and fails
// first, at column 10 where the 5 stands; the parsed form of the same input reports `limit`.
TEST(ToolInputs, JsonTextKeepsItsKeyOrderAndStopsAtSurplus) {
  // The tag carries the record type as an ordinary argument, because a lambda cannot be called
  // with a plain template argument list.
  auto text = [](auto tag, const char* body) {
    auto r = record::input::read_record_text<typename decltype(tag)::type>(body);
    return r.ok() ? std::string("ok") : r.error().full();
  };
  EXPECT_EQ(text(std::type_identity<SearchTextInput>{}, R"({"regex":5,"limit":"x"})"),
            "data did not match any variant of untagged enum BoolOrStr at line 1 column 10");
  // Points at the first surplus element itself: two spaces after the comma put the 0 at column 32.
  // The next case does the same across a line break, counting columns again from the new line.
  EXPECT_EQ(text(std::type_identity<SymbolTarget>{}, R"(["a.rs","f",null,"3","1","9",  0])"),
            "trailing characters at line 1 column 32");
  EXPECT_EQ(text(std::type_identity<SymbolTarget>{}, "[\"a.rs\",\"f\",null,null,null,null,\n {\"x\":1}]"),
            "trailing characters at line 2 column 2");
  // An earlier bad value still wins.
  EXPECT_EQ(text(std::type_identity<SymbolTarget>{}, R"(["a.rs","f",null,"q","1","9",0])"),
            "invalid digit found in string at line 1 column 20");
  // Inside the text of a list, then where that text ends in the body.
  EXPECT_EQ(text(std::type_identity<GetSymbolInput>{}, R"({"targets":"[[\"a\",null,null,1,2,3,4]]"})"),
            "trailing characters at line 1 column 23 at line 1 column 40");
}

// The context records read include_tests and carry it inside sections; the
// written records keep their own fields only.
TEST(ToolInputs, ContextRecordsFoldIncludeTests) {
  // Errors speak of a record with 11 elements, one more than the 10 fields written out below,
  // because `include_tests` is read but not kept as a field. Index 5 is the last that must be
  // present, so five elements fail and six pass.
  check_rows<GetSymbolContextInput>({
      {R"({})", "missing field `name`"},
      {R"({"name":"f","symbol_line":"12","max_tokens":"500","include_tests":"1"})", "ok"},
      {R"({"name":"f","include_tests":"maybe"})", "expected boolean or \"true\"/\"false\", got \"maybe\""},
      {R"([])", "invalid length 0, expected struct Raw with 11 elements"},
      {R"(["f",null,null,null,null])", "invalid length 5, expected struct Raw with 11 elements"},
      {R"(["f",null,null,null,null,null])", "ok"},
      {R"(["f",null,"a.rs",null,"3",null,null,["git"],true,"9",false])", "ok"},
      {R"(["f",null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 12, expected fewer elements in array"},
      {R"("f")", "invalid type: string \"f\", expected struct Raw"},
  });
  // Here the path alone is enough in the array form, as the other four elements may be left out.
  check_rows<GetFileContextInput>({
      {R"({"sections":[]})", "missing field `path`"},
      {R"({"path":null})", "invalid type: null, expected a string"},
      {R"([])", "invalid length 0, expected struct Raw with 5 elements"},
      {R"(["a.rs"])", "ok"},
      {R"(["a.rs",null,null,true,null,null])", "invalid length 6, expected fewer elements in array"},
  });

  // One input and the sections expected after reading; nullopt means no list at all, which differs
  // from an empty one.
  struct SymbolRow {
    const char* in;
    std::optional<std::vector<std::string>> sections;
  };
  const std::string hidden(kIncludeTestsEntry);
  // The flag travels as an extra entry at the end of the sections, and just when it is true.
  // Without a list there is nothing to add it to and the result stays nullopt, but an empty list
  // gains the entry.
  for (const SymbolRow& row : std::vector<SymbolRow>{
           {R"({"name":"f","include_tests":true})", std::nullopt},
           {R"({"name":"f","sections":[],"include_tests":true})", std::vector<std::string>{hidden}},
           {R"({"name":"f","sections":"[\"git\"]","include_tests":"true"})", std::vector<std::string>{"git", hidden}},
           {R"({"name":"f","sections":["git"],"include_tests":false})", std::vector<std::string>{"git"}},
           {R"(["f",null,"a.rs",null,"3",null,null,["git"],true])", std::vector<std::string>{"git", hidden}},
       }) {
    SCOPED_TRACE(row.in);
    auto args = nlohmann::ordered_json::parse(row.in);
    auto r = record::input::read_record_json<GetSymbolContextInput>(&args);
    ASSERT_TRUE(r.ok()) << r.error().full();
    // Compares the optional as a whole, so a missing list and an empty one do not pass for each
    // other.
    EXPECT_EQ(r->sections, row.sections);
    const auto written = record::input::write_record(*r);
    EXPECT_EQ(written.size(), 10u);
    EXPECT_FALSE(written.contains("include_tests"));
    // What goes out reads back the same.
    auto again = record::input::read_record_text<GetSymbolContextInput>(written.dump());
    // The written form has no `include_tests` key, so the entry inside the sections must carry the
    // flag through the second read. It must be neither dropped nor added twice.
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->sections, row.sections);
  }
  // For the file context a true flag makes a list even when none was sent, unlike the symbol
  // context above. "0" reads as false and leaves the list absent.
  for (const auto& [in, sections] : std::vector<std::pair<const char*, std::optional<std::vector<std::string>>>>{
           {R"({"path":"a.rs","include_tests":true})", std::vector<std::string>{hidden}},
           {R"({"path":"a.rs","include_tests":"0"})", std::nullopt},
           {R"(["a.rs",null,["outline"],"1"])", std::vector<std::string>{"outline", hidden}},
       }) {
    SCOPED_TRACE(in);
    auto args = nlohmann::ordered_json::parse(in);
    auto r = record::input::read_record_json<GetFileContextInput>(&args);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->sections, sections);
    // Five elements are read and four fields written; again the flag is the one left out.
    EXPECT_EQ(record::input::write_record(*r).size(), 4u);
  }

  using L = std::optional<std::vector<std::string>>;
  // Removing the entry from a list that held nothing else gives no list, while a list that was
  // empty to begin with stays empty.
  EXPECT_EQ(strip_include_tests_entry(L{{hidden}}), std::nullopt);
  EXPECT_EQ(strip_include_tests_entry(L{std::vector<std::string>{}}), L{std::vector<std::string>{}});
  EXPECT_EQ(strip_include_tests_entry(L{{"git", hidden}}), L{{"git"}});
  EXPECT_EQ(strip_include_tests_entry(std::nullopt), std::nullopt);
  EXPECT_TRUE(sections_include_tests(L{{"git", hidden}}));
  // The entry must match in full; a name that is merely close does not turn the flag on.
  EXPECT_FALSE(sections_include_tests(L{{"__tessarin_include_test"}}));
  EXPECT_FALSE(sections_include_tests(std::nullopt));
}

}  // namespace
}  // namespace tessarin::tools
