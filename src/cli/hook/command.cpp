/*
 * Runs one hook event: reads the input from stdin, chooses a workflow and a request, asks a local
 * listener over HTTP and prints one JSON line on stdout. The working folder is settled first,
 * because the log and the tool's path are taken relative to the project folder. The port comes
 * from the port file or, failing that, from the daemon lookup, which is also the second chance
 * when the port file's listener brings no result. Each ending logs the outcome before it answers.
 * Failures lead to an answer with empty context; only the pre-tool event may stay silent.
 */
#include "cli/hook/command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cli/hook/discovery.h"
#include "cli/hook/http_client.h"
#include "discovery/root.h"
#include "install/daemon_files.h"
#include "install/runtime_files.h"

namespace tessarin::cli::hook {
namespace {

namespace fs = std::filesystem;

// The first request gets 50 ms. The retry after a daemon lookup gets up to 500 ms, or less when
// the lookup has used up more of the shared budget.
constexpr auto kFirstRequestLimit = std::chrono::milliseconds(50);
constexpr auto kRetryLimit = std::chrono::milliseconds(500);

void write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or full pipe: the client is gone
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One run's state; `answered` once the answer line has gone to stdout.
struct HookRun {
  bool verbose = false;
  bool answered = false;
  // Stands until the plan sets the name, so it is what an answer carries when an exception comes
  // before planning.
  std::string_view event_name = "PostToolUse";

  // Diagnostics go to stderr alone, because stdout is reserved for the answer line.
  void say(std::string_view line) const {
    if (verbose) write_fd(STDERR_FILENO, fmt::format("[tessarin-hook] {}\n", line));
  }
  void answer(std::string_view context) {
    // Set before the line is built and written, so an exception from here on does not make
    // `run_hook_command` send a second answer.
    answered = true;
    write_fd(STDOUT_FILENO, hook_answer_line(event_name, context));
  }
};

// Empty when the folder cannot be read; the hint functions take that as ".".
std::string current_folder() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

// Used for messages and the log only; nothing is opened through this path here.
std::string searched_path(const std::string& root) { return (fs::path(root) / sidecar_port_file_path()).string(); }

std::optional<std::string> read_session_id() {
  auto text = read_sidecar_session_text();
  if (!text) return std::nullopt;
  return valid_session_id(*text);
}

// The ending for a run with neither a readable port file nor a daemon session. `session` is still
// unset at that point, so the log line shows "-" for it.
void no_session_ending(HookRun& run, HookWorkflow workflow, const std::optional<std::string>& session,
                       const std::string& root) {
  run.say("daemon fallback failed \u2014 no active session");
  // The guard also saves reading the daemon's port file, which only serves to tell a daemon
  // without a session for this project from no daemon at all.
  if (run.verbose) {
    const fs::path rel = sidecar_port_file_path();
    run.say(fmt::format("sidecar not running. No {} found in {}.", rel.string(), root));
    run.say(fmt::format("  Searched: {}", searched_path(root)));
    run.say(fmt::format("  {}", install::read_daemon_port_file().ok()
                                    ? "Tessarin daemon is running but has no active session for this project."
                                    : "Tessarin daemon is not running."));
    run.say("  To start: run 'tessarin' as an MCP server, or start a Claude/Codex session with Tessarin configured.");
    run.say("  Hook falling back to pass-through mode.");
  }
  show_sidecar_hint_once(root);
  run.say("outcome=NoSidecar reason=sidecar_port_missing");
  record_hook_adoption(workflow, session,
                       HookAdoptionDetails{"sidecar_port_missing", searched_path(root), "start_mcp_session", root});
  run.answer("");
}

// The ending for a run that had a port but whose first request brought back no HTTP status, and
// for which no daemon retry succeeded.
void stale_ending(HookRun& run, HookWorkflow workflow, const std::optional<std::string>& session,
                  const std::string& root) {
  run.say("daemon fallback unavailable \u2014 outcome=NoSidecar reason=sidecar_port_stale");
  show_sidecar_hint_once(root);
  record_hook_adoption(workflow, session,
                       HookAdoptionDetails{"sidecar_port_stale", searched_path(root), "restart_sidecar", root});
  run.answer("");
}

// A live sidecar answered with a status outside 2xx (a file it does not
// index, say): no restart hint, and the log says what it answered.
void answered_ending(HookRun& run, HookWorkflow workflow, const std::optional<std::string>& session,
                     const std::string& root, std::uint16_t status) {
  // Needs a status taken from the first request. Status 404, for example, is logged with the
  // reason "sidecar_http_404".
  run.say(fmt::format("sidecar answered HTTP {} \u2014 outcome=SidecarError", status));
  append_hook_adoption(workflow, session, HookOutcome::SidecarError,
                       HookAdoptionDetails{fmt::format("sidecar_http_{}", status), searched_path(root), "none", root});
  run.answer("");
}

// The folder whose .tessarin the session wrote: the working folder or the
// nearest one above it that holds one, up to the project root (the nearest
// folder holding .git); a folder too broad to index ends the walk, so the
// per-user folder ~/.tessarin is never taken for a project's.
// Moves into the project folder that holds the session's .tessarin when the
// hook runs in a subfolder of it; gives the folder it started in when it
// moved.
std::optional<fs::path> enter_project_folder() {
  std::error_code ec;
  const fs::path start = fs::current_path(ec);
  if (ec) return std::nullopt;
  for (fs::path dir = start;; dir = dir.parent_path()) {
    if (discovery::is_too_broad_root(dir)) return std::nullopt;
    // The status of the entry itself is read, so a link named .tessarin is not taken for the
    // folder and the walk goes on upwards.
    if (fs::is_directory(fs::symlink_status(dir / ".tessarin", ec))) {
      // Already in the right folder. The empty result tells the caller that no path needs
      // rebasing.
      if (dir == start) return std::nullopt;
      fs::current_path(dir, ec);
      if (ec) return std::nullopt;
      return start;
    }
    // Tested after .tessarin, so the project root itself can still be chosen. Any kind of .git
    // entry counts, since it is a plain file in a linked worktree. The last test ends the walk at
    // "/", whose parent is "/" again and would loop for ever.
    if (fs::exists(fs::symlink_status(dir / ".git", ec)) || !dir.has_relative_path()) return std::nullopt;
  }
}

// The session names its files from its project folder, not from the
// client's subfolder the hook started in: when the client's folder is that
// subfolder, the tool's path is taken relative to the project folder, spelt
// as the client spells its folder (a linked spelling stays comparable).
void rebase_on_project_folder(HookInput& input, const fs::path& start) {
  if (!input.cwd || !input.tool_input || !input.tool_input->file_path) return;
  std::error_code ec;
  const fs::path root = fs::current_path(ec);
  // Compares the folders on disk, not their spelling, so a client folder reached through a link
  // still counts as the start folder. If it is some other folder, the input stays as it was.
  if (ec || !fs::equivalent(fs::path(*input.cwd), start, ec) || ec) return;
  fs::path client = fs::path(*input.cwd).lexically_normal();
  // "/w/app/src/" ends in an empty file name; dropping it makes each later parent step go up one
  // real folder.
  if (!client.has_filename()) client = client.parent_path();
  std::string& file = *input.tool_input->file_path;
  // A relative path is relative to the client's folder, so it is made absolute before `cwd` is
  // moved up.
  if (!file.empty() && file.front() != '/') file = (client / file).string();
  fs::path base = client;
  // Goes up once for each folder between the project and the start. With start "/w/app/src/ui" and
  // project "/w/app" there are two steps, which take the client's "/link/app/src/ui" to
  // "/link/app".
  for (const auto& part : start.lexically_relative(root)) {
    if (part == "." || part.empty()) continue;
    base = base.parent_path();
  }
  // Going up by spelling can miss when the link points straight at a subfolder: "/home/s" linked
  // to "/w/app/src" would lead to "/home". The result is therefore checked against the real
  // project folder, whose own path is used if they differ.
  input.cwd = fs::equivalent(base, root, ec) && !ec ? base.string() : root.string();
}

void success_ending(HookRun& run, HookWorkflow workflow, const std::optional<std::string>& session,
                    HookOutcome outcome, const std::string& body) {
  run.say(fmt::format("outcome={}", hook_outcome_name(outcome)));
  // Passing no details gives the short log line of three fields.
  append_hook_adoption(workflow, session, outcome, std::nullopt);
  run.answer(body);
}

// Works without any HTTP request. Printing nothing is a complete result here, both when a port
// file can be read and when there is no advice for the tool.
void run_pre_tool(HookRun& run, const HookInput& input) {
  if (read_sidecar_port().ok()) return;
  auto advice = pre_tool_advice(input);
  if (!advice) return;
  run.event_name = "PreToolUse";
  run.answer(*advice);
}

void run_hook(HookRun& run, std::optional<HookEvent> event) {
  const auto env = std::getenv("TESSARIN_HOOK_VERBOSE");
  run.verbose = env != nullptr && std::string_view(env) == "1";
  HookInput input = parse_hook_input(read_hook_text(STDIN_FILENO));
  // Must come before planning: the request path is computed from `cwd` and the tool's path, and
  // later lookups use the working folder.
  if (const auto start = enter_project_folder()) rebase_on_project_folder(input, *start);
  if (event == HookEvent::pre_tool) {
    run_pre_tool(run, input);
    return;
  }
  const HookPlan plan = plan_hook(event, input);
  run.event_name = plan.event_name;
  // A plan without a request still needs an answer line, so both cases meet in the test below.
  const std::optional<HookRequest> request =
      plan.workflow == HookWorkflow::PassThrough ? std::nullopt : build_hook_request(plan.row, input);
  if (!request) {
    run.say("workflow=PassThrough \u2014 emitting fail-open");
    run.answer("");
    return;
  }
  // Belongs to the sidecar of the port file and is used only with that port. A daemon target
  // brings its own session id.
  const std::optional<std::string> file_session = read_session_id();

  std::uint16_t port = 0;
  bool from_port_file = false;
  std::optional<std::string> session;
  auto port_file = read_sidecar_port();
  if (port_file.ok()) {
    port = *port_file.value;
    from_port_file = true;
    session = file_session;
    run.say(fmt::format("read port file: port={}", port));
  } else {
    const std::string root = current_folder();
    run.say(fmt::format("port file not readable: {} (searched {})", port_file.error.message, searched_path(root)));
    run.say("attempting daemon fallback...");
    auto target = hook_daemon_fallback(root);
    if (!target) {
      no_session_ending(run, plan.workflow, session, root);
      return;
    }
    run.say(fmt::format("daemon fallback succeeded: port={}, session={}", target->port, target->session_id));
    port = target->port;
    session = target->session_id;
  }

  // A port file may be planted, or outlive its session: the listener it
  // names gets the request only when it is the user's daemon (named by the
  // per-user folder) or is held by the process the pid file names.
  std::optional<std::uint32_t> held_by;
  // A port given by the daemon lookup needs no holder check, so `held_by` stays unset for it.
  if (from_port_file) {
    const auto daemon_port = install::read_daemon_port_file();
    // With 4100 in both port files `held_by` stays unset; with 4100 and 4200 the pid is required.
    // An unreadable pid becomes 0, not an unset value, so this case stays distinct from the
    // daemon's.
    if (!daemon_port.ok() || *daemon_port.value != port) held_by = read_sidecar_pid().value_or(0);
  }
  const std::string path = sidecar_route_path(request->endpoint, session);
  run.say(fmt::format("HTTP GET 127.0.0.1:{}{}?{}", port, path, request->query));
  auto body = sidecar_http_get(port, path, request->query, kFirstRequestLimit, held_by);
  if (body) {
    success_ending(run, plan.workflow, session, from_port_file ? HookOutcome::Routed : HookOutcome::DaemonFallback,
                   *body);
    return;
  }

  const std::string root = current_folder();
  // Kept from the first request, since it decides between the two failure endings after the daemon
  // retry has also been tried.
  const std::optional<std::uint16_t> answered = http_status_of(body.error());
  // Serves the message only; the course of the run does not depend on the state found here.
  if (run.verbose) {
    const auto status = install::inspect_sidecar_status(fs::path(root) / ".tessarin", "127.0.0.1");
    run.say(fmt::format(
        "HTTP request failed \u2014 sidecar liveness={}, attempting daemon fallback before fail-open",
        install::sidecar_state_word(status.state)));
  }
  // A port that already came from the daemon lookup gets no second try.
  if (from_port_file) {
    // The listings and the retry share the fallback's one budget.
    const auto deadline = std::chrono::steady_clock::now() + kDaemonFallbackBudget;
    auto target = hook_daemon_fallback(root, deadline);
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    // The lookup may return a target with no time left, in which case the retry is skipped.
    if (target && left.count() > 0) {
      const std::string second = sidecar_route_path(request->endpoint, target->session_id);
      run.say(fmt::format("daemon fallback (stale sidecar): port={}, session={}", target->port, target->session_id));
      // With 300 ms left the retry gets 300 ms, with 900 ms left it gets 500 ms.
      auto retried =
          sidecar_http_get(target->port, second, request->query, std::min<std::chrono::nanoseconds>(left, kRetryLimit));
      if (retried) {
        run.say("daemon fallback succeeded \u2014 sidecar dead/degraded, served enriched result via daemon");
        // Logged under the daemon target's session, because that one supplied the body, not the
        // session named beside the port file.
        success_ending(run, plan.workflow, target->session_id, HookOutcome::DaemonFallback, *retried);
        return;
      }
    }
  }
  // Comes before the stale ending: a listener that gave an HTTP status is alive, so a hint to
  // start one would mislead.
  if (answered) {
    answered_ending(run, plan.workflow, session, root, *answered);
    return;
  }
  stale_ending(run, plan.workflow, session, root);
}

}  // namespace

// An explicit event decides alone. Without one, a prompt in the input comes before the tool name,
// and an unknown tool yields the default plan.
HookPlan plan_hook(std::optional<HookEvent> event, const HookInput& input) {
  const auto read_plan = [&] {
    const std::string file_path = input.tool_input && input.tool_input->file_path ? *input.tool_input->file_path : "";
    // An empty path is not ignored, so a read without `file_path` still plans a request, which
    // then goes out with an empty query.
    if (is_hook_ignored_path(file_path)) return HookPlan{HookWorkflow::PassThrough, HookRow::None, "PostToolUse"};
    return HookPlan{HookWorkflow::SourceRead, HookRow::Read, "PostToolUse"};
  };
  if (event) {
    switch (*event) {
      case HookEvent::read: return read_plan();
      case HookEvent::edit: return {HookWorkflow::PostEditImpact, HookRow::Edit, "PostToolUse"};
      case HookEvent::write: return {HookWorkflow::PostEditImpact, HookRow::Write, "PostToolUse"};
      case HookEvent::grep: return {HookWorkflow::SourceSearch, HookRow::Grep, "PostToolUse"};
      case HookEvent::session_start: return {HookWorkflow::RepoStart, HookRow::SessionStart, "SessionStart"};
      case HookEvent::prompt_submit: return {HookWorkflow::PromptContext, HookRow::PromptSubmit, "UserPromptSubmit"};
      // `run_hook` handles this event before planning; the case gives other callers a plan without
      // a request.
      case HookEvent::pre_tool: return {HookWorkflow::PassThrough, HookRow::None, "PreToolUse"};
    }
  }
  if (input.prompt) return {HookWorkflow::PromptContext, HookRow::PromptSubmit, "UserPromptSubmit"};
  const std::string_view tool = input.tool_name ? std::string_view(*input.tool_name) : std::string_view();
  if (tool == "Read") return read_plan();
  if (tool == "Edit") return {HookWorkflow::PostEditImpact, HookRow::Edit, "PostToolUse"};
  if (tool == "Write") return {HookWorkflow::PostEditImpact, HookRow::Write, "PostToolUse"};
  if (tool == "Grep") return {HookWorkflow::SourceSearch, HookRow::Grep, "PostToolUse"};
  return {};
}

// Turns a row into an endpoint and an encoded query. With cwd "/w/app" and file "/w/app/src/a
// b.cpp", the Write row gives "path=src/a%20b.cpp&new_file=true". Paths outside cwd are sent as
// they are, encoded.
std::optional<HookRequest> build_hook_request(HookRow row, const HookInput& input) {
  const std::string rel = relative_tool_path(input, input.cwd ? *input.cwd : "");
  const HookToolInput none;
  const HookToolInput& tool = input.tool_input ? *input.tool_input : none;
  switch (row) {
    case HookRow::None: return std::nullopt;
    // An empty value sends the row's request with an empty query.
    case HookRow::Read: return HookRequest{"/outline", rel.empty() ? "" : fmt::format("path={}", percent_encode(rel))};
    case HookRow::Edit: return HookRequest{"/impact", rel.empty() ? "" : fmt::format("path={}", percent_encode(rel))};
    case HookRow::Write:
      return HookRequest{"/impact", rel.empty() ? std::string("new_file=true")
                                                : fmt::format("path={}&new_file=true", percent_encode(rel))};
    case HookRow::Grep: {
      // The path is used only when the pattern is absent. A pattern that is present but empty
      // gives an empty query.
      const std::string q = tool.pattern ? *tool.pattern : tool.path ? *tool.path : "";
      return HookRequest{"/symbol-context", q.empty() ? "" : fmt::format("name={}", percent_encode(q))};
    }
    case HookRow::SessionStart: return HookRequest{"/repo-map", ""};
    case HookRow::PromptSubmit: {
      const std::string prompt = input.prompt ? *input.prompt : "";
      return HookRequest{"/prompt-context", prompt.empty() ? "" : fmt::format("text={}", percent_encode(prompt))};
    }
  }
  return std::nullopt;
}

std::string escape_json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

// Doubled braces are fmt's way to print single ones. `event_name` goes in unescaped, so it must be
// a plain name such as those in the plans; only the context is escaped. An empty context gives the
// answer that adds nothing.
std::string hook_answer_line(std::string_view event_name, std::string_view context) {
  return fmt::format("{{\"hookSpecificOutput\":{{\"hookEventName\":\"{}\",\"additionalContext\":\"{}\"}}}}\n",
                     event_name, escape_json_text(context));
}

// Returns plain text with queries and paths inserted as they are; the answer line escapes the
// whole text afterwards. Tools other than the four named here get no advice.
std::optional<std::string> pre_tool_advice(const HookInput& input) {
  const HookToolInput none;
  const HookToolInput& tool = input.tool_input ? *input.tool_input : none;
  const std::string query = tool.pattern ? *tool.pattern : tool.path ? *tool.path : "";
  const std::string_view name = input.tool_name ? std::string_view(*input.tool_name) : std::string_view();
  if (name == "Read") {
    // The same rule as in the read plan, so ignored files bring neither context nor advice.
    if (is_hook_ignored_path(tool.file_path ? *tool.file_path : "")) return std::nullopt;
    const std::string rel = relative_tool_path(input, input.cwd ? *input.cwd : "");
    // Empty when no path was given or when the path names `cwd` itself, so there is nothing useful
    // to suggest as an argument.
    if (rel.empty())
      return std::string(
          "Tessarin can answer this more efficiently. Prefer get_file_context for source-file structure and "
          "get_symbol/get_symbol_context for targeted symbol reads.");
    return fmt::format(
        "Tessarin can answer this more efficiently. Start with get_file_context(path=\"{}\") for structure and key "
        "references, or get_symbol/get_symbol_context if you only need a specific symbol.",
        rel);
  }
  if (name == "Grep") {
    if (query.empty())
      return std::string(
          "Tessarin can answer this more directly. Prefer search_text for source-code search with enclosing symbol "
          "context, or search_symbols when you are searching by name/kind.");
    return fmt::format(
        "Tessarin can answer this more directly. Start with search_text(query=\"{}\") for symbol-aware source "
        "matches, or search_symbols(query=\"{}\") if this is likely a symbol name.",
        query, query);
  }
  if (name == "Glob") {
    if (query.empty())
      return std::string(
          "Tessarin can narrow this faster. Prefer search_files for ranked path discovery, or get_repo_map for "
          "repository overview.");
    return fmt::format(
        "Tessarin can narrow this faster. Prefer search_files(query=\"{}\") for ranked path discovery, or "
        "get_repo_map if you need a project overview first.",
        query);
  }
  if (name == "Edit")
    return std::string(
        "Tessarin MCP is connected. Prefer replace_symbol_body, edit_within_symbol, or batch_edit over Edit for "
        "source code modifications \u2014 they resolve by symbol name, auto-indent, and re-index atomically.");
  return std::nullopt;
}

// The outer guard of a run: no exception leaves it, and a run that failed before answering still
// gets its empty answer line.
void run_hook_command(std::optional<HookEvent> event) {
  // A client that closed our pipes must not end the hook with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  HookRun run;
  try {
    run_hook(run, event);
  } catch (...) {
    // Pre-tool is left out because silence is valid there. The answer can itself throw, for
    // instance when memory runs out, hence the second try block.
    if (!run.answered && event != HookEvent::pre_tool) {
      try {
        run.answer("");
      } catch (...) {
      }
    }
  }
}

}  // namespace tessarin::cli::hook
