// Records declared once: reading from values, text and arrays, and the
// schema derived from the same declaration.
#include <gtest/gtest.h>

#include "record/input_record.h"

namespace tessarin::record {
namespace {

// Target and Sample each describe their fields in a spec(), and the tests put those specs through
// reading, writing and schema generation. spec() builds its object on the first call and returns
// the same one afterwards. read_json and read_text reduce a result to "ok" or its error text, so
// that cases compare as strings. The order of the field calls is part of the behaviour: array
// input is matched to it by position, and the schema's required list follows it.
struct Target {
  std::string path;
  std::string name;
  std::optional<std::uint32_t> symbol_line;

  static const record::input::RecordSpec<Target>& spec() {
    static const auto s = record::input::RecordSpec<Target>("SymbolTarget")
                              .field<record::input::String>("path", &Target::path, "File path.")
                              .field<record::input::String>("name", &Target::name, "Symbol name.")
                              .field<record::input::LenientU32>("symbol_line", &Target::symbol_line, "Line.");
    return s;
  }
};

// The fields cover three cases. `path` and `line` must be given; `kind`, `estimate` and `targets`
// have no default but read as absent when their key is missing; `max_tokens`, `sections` and
// `query` carry a default. Changing a default or the order here alters the expected lengths in
// ReaderMessages and the expected schema text.
struct Sample {
  std::string path;
  std::uint32_t line = 0;
  std::optional<std::string> kind;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::vector<std::string>> sections;
  std::optional<bool> estimate;
  std::string query;
  std::optional<std::vector<Target>> targets;

  static const record::input::RecordSpec<Sample>& spec() {
    static const auto s =
        record::input::RecordSpec<Sample>("SampleInput", "Input for `sample`.")
            .field<record::input::String>("path", &Sample::path, "Relative path.")
            .field<record::input::RequiredLenientU32>("line", &Sample::line, "Line number.")
            .field<record::input::OptString>("kind", &Sample::kind, "Kind filter.")
            .field<record::input::LenientU64>("max_tokens", &Sample::max_tokens, "Budget.",
                                              record::input::Default(nullptr))
            .field<record::input::StringList>("sections", &Sample::sections, "Sections.",
                                              record::input::Default(nullptr))
            .field<record::input::LenientBool>("estimate", &Sample::estimate, "")
            .field<record::input::String>("query", &Sample::query, "Query.", record::input::Default(""))
            .field<record::input::RecordList<Target>>("targets", &Sample::targets, "Targets.");
    return s;
  }
};

// Parses first and reads the resulting value. Text that is not JSON would throw in parse rather
// than come back as an error, so such cases belong with read_text.
std::string read_json(const char* text) {
  auto args = nlohmann::json::parse(text);
  auto r = record::input::read_record_json<Sample>(&args);
  return r.ok() ? "ok" : r.error().full();
}

// Hands the raw text to the reader, so errors can name a line and column and a repeated key is
// still visible; a parsed value has lost both.
std::string read_text(const char* text) {
  auto r = record::input::read_record_text<Sample>(text);
  return r.ok() ? "ok" : r.error().full();
}

TEST(InputRecord, ReaderMessages) {
  // For arrays that are too short, the length in the message is the index of the first missing
  // field without a default. With four elements, `sections` at index 4 takes its default and
  // `estimate` at index 5 does not, hence 5; with six, `query` is defaulted and `targets` gives 7.
  // Elements are read before the surplus is counted, so a bad "x" is reported ahead of a ninth
  // element. A list sent as a string is parsed as JSON itself, so its errors carry positions
  // within that inner text: column 13 is the brace closing the inner object.
  const std::pair<const char*, const char*> from_value[] = {
      {R"({"path":"a","line":1})", "ok"},
      {R"({"path":"a","line":"+3","max_tokens":"9","sections":"[\"x\"]","estimate":"true","extra":1})", "ok"},
      {R"({"line":1})", "missing field `path`"},
      {R"({"path":"a"})", "missing field `line`"},
      {R"({"path":5,"line":1})", "invalid type: integer `5`, expected a string"},
      {R"({"path":"a","line":1,"kind":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"path":"a","line":""})", "cannot parse integer from empty string"},
      {R"({"path":"a","line":1,"max_tokens":5.5})", "data did not match any variant of untagged enum NumOrStr"},
      {R"({"path":"a","line":1,"sections":["a",2]})", "element 1: invalid type: integer `2`, expected a string"},
      {R"({"path":"a","line":1,"sections":"a,b"})", "expected value at line 1 column 1"},
      {R"({"path":"a","line":1,"targets":[{"path":"p","name":"n"},"{\"path\":\"q\",\"name\":\"m\"}"]})", "ok"},
      {R"({"path":"a","line":1,"targets":[{"path":"p"}]})", "element 0: missing field `name`"},
      {R"({"path":"a","line":1,"targets":"[{\"path\":\"p\"}]"})", "missing field `name` at line 1 column 13"},
      {R"(["a", 1, null, "7", null, null, "q", []])", "ok"},
      {R"(["a", 1, null, "7", null, null])", "invalid length 7, expected struct SampleInput with 8 elements"},
      // A field without a default is positional even when a missing key
      // reads as absent (`kind`, `estimate`); defaulted ones may be left off.
      {R"(["a"])", "invalid length 1, expected struct SampleInput with 8 elements"},
      {R"(["a", 1])", "invalid length 2, expected struct SampleInput with 8 elements"},
      {R"(["a", 1, null, "7"])", "invalid length 5, expected struct SampleInput with 8 elements"},
      {R"(["a",1,null,null,null,null,"",null,9])", "invalid length 9, expected fewer elements in array"},
      {R"(["a",1,null,"x",null,null,"",null,9])", "invalid digit found in string"},
      {R"("text")", "invalid type: string \"text\", expected struct SampleInput"},
      {R"(null)", "missing field `path`"},
  };
  for (const auto& [in, want] : from_value) EXPECT_EQ(read_json(in), want) << in;
}

TEST(InputRecord, TextInputCarriesPositionsAndDuplicates) {
  // Column 27 is the closing quote of the second `path` key, so the duplicate is reported before
  // its value is read.
  EXPECT_EQ(read_text(R"({"path":"a","line":1,"path":"b"})"), "duplicate field `path` at line 1 column 27");
  // Unknown keys may repeat; only known fields are checked.
  EXPECT_EQ(read_text(R"({"path":"a","line":1,"x":1,"x":2})"), "ok");
  // The position is the end of the offending value: `true` fills columns 20 to 23.
  EXPECT_EQ(read_text(R"({"path":"a","line":true})"),
            "data did not match any variant of untagged enum NumOrStr at line 1 column 23");
  EXPECT_EQ(read_text("{\"path\": 5,\n \"line\": 1}"), "invalid type: integer `5`, expected a string at line 1 column 10");
  // A missing field can only be known once the object ends, so the position is that of the closing
  // brace.
  EXPECT_EQ(read_text(R"({"path":"a"})"), "missing field `line` at line 1 column 12");
  EXPECT_EQ(read_text(R"({"path":"a",)"), "EOF while parsing a value at line 1 column 12");
}

TEST(InputRecord, ValuesAndDefaults) {
  // Numbers, the boolean and the whole target list arrive as strings here, and `query` is left
  // out, to show that each ends up with its typed value or its default.
  auto args = nlohmann::json::parse(
      R"({"path":"src/a.rs","line":"12","max_tokens":"","sections":["s"],"estimate":"0","targets":"[{\"path\":\"p\",\"name\":\"n\",\"symbol_line\":\"4\"}]"})");
  auto r = record::input::read_record_json<Sample>(&args);
  // Fatal, because the lines below read through the result, which holds no record after an error.
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->path, "src/a.rs");
  EXPECT_EQ(r->line, 12u);
  // An empty string counts as absent for this optional number, whereas the required `line` rejects
  // one with an error.
  EXPECT_FALSE(r->max_tokens.has_value());
  EXPECT_EQ(r->sections, std::vector<std::string>{"s"});
  EXPECT_EQ(r->estimate, std::optional<bool>(false));
  EXPECT_EQ(r->query, "");
  ASSERT_TRUE(r->targets.has_value());
  ASSERT_EQ(r->targets->size(), 1u);
  EXPECT_EQ((*r->targets)[0].symbol_line, std::optional<std::uint32_t>(4));
  auto written = record::input::write_record(*r);
  // Writing gives the typed values, not the input's spelling: "12" comes out as 12 and the target
  // list as a real array. Absent optional fields are written as null, and keys come out in
  // alphabetical rather than declaration order.
  EXPECT_EQ(written.dump(),
            R"({"estimate":false,"kind":null,"line":12,"max_tokens":null,"path":"src/a.rs","query":"","sections":["s"],"targets":[{"name":"n","path":"p","symbol_line":4}]})");
}

TEST(InputRecord, UnknownFieldsWhenDenied) {
  struct Strict {
    std::optional<bool> a;
    std::optional<bool> b;
    std::optional<bool> c;
  };
  // Without deny_unknown_fields an unknown key is ignored, as the `extra` key in ReaderMessages
  // shows. The message lists the known fields in the order they were declared.
  auto spec = record::input::RecordSpec<Strict>("Strict")
                  .field<record::input::LenientBool>("a", &Strict::a)
                  .field<record::input::LenientBool>("b", &Strict::b)
                  .field<record::input::LenientBool>("c", &Strict::c)
                  .deny_unknown_fields();
  auto r = spec.read(record::json::buffer_json_value(nlohmann::json::parse(R"({"a":true,"zz":1})")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "unknown field `zz`, expected one of `a`, `b`, `c`");
}

TEST(InputRecord, SchemaFromTheSameDeclaration) {
  auto s = record::input::record_schema<Sample>();
  // The comparison covers the whole text, so any change to a name, description or default in
  // Sample or Target must be repeated here. The nested record goes under `$defs` by the name given
  // to its spec, and `targets` refers to it. Optional scalars allow null in their type while the
  // two lists stay plain arrays, and the empty description of `estimate` yields no description
  // key. Only `path` and `line` are required, since `query` has a default.
  EXPECT_EQ(s.dump(),
            R"({"$defs":{"SymbolTarget":{"properties":{"name":{"description":"Symbol name.","type":"string"},)"
            R"("path":{"description":"File path.","type":"string"},"symbol_line":{"description":"Line.","format":"uint32",)"
            R"("minimum":0,"type":["integer","null"]}},"required":["path","name"],"type":"object"}},)"
            R"("$schema":"https://json-schema.org/draft/2020-12/schema","description":"Input for `sample`.",)"
            R"("properties":{"estimate":{"type":["boolean","null"]},"kind":{"description":"Kind filter.","type":["string","null"]},)"
            R"("line":{"description":"Line number.","format":"uint32","minimum":0,"type":"integer"},)"
            R"("max_tokens":{"default":null,"description":"Budget.","format":"uint64","minimum":0,"type":["integer","null"]},)"
            R"("path":{"description":"Relative path.","type":"string"},"query":{"default":"","description":"Query.","type":"string"},)"
            R"("sections":{"default":null,"description":"Sections.","items":{"type":"string"},"type":"array"},)"
            R"("targets":{"description":"Targets.","items":{"$ref":"#/$defs/SymbolTarget"},"type":"array"}},)"
            R"("required":["path","line"],"title":"SampleInput","type":"object"})");
}

}  // namespace
}  // namespace tessarin::record
