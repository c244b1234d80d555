/*
 * Checks what the server publishes about its tools and how some of their inputs are read. The
 * catalogue's full list is compared with a golden file, then chosen schemas are compared piece by
 * piece with literal JSON, so a failure there points at one property. The hint test looks at the
 * annotations in the same definitions. The last test turns to the readers and feeds JSON text to
 * the records behind those schemas, covering forms the schemas do not spell out, such as a number
 * sent as a string.
 */
#include <set>

#include <gtest/gtest.h>

#include "tools/core/tool_catalogue.h"
#include "tools/core/tool_declarations.h"
#include "tools/core/tool_inputs.h"
#include "tools/golden.h"

namespace tessarin::tools {
namespace {

using nlohmann::json;

TEST(ToolDeclarations, ToolsListGolden) {
  auto cat = build_tool_catalogue();
  ojson defs = cat.definitions();
  // Fatal because front() and back() below need a list that is not empty. Adding or removing a
  // tool means changing this count as well as the golden file.
  ASSERT_EQ(defs.size(), 32u);
  EXPECT_EQ(defs.front()["name"], "analyze_file_impact");
  EXPECT_EQ(defs.back()["name"], "what_changed");
  std::set<std::string> names;
  for (const auto& d : defs) names.insert(d["name"].get<std::string>());
  // This name must stay out of the published list.
  EXPECT_FALSE(names.contains("trace_symbol"));
  ojson list = ojson::object();
  list["tools"] = defs;
  testkit::expect_golden("tools_list.json", list.dump(2) + "\n");
}

// Returns a copy, or a null value for an unknown tool, so that a bad name fails the check without
// a null dereference. The check is non-fatal because gtest's ASSERT macros cannot be used in a
// function that returns a value. Objects in `json` are sorted by key, so key order plays no part
// in the comparisons below.
json schema_of(std::string_view tool) {
  const auto* d = find_tool_declaration(tool);
  EXPECT_NE(d, nullptr) << tool;
  return d ? *d->input_schema() : json();
}

TEST(ToolDeclarations, SchemaForms) {
  // Whole-value equality: a tool without inputs publishes just these two keys, with no `$schema`
  // or title.
  for (const char* t : {"health", "health_compact", "conventions", "context_inventory"}) {
    EXPECT_EQ(schema_of(t), json::parse(R"({"type":"object","properties":{}})")) << t;
  }
  // Nothing is required here, since a call may use either the single fields or `targets`. The
  // default "" shows that `path` may be left out.
  auto gs = schema_of("get_symbol");
  EXPECT_FALSE(gs.contains("required"));
  EXPECT_EQ(gs["properties"]["targets"], json::parse(R"({"type":"array","items":{"$ref":"#/$defs/SymbolTarget"},
    "default":null,"description":"Optional batch mode: provide multiple targets to retrieve 2+ symbols or code slices in one call.\nEach target is a file path + symbol name or byte range. When provided, path/name/kind above are ignored."})"));
  EXPECT_EQ(gs["$defs"]["SymbolTarget"]["required"], json::parse(R"(["path"])"));
  // The title belongs to the top-level schema; a nested definition has a description but no title.
  EXPECT_FALSE(gs["$defs"]["SymbolTarget"].contains("title"));
  EXPECT_EQ(gs["$defs"]["SymbolTarget"]["description"],
            "A single target in a `get_symbols` batch request.\n\n"
            "Either provide `name` (symbol lookup) or `start_byte`/`end_byte` (code slice).");
  EXPECT_EQ(gs["properties"]["path"]["default"], "");
  EXPECT_EQ(gs["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(gs["title"], "GetSymbolInput");
  EXPECT_EQ(gs["description"], "Input for `get_symbol`.");
  EXPECT_EQ(json(schema_of("inspect_match")["required"]), json::parse(R"(["path","line"])"));
  EXPECT_EQ(schema_of("inspect_match")["properties"]["line"]["format"], "uint32");
  EXPECT_FALSE(schema_of("validate_file_syntax")["properties"]["path"].contains("description"));
  // The two context tools declare a plain boolean with a default of false, while `search_symbols`
  // below declares one that may be null.
  for (const char* t : {"get_file_context", "get_symbol_context"}) {
    EXPECT_EQ(schema_of(t)["properties"]["include_tests"],
              json::parse(R"({"type":"boolean","default":false,"description":"Include expanded test modules in context output."})"));
  }
  EXPECT_EQ(schema_of("search_symbols")["properties"]["include_tests"]["type"], json::parse(R"(["boolean","null"])"));
  auto ep = schema_of("edit_plan");
  EXPECT_FALSE(ep.contains("description"));
  EXPECT_EQ(ep["title"], "EditPlanInput");
  EXPECT_EQ(schema_of("what_changed")["properties"]["since"], json::parse(R"({"type":["integer","null"],"format":"int64",
    "default":null,"description":"Optional Unix timestamp (seconds since epoch). Files newer than this are returned."})"));
  EXPECT_EQ(schema_of("get_file_content")["properties"]["max_tokens"]["format"], "uint64");
  // Both fields are optional, but just `mode` states a default.
  EXPECT_FALSE(schema_of("get_file_content")["properties"]["around_match"].contains("default"));
  EXPECT_TRUE(schema_of("get_file_content")["properties"]["mode"].contains("default"));
  auto st = schema_of("search_text");
  EXPECT_FALSE(st.contains("required"));
  EXPECT_EQ(st["properties"]["terms"], json::parse(R"({"type":"array","items":{"type":"string"},"default":null,
    "description":"Optional list of terms to match with OR semantics."})"));
  EXPECT_FALSE(st["properties"]["query"].contains("default"));

  auto be = schema_of("batch_edit");
  // The variants are checked by position, so reordering them breaks this test. Index 3 needs
  // nothing beyond its `type` tag, and index 4 also needs the old and new text.
  const auto& ops = be["$defs"]["EditOperation"]["oneOf"];
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[3]["required"], json::parse(R"(["type"])"));
  EXPECT_EQ(ops[4]["required"], json::parse(R"(["type","old_text","new_text"])"));
  EXPECT_EQ(ops[0]["properties"]["type"], json::parse(R"({"type":"string","const":"replace"})"));
  EXPECT_EQ(be["$defs"]["SingleEdit"]["required"], json::parse(R"(["path","name","operation"])"));
  auto bi = schema_of("batch_insert");
  EXPECT_EQ(bi["$defs"]["InsertPosition"], json::parse(R"({"type":"string","enum":["before","after"]})"));
  // The description stands beside the `$ref`, so the field keeps its own text while sharing the
  // enum definition.
  EXPECT_EQ(bi["properties"]["position"], json::parse(R"({"$ref":"#/$defs/InsertPosition","description":"Where to insert: before or after."})"));
  EXPECT_EQ(bi["required"], json::parse(R"(["content","position","targets"])"));
  // These inputs are flat: they need no nested definitions, and they carry no top-level
  // description.
  for (const char* t : {"replace_symbol_body", "insert_symbol", "delete_symbol", "edit_within_symbol", "batch_rename"}) {
    EXPECT_FALSE(schema_of(t).contains("$defs")) << t;
    EXPECT_FALSE(schema_of(t).contains("description")) << t;
  }
  EXPECT_EQ(schema_of("edit_within_symbol")["properties"]["replace_all"]["default"], false);
}

TEST(ToolDeclarations, SchemasAreSharedAndHintsGrouped) {
  // Compares addresses, not contents: two lookups must hand out the same schema object and not two
  // equal ones.
  EXPECT_EQ(find_tool_declaration("get_symbol")->input_schema().get(),
            find_tool_declaration("get_symbol")->input_schema().get());
  auto a = build_tool_catalogue();
  auto defs = a.definitions();
  for (const auto& d : defs) {
    ASSERT_TRUE(d.contains("annotations"));
    EXPECT_FALSE(d["annotations"].contains("title"));
    EXPECT_FALSE(d.contains("title"));
  }
  // Returns the annotations by value. It uses the result of find() directly, so pass names that
  // are in the catalogue.
  auto hint = [&](std::string_view n) { return a.find(n)->definition["annotations"]; };
  // A tool that changes something spells out all four hints. The read-only one below leaves out
  // the destructive and idempotent hints, and full equality checks that they are absent.
  EXPECT_EQ(hint("analyze_file_impact"), ojson::parse(R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})"));
  EXPECT_EQ(hint("get_symbol"), ojson::parse(R"({"readOnlyHint":true,"openWorldHint":false})"));
  EXPECT_EQ(hint("index_folder")["destructiveHint"], true);
  EXPECT_EQ(hint("batch_insert")["destructiveHint"], false);
}

TEST(ToolInputs, Readers) {
  // This record refuses unknown fields and lists the ones it knows; the test looks for the start
  // of that list anywhere in the message.
  auto fc = record::input::read_record_text<GetFileContentInput>(R"({"path":"a","bogus":1})");
  ASSERT_FALSE(fc);
  EXPECT_NE(fc.error().message.find("unknown field `bogus`, expected one of `path`, `mode`"), std::string::npos);
  // One list may mix forms: the first edit is an object, the second is the JSON text of one.
  auto be = record::input::read_record_text<BatchEditInput>(
      R"({"edits":[{"path":"a","name":"f","operation":{"type":"edit_within","old_text":"x","new_text":"y"}},
                  "{\"path\":\"b\",\"name\":\"g\",\"operation\":{\"type\":\"delete\"}}"]})");
  ASSERT_TRUE(be) << be.error().full();
  ASSERT_EQ(be->edits.size(), 2u);
  EXPECT_EQ(be->edits[0].operation.type, EditOperation::Type::EditWithin);
  EXPECT_EQ(be->edits[1].operation.type, EditOperation::Type::Delete);
  auto bad = record::input::read_record_text<BatchEditInput>(
      R"({"edits":[{"path":"a","name":"f","operation":{"type":"zap"}}]})");
  ASSERT_FALSE(bad);
  // The object form never says why it failed.
  EXPECT_EQ(bad.error().message, "element 0: data did not match any variant of untagged enum EditOrStr");
  // An enum value may also come as an object with the variant as its key and null as its content.
  // The empty target list is accepted too.
  auto bi =
      record::input::read_record_text<BatchInsertInput>(R"({"content":"x","position":{"before":null},"targets":[]})");
  ASSERT_TRUE(bi) << bi.error().full();
  EXPECT_EQ(bi->position, InsertPosition::Before);
  auto im = record::input::read_record_text<InspectMatchInput>(R"({"path":"a","line":"12"})");
  ASSERT_TRUE(im) << im.error().full();
  EXPECT_EQ(im->line, 12u);
  // Here the string "true" is refused: this flag takes a real boolean, unlike the number in the
  // row above, which may come as text.
  auto ew = record::input::read_record_text<EditWithinSymbolInput>(
      R"({"path":"a","name":"f","old_text":"x","new_text":"y","replace_all":"true"})");
  EXPECT_FALSE(ew);
}

}  // namespace
}  // namespace tessarin::tools
