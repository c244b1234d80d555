// The records of a batch edit: one `SingleEdit` per symbol with its
// `EditOperation`, and the readers of the `edits` list in every shape agents
// send it (objects, JSON text, stringified objects, one-line compact edits).
// Every reader is a pure function of its input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/input_record.h"
#include "record/json_value.h"

namespace tessarin::tools::edit {

// The operation of one batch edit, tagged by "type".
struct EditOperation {
  enum class Type { Replace, InsertBefore, InsertAfter, Delete, EditWithin };
  Type type = Type::Replace;
  std::string new_body;  // Replace
  std::string content;   // InsertBefore, InsertAfter
  std::string old_text;  // EditWithin
  std::string new_text;  // EditWithin
  bool operator==(const EditOperation&) const = default;
};

struct SingleEdit {
  std::string path;
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> symbol_line;
  EditOperation operation;
  std::optional<std::string> working_directory;
  bool operator==(const SingleEdit&) const = default;
  // Declares the schema and the written form; reading goes through
  // deserialize_edit_or_str.
  static const record::input::RecordSpec<SingleEdit>& spec();
};

// The tag word of a variant ("replace", …, "edit_within").
std::string_view operation_tag_word(EditOperation::Type type);
// A tag word to its variant number 0 to 4, or the unknown-variant error.
record::json::ReadResult<std::uint32_t> operation_number_for_name(std::string_view word);

// An operation from a parsed value, as a stringified object carries it: the
// tag must be a string.
record::json::ReadResult<EditOperation> deserialize_edit_operation(const record::json::Value& v);

// The one-line form "path::name => op body"; nothing when it is not one.
std::optional<SingleEdit> parse_compact_single_edit(std::string_view text);

// One element of an `edits` array (with the second reading of a string
// element), and one element read from JSON text.
record::json::ReadResult<SingleEdit> deserialize_edit_or_str(const record::json::Value& v);
record::json::ReadResult<SingleEdit> deserialize_edit_or_str_text(std::string_view text);

// `BatchEditInput.edits`: an array, or a string holding the JSON text of one.
record::json::ReadResult<std::vector<SingleEdit>> deserialize_edit_list(const record::json::Value& v);

// The operation's kind in a record: schema and written form.
struct EditOperationKind {
  using value_type = EditOperation;
  static record::json::ReadResult<EditOperation> read(const record::json::Value& v);
  static nlohmann::json schema(record::input::SchemaDefs& defs);
  static nlohmann::ordered_json write(const EditOperation& op);
};

// The `edits` member: required, declared as an array of `SingleEdit`.
struct EditList {
  using value_type = std::vector<SingleEdit>;
  static record::json::ReadResult<value_type> read(const record::json::Value& v) { return deserialize_edit_list(v); }
  static nlohmann::json schema(record::input::SchemaDefs& defs);
  static nlohmann::ordered_json write(const value_type& edits);
};

}  // namespace tessarin::tools::edit
