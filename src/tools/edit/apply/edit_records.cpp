/*
 * Reads edits, each an operation on a named symbol in a file, from JSON values, JSON text or a
 * compact one-line string, and writes them and their schema. One table of operation variants
 * drives the JSON tag lookup, field reading, schema and output. An element is tried as an object,
 * then, if it is a string, as a stringified object or the compact form; deserialize_edit_or_str
 * adds a last try at the string as JSON text of an element. The forms differ in strictness: the
 * object form takes operation numbers and fails on a repeated key, the stringified one takes tag
 * names and keeps the last of repeated keys.
 */
#include "tools/edit/apply/edit_records.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/text.h"
#include "record/lenient.h"

namespace tessarin::tools::edit {

namespace {

using record::json::ReadError;
using record::json::ReadResult;
using record::json::Value;

constexpr const char* kNoEditOrStr = "data did not match any variant of untagged enum EditOrStr";

// The lists fields and names run in parallel: entry i of one is the member that entry i of the
// other names. Their order is also the order in which the array form gives the values.
struct OperationVariant {
  EditOperation::Type type;
  const char* tag;
  std::vector<std::string EditOperation::*> fields;
  std::vector<const char*> names;
  const char* expected_length;  // the invalid-length expectation, or null
  const char* description;
};

// Rows are picked by the numeric value of EditOperation::Type and by the tag number a caller
// sends, so they must keep the enum's order. Moving a row would change what a number means: 3 is
// delete now.
const std::array<OperationVariant, 5>& operation_variants() {
  static const std::array<OperationVariant, 5> kVariants = {{
      {EditOperation::Type::Replace, "replace", {&EditOperation::new_body}, {"new_body"},
       "struct variant EditOperation::Replace with 1 element", "Replace the entire symbol definition."},
      {EditOperation::Type::InsertBefore, "insert_before", {&EditOperation::content}, {"content"},
       "struct variant EditOperation::InsertBefore with 1 element", "Insert code before the symbol."},
      {EditOperation::Type::InsertAfter, "insert_after", {&EditOperation::content}, {"content"},
       "struct variant EditOperation::InsertAfter with 1 element", "Insert code after the symbol."},
      {EditOperation::Type::Delete, "delete", {}, {}, "unit variant EditOperation::Delete",
       "Delete the symbol."},
      {EditOperation::Type::EditWithin, "edit_within", {&EditOperation::old_text, &EditOperation::new_text},
       {"old_text", "new_text"}, "struct variant EditOperation::EditWithin with 2 elements",
       "Find-and-replace within the symbol."},
  }};
  return kVariants;
}

// The members named `key`: the first, and whether there was more than one.
struct Found {
  // Points into the searched value, which must outlive this result.
  const record::json::Member* member = nullptr;
  bool repeated = false;
};
Found find_member(const Value& v, std::string_view key) {
  Found f;
  for (const auto& m : v.members) {
    if (m.key != key) continue;
    if (f.member != nullptr) {
      f.repeated = true;
      break;
    }
    f.member = &m;
  }
  return f;
}

// The variant a tag names. The object form also takes the variant number.
ReadResult<const OperationVariant*> variant_for_tag(const Value& tag, bool numeric_tags) {
  if (tag.kind == Value::Kind::String) {
    auto n = operation_number_for_name(tag.text);
    if (!n) return ReadError(n.error().message, tag.end);
    return &operation_variants()[*n];
  }
  if (numeric_tags && tag.kind == Value::Kind::UInt) {
    // The bound is checked before the row is taken: 4 gives edit_within, 5 gets the error below.
    // The 5 written out in that text has to follow the table's size.
    if (tag.uint < operation_variants().size()) return &operation_variants()[tag.uint];
    return ReadError(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 5", tag.uint), tag.end);
  }
  return record::json::invalid_type(tag, "variant identifier");
}

ReadResult<std::string> string_field(const Value& v) {
  if (v.kind != Value::Kind::String) return record::json::invalid_type(v, "a string");
  return v.text;
}

// Step by step as the tagged operation reads: object with "type" anywhere,
// or an array of the tag and the fields in order.
ReadResult<EditOperation> read_operation(const Value& v, bool numeric_tags) {
  if (v.kind == Value::Kind::Object) {
    const Found tag = find_member(v, "type");
    if (tag.member == nullptr) return ReadError("missing field `type`", v.end);
    if (tag.repeated) return ReadError("duplicate field `type`", v.end);
    auto variant = variant_for_tag(tag.member->value, numeric_tags);
    if (!variant) return std::move(variant).take_error();
    EditOperation op;
    op.type = (*variant)->type;
    const auto& names = (*variant)->names;
    // Only the variant's own names are looked up, so other members are ignored: a delete with a
    // stray "content" member still reads as a plain delete.
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Found f = find_member(v, names[i]);
      if (f.member == nullptr) return ReadError(fmt::format("missing field `{}`", names[i]), v.end);
      if (f.repeated) return ReadError(fmt::format("duplicate field `{}`", names[i]), v.end);
      auto s = string_field(f.member->value);
      if (!s) return std::move(s).take_error();
      op.*((*variant)->fields[i]) = std::move(*s);
    }
    return op;
  }
  if (v.kind == Value::Kind::Array) {
    if (v.items.empty()) return ReadError("missing field `type`", v.end);
    auto variant = variant_for_tag(v.items[0], numeric_tags);
    if (!variant) return std::move(variant).take_error();
    const OperationVariant& var = **variant;
    // The tag is not counted. ["edit_within", "a", "b"] gives 2, with "a" going to old_text and
    // "b" to new_text, and ["delete"] gives 0. A value too few or too many fails; nothing is
    // filled in.
    const std::size_t given = v.items.size() - 1;
    if (given != var.fields.size()) {
      return ReadError(fmt::format("invalid length {}, expected {}", given, var.expected_length), v.end);
    }
    EditOperation op;
    op.type = var.type;
    for (std::size_t i = 0; i < var.fields.size(); ++i) {
      auto s = string_field(v.items[i + 1]);
      if (!s) return std::move(s).take_error();
      op.*(var.fields[i]) = std::move(*s);
    }
    return op;
  }
  return record::json::invalid_type(v, "internally tagged enum EditOperation");
}

// The object form of an element: exact keys, a repeated key fails, every
// failure is the caller's one untagged text.
std::optional<SingleEdit> read_object_form(const Value& v) {
  if (v.kind != Value::Kind::Object) return std::nullopt;
  SingleEdit out;
  bool path = false, name = false, kind = false, line = false, operation = false, wd = false;
  // A key counts as seen even when its value was null, so "kind": null followed by "kind": "fn"
  // fails the whole form.
  auto once = [](bool& seen) {
    if (seen) return false;
    seen = true;
    return true;
  };
  // A key that matches no branch is passed over without failing the form.
  for (const auto& m : v.members) {
    const Value& x = m.value;
    if (m.key == "path" || m.key == "name") {
      if (!once(m.key == "path" ? path : name) || x.kind != Value::Kind::String) return std::nullopt;
      (m.key == "path" ? out.path : out.name) = x.text;
    } else if (m.key == "kind" || m.key == "working_directory") {
      if (!once(m.key == "kind" ? kind : wd)) return std::nullopt;
      auto& slot = m.key == "kind" ? out.kind : out.working_directory;
      // An explicit null leaves the slot as a missing key would; a value that is neither string
      // nor null fails the form.
      if (x.kind == Value::Kind::String) {
        slot = x.text;
      } else if (x.kind != Value::Kind::Null) {
        return std::nullopt;
      }
    } else if (m.key == "symbol_line") {
      if (!once(line)) return std::nullopt;
      auto n = record::lenient::deserialize_lenient_u32(x);
      if (!n) return std::nullopt;
      out.symbol_line = *n;
    } else if (m.key == "operation") {
      if (!once(operation)) return std::nullopt;
      // Operation numbers are accepted here, unlike in read_stringified_object. The detailed error
      // is dropped, since this form reports failure only as an empty result.
      auto op = read_operation(x, true);
      if (!op) return std::nullopt;
      out.operation = std::move(*op);
    }
  }
  // Only presence counts: an empty path or name passes here, while read_stringified_object refuses
  // it.
  if (!path || !name || !operation) return std::nullopt;
  return out;
}

std::string compact_form_error(std::string_view text) {
  return fmt::format(
      "SingleEdit string must be 'path::name => operation body' (operations: replace, insert_before, insert_after, "
      "delete, edit_within old >>> new) or a JSON object with path/name/operation fields, got '{}'",
      text);
}

// A parsed document keeps one entry per key, the last given.
Value deduplicated(const Value& v) { return record::json::buffer_json_value(record::json::to_json(v)); }

// A string's text holding a JSON object, read key by key.
ReadResult<SingleEdit> read_stringified_object(const Value& parsed, std::string_view text) {
  // Must stay a named local for the whole function, because get hands out pointers into it.
  const Value obj = deduplicated(parsed);
  SingleEdit out;
  auto get = [&obj](std::string_view key) -> const Value* {
    const Found f = find_member(obj, key);
    return f.member ? &f.member->value : nullptr;
  };
  // A path or name that is not a string is skipped like a missing one, and the emptiness check at
  // the end turns both into an error. An optional member of the wrong type is dropped silently.
  if (const Value* p = get("path"); p && p->is_string()) out.path = p->text;
  if (const Value* n = get("name"); n && n->is_string()) out.name = n->text;
  if (const Value* k = get("kind"); k && k->is_string()) out.kind = k->text;
  // Only a non-negative integer counts; its low 32 bits are the line.
  if (const Value* l = get("symbol_line"); l && l->kind == Value::Kind::UInt) {
    out.symbol_line = static_cast<std::uint32_t>(l->uint);
  }
  const Value* op = get("operation");
  if (op == nullptr) return ReadError("missing 'operation' in stringified SingleEdit");
  // Tag names only: a number as the type fails here. A bad operation is reported before an empty
  // path or name, as that check comes later.
  auto operation = deserialize_edit_operation(*op);
  if (!operation) return ReadError(operation.error().message);
  out.operation = std::move(*operation);
  if (const Value* w = get("working_directory"); w && w->is_string()) out.working_directory = w->text;
  if (out.path.empty() || out.name.empty()) {
    return ReadError(fmt::format("SingleEdit stringified object must have non-empty path and name, got '{}'", text));
  }
  return out;
}

// The text of a string element: a stringified object, else the compact form.
ReadResult<SingleEdit> read_string_text(std::string_view text) {
  // JSON that parses to something other than an object still goes on to the compact form. Once it
  // is an object, its own error stands and the compact form is not tried.
  if (auto parsed = record::json::parse_json_text(text); parsed && parsed->is_object()) {
    return read_stringified_object(*parsed, text);
  }
  if (auto compact = parse_compact_single_edit(text)) return std::move(*compact);
  return ReadError(compact_form_error(text));
}

// Steps shared by both entry points once the element is a buffered value.
ReadResult<SingleEdit> read_buffered_element(const Value& v) {
  // A string fails the object form at once and goes on to the text forms. An object that fails has
  // no other form to try, so it ends in the one generic text, whatever was wrong inside it.
  if (auto edit = read_object_form(v)) return std::move(*edit);
  if (v.is_string()) return read_string_text(v.text);
  return ReadError(kNoEditOrStr);
}

// Sets rest only on a match. The space at the end of the prefix keeps "replacement x" from
// counting as "replace", and all that follows that one space is kept, further spaces included.
bool starts_with_word(std::string_view s, std::string_view word_and_space, std::string_view& rest) {
  if (!s.starts_with(word_and_space)) return false;
  rest = s.substr(word_and_space.size());
  return true;
}

}  // namespace

// The enum value is used as a row index without a check, so a new operation type needs its row at
// the same position in the table.
std::string_view operation_tag_word(EditOperation::Type type) {
  return operation_variants()[static_cast<std::size_t>(type)].tag;
}

// The match is exact, case included. The number returned is the row index, which variant_for_tag
// uses directly; "insert_after" gives 2.
record::json::ReadResult<std::uint32_t> operation_number_for_name(std::string_view word) {
  const auto& variants = operation_variants();
  for (std::uint32_t i = 0; i < variants.size(); ++i) {
    if (word == variants[i].tag) return i;
  }
  return ReadError(fmt::format(
      "unknown variant `{}`, expected one of `replace`, `insert_before`, `insert_after`, `delete`, `edit_within`",
      word));
}

record::json::ReadResult<EditOperation> deserialize_edit_operation(const record::json::Value& v) {
  return read_operation(v, false);
}

std::optional<SingleEdit> parse_compact_single_edit(std::string_view text) {
  // The first arrow splits the text, so a body may contain " => " itself but a path or name
  // cannot.
  const std::size_t arrow = text.find(" => ");
  if (arrow == std::string_view::npos) return std::nullopt;
  const std::string_view left = text.substr(0, arrow);
  const std::string_view right = text::trim(text.substr(arrow + 4));

  // The first "::" ends the path, so src/a.rs::Foo::bar names Foo::bar in src/a.rs. Without one
  // the last single colon counts, so C:/a.rs:foo keeps its drive colon and names foo in C:/a.rs.
  std::size_t cut = left.find("::");
  std::size_t skip = 2;
  if (cut == std::string_view::npos) {
    cut = left.rfind(':');
    skip = 1;
  }
  if (cut == std::string_view::npos) return std::nullopt;
  const std::string_view path = text::trim(left.substr(0, cut));
  const std::string_view name_part = left.substr(cut + skip);
  if (path.empty() || name_part.empty()) return std::nullopt;

  SingleEdit edit;
  edit.path = std::string(path);
  edit.name = std::string(text::trim(name_part));
  std::string_view rest;
  EditOperation& op = edit.operation;
  // Delete has no body and must be the whole right side; "delete x" matches no branch and fails
  // the parse. The other operations need a space and a body, so a bare "replace" fails too.
  if (right == "delete") {
    op.type = EditOperation::Type::Delete;
  } else if (starts_with_word(right, "replace ", rest)) {
    op.type = EditOperation::Type::Replace;
    op.new_body = std::string(rest);
  } else if (starts_with_word(right, "insert_before ", rest)) {
    op.type = EditOperation::Type::InsertBefore;
    op.content = std::string(rest);
  } else if (starts_with_word(right, "insert_after ", rest)) {
    op.type = EditOperation::Type::InsertAfter;
    op.content = std::string(rest);
  } else if (starts_with_word(right, "edit_within ", rest)) {
    // For "a >>> b" the separator is found at 1, so old_text is "a" and new_text starts at 6. The
    // first separator counts: new_text may contain another, old_text cannot.
    const std::size_t sep = rest.find(" >>> ");
    if (sep == std::string_view::npos) return std::nullopt;
    op.type = EditOperation::Type::EditWithin;
    op.old_text = std::string(rest.substr(0, sep));
    op.new_text = std::string(rest.substr(sep + 5));
  } else {
    return std::nullopt;
  }
  return edit;
}

// The text must be JSON as a whole: a compact edit is taken only as a quoted JSON string, and bare
// it ends in the parser's error.
record::json::ReadResult<SingleEdit> deserialize_edit_or_str_text(std::string_view text) {
  auto parsed = record::json::parse_json_text(text);
  if (!parsed) return std::move(parsed).take_error();
  return read_buffered_element(*parsed);
}

// The second reading accepts, for instance, a string holding an object whose operation is {"type":
// 3}: the stringified reading refuses the number, but parsed again as an element it meets the
// object form, which takes it as delete.
record::json::ReadResult<SingleEdit> deserialize_edit_or_str(const record::json::Value& v) {
  auto first = read_buffered_element(v);
  if (first || !v.is_string()) return first;
  // A string that is itself JSON text of an element: encoded twice, or an
  // object only the object form takes.
  if (auto second = deserialize_edit_or_str_text(v.text)) return second;
  // When both readings fail, the error of the first is the one reported.
  return first;
}

record::json::ReadResult<std::vector<SingleEdit>> deserialize_edit_list(const record::json::Value& v) {
  // Leaves either the list's values or a string whose text still has to be parsed as a list; the
  // two cases are handled separately below.
  auto list = record::lenient::deserialize_required_list_or_string(v);
  if (!list) return std::move(list).take_error();
  std::vector<SingleEdit> out;
  if (auto* items = std::get_if<std::vector<Value>>(&*list)) {
    out.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
      auto e = deserialize_edit_or_str((*items)[i]);
      // The first bad element fails the whole list, and its index goes into the error, so a caller
      // never gets a shortened list.
      if (!e) return record::lenient::wrap_list_element_error(i, ReadError(e.error().message));
      out.push_back(std::move(*e));
    }
    return out;
  }
  auto elements = record::lenient::parse_list_text(std::get<std::string>(*list));
  if (!elements) return std::move(elements).take_error();
  out.reserve(elements->size());
  for (const Value& e : *elements) {
    // Elements from list text get no second reading as JSON text, unlike those of a real list
    // above.
    auto edit = read_buffered_element(e);
    // The inner error carries the element's end position; its full text becomes the message of the
    // error returned.
    if (!edit) return ReadError(ReadError(edit.error().message, e.end).full());
    out.push_back(std::move(*edit));
  }
  return out;
}

// Takes operation numbers as well as names, as the object form of an element does.
record::json::ReadResult<EditOperation> EditOperationKind::read(const record::json::Value& v) {
  return read_operation(v, true);
}

// Describes one object shape per table row, with "type" fixed to the tag and every field required.
// The array form and the operation numbers, which read also accepts, are not listed.
nlohmann::json EditOperationKind::schema(record::input::SchemaDefs& defs) {
  return defs.ref("EditOperation", [](record::input::SchemaDefs&) {
    nlohmann::json one_of = nlohmann::json::array();
    for (const auto& variant : operation_variants()) {
      nlohmann::json props{{"type", {{"type", "string"}, {"const", variant.tag}}}};
      nlohmann::json required = nlohmann::json::array({"type"});
      for (const char* n : variant.names) {
        props[n] = {{"type", "string"}};
        required.push_back(n);
      }
      one_of.push_back(
          {{"type", "object"}, {"properties", props}, {"required", required}, {"description", variant.description}});
    }
    return nlohmann::json{{"oneOf", one_of}};
  });
}

nlohmann::ordered_json EditOperationKind::write(const EditOperation& op) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  const auto& variant = operation_variants()[static_cast<std::size_t>(op.type)];
  // In byte order of the keys: every field name sorts before "type".
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < variant.fields.size(); ++i) order.push_back(i);
  // Indices are sorted, not names, so each name stays paired with its field. For edit_within this
  // puts new_text before old_text, the reverse of the table, and ordered_json keeps the order of
  // insertion.
  std::sort(order.begin(), order.end(),
            [&variant](std::size_t a, std::size_t b) { return std::string_view(variant.names[a]) < variant.names[b]; });
  for (std::size_t i : order) o[variant.names[i]] = op.*(variant.fields[i]);
  o["type"] = variant.tag;
  return o;
}

nlohmann::json EditList::schema(record::input::SchemaDefs& defs) {
  return {{"type", "array"}, {"items", record::input::RecordKind<SingleEdit>::schema(defs)}};
}

nlohmann::ordered_json EditList::write(const value_type& edits) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& e : edits) a.push_back(SingleEdit::spec().write(e));
  return a;
}

const record::input::RecordSpec<SingleEdit>& SingleEdit::spec() {
  // Built once, on the first call, and shared by later ones, so the returned reference stays valid
  // after the call.
  static const auto s =
      record::input::RecordSpec<SingleEdit>("SingleEdit", "")
          .field<record::input::String>("path", &SingleEdit::path, "Relative file path.")
          .field<record::input::String>("name", &SingleEdit::name, "Symbol name.")
          .field<record::input::OptString>("kind", &SingleEdit::kind, "Optional kind filter.")
          .field<record::input::LenientU32>("symbol_line", &SingleEdit::symbol_line, "Line number to disambiguate.",
                                            record::input::Default(nullptr))
          .field<EditOperationKind>("operation", &SingleEdit::operation, "The edit operation to perform.")
          .field<record::input::OptString>(
              "working_directory", &SingleEdit::working_directory,
              "Per-edit caller working directory (absolute path). Overrides any\n`working_directory` set on the "
              "enclosing `BatchEditInput`. Consumed by\nthe `worktree-awareness` feature hook.",
              record::input::Default(nullptr));
  return s;
}

}  // namespace tessarin::tools::edit
