// The prompt-context endpoint: from the text of a new prompt to one short
// piece of context. In a fixed order it looks for a symbol named with its
// module path, a file named one of five ways, a bare identifier that names
// a symbol, and a request for the repository's structure; it renders what
// fits and heads it with a confidence label and one line of evidence, or
// answers the fixed no-hint text. Pure look-up over the current index
// version: case folding and splitting are ASCII only and byte positions
// never move. Files are visited in ascending path order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "parsing/model.h"
#include "sidecar/handlers/queries.h"
#include "tools/change/impact.h"

namespace tessarin::sidecar {

struct PromptContextQuery {
  std::string text;
};

// `text` required, an empty value accepted; every other key skipped.
std::variant<PromptContextQuery, QueryRefusal> deserialize_prompt_context_query(std::string_view query);

enum class PathHintKind : std::uint8_t {
  ExactPath,
  ModuleAlias,
  PathAlias,
  Basename,
  StemLineAlias,
  QualifiedSymbolAlias,
};

// A file the prompt names: its index key and the text that resolved to it.
struct PathHint {
  std::string path;
  std::optional<std::string> alias;  // none for ExactPath
  PathHintKind kind = PathHintKind::ExactPath;
};

extern const std::array<std::string_view, 89> kPromptStopWords;
extern const std::array<std::string_view, 7> kRepoMapCueWords;

// The module path under which a prompt may name the file: Rust below "src"
// as "crate::a::b", Python dotted, JavaScript and TypeScript with "/";
// none for a crate, package or folder root and for other languages.
std::optional<std::string> prompt_module_path(std::string_view path, parsing::LanguageId language);

// The term occurs as a whole term, ignoring ASCII case: not inside a longer
// name or path, though a ":" and a digit may follow (a line reference).
bool prompt_mentions_term(std::string_view prompt, std::string_view term);

// The first positive 32-bit number written right after the term and ":".
std::optional<std::uint32_t> line_after_term(std::string_view prompt, std::string_view term);

// The hint's path or alias followed by ":" and a line, else "line" and a
// number as two tokens.
std::optional<std::uint32_t> prompt_line_hint(std::string_view prompt, const PathHint* hint);

// Maximal runs of ASCII letters, digits, ".", "/" and "_".
std::vector<std::string_view> split_prompt_tokens(std::string_view prompt);

// A word (maximal run of ASCII letters, digits and "_") equal to a cue
// word, ignoring ASCII case.
bool has_repo_map_cue(std::string_view prompt);

// The confidence label and the evidence line.
std::pair<std::string_view, std::string> describe_path_hint(const PathHint& hint);

std::string format_prompt_signal(std::string_view label, std::string_view evidence, std::string_view body);
std::string_view no_hint_message();
std::string format_repo_map_signal(std::string_view body);

// The answer text, or the renderer's 404 for a hinted file that left the
// index. Never suspends; the renderers may re-read the one hinted file.
std::variant<std::string, int> analyze_prompt_context(const tools::handlers::SidecarContext& state,
                                                      const PromptContextQuery& query);

}  // namespace tessarin::sidecar
