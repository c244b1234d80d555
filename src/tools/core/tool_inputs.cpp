/*
 * Turns the JSON arguments of tool calls into typed input records, and supplies the key names and
 * descriptions that clients read about them. Each record's spec() builds one shared RecordSpec
 * that binds a JSON key to a member, a value reader and a description. Small value kinds with
 * read, schema and write cover shapes such as insert positions and insert targets. Two tools read
 * through a wider private record first: read_input folds its include_tests flag into the sections
 * list as a marker entry, which later code can test for and strip. Limits and cross-field rules
 * named in the descriptions are text for the client; the specs here attach no such checks.
 */
#include "tools/core/tool_inputs.h"

#include <array>

namespace tessarin::tools {

// Accepts two spellings of the same choice: the plain text "before", or an object with that text
// as its one key and null as its value, {"before": null}. Both go through from_text, so the known
// names and the error wording stay the same for either form.
record::json::ReadResult<InsertPosition> InsertPositionKind::read(const record::json::Value& v) {
  // The caller passes the end position because the text may come from a string value or from an
  // object key, and an error should point at whichever it was. The comparison is exact: "Before"
  // or "after " is an unknown variant.
  auto from_text = [](const std::string& s, record::json::Pos end) -> record::json::ReadResult<InsertPosition> {
    if (s == "before") return InsertPosition::Before;
    if (s == "after") return InsertPosition::After;
    return record::json::ReadError(fmt::format("unknown variant `{}`, expected `before` or `after`", s), end);
  };
  if (v.kind == record::json::Value::Kind::String) return from_text(v.text, v.end);
  if (v.kind == record::json::Value::Kind::Object) {
    // An empty object and one with two or more keys both stop here. This check must stay ahead of
    // the members[0] accesses below, which would be out of range on an empty object.
    if (v.members.size() != 1) return record::json::ReadError("invalid value: map, expected map with a single key", v.end);
    // The name decides before its value is looked at.
    auto named = from_text(v.members[0].key, v.members[0].key_end);
    // For {"middle": 5} the caller hears about the unknown variant `middle`, not about the 5.
    if (!named) return named;
    // A position carries no data, so null is the one value allowed beside the key; {"before": 1}
    // names a known variant but still fails, with the error placed on the 1.
    if (!v.members[0].value.is_null()) return record::json::invalid_type(v.members[0].value, "unit");
    return named;
  }
  // Null lands here too, along with numbers, booleans and arrays, so a position cannot be passed
  // as null to mean a default.
  return record::json::invalid_type(v, "string or map");
}

// Files the schema under the shared name "InsertPosition" through defs.ref instead of spelling it
// out at the place of use. It offers just the string form, although read also takes the one-key
// object, so clients are steered to the simpler spelling. The two enum texts must stay in step
// with from_text.
nlohmann::json InsertPositionKind::schema(record::input::SchemaDefs& defs) {
  return defs.ref("InsertPosition", [](record::input::SchemaDefs&) {
    return nlohmann::json{{"type", "string"}, {"enum", {"before", "after"}}};
  });
}

// Produces the plain string form, which read accepts back. Whatever is not Before is written as
// "after", so a further enumerator would need its own branch here as well as in from_text and the
// schema.
nlohmann::ordered_json InsertPositionKind::write(InsertPosition p) {
  return p == InsertPosition::Before ? "before" : "after";
}

// Reads an optional unsigned 64-bit number strictly by the kind of the JSON value. Nothing is
// converted: the text "500" is a type error, not 500.
record::json::ReadResult<OptU64::value_type> OptU64::read(const record::json::Value& v) {
  // Null gives an empty optional, not zero, so a caller can still tell "no value" from an explicit
  // 0.
  if (v.kind == record::json::Value::Kind::Null) return value_type();
  if (v.kind == record::json::Value::Kind::UInt) return value_type(v.uint);
  // A number held as a signed integer is refused as an invalid value instead of a wrong type,
  // since it is a number but not one a u64 can take: -5 gives "invalid value: integer `-5`,
  // expected u64".
  if (v.kind == record::json::Value::Kind::Int) {
    return record::json::ReadError(fmt::format("invalid value: integer `{}`, expected u64", v.sint), v.end);
  }
  // Everything that is neither null nor one of the two integer kinds ends here, for example
  // strings, lists and objects.
  return record::json::invalid_type(v, "u64");
}

// Mirrors what read accepts: null or an integer from 0 up. nlohmann makes an object of the outer
// braces because every element is a pair that starts with a string; a third item inside one of
// those pairs would turn the whole value into an array.
nlohmann::json OptU64::schema(record::input::SchemaDefs&) {
  return {{"type", nlohmann::json::array({"integer", "null"})}, {"format", "uint64"}, {"minimum", 0}};
}

// The reverse of read: an empty optional becomes JSON null and a number, 0 included, is written as
// itself.
nlohmann::ordered_json OptU64::write(const value_type& n) {
  // The test has to come before the dereference below, because reading an empty optional is
  // undefined behaviour. It asks whether a value is present, not whether it is nonzero.
  if (!n) return nullptr;
  return *n;
}

// The spec is built on the first call and then shared, so the returned reference stays valid until
// static objects are destroyed at exit; C++ makes the first construction thread-safe. The other
// spec() functions follow the same pattern. The choice between a name and a byte range is told to
// clients in the text, while the chain below has no rule that enforces it, so a target with both
// gets through reading.
const record::input::RecordSpec<SymbolTarget>& SymbolTarget::spec() {
  // Plain auto makes s an object of its own. With auto& it could refer to the temporary that
  // starts the chain of field calls, which is gone at the end of the statement.
  static const auto s = record::input::RecordSpec<SymbolTarget>("SymbolTarget", "A single target in a `get_symbols` batch request.\n\nEither provide `name` (symbol lookup) or `start_byte`/`end_byte` (code slice).")
      .field<record::input::String>("path", &SymbolTarget::path, "Relative file path.")
      .field<record::input::OptString>("name", &SymbolTarget::name, "Symbol name for symbol lookup (mutually exclusive with byte range).")
      .field<record::input::OptString>("kind", &SymbolTarget::kind, "Kind filter for symbol lookup (e.g., \"fn\", \"struct\").")
      .field<record::input::LenientU32>("symbol_line", &SymbolTarget::symbol_line, "Disambiguate when multiple symbols share the same name. Pass the 1-based start line.", record::input::Default(nullptr))
      .field<record::input::LenientU32>("start_byte", &SymbolTarget::start_byte, "Start byte offset for code slice (mutually exclusive with name).", record::input::Default(nullptr))
      .field<record::input::LenientU32>("end_byte", &SymbolTarget::end_byte, "End byte offset for code slice (inclusive).", record::input::Default(nullptr));
  return s;
}

namespace {

// The "path::name" text of one insert target: split at the first "::", else
// at the last ":" (so a drive letter stays in the path). Nothing is trimmed.
record::json::ReadResult<InsertTarget> insert_target_from_text(const std::string& text) {
  // Only the first "::" separates, so later ones stay in the name: "src/a.rs::Foo::bar" gives path
  // "src/a.rs" and name "Foo::bar". skip is the length of the separator found, 2 here and 1 for a
  // single colon.
  std::size_t cut = text.find("::");
  std::size_t skip = 2;
  if (cut == std::string::npos) {
    // Searching from the right is what protects the drive letter. In "C:/src/a.rs:foo" the last
    // colon is at index 11, so the path is "C:/src/a.rs" and the name starts at index 12; a search
    // from the left would cut after "C".
    cut = text.rfind(':');
    skip = 1;
  }
  // Text with no colon at all, such as "foo", ends here. The check also keeps npos out of the
  // substr arithmetic below. Neither this error nor the next one has a position, because the
  // function sees only the text; the list reader adds the place.
  if (cut == std::string::npos)
    return record::json::ReadError("InsertTarget string must be 'path::name' or a JSON object with path/name fields, got '" +
                           text + "'");
  // The text form can carry a path and a name and nothing more, so the kind, line and working
  // directory of the target keep their initial values.
  InsertTarget t;
  t.path = text.substr(0, cut);
  // The start index is at most the length of the text, so substr cannot throw. For "a::" the cut
  // is 1 and the start is 3, equal to the length, which yields an empty name for the next check to
  // catch.
  t.name = text.substr(cut + skip);
  // Catches separators at either edge: "::foo" has no path and "a.rs:" has no name. As nothing is
  // trimmed, a name of a single space counts as non-empty.
  if (t.path.empty() || t.name.empty())
    return record::json::ReadError("InsertTarget string must have non-empty path and name, got '" + text + "'");
  return t;
}

// One target: an object with the target's keys, or a "path::name" string.
record::json::ReadResult<InsertTarget> insert_target_from_value(const record::json::Value& v) {
  // An object is judged by the spec of InsertTarget alone, and a string by the text rule alone;
  // there is no second attempt as the other form.
  if (v.is_object()) {
    auto r = InsertTarget::spec().read(v);
    // Returns on success only. When the spec refuses the object its own error is dropped and
    // control falls to the general message at the end, so a caller is not told which key was
    // missing or wrong.
    if (r) return r;
  } else if (v.is_string()) {
    // A string's error goes out as it is, which makes it more precise than that of a refused
    // object: it quotes the text and says what form was expected.
    return insert_target_from_text(v.text);
  }
  // Reached by objects the spec refused and by values that are neither object nor string, such as
  // null, numbers or nested lists.
  return record::json::ReadError("data did not match any variant of untagged enum TargetOrStr");
}

// The `targets` of a batch insert: a list of targets, or the JSON text of one.
struct InsertTargetList {
  using value_type = std::optional<std::vector<InsertTarget>>;
  // Reads in two steps. A lenient helper first settles whether the value is a list or a text; then
  // each element is turned into a target. On success the optional always holds a vector, possibly
  // an empty one, so an empty optional cannot come from this reader.
  static record::json::ReadResult<value_type> read(const record::json::Value& v) {
    auto r = record::lenient::deserialize_required_list_or_string(v);
    // The failed result is not used again, so its error can be moved out. The value type differs
    // from this function's, which is why the error is passed on and not the result itself.
    if (!r) return std::move(r).take_error();
    // Targets gather here and leave the function only once all of them have been read. Any bad
    // element returns at once and drops the ones before it, so a batch is read whole or not at
    // all.
    std::vector<InsertTarget> out;
    // get_if returns null when the variant does not hold a list, and that is how the text case
    // skips this branch.
    if (auto* items = std::get_if<std::vector<record::json::Value>>(&*r)) {
      // The loop counts with an index, unlike the one further down, because the index goes into
      // the error for a bad element.
      for (std::size_t i = 0; i < items->size(); ++i) {
        const record::json::Value& e = (*items)[i];
        if (e.is_string()) {
          // First as JSON text holding one target, then as "path::name".
          if (auto parsed = record::json::parse_json_text(e.text)) {
            // A string element may itself be the JSON text of a target, as in
            // "{\"path\":\"a.rs\",\"name\":\"foo\"}". If it does not parse, or parses to something
            // that is no target, this attempt is dropped without an error and the plain split
            // below takes over.
            if (auto t = insert_target_from_value(*parsed)) {
              out.push_back(std::move(*t));
              continue;
            }
          }
          // The usual route for an element such as "a.rs::foo", which is not valid JSON. It works
          // on the raw text of the element, not on anything left from the JSON attempt.
          auto t = insert_target_from_text(e.text);
          if (!t) return record::lenient::wrap_list_element_error(i, t.error());
          out.push_back(std::move(*t));
          // A string has been dealt with in full by now; without this it would be read a second
          // time below and added twice.
          continue;
        }
        // Only elements that are not strings get this far, so in practice this reads objects and
        // refuses the rest.
        auto t = insert_target_from_value(e);
        if (!t) return record::lenient::wrap_list_element_error(i, t.error());
        out.push_back(std::move(*t));
      }
      // An empty list passes and yields an optional with an empty vector. Whether a batch with no
      // targets makes sense is left to the code that uses the record.
      return value_type(std::move(out));
    }
    // Here the whole `targets` value was one string. It must hold the JSON text of a list, for
    // example "[\"a.rs::foo\"]"; a bare "a.rs::foo" goes to the same list parser, not to the
    // single-target split.
    auto list = record::lenient::parse_list_text(std::get<std::string>(*r));
    if (!list) return std::move(list).take_error();
    for (const auto& e : *list) {
      // Strings inside a list that came as text are split directly. They are not first tried as
      // JSON text, as the elements of a real list are, so unpacking text inside text stops at this
      // level.
      auto t = insert_target_from_value(e);
      // Only the message of the element's error is kept, and it is placed at the end of the
      // element within the parsed list. There is no element index in this branch.
      if (!t) return record::json::ReadError(t.error().message).at(e.end);
      out.push_back(std::move(*t));
    }
    return value_type(std::move(out));
  }
  // Leans on the ordinary record list, so clients are told about a list of InsertTarget objects.
  // Only reading is special here; the text forms are an allowance of read.
  static nlohmann::json schema(record::input::SchemaDefs& defs) { return record::input::RecordList<InsertTarget>::schema(defs); }
  // Writes through the ordinary record list too, which means the spelling a target arrived in is
  // not remembered: one given as "a.rs::foo" is held as path and name like any other.
  static nlohmann::ordered_json write(const value_type& v) { return record::input::RecordList<InsertTarget>::write(v); }
};

}  // namespace

// Describes the object form of one insert target and is what insert_target_from_value reads with.
// The text form reaches only `path` and `name`, so a key added here is open to object targets
// alone. The non-empty check on path and name belongs to the text form and is not repeated in this
// chain.
const record::input::RecordSpec<InsertTarget>& InsertTarget::spec() {
  static const auto s = record::input::RecordSpec<InsertTarget>("InsertTarget", "")
      .field<record::input::String>("path", &InsertTarget::path, "Relative file path.")
      .field<record::input::String>("name", &InsertTarget::name, "Symbol name.")
      .field<record::input::OptString>("kind", &InsertTarget::kind, "Optional kind filter.")
      .field<record::input::LenientU32>("symbol_line", &InsertTarget::symbol_line, "Line number to disambiguate.", record::input::Default(nullptr))
      .field<record::input::OptString>("working_directory", &InsertTarget::working_directory, "Per-target caller working directory (absolute path). Overrides any\n`working_directory` set on the enclosing `BatchInsertInput`. Consumed by\nthe `worktree-awareness` feature hook.", record::input::Default(nullptr));
  return s;
}

// `path` and `name` carry defaults, unlike in the other symbol tools, because a batch call may
// consist of `targets` alone. Reading therefore does not fail when a single lookup leaves one of
// them out; that has to be noticed after reading, once it is known whether targets were given.
const record::input::RecordSpec<GetSymbolInput>& GetSymbolInput::spec() {
  // Each entry of `targets` is read with SymbolTarget::spec, so a symbol lookup and a byte slice
  // may be mixed in one call. A change to that spec changes what this tool accepts.
  static const auto s = record::input::RecordSpec<GetSymbolInput>("GetSymbolInput", "Input for `get_symbol`.")
      .field<record::input::String>("path", &GetSymbolInput::path, "Relative path to the file (required for single lookup; ignored when `targets` is provided).", record::input::Default(""))
      .field<record::input::String>("name", &GetSymbolInput::name, "Symbol name to look up (required for single lookup; ignored when `targets` is provided).", record::input::Default(""))
      .field<record::input::OptString>("kind", &GetSymbolInput::kind, "Optional kind filter: \"fn\", \"struct\", \"enum\", \"impl\", etc.")
      .field<record::input::LenientU32>("symbol_line", &GetSymbolInput::symbol_line, "Disambiguate when multiple symbols share the same name. Pass the 1-based start line of the\ndesired symbol (shown in ambiguity errors and search_symbols output).", record::input::Default(nullptr))
      .field<record::input::RecordList<SymbolTarget>>("targets", &GetSymbolInput::targets, "Optional batch mode: provide multiple targets to retrieve 2+ symbols or code slices in one call.\nEach target is a file path + symbol name or byte range. When provided, path/name/kind above are ignored.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("estimate", &GetSymbolInput::estimate, "When true, return an approximate token cost estimate instead of actual content.\nUseful for budget planning before fetching large symbols.", record::input::Default(nullptr));
  return s;
}

// Which fields matter depends on `detail`: path and depth go with "tree", max_files with "full".
// All of them are read whatever the detail, so a stray one is no error at this point.
const record::input::RecordSpec<GetRepoMapInput>& GetRepoMapInput::spec() {
  // Depth has no upper bound attached here, although the text names 5 as the maximum; a depth of 9
  // is read as 9. Likewise `detail` is free text, so an unknown level gets through as given.
  static const auto s = record::input::RecordSpec<GetRepoMapInput>("GetRepoMapInput", "Input for `get_repo_map`.")
      .field<record::input::OptString>("detail", &GetRepoMapInput::detail, "Detail level: \"compact\" (default — ~500 token project overview), \"full\" (complete symbol outline of every file), \"tree\" (browsable file tree with per-file stats).")
      .field<record::input::OptString>("path", &GetRepoMapInput::path, "Subtree path to browse (only used when detail=\"tree\", default: project root).")
      .field<record::input::LenientU32>("depth", &GetRepoMapInput::depth, "Max depth levels to expand (only used when detail=\"tree\", default: 2, max: 5).", record::input::Default(nullptr))
      .field<record::input::LenientU32>("max_files", &GetRepoMapInput::max_files, "Maximum number of files to include in the output (only used when detail=\"full\", default: 200).", record::input::Default(nullptr))
      .field<record::input::LenientBool>("estimate", &GetRepoMapInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", record::input::Default(nullptr))
      .field<record::input::LenientU64>("max_tokens", &GetRepoMapInput::max_tokens, "Optional maximum token budget for the response.", record::input::Default(nullptr));
  return s;
}

// The face shown to clients, with the descriptions. Values come in through read_input, which uses
// FileContextRaw, so a new field has to be added in three places: here, in that record and its
// spec, and in the copying of read_input.
const record::input::RecordSpec<GetFileContextInput>& GetFileContextInput::spec() {
  // `include_tests` is left out of this list on purpose of the design seen in read_input: the
  // finished record has no member for it and carries the wish inside `sections`.
  static const auto s = record::input::RecordSpec<GetFileContextInput>("GetFileContextInput", "Input for `get_file_context`.")
      .field<record::input::String>("path", &GetFileContextInput::path, "Relative path to the file.")
      .field<record::input::LenientU64>("max_tokens", &GetFileContextInput::max_tokens, "Optional max token budget, matching hook behavior.", record::input::Default(nullptr))
      .field<record::input::StringList>("sections", &GetFileContextInput::sections, "Optional list of sections to include. Allowed values: \"outline\", \"imports\", \"consumers\", \"references\", \"git\". Omit to include all sections.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("estimate", &GetFileContextInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", record::input::Default(nullptr));
  return s;
}

// Also a public face whose values arrive by way of a raw record, here SymbolContextRaw. Three
// modes share this one record: the default one, bundle mode when `bundle` is true, and trace mode
// when `sections` is present. That `path` is needed in the last two is told in the text and not
// tied to the fields.
const record::input::RecordSpec<GetSymbolContextInput>& GetSymbolContextInput::spec() {
  // For `sections`, absent and empty mean different things: absent keeps the default mode, while
  // [] asks for every trace section. Code that passes the member on must keep it optional and not
  // flatten it to a plain list.
  static const auto s = record::input::RecordSpec<GetSymbolContextInput>("GetSymbolContextInput", "Input for `get_symbol_context`.")
      .field<record::input::String>("name", &GetSymbolContextInput::name, "Symbol name to inspect.")
      .field<record::input::OptString>("file", &GetSymbolContextInput::file, "Optional file filter (ignored when bundle=true; use path instead).")
      .field<record::input::OptString>("path", &GetSymbolContextInput::path, "File path from `search_symbols`. Required when bundle=true or sections is provided.")
      .field<record::input::OptString>("symbol_kind", &GetSymbolContextInput::symbol_kind, "Optional selected symbol kind such as `fn`, `class`, or `struct`.")
      .field<record::input::LenientU32>("symbol_line", &GetSymbolContextInput::symbol_line, "Optional selected symbol line from `search_symbols`.", record::input::Default(nullptr))
      .field<record::input::OptString>("verbosity", &GetSymbolContextInput::verbosity, "Output verbosity: \"summary\" (one-line natural language summary ~90% smaller), \"signature\" (name+params+return only, ~80% smaller), \"compact\" (signature + first doc line), \"full\" (default — complete body). Applies to all three modes: default (controls the definition body), bundle (controls the main symbol body; dependency types always show full definitions), and sections/trace (controls the definition shown in the trace header).")
      .field<record::input::LenientBool>("bundle", &GetSymbolContextInput::bundle, "When true, switch to bundle mode: returns symbol body + full definitions of all referenced custom types, resolved recursively. Best for edit preparation. Requires path.", record::input::Default(nullptr))
      .field<record::input::StringList>("sections", &GetSymbolContextInput::sections, "Optional trace-analysis sections. When provided, switches to trace mode: definition,\ncallers, callees, implementations, type dependencies, git activity.\nValid values: \"dependents\", \"siblings\", \"implementations\", \"git\".\nOmit for default symbol-context mode. Pass empty array for all trace sections.", record::input::Default(nullptr))
      .field<record::input::LenientU64>("max_tokens", &GetSymbolContextInput::max_tokens, "Optional max token budget for bundle mode. When set, preserves the main\nsymbol body and sections, then includes type dependencies in priority\norder (direct first, then transitive) until the approximate budget\n(~4 chars per token) is exhausted.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("estimate", &GetSymbolContextInput::estimate, "When true, return an approximate token cost estimate instead of actual content.\nShows estimated tokens for body, callers, bundle, and raw file.", record::input::Default(nullptr));
  return s;
}

namespace {

// The records as they arrive: the kept fields plus include_tests.
struct FileContextRaw {
  std::string path;
  std::optional<std::uint64_t> max_tokens;
  // Optional around the list so that "not given" stays apart from "given but empty";
  // add_include_tests_entry treats the two differently.
  std::optional<std::vector<std::string>> sections;
  // The one member without a counterpart in GetFileContextInput. read_input turns it into a marker
  // entry in the sections.
  std::optional<bool> include_tests;
  std::optional<bool> estimate;
  // Lists the same keys with the same readers as GetFileContextInput::spec, plus include_tests. It
  // passes no descriptions, since this spec serves to read a call. A key present there but missing
  // here would be offered to clients and never reach the record.
  static const record::input::RecordSpec<FileContextRaw>& spec() {
    static const auto s = record::input::RecordSpec<FileContextRaw>("Raw")
        .field<record::input::String>("path", &FileContextRaw::path)
        .field<record::input::LenientU64>("max_tokens", &FileContextRaw::max_tokens, "", record::input::Default(nullptr))
        .field<record::input::StringList>("sections", &FileContextRaw::sections, "", record::input::Default(nullptr))
        .field<record::input::LenientBool>("include_tests", &FileContextRaw::include_tests, "", record::input::Default(nullptr))
        .field<record::input::LenientBool>("estimate", &FileContextRaw::estimate, "", record::input::Default(nullptr));
    return s;
  }
};

// Holds a symbol context call as it arrives: each field that GetSymbolContextInput::read_input
// copies, plus the flag it folds away. Keeping the flag in a private record leaves the public one
// without it.
struct SymbolContextRaw {
  std::string name;
  std::optional<std::string> file;
  std::optional<std::string> path;
  std::optional<std::string> symbol_kind;
  // 32 bits wide for a line number, matching LenientU32 in the spec, while the token budget below
  // is 64 bits. Member type and reader have to change together.
  std::optional<std::uint32_t> symbol_line;
  std::optional<std::string> verbosity;
  std::optional<bool> bundle;
  // Its presence alone selects trace mode, so this must stay empty when the caller sent nothing.
  std::optional<std::vector<std::string>> sections;
  // Counts only when `sections` is present; read_input drops it otherwise.
  std::optional<bool> include_tests;
  std::optional<std::uint64_t> max_tokens;
  std::optional<bool> estimate;
  // The fields taken by position are the ones declared without a Default, symbol_line among them,
  // although the public spec gives that field one. Their order is therefore part of the input
  // format: swapping two of them, or putting a new one in between, changes the meaning of calls in
  // the array form.
  static const record::input::RecordSpec<SymbolContextRaw>& spec() {
    // The first six are positional in the array form.
    static const auto s = record::input::RecordSpec<SymbolContextRaw>("Raw")
        .field<record::input::String>("name", &SymbolContextRaw::name)
        .field<record::input::OptString>("file", &SymbolContextRaw::file)
        .field<record::input::OptString>("path", &SymbolContextRaw::path)
        .field<record::input::OptString>("symbol_kind", &SymbolContextRaw::symbol_kind)
        .field<record::input::LenientU32>("symbol_line", &SymbolContextRaw::symbol_line)
        .field<record::input::OptString>("verbosity", &SymbolContextRaw::verbosity)
        .field<record::input::LenientBool>("bundle", &SymbolContextRaw::bundle, "", record::input::Default(nullptr))
        .field<record::input::StringList>("sections", &SymbolContextRaw::sections, "", record::input::Default(nullptr))
        .field<record::input::LenientBool>("include_tests", &SymbolContextRaw::include_tests, "", record::input::Default(nullptr))
        .field<record::input::LenientU64>("max_tokens", &SymbolContextRaw::max_tokens, "", record::input::Default(nullptr))
        .field<record::input::LenientBool>("estimate", &SymbolContextRaw::estimate, "", record::input::Default(nullptr));
    return s;
  }
};

}  // namespace

// Reads back the wish that add_include_tests_entry stored in the list. An absent list means no,
// and so does a list without the marker; the other entries are not looked at.
bool sections_include_tests(const std::optional<std::vector<std::string>>& sections) {
  if (!sections) return false;
  for (const std::string& s : *sections) {
    // The match is exact, and the first hit settles it, so a marker that occurs twice makes no
    // difference.
    if (s == kIncludeTestsEntry) return true;
  }
  return false;
}

// Stores a true flag as one more entry of the sections, which lets it travel in a record that has
// no member for it. The list is taken by value so callers can move theirs in and avoid a copy.
std::optional<std::vector<std::string>> add_include_tests_entry(std::optional<std::vector<std::string>> sections,
                                                               bool include_tests) {
  // A false flag leaves no trace: an absent list stays absent, an empty one stays empty.
  if (!include_tests) return sections;
  // With the flag set but no sections given, a list has to be made to hold the marker. The result
  // is a list with that single entry, which strip_include_tests_entry turns back into an absent
  // one.
  if (!sections) sections.emplace();
  // The marker goes last and nothing checks whether it is already there. For ["git"] the result is
  // "git" followed by the marker.
  sections->emplace_back(kIncludeTestsEntry);
  return sections;
}

// Gives the sections the caller really named, without the marker. Code that lists or checks
// sections should work on this result, otherwise the marker shows up as a section of its own. The
// input is left unchanged, so sections_include_tests can be asked before or after.
std::optional<std::vector<std::string>> strip_include_tests_entry(
    const std::optional<std::vector<std::string>>& sections) {
  if (!sections) return std::nullopt;
  std::vector<std::string> out;
  // Remembers that a marker was removed. After the loop an empty result alone could not tell a
  // list that started empty from one emptied by the stripping.
  bool had = false;
  for (const std::string& s : *sections) {
    if (s == kIncludeTestsEntry) {
      had = true;
    } else {
      // Every other entry is kept in its order, repeats and unknown names included; this function
      // does not judge section names.
      out.push_back(s);
    }
  }
  // A list that held the marker and nothing else counts as "no sections given", because the list
  // may exist only to carry the flag. An originally empty list has had == false and comes back as
  // an empty list; "git" plus the marker comes back as ["git"].
  if (out.empty() && had) return std::nullopt;
  return out;
}

// Reads into the raw record first and then copies field by field, folding the flag into the
// sections on the way. The returned record has the same shape whether or not the flag was sent.
record::json::ReadResult<GetFileContextInput> GetFileContextInput::read_input(const record::json::Value& v) {
  auto raw = FileContextRaw::spec().read(v);
  // Nothing has been copied yet at this point, so a failed read yields just the error and no
  // half-filled record. The raw result must not be dereferenced before this check.
  if (!raw) return std::move(raw).take_error();
  GetFileContextInput out;
  // raw is a local that is not read again, so its string can be moved out; the numbers and flags
  // are simply copied.
  out.path = std::move(raw->path);
  out.max_tokens = raw->max_tokens;
  // A missing flag counts as false through value_or. Here the flag works even without sections:
  // {"path": "a.rs", "include_tests": true} gives a sections list with the marker alone.
  // GetSymbolContextInput::read_input handles that case differently.
  out.sections = add_include_tests_entry(std::move(raw->sections), raw->include_tests.value_or(false));
  out.estimate = raw->estimate;
  return out;
}

// Works like the reader for file context, with one difference in how the flag is treated, because
// in this tool the mere presence of sections changes the mode. Every member of the record is
// copied by hand, so a field forgotten here stays unset without any error.
record::json::ReadResult<GetSymbolContextInput> GetSymbolContextInput::read_input(const record::json::Value& v) {
  auto raw = SymbolContextRaw::spec().read(v);
  // As above, the check comes before the first use of raw, and the error is moved out because the
  // result type differs.
  if (!raw) return std::move(raw).take_error();
  GetSymbolContextInput out;
  out.name = std::move(raw->name);
  out.file = std::move(raw->file);
  out.path = std::move(raw->path);
  out.symbol_kind = std::move(raw->symbol_kind);
  out.symbol_line = raw->symbol_line;
  out.verbosity = std::move(raw->verbosity);
  // Stays optional, so an explicit false is still distinct from a flag that was never sent.
  out.bundle = raw->bundle;
  // Without sections the flag has nothing to travel in and no effect.
  out.sections = raw->sections ? add_include_tests_entry(std::move(raw->sections), raw->include_tests.value_or(false))
                               : std::nullopt;
  out.max_tokens = raw->max_tokens;
  out.estimate = raw->estimate;
  return out;
}

// This record is described by key and reader only; the chain passes no descriptions. `path` and
// `name` are the two fields without a default. `sections` is an optional list here as well, and
// there is no include_tests key and no folding step in this chain.
const record::input::RecordSpec<TraceSymbolInput>& TraceSymbolInput::spec() {
  static const auto s = record::input::RecordSpec<TraceSymbolInput>("TraceSymbolInput")
      .field<record::input::String>("path", &TraceSymbolInput::path)
      .field<record::input::String>("name", &TraceSymbolInput::name)
      .field<record::input::OptString>("kind", &TraceSymbolInput::kind, "", record::input::Default(nullptr))
      .field<record::input::LenientU32>("symbol_line", &TraceSymbolInput::symbol_line, "", record::input::Default(nullptr))
      .field<record::input::StringList>("sections", &TraceSymbolInput::sections, "", record::input::Default(nullptr))
      .field<record::input::OptString>("verbosity", &TraceSymbolInput::verbosity, "", record::input::Default(nullptr))
      .field<record::input::LenientU64>("max_tokens", &TraceSymbolInput::max_tokens, "", record::input::Default(nullptr))
      .field<record::input::LenientBool>("estimate", &TraceSymbolInput::estimate, "", record::input::Default(nullptr));
  return s;
}

// Only `path` lacks a default. The limit for co-changing files is read on its own, whether or not
// include_co_changes is set, so a limit sent without that flag causes no error.
const record::input::RecordSpec<AnalyzeFileImpactInput>& AnalyzeFileImpactInput::spec() {
  // The default of 10 named for co_changes_limit is not filled in here: when the key is missing
  // the member holds no value, and the code using it has to supply the 10.
  static const auto s = record::input::RecordSpec<AnalyzeFileImpactInput>("AnalyzeFileImpactInput", "Input for `analyze_file_impact`.")
      .field<record::input::String>("path", &AnalyzeFileImpactInput::path, "Relative path to the file to re-read from disk.")
      .field<record::input::LenientBool>("new_file", &AnalyzeFileImpactInput::new_file, "When true, treat the file as newly created and index it.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("include_co_changes", &AnalyzeFileImpactInput::include_co_changes, "When true, also include git temporal co-change data (files that historically change together with this file).", record::input::Default(nullptr))
      .field<record::input::LenientU32>("co_changes_limit", &AnalyzeFileImpactInput::co_changes_limit, "Maximum co-changing files to return (default 10). Only used when include_co_changes=true.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("estimate", &AnalyzeFileImpactInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", record::input::Default(nullptr));
  return s;
}

// No field is demanded by itself. That `query` may be dropped only when `kind` or `path_prefix` is
// given concerns several fields at once, and this chain does not express it, so {} has to be dealt
// with after reading.
const record::input::RecordSpec<SearchSymbolsInput>& SearchSymbolsInput::spec() {
  // The cap of 100 for `limit` is stated to the client and not attached to the field: 500 is read
  // as 500. The include flags are optional as well, and leaving one out means that the group of
  // files is not asked for.
  static const auto s = record::input::RecordSpec<SearchSymbolsInput>("SearchSymbolsInput", "Input for `search_symbols`.")
      .field<record::input::OptString>("query", &SearchSymbolsInput::query, "Search query (case-insensitive substring match). Optional when `kind` or `path_prefix` is\nprovided — omitting `query` enables browse mode.", record::input::Default(nullptr))
      .field<record::input::OptString>("kind", &SearchSymbolsInput::kind, "Optional kind filter using display names such as `fn`, `class`, or `interface`.")
      .field<record::input::OptString>("path_prefix", &SearchSymbolsInput::path_prefix, "Optional relative path prefix scope, for example `src/` or `src/protocol`.")
      .field<record::input::OptString>("language", &SearchSymbolsInput::language, "Optional canonical language name such as `Rust`, `TypeScript`, `C#`, or `C++`.")
      .field<record::input::LenientU32>("limit", &SearchSymbolsInput::limit, "Optional maximum number of matches to return (default 50, capped at 100).", record::input::Default(nullptr))
      .field<record::input::LenientBool>("include_generated", &SearchSymbolsInput::include_generated, "When true, include generated files in the result set.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("include_tests", &SearchSymbolsInput::include_tests, "When true, include test files in the result set.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("include_vendor", &SearchSymbolsInput::include_vendor, "When true, include vendored/third-party paths (vendor/, node_modules/, third_party/).\nDefault false -- vendor noise dominates symbol lookup in repos with embedded grammars.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("include_personal_tooling", &SearchSymbolsInput::include_personal_tooling, "When true, include personal tooling paths (.claude/gsd-*).\nDefault false -- personal sidecars rarely answer codebase symbol questions.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("estimate", &SearchSymbolsInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", record::input::Default(nullptr))
      .field<record::input::LenientU64>("max_tokens", &SearchSymbolsInput::max_tokens, "Optional maximum token budget for the response.", record::input::Default(nullptr));
  return s;
}

// One record serves literal, regex and structural searches, so many combinations can be read that
// make no sense together, such as whole_word with regex. Sorting these out falls to the code that
// runs the search.
const record::input::RecordSpec<SearchTextInput>& SearchTextInput::spec() {
  // case_sensitive must stay without a value when it is not sent. Its default depends on the mode,
  // false for literal and true for regex searches; a fixed default of false here would silently
  // change every regex search that leaves the key out.
  static const auto s = record::input::RecordSpec<SearchTextInput>("SearchTextInput", "Input for `search_text`.")
      .field<record::input::OptString>("query", &SearchTextInput::query, "Search query (case-insensitive substring match unless `regex` is true).")
      .field<record::input::StringList>("terms", &SearchTextInput::terms, "Optional list of terms to match with OR semantics.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("regex", &SearchTextInput::regex, "Interpret `query` as a regex pattern instead of a literal substring.", record::input::Default(nullptr))
      .field<record::input::OptString>("path_prefix", &SearchTextInput::path_prefix, "Optional relative path prefix scope, for example `src/` or `src/protocol`.")
      .field<record::input::OptString>("language", &SearchTextInput::language, "Optional canonical language name such as `Rust`, `TypeScript`, `C#`, or `C++`.")
      .field<record::input::LenientU32>("limit", &SearchTextInput::limit, "Optional maximum number of matches to return across all files (default 50).", record::input::Default(nullptr))
      .field<record::input::LenientU32>("max_per_file", &SearchTextInput::max_per_file, "Optional maximum number of matches to return per file (default 5).", record::input::Default(nullptr))
      .field<record::input::LenientBool>("include_generated", &SearchTextInput::include_generated, "When true, include generated files in the result set.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("include_tests", &SearchTextInput::include_tests, "When true, include test files in the result set.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("include_vendor", &SearchTextInput::include_vendor, "When true, include vendored/third-party paths (vendor/, node_modules/, third_party/).\nDefault false -- vendor noise dominates results in repos with embedded grammars.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("include_personal_tooling", &SearchTextInput::include_personal_tooling, "When true, include personal tooling paths (.claude/gsd-*).\nDefault false -- personal sidecars rarely answer code questions.", record::input::Default(nullptr))
      .field<record::input::OptString>("glob", &SearchTextInput::glob, "Optional repo-relative include glob, for example `src/**/*.ts`.")
      .field<record::input::OptString>("exclude_glob", &SearchTextInput::exclude_glob, "Optional repo-relative exclude glob, for example `**/*.spec.ts`.")
      .field<record::input::LenientU32>("context", &SearchTextInput::context, "Optional symmetric number of surrounding lines to render around each match.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("case_sensitive", &SearchTextInput::case_sensitive, "Optional case-sensitivity override. Literal mode defaults to false; regex mode defaults to true.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("whole_word", &SearchTextInput::whole_word, "When true, require whole-word matches for literal searches. Not supported with `regex=true`.", record::input::Default(nullptr))
      .field<record::input::OptString>("group_by", &SearchTextInput::group_by, "Group matches: \"file\" (default), \"symbol\" (one entry per enclosing symbol),\n\"usage\" (exclude imports and comments), or \"names\" (flat deduplicated list of\nsymbol names containing matches — useful as input to batch operations).")
      .field<record::input::LenientBool>("follow_refs", &SearchTextInput::follow_refs, "When true, for each match include a compact list of callers of the enclosing symbol.", record::input::Default(nullptr))
      .field<record::input::LenientU32>("follow_refs_limit", &SearchTextInput::follow_refs_limit, "Max number of file matches to enrich with callers when follow_refs=true (default 3).", record::input::Default(nullptr))
      .field<record::input::LenientBool>("ranked", &SearchTextInput::ranked, "When true, re-rank results by semantic importance (caller count, churn, symbol kind)\nrather than simple match count. Default: false.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("estimate", &SearchTextInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", record::input::Default(nullptr))
      .field<record::input::LenientU64>("max_tokens", &SearchTextInput::max_tokens, "Optional maximum token budget for the response. Output is truncated at a line boundary if exceeded.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("structural", &SearchTextInput::structural, "When true, `query` is read as a structural pattern of the tree-sitter structural matcher instead of a text search.\nMatches AST patterns using tree-sitter. Use `$VAR` for single-node metavariables\nand `$$$` for multi-node wildcards. Example: `fn $NAME($$$) { $$$ }`.", record::input::Default(nullptr));
  return s;
}

// `line` uses the required reader, the only use of it among these specs, because there is nothing
// to inspect without a line. The line is 1-based by its description, and no check here rules out
// 0.
const record::input::RecordSpec<InspectMatchInput>& InspectMatchInput::spec() {
  // For sibling_limit, 0 and absent are different answers: 0 hides the siblings and absent means
  // the usual 10. A test for truth on the number, instead of on the presence of a value, would mix
  // the two.
  static const auto s = record::input::RecordSpec<InspectMatchInput>("InspectMatchInput", "Input for `inspect_match`.")
      .field<record::input::String>("path", &InspectMatchInput::path, "Relative path to the file.")
      .field<record::input::RequiredLenientU32>("line", &InspectMatchInput::line, "1-based line number to inspect.")
      .field<record::input::LenientU32>("context", &InspectMatchInput::context, "Number of context lines to show around the match (default 3).", record::input::Default(nullptr))
      .field<record::input::LenientU32>("sibling_limit", &InspectMatchInput::sibling_limit, "Maximum number of siblings to show (default 10). Use 0 to hide siblings entirely.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("estimate", &InspectMatchInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", record::input::Default(nullptr))
      .field<record::input::LenientU64>("max_tokens", &InspectMatchInput::max_tokens, "Optional maximum token budget for the response.", record::input::Default(nullptr));
  return s;
}

// `query` has a default so that a call with only `changed_with` can be read. The search and
// resolve modes do need a query, which can be checked only once the mode is known.
const record::input::RecordSpec<SearchFilesInput>& SearchFilesInput::spec() {
  // `rank_by` is free text, and by its description an unknown value keeps the default order
  // instead of failing. debug_ranking must remain optional: when it is missing the environment
  // setting may still turn the diagnostics on, so a missing value is not the same as false.
  static const auto s = record::input::RecordSpec<SearchFilesInput>("SearchFilesInput", "Input for `search_files`.")
      .field<record::input::String>("query", &SearchFilesInput::query, "Filename, folder name, or partial path. Required for search and resolve modes. Optional when `changed_with` is provided.", record::input::Default(""))
      .field<record::input::LenientU32>("limit", &SearchFilesInput::limit, "Optional maximum number of matches to return (default 20, capped at 50).", record::input::Default(nullptr))
      .field<record::input::OptString>("current_file", &SearchFilesInput::current_file, "Optional current file path to boost local results.")
      .field<record::input::OptString>("changed_with", &SearchFilesInput::changed_with, "Deprecated since v7.x: prefer `rank_by=\"path+cochange\"` with\n`anchor_path=<path>`. This compatibility path still finds files that\nfrequently co-change with this file via git temporal coupling, but is\nscheduled for removal in v8.x.")
      .field<record::input::LenientBool>("resolve", &SearchFilesInput::resolve, "Set to true for exact path resolution mode: resolves an ambiguous filename or partial path to one exact project path.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("estimate", &SearchFilesInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", record::input::Default(nullptr))
      .field<record::input::LenientU64>("max_tokens", &SearchFilesInput::max_tokens, "Optional maximum token budget for the response.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("debug_ranking", &SearchFilesInput::debug_ranking, "When true, append a compact ranking explanation unless ranking diagnostics are disabled by policy.\nMissing values default off; `TESSARIN_DEBUG_RANKING=1` may still default diagnostics on operationally.", record::input::Default(nullptr))
      .field<record::input::OptString>("rank_by", &SearchFilesInput::rank_by, "Optional ranking mode. `\"frecency\"` requests call-time frecency\nresolution: available session or persistent history is fused with\npath ranking, otherwise the response includes explicit fallback,\nunavailable, or disabled-by-policy evidence.\n`\"path+cochange\"` fuses path match with the coupling store when\n`anchor_path` is set and ready coupling data exists; otherwise the\nresponse reports call-time preparation, fallback, unavailable, stale,\nor disabled-by-policy evidence.\nAny other value (including `None`) preserves the default\ntier-based ordering exactly.\n\nThe separate `changed_with=` branch is preserved for compatibility.", record::input::Default(nullptr))
      .field<record::input::OptString>("anchor_path", &SearchFilesInput::anchor_path, "Anchor file used as the co-change pivot when `rank_by=\"path+cochange\"`.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("include_vendor", &SearchFilesInput::include_vendor, "When true, include vendored/third-party paths (vendor/, node_modules/, third_party/).\nDefault false -- vendor noise dominates path lookup in repos with embedded grammars.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("include_personal_tooling", &SearchFilesInput::include_personal_tooling, "When true, include personal tooling paths (.claude/gsd-*).\nDefault false -- personal sidecars rarely answer codebase path questions.", record::input::Default(nullptr));
  return s;
}

// The single field is optional, so a call with an empty object is complete.
const record::input::RecordSpec<CheckpointNowInput>& CheckpointNowInput::spec() {
  static const auto s = record::input::RecordSpec<CheckpointNowInput>("CheckpointNowInput", "Input for `checkpoint_now`.")
      .field<record::input::LenientBool>("verify_after_write", &CheckpointNowInput::verify_after_write, "When true, deserialize the snapshot after writing and fail the command if it cannot be read back.", record::input::Default(nullptr));
  return s;
}

// Needs a directory path, absolute or relative. The replay key is taken as plain text, with no
// rule about its length or form.
const record::input::RecordSpec<IndexFolderInput>& IndexFolderInput::spec() {
  static const auto s = record::input::RecordSpec<IndexFolderInput>("IndexFolderInput", "Input for `index_folder`.")
      .field<record::input::String>("path", &IndexFolderInput::path, "Absolute or relative path to the directory to index.")
      .field<record::input::OptString>("idempotency_key", &IndexFolderInput::idempotency_key, "Optional key used to replay an identical `index_folder` request safely.", record::input::Default(nullptr));
  return s;
}

// Three ways of asking share this record: by time, by git ref, or for uncommitted work. Nothing
// here makes them exclusive, so the order of preference between them is a matter for the code that
// uses the record.
const record::input::RecordSpec<WhatChangedInput>& WhatChangedInput::spec() {
  // `since` is read as a signed 64-bit number, unlike the other numbers in these specs.
  // `uncommitted` has to keep its unset state: when no other mode is named it defaults to true, so
  // turning a missing value into false would leave such a call with no mode.
  static const auto s = record::input::RecordSpec<WhatChangedInput>("WhatChangedInput", "Input for `what_changed`.")
      .field<record::input::LenientI64>("since", &WhatChangedInput::since, "Optional Unix timestamp (seconds since epoch). Files newer than this are returned.", record::input::Default(nullptr))
      .field<record::input::OptString>("git_ref", &WhatChangedInput::git_ref, "Optional git ref to diff against, for example `HEAD~5` or `branch:main`.")
      .field<record::input::LenientBool>("uncommitted", &WhatChangedInput::uncommitted, "When true, report uncommitted git changes. Defaults to true when no other mode is specified and a repo root exists.", record::input::Default(nullptr))
      .field<record::input::OptString>("path_prefix", &WhatChangedInput::path_prefix, "Optional relative path prefix scope, for example `src/` or `src/protocol`.")
      .field<record::input::OptString>("language", &WhatChangedInput::language, "Optional canonical language name such as `Rust`, `TypeScript`, `C#`, or `C++`.")
      .field<record::input::LenientBool>("code_only", &WhatChangedInput::code_only, "When true, exclude non-source files (docs, configs, images, lock files).\nOnly files with a recognized programming language extension are included.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("include_symbol_diff", &WhatChangedInput::include_symbol_diff, "When true, also include a symbol-level diff alongside the file list.\nOnly applies in git_ref and uncommitted modes (not timestamp mode).\nIn git_ref mode, diffs the given ref against HEAD.\nIn uncommitted mode, diffs HEAD against the working tree.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("estimate", &WhatChangedInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", record::input::Default(nullptr))
      .field<record::input::LenientU64>("max_tokens", &WhatChangedInput::max_tokens, "Optional maximum token budget for the response.", record::input::Default(nullptr));
  return s;
}

// The strictest of these specs. It alone ends in deny_unknown_fields, so a misspelt key such as
// "startline" is reported and cannot slip by as a read of the whole file. It is also the one that
// reads max_tokens with OptU64, which refuses a number sent as text.
const record::input::RecordSpec<GetFileContentInput>& GetFileContentInput::spec() {
  // offset and limit are kept as separate fields and turned into lines later. By the stated rule
  // an offset of 10 with a limit of 5 becomes start_line 11 and end_line 15, which is five lines.
  // Because they are stored apart, a clash with start_line or mode can still be seen after
  // reading.
  static const auto s = record::input::RecordSpec<GetFileContentInput>("GetFileContentInput", "Input for `get_file_content`.")
      .field<record::input::String>("path", &GetFileContentInput::path, "Relative path to the file.")
      .field<record::input::OptString>("mode", &GetFileContentInput::mode, "Selection mode: `lines`, `symbol`, `match`, `chunk`.\nWhen set, only flags valid for that mode are accepted; cross-mode flags error.\nWhen omitted, mode is inferred from flags (backward compatible).", record::input::Default(nullptr))
      .field<record::input::LenientU32>("start_line", &GetFileContentInput::start_line, "First line to include (1-indexed).", record::input::Default(nullptr))
      .field<record::input::LenientU32>("end_line", &GetFileContentInput::end_line, "Last line to include (1-indexed, inclusive).", record::input::Default(nullptr))
      .field<record::input::LenientU32>("chunk_index", &GetFileContentInput::chunk_index, "Select a 1-based chunk from the file using `max_lines` as the chunk size.", record::input::Default(nullptr))
      .field<record::input::LenientU32>("max_lines", &GetFileContentInput::max_lines, "Maximum number of lines to include in a chunked read.", record::input::Default(nullptr))
      .field<record::input::LenientU32>("around_line", &GetFileContentInput::around_line, "Center the read around this 1-indexed line.", record::input::Default(nullptr))
      .field<record::input::OptString>("around_match", &GetFileContentInput::around_match, "Center the read around the first case-insensitive literal match in the file.")
      .field<record::input::LenientU32>("match_occurrence", &GetFileContentInput::match_occurrence, "Select a specific 1-based occurrence of `around_match` instead of the first match.", record::input::Default(nullptr))
      .field<record::input::OptString>("around_symbol", &GetFileContentInput::around_symbol, "Center the read around a symbol in the target file.")
      .field<record::input::LenientU32>("symbol_line", &GetFileContentInput::symbol_line, "Optional exact-selector line for `around_symbol`.", record::input::Default(nullptr))
      .field<record::input::LenientU32>("context_lines", &GetFileContentInput::context_lines, "Number of lines of symmetric context to include around `around_line` or `around_match`.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("show_line_numbers", &GetFileContentInput::show_line_numbers, "Show 1-indexed line numbers for ordinary full-file or explicit-range reads.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("header", &GetFileContentInput::header, "Prepend a stable path or path-plus-range header for ordinary full-file or explicit-range reads.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("estimate", &GetFileContentInput::estimate, "When true, return an approximate token count for the file instead of content.", record::input::Default(nullptr))
      .field<record::input::LenientU32>("offset", &GetFileContentInput::offset, "Alias for `start_line` using the Read-tool idiom: 0-based line count to skip.\nTranslated to `start_line = offset + 1` before processing.\nCannot be combined with `start_line`, `end_line`, `around_line`, `around_match`,\n`around_symbol`, `chunk_index`, or `mode`.", record::input::Default(nullptr))
      .field<record::input::LenientU32>("limit", &GetFileContentInput::limit, "Alias for `end_line` using the Read-tool idiom: number of lines to include.\nTranslated to `end_line = offset + limit` before processing.\nCannot be combined with the fields listed under `offset`.", record::input::Default(nullptr))
      .field<OptU64>("max_tokens", &GetFileContentInput::max_tokens, "Optional maximum token budget for the response.", record::input::Default(nullptr))
      .deny_unknown_fields();
  return s;
}

// Only `path` must be given; `estimate` asks for the cost and not the result, as in the other
// tools.
const record::input::RecordSpec<ValidateFileSyntaxInput>& ValidateFileSyntaxInput::spec() {
  static const auto s = record::input::RecordSpec<ValidateFileSyntaxInput>("ValidateFileSyntaxInput", "Input for `validate_file_syntax`.")
      .field<record::input::String>("path", &ValidateFileSyntaxInput::path, "")
      .field<record::input::LenientBool>("estimate", &ValidateFileSyntaxInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", record::input::Default(nullptr));
  return s;
}

// `mode` decides which of the other fields count: for implementations these are name, direction
// and limit. The rest are read all the same and have to be ignored afterwards, so sending them is
// not an error.
const record::input::RecordSpec<FindReferencesInput>& FindReferencesInput::spec() {
  // `limit` cannot have a fixed default here, because the default depends on the mode: 20 for
  // references and 200 for implementations, with caps of 100 and 500. It is left without a value
  // when missing so that the right one can be chosen later.
  static const auto s = record::input::RecordSpec<FindReferencesInput>("FindReferencesInput", "Input for `find_references`.")
      .field<record::input::String>("name", &FindReferencesInput::name, "Symbol name to find references for (or trait/type name when mode='implementations').")
      .field<record::input::OptString>("kind", &FindReferencesInput::kind, "Filter by reference kind: \"call\", \"import\", \"type_usage\", or \"all\" (default: \"all\"). Ignored when mode='implementations'.")
      .field<record::input::OptString>("path", &FindReferencesInput::path, "Optional exact-selector path from `search_symbols`, for example `src/db.rs`. Ignored when mode='implementations'.")
      .field<record::input::OptString>("symbol_kind", &FindReferencesInput::symbol_kind, "Optional selected symbol kind such as `fn`, `class`, or `struct`. Ignored when mode='implementations'.")
      .field<record::input::LenientU32>("symbol_line", &FindReferencesInput::symbol_line, "Optional selected symbol line from `search_symbols`. Ignored when mode='implementations'.", record::input::Default(nullptr))
      .field<record::input::LenientU32>("limit", &FindReferencesInput::limit, "Maximum number of files/entries to show (default 20 for references, 200 for implementations; capped at 100/500).", record::input::Default(nullptr))
      .field<record::input::LenientU32>("max_per_file", &FindReferencesInput::max_per_file, "Maximum number of reference hits per file (default 10, capped at 50). Ignored when mode='implementations'.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("compact", &FindReferencesInput::compact, "When true, show compact output: file:line [kind] in symbol — no source text (60-75% smaller). Ignored when mode='implementations'.", record::input::Default(nullptr))
      .field<record::input::OptString>("mode", &FindReferencesInput::mode, "Mode: \"references\" (default — call sites, imports, type usages) or \"implementations\" (trait/interface implementors and implemented traits). When mode='implementations', only name, direction, and limit are used.", record::input::Default(nullptr))
      .field<record::input::OptString>("direction", &FindReferencesInput::direction, "Search direction for implementations mode: \"trait\" (find implementors), \"type\" (find traits a type implements), or \"auto\" (default: search both).", record::input::Default(nullptr))
      .field<record::input::LenientBool>("estimate", &FindReferencesInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", record::input::Default(nullptr))
      .field<record::input::LenientU64>("max_tokens", &FindReferencesInput::max_tokens, "Optional maximum token budget for the response.", record::input::Default(nullptr));
  return s;
}

// `name` is declared although the tool has no use for it as input. Having it in the record lets
// the handler see that a caller asked about a symbol and point them to `find_references`; without
// the field there would be nothing to detect.
const record::input::RecordSpec<FindDependentsInput>& FindDependentsInput::spec() {
  static const auto s = record::input::RecordSpec<FindDependentsInput>("FindDependentsInput", "Input for `find_dependents`.")
      .field<record::input::String>("path", &FindDependentsInput::path, "Relative file path to find dependents for.")
      .field<record::input::OptString>("name", &FindDependentsInput::name, "Symbol name. NOT a valid parameter for file-level dependents — present\nonly to detect a symbol-shaped misuse: if you pass `name` (symbol-level)\nalongside `path`, the handler returns an explicit redirect to\n`find_references`, which answers \"who calls this symbol?\". Leave unset for\nthe file-level dependency graph (\"what imports this file?\").", record::input::Default(nullptr))
      .field<record::input::LenientU32>("limit", &FindDependentsInput::limit, "Maximum number of dependent files to show (default 20, capped at 100).", record::input::Default(nullptr))
      .field<record::input::LenientU32>("max_per_file", &FindDependentsInput::max_per_file, "Maximum number of reference lines per file (default 10, capped at 50).", record::input::Default(nullptr))
      .field<record::input::OptString>("format", &FindDependentsInput::format, "Output format: \"text\" (default), \"mermaid\", or \"dot\".")
      .field<record::input::LenientBool>("compact", &FindDependentsInput::compact, "When true, show compact output: file:line [kind] without source text (60-75% smaller).", record::input::Default(nullptr))
      .field<record::input::LenientBool>("estimate", &FindDependentsInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", record::input::Default(nullptr))
      .field<record::input::LenientU64>("max_tokens", &FindDependentsInput::max_tokens, "Optional maximum token budget for the response.", record::input::Default(nullptr));
  return s;
}

// `query` is the one field that must be given. The levels of `depth` build on each other, each
// adding to the one below, and a number outside 1 to 3 is not refused in this chain.
const record::input::RecordSpec<ExploreInput>& ExploreInput::spec() {
  // Five fields carry both a Default and the Positional mark, which no other spec here uses: they
  // may be left out, yet they take part in the array form. Keep their order as it is, since moving
  // one or placing a new positional field between them would shift the values of existing calls.
  static const auto s = record::input::RecordSpec<ExploreInput>("ExploreInput", "Input for `explore`.")
      .field<record::input::String>("query", &ExploreInput::query, "Natural-language concept or topic to explore (e.g., \"error handling\", \"concurrency\", \"database\").")
      .field<record::input::LenientU32>("limit", &ExploreInput::limit, "Maximum number of results per category (default 10).", record::input::Default(nullptr), record::input::Positional{})
      .field<record::input::LenientU32>("depth", &ExploreInput::depth, "Exploration depth: 1 (default) = symbol names + text patterns + files.\n2 = adds signatures and one hop of dependents for top symbols.\n3 = adds call chains and type dependency edges for top symbols.", record::input::Default(nullptr), record::input::Positional{})
      .field<record::input::LenientBool>("include_noise", &ExploreInput::include_noise, "When true, include results from vendor, generated, and gitignored files.\nBy default these are hidden to reduce noise (default false).", record::input::Default(nullptr), record::input::Positional{})
      .field<record::input::LenientBool>("include_vendor", &ExploreInput::include_vendor, "When true, surface vendored/third-party paths (additive with `include_noise`).\nDefault false.", record::input::Default(nullptr), record::input::Positional{})
      .field<record::input::LenientBool>("include_personal_tooling", &ExploreInput::include_personal_tooling, "When true, surface personal tooling paths (.claude/gsd-*; additive with `include_noise`).\nDefault false.", record::input::Default(nullptr), record::input::Positional{})
      .field<record::input::OptString>("language", &ExploreInput::language, "Optional canonical language name filter (e.g., \"Rust\", \"TypeScript\", \"C#\").")
      .field<record::input::OptString>("path_prefix", &ExploreInput::path_prefix, "Optional relative path prefix scope (e.g., \"src/\", \"backend/\").")
      .field<record::input::LenientBool>("estimate", &ExploreInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", record::input::Default(nullptr))
      .field<record::input::LenientU64>("max_tokens", &ExploreInput::max_tokens, "Optional maximum token budget for the response.", record::input::Default(nullptr));
  return s;
}

// One string stands for either a symbol name or a file path. The record does not say which was
// meant, so the code that uses it must work that out.
const record::input::RecordSpec<EditPlanInput>& EditPlanInput::spec() {
  static const auto s = record::input::RecordSpec<EditPlanInput>("EditPlanInput", "")
      .field<record::input::String>("target", &EditPlanInput::target, "The symbol name or file path you want to edit.");
  return s;
}

// A call needs no arguments at all; `focus` merely narrows the result.
const record::input::RecordSpec<InvestigationInput>& InvestigationInput::spec() {
  static const auto s = record::input::RecordSpec<InvestigationInput>("InvestigationInput", "")
      .field<record::input::OptString>("focus", &InvestigationInput::focus, "Optional focus area to filter suggestions.");
  return s;
}

// The question is passed on as one piece of text. Nothing is parsed at this stage, so its meaning
// is settled entirely by the code behind the tool.
const record::input::RecordSpec<SmartQueryInput>& SmartQueryInput::spec() {
  static const auto s = record::input::RecordSpec<SmartQueryInput>("SmartQueryInput", "")
      .field<record::input::String>("query", &SmartQueryInput::query, "Natural language question about the codebase. Examples:\n\"who calls optimize_deterministic\", \"where is LiveIndex defined\",\n\"how does the parser work\", \"what changed\", \"find file tools.rs\"")
      .field<record::input::LenientU64>("max_tokens", &SmartQueryInput::max_tokens, "Optional maximum token budget for the response.", record::input::Default(nullptr));
  return s;
}

// Both ends of the comparison may be left out. The fallbacks "main" and "HEAD" are told to clients
// but not filled in here, so an unset `base` has to be replaced before it reaches git.
const record::input::RecordSpec<DiffSymbolsInput>& DiffSymbolsInput::spec() {
  // `compact` and `summary_only` are separate flags for shorter output, and a call may set both.
  // Which of them then wins is not settled by this record.
  static const auto s = record::input::RecordSpec<DiffSymbolsInput>("DiffSymbolsInput", "Input for `diff_symbols`.")
      .field<record::input::OptString>("base", &DiffSymbolsInput::base, "Base git ref to compare from (default: \"main\").")
      .field<record::input::OptString>("target", &DiffSymbolsInput::target, "Target git ref to compare to (default: \"HEAD\").")
      .field<record::input::OptString>("path_prefix", &DiffSymbolsInput::path_prefix, "Optional path filter — only show diffs for files matching this prefix.")
      .field<record::input::OptString>("language", &DiffSymbolsInput::language, "Optional canonical language name such as `Rust`, `TypeScript`, `C#`, or `C++`.")
      .field<record::input::LenientBool>("code_only", &DiffSymbolsInput::code_only, "When true, exclude non-source files (docs, configs, images, lock files).\nOnly files with a recognized programming language extension are included.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("compact", &DiffSymbolsInput::compact, "When true, show only per-file summary counts (+N added, -N removed, ~N modified)\nwithout listing individual symbols. Like `git diff --stat` vs `git diff`.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("summary_only", &DiffSymbolsInput::summary_only, "When true, emit only the aggregate summary line (total added/removed/modified\ncounts) without any per-file detail. Useful for quick change-scope assessment.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("estimate", &DiffSymbolsInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", record::input::Default(nullptr))
      .field<record::input::LenientU64>("max_tokens", &DiffSymbolsInput::max_tokens, "Optional maximum token budget for the response.", record::input::Default(nullptr));
  return s;
}

// The path, name, kind and symbol_line fields pick out the symbol and new_body replaces it whole.
// new_body has no default, so a call without any body fails while reading and never gets as far as
// touching a file.
const record::input::RecordSpec<ReplaceSymbolBodyInput>& ReplaceSymbolBodyInput::spec() {
  // The alias at the end of the chain lets a caller write "body" for "new_body"; both fill the
  // same member. Its second argument must match the key of a field declared above, so renaming
  // that field means changing the alias too.
  static const auto s = record::input::RecordSpec<ReplaceSymbolBodyInput>("ReplaceSymbolBodyInput", "")
      .field<record::input::String>("path", &ReplaceSymbolBodyInput::path, "Relative file path.")
      .field<record::input::String>("name", &ReplaceSymbolBodyInput::name, "Symbol name to replace.")
      .field<record::input::OptString>("kind", &ReplaceSymbolBodyInput::kind, "Optional kind filter (e.g., \"fn\", \"struct\", \"impl\").")
      .field<record::input::LenientU32>("symbol_line", &ReplaceSymbolBodyInput::symbol_line, "Line number to disambiguate when multiple symbols share the same name.", record::input::Default(nullptr))
      .field<record::input::String>("new_body", &ReplaceSymbolBodyInput::new_body, "Complete new source code for the symbol (replaces the entire definition).")
      .field<record::input::LenientBool>("dry_run", &ReplaceSymbolBodyInput::dry_run, "When true, validate and preview but skip the actual write.", record::input::Default(nullptr))
      .field<record::input::OptString>("idempotency_key", &ReplaceSymbolBodyInput::idempotency_key, "Optional replay guard for committed mutations. Dry runs do not reserve or replay.", record::input::Default(nullptr))
      .field<record::input::OptString>("working_directory", &ReplaceSymbolBodyInput::working_directory, "Caller's working directory (absolute path). Consumed by the\n`worktree-awareness` feature hook to redirect the write into the\nmatching git worktree. Omit to preserve today's behaviour (write to\nthe indexed copy).", record::input::Default(nullptr))
      .alias("body", "new_body");
  return s;
}

// `position` is read as plain text here, not with InsertPositionKind as in the batch form. A value
// such as "middle" therefore passes reading and has to be refused or handled later, and the
// default of "after" must be applied there as well.
const record::input::RecordSpec<InsertSymbolInput>& InsertSymbolInput::spec() {
  static const auto s = record::input::RecordSpec<InsertSymbolInput>("InsertSymbolInput", "")
      .field<record::input::String>("path", &InsertSymbolInput::path, "Relative file path.")
      .field<record::input::String>("name", &InsertSymbolInput::name, "Name of the reference symbol to insert adjacent to.")
      .field<record::input::OptString>("kind", &InsertSymbolInput::kind, "Optional kind filter.")
      .field<record::input::LenientU32>("symbol_line", &InsertSymbolInput::symbol_line, "Line number to disambiguate.", record::input::Default(nullptr))
      .field<record::input::String>("content", &InsertSymbolInput::content, "Code to insert. Will be indented to match the target symbol's indentation.")
      .field<record::input::OptString>("position", &InsertSymbolInput::position, "Where to insert relative to the target symbol: `\"before\"` or `\"after\"` (default `\"after\"`).", record::input::Default(nullptr))
      .field<record::input::LenientBool>("dry_run", &InsertSymbolInput::dry_run, "When true, validate and preview but skip the actual write.", record::input::Default(nullptr))
      .field<record::input::OptString>("idempotency_key", &InsertSymbolInput::idempotency_key, "Optional replay guard for committed mutations. Dry runs do not reserve or replay.", record::input::Default(nullptr))
      .field<record::input::OptString>("working_directory", &InsertSymbolInput::working_directory, "Caller's working directory (absolute path). Consumed by the\n`worktree-awareness` feature hook to redirect the write into the\nmatching git worktree.", record::input::Default(nullptr));
  return s;
}

// Uses the same keys to find a symbol as the other edit tools, so one selector works for all of
// them. `kind` and `symbol_line` matter when several symbols share the name; this record cannot
// show by itself that a name is ambiguous.
const record::input::RecordSpec<DeleteSymbolInput>& DeleteSymbolInput::spec() {
  static const auto s = record::input::RecordSpec<DeleteSymbolInput>("DeleteSymbolInput", "")
      .field<record::input::String>("path", &DeleteSymbolInput::path, "Relative file path.")
      .field<record::input::String>("name", &DeleteSymbolInput::name, "Symbol name to delete.")
      .field<record::input::OptString>("kind", &DeleteSymbolInput::kind, "Optional kind filter.")
      .field<record::input::LenientU32>("symbol_line", &DeleteSymbolInput::symbol_line, "Line number to disambiguate.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("dry_run", &DeleteSymbolInput::dry_run, "When true, validate and preview but skip the actual write.", record::input::Default(nullptr))
      .field<record::input::OptString>("idempotency_key", &DeleteSymbolInput::idempotency_key, "Optional replay guard for committed mutations. Dry runs do not reserve or replay.", record::input::Default(nullptr))
      .field<record::input::OptString>("working_directory", &DeleteSymbolInput::working_directory, "Caller's working directory (absolute path). Consumed by the\n`worktree-awareness` feature hook to redirect the write into the\nmatching git worktree.", record::input::Default(nullptr));
  return s;
}

// The symbol fields limit where the change may happen and old_text says what is replaced inside
// it. Neither text has a default, and an empty old_text is not ruled out by this chain.
const record::input::RecordSpec<EditWithinSymbolInput>& EditWithinSymbolInput::spec() {
  // replace_all is the only flag in these specs read as a plain Bool with a default of false.
  // There is no unset state to consider, in contrast to dry_run beside it, so the member can be
  // tested directly.
  static const auto s = record::input::RecordSpec<EditWithinSymbolInput>("EditWithinSymbolInput", "")
      .field<record::input::String>("path", &EditWithinSymbolInput::path, "Relative file path.")
      .field<record::input::String>("name", &EditWithinSymbolInput::name, "Symbol name that scopes the edit.")
      .field<record::input::OptString>("kind", &EditWithinSymbolInput::kind, "Optional kind filter.")
      .field<record::input::LenientU32>("symbol_line", &EditWithinSymbolInput::symbol_line, "Line number to disambiguate.", record::input::Default(nullptr))
      .field<record::input::String>("old_text", &EditWithinSymbolInput::old_text, "Old text to find within the symbol body (literal match).")
      .field<record::input::String>("new_text", &EditWithinSymbolInput::new_text, "Replacement text.")
      .field<record::input::Bool>("replace_all", &EditWithinSymbolInput::replace_all, "If true, replace all occurrences within the symbol. Default: false (first match only).", record::input::Default(false))
      .field<record::input::LenientBool>("dry_run", &EditWithinSymbolInput::dry_run, "When true, validate and preview but skip the actual write.", record::input::Default(nullptr))
      .field<record::input::OptString>("idempotency_key", &EditWithinSymbolInput::idempotency_key, "Optional replay guard for committed mutations. Dry runs do not reserve or replay.", record::input::Default(nullptr))
      .field<record::input::OptString>("working_directory", &EditWithinSymbolInput::working_directory, "Caller's working directory (absolute path). Consumed by the\n`worktree-awareness` feature hook to redirect the write into the\nmatching git worktree.", record::input::Default(nullptr));
  return s;
}

// The edits are read by edit::EditList, which owns the rules for a single edit; this spec adds
// what holds for the whole batch. `edits` has no default, so a call without it is not taken as an
// empty batch.
const record::input::RecordSpec<BatchEditInput>& BatchEditInput::spec() {
  static const auto s = record::input::RecordSpec<BatchEditInput>("BatchEditInput", "")
      .field<edit::EditList>("edits", &BatchEditInput::edits, "List of individual edits to apply atomically.")
      .field<record::input::LenientBool>("dry_run", &BatchEditInput::dry_run, "When true, validate and plan all edits but skip disk writes and index mutation.\nReturns per-edit preview lines prefixed with `[DRY RUN]`.", record::input::Default(nullptr))
      .field<record::input::OptString>("idempotency_key", &BatchEditInput::idempotency_key, "Optional replay guard for committed mutations. Dry runs do not reserve or replay.", record::input::Default(nullptr))
      .field<record::input::OptString>("working_directory", &BatchEditInput::working_directory, "Caller's working directory (absolute path). Applies to all edits in the\nbatch unless a per-edit override is set. Consumed by the\n`worktree-awareness` feature hook to redirect writes into the matching\ngit worktree.", record::input::Default(nullptr));
  return s;
}

// `path` and `name` point at the definition, while the rename itself may touch other files, which
// is why code_only and working_directory apply to all of them. new_name is taken as it comes: that
// it is a usable identifier, or differs from the old name, is not checked while reading.
const record::input::RecordSpec<BatchRenameInput>& BatchRenameInput::spec() {
  static const auto s = record::input::RecordSpec<BatchRenameInput>("BatchRenameInput", "")
      .field<record::input::String>("path", &BatchRenameInput::path, "Relative file path containing the symbol definition.")
      .field<record::input::String>("name", &BatchRenameInput::name, "Current symbol name.")
      .field<record::input::OptString>("kind", &BatchRenameInput::kind, "Optional kind filter.")
      .field<record::input::LenientU32>("symbol_line", &BatchRenameInput::symbol_line, "Line number to disambiguate.", record::input::Default(nullptr))
      .field<record::input::String>("new_name", &BatchRenameInput::new_name, "New name for the symbol.")
      .field<record::input::LenientBool>("dry_run", &BatchRenameInput::dry_run, "When true, show what would change without writing any files.", record::input::Default(nullptr))
      .field<record::input::OptString>("idempotency_key", &BatchRenameInput::idempotency_key, "Optional replay guard for committed mutations. Dry runs do not reserve or replay.", record::input::Default(nullptr))
      .field<record::input::LenientBool>("code_only", &BatchRenameInput::code_only, "When true, exclude non-source files (docs, configs, images) from renaming.\nOnly files with a recognized programming language extension are included.", record::input::Default(nullptr))
      .field<record::input::OptString>("working_directory", &BatchRenameInput::working_directory, "Caller's working directory (absolute path). Applies to every file the\nrename touches. Consumed by the `worktree-awareness` feature hook to\nredirect writes into the matching git worktree.", record::input::Default(nullptr));
  return s;
}

// One piece of code goes to every target on the same side. `position` must be given and is checked
// at once by InsertPositionKind, so "middle" fails here, whereas the single insert lets it through
// as text.
const record::input::RecordSpec<BatchInsertInput>& BatchInsertInput::spec() {
  // InsertTargetList yields an optional, a type that by itself suggests the key may be left out;
  // the Required mark states that it may not. A working_directory inside a target takes precedence
  // over the one declared here, so both have to be kept until each target is handled.
  static const auto s = record::input::RecordSpec<BatchInsertInput>("BatchInsertInput", "")
      .field<record::input::String>("content", &BatchInsertInput::content, "Code to insert at each target location.")
      .field<InsertPositionKind>("position", &BatchInsertInput::position, "Where to insert: before or after.")
      .field<InsertTargetList>("targets", &BatchInsertInput::targets, "Target symbols to insert adjacent to.", record::input::Required{})
      .field<record::input::LenientBool>("dry_run", &BatchInsertInput::dry_run, "When true, validate and preview but skip disk writes and index mutation.\nReturns per-target preview lines prefixed with `[DRY RUN]`.", record::input::Default(nullptr))
      .field<record::input::OptString>("idempotency_key", &BatchInsertInput::idempotency_key, "Optional replay guard for committed mutations. Dry runs do not reserve or replay.", record::input::Default(nullptr))
      .field<record::input::OptString>("working_directory", &BatchInsertInput::working_directory, "Caller's working directory (absolute path). Applies to all targets in\nthe batch unless a per-target override is set. Consumed by the\n`worktree-awareness` feature hook to redirect writes into the matching\ngit worktree.", record::input::Default(nullptr));
  return s;
}
}  // namespace tessarin::tools
