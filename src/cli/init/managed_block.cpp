/*
 * Builds the marked guidance block and places it in an instruction file while leaving the user's
 * own text around it. Updating reads the file, finds a complete block between the two markers, and
 * replaces it or appends a new one. The longer directives go in only when the text outside the
 * block doesn't already carry similar ones, so that check has to come before rendering. Results
 * travel as an optional text, where none means the file already reads as wanted; callers then
 * write it directly, add it to a batch or stage it for a later commit.
 */
#include "cli/init/managed_block.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "cli/init/client_file.h"
#include "common/text.h"

namespace tessarin::cli::init {

namespace fs = std::filesystem;

namespace {

// The text begins and ends with a newline, because render_managed_block puts the markers directly
// against it and adds no line breaks there itself.
constexpr std::string_view kBody = R"(
## Tessarin MCP — Code Intelligence

Tessarin MCP is installed and active. It gives indexed code search, symbol
extraction and structural analysis that are faster and use fewer tokens
than raw file operations.

### Decision Rules

1. **Before reading a file**, call `get_file_context` — it returns the file's
   symbol outline, imports and references and saves 70-95% of the tokens of
   reading raw source. Read the whole file only when the outline lacks the
   context you need.
- **When a config file looks malformed**, call `validate_file_syntax` — it
  reports parser diagnostics with line and column where available, so TOML,
  JSON and YAML validation stays inside Tessarin.
2. **Before grepping**, call `search_text` — matches come with their enclosing
   symbol and file structure; `group_by='symbol'` removes duplicates and
   `follow_refs=true` inlines callers.
3. **To find a function/class/type**, call `search_symbols` — it searches the
   indexed symbol names of the whole repository in milliseconds.
4. **To understand a symbol's source**, call `get_symbol` — it returns the full
   source of one function, struct or class with its doc comments.
5. **To get a project overview**, call `get_repo_map` — a structured outline of
   the repository with file counts, languages and symbol summaries.
6. **To trace call relationships**, call `find_references` — callers and
   callees without scanning files; use `get_symbol_context` for a fuller
   usage analysis.
7. **To check repo health**, call `health` — index status, file counts and
   watcher state.
8. **After editing a file**, call `analyze_file_impact` — it re-indexes the
   file and reports the dependents it affects.
9. **When resuming work**, call `what_changed` — uncommitted changes, so you
   can pick up where work stopped.
10. **When unsure which tool to use**, call `ask` — plain-language questions
    (who calls a symbol, how something works) are routed to the right tool.
11. **Before writing new code**, call `conventions` — the project's detected
    patterns (error handling, naming, test organisation).
12. **Before editing a symbol**, call `edit_plan` — a count of callers, an
    impact assessment and the suggested sequence of edit tools.

### When to use `get_file_content`

- Non-code files (documents, configurations) where the exact wording matters.
- The full content of a file, white space and formatting included.
- Line ranges, or a focused excerpt around a symbol or a match.

### When to fall back beyond Tessarin

- When Tessarin tools return an error.
- When the file is not indexed and `get_file_content` cannot read it.

## Tooling Preference

When Tessarin MCP is available, prefer its tools for repository and code
inspection before falling back to direct file reads.

Use Tessarin first for:
- symbol discovery
- text and code search
- file outlines and context
- repository outlines
- targeted symbol and source retrieval
- surgical editing (symbol replacements, renames)
- impact analysis (what changed, what breaks)
- inspection of implementation code under `src/`, `tests/` and similar
  code-bearing folders

Preferred tools for reading:
- `search_text` — full-text search with enclosing symbol context
- `search_symbols` — symbols by name, kind, language and path
- `search_files` — ranked file path discovery and co-change coupling
- `get_file_context` — a file summary with outline, imports and consumers
- `get_file_content` — reads with line ranges or around a symbol
- `get_repo_map` — a repository overview at adjustable detail
- `get_symbol` — symbols by name, with a batch mode
- `get_symbol_context` — a symbol's body with callers, callees and type dependencies
- `find_references` — call sites, imports, type usages and implementations
- `find_dependents` — the file-level dependency graph
- `inspect_match` — a search match with its full symbol context
- `analyze_file_impact` — re-read a file, update the index, report the impact
- `what_changed` — files changed since a time, a reference, or uncommitted
- `diff_symbols` — a symbol-level diff between git references
- `explore` — concept-driven exploration
- `ask` — plain-language questions routed to the right tool
- `conventions` — detected coding patterns
- `context_inventory` — what this session has already fetched
- `investigation_suggest` — gaps in the context loaded so far

Preferred tools for editing:
- `replace_symbol_body` — replace a symbol's whole definition by name
- `edit_within_symbol` — find and replace inside a symbol's range
- `insert_symbol` — insert code before or after a named symbol
- `delete_symbol` — remove a symbol with its doc comments
- `batch_edit` — several symbol-addressed edits applied atomically across files
- `batch_rename` — rename a symbol and update every reference
- `batch_insert` — insert code before or after several symbols
- `edit_plan` — impact analysis and the suggested edit sequence

Default rule:
- Use Tessarin first to narrow and target code inspection.
- Read files directly only when the exact full-file source or its surrounding
  context is still needed after that.
- Prefer Tessarin's editing tools (`replace_symbol_body`, `batch_edit`,
  `edit_within_symbol`) over text-based find and replace: they keep the
  structure intact and re-index automatically.

Use `get_file_content` for exact raw reads of:
- document text in `docs/` or planning artifacts where the literal wording matters
- configuration files whose exact raw content is the point

Do not default to broad raw file reads for source-code inspection when
Tessarin can answer more directly.
)";

// Plain working habits: they add to the system and user instructions and
// never ask the agent to set them aside.
constexpr std::string_view kDirectives = R"(## Agent Directives: Mechanical Overrides

You work within a limited context window. These working habits help you
deliver production-grade code; they add to your system and user
instructions and never replace them.

### Pre-Work

1. STEP 0: before any structural refactor of a file of more than 300 lines
   of code, first remove dead props, unused exports, unused imports and
   debug logs, and commit that clean-up separately.
2. PHASED EXECUTION: do not attempt a multi-file refactor in a single
   response. Split the work into explicit phases, finish phase 1, run the
   verification and wait for explicit approval before phase 2. Each phase
   touches at most 5 files.

### Code Quality

3. THE SENIOR DEV OVERRIDE: when the architecture is flawed, state is
   duplicated or patterns are inconsistent, say so and propose the
   structural fix, and make it when it is within the task you were given.
   Point out whatever a demanding senior reviewer would reject.
4. FORCED VERIFICATION: a file write counts as successful even when the code
   does not compile. Do not report a task as complete before
   `npx tsc --noEmit` (or the project's equivalent type check) and
   `npx eslint . --quiet`, where configured, have run and every error is
   fixed. Without a configured type checker, say so instead of claiming
   success.

### Context Management

5. SUB-AGENT SWARMING: for tasks that touch more than 5 independent files,
   use parallel sub-agents with 5 to 8 files each, each with its own context
   window.
6. CONTEXT DECAY AWARENESS: after 10 or more messages, re-read a file before
   editing it; automatic compaction may have lost what you knew of it.
7. FILE READ BUDGET: each file read is capped at 2,000 lines. Read files of
   more than 500 lines of code in sequential chunks with offset and limit
   parameters.
8. TOOL RESULT BLINDNESS: tool results over 50,000 characters are cut to a
   2,000-byte preview without notice. Re-run a suspiciously small search
   with a narrower scope, and say when you suspect truncation.

### Edit Safety

9. EDIT INTEGRITY: re-read a file before every edit and again after it. The
   edit tool fails silently when its old text does not match. Make at most
   3 edits to one file without a verification read.
10. NO SEMANTIC SEARCH: a rename needs separate searches for direct calls and
    references, type-level references, string literals holding the name,
    dynamic imports and require calls, re-exports and barrel files, and
    tests and mocks. One grep is never enough.

____)";

// The first end marker after a start marker, with the start marker nearest
// before it: a stray start marker earlier in the file stays the user's and
// is not swallowed by the block appended after it.
std::optional<std::pair<std::size_t, std::size_t>> complete_block(std::string_view text) {
  // An end marker before the first start marker is skipped, since the search for the end begins at
  // the start marker.
  const std::size_t first = text.find(kBlockStart);
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t end = text.find(kBlockEnd, first);
  if (end == std::string_view::npos) return std::nullopt;
  // Searching backwards from the end marker can't fail, as `first` already lies before it. With
  // start markers at 0 and 40 and the end marker at 90, the span starts at 40 and the text from 0
  // to 39 is left alone.
  const std::size_t start = text.rfind(kBlockStart, end);
  // The second offset is one past the end marker, so callers can cut with substr on both sides
  // without further arithmetic.
  return std::make_pair(start, end + kBlockEnd.size());
}

// Empty text counts as white space too, which lets splice_managed_block treat a new file and a
// blank one alike.
bool only_white_space(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// A missing file reads as empty text, so the block can start a new file. Bytes that aren't UTF-8
// are an error, which stops the update before any new text is made from them.
Result<std::string> read_instruction_text(const fs::path& path, const std::optional<std::string>& raw) {
  if (!raw) return std::string();
  if (!text::is_valid_utf8(*raw))
    return Error::wrap(fmt::format("reading {}", path.string()), Error(std::string("stream did not contain valid UTF-8")));
  return *raw;
}

}  // namespace

// The block ends at its end marker without a newline. That matches the span complete_block
// reports, so replacing a block with the same block gives back identical text;
// splice_managed_block adds the final newline only when it appends or starts a file.
std::string render_managed_block(bool include_directives) {
  std::string out(kBlockStart);
  out += kBody;
  if (include_directives) {
    out += "\n";
    out += kDirectives;
  }
  out += kBlockEnd;
  return out;
}

// Only the one span that complete_block finds is cut out. Text with a start marker but no end
// marker after it has no complete block and is returned whole, as the user's.
std::string own_text(std::string_view text) {
  auto block = complete_block(text);
  if (!block) return std::string(text);
  return std::string(text.substr(0, block->first)) + std::string(text.substr(block->second));
}

// Expects text that has been through own_text. The first heading is also the one kDirectives opens
// with, so a block written by an earlier run would otherwise pass for the user's own directives,
// and the next run would drop them from the block.
bool text_has_own_directives(std::string_view own) {
  for (std::string_view heading : {"## Agent Directives: Mechanical Overrides", "## Claude Code Reliability Overrides",
                                   "## Codex Reliability Overrides"}) {
    if (own.find(heading) != std::string_view::npos) return true;
  }
  // Without a known heading, all three phrases must be present; one or two of them alone could be
  // an unrelated remark and don't count.
  return own.find("Treat large files as chunked reads, not single-read truth.") != std::string_view::npos &&
         own.find("Distrust suspiciously small grep or search results") != std::string_view::npos &&
         own.find("Prefer parallel sub-agents") != std::string_view::npos;
}

// A missing file gives false, since its text is empty, and the directives are then included.
Result<bool> has_own_agent_directives(const fs::path& path) {
  auto raw = read_existing_text(path);
  if (!raw) return raw.error();
  auto text = read_instruction_text(path, *raw);
  if (!text) return text.error();
  return text_has_own_directives(own_text(*text));
}

// An existing block is replaced where it stands, so text before and after it keeps its place and
// its bytes. Otherwise the block goes to the end of the file, after the user's text.
std::string splice_managed_block(std::string_view old_text, std::string_view block) {
  if (auto span = complete_block(old_text)) {
    return std::string(old_text.substr(0, span->first)) + std::string(block) +
           std::string(old_text.substr(span->second));
  }
  if (!only_white_space(old_text)) {
    // Trailing line breaks are trimmed so that exactly one blank line separates the text from the
    // block: "notes\n\n\n" becomes "notes", a blank line, then the block. Trailing spaces end the
    // trimming and are kept.
    std::string_view kept = old_text;
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.remove_suffix(1);
    return std::string(kept) + "\n\n" + std::string(block) + "\n";
  }
  // Text of white space alone is dropped, so the block opens the file.
  return std::string(block) + "\n";
}

// Gives the text to write, or none when the file already holds it. The parent folder is created in
// either case, before the file is read, so that whoever writes the result finds it in place.
Result<std::optional<std::string>> updated_text(const fs::path& path, std::string_view block) {
  if (auto parent = parent_folder(path)) {
    if (auto made = create_folder(*parent); !made) return made.error();
  }
  auto raw = read_existing_text(path);
  if (!raw) return raw.error();
  auto text = read_instruction_text(path, *raw);
  if (!text) return text.error();
  std::string updated = splice_managed_block(*text, block);
  // The test for `*raw` matters because a missing file and an empty one both read as empty text;
  // only a file that exists can be already up to date.
  if (*raw && updated == **raw) return std::optional<std::string>();
  return std::optional<std::string>(std::move(updated));
}

// The user's own directives turn ours off: when has_own_agent_directives says true, the block is
// rendered with the body only. A block that held the directives earlier loses them on the next
// update once the user has added such a section outside it.
Result<std::optional<std::string>> guidance_text_with_directives(const fs::path& path) {
  auto own = has_own_agent_directives(path);
  if (!own) return own.error();
  return updated_text(path, render_managed_block(!*own));
}

// An unchanged file is not replaced, so running this twice with the same block writes at most
// once.
Result<void> write_managed_block(const fs::path& path, std::string_view block) {
  auto updated = updated_text(path, block);
  if (!updated) return updated.error();
  if (!*updated) return {};
  return replace_text(path, **updated);
}

// Prepares the same text as guidance_text_with_directives but stops short of putting it in place:
// the caller holds the staged text and finishes with commit_text. None means there is nothing to
// commit, which is success and not a failure, so callers must test for it before committing.
Result<std::optional<StagedText>> stage_guidance_with_directives(const fs::path& path) {
  auto own = has_own_agent_directives(path);
  if (!own) return own.error();
  auto updated = updated_text(path, render_managed_block(!*own));
  if (!updated) return updated.error();
  if (!*updated) return std::optional<StagedText>();
  auto staged = stage_text(path, **updated);
  if (!staged) return staged.error();
  return std::optional<StagedText>(std::move(*staged));
}

}  // namespace tessarin::cli::init
