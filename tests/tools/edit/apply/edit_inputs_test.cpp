// The seven editing tools' input records as calls and forwarded bodies give
// them: which failure wins, positional places, the `body` alias, insert
// positions, the written form, and the schemas' named types.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tools/core/tool_declarations.h"
#include "tools/core/tool_inputs.h"
#include "tools/record_rows.h"

namespace tessarin::tools {
namespace {

using namespace record_rows;

// Each row pairs the arguments with the full error text, or with "ok" when they are accepted.
// Where several things are wrong at once, the expected text also fixes which of them is reported.
TEST(EditInputs, BatchRecords) {
  // A present value of the wrong type is reported ahead of a missing field: with content "x" and
  // dry_run 1 the error is about dry_run, although position and targets are absent too. The key
  // dryRun with the value 5 passes, so this record does not read that spelling as dry_run. A
  // position may be a word or a map with exactly one key whose value is null.
  check_rows<BatchInsertInput>({
      {R"({})", "missing field `content`"},
      {R"({"content":"x","targets":[]})", "missing field `position`"},
      {R"({"content":5,"dry_run":1})", "invalid type: integer `5`, expected a string"},
      {R"({"content":"x","dry_run":1})", "data did not match any variant of untagged enum BoolOrStr"},
      {R"({"content":"x","position":"after","targets":[],"dryRun":5,"working_directory":null,"dry_run":null})", "ok"},
      {R"({"content":"x","position":{"before":1},"targets":[]})", "invalid type: integer `1`, expected unit"},
      {R"({"content":"x","position":{"Before":1},"targets":[]})", "unknown variant `Before`, expected `before` or `after`"},
      {R"({"content":"x","position":{},"targets":[]})", "invalid value: map, expected map with a single key"},
      {R"({"content":"x","position":{"before":null,"after":null},"targets":[]})",
       "invalid value: map, expected map with a single key"},
      {R"({"content":"x","position":null,"targets":[]})", "invalid type: null, expected string or map"},
      {R"({"content":"x","position":1,"targets":[]})", "invalid type: integer `1`, expected string or map"},
      {R"({"content":"x","position":" after","targets":[]})", "unknown variant ` after`, expected `before` or `after`"},
      {R"({"content":"x","position":{"after":null},"targets":["a.rs::f"]})", "ok"},
      {R"(5)", "invalid type: integer `5`, expected struct BatchInsertInput"},
      {R"(null)", "missing field `content`"},  // arguments: null counts as an empty object
  });
  // A forwarded body is read as it stands.
  EXPECT_EQ(record::input::read_record_text<BatchInsertInput>("null").error().full(),
            "invalid type: null, expected struct BatchInsertInput at line 1 column 4");
}

TEST(EditInputs, RenameAndEditRecords) {
  // In the array form the third place must be there, though null will do, the fourth may be left
  // out, and the fifth is new_name. So two values fail at length 2, three values fail at length 4,
  // and five values with nulls in the middle pass.
  check_rows<BatchRenameInput>({
      {R"({})", "missing field `path`"},
      {R"({"path":"a"})", "missing field `name`"},
      {R"({"path":"a","name":"f"})", "missing field `new_name`"},
      {R"({"path":"a","name":"f","new_name":"g","kind":null,"idempotency_key":null,"code_only":null})", "ok"},
      {R"({"path":"a","name":"f","new_name":"g","kind":5})", "invalid type: integer `5`, expected a string"},
      {R"({"path":null,"name":"f","new_name":"g"})", "invalid type: null, expected a string"},
      {R"(["a","b",null])", "invalid length 4, expected struct BatchRenameInput with 9 elements"},
      {R"(["a","b"])", "invalid length 2, expected struct BatchRenameInput with 9 elements"},
      {R"(["a","b",null,null,"g"])", "ok"},
  });
  // Only the first place is required in the array form, so [[]] passes, and a fifth value is one
  // too many for 4 places. Errors inside the list carry an index from 0, so "element 1" is the
  // second edit.
  check_rows<BatchEditInput>({
      {R"({})", "missing field `edits`"},
      {R"({"edits":null})", "data did not match any variant of untagged enum VecOrStr"},
      {R"({"edits":[],"dryRun":true})", "ok"},
      {R"({"edits":["a.rs::f => delete", {"path":"a"}]})",
       "element 1: data did not match any variant of untagged enum EditOrStr"},
      {R"([])", "invalid length 0, expected struct BatchEditInput with 4 elements"},
      {R"([[]])", "ok"},
      {R"([[],null,null,null,null])", "invalid length 5, expected fewer elements in array"},
  });
  // The key body is another spelling of new_body. Giving both is refused as a duplicate, whatever
  // their values, so neither silently replaces the other.
  check_rows<ReplaceSymbolBodyInput>({
      {R"({"path":"a","name":"f","body":"x"})", "ok"},
      {R"({"path":"a","name":"f","body":"x","new_body":"y"})", "duplicate field `new_body`"},
      {R"({"path":"a","name":"f","body":5})", "invalid type: integer `5`, expected a string"},
      {R"({"path":"a"})", "missing field `name`"},
      {R"(["a","b",null])", "invalid length 4, expected struct ReplaceSymbolBodyInput with 8 elements"},
  });
  // A wrong type in name or dry_run is reported ahead of one in path: path 5 with name 6 gives an
  // error about the 6. Three places are enough and seven are the most, so eight values are
  // refused.
  check_rows<DeleteSymbolInput>({
      {R"({})", "missing field `path`"},
      {R"({"path":5,"name":6})", "invalid type: integer `6`, expected a string"},
      {R"({"path":5,"dry_run":"x"})", "expected boolean or \"true\"/\"false\", got \"x\""},
      {R"(["a","b"])", "invalid length 2, expected struct DeleteSymbolInput with 7 elements"},
      {R"(["a","b",null])", "ok"},
      {R"(["a","b",null,null,null,null,null,null])", "invalid length 8, expected fewer elements in array"},
  });
  // Here a bad path does win over the missing old_text. The field replace_all is a plain flag and
  // refuses null, unlike optional fields such as kind, and the key replaceAll with the value "yes"
  // passes because it is not read as that flag.
  check_rows<EditWithinSymbolInput>({
      {R"({"path":"a","name":"f"})", "missing field `old_text`"},
      {R"({"path":5,"name":"f"})", "invalid type: integer `5`, expected a string"},
      {R"({"path":"a","name":"f","old_text":"x","new_text":"y","replace_all":null})",
       "invalid type: null, expected a boolean"},
      {R"({"path":"a","name":"f","old_text":"x","new_text":"y","replaceAll":"yes"})", "ok"},
      {R"(["a","b",null])", "invalid length 4, expected struct EditWithinSymbolInput with 10 elements"},
  });
  // The position is an ordinary string in this record, so "Before" with a capital passes the
  // reader, while the batch record above refuses it as an unknown variant.
  check_rows<InsertSymbolInput>({
      {R"({"path":"a","name":"f","content":"x","position":"Before"})", "ok"},
      {R"({"path":"a","name":"f","content":"x","position":1})", "invalid type: integer `1`, expected a string"},
  });
  // What came in as body is held in new_body and is written under that name alone, so a body that
  // is forwarded and read again doesn't meet the duplicate rule.
  auto body = record::input::read_record_text<ReplaceSymbolBodyInput>(R"({"path":"a","name":"f","body":"x"})");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->new_body, "x");
  EXPECT_EQ(
      record::input::write_record(*body).dump(),
      R"({"dry_run":null,"idempotency_key":null,"kind":null,"name":"f","new_body":"x","path":"a","symbol_line":null,"working_directory":null})");
}

TEST(EditInputs, WrittenFormsReadBack) {
  BatchRenameInput rn;
  rn.path = "a";
  rn.name = "f";
  rn.new_name = "g";
  // Written, read and written again, the record must give the same text. Comparing texts covers
  // the whole record at once, including the optional fields, which are written as null when unset
  // and so have to be accepted as null.
  const std::string w = record::input::write_record(rn).dump();
  EXPECT_EQ(w, R"({"code_only":null,"dry_run":null,"idempotency_key":null,"kind":null,"name":"f","new_name":"g","path":"a","symbol_line":null,"working_directory":null})");
  auto back = record::input::read_record_text<BatchRenameInput>(w);
  ASSERT_TRUE(back);
  EXPECT_EQ(record::input::write_record(*back).dump(), w);

  EditWithinSymbolInput ew;
  ew.path = "a";
  // An unset flag is written as false and not as null, which matters because the reader refuses a
  // null replace_all.
  EXPECT_EQ(record::input::write_record(ew)["replace_all"], false);
  BatchInsertInput bi;
  bi.content = "x";
  bi.position = InsertPosition::Before;
  // The fourth place of a target is its symbol_line, as the 3 in the expected text shows. The
  // position is written as the lower-case word, the form the reader takes.
  bi.targets = std::vector<InsertTarget>{InsertTarget{"a.rs", "f", std::nullopt, 3, std::nullopt}};
  const std::string wi = record::input::write_record(bi).dump();
  EXPECT_EQ(wi, R"({"content":"x","dry_run":null,"idempotency_key":null,"position":"before","targets":[{"kind":null,"name":"f","path":"a.rs","symbol_line":3,"working_directory":null}],"working_directory":null})");
  auto bi_back = record::input::read_record_text<BatchInsertInput>(wi);
  ASSERT_TRUE(bi_back) << bi_back.error().full();
  EXPECT_EQ(record::input::write_record(*bi_back).dump(), wi);
}

// Every "$defs" name stands for one type across the catalogue.
TEST(EditInputs, EachDefinitionNameHasOneSchema) {
  // Maps each definition name to the first schema found for it, over all the declared tools.
  std::map<std::string, nlohmann::json> seen;
  for (const auto& d : tool_declarations()) {
    const auto schema = d.input_schema();
    if (!schema->contains("$defs")) continue;
    for (const auto& [name, def] : (*schema)["$defs"].items()) {
      // When the name is already known, emplace changes nothing and returns the earlier entry, so
      // the check compares this tool's schema with the first one seen. A new name is compared with
      // its own copy and passes.
      auto [it, added] = seen.emplace(name, def);
      EXPECT_EQ(it->second, def) << name << " in " << d.name;
    }
  }
  // The loop would also pass with no definitions at all, so these names prove that there was
  // something to compare.
  EXPECT_TRUE(seen.contains("SingleEdit"));
  EXPECT_TRUE(seen.contains("EditOperation"));
  EXPECT_TRUE(seen.contains("InsertTarget"));
  // The field refers to the shared type and keeps its own description beside the reference, so the
  // description is not part of what the loop compares under EditOperation.
  EXPECT_EQ(seen.at("SingleEdit")["properties"]["operation"],
            nlohmann::json::parse(R"({"$ref":"#/$defs/EditOperation","description":"The edit operation to perform."})"));
}

}  // namespace
}  // namespace tessarin::tools
