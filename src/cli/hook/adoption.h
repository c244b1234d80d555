// The small pieces around a hook's request: the adoption log (one line per
// run that asked for context), the start hint shown at most once per 30
// minutes, the files the hook stays silent about, and the path and query
// forms. All best effort: nothing here changes the answer or the exit status,
// and nothing is written through a link planted in `.tessarin`.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/hook/input.h"

namespace tessarin::cli::hook {

enum class HookWorkflow { SourceRead, SourceSearch, RepoStart, PromptContext, PostEditImpact, PassThrough };
// SidecarError: a live sidecar answered, but with a status outside 2xx.
enum class HookOutcome { Routed, DaemonFallback, NoSidecar, SidecarError };

std::string_view hook_workflow_name(HookWorkflow w);  // "" for PassThrough
std::string_view hook_outcome_name(HookOutcome o);

struct HookAdoptionDetails {
  std::string reason;
  std::string searched_path;
  std::string suggestion;
  std::string project_root;
};

inline constexpr std::chrono::seconds kHintQuietPeriod{1800};

// The line, or "" for PassThrough. The session field is the trimmed id, "-"
// when absent or blank; with details it is the long form.
std::string adoption_line(HookWorkflow workflow, const std::optional<std::string>& session_id,
                          HookOutcome outcome, const std::optional<HookAdoptionDetails>& details);

// Appends the line to `.tessarin/hook-adoption.log` of the working folder
// in one write. PassThrough writes nothing and makes no folder.
void append_hook_adoption(HookWorkflow workflow, const std::optional<std::string>& session_id,
                          HookOutcome outcome, const std::optional<HookAdoptionDetails>& details);
// The "no-sidecar" line.
void record_hook_adoption(HookWorkflow workflow, const std::optional<std::string>& session_id,
                          const std::optional<HookAdoptionDetails>& details);

// Prints the four hint lines unless `folder`/.tessarin/hook-hint-shown was
// touched less than 30 minutes ago, then touches it.
void show_sidecar_hint_once(const std::filesystem::path& folder);

bool is_hook_ignored_path(std::string_view path);
// `file_path` of the input relative to `base`, "/"-separated; unchanged
// when not below `base`; "" when absent.
std::string relative_tool_path(const HookInput& input, std::string_view base);
// Letters, digits and "-./:_~" kept, every other byte "%XX".
std::string percent_encode(std::string_view text);

}  // namespace tessarin::cli::hook
