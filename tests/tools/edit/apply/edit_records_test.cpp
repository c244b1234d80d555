// The `edits` of a batch edit in every shape agents send, the one-line
// compact form, and the written form read back.
#include "tools/edit/apply/edit_records.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tools/core/tool_inputs.h"

namespace tessarin::tools::edit {
namespace {

using Type = EditOperation::Type;

// `edits` given as parsed MCP arguments.
record::json::ReadResult<std::vector<SingleEdit>> from_args(const std::string& edits_json) {
  // Wraps the text as the edits of a whole record, so the tests go through the same reader as a
  // tool call. The argument has to be valid JSON, since parse throws otherwise; broken list text
  // is therefore tested inside a JSON string. The ordered type keeps the keys as sent, so the
  // tests can place an operation's tag anywhere.
  auto args = nlohmann::ordered_json::parse(R"({"edits":)" + edits_json + "}");
  auto r = record::input::read_record_json<BatchEditInput>(&args);
  if (!r) return std::move(r).take_error();
  return std::move(r->edits);
}

// Gives "ok" for input that was accepted, so a row that should fail but doesn't shows up as an
// ordinary text mismatch and there is no error to read from a success.
std::string error_of(const std::string& edits_json) {
  auto r = from_args(edits_json);
  return r ? "ok" : r.error().full();
}

// Leaves kind, symbol_line and working_directory unset. Cases that need them set them on a copy.
SingleEdit edit(std::string path, std::string name, EditOperation op) {
  SingleEdit e;
  e.path = std::move(path);
  e.name = std::move(name);
  e.operation = std::move(op);
  return e;
}
EditOperation op_delete() { return {Type::Delete}; }
EditOperation op_replace(std::string body) { return {Type::Replace, std::move(body)}; }
// The skipped places for the body and the content are given as empty strings, the values a record
// read from input is expected to have there, because the cases compare whole records.
EditOperation op_within(std::string a, std::string b) { return {Type::EditWithin, "", "", std::move(a), std::move(b)}; }
EditOperation op_before(std::string c) { return {Type::InsertBefore, "", std::move(c)}; }

TEST(EditRecords, AcceptedForms) {
  // The next three records differ only in symbol_line, so a case that expects one of them tests
  // how the line number was read and nothing else.
  SingleEdit with_line = edit("a.rs", "f", op_delete());
  with_line.symbol_line = 12;
  SingleEdit low_bits = with_line;
  // The case gives 4294967297, which is 2^32 + 1. Only the low 32 bits are kept, which leaves 1.
  low_bits.symbol_line = 1;
  SingleEdit no_line = with_line;
  // Stands for a line that was given as the string "12" inside a stringified object: it is dropped
  // without an error, and the edit is still accepted.
  no_line.symbol_line.reset();
  SingleEdit full = edit("a.rs", "f", op_within("x", "y"));
  full.kind = "fn";
  // Comes from the object form, where the line given as the string "3" is read as 3, unlike in the
  // stringified form.
  full.symbol_line = 3;
  full.working_directory = "/w";
  struct Case {
    std::string edits;
    std::vector<SingleEdit> want;
  };
  // In the compact form a single colon also parts path and name, as in C:/w/a.rs:main. The
  // operation's text is split at the first ">>>" only, so a later one stays in the new text, and
  // the old text may be empty. Three blanks after "::" give an empty name, while the error cases
  // refuse the same edit with a single blank.
  const Case cases[] = {
      {R"(["src/lib.rs::parse => delete"])", {edit("src/lib.rs", "parse", op_delete())}},
      {R"(["C:/w/a.rs:main => replace fn main() {}"])", {edit("C:/w/a.rs", "main", op_replace("fn main() {}"))}},
      // The first "::" splits, so a qualified name stays whole; a drive letter stays in the path.
      {R"(["C:/w/a.rs::Outer::inner => delete"])", {edit("C:/w/a.rs", "Outer::inner", op_delete())}},
      {R"(["  a.rs :: f  =>   delete  "])", {edit("a.rs", "f", op_delete())}},
      // One space after the word; further blanks belong to the body.
      {R"(["a.rs::f => replace  x"])", {edit("a.rs", "f", op_replace(" x"))}},
      {R"(["a.rs::f => replace line1\nline2"])", {edit("a.rs", "f", op_replace("line1\nline2"))}},
      {R"(["a.rs::f => edit_within  >>> b"])", {edit("a.rs", "f", op_within("", "b"))}},
      {R"(["a.rs::f => edit_within a >>> b >>> c"])", {edit("a.rs", "f", op_within("a", "b >>> c"))}},
      {R"(["a.rs::f => insert_before // hi"])", {edit("a.rs", "f", op_before("// hi"))}},
      {R"(["a.rs::   => delete"])", {edit("a.rs", "", op_delete())}},
      // Stringified objects: the last repeated key wins; a number is the only line form.
      {R"(["{\"path\":\"a.rs\",\"name\":\"f\",\"symbol_line\":12,\"operation\":{\"type\":\"delete\"}}"])", {with_line}},
      {R"(["{\"path\":\"a.rs\",\"name\":\"f\",\"symbol_line\":4294967297,\"operation\":{\"type\":\"delete\"}}"])", {low_bits}},
      {R"(["{\"path\":\"a.rs\",\"name\":\"f\",\"symbol_line\":\"12\",\"operation\":{\"type\":\"delete\"}}"])", {no_line}},
      {R"(["{\"path\":\"x\",\"path\":\"a.rs\",\"name\":\"f\",\"operation\":{\"type\":\"delete\",\"extra\":1}}"])", {no_line}},
      // Second reading: a numeric tag or an empty name only the object form takes; a string encoded twice.
      {R"(["{\"path\":\"a.rs\",\"name\":\"f\",\"operation\":{\"type\":3}}"])", {edit("a.rs", "f", op_delete())}},
      {R"(["{\"path\":\"a.rs\",\"name\":\"\",\"operation\":{\"type\":\"delete\"}}"])", {edit("a.rs", "", op_delete())}},
      {R"(["\"a.rs::f => delete\""])", {edit("a.rs", "f", op_delete())}},
      // Object form: the tag anywhere, extra keys ignored, the array form of an operation.
      {R"([{"operation":{"old_text":"x","type":"edit_within","new_text":"y","z":1},"path":"a.rs","name":"f","kind":"fn","symbol_line":"3","working_directory":"/w"}])", {full}},
      {R"([{"path":"a.rs","name":"f","operation":["replace","b"]}])", {edit("a.rs", "f", op_replace("b"))}},
      {R"([{"path":"a.rs","name":"f","operation":{"type":1,"content":"c"}}])", {edit("a.rs", "f", op_before("c"))}},
      {R"([{"path":"","name":"","kind":null,"symbol_line":null,"operation":{"type":"delete"}}])", {edit("", "", op_delete())}},
      // The same list as JSON text.
      {R"(" [\"a.rs::f => delete\", {\"path\":\"b\",\"name\":\"g\",\"operation\":[\"replace\",\"x\"]}] ")",
       {edit("a.rs", "f", op_delete()), edit("b", "g", op_replace("x"))}},
      {R"([])", {}},
      {R"(" [ ] ")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edits);
    auto r = from_args(c.edits);
    // Has to stop the test here, since the next line reads the value, and a refused form has none.
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(EditRecords, Errors) {
  // The part of the message that the failed compact edits share. Each row adds the edit as it was
  // sent and the closing quote, so leading blanks and line breaks must come back untrimmed.
  const std::string long_text =
      "SingleEdit string must be 'path::name => operation body' (operations: replace, insert_before, insert_after, "
      "delete, edit_within old >>> new) or a JSON object with path/name/operation fields, got '";
  struct Case {
    std::string edits;
    std::string want;
  };
  // The word of an operation is matched exactly and needs a space after it, so "Delete" and
  // "replace" followed by a line break are refused. Numeric tags run from 0 to 4, which makes 5
  // unknown. In the array form the count leaves out the tag: ["edit_within","a"] has length 1
  // where 2 are needed. A column counts from 1, so in "[] x" the stray x is at column 4. A string
  // in place of the list must itself hold a list; one bare compact edit is refused.
  const Case cases[] = {
      {"null", "data did not match any variant of untagged enum VecOrStr"},
      {"{}", "data did not match any variant of untagged enum VecOrStr"},
      {"5", "data did not match any variant of untagged enum VecOrStr"},
      {R"("")", "EOF while parsing a value at line 1 column 0"},
      {R"("[] x")", "trailing characters at line 1 column 4"},
      {R"(["src/lib.rs::load => frobnicate"])", "element 0: " + long_text + "src/lib.rs::load => frobnicate'"},
      {R"(["a.rs::f => replace"])", "element 0: " + long_text + "a.rs::f => replace'"},
      {R"(["a.rs::f => replace\nx"])", "element 0: " + long_text + "a.rs::f => replace\nx'"},
      {R"(["a.rs::f => edit_within a"])", "element 0: " + long_text + "a.rs::f => edit_within a'"},
      {R"(["a.rs::f => Delete"])", "element 0: " + long_text + "a.rs::f => Delete'"},
      {R"(["a.rs => delete"])", "element 0: " + long_text + "a.rs => delete'"},
      {R"(["a.rs:: => delete"])", "element 0: " + long_text + "a.rs:: => delete'"},
      {R"(["  ::f => delete"])", "element 0: " + long_text + "  ::f => delete'"},
      // The object form never says why.
      {R"([{"path":"a.rs","name":"f"}])", "element 0: data did not match any variant of untagged enum EditOrStr"},
      {R"([{"path":"a","name":"f","operation":{"type":"zap"}}])",
       "element 0: data did not match any variant of untagged enum EditOrStr"},
      {R"([{"path":"a","name":"f","operation":{"type":5}}])",
       "element 0: data did not match any variant of untagged enum EditOrStr"},
      {R"(["a.rs::f => delete", 7])", "element 1: data did not match any variant of untagged enum EditOrStr"},
      // Stringified objects do.
      {R"(["{\"path\":\"a.rs\",\"name\":\"f\"}"])", "element 0: missing 'operation' in stringified SingleEdit"},
      {R"(["{\"path\":\"a\",\"name\":\"f\",\"operation\":{\"type\":\"Delete\"}}"])",
       "element 0: unknown variant `Delete`, expected one of `replace`, `insert_before`, `insert_after`, `delete`, "
       "`edit_within`"},
      {R"(["{\"path\":\"a\",\"name\":\"f\",\"operation\":[\"edit_within\",\"a\"]}"])",
       "element 0: invalid length 1, expected struct variant EditOperation::EditWithin with 2 elements"},
      {R"(["{\"path\":\"a\",\"name\":\"f\",\"operation\":[]}"])", "element 0: missing field `type`"},
      {R"(["{\"path\":\"a\",\"name\":\"f\",\"operation\":{\"type\":\"edit_within\"}}"])",
       "element 0: missing field `old_text`"},
      {R"(["{\"path\":\"a\",\"name\":\"f\",\"operation\":{\"type\":\"replace\",\"new_body\":1}}"])",
       "element 0: invalid type: integer `1`, expected a string"},
      {R"(["{\"path\":\"a\",\"name\":\"f\",\"operation\":\"delete\"}"])",
       "element 0: invalid type: string \"delete\", expected internally tagged enum EditOperation"},
      {R"(["{\"path\":\"a\",\"name\":\"f\",\"operation\":[\"delete\",\"x\"]}"])",
       "element 0: invalid length 1, expected unit variant EditOperation::Delete"},
      // The text form has positions, no element index and no second reading.
      {R"("[\"{\\\"path\\\":\\\"a\\\",\\\"name\\\":\\\"f\\\",\\\"operation\\\":{\\\"type\\\":3}}\"]")",
       "invalid type: integer `3`, expected variant identifier at line 1 column 61"},
      {R"("[\"{\\\"path\\\":\\\"a\\\",\\\"name\\\":\\\"\\\",\\\"operation\\\":{\\\"type\\\":\\\"delete\\\"}}\"]")",
       "SingleEdit stringified object must have non-empty path and name, got '{\"path\":\"a\",\"name\":\"\","
       "\"operation\":{\"type\":\"delete\"}}' at line 1 column 69"},
      {R"("[{\"path\":\"a\",\"path\":\"b\",\"name\":\"f\",\"operation\":{\"type\":\"delete\"}}]")",
       "data did not match any variant of untagged enum EditOrStr at line 1 column 65"},
      {R"("[{\"path\":\"a\",\"name\":\"f\",\"operation\":{\"type\":\"delete\",\"type\":\"delete\"}}]")",
       "data did not match any variant of untagged enum EditOrStr at line 1 column 70"},
      {R"("src/a.rs::f => delete")", "expected value at line 1 column 1"},
  };
  // Uses EXPECT, so one run shows all the messages that differ and not just the first.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.edits), c.want) << c.edits;
}

TEST(EditRecords, OperationWordsAndNumbers) {
  // The place of a word in this array is its number on the wire and also the value of the enum, so
  // delete is 3 and insert_before is 1, as the numeric tags in the accepted forms rely on.
  // Reordering the enum would change what such input means.
  const char* words[] = {"replace", "insert_before", "insert_after", "delete", "edit_within"};
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(operation_number_for_name(words[i]).value(), i);
    EXPECT_EQ(operation_tag_word(static_cast<Type>(i)), words[i]);
  }
  // The lookup takes the word as it is and doesn't trim, so the caller has to remove blanks first.
  EXPECT_FALSE(operation_number_for_name(" delete"));
}

// Random records written in the JSON form and read back.
TEST(EditRecords, WrittenFormReadsBack) {
  // The seed is fixed, so a failing round comes back when the test is run again.
  std::mt19937 rng(7);
  auto text = [&rng]() {
    // Mixes characters that JSON has to escape with pieces of the compact form and brackets, which
    // could lead a reader to take a plain value for something else. The two bytes of the accented
    // letter are one entry, so no string holds half of it; dump throws on invalid UTF-8.
    static const std::vector<std::string> alphabet = {"a", "b", " ", "\n", "\"", "\\", ":", "=>", "{", "]", "\xc3\xa9"};
    std::string s;
    // Draws 0 to 5 pieces, so empty strings are among the values.
    for (int n = rng() % 6; n > 0; --n) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    BatchEditInput in;
    // Draws 0 to 3 edits, so an empty list is written and read back too.
    for (int n = rng() % 4; n > 0; --n) {
      SingleEdit e = edit(text(), text(), {static_cast<Type>(rng() % 5)});
      // Only the fields that belong to the chosen operation are filled. The written form of an
      // edit_within, shown at the end of this test, carries just its own two texts and the tag, so
      // a value in a foreign field would be lost and the records would differ after reading.
      if (e.operation.type == Type::Replace) e.operation.new_body = text();
      if (e.operation.type == Type::InsertBefore || e.operation.type == Type::InsertAfter) e.operation.content = text();
      if (e.operation.type == Type::EditWithin) e.operation = op_within(text(), text());
      if (rng() % 2) e.kind = text();
      // Takes the whole 32-bit range, so numbers too large for a signed 32-bit integer must
      // survive the trip as well.
      if (rng() % 2) e.symbol_line = static_cast<std::uint32_t>(rng());
      if (rng() % 2) e.working_directory = text();
      in.edits.push_back(std::move(e));
    }
    // The first draw decides whether the flag is set and the second gives its value, so unset,
    // true and false all have to stay distinct.
    if (rng() % 2) in.dry_run = rng() % 2 == 0;
    if (rng() % 2) in.idempotency_key = text();
    const std::string written = record::input::write_record(in).dump();
    auto back = record::input::read_record_text<BatchEditInput>(written);
    // Stops at the first record that can't be read, because the checks below use its value, and
    // prints the text that caused it.
    ASSERT_TRUE(back) << written << "\n" << back.error().full();
    EXPECT_EQ(back->edits, in.edits) << written;
    EXPECT_EQ(back->dry_run, in.dry_run);
    EXPECT_EQ(back->idempotency_key, in.idempotency_key);
  }
  // The round trip would still pass if the writer and the reader changed together, so one record
  // is pinned to its exact text. The keys come out in alphabetical order, which puts the tag after
  // old_text and new_text; the reader must therefore accept a tag that isn't first.
  BatchEditInput one;
  one.edits.push_back(edit("a", "f", op_within("x", "y")));
  EXPECT_EQ(
      record::input::write_record(one).dump(),
      R"({"dry_run":null,"edits":[{"kind":null,"name":"f","operation":{"new_text":"y","old_text":"x","type":"edit_within"},)"
      R"("path":"a","symbol_line":null,"working_directory":null}],"idempotency_key":null,"working_directory":null})");
}

}  // namespace
}  // namespace tessarin::tools::edit
