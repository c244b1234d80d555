/*
 * Holds the table that ties each tool name to its description, its hint group, the function that
 * supplies its input schema and the function that checks its arguments. A caller finds a row by
 * name, then calls the row's functions when it needs them, so filling the table builds no schema.
 * Schemas made from input records are kept in a per-thread cache keyed by type, while argument
 * checks keep nothing between calls. A row's schema and reader are separate template
 * instantiations, and they agree only because the row names the same record type in both.
 */
#include "tools/core/tool_declarations.h"

#include <map>
#include <typeindex>

#include "tools/core/tool_inputs.h"

namespace tessarin::tools {

namespace {

// Per thread, so lookups never contend; servers built on one thread share
// one schema object per record.
std::map<std::type_index, std::shared_ptr<const nlohmann::json>>& schema_cache() {
  // Each thread starts with an empty map and fills it on demand, so no lock is needed here. If
  // four threads ask for the same schema, four equal but distinct objects exist, which means
  // pointer equality says nothing across threads. The returned reference belongs to the calling
  // thread and must not be handed to another one. The values are shared pointers, so a schema that
  // a caller still holds outlives the cache of a thread that has ended.
  thread_local std::map<std::type_index, std::shared_ptr<const nlohmann::json>> cache;
  return cache;
}

// R appears in no parameter, so it can't be deduced and the table has to spell it out. Whatever R
// is, the instantiation has the same signature, which lets all of them sit in one column of the
// table. The price is that the compiler accepts a row whose schema and reader name different
// records.
template <typename R>
std::shared_ptr<const nlohmann::json> input_schema() {
  auto& cache = schema_cache();
  auto key = std::type_index(typeid(R));
  // A hit returns another owner of the cached object, so repeated calls on one thread neither
  // rebuild nor copy the JSON.
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // The pointee is const because this object is handed to several holders at once. Code that wants
  // a variant must build its own value first, as input_schema_with_include_tests does, and not
  // change a cached one.
  auto shared = std::make_shared<const nlohmann::json>(record::input::record_schema<R>());
  // Stored only after the schema is complete. If building it throws, the map has no entry for this
  // type and the next call starts over, instead of finding a null pointer under the key.
  cache[key] = shared;
  return shared;
}

// Used for tools whose published schema carries one property more than their record describes. It
// follows the same look up, build and store steps as input_schema, but under a key of its own, so
// both forms of one record can live in the cache together.
template <typename R>
std::shared_ptr<const nlohmann::json> input_schema_with_include_tests() {
  // A class local to a function template is a different type in each instantiation, so every R
  // gets its own Tag. GetFileContextInput and GetSymbolContextInput therefore have separate
  // entries even though both tags are spelled the same.
  struct Tag {};
  auto& cache = schema_cache();
  // Keying by R here would collide with input_schema<R>. Whichever function ran first on the
  // thread would then decide whether both of them return a schema with include_tests or without
  // it.
  auto key = std::type_index(typeid(Tag));
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // A mutable local copy, since the property has to be added before the value is frozen behind a
  // pointer to const.
  nlohmann::json s = record::input::record_schema<R>();
  add_include_tests_property(s);
  // Moves the finished document into shared storage; s is not read again after this.
  auto shared = std::make_shared<const nlohmann::json>(std::move(s));
  cache[key] = shared;
  return shared;
}

// Checks whether the arguments can be read as an R and reports only the failure. The record that
// was read is dropped on return, so a caller that needs its values has to read the arguments
// again. An empty result means the read succeeded, and a filled one holds the error.
template <typename R>
std::optional<record::json::ReadError> read_arguments(const std::optional<nlohmann::ordered_json>& arguments) {
  // Absent arguments become a null pointer, while arguments that are present are passed by address
  // without a copy. The two cases stay distinct: a call with no arguments passes null, but a call
  // with an empty object passes a pointer to that object. The pointer refers into the caller's
  // optional and is needed only during this call.
  auto r = record::input::read_record_json<R>(arguments ? &*arguments : nullptr);
  // The result is a local about to go away, so its error is moved out and wrapped in the returned
  // optional.
  if (!r) return std::move(r).take_error();
  return std::nullopt;
}

// Tools without an input record: a fresh object each time, never cached.
std::shared_ptr<const nlohmann::json> no_input_schema() {
  // Has the same signature as the input_schema instantiations, so rows without a record can use it
  // in the schema column. In the table those rows pair it with a null reader.
  return std::make_shared<const nlohmann::json>(empty_input_schema());
}

}  // namespace

// Edits the schema in place and leaves its list of required names alone, so the added property is
// optional for clients. A schema without a usable properties object is left unchanged and the
// caller gets no signal. An include_tests property that is already there is overwritten, so a
// second call gives the same result as the first.
void add_include_tests_property(nlohmann::json& schema) {
  // Looking up a key is meaningful only on an object; an array, string or null document is left as
  // it is.
  if (!schema.is_object()) return;
  auto it = schema.find("properties");
  // Both checks are needed before the write below. Dereferencing the end iterator is invalid, and
  // indexing by a string key throws when the value is, for example, an array. A record with no
  // properties entry does not get one created for it.
  if (it == schema.end() || !it->is_object()) return;
  (*it)["include_tests"] = {
      {"type", "boolean"}, {"default", false}, {"description", "Include expanded test modules in context output."}};
}

// Returns the one table shared by the whole process. It is built on the first call, and the
// language guarantees that this happens once even when several threads arrive together. Afterwards
// it is const, so readers need no lock, and references to its rows stay valid because the vector
// never grows.
const std::vector<ToolDeclaration>& tool_declarations() {
  // Each row gives the name, description, hint group, schema function and argument reader, in that
  // order. The reader is null for health, health_compact, conventions and context_inventory, so a
  // caller must test it before calling. Record names do not always follow tool names: ask uses
  // SmartQueryInput and investigation_suggest uses InvestigationInput. The descriptions refer to
  // other tools by name in plain text, so renaming a tool means searching these strings too, as
  // the compiler can't notice a stale mention.
  static const std::vector<ToolDeclaration> kTools = {
      {"get_symbol", "Prefer this over reading an entire file when you already know the symbol or have narrowed to one file. Retrieves the complete source code of a specific symbol with doc comments. Single mode: provide path + name. Batch mode: provide targets[] array for 2+ symbols or code slices in one call (each target is file path + symbol name or byte range). When multiple symbols share the same name, pass symbol_line (1-based) to disambiguate; auto-selects by kind tier when possible. Use search_symbols first if you only know part of the name. NOT for understanding callers (use find_references or get_symbol_context). NOT for edit preparation (use get_symbol_context with bundle=true).", HintGroup::ReadOnly, &input_schema<GetSymbolInput>, &read_arguments<GetSymbolInput>},
      {"get_repo_map", "Start here for project orientation and the first code-reading pass before any broad raw file read. Returns a structural overview of the repository. Modes: (1) default/compact: ~500 token overview with file count, languages, and directory tree. (2) detail='full': complete symbol outline of every file — warning: large output. (3) detail='tree': browsable file tree with per-file symbol counts and language tags — supports path and depth params for subtree browsing. NOT for file details (use get_file_context) or finding symbols (use search_symbols).", HintGroup::ReadOnly, &input_schema<GetRepoMapInput>, &read_arguments<GetRepoMapInput>},
      {"get_file_context", "Prefer this over raw file reads for code understanding — it usually saves 70-95% of tokens by returning the file's symbol outline and structure first. Rich file summary: symbol outline, imports, consumers, references, and git activity. Use sections=['outline'] for a fast first pass, or sections=['outline','imports'] to stay compact. Best tool for understanding a file before editing or before deciding whether you need exact raw text. NOT for reading actual source code (use get_file_content or get_symbol).", HintGroup::ReadOnly, &input_schema_with_include_tests<GetFileContextInput>, &read_arguments<GetFileContextInput>},
      {"get_symbol_context", "Symbol usage analysis with three modes. (1) Default: definition + callers grouped by file + callees + type usages. (2) bundle=true: symbol body + full definitions of all referenced custom types, resolved recursively — best for edit preparation (requires path). (3) sections=[...]: comprehensive trace analysis — definition, callers, callees, implementations, type dependencies, git activity. Valid sections: 'dependents', 'siblings', 'implementations', 'git' (empty array = all). Set verbosity='signature' for ~80% smaller output. NOT for just the symbol body (use get_symbol).", HintGroup::ReadOnly, &input_schema_with_include_tests<GetSymbolContextInput>, &read_arguments<GetSymbolContextInput>},
      {"analyze_file_impact", "Call AFTER editing a file. Re-reads from disk, updates the index, reports added/removed/modified symbols and affected dependents. Set include_co_changes=true to also see git temporal coupling data (files that historically change together). Always call this after making edits to keep the index current. NOT for listing changed files across the repo (use what_changed). NOT for a symbol-level diff between git refs (use diff_symbols).", HintGroup::IdempotentUpdate, &input_schema<AnalyzeFileImpactInput>, &read_arguments<AnalyzeFileImpactInput>},
      {"search_symbols", "Prefer this before grep when you are looking for a function, class, type, or other symbol by name. Finds symbols across the repository in milliseconds and returns name, kind, file, and line range. Use when you know part of a symbol name but not the file. Supports kind filter, language filter, and path prefix scope. Query is optional — omit it to browse all symbols matching kind/path_prefix (browse mode defaults to limit=20, sorted by path+line). At least one of query, kind, or path_prefix is required. NOT for text content search (use search_text). NOT for file path search (use search_files).", HintGroup::ReadOnly, &input_schema<SearchSymbolsInput>, &read_arguments<SearchSymbolsInput>},
      {"search_text", "Prefer this over grep/ripgrep for code search — it returns matches with enclosing symbol context instead of raw lines alone. Full-text search across file contents: literal, OR-terms, regex, or structural AST patterns. Use group_by='symbol' to deduplicate and follow_refs=true to inline callers. Set structural=true and write query as a pattern of the tree-sitter structural matcher to match code by AST structure (e.g., 'fn $NAME($$$) { $$$ }'). NOT for symbol name search (use search_symbols). NOT for file path search (use search_files).", HintGroup::ReadOnly, &input_schema<SearchTextInput>, &read_arguments<SearchTextInput>},
      {"inspect_match", "Inspect a specific line in full symbol context: enclosing symbol, parent chain (e.g. module → class → method), and sibling symbols. Works standalone with just path + line number, or after search_text to deep-dive a specific hit. NOT for finding all occurrences of a pattern (use search_text). NOT for understanding a symbol's callers and callees (use get_symbol_context).", HintGroup::ReadOnly, &input_schema<InspectMatchInput>, &read_arguments<InspectMatchInput>},
      {"search_files", "Prefer this over a shell find/glob for locating files: it ranks by relevance (frecency + path match) and resolves an ambiguous or partial path to one exact project path. Find files by path, filename, or folder — ranked by relevance. Modes: (1) default: fuzzy search ranked by relevance, (2) changed_with=path: co-changing files via git temporal coupling, (3) rank_by=\"path+cochange\" with anchor_path: fuse path matches with coupling-store evidence, (4) resolve=true: resolve an ambiguous filename or partial path to one exact project path. NOT for file content search (use search_text). NOT for symbol names (use search_symbols).", HintGroup::ReadOnly, &input_schema<SearchFilesInput>, &read_arguments<SearchFilesInput>},
      {"health", "Diagnostic: index status, file/symbol counts, project/session identity, load time, watcher state, token savings, hook adoption metrics, git temporal status. Always responds even during loading. Use to verify Tessarin is working. NOT for diagnosing a specific file or symbol (use get_file_context or get_symbol).", HintGroup::ReadOnly, &no_input_schema, nullptr},
      {"health_compact", "Compact diagnostic: essential index, project/session identity, watcher, admission, and token-savings health fields only. Prefer this when token budget matters; use health for full diagnostic lists. NOT for diagnosing a specific file or symbol (use get_file_context or get_symbol).", HintGroup::ReadOnly, &no_input_schema, nullptr},
      {"checkpoint_now", "Serialize the current in-memory index to `.tessarin/index.bin` immediately. Uses the same atomic snapshot path as shutdown persistence and reports failures explicitly.", HintGroup::IdempotentUpdate, &input_schema<CheckpointNowInput>, &read_arguments<CheckpointNowInput>},
      {"index_folder", "Reindex a directory from scratch — replaces the current index, restarts watcher, triggers git temporal analysis. Use when switching projects. Destructive to current index. NOT for re-reading a single changed file (use analyze_file_impact). NOT for reading content from an existing index (use get_file_content).", HintGroup::IdempotentReplace, &input_schema<IndexFolderInput>, &read_arguments<IndexFolderInput>},
      {"what_changed", "List changed files: uncommitted=true for working tree, git_ref for ref comparison, since for timestamp filter. Filter with path_prefix and/or language. Set code_only=true to exclude non-source files (docs, configs, lock files). Set include_symbol_diff=true to also include a symbol-level diff in the same response (git_ref and uncommitted modes only), saving a round-trip vs calling diff_symbols separately. NOT for symbol-level change detail alone (use diff_symbols). NOT for finding files by name or content (use search_files or search_text).", HintGroup::ReadOnly, &input_schema<WhatChangedInput>, &read_arguments<WhatChangedInput>},
      {"get_file_content", "Read exact raw file content. Modes: full file, line range, around_line/around_match/around_symbol, or chunked paging. Use this for exact docs/config reads, whitespace-sensitive inspection, or exact source excerpts after narrowing with get_file_context, search_text, or get_symbol. For structured code understanding use get_file_context first. For a single function body use get_symbol. Accepts offset/limit (Read-tool idiom) as aliases for start_line/end_line. Use max_tokens to request a smaller response budget. Unknown fields are rejected with an error naming the invalid param. Responses are capped at ~60 KB; if truncated, a footer suggests chunk_index+max_lines, around_line, or around_symbol.", HintGroup::ReadOnly, &input_schema<GetFileContentInput>, &read_arguments<GetFileContentInput>},
      {"validate_file_syntax", "Validate a file's syntax and surface parser diagnostics with exact locations when available. Best for malformed TOML/JSON/YAML and other config files where you need authoritative parse errors. Uses the indexed file when available and falls back to direct parsing from disk when needed. NOT for understanding file structure (use get_file_context). NOT for searching file content (use search_text).", HintGroup::ReadOnly, &input_schema<ValidateFileSyntaxInput>, &read_arguments<ValidateFileSyntaxInput>},
      {"find_references", "Find all references or implementations for a symbol. Modes: (1) default/references: call sites, imports, type usages grouped by file - set compact=true for ~60-75% smaller output. (2) mode='implementations': find trait/interface implementors bidirectionally - set direction='trait'/'type'/'auto'. Use when you need 'who calls this?' or 'who implements this?' NOT for file-level dependencies (use find_dependents). NOT for full refactoring context (use get_symbol_context with sections=[...]).", HintGroup::ReadOnly, &input_schema<FindReferencesInput>, &read_arguments<FindReferencesInput>},
      {"find_dependents", "File-level dependency graph: which files import the given file. Set compact=true for ~60-75% smaller output. Supports Mermaid/Graphviz output. Use for 'what breaks if I change this file?' NOT for symbol-level references (use find_references). NOT for git co-change patterns (use analyze_file_impact with include_co_changes=true).", HintGroup::ReadOnly, &input_schema<FindDependentsInput>, &read_arguments<FindDependentsInput>},
      {"explore", "Use this when you have a concept or topic but not a specific file or symbol name. Accepts a natural-language concept and returns related symbols, patterns, and files. Set depth=2 for signatures and callers of top symbols (~1500 tokens). Set depth=3 for implementations and type dependency chains (~3000 tokens). NOT for finding a specific symbol by name (use search_symbols). NOT for text content search (use search_text).", HintGroup::ReadOnly, &input_schema<ExploreInput>, &read_arguments<ExploreInput>},
      {"conventions", "Detect project coding conventions from the indexed codebase. Returns error handling style, naming patterns, test organization, common imports, and file structure. Use when you need to write code that fits the project's existing patterns.", HintGroup::ReadOnly, &no_input_schema, nullptr},
      {"edit_plan", "Plan an edit: analyzes a target symbol or file, counts references, and suggests the right sequence of Tessarin edit tools. Accepts a bare symbol name, a file path, or an exact selector like `src/lib.rs::helper`. Use before making changes to understand impact.", HintGroup::ReadOnly, &input_schema<EditPlanInput>, &read_arguments<EditPlanInput>},
      {"investigation_suggest", "Suggest what to investigate next based on what you've already loaded. Analyzes session context to find referenced-but-not-loaded symbols. Use during deep investigations to find gaps.", HintGroup::ReadOnly, &input_schema<InvestigationInput>, &read_arguments<InvestigationInput>},
      {"context_inventory", "Show what symbols and files have been fetched this session. Returns a context inventory with token counts. Use to track your context budget and avoid re-fetching content you already have.", HintGroup::ReadOnly, &no_input_schema, nullptr},
      {"ask", "Natural language entry point — ask any question about the codebase and Tessarin routes to the right tool internally. Use when unsure which specific tool to call. Examples: 'who calls X', 'where is X defined', 'how does X work', 'what changed', 'find file X'. Returns the result plus which tool was used, so you can call it directly next time.", HintGroup::ReadOnly, &input_schema<SmartQueryInput>, &read_arguments<SmartQueryInput>},
      {"diff_symbols", "Symbol-level diff between two git refs. Shows +added, -removed, ~modified symbols per changed file. Filter with path_prefix and/or language. Set code_only=true to exclude non-source files. Use for code review to see which functions/classes changed. NOT for file-level change lists (use what_changed).", HintGroup::ReadOnly, &input_schema<DiffSymbolsInput>, &read_arguments<DiffSymbolsInput>},
      {"replace_symbol_body", "Replace a symbol's entire definition with new source code. The index resolves the symbol's byte range server-side — no need to read the file first. Content is auto-indented to match the original symbol's indentation level. Use symbol_line to disambiguate overloaded names. NOT for small edits within a symbol (use edit_within_symbol). NOT for removing a symbol entirely (use delete_symbol).", HintGroup::DestructiveWrite, &input_schema<ReplaceSymbolBodyInput>, &read_arguments<ReplaceSymbolBodyInput>},
      {"insert_symbol", "Insert code before or after a named symbol. Set position='before' or 'after' (default 'after'). Content is auto-indented to match the target symbol's indentation level — provide unindented code. Use symbol_line to disambiguate overloaded names. NOT for replacing existing code (use replace_symbol_body or edit_within_symbol).", HintGroup::AdditiveWrite, &input_schema<InsertSymbolInput>, &read_arguments<InsertSymbolInput>},
      {"delete_symbol", "Remove a symbol's entire definition and clean up surrounding blank lines. Use symbol_line to disambiguate overloaded names. NOT for replacing a symbol (use replace_symbol_body).", HintGroup::DestructiveWrite, &input_schema<DeleteSymbolInput>, &read_arguments<DeleteSymbolInput>},
      {"edit_within_symbol", "Find-and-replace scoped to a symbol's byte range — won't affect code outside it. The LLM never needs to read the symbol body — just provide the old and new text. Set replace_all=true for every occurrence within the symbol. NOT for replacing the entire symbol (use replace_symbol_body).", HintGroup::AdditiveWrite, &input_schema<EditWithinSymbolInput>, &read_arguments<EditWithinSymbolInput>},
      {"batch_edit", "Apply multiple symbol-addressed edits atomically across files. Each edit specifies a file, symbol, and operation (replace/insert_before/insert_after/delete/edit_within). Accepts either structured edits or shorthand strings like `src/lib.rs::helper => edit_within old >>> new`. All symbols are validated before any writes — if any resolution fails, no files are modified. Set dry_run=true for a READ-ONLY preview that shows what would change without writing (safe, no confirmation needed). Edits within the same file must target non-overlapping symbols. NOT for single-symbol edits (use replace_symbol_body, insert_symbol, etc.).", HintGroup::DestructiveWrite, &input_schema<BatchEditInput>, &read_arguments<BatchEditInput>},
      {"batch_rename", "Rename a symbol and update all references across the project. Finds the definition and all usage sites via the index's reverse reference map. Set dry_run=true for a READ-ONLY preview that lists affected files without writing any changes (safe, no confirmation needed). Applies confident matches transactionally across files; uncertain matches are surfaced for manual review instead of being modified. Common names (e.g. `new`, `get`) can still produce false positives — verify with what_changed afterward. NOT for replacing a symbol's body (use replace_symbol_body).", HintGroup::DestructiveWrite, &input_schema<BatchRenameInput>, &read_arguments<BatchRenameInput>},
      {"batch_insert", "Insert the same code before or after multiple symbols across the project. Useful for adding logging, instrumentation, or boilerplate to many locations at once. Accepts either structured targets or shorthand strings like `src/lib.rs::helper`. Code is auto-indented to match each target symbol. All targets are validated before any writes, and live execution applies transactionally across files with rollback on failure. Set dry_run=true for a READ-ONLY preview. NOT for inserting at a single location (use insert_symbol).", HintGroup::AdditiveWrite, &input_schema<BatchInsertInput>, &read_arguments<BatchInsertInput>},  };
  return kTools;
}

// Scans the rows in order and returns the first whose name matches, so a duplicate name further
// down would never be found. The pointer refers to a row of the static table; the caller does not
// own it and must not delete it.
const ToolDeclaration* find_tool_declaration(std::string_view name) {
  // The loop variable has to be a reference: with a copy, the address returned below would point
  // to a local that is gone after the return.
  for (const auto& t : tool_declarations()) {
    // Compares the whole name, including case. "get_symbol" does not match the get_symbol_context
    // row, and "Health" matches nothing.
    if (t.name == name) return &t;
  }
  // An unknown or empty name ends here, so callers must check for null before they use the row.
  return nullptr;
}

}  // namespace tessarin::tools
