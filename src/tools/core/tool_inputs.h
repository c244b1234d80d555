// The input records of the tools, each declared once: the reader, the
// writer and the JSON Schema all derive from the declaration in
// tool_inputs.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/input_record.h"
#include "tools/edit/apply/edit_records.h"

namespace tessarin::tools {

using edit::EditOperation;
using edit::EditOperationKind;
using edit::SingleEdit;

// Code past the reader compares two enumerators and needs no text parsing; InsertPositionKind is
// the one place where the JSON forms are turned into them and back.
enum class InsertPosition { Before, After };

// "before" or "after", or an object with that single key.
struct InsertPositionKind {
  using value_type = InsertPosition;
  // The result carries either a position or a failure, so input of any other shape can be refused
  // without a third enumerator meaning "invalid".
  static record::json::ReadResult<InsertPosition> read(const record::json::Value& v);
  static nlohmann::json schema(record::input::SchemaDefs& defs);
  static nlohmann::ordered_json write(InsertPosition p);
};

// null or a non-negative JSON integer; no string form.
struct OptU64 {
  using value_type = std::optional<std::uint64_t>;
  // Null and bad input stay apart here: null is a successful read that holds an empty optional,
  // while -1 or the string "5" is a failed read.
  static record::json::ReadResult<value_type> read(const record::json::Value& v);
  static nlohmann::json schema(record::input::SchemaDefs& defs);
  static nlohmann::ordered_json write(const value_type& n);
};

// A target can name its symbol or give a byte range. Both ways are optional members, so the type
// accepts both, one or neither, and code that takes a target has to handle each case.
struct SymbolTarget {
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> symbol_line;
  // Optional rather than zero by default, because 0 is a real offset, the first byte of a file,
  // and must not be confused with "not given".
  std::optional<std::uint32_t> start_byte;
  std::optional<std::uint32_t> end_byte;
  // Hands out a const reference, so callers share one spec and don't own it. A member added to the
  // struct also has to be listed in the spec's definition, or reader, writer and schema won't know
  // of it; this goes for every record here.
  static const record::input::RecordSpec<SymbolTarget>& spec();
};

// Stricter than SymbolTarget: the name is a plain string and there are no byte offsets, so an
// insertion point is stated through a named symbol.
struct InsertTarget {
  std::string path;
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> symbol_line;
  // Kept per target, so the targets of one BatchInsertInput can differ in directory from each
  // other and from the batch's own value.
  std::optional<std::string> working_directory;
  static const record::input::RecordSpec<InsertTarget>& spec();
};

struct GetSymbolInput {
  std::string path;
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> symbol_line;
  // The optional around the vector separates "no list" from "a list sent empty". path and name
  // have no such absent state; when nothing fills them they are just empty strings.
  std::optional<std::vector<SymbolTarget>> targets;
  // Three states: absent, false and true. Testing the optional itself only asks whether a value is
  // present, so a present false passes such a test; use value_or(false) or dereference it.
  std::optional<bool> estimate;
  static const record::input::RecordSpec<GetSymbolInput>& spec();
};

// Since each member is optional, a default-constructed record is already complete and stands for a
// request without arguments.
struct GetRepoMapInput {
  std::optional<std::string> detail;
  std::optional<std::string> path;
  std::optional<std::uint32_t> depth;
  std::optional<std::uint32_t> max_files;
  std::optional<bool> estimate;
  // 64 bits wide, unlike depth and max_files. Copying it into a 32-bit variable would wrap from
  // 4294967296 upwards, which turns a huge budget into a tiny one.
  std::optional<std::uint64_t> max_tokens;
  static const record::input::RecordSpec<GetRepoMapInput>& spec();
};

// The sections entry that carries include_tests with a context record, so
// the flag survives being written out and read again.
inline constexpr std::string_view kIncludeTestsEntry = "__tessarin_include_tests";

// True when a present list holds the entry (exact bytes).
bool sections_include_tests(const std::optional<std::vector<std::string>>& sections);
// Appends the entry when `include_tests`, creating the list when absent.
std::optional<std::vector<std::string>> add_include_tests_entry(std::optional<std::vector<std::string>> sections,
                                                               bool include_tests);
// The other entries in order; a list that held only the entry becomes
// absent, a list empty from the start stays empty.
std::optional<std::vector<std::string>> strip_include_tests_entry(
    const std::optional<std::vector<std::string>>& sections);

// Read with include_tests (folded into sections); written with four fields.
struct GetFileContextInput {
  std::string path;
  std::optional<std::uint64_t> max_tokens;
  // May hold kIncludeTestsEntry beside real section names, so strip it before treating the list as
  // names. An absent list with the flag set becomes a list of that one entry, and stripping gives
  // absent again; an empty list with the flag set also comes back as absent.
  std::optional<std::vector<std::string>> sections;
  std::optional<bool> estimate;
  static const record::input::RecordSpec<GetFileContextInput>& spec();
  // The struct has no member for include_tests, so a record from this reader carries the flag only
  // inside sections, where sections_include_tests finds it.
  static record::json::ReadResult<GetFileContextInput> read_input(const record::json::Value& v);
};

struct GetSymbolContextInput {
  std::string name;
  // file and path are separate optional strings, and the record doesn't say which wins when both
  // are set.
  std::optional<std::string> file;
  std::optional<std::string> path;
  std::optional<std::string> symbol_kind;
  std::optional<std::uint32_t> symbol_line;
  std::optional<std::string> verbosity;
  std::optional<bool> bundle;
  // Decides the fate of include_tests: with a list present the flag travels as an extra entry,
  // while an absent list is not created for it. GetFileContextInput differs, as its flag is folded
  // in without that condition.
  std::optional<std::vector<std::string>> sections;
  std::optional<std::uint64_t> max_tokens;
  std::optional<bool> estimate;
  static const record::input::RecordSpec<GetSymbolContextInput>& spec();
  // Eleven fields with include_tests ninth, folded into sections when
  // sections is present; written with ten.
  static record::json::ReadResult<GetSymbolContextInput> read_input(const record::json::Value& v);
};

// The trace request of get_symbol_context, as it would be forwarded.
struct TraceSymbolInput {
  // Mandatory here, though GetSymbolContextInput has only optional file and path, so a path must
  // be settled before a context request can be turned into this record. What is symbol_kind there
  // is kind here.
  std::string path;
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> symbol_line;
  std::optional<std::vector<std::string>> sections;
  std::optional<std::string> verbosity;
  std::optional<std::uint64_t> max_tokens;
  std::optional<bool> estimate;
  static const record::input::RecordSpec<TraceSymbolInput>& spec();
};

struct AnalyzeFileImpactInput {
  std::string path;
  std::optional<bool> new_file;
  std::optional<bool> include_co_changes;
  std::optional<std::uint32_t> co_changes_limit;
  std::optional<bool> estimate;
  static const record::input::RecordSpec<AnalyzeFileImpactInput>& spec();
};

struct SearchSymbolsInput {
  // Optional, so a search by the filters alone can be expressed; an absent query and an empty one
  // are different values.
  std::optional<std::string> query;
  std::optional<std::string> kind;
  std::optional<std::string> path_prefix;
  std::optional<std::string> language;
  std::optional<std::uint32_t> limit;
  std::optional<bool> include_generated;
  std::optional<bool> include_tests;
  std::optional<bool> include_vendor;
  std::optional<bool> include_personal_tooling;
  std::optional<bool> estimate;
  std::optional<std::uint64_t> max_tokens;
  static const record::input::RecordSpec<SearchSymbolsInput>& spec();
};

struct SearchTextInput {
  // query and terms are independent optionals, so a record can hold both or neither. The reader's
  // type check alone doesn't guarantee that there is something to search for.
  std::optional<std::string> query;
  std::optional<std::vector<std::string>> terms;
  std::optional<bool> regex;
  std::optional<std::string> path_prefix;
  std::optional<std::string> language;
  // limit and max_per_file are two separate bounds of the same type, so exchanging them by mistake
  // still compiles.
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> max_per_file;
  std::optional<bool> include_generated;
  std::optional<bool> include_tests;
  std::optional<bool> include_vendor;
  std::optional<bool> include_personal_tooling;
  std::optional<std::string> glob;
  std::optional<std::string> exclude_glob;
  std::optional<std::uint32_t> context;
  std::optional<bool> case_sensitive;
  std::optional<bool> whole_word;
  std::optional<std::string> group_by;
  std::optional<bool> follow_refs;
  std::optional<std::uint32_t> follow_refs_limit;
  std::optional<bool> ranked;
  std::optional<bool> estimate;
  std::optional<std::uint64_t> max_tokens;
  std::optional<bool> structural;
  static const record::input::RecordSpec<SearchTextInput>& spec();
};

struct InspectMatchInput {
  std::string path;
  // The initializer matters: a bare integer member would be indeterminate in a default-initialized
  // record, while the strings and optionals around it start out empty by themselves.
  std::uint32_t line = 0;
  std::optional<std::uint32_t> context;
  std::optional<std::uint32_t> sibling_limit;
  std::optional<bool> estimate;
  std::optional<std::uint64_t> max_tokens;
  static const record::input::RecordSpec<InspectMatchInput>& spec();
};

struct SearchFilesInput {
  // A plain string, unlike the query of the symbol and text searches, so this record cannot
  // express a missing query other than as an empty one.
  std::string query;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> current_file;
  std::optional<std::string> changed_with;
  std::optional<bool> resolve;
  std::optional<bool> estimate;
  std::optional<std::uint64_t> max_tokens;
  std::optional<bool> debug_ranking;
  std::optional<std::string> rank_by;
  std::optional<std::string> anchor_path;
  std::optional<bool> include_vendor;
  std::optional<bool> include_personal_tooling;
  static const record::input::RecordSpec<SearchFilesInput>& spec();
};

struct CheckpointNowInput {
  // The only member is optional, so an empty JSON object has everything this record needs.
  std::optional<bool> verify_after_write;
  static const record::input::RecordSpec<CheckpointNowInput>& spec();
};

struct IndexFolderInput {
  std::string path;
  std::optional<std::string> idempotency_key;
  static const record::input::RecordSpec<IndexFolderInput>& spec();
};

struct WhatChangedInput {
  // Signed, unlike the other numbers in these records, so negative values are representable and
  // comparisons with unsigned values need a cast first.
  std::optional<std::int64_t> since;
  // since, git_ref and uncommitted can all be set at once; the struct imposes no precedence
  // between them.
  std::optional<std::string> git_ref;
  std::optional<bool> uncommitted;
  std::optional<std::string> path_prefix;
  std::optional<std::string> language;
  std::optional<bool> code_only;
  std::optional<bool> include_symbol_diff;
  std::optional<bool> estimate;
  std::optional<std::uint64_t> max_tokens;
  static const record::input::RecordSpec<WhatChangedInput>& spec();
};

struct GetFileContentInput {
  std::string path;
  std::optional<std::string> mode;
  // From here to limit, several ways of choosing a part of the file sit side by side: line range,
  // chunk, surroundings of a line, match or symbol, and offset with limit. Nothing in the type
  // makes them exclusive, so a new one also needs a decision on how it combines with the rest.
  std::optional<std::uint32_t> start_line;
  std::optional<std::uint32_t> end_line;
  std::optional<std::uint32_t> chunk_index;
  std::optional<std::uint32_t> max_lines;
  std::optional<std::uint32_t> around_line;
  std::optional<std::string> around_match;
  std::optional<std::uint32_t> match_occurrence;
  std::optional<std::string> around_symbol;
  std::optional<std::uint32_t> symbol_line;
  std::optional<std::uint32_t> context_lines;
  std::optional<bool> show_line_numbers;
  std::optional<bool> header;
  std::optional<bool> estimate;
  std::optional<std::uint32_t> offset;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint64_t> max_tokens;
  static const record::input::RecordSpec<GetFileContentInput>& spec();
};

struct ValidateFileSyntaxInput {
  std::string path;
  std::optional<bool> estimate;
  static const record::input::RecordSpec<ValidateFileSyntaxInput>& spec();
};

struct FindReferencesInput {
  std::string name;
  // Not the same thing as symbol_kind below. Both are optional strings, so passing one for the
  // other compiles without complaint.
  std::optional<std::string> kind;
  std::optional<std::string> path;
  std::optional<std::string> symbol_kind;
  std::optional<std::uint32_t> symbol_line;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> max_per_file;
  std::optional<bool> compact;
  std::optional<std::string> mode;
  std::optional<std::string> direction;
  std::optional<bool> estimate;
  std::optional<std::uint64_t> max_tokens;
  static const record::input::RecordSpec<FindReferencesInput>& spec();
};

struct FindDependentsInput {
  std::string path;
  std::optional<std::string> name;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> max_per_file;
  std::optional<std::string> format;
  std::optional<bool> compact;
  std::optional<bool> estimate;
  std::optional<std::uint64_t> max_tokens;
  static const record::input::RecordSpec<FindDependentsInput>& spec();
};

struct ExploreInput {
  std::string query;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> depth;
  std::optional<bool> include_noise;
  std::optional<bool> include_vendor;
  std::optional<bool> include_personal_tooling;
  std::optional<std::string> language;
  std::optional<std::string> path_prefix;
  std::optional<bool> estimate;
  std::optional<std::uint64_t> max_tokens;
  static const record::input::RecordSpec<ExploreInput>& spec();
};

struct EditPlanInput {
  // A single free string without optional wrapper, so it holds no mark of whether it names a file,
  // a symbol or something else.
  std::string target;
  static const record::input::RecordSpec<EditPlanInput>& spec();
};

struct InvestigationInput {
  std::optional<std::string> focus;
  static const record::input::RecordSpec<InvestigationInput>& spec();
};

struct SmartQueryInput {
  std::string query;
  std::optional<std::uint64_t> max_tokens;
  static const record::input::RecordSpec<SmartQueryInput>& spec();
};

struct DiffSymbolsInput {
  std::optional<std::string> base;
  // Optional, in contrast to the target of EditPlanInput, so code can tell an omitted side of the
  // comparison from an empty string.
  std::optional<std::string> target;
  std::optional<std::string> path_prefix;
  std::optional<std::string> language;
  std::optional<bool> code_only;
  std::optional<bool> compact;
  std::optional<bool> summary_only;
  std::optional<bool> estimate;
  std::optional<std::uint64_t> max_tokens;
  static const record::input::RecordSpec<DiffSymbolsInput>& spec();
};

// An aggregate without constructors: braces fill the members in declaration order. Moving a member
// silently rebinds positional initializers, above all among neighbours of one type such as
// idempotency_key and working_directory.
struct ReplaceSymbolBodyInput {
  std::string path;
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> symbol_line;
  std::string new_body;
  std::optional<bool> dry_run;
  // strip_idempotency_key erases the written field under exactly this name, so the JSON name here
  // and the one there have to change together.
  std::optional<std::string> idempotency_key;
  std::optional<std::string> working_directory;
  static const record::input::RecordSpec<ReplaceSymbolBodyInput>& spec();
};

struct InsertSymbolInput {
  std::string path;
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> symbol_line;
  std::string content;
  // Still text at this point, whereas BatchInsertInput holds the InsertPosition enum, so a
  // successful read here doesn't prove that the position is a usable word.
  std::optional<std::string> position;
  std::optional<bool> dry_run;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> working_directory;
  static const record::input::RecordSpec<InsertSymbolInput>& spec();
};

struct DeleteSymbolInput {
  std::string path;
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> symbol_line;
  std::optional<bool> dry_run;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> working_directory;
  static const record::input::RecordSpec<DeleteSymbolInput>& spec();
};

struct EditWithinSymbolInput {
  std::string path;
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> symbol_line;
  std::string old_text;
  std::string new_text;
  // A plain bool, so leaving it out and sending false give the same record; for dry_run those two
  // remain distinct.
  bool replace_all = false;
  std::optional<bool> dry_run;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> working_directory;
  static const record::input::RecordSpec<EditWithinSymbolInput>& spec();
};

struct BatchEditInput {
  // Each edit can bring its own working_directory. In apply_batch_edit such a value comes before
  // the one for the whole batch, which is only the fallback.
  std::vector<SingleEdit> edits;
  std::optional<bool> dry_run;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> working_directory;
  static const record::input::RecordSpec<BatchEditInput>& spec();
};

struct BatchRenameInput {
  std::string path;
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> symbol_line;
  // Taken as a plain string, so an empty new name is representable and is not ruled out by the
  // type.
  std::string new_name;
  std::optional<bool> dry_run;
  std::optional<std::string> idempotency_key;
  std::optional<bool> code_only;
  std::optional<std::string> working_directory;
  static const record::input::RecordSpec<BatchRenameInput>& spec();
};

struct BatchInsertInput {
  std::string content;
  InsertPosition position;
  // content and position exist once and apply to the whole list, so targets needing different text
  // or sides take separate requests. An absent list differs from an empty one.
  std::optional<std::vector<InsertTarget>> targets;
  std::optional<bool> dry_run;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> working_directory;
  static const record::input::RecordSpec<BatchInsertInput>& spec();
};
}  // namespace tessarin::tools
