/*
 * Turns the parsed JSON arguments of the tools into typed input records and describes the same
 * records as schemas. Each record's spec() lists its keys with a member pointer, a kind that reads
 * the value and, for many fields, a text and a default. Most kinds come from the input namespace;
 * those written here read an insert position, a strict unsigned number and a list of insert
 * targets with its text forms. Two context records are read through a private raw record first,
 * because their include_tests flag is folded into the sections list. The specs register no rules
 * that span several fields.
 */
#include "protocol/tool_inputs.h"

#include <array>

namespace tessarin::protocol {

// Accepts the position as a string or as an object with one key and a null value, so `"before"`
// and `{"before": null}` both give Before. The errors built here carry the end position of the
// part they refuse.
json::ReadResult<InsertPosition> InsertPositionKind::read(const json::Value& v) {
  // Shared by both forms. The match is exact, so `Before` with a capital is an unknown variant.
  // The end position is a parameter because the text may be a whole value or only a key.
  auto from_text = [](const std::string& s, json::Pos end) -> json::ReadResult<InsertPosition> {
    if (s == "before") return InsertPosition::Before;
    if (s == "after") return InsertPosition::After;
    return json::ReadError(fmt::format("unknown variant `{}`, expected `before` or `after`", s), end);
  };
  if (v.kind == json::Value::Kind::String) return from_text(v.text, v.end);
  if (v.kind == json::Value::Kind::Object) {
    // An empty object and one with two keys are refused alike, which also makes sure that
    // members[0] below exists.
    if (v.members.size() != 1) return json::ReadError("invalid value: map, expected map with a single key", v.end);
    // The name decides before its value is looked at.
    auto named = from_text(v.members[0].key, v.members[0].key_end);
    // `{"middle": 5}` stops here with the unknown name and never gets a complaint about the 5.
    if (!named) return named;
    // `{"after": 1}` has a good name and fails here. The key alone carries the choice, so a value
    // beside it would have no meaning.
    if (!v.members[0].value.is_null()) return json::invalid_type(v.members[0].value, "unit");
    return named;
  }
  // Numbers, arrays, booleans and null end here; there is no default position to fall back on.
  return json::invalid_type(v, "string or map");
}

// Only the two strings are described; the object with one key that read() also takes does not
// appear in the schema. The shape is requested from defs under a name, so a change to the accepted
// words has to be made here and in from_text.
nlohmann::json InsertPositionKind::schema(input::SchemaDefs& defs) {
  return defs.ref("InsertPosition", [](input::SchemaDefs&) {
    return nlohmann::json{{"type", "string"}, {"enum", {"before", "after"}}};
  });
}

// Writes the string form, which read() takes back. Whatever is not Before comes out as `after`, so
// a third position would need a case of its own here too.
nlohmann::ordered_json InsertPositionKind::write(InsertPosition p) {
  return p == InsertPosition::Before ? "before" : "after";
}

// Reads an optional unsigned number without leniency: null gives an empty value, an unsigned
// number gives itself, and a string such as `"100"` is a type error. GetFileContentInput uses it
// for max_tokens, where the other records here take LenientU64.
json::ReadResult<OptU64::value_type> OptU64::read(const json::Value& v) {
  if (v.kind == json::Value::Kind::Null) return value_type();
  if (v.kind == json::Value::Kind::UInt) return value_type(v.uint);
  // A signed integer is a number of the wrong range, not a wrong type, so it gets a message that
  // quotes it: -5 is reported as integer -5 where a u64 was expected.
  if (v.kind == json::Value::Kind::Int) {
    return json::ReadError(fmt::format("invalid value: integer `{}`, expected u64", v.sint), v.end);
  }
  // Whatever kind is left, a string or an object among them, is a type error and is not converted.
  return json::invalid_type(v, "u64");
}

// null stands beside integer because read() accepts it, and the minimum of 0 goes with the refusal
// of signed values.
nlohmann::json OptU64::schema(input::SchemaDefs&) {
  return {{"type", nlohmann::json::array({"integer", "null"})}, {"format", "uint64"}, {"minimum", 0}};
}

// An empty value is written as null and read() turns that back into empty. The test asks whether a
// value is present, so a stored 0 is still written as 0.
nlohmann::ordered_json OptU64::write(const value_type& n) {
  if (!n) return nullptr;
  return *n;
}

// Built on the first call and shared from then on; C++ makes this initialization thread-safe, and
// the reference stays valid for the life of the program. The other spec() functions here work the
// same way. Only path is a plain String. The name and the byte range have optional kinds and
// nothing here ties them together, so a target with both, or with neither, has to be sorted out
// after reading.
const input::RecordSpec<SymbolTarget>& SymbolTarget::spec() {
  // By its text end_byte is inclusive, so start_byte 10 with end_byte 19 means ten bytes, not
  // nine.
  static const auto s = input::RecordSpec<SymbolTarget>("SymbolTarget", "Either provide `name` (symbol lookup) or `start_byte`/`end_byte` (code slice).")
      .field<input::String>("path", &SymbolTarget::path, "Relative file path.")
      .field<input::OptString>("name", &SymbolTarget::name, "Symbol name for symbol lookup (mutually exclusive with byte range).")
      .field<input::OptString>("kind", &SymbolTarget::kind, "Kind filter for symbol lookup (e.g., \"fn\", \"struct\").")
      .field<input::LenientU32>("symbol_line", &SymbolTarget::symbol_line, "Disambiguate when multiple symbols share the same name. Pass the 1-based start line.", input::Default(nullptr))
      .field<input::LenientU32>("start_byte", &SymbolTarget::start_byte, "Start byte offset for code slice (mutually exclusive with name).", input::Default(nullptr))
      .field<input::LenientU32>("end_byte", &SymbolTarget::end_byte, "End byte offset for code slice (inclusive).", input::Default(nullptr));
  return s;
}

namespace {

// The "path::name" text of one insert target: split at the first "::", else
// at the last ":" (so a drive letter stays in the path). Nothing is trimmed.
json::ReadResult<InsertTarget> insert_target_from_text(const std::string& text) {
  // In `src/a.rs::Foo::bar` the first `::` is at index 8, so the path is `src/a.rs` and the name,
  // from index 10 on, is `Foo::bar`. Splitting at the last one would put `Foo` into the path.
  std::size_t cut = text.find("::");
  std::size_t skip = 2;
  if (cut == std::string::npos) {
    // `C:/a.rs:foo` has no `::`. Its last colon is at index 7, which gives `C:/a.rs` and `foo`;
    // the first colon would have cut right after the drive letter. The separator is one character
    // here, so skip drops from two to one.
    cut = text.rfind(':');
    skip = 1;
  }
  // Without any colon the path cannot be told from the name. The text is quoted in the error so
  // that the caller can recognise the entry.
  if (cut == std::string::npos)
    return json::ReadError("InsertTarget string must be 'path::name' or a JSON object with path/name fields, got '" +
                           text + "'");
  // Only path and name can come from text; kind, symbol_line and working_directory keep their
  // initial values and need the object form.
  InsertTarget t;
  t.path = text.substr(0, cut);
  t.name = text.substr(cut + skip);
  // `::foo` and `a.rs::` do split, but leave one side empty. They are refused here, so a target
  // made from text has both parts filled.
  if (t.path.empty() || t.name.empty())
    return json::ReadError("InsertTarget string must have non-empty path and name, got '" + text + "'");
  return t;
}

// One target: an object with the target's keys, or a "path::name" string.
json::ReadResult<InsertTarget> insert_target_from_value(const json::Value& v) {
  // The kind of the JSON value picks the reader: an object goes through InsertTarget::spec(), a
  // string through the splitter above. The two branches differ in what they do with a failure.
  if (v.is_object()) {
    auto r = InsertTarget::spec().read(v);
    // A failed object read is not returned. It falls through to the general message at the end, so
    // the spec's own reason, for example a missing name, does not reach the caller.
    if (r) return r;
  } else if (v.is_string()) {
    // The splitter's error is returned as it is, so a bad string does say what was wrong with it.
    return insert_target_from_text(v.text);
  }
  // Reached by objects that failed the spec and by values that are neither object nor string. No
  // position is attached, which is why the callers below add the element's index or its end
  // position.
  return json::ReadError("data did not match any variant of untagged enum TargetOrStr");
}

// The `targets` of a batch insert: a list of targets, or the JSON text of one.
struct InsertTargetList {
  using value_type = std::optional<std::vector<InsertTarget>>;
  // Both ways through give an engaged optional on success. The first bad element ends the whole
  // read, so a partly filled target list is never handed on.
  static json::ReadResult<value_type> read(const json::Value& v) {
    // The result holds either the elements of a real JSON array or a single string that should
    // contain the list; the code below splits on that.
    auto r = lenient::deserialize_required_list_or_string(v);
    if (!r) return std::move(r).take_error();
    // Filled by both branches in the order of the input, and moved out only when the last element
    // has been read.
    std::vector<InsertTarget> out;
    if (auto* items = std::get_if<std::vector<json::Value>>(&*r)) {
      // An index is used instead of a range loop because the error text names the position of the
      // refused element.
      for (std::size_t i = 0; i < items->size(); ++i) {
        const json::Value& e = (*items)[i];
        if (e.is_string()) {
          // First as JSON text holding one target, then as "path::name".
          if (auto parsed = json::parse_json_text(e.text)) {
            // The parsed text may also be a JSON string: `"a.rs::foo"` with its own quotes parses
            // to a string value, which this call then splits.
            if (auto t = insert_target_from_value(*parsed)) {
              out.push_back(std::move(*t));
              continue;
            }
          }
          // A failure in either JSON step is dropped without a word and the untouched text is
          // tried here, so the error for a string element comes from the splitter.
          auto t = insert_target_from_text(e.text);
          if (!t) return lenient::wrap_list_element_error(i, t.error());
          out.push_back(std::move(*t));
          continue;
        }
        // Objects arrive here directly; other kinds of element are turned down by the same call,
        // with the general message and the index.
        auto t = insert_target_from_value(e);
        if (!t) return lenient::wrap_list_element_error(i, t.error());
        out.push_back(std::move(*t));
      }
      return value_type(std::move(out));
    }
    // The caller sent the whole list as one string, for example `["a.rs::foo",
    // {"path":"b.rs","name":"bar"}]` in quotes. It is parsed into values before any element is
    // looked at.
    auto list = lenient::parse_list_text(std::get<std::string>(*r));
    if (!list) return std::move(list).take_error();
    // String elements are split at once here. Unlike the array branch, they get no first try as
    // JSON text.
    for (const auto& e : *list) {
      auto t = insert_target_from_value(e);
      // The error may lack a position, so its message goes into a new error that points at the end
      // of this element. No index is added, which is the other difference from the array branch.
      if (!t) return json::ReadError(t.error().message).at(e.end);
      out.push_back(std::move(*t));
    }
    return value_type(std::move(out));
  }
  // Schema and output are left to the ordinary record list, so the string forms are something
  // read() adds on its own. A change to them needs no change in these two functions.
  static nlohmann::json schema(input::SchemaDefs& defs) { return input::RecordList<InsertTarget>::schema(defs); }
  static nlohmann::ordered_json write(const value_type& v) { return input::RecordList<InsertTarget>::write(v); }
};

}  // namespace

// Reads the object form of one target for insert_target_from_value() above. path and name are the
// plain strings, the rest is optional. Its working_directory belongs to this target alone and, by
// its text, takes the place of the one set on the enclosing BatchInsertInput.
const input::RecordSpec<InsertTarget>& InsertTarget::spec() {
  static const auto s = input::RecordSpec<InsertTarget>("InsertTarget", "")
      .field<input::String>("path", &InsertTarget::path, "Relative file path.")
      .field<input::String>("name", &InsertTarget::name, "Symbol name.")
      .field<input::OptString>("kind", &InsertTarget::kind, "Optional kind filter.")
      .field<input::LenientU32>("symbol_line", &InsertTarget::symbol_line, "Line number to disambiguate.", input::Default(nullptr))
      .field<input::OptString>("working_directory", &InsertTarget::working_directory, "Per-target caller working directory (absolute path). Overrides any\n`working_directory` set on the enclosing `BatchInsertInput`. Consumed by\nthe `worktree-awareness` feature hook.", input::Default(nullptr));
  return s;
}

// path and name have defaults because a call that brings targets needs neither. In return, a
// single lookup without them is not refused by this spec, so that check is left to the code that
// uses the record. When targets is present, the fields of the single lookup are ignored by their
// own texts, not cleared here.
const input::RecordSpec<GetSymbolInput>& GetSymbolInput::spec() {
  static const auto s = input::RecordSpec<GetSymbolInput>("GetSymbolInput", "Input for `get_symbol`.")
      .field<input::String>("path", &GetSymbolInput::path, "Relative path to the file (required for single lookup; ignored when `targets` is provided).", input::Default(""))
      .field<input::String>("name", &GetSymbolInput::name, "Symbol name to look up (required for single lookup; ignored when `targets` is provided).", input::Default(""))
      .field<input::OptString>("kind", &GetSymbolInput::kind, "Optional kind filter: \"fn\", \"struct\", \"enum\", \"impl\", etc.")
      .field<input::LenientU32>("symbol_line", &GetSymbolInput::symbol_line, "Disambiguate when multiple symbols share the same name. Pass the 1-based start line of the\ndesired symbol (shown in ambiguity errors and search_symbols output).", input::Default(nullptr))
      .field<input::RecordList<SymbolTarget>>("targets", &GetSymbolInput::targets, "Optional batch mode: provide multiple targets to retrieve 2+ symbols or code slices in one call.\nEach target is a file path + symbol name or byte range. When provided, path/name/kind above are ignored.", input::Default(nullptr))
      .field<input::LenientBool>("estimate", &GetSymbolInput::estimate, "When true, return an approximate token cost estimate instead of actual content.\nUseful for budget planning before fetching large symbols.", input::Default(nullptr));
  return s;
}

// detail is free text and not a closed set, and path, depth and max_files count only under the
// detail that their texts name. The figures in those texts, such as a depth of at most 5, are not
// registered as bounds, so editing one here changes the description and nothing else.
const input::RecordSpec<GetRepoMapInput>& GetRepoMapInput::spec() {
  static const auto s = input::RecordSpec<GetRepoMapInput>("GetRepoMapInput", "Input for `get_repo_map`.")
      .field<input::OptString>("detail", &GetRepoMapInput::detail, "Detail level: \"compact\" (default — ~500 token project overview), \"full\" (complete symbol outline of every file), \"tree\" (browsable file tree with per-file stats).")
      .field<input::OptString>("path", &GetRepoMapInput::path, "Subtree path to browse (only used when detail=\"tree\", default: project root).")
      .field<input::LenientU32>("depth", &GetRepoMapInput::depth, "Max depth levels to expand (only used when detail=\"tree\", default: 2, max: 5).", input::Default(nullptr))
      .field<input::LenientU32>("max_files", &GetRepoMapInput::max_files, "Maximum number of files to include in the output (only used when detail=\"full\", default: 200).", input::Default(nullptr))
      .field<input::LenientBool>("estimate", &GetRepoMapInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", input::Default(nullptr))
      .field<input::LenientU64>("max_tokens", &GetRepoMapInput::max_tokens, "Optional maximum token budget for the response.", input::Default(nullptr));
  return s;
}

// Lists the fields that last beyond reading. read_input() does not use this spec but that of
// FileContextRaw, which also knows include_tests. A field added here must be added to the raw
// record and to the copying in read_input() as well, or that route will not fill it.
const input::RecordSpec<GetFileContextInput>& GetFileContextInput::spec() {
  static const auto s = input::RecordSpec<GetFileContextInput>("GetFileContextInput", "Input for `get_file_context`.")
      .field<input::String>("path", &GetFileContextInput::path, "Relative path to the file.")
      .field<input::LenientU64>("max_tokens", &GetFileContextInput::max_tokens, "Optional max token budget, matching hook behavior.", input::Default(nullptr))
      .field<input::StringList>("sections", &GetFileContextInput::sections, "Optional list of sections to include. Allowed values: \"outline\", \"imports\", \"consumers\", \"references\", \"git\". Omit to include all sections.", input::Default(nullptr))
      .field<input::LenientBool>("estimate", &GetFileContextInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", input::Default(nullptr));
  return s;
}

// By the field texts the mode follows from what is present: bundle asks for one mode, a sections
// list for the trace, and neither for the default. An absent list and an empty one differ, since
// the empty one asks for all trace sections, so they must not be merged. read_input() reads
// through SymbolContextRaw, and the two field lists have to be kept in step.
const input::RecordSpec<GetSymbolContextInput>& GetSymbolContextInput::spec() {
  static const auto s = input::RecordSpec<GetSymbolContextInput>("GetSymbolContextInput", "Input for `get_symbol_context`.")
      .field<input::String>("name", &GetSymbolContextInput::name, "Symbol name to inspect.")
      .field<input::OptString>("file", &GetSymbolContextInput::file, "Optional file filter (ignored when bundle=true; use path instead).")
      .field<input::OptString>("path", &GetSymbolContextInput::path, "File path from `search_symbols`. Required when bundle=true or sections is provided.")
      .field<input::OptString>("symbol_kind", &GetSymbolContextInput::symbol_kind, "Optional selected symbol kind such as `fn`, `class`, or `struct`.")
      .field<input::LenientU32>("symbol_line", &GetSymbolContextInput::symbol_line, "Optional selected symbol line from `search_symbols`.", input::Default(nullptr))
      .field<input::OptString>("verbosity", &GetSymbolContextInput::verbosity, "Output verbosity: \"summary\" (one-line natural language summary ~90% smaller), \"signature\" (name+params+return only, ~80% smaller), \"compact\" (signature + first doc line), \"full\" (default — complete body). Applies to all three modes: default (controls the definition body), bundle (controls the main symbol body; dependency types always show full definitions), and sections/trace (controls the definition shown in the trace header).")
      .field<input::LenientBool>("bundle", &GetSymbolContextInput::bundle, "When true, switch to bundle mode: returns symbol body + full definitions of all referenced custom types, resolved recursively. Best for edit preparation. Requires path.", input::Default(nullptr))
      .field<input::StringList>("sections", &GetSymbolContextInput::sections, "Optional trace-analysis sections. When provided, switches to trace mode: definition,\ncallers, callees, implementations, type dependencies, git activity.\nValid values: \"dependents\", \"siblings\", \"implementations\", \"git\".\nOmit for default symbol-context mode. Pass empty array for all trace sections.", input::Default(nullptr))
      .field<input::LenientU64>("max_tokens", &GetSymbolContextInput::max_tokens, "Optional max token budget for bundle mode. When set, preserves the main\nsymbol body and sections, then includes type dependencies in priority\norder (direct first, then transitive) until the approximate budget\n(~4 chars per token) is exhausted.", input::Default(nullptr))
      .field<input::LenientBool>("estimate", &GetSymbolContextInput::estimate, "When true, return an approximate token cost estimate instead of actual content.\nShows estimated tokens for body, callers, bundle, and raw file.", input::Default(nullptr));
  return s;
}

namespace {

// The records as they arrive: the kept fields plus include_tests.
struct FileContextRaw {
  // The one plain string of this record; the other members are optionals, which keep a key that
  // was not sent apart from one sent as false, 0 or an empty list.
  std::string path;
  std::optional<std::uint64_t> max_tokens;
  // Absent means that no choice was made, which the described record defines as all sections.
  std::optional<std::vector<std::string>> sections;
  // Has no counterpart in GetFileContextInput. read_input() turns a true value into an entry of
  // sections and then lets the flag go.
  std::optional<bool> include_tests;
  std::optional<bool> estimate;
  // Serves reading only, so it carries no field texts; the described list is
  // GetFileContextInput::spec(). The kinds must match those given there, or a call would be read
  // by other rules than the ones published.
  static const input::RecordSpec<FileContextRaw>& spec() {
    static const auto s = input::RecordSpec<FileContextRaw>("Raw")
        .field<input::String>("path", &FileContextRaw::path)
        .field<input::LenientU64>("max_tokens", &FileContextRaw::max_tokens, "", input::Default(nullptr))
        .field<input::StringList>("sections", &FileContextRaw::sections, "", input::Default(nullptr))
        .field<input::LenientBool>("include_tests", &FileContextRaw::include_tests, "", input::Default(nullptr))
        .field<input::LenientBool>("estimate", &FileContextRaw::estimate, "", input::Default(nullptr));
    return s;
  }
};

// Mirrors GetSymbolContextInput and adds include_tests. read_input() copies the members one by
// one, so a member forgotten there would be read from the call and then lost.
struct SymbolContextRaw {
  std::string name;
  std::optional<std::string> file;
  std::optional<std::string> path;
  std::optional<std::string> symbol_kind;
  std::optional<std::uint32_t> symbol_line;
  std::optional<std::string> verbosity;
  std::optional<bool> bundle;
  // Its mere presence asks for the trace mode, so it must not be created for a caller who sent
  // none.
  std::optional<std::vector<std::string>> sections;
  // Survives only together with sections; read_input() drops it when that list is absent.
  std::optional<bool> include_tests;
  std::optional<std::uint64_t> max_tokens;
  std::optional<bool> estimate;
  // The order of the first six fields is part of the accepted input: an array that starts with
  // `["run", null, "src/a.rs"]` sets the name, leaves file empty and sets path. A new field
  // therefore belongs behind them and not in between.
  static const input::RecordSpec<SymbolContextRaw>& spec() {
    // The first six are positional in the array form.
    static const auto s = input::RecordSpec<SymbolContextRaw>("Raw")
        .field<input::String>("name", &SymbolContextRaw::name)
        .field<input::OptString>("file", &SymbolContextRaw::file)
        .field<input::OptString>("path", &SymbolContextRaw::path)
        .field<input::OptString>("symbol_kind", &SymbolContextRaw::symbol_kind)
        .field<input::LenientU32>("symbol_line", &SymbolContextRaw::symbol_line)
        .field<input::OptString>("verbosity", &SymbolContextRaw::verbosity)
        .field<input::LenientBool>("bundle", &SymbolContextRaw::bundle, "", input::Default(nullptr))
        .field<input::StringList>("sections", &SymbolContextRaw::sections, "", input::Default(nullptr))
        .field<input::LenientBool>("include_tests", &SymbolContextRaw::include_tests, "", input::Default(nullptr))
        .field<input::LenientU64>("max_tokens", &SymbolContextRaw::max_tokens, "", input::Default(nullptr))
        .field<input::LenientBool>("estimate", &SymbolContextRaw::estimate, "", input::Default(nullptr));
    return s;
  }
};

}  // namespace

// Tells whether the marker written by add_include_tests_entry() is in the list. An absent or an
// empty list answers false, and the comparison is exact, so the marker must be written and tested
// through the same constant.
bool sections_include_tests(const std::optional<std::vector<std::string>>& sections) {
  if (!sections) return false;
  for (const std::string& s : *sections) {
    if (s == kIncludeTestsEntry) return true;
  }
  return false;
}

// Carries the include_tests flag inside the list, so the final record needs no field for it. With
// a true flag, [outline] becomes [outline, marker] and an absent list becomes [marker]. The list
// is taken by value and handed back, which lets the callers move theirs in.
std::optional<std::vector<std::string>> add_include_tests_entry(std::optional<std::vector<std::string>> sections,
                                                               bool include_tests) {
  // A false flag adds nothing and removes nothing either: a list in which the caller already wrote
  // the marker keeps it.
  if (!include_tests) return sections;
  // The entry needs a list to stand in. From here on the list is present though the caller chose
  // no sections, and strip_include_tests_entry() is what makes that visible again.
  if (!sections) sections.emplace();
  // An earlier marker is not looked for. A second one changes no answer, as
  // sections_include_tests() stops at the first and strip_include_tests_entry() drops each of
  // them.
  sections->emplace_back(kIncludeTestsEntry);
  return sections;
}

// Gives back the real section names without the marker. [outline, marker] becomes [outline], an
// absent list stays absent, and the other entries keep their order. The input is left unchanged,
// so sections_include_tests() can still be asked about it afterwards.
std::optional<std::vector<std::string>> strip_include_tests_entry(
    const std::optional<std::vector<std::string>>& sections) {
  if (!sections) return std::nullopt;
  std::vector<std::string> out;
  // Remembers that a marker was dropped, which can no longer be seen from the filtered list.
  bool had = false;
  for (const std::string& s : *sections) {
    if (s == kIncludeTestsEntry) {
      had = true;
    } else {
      out.push_back(s);
    }
  }
  // [marker] becomes absent, because the flag was all it held, while an empty list from the caller
  // stays empty, because `had` is false. Without this test a file context call with just
  // include_tests would look like one that chose no section at all.
  if (out.empty() && had) return std::nullopt;
  return out;
}

// Reads the raw record first and then moves its fields over. `{"path": "a.rs", "include_tests":
// true}` ends with a sections list that holds only the marker, so code that treats a present list
// as a choice of sections has to strip it first.
json::ReadResult<GetFileContextInput> GetFileContextInput::read_input(const json::Value& v) {
  auto raw = FileContextRaw::spec().read(v);
  // The error of the raw read is passed on, and no half-filled record is returned.
  if (!raw) return std::move(raw).take_error();
  GetFileContextInput out;
  out.path = std::move(raw->path);
  out.max_tokens = raw->max_tokens;
  // A flag that was not sent counts as false. The list is moved out of raw here, so it must not be
  // read from there again.
  out.sections = add_include_tests_entry(std::move(raw->sections), raw->include_tests.value_or(false));
  out.estimate = raw->estimate;
  return out;
}

// Takes the same two steps as the file context, with one difference: absent sections stay absent
// even when include_tests is true. A present list switches to the trace mode by its field text, so
// making one just to hold the flag would change what the call asks for.
json::ReadResult<GetSymbolContextInput> GetSymbolContextInput::read_input(const json::Value& v) {
  auto raw = SymbolContextRaw::spec().read(v);
  // Nothing has been moved yet at this point, so the error can leave without any clean-up.
  if (!raw) return std::move(raw).take_error();
  GetSymbolContextInput out;
  out.name = std::move(raw->name);
  out.file = std::move(raw->file);
  out.path = std::move(raw->path);
  out.symbol_kind = std::move(raw->symbol_kind);
  out.symbol_line = raw->symbol_line;
  out.verbosity = std::move(raw->verbosity);
  // Copied as an optional, like max_tokens and estimate below, so that a flag not sent stays
  // different from false.
  out.bundle = raw->bundle;
  // Without sections the flag has nothing to travel in and no effect.
  out.sections = raw->sections ? add_include_tests_entry(std::move(raw->sections), raw->include_tests.value_or(false))
                               : std::nullopt;
  out.max_tokens = raw->max_tokens;
  out.estimate = raw->estimate;
  return out;
}

// Neither the record nor its fields have a text. estimate is read by OptBool here, while the other
// records take LenientBool for it, so input accepted for estimate elsewhere need not be accepted
// here.
const input::RecordSpec<TraceSymbolInput>& TraceSymbolInput::spec() {
  static const auto s = input::RecordSpec<TraceSymbolInput>("TraceSymbolInput")
      .field<input::String>("path", &TraceSymbolInput::path)
      .field<input::String>("name", &TraceSymbolInput::name)
      .field<input::OptString>("kind", &TraceSymbolInput::kind, "", input::Default(nullptr))
      .field<input::LenientU32>("symbol_line", &TraceSymbolInput::symbol_line, "", input::Default(nullptr))
      .field<input::StringList>("sections", &TraceSymbolInput::sections, "", input::Default(nullptr))
      .field<input::OptString>("verbosity", &TraceSymbolInput::verbosity, "", input::Default(nullptr))
      .field<input::LenientU64>("max_tokens", &TraceSymbolInput::max_tokens, "", input::Default(nullptr))
      .field<input::OptBool>("estimate", &TraceSymbolInput::estimate, "", input::Default(nullptr));
  return s;
}

// co_changes_limit is read whether or not include_co_changes is set; only its text says when it
// counts, and the default of 10 named there is not filled in here. The three switches are optional
// booleans, so code behind them has to settle what an unset one means.
const input::RecordSpec<AnalyzeFileImpactInput>& AnalyzeFileImpactInput::spec() {
  static const auto s = input::RecordSpec<AnalyzeFileImpactInput>("AnalyzeFileImpactInput", "Input for `analyze_file_impact`.")
      .field<input::String>("path", &AnalyzeFileImpactInput::path, "Relative path to the file to re-read from disk.")
      .field<input::LenientBool>("new_file", &AnalyzeFileImpactInput::new_file, "When true, treat the file as newly created and index it.", input::Default(nullptr))
      .field<input::LenientBool>("include_co_changes", &AnalyzeFileImpactInput::include_co_changes, "When true, also include git temporal co-change data (files that historically change together with this file).", input::Default(nullptr))
      .field<input::LenientU32>("co_changes_limit", &AnalyzeFileImpactInput::co_changes_limit, "Maximum co-changing files to return (default 10). Only used when include_co_changes=true.", input::Default(nullptr))
      .field<input::LenientBool>("estimate", &AnalyzeFileImpactInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", input::Default(nullptr));
  return s;
}

// query has a default, so the record also reads without it, which browse mode needs. That kind or
// path_prefix must then be given is not checked here. The default of 50 and the cap of 100 for
// limit stand only in the text too: an unset limit stays unset, and the cap has to be applied by
// the code that uses it.
const input::RecordSpec<SearchSymbolsInput>& SearchSymbolsInput::spec() {
  static const auto s = input::RecordSpec<SearchSymbolsInput>("SearchSymbolsInput", "Input for `search_symbols`.")
      .field<input::OptString>("query", &SearchSymbolsInput::query, "Search query (case-insensitive substring match). Optional when `kind` or `path_prefix` is\nprovided — omitting `query` enables browse mode.", input::Default(nullptr))
      .field<input::OptString>("kind", &SearchSymbolsInput::kind, "Optional kind filter using display names such as `fn`, `class`, or `interface`.")
      .field<input::OptString>("path_prefix", &SearchSymbolsInput::path_prefix, "Optional relative path prefix scope, for example `src/` or `src/protocol`.")
      .field<input::OptString>("language", &SearchSymbolsInput::language, "Optional canonical language name such as `Rust`, `TypeScript`, `C#`, or `C++`.")
      .field<input::LenientU32>("limit", &SearchSymbolsInput::limit, "Optional maximum number of matches to return (default 50, capped at 100).", input::Default(nullptr))
      .field<input::LenientBool>("include_generated", &SearchSymbolsInput::include_generated, "When true, include generated files in the result set.", input::Default(nullptr))
      .field<input::LenientBool>("include_tests", &SearchSymbolsInput::include_tests, "When true, include test files in the result set.", input::Default(nullptr))
      .field<input::LenientBool>("include_vendor", &SearchSymbolsInput::include_vendor, "When true, include vendored/third-party paths (vendor/, node_modules/, third_party/).\nDefault false -- vendor noise dominates symbol lookup in repos with embedded grammars.", input::Default(nullptr))
      .field<input::LenientBool>("include_personal_tooling", &SearchSymbolsInput::include_personal_tooling, "When true, include personal tooling paths (.claude/gsd-*).\nDefault false -- personal sidecars rarely answer codebase symbol questions.", input::Default(nullptr))
      .field<input::LenientBool>("estimate", &SearchSymbolsInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", input::Default(nullptr))
      .field<input::LenientU64>("max_tokens", &SearchSymbolsInput::max_tokens, "Optional maximum token budget for the response.", input::Default(nullptr));
  return s;
}

// case_sensitive has to stay optional: unset means false for a literal search and true for a
// regex, so a plain bool would lose the fact that the caller said nothing. Pairs of fields are not
// refused here; regex together with whole_word, which the text rules out, is read like any other
// pair. structural changes the meaning of query once more, from text or regex to a syntax pattern.
const input::RecordSpec<SearchTextInput>& SearchTextInput::spec() {
  static const auto s = input::RecordSpec<SearchTextInput>("SearchTextInput", "Input for `search_text`.")
      .field<input::OptString>("query", &SearchTextInput::query, "Search query (case-insensitive substring match unless `regex` is true).")
      .field<input::StringList>("terms", &SearchTextInput::terms, "Optional list of terms to match with OR semantics.", input::Default(nullptr))
      .field<input::LenientBool>("regex", &SearchTextInput::regex, "Interpret `query` as a regex pattern instead of a literal substring.", input::Default(nullptr))
      .field<input::OptString>("path_prefix", &SearchTextInput::path_prefix, "Optional relative path prefix scope, for example `src/` or `src/protocol`.")
      .field<input::OptString>("language", &SearchTextInput::language, "Optional canonical language name such as `Rust`, `TypeScript`, `C#`, or `C++`.")
      .field<input::LenientU32>("limit", &SearchTextInput::limit, "Optional maximum number of matches to return across all files (default 50).", input::Default(nullptr))
      .field<input::LenientU32>("max_per_file", &SearchTextInput::max_per_file, "Optional maximum number of matches to return per file (default 5).", input::Default(nullptr))
      .field<input::LenientBool>("include_generated", &SearchTextInput::include_generated, "When true, include generated files in the result set.", input::Default(nullptr))
      .field<input::LenientBool>("include_tests", &SearchTextInput::include_tests, "When true, include test files in the result set.", input::Default(nullptr))
      .field<input::LenientBool>("include_vendor", &SearchTextInput::include_vendor, "When true, include vendored/third-party paths (vendor/, node_modules/, third_party/).\nDefault false -- vendor noise dominates results in repos with embedded grammars.", input::Default(nullptr))
      .field<input::LenientBool>("include_personal_tooling", &SearchTextInput::include_personal_tooling, "When true, include personal tooling paths (.claude/gsd-*).\nDefault false -- personal sidecars rarely answer code questions.", input::Default(nullptr))
      .field<input::OptString>("glob", &SearchTextInput::glob, "Optional repo-relative include glob, for example `src/**/*.ts`.")
      .field<input::OptString>("exclude_glob", &SearchTextInput::exclude_glob, "Optional repo-relative exclude glob, for example `**/*.spec.ts`.")
      .field<input::LenientU32>("context", &SearchTextInput::context, "Optional symmetric number of surrounding lines to render around each match.", input::Default(nullptr))
      .field<input::LenientBool>("case_sensitive", &SearchTextInput::case_sensitive, "Optional case-sensitivity override. Literal mode defaults to false; regex mode defaults to true.", input::Default(nullptr))
      .field<input::LenientBool>("whole_word", &SearchTextInput::whole_word, "When true, require whole-word matches for literal searches. Not supported with `regex=true`.", input::Default(nullptr))
      .field<input::OptString>("group_by", &SearchTextInput::group_by, "Group matches: \"file\" (default), \"symbol\" (one entry per enclosing symbol),\n\"usage\" (exclude imports and comments), or \"names\" (flat deduplicated list of\nsymbol names containing matches — useful as input to batch operations).")
      .field<input::LenientBool>("follow_refs", &SearchTextInput::follow_refs, "When true, for each match include a compact list of callers of the enclosing symbol.", input::Default(nullptr))
      .field<input::LenientU32>("follow_refs_limit", &SearchTextInput::follow_refs_limit, "Max number of file matches to enrich with callers when follow_refs=true (default 3).", input::Default(nullptr))
      .field<input::LenientBool>("ranked", &SearchTextInput::ranked, "When true, re-rank results by semantic importance (caller count, churn, symbol kind)\nrather than simple match count. Default: false.", input::Default(nullptr))
      .field<input::LenientBool>("estimate", &SearchTextInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", input::Default(nullptr))
      .field<input::LenientU64>("max_tokens", &SearchTextInput::max_tokens, "Optional maximum token budget for the response. Output is truncated at a line boundary if exceeded.", input::Default(nullptr))
      .field<input::LenientBool>("structural", &SearchTextInput::structural, "When true, `query` is read as a structural pattern of the tree-sitter structural matcher instead of a text search.\nMatches AST patterns using tree-sitter. Use `$VAR` for single-node metavariables\nand `$$$` for multi-node wildcards. Example: `fn $NAME($$$) { $$$ }`.", input::Default(nullptr));
  return s;
}

// line uses the required kind, so unlike context and sibling_limit it cannot be left out.
// sibling_limit shows why the limits are optionals: unset means 10, while 0 hides the siblings, so
// 0 must not be taken as a sign that nothing was sent.
const input::RecordSpec<InspectMatchInput>& InspectMatchInput::spec() {
  static const auto s = input::RecordSpec<InspectMatchInput>("InspectMatchInput", "Input for `inspect_match`.")
      .field<input::String>("path", &InspectMatchInput::path, "Relative path to the file.")
      .field<input::RequiredLenientU32>("line", &InspectMatchInput::line, "1-based line number to inspect.")
      .field<input::LenientU32>("context", &InspectMatchInput::context, "Number of context lines to show around the match (default 3).", input::Default(nullptr))
      .field<input::LenientU32>("sibling_limit", &InspectMatchInput::sibling_limit, "Maximum number of siblings to show (default 10). Use 0 to hide siblings entirely.", input::Default(nullptr))
      .field<input::LenientBool>("estimate", &InspectMatchInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", input::Default(nullptr))
      .field<input::LenientU64>("max_tokens", &InspectMatchInput::max_tokens, "Optional maximum token budget for the response.", input::Default(nullptr));
  return s;
}

// query has a default so that changed_with can be sent alone; in the other modes an absent query
// is not refused here. rank_by is free text, and by its description an unknown value keeps the
// default order and is no error. anchor_path counts only with `path+cochange`, while current_file
// is a separate hint that lifts nearby results, so the two must not be mixed up.
const input::RecordSpec<SearchFilesInput>& SearchFilesInput::spec() {
  static const auto s = input::RecordSpec<SearchFilesInput>("SearchFilesInput", "Input for `search_files`.")
      .field<input::String>("query", &SearchFilesInput::query, "Filename, folder name, or partial path. Required for search and resolve modes. Optional when `changed_with` is provided.", input::Default(""))
      .field<input::LenientU32>("limit", &SearchFilesInput::limit, "Optional maximum number of matches to return (default 20, capped at 50).", input::Default(nullptr))
      .field<input::OptString>("current_file", &SearchFilesInput::current_file, "Optional current file path to boost local results.")
      .field<input::OptString>("changed_with", &SearchFilesInput::changed_with, "Deprecated since v7.x: prefer `rank_by=\"path+cochange\"` with\n`anchor_path=<path>`. This compatibility path still finds files that\nfrequently co-change with this file via git temporal coupling, but is\nscheduled for removal in v8.x.")
      .field<input::LenientBool>("resolve", &SearchFilesInput::resolve, "Set to true for exact path resolution mode: resolves an ambiguous filename or partial path to one exact project path.", input::Default(nullptr))
      .field<input::LenientBool>("estimate", &SearchFilesInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", input::Default(nullptr))
      .field<input::LenientU64>("max_tokens", &SearchFilesInput::max_tokens, "Optional maximum token budget for the response.", input::Default(nullptr))
      .field<input::LenientBool>("debug_ranking", &SearchFilesInput::debug_ranking, "When true, append a compact ranking explanation unless ranking diagnostics are disabled by policy.\nMissing values default off; `TESSARIN_DEBUG_RANKING=1` may still default diagnostics on operationally.", input::Default(nullptr))
      .field<input::OptString>("rank_by", &SearchFilesInput::rank_by, "Optional ranking mode. `\"frecency\"` requests call-time frecency\nresolution: available session or persistent history is fused with\npath ranking, otherwise the response includes explicit fallback,\nunavailable, or disabled-by-policy evidence.\n`\"path+cochange\"` fuses path match with the coupling store when\n`anchor_path` is set and ready coupling data exists; otherwise the\nresponse reports call-time preparation, fallback, unavailable, stale,\nor disabled-by-policy evidence.\nAny other value (including `None`) preserves the default\ntier-based ordering exactly.\n\nThe separate `changed_with=` branch is preserved for compatibility.", input::Default(nullptr))
      .field<input::OptString>("anchor_path", &SearchFilesInput::anchor_path, "Anchor file used as the co-change pivot when `rank_by=\"path+cochange\"`.", input::Default(nullptr))
      .field<input::LenientBool>("include_vendor", &SearchFilesInput::include_vendor, "When true, include vendored/third-party paths (vendor/, node_modules/, third_party/).\nDefault false -- vendor noise dominates path lookup in repos with embedded grammars.", input::Default(nullptr))
      .field<input::LenientBool>("include_personal_tooling", &SearchFilesInput::include_personal_tooling, "When true, include personal tooling paths (.claude/gsd-*).\nDefault false -- personal sidecars rarely answer codebase path questions.", input::Default(nullptr));
  return s;
}

// The only field has a default, so an empty object is a complete call and leaves the flag unset.
// By its text, a true flag makes the command fail when the written snapshot cannot be read back.
const input::RecordSpec<CheckpointNowInput>& CheckpointNowInput::spec() {
  static const auto s = input::RecordSpec<CheckpointNowInput>("CheckpointNowInput", "Input for `checkpoint_now`.")
      .field<input::LenientBool>("verify_after_write", &CheckpointNowInput::verify_after_write, "When true, deserialize the snapshot after writing and fail the command if it cannot be read back.", input::Default(nullptr));
  return s;
}

// path is the one key a call must bring, and it may be absolute or relative; it is kept as sent
// and not resolved here. The idempotency key is only carried along, and comparing it with earlier
// requests is no part of reading.
const input::RecordSpec<IndexFolderInput>& IndexFolderInput::spec() {
  static const auto s = input::RecordSpec<IndexFolderInput>("IndexFolderInput", "Input for `index_folder`.")
      .field<input::String>("path", &IndexFolderInput::path, "Absolute or relative path to the directory to index.")
      .field<input::OptString>("idempotency_key", &IndexFolderInput::idempotency_key, "Optional key used to replay an identical `index_folder` request safely.", input::Default(nullptr));
  return s;
}

// since is the one signed number among these specs, as it holds a point in time and not a count.
// uncommitted must stay optional: when no other mode is given, unset can turn into true, while
// false is the caller's own word. Which mode wins when since and git_ref come together is not
// decided here, and include_symbol_diff has no effect for the timestamp mode by its text.
const input::RecordSpec<WhatChangedInput>& WhatChangedInput::spec() {
  static const auto s = input::RecordSpec<WhatChangedInput>("WhatChangedInput", "Input for `what_changed`.")
      .field<input::LenientI64>("since", &WhatChangedInput::since, "Optional Unix timestamp (seconds since epoch). Files newer than this are returned.", input::Default(nullptr))
      .field<input::OptString>("git_ref", &WhatChangedInput::git_ref, "Optional git ref to diff against, for example `HEAD~5` or `branch:main`.")
      .field<input::LenientBool>("uncommitted", &WhatChangedInput::uncommitted, "When true, report uncommitted git changes. Defaults to true when no other mode is specified and a repo root exists.", input::Default(nullptr))
      .field<input::OptString>("path_prefix", &WhatChangedInput::path_prefix, "Optional relative path prefix scope, for example `src/` or `src/protocol`.")
      .field<input::OptString>("language", &WhatChangedInput::language, "Optional canonical language name such as `Rust`, `TypeScript`, `C#`, or `C++`.")
      .field<input::LenientBool>("code_only", &WhatChangedInput::code_only, "When true, exclude non-source files (docs, configs, images, lock files).\nOnly files with a recognized programming language extension are included.", input::Default(nullptr))
      .field<input::LenientBool>("include_symbol_diff", &WhatChangedInput::include_symbol_diff, "When true, also include a symbol-level diff alongside the file list.\nOnly applies in git_ref and uncommitted modes (not timestamp mode).\nIn git_ref mode, diffs the given ref against HEAD.\nIn uncommitted mode, diffs HEAD against the working tree.", input::Default(nullptr))
      .field<input::LenientBool>("estimate", &WhatChangedInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", input::Default(nullptr))
      .field<input::LenientU64>("max_tokens", &WhatChangedInput::max_tokens, "Optional maximum token budget for the response.", input::Default(nullptr));
  return s;
}

// The one record here that refuses unknown keys, so a misspelt selector is reported and not passed
// over, and a new field must be registered before a call may send it. offset and limit are kept as
// sent; by their texts, offset 10 with limit 5 becomes start_line 11 and end_line 15, five lines.
// The rules on mode and on mixing these aliases with other selectors are not part of this list
// either.
const input::RecordSpec<GetFileContentInput>& GetFileContentInput::spec() {
  // max_tokens is read by the strict OptU64 from above, so `"500"` as a string is an error for it.
  // The line numbers next to it use the lenient kind, and swapping one for the other changes which
  // calls are accepted.
  static const auto s = input::RecordSpec<GetFileContentInput>("GetFileContentInput", "Input for `get_file_content`.")
      .field<input::String>("path", &GetFileContentInput::path, "Relative path to the file.")
      .field<input::OptString>("mode", &GetFileContentInput::mode, "Selection mode: `lines`, `symbol`, `match`, `chunk`.\nWhen set, only flags valid for that mode are accepted; cross-mode flags error.\nWhen omitted, mode is inferred from flags (backward compatible).", input::Default(nullptr))
      .field<input::LenientU32>("start_line", &GetFileContentInput::start_line, "First line to include (1-indexed).", input::Default(nullptr))
      .field<input::LenientU32>("end_line", &GetFileContentInput::end_line, "Last line to include (1-indexed, inclusive).", input::Default(nullptr))
      .field<input::LenientU32>("chunk_index", &GetFileContentInput::chunk_index, "Select a 1-based chunk from the file using `max_lines` as the chunk size.", input::Default(nullptr))
      .field<input::LenientU32>("max_lines", &GetFileContentInput::max_lines, "Maximum number of lines to include in a chunked read.", input::Default(nullptr))
      .field<input::LenientU32>("around_line", &GetFileContentInput::around_line, "Center the read around this 1-indexed line.", input::Default(nullptr))
      .field<input::OptString>("around_match", &GetFileContentInput::around_match, "Center the read around the first case-insensitive literal match in the file.")
      .field<input::LenientU32>("match_occurrence", &GetFileContentInput::match_occurrence, "Select a specific 1-based occurrence of `around_match` instead of the first match.", input::Default(nullptr))
      .field<input::OptString>("around_symbol", &GetFileContentInput::around_symbol, "Center the read around a symbol in the target file.")
      .field<input::LenientU32>("symbol_line", &GetFileContentInput::symbol_line, "Optional exact-selector line for `around_symbol`.", input::Default(nullptr))
      .field<input::LenientU32>("context_lines", &GetFileContentInput::context_lines, "Number of lines of symmetric context to include around `around_line` or `around_match`.", input::Default(nullptr))
      .field<input::LenientBool>("show_line_numbers", &GetFileContentInput::show_line_numbers, "Show 1-indexed line numbers for ordinary full-file or explicit-range reads.", input::Default(nullptr))
      .field<input::LenientBool>("header", &GetFileContentInput::header, "Prepend a stable path or path-plus-range header for ordinary full-file or explicit-range reads.", input::Default(nullptr))
      .field<input::LenientBool>("estimate", &GetFileContentInput::estimate, "When true, return an approximate token count for the file instead of content.", input::Default(nullptr))
      .field<input::LenientU32>("offset", &GetFileContentInput::offset, "Alias for `start_line` using the Read-tool idiom: 0-based line count to skip.\nTranslated to `start_line = offset + 1` before processing.\nCannot be combined with `start_line`, `end_line`, `around_line`, `around_match`,\n`around_symbol`, `chunk_index`, or `mode`.", input::Default(nullptr))
      .field<input::LenientU32>("limit", &GetFileContentInput::limit, "Alias for `end_line` using the Read-tool idiom: number of lines to include.\nTranslated to `end_line = offset + limit` before processing.\nCannot be combined with the fields listed under `offset`.", input::Default(nullptr))
      .field<OptU64>("max_tokens", &GetFileContentInput::max_tokens, "Optional maximum token budget for the response.", input::Default(nullptr))
      .deny_unknown_fields();
  return s;
}

// path is required but has an empty text, so the schema gives no hint about it beyond its name and
// type. estimate stays unset when it is not sent.
const input::RecordSpec<ValidateFileSyntaxInput>& ValidateFileSyntaxInput::spec() {
  static const auto s = input::RecordSpec<ValidateFileSyntaxInput>("ValidateFileSyntaxInput", "Input for `validate_file_syntax`.")
      .field<input::String>("path", &ValidateFileSyntaxInput::path, "")
      .field<input::LenientBool>("estimate", &ValidateFileSyntaxInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", input::Default(nullptr));
  return s;
}

// One record serves two modes. By their texts kind, path, symbol_kind, symbol_line, max_per_file
// and compact are ignored for implementations, but they are still read, so a malformed one can
// fail the call. limit has to stay optional because its default depends on the mode, 20 for
// references and 200 for implementations; a number filled in here would be wrong for one of them.
const input::RecordSpec<FindReferencesInput>& FindReferencesInput::spec() {
  static const auto s = input::RecordSpec<FindReferencesInput>("FindReferencesInput", "Input for `find_references`.")
      .field<input::String>("name", &FindReferencesInput::name, "Symbol name to find references for (or trait/type name when mode='implementations').")
      .field<input::OptString>("kind", &FindReferencesInput::kind, "Filter by reference kind: \"call\", \"import\", \"type_usage\", or \"all\" (default: \"all\"). Ignored when mode='implementations'.")
      .field<input::OptString>("path", &FindReferencesInput::path, "Optional exact-selector path from `search_symbols`, for example `src/db.rs`. Ignored when mode='implementations'.")
      .field<input::OptString>("symbol_kind", &FindReferencesInput::symbol_kind, "Optional selected symbol kind such as `fn`, `class`, or `struct`. Ignored when mode='implementations'.")
      .field<input::LenientU32>("symbol_line", &FindReferencesInput::symbol_line, "Optional selected symbol line from `search_symbols`. Ignored when mode='implementations'.", input::Default(nullptr))
      .field<input::LenientU32>("limit", &FindReferencesInput::limit, "Maximum number of files/entries to show (default 20 for references, 200 for implementations; capped at 100/500).", input::Default(nullptr))
      .field<input::LenientU32>("max_per_file", &FindReferencesInput::max_per_file, "Maximum number of reference hits per file (default 10, capped at 50). Ignored when mode='implementations'.", input::Default(nullptr))
      .field<input::LenientBool>("compact", &FindReferencesInput::compact, "When true, show compact output: file:line [kind] in symbol — no source text (60-75% smaller). Ignored when mode='implementations'.", input::Default(nullptr))
      .field<input::OptString>("mode", &FindReferencesInput::mode, "Mode: \"references\" (default — call sites, imports, type usages) or \"implementations\" (trait/interface implementors and implemented traits). When mode='implementations', only name, direction, and limit are used.", input::Default(nullptr))
      .field<input::OptString>("direction", &FindReferencesInput::direction, "Search direction for implementations mode: \"trait\" (find implementors), \"type\" (find traits a type implements), or \"auto\" (default: search both).", input::Default(nullptr))
      .field<input::LenientBool>("estimate", &FindReferencesInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", input::Default(nullptr))
      .field<input::LenientU64>("max_tokens", &FindReferencesInput::max_tokens, "Optional maximum token budget for the response.", input::Default(nullptr));
  return s;
}

// name is registered so that it can be noticed, not used: its presence shows that the caller meant
// a symbol, and the answer then points to find_references. Removing it would lose that sign, as
// this spec does not ask for unknown keys to be refused. format is free text, so its three values
// have to be told apart by the code that draws the output.
const input::RecordSpec<FindDependentsInput>& FindDependentsInput::spec() {
  static const auto s = input::RecordSpec<FindDependentsInput>("FindDependentsInput", "Input for `find_dependents`.")
      .field<input::String>("path", &FindDependentsInput::path, "Relative file path to find dependents for.")
      .field<input::OptString>("name", &FindDependentsInput::name, "Symbol name. NOT a valid parameter for file-level dependents — present\nonly to detect a symbol-shaped misuse: if you pass `name` (symbol-level)\nalongside `path`, the handler returns an explicit redirect to\n`find_references`, which answers \"who calls this symbol?\". Leave unset for\nthe file-level dependency graph (\"what imports this file?\").", input::Default(nullptr))
      .field<input::LenientU32>("limit", &FindDependentsInput::limit, "Maximum number of dependent files to show (default 20, capped at 100).", input::Default(nullptr))
      .field<input::LenientU32>("max_per_file", &FindDependentsInput::max_per_file, "Maximum number of reference lines per file (default 10, capped at 50).", input::Default(nullptr))
      .field<input::OptString>("format", &FindDependentsInput::format, "Output format: \"text\" (default), \"mermaid\", or \"dot\".")
      .field<input::LenientBool>("compact", &FindDependentsInput::compact, "When true, show compact output: file:line [kind] without source text (60-75% smaller).", input::Default(nullptr))
      .field<input::LenientBool>("estimate", &FindDependentsInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", input::Default(nullptr))
      .field<input::LenientU64>("max_tokens", &FindDependentsInput::max_tokens, "Optional maximum token budget for the response.", input::Default(nullptr));
  return s;
}

// The five options from limit to include_personal_tooling carry input::Positional beside their
// default. language and path_prefix have neither tag, and the last two fields have a default
// alone. The tags and the order matter to calls that send an array, so a new option belongs at the
// end unless those calls are meant to change.
const input::RecordSpec<ExploreInput>& ExploreInput::spec() {
  static const auto s = input::RecordSpec<ExploreInput>("ExploreInput", "Input for `explore`.")
      .field<input::String>("query", &ExploreInput::query, "Natural-language concept or topic to explore (e.g., \"error handling\", \"concurrency\", \"database\").")
      .field<input::LenientU32>("limit", &ExploreInput::limit, "Maximum number of results per category (default 10).", input::Default(nullptr), input::Positional{})
      .field<input::LenientU32>("depth", &ExploreInput::depth, "Exploration depth: 1 (default) = symbol names + text patterns + files.\n2 = adds signatures and one hop of dependents for top symbols.\n3 = adds call chains and type dependency edges for top symbols.", input::Default(nullptr), input::Positional{})
      .field<input::LenientBool>("include_noise", &ExploreInput::include_noise, "When true, include results from vendor, generated, and gitignored files.\nBy default these are hidden to reduce noise (default false).", input::Default(nullptr), input::Positional{})
      .field<input::LenientBool>("include_vendor", &ExploreInput::include_vendor, "When true, surface vendored/third-party paths (additive with `include_noise`).\nDefault false.", input::Default(nullptr), input::Positional{})
      .field<input::LenientBool>("include_personal_tooling", &ExploreInput::include_personal_tooling, "When true, surface personal tooling paths (.claude/gsd-*; additive with `include_noise`).\nDefault false.", input::Default(nullptr), input::Positional{})
      .field<input::OptString>("language", &ExploreInput::language, "Optional canonical language name filter (e.g., \"Rust\", \"TypeScript\", \"C#\").")
      .field<input::OptString>("path_prefix", &ExploreInput::path_prefix, "Optional relative path prefix scope (e.g., \"src/\", \"backend/\").")
      .field<input::LenientBool>("estimate", &ExploreInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", input::Default(nullptr))
      .field<input::LenientU64>("max_tokens", &ExploreInput::max_tokens, "Optional maximum token budget for the response.", input::Default(nullptr));
  return s;
}

// target may be a symbol name or a file path. The record keeps one string and no hint as to which
// it is, so that has to be settled after reading.
const input::RecordSpec<EditPlanInput>& EditPlanInput::spec() {
  static const auto s = input::RecordSpec<EditPlanInput>("EditPlanInput", "")
      .field<input::String>("target", &EditPlanInput::target, "The symbol name or file path you want to edit.");
  return s;
}

// The single field has an optional kind, so a request without a focus is legal and must be kept
// apart from one that names an area.
const input::RecordSpec<InvestigationInput>& InvestigationInput::spec() {
  static const auto s = input::RecordSpec<InvestigationInput>("InvestigationInput", "")
      .field<input::OptString>("focus", &InvestigationInput::focus, "Optional focus area to filter suggestions.");
  return s;
}

// The question is kept as one string; nothing in it is parsed or classified while reading. The
// examples in the text are what a caller sees of the accepted phrasing, so they should follow any
// change in the questions understood.
const input::RecordSpec<SmartQueryInput>& SmartQueryInput::spec() {
  static const auto s = input::RecordSpec<SmartQueryInput>("SmartQueryInput", "")
      .field<input::String>("query", &SmartQueryInput::query, "Natural language question about the codebase. Examples:\n\"who calls optimize_deterministic\", \"where is LiveIndex defined\",\n\"how does the parser work\", \"what changed\", \"find file tools.rs\"")
      .field<input::LenientU64>("max_tokens", &SmartQueryInput::max_tokens, "Optional maximum token budget for the response.", input::Default(nullptr));
  return s;
}

// `main` and `HEAD` are named as defaults in the texts only, so refs that were not sent arrive
// unset and have to be filled in before use. compact and summary_only may both be true as far as
// reading goes; format_symbol_diff() tests summary_only first, so the lines for single files are
// then left out.
const input::RecordSpec<DiffSymbolsInput>& DiffSymbolsInput::spec() {
  static const auto s = input::RecordSpec<DiffSymbolsInput>("DiffSymbolsInput", "Input for `diff_symbols`.")
      .field<input::OptString>("base", &DiffSymbolsInput::base, "Base git ref to compare from (default: \"main\").")
      .field<input::OptString>("target", &DiffSymbolsInput::target, "Target git ref to compare to (default: \"HEAD\").")
      .field<input::OptString>("path_prefix", &DiffSymbolsInput::path_prefix, "Optional path filter — only show diffs for files matching this prefix.")
      .field<input::OptString>("language", &DiffSymbolsInput::language, "Optional canonical language name such as `Rust`, `TypeScript`, `C#`, or `C++`.")
      .field<input::LenientBool>("code_only", &DiffSymbolsInput::code_only, "When true, exclude non-source files (docs, configs, images, lock files).\nOnly files with a recognized programming language extension are included.", input::Default(nullptr))
      .field<input::LenientBool>("compact", &DiffSymbolsInput::compact, "When true, show only per-file summary counts (+N added, -N removed, ~N modified)\nwithout listing individual symbols. Like `git diff --stat` vs `git diff`.", input::Default(nullptr))
      .field<input::LenientBool>("summary_only", &DiffSymbolsInput::summary_only, "When true, emit only the aggregate summary line (total added/removed/modified\ncounts) without any per-file detail. Useful for quick change-scope assessment.", input::Default(nullptr))
      .field<input::LenientBool>("estimate", &DiffSymbolsInput::estimate, "When true, return an approximate token cost estimate instead of actual content.", input::Default(nullptr))
      .field<input::LenientU64>("max_tokens", &DiffSymbolsInput::max_tokens, "Optional maximum token budget for the response.", input::Default(nullptr));
  return s;
}

// The alias lets a caller send the new source as `body`, and it lands in new_body. By its text
// that source replaces the entire definition, so it has to bring the signature along and not just
// the part between the braces. symbol_line matters when a file has several symbols of this name.
const input::RecordSpec<ReplaceSymbolBodyInput>& ReplaceSymbolBodyInput::spec() {
  static const auto s = input::RecordSpec<ReplaceSymbolBodyInput>("ReplaceSymbolBodyInput", "")
      .field<input::String>("path", &ReplaceSymbolBodyInput::path, "Relative file path.")
      .field<input::String>("name", &ReplaceSymbolBodyInput::name, "Symbol name to replace.")
      .field<input::OptString>("kind", &ReplaceSymbolBodyInput::kind, "Optional kind filter (e.g., \"fn\", \"struct\", \"impl\").")
      .field<input::LenientU32>("symbol_line", &ReplaceSymbolBodyInput::symbol_line, "Line number to disambiguate when multiple symbols share the same name.", input::Default(nullptr))
      .field<input::String>("new_body", &ReplaceSymbolBodyInput::new_body, "Complete new source code for the symbol (replaces the entire definition).")
      .field<input::LenientBool>("dry_run", &ReplaceSymbolBodyInput::dry_run, "When true, validate and preview but skip the actual write.", input::Default(nullptr))
      .field<input::OptString>("idempotency_key", &ReplaceSymbolBodyInput::idempotency_key, "Optional replay guard for committed mutations. Dry runs do not reserve or replay.", input::Default(nullptr))
      .field<input::OptString>("working_directory", &ReplaceSymbolBodyInput::working_directory, "Caller's working directory (absolute path). Consumed by the\n`worktree-awareness` feature hook to redirect the write into the\nmatching git worktree. Omit to preserve today's behaviour (write to\nthe indexed copy).", input::Default(nullptr))
      .alias("body", "new_body");
  return s;
}

// position is free text here, whereas BatchInsertInput reads it with InsertPositionKind. A word
// like `middle` therefore passes this spec, and an unset position stays unset, so both the
// fallback to `after` and the handling of other words are left to the code that inserts. content
// is required and is kept as sent; the indentation its text speaks of is not applied here.
const input::RecordSpec<InsertSymbolInput>& InsertSymbolInput::spec() {
  static const auto s = input::RecordSpec<InsertSymbolInput>("InsertSymbolInput", "")
      .field<input::String>("path", &InsertSymbolInput::path, "Relative file path.")
      .field<input::String>("name", &InsertSymbolInput::name, "Name of the reference symbol to insert adjacent to.")
      .field<input::OptString>("kind", &InsertSymbolInput::kind, "Optional kind filter.")
      .field<input::LenientU32>("symbol_line", &InsertSymbolInput::symbol_line, "Line number to disambiguate.", input::Default(nullptr))
      .field<input::String>("content", &InsertSymbolInput::content, "Code to insert. Will be indented to match the target symbol's indentation.")
      .field<input::OptString>("position", &InsertSymbolInput::position, "Where to insert relative to the target symbol: `\"before\"` or `\"after\"` (default `\"after\"`).", input::Default(nullptr))
      .field<input::LenientBool>("dry_run", &InsertSymbolInput::dry_run, "When true, validate and preview but skip the actual write.", input::Default(nullptr))
      .field<input::OptString>("idempotency_key", &InsertSymbolInput::idempotency_key, "Optional replay guard for committed mutations. Dry runs do not reserve or replay.", input::Default(nullptr))
      .field<input::OptString>("working_directory", &InsertSymbolInput::working_directory, "Caller's working directory (absolute path). Consumed by the\n`worktree-awareness` feature hook to redirect the write into the\nmatching git worktree.", input::Default(nullptr));
  return s;
}

// path and name are enough for a complete call, so a preview has to be asked for with dry_run.
// kind and symbol_line narrow the choice when the name alone fits more than one symbol. A key sent
// along with a dry run has no effect by its text, so the same key can still serve the real call.
const input::RecordSpec<DeleteSymbolInput>& DeleteSymbolInput::spec() {
  static const auto s = input::RecordSpec<DeleteSymbolInput>("DeleteSymbolInput", "")
      .field<input::String>("path", &DeleteSymbolInput::path, "Relative file path.")
      .field<input::String>("name", &DeleteSymbolInput::name, "Symbol name to delete.")
      .field<input::OptString>("kind", &DeleteSymbolInput::kind, "Optional kind filter.")
      .field<input::LenientU32>("symbol_line", &DeleteSymbolInput::symbol_line, "Line number to disambiguate.", input::Default(nullptr))
      .field<input::LenientBool>("dry_run", &DeleteSymbolInput::dry_run, "When true, validate and preview but skip the actual write.", input::Default(nullptr))
      .field<input::OptString>("idempotency_key", &DeleteSymbolInput::idempotency_key, "Optional replay guard for committed mutations. Dry runs do not reserve or replay.", input::Default(nullptr))
      .field<input::OptString>("working_directory", &DeleteSymbolInput::working_directory, "Caller's working directory (absolute path). Consumed by the\n`worktree-awareness` feature hook to redirect the write into the\nmatching git worktree.", input::Default(nullptr));
  return s;
}

// replace_all is a plain bool with a default of false, so the code behind it sees two states,
// unlike dry_run, which can also be unset. By its text old_text is matched literally, so
// characters such as `.` or `*` need no escaping. Nothing here demands that it be filled or differ
// from new_text.
const input::RecordSpec<EditWithinSymbolInput>& EditWithinSymbolInput::spec() {
  static const auto s = input::RecordSpec<EditWithinSymbolInput>("EditWithinSymbolInput", "")
      .field<input::String>("path", &EditWithinSymbolInput::path, "Relative file path.")
      .field<input::String>("name", &EditWithinSymbolInput::name, "Symbol name that scopes the edit.")
      .field<input::OptString>("kind", &EditWithinSymbolInput::kind, "Optional kind filter.")
      .field<input::LenientU32>("symbol_line", &EditWithinSymbolInput::symbol_line, "Line number to disambiguate.", input::Default(nullptr))
      .field<input::String>("old_text", &EditWithinSymbolInput::old_text, "Old text to find within the symbol body (literal match).")
      .field<input::String>("new_text", &EditWithinSymbolInput::new_text, "Replacement text.")
      .field<input::Bool>("replace_all", &EditWithinSymbolInput::replace_all, "If true, replace all occurrences within the symbol. Default: false (first match only).", input::Default(false))
      .field<input::LenientBool>("dry_run", &EditWithinSymbolInput::dry_run, "When true, validate and preview but skip the actual write.", input::Default(nullptr))
      .field<input::OptString>("idempotency_key", &EditWithinSymbolInput::idempotency_key, "Optional replay guard for committed mutations. Dry runs do not reserve or replay.", input::Default(nullptr))
      .field<input::OptString>("working_directory", &EditWithinSymbolInput::working_directory, "Caller's working directory (absolute path). Consumed by the\n`worktree-awareness` feature hook to redirect the write into the\nmatching git worktree.", input::Default(nullptr));
  return s;
}

// edits has no default and is read by its own list kind, so what a single edit may look like is
// settled there and not in this spec. By its text the list is applied as one unit.
// working_directory covers the whole batch unless a single edit brings its own, so the value here
// must not be taken as final for each edit.
const input::RecordSpec<BatchEditInput>& BatchEditInput::spec() {
  static const auto s = input::RecordSpec<BatchEditInput>("BatchEditInput", "")
      .field<edit::EditList>("edits", &BatchEditInput::edits, "List of individual edits to apply atomically.")
      .field<input::LenientBool>("dry_run", &BatchEditInput::dry_run, "When true, validate and plan all edits but skip disk writes and index mutation.\nReturns per-edit preview lines prefixed with `[DRY RUN]`.", input::Default(nullptr))
      .field<input::OptString>("idempotency_key", &BatchEditInput::idempotency_key, "Optional replay guard for committed mutations. Dry runs do not reserve or replay.", input::Default(nullptr))
      .field<input::OptString>("working_directory", &BatchEditInput::working_directory, "Caller's working directory (absolute path). Applies to all edits in the\nbatch unless a per-edit override is set. Consumed by the\n`worktree-awareness` feature hook to redirect writes into the matching\ngit worktree.", input::Default(nullptr));
  return s;
}

// path names the file with the definition, but by the other texts the rename reaches further
// files, so code_only and working_directory act on all of them. Leaving code_only unset does not
// ask for non-source files to be excluded. new_name is a plain string, and whether it is a usable
// identifier is not checked while reading.
const input::RecordSpec<BatchRenameInput>& BatchRenameInput::spec() {
  static const auto s = input::RecordSpec<BatchRenameInput>("BatchRenameInput", "")
      .field<input::String>("path", &BatchRenameInput::path, "Relative file path containing the symbol definition.")
      .field<input::String>("name", &BatchRenameInput::name, "Current symbol name.")
      .field<input::OptString>("kind", &BatchRenameInput::kind, "Optional kind filter.")
      .field<input::LenientU32>("symbol_line", &BatchRenameInput::symbol_line, "Line number to disambiguate.", input::Default(nullptr))
      .field<input::String>("new_name", &BatchRenameInput::new_name, "New name for the symbol.")
      .field<input::LenientBool>("dry_run", &BatchRenameInput::dry_run, "When true, show what would change without writing any files.", input::Default(nullptr))
      .field<input::OptString>("idempotency_key", &BatchRenameInput::idempotency_key, "Optional replay guard for committed mutations. Dry runs do not reserve or replay.", input::Default(nullptr))
      .field<input::LenientBool>("code_only", &BatchRenameInput::code_only, "When true, exclude non-source files (docs, configs, images) from renaming.\nOnly files with a recognized programming language extension are included.", input::Default(nullptr))
      .field<input::OptString>("working_directory", &BatchRenameInput::working_directory, "Caller's working directory (absolute path). Applies to every file the\nrename touches. Consumed by the `worktree-awareness` feature hook to\nredirect writes into the matching git worktree.", input::Default(nullptr));
  return s;
}

// The value type of targets is an optional, yet a call must bring the list, which the Required tag
// states. position has no default either, unlike in InsertSymbolInput, so each call has to choose
// a side. That one choice holds for the whole batch; inserting before some symbols and after
// others takes two calls.
const input::RecordSpec<BatchInsertInput>& BatchInsertInput::spec() {
  // content is one string for all places: with targets `["a.rs::foo", "b.rs::bar"]` the same code
  // goes beside both symbols. Only the targets carry their own kind, line and working directory.
  static const auto s = input::RecordSpec<BatchInsertInput>("BatchInsertInput", "")
      .field<input::String>("content", &BatchInsertInput::content, "Code to insert at each target location.")
      .field<InsertPositionKind>("position", &BatchInsertInput::position, "Where to insert: before or after.")
      .field<InsertTargetList>("targets", &BatchInsertInput::targets, "Target symbols to insert adjacent to.", input::Required{})
      .field<input::LenientBool>("dry_run", &BatchInsertInput::dry_run, "When true, validate and preview but skip disk writes and index mutation.\nReturns per-target preview lines prefixed with `[DRY RUN]`.", input::Default(nullptr))
      .field<input::OptString>("idempotency_key", &BatchInsertInput::idempotency_key, "Optional replay guard for committed mutations. Dry runs do not reserve or replay.", input::Default(nullptr))
      .field<input::OptString>("working_directory", &BatchInsertInput::working_directory, "Caller's working directory (absolute path). Applies to all targets in\nthe batch unless a per-target override is set. Consumed by the\n`worktree-awareness` feature hook to redirect writes into the matching\ngit worktree.", input::Default(nullptr));
  return s;
}
}  // namespace tessarin::protocol
