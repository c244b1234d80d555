/*
 * Frames an edit call on both sides. Before a batch works, its paths are resolved, locked and
 * checked against the index; after a tool body ends, its plain text is classified into a status,
 * split into per-operation outcomes and wrapped in an envelope. The status rests on the wording
 * alone, so messages produced by the tools and the markers here must change together. An hourly
 * activity counter is kept here as well.
 */
#include "tools/edit/frame.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "discovery/discover.h"
#include "edit_safety/paths.h"
#include "live_index/version/shared_index.h"
#include "observability/log.h"
#include "tools/edit/apply/write_lock.h"
#include "tools/read/frame.h"
#include "watcher/freshness.h"
#include "worktree/routing.h"

namespace tessarin::tools::edit_tools {

namespace {

constexpr const char* kLogTarget = "tessarin::tools::edit_tools";

// A text shorter than the prefix is no problem: `substr` clamps its length, and the comparison is
// simply false.
bool begins(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <std::size_t N>
bool begins_any(std::string_view text, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return begins(text, p); });
}
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

// Matched literally against refusal texts. The refusal of a tool absent from this list would fall
// through to success unless another marker caught it.
constexpr std::array<std::string_view, 7> kEditTools = {"replace_symbol_body", "insert_symbol", "delete_symbol",
                                                        "edit_within_symbol",  "batch_edit",    "batch_insert",
                                                        "batch_rename"};

// "{tool}: edit safety blocked", the edit-safety gate's refusal, or a
// batch's "Edit N: {tool}: edit safety blocked".
bool is_safety_refusal(std::string_view text) {
  // "Edit 2: batch_edit: edit safety blocked" is cut after its first colon and space, leaving the
  // same form that a single tool gives.
  if (begins(text, "Edit ")) {
    const std::size_t colon = text.find(": ");
    if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  return std::any_of(kEditTools.begin(), kEditTools.end(), [&](std::string_view tool) {
    // The prefix test must come first: it proves the text is at least as long as the name, without
    // which `substr` could throw.
    return begins(text, tool) && begins(text.substr(tool.size()), ": edit safety blocked");
  });
}

}  // namespace

EditStatus classify_edit_result(std::string_view text, bool dry_run) {
  using S = EditStatus;
  // A completed answer may name any file or symbol ("src/unavailable.rs"),
  // so the marker tests below are for failure texts only.
  if (begins(text, "Edit safety: ")) return dry_run ? S::DryRunSuccess : S::Success;
  if (begins_any(text, std::array<std::string_view, 4>{"Index not loaded.", "Index is loading", "Index is verifying",
                                                       "Index degraded:"})) {
    return S::InternalFailure;
  }
  // Searched anywhere, since a batch may put its own label in front. The first match wins
  // throughout, so the order of these tests is part of the result.
  if (contains(text, "Ambiguous:")) return S::Ambiguous;
  if (begins(text, "File not found:")) return S::NotFound;
  if (contains(text, "Symbol not found:")) return S::NotFound;
  if (contains(text, "File not indexed:")) return S::NotFound;
  // Must precede the "Error:" test: "Error: no repository root configured." is an internal
  // failure, and the general prefix would make it an invalid request.
  if (contains_any(text, std::array<std::string_view, 3>{"no repository root configured", "still loading",
                                                         "unavailable"})) {
    return S::InternalFailure;
  }
  if (begins(text, "Error writing ")) return S::InternalFailure;
  if (contains_any(text, std::array<std::string_view, 5>{"Write failed", "ROLLBACK INCOMPLETE", "File disappeared:",
                                                         "byte range", "Session stale"})) {
    return S::InternalFailure;
  }
  if (begins_any(text, std::array<std::string_view, 3>{"Error:", "ProjectConfigTrustEnforced:", "Overlapping edits"})) {
    return S::InvalidRequest;
  }
  if (contains_any(text, std::array<std::string_view, 3>{"path escapes repo root", "Path containment error",
                                                         "Path resolution error"})) {
    return S::InvalidRequest;
  }
  // Failure texts that carry none of the markers above.
  if (begins_any(text, std::array<std::string_view, 2>{"Daemon proxy serialization failed:",
                                                       "Batch insert staging bug:"})) {
    return S::InternalFailure;
  }
  if (is_safety_refusal(text) || begins(text, "Target ")) return S::InvalidRequest;
  if (begins(text, "Edit in ")) {
    return contains(text, "` not found within symbol `") ? S::NotFound : S::InvalidRequest;
  }
  // The empty-key message shares its prefix with the general idempotency error below, so the
  // narrower test has to run first.
  if (begins_any(text, std::array<std::string_view, 2>{"Idempotency conflict:",
                                                       "Idempotency error: idempotency key cannot be empty"})) {
    return S::InvalidRequest;
  }
  if (begins(text, "Idempotency error:")) return S::InternalFailure;
  if (dry_run) return S::DryRunSuccess;
  // The text itself can reveal a dry run even when the caller's flag is false.
  if (contains_any(text, std::array<std::string_view, 2>{"[DRY RUN]", "Write semantics: dry run (no writes)"})) {
    return S::DryRunSuccess;
  }
  // Unrecognized text counts as success, so a new failure message needs a marker above.
  return S::Success;
}

// Yields at most one outcome, read from the start of the text: "Edit 12: ..." gives operation 12
// with the given status, while "Edit in ..." and "Edit 3" without a colon give none.
std::vector<EditOperationOutcome> parse_edit_result_lines(std::string_view text, EditStatus status) {
  if (!begins(text, "Edit ")) return {};
  std::size_t i = 5;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, so `n` can't wrap. With `n` at 1844674407370955161 a final digit 5
    // just fits, while 6 is rejected.
    if (n > (kMax - digit) / 10) return {};
    n = n * 10 + digit;
  }
  if (i == 5 || i >= text.size() || text[i] != ':') return {};
  return {EditOperationOutcome{n, status}};
}

asio::awaitable<ojson> run_edit_method(const ToolContext& server, std::string tool_name, bool dry_run,
                                       std::optional<std::size_t> entries,
                                       std::function<asio::awaitable<std::string>()> body) {
  const auto start = std::chrono::steady_clock::now();
  std::string text = co_await body();
  const EditStatus status = classify_edit_result(text, dry_run);
  // Stays empty for a tool without entries. On success, 3 entries become operations 1 to 3 with
  // the same status; on failure only the operation named in the text is listed.
  std::vector<EditOperationOutcome> operations;
  if (entries) {
    if (status == EditStatus::Success || status == EditStatus::DryRunSuccess) {
      operations.reserve(*entries);
      for (std::size_t i = 1; i <= *entries; ++i) operations.push_back({i, status});
    } else {
      operations = parse_edit_result_lines(text, status);
    }
  }
  // Has to run before the envelope is built, because the text is moved away there and its size is
  // needed here.
  record_call_analytics(server, tool_name, text.size(), start, result_status::outcome_class_of(status));
  co_return result_status::build_edit_result_envelope(std::move(text), status, operations);
}

void bump_activity_counter(ActivityCounter& counter, const std::optional<std::string>& working_directory) {
  // Calls that name a working directory aren't counted, nor are any while worktree routing is not
  // allowed.
  if (working_directory) return;
  if (!worktree::worktree_routing_allowed()) return;
  {
    std::lock_guard lock(counter.mu);
    const auto now = std::chrono::steady_clock::now();
    // The window starts anew at the first counted call 3600 seconds or more after the last start,
    // and that call then counts as 1. The mutex covers this check and reset; the increment itself
    // is atomic and happens outside it.
    if (now - counter.window_start >= std::chrono::seconds(3600)) {
      counter.window_start = now;
      counter.count.store(0);
    }
  }
  counter.count.fetch_add(1);
}

void bump_activity_counter(const ToolContext& server, const std::optional<std::string>& working_directory) {
  if (server.activity_counter) bump_activity_counter(*server.activity_counter, working_directory);
}

std::optional<std::string> edit_index_state_answer(const ToolContext& server) {
  return read_tools::index_state_answer(server);
}

std::variant<BatchPreparation, std::string> prepare_batch_edit_paths(const ToolContext& server,
                                                                     const std::vector<std::string>& paths) {
  // Loaded before the root is read, so that every guard below compares against the generation this
  // preparation started with.
  const std::uint64_t generation = server.shared_index ? server.shared_index->project_generation.load() : 0;
  std::optional<std::filesystem::path> root = current_repo_root(server);
  if (!root) return std::string("Error: no repository root configured.");
  std::vector<std::string> distinct = paths;
  // Sorting makes duplicates adjacent for `unique` and fixes the path order: b, a, b becomes a, b.
  // Only equal spellings merge, so "./a" and "a" both stay.
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Index keys are relative to the canonical root, whatever form the caller
  // wrote ("./src/a.rs" is the entry "src/a.rs").
  std::error_code ec;
  std::filesystem::path canonical_root = std::filesystem::canonical(*root, ec);
  if (ec) canonical_root = *root;
  BatchPreparation prep{*root, true, nullptr};
  // Every file's edit lock before any freshness guard; the answer stays the
  // first failure in path order.
  std::vector<std::filesystem::path> resolved_paths;
  std::optional<std::string> unresolved;
  for (const std::string& path : distinct) {
    Result<std::filesystem::path> resolved = edit_safety::resolve_edit_path(*root, path);
    if (!resolved.ok()) {
      unresolved = fmt::format("Error: {}", resolved.error().message());
      // Stops at the first bad path but doesn't answer yet. If the second of three fails, the
      // first is still locked and guarded, and its own failure would be reported instead.
      break;
    }
    resolved_paths.push_back(std::move(*resolved));
  }
  prep.lock = std::make_shared<edit::FileEditLock>(resolved_paths);
  for (std::size_t i = 0; i < resolved_paths.size(); ++i) {
    // The indexes line up because each resolved path was added in order and the loop above stopped
    // at the first failure.
    const std::string& path = distinct[i];
    const std::filesystem::path* resolved = &resolved_paths[i];
    if (!server.shared_index) continue;
    const std::string key = discovery::relative_slash_path(*resolved, canonical_root);
    const watcher::FreshnessOutcome outcome = watcher::freshness_guard(key, *resolved, server.shared_index, generation);
    switch (outcome.kind) {
      case watcher::FreshnessKind::Current: break;
      // The work goes on with the refreshed entry; only the flag that the answer's footer receives
      // changes.
      case watcher::FreshnessKind::Refreshed: prep.current = false; break;
      case watcher::FreshnessKind::Missing:
        log::warn(kLogTarget, "skipping missing path during batch edit preparation", {{"path", path}});
        // A missing file doesn't end the preparation or clear `current`.
        break;
      case watcher::FreshnessKind::StaleGeneration:
        return fmt::format("Error: session stale at {} — call index_folder to refresh repo_root",
                           resolved->string());
      case watcher::FreshnessKind::ReadFailed:
        return fmt::format("Error: could not read {}: {}", resolved->string(), outcome.error);
    }
  }
  if (unresolved) return std::move(*unresolved);
  return prep;
}

}  // namespace tessarin::tools::edit_tools
