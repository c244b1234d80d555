// `tessarin hook [event]`: reads the client's hook input, asks the project's
// running session for context over loopback HTTP and prints one answer
// line. It never blocks or fails its client: at most one line on stdout,
// diagnostics only on stderr, and the caller exits with status 0 whatever
// happens here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/args.h"
#include "cli/hook/adoption.h"
#include "cli/hook/input.h"

namespace tessarin::cli::hook {

// Which request a workflow sends.
enum class HookRow { None, Read, Edit, Write, Grep, SessionStart, PromptSubmit };

struct HookPlan {
  HookWorkflow workflow = HookWorkflow::PassThrough;
  HookRow row = HookRow::None;
  std::string_view event_name = "PostToolUse";
};

// The event (or, for a plain `hook`, the input) picks the workflow.
HookPlan plan_hook(std::optional<HookEvent> event, const HookInput& input);

struct HookRequest {
  std::string endpoint;
  std::string query;
};

// The endpoint and query of a row; none for a request the sidecar would
// refuse (a file row without a path, a search without a query), which the
// hook then passes through.
std::optional<HookRequest> build_hook_request(HookRow row, const HookInput& input);

// Backslash, quote, line breaks and other control bytes escaped; "/" and
// non-ASCII copied.
std::string escape_json_text(std::string_view text);

std::string hook_answer_line(std::string_view event_name, std::string_view context);

// The advice a "pre-tool" run prints while no session runs; none for tools
// it has no advice for.
std::optional<std::string> pre_tool_advice(const HookInput& input);

void run_hook_command(std::optional<HookEvent> event);

}  // namespace tessarin::cli::hook
