// The frame around the seven edit tools' bodies.
//
// A body is a coroutine over the server and its input record that answers
// one text; problems are texts with fixed prefixes, never protocol errors.
// It forwards or runs locally through run_edit_body (forwarding.h) and is
// installed with one of two routes:
//
//   cat.set_handler("batch_edit", edit_method_route<BatchEditInput>("batch_edit", execute_batch_edit));
//   cat.set_handler("batch_rename", edit_plain_route<BatchRenameInput>(execute_batch_rename));
//
// edit_method_route (batch_insert, batch_edit, replace_symbol_body) times the
// body, classifies its text into an EditStatus, lists the operations, records
// the call for analytics and answers with the edit envelope; edit_plain_route
// (the other four) answers the text alone, isError false, without _meta.
//
// A local run takes its gates in this order: bump_activity_counter, the index
// state (edit_index_state_answer), the root and per-file freshness
// (prepare_batch_edit_paths for the batches), trust, idempotency, the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "record/input_record.h"
#include "tools/core/result_status.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_catalogue.h"
#include "tools/core/tool_context.h"

namespace tessarin::tools::edit {
class FileEditLock;
}

namespace tessarin::tools::edit_tools {

using result_status::EditOperationOutcome;
using result_status::EditStatus;

// Prefix and substring tests in a fixed order; an answer that opens with the
// safety footer ("Edit safety: ") is a completed edit whatever names it holds.
EditStatus classify_edit_result(std::string_view text, bool dry_run);

// One entry when the text begins "Edit {n}:" (the failing edit of a batch),
// else none.
std::vector<EditOperationOutcome> parse_edit_result_lines(std::string_view text, EditStatus status);

// The tool method: runs `body`, classifies its text, lists one operation per
// entry on success (`entries`: the number of targets or edits; none for a
// single-symbol tool, which never lists operations), records the call and
// answers with the envelope.
asio::awaitable<ojson> run_edit_method(const ToolContext& server, std::string tool_name, bool dry_run,
                                       std::optional<std::size_t> entries,
                                       std::function<asio::awaitable<std::string>()> body);

template <typename R>
using EditBody = std::function<asio::awaitable<std::string>(const ToolContext&, R)>;

// The number of edits or targets of a batch input; none otherwise.
template <typename R>
std::optional<std::size_t> edit_entry_count(const R& input) {
  if constexpr (requires { input.edits.size(); }) {
    return input.edits.size();
  } else if constexpr (requires { input.targets->size(); }) {
    return input.targets ? input.targets->size() : 0;
  } else {
    return std::nullopt;
  }
}

// Reads the record (a failed read is error -32602 and nothing runs), then
// the tool method over the body.
template <typename R>
ToolHandler edit_method_route(std::string tool_name, EditBody<R> body) {
  std::function<asio::awaitable<RpcOutcome>(const ToolContext&, R, ToolCall)> run =
      [tool_name, body = std::move(body)](const ToolContext& server, R record,
                                          ToolCall) -> asio::awaitable<RpcOutcome> {
    const bool dry_run = record.dry_run.value_or(false);
    const std::optional<std::size_t> entries = edit_entry_count(record);
    std::function<asio::awaitable<std::string>()> call = [&server, &body, &record]() -> asio::awaitable<std::string> {
      co_return co_await body(server, std::move(record));
    };
    co_return co_await run_edit_method(server, tool_name, dry_run, entries, std::move(call));
  };
  return record_handler<R>(std::move(run));
}

// Reads the record, runs the body and answers its text as a plain result.
template <typename R>
ToolHandler edit_plain_route(EditBody<R> body) {
  std::function<asio::awaitable<RpcOutcome>(const ToolContext&, R, ToolCall)> run =
      [body = std::move(body)](const ToolContext& server, R record, ToolCall) -> asio::awaitable<RpcOutcome> {
    co_return result_status::plain_text_result(co_await body(server, std::move(record)));
  };
  return record_handler<R>(std::move(run));
}

// Counts an edit call made without a working directory while worktree
// routing is allowed; the count restarts once its window is an hour old.
void bump_activity_counter(ActivityCounter& counter, const std::optional<std::string>& working_directory);
// The same on the server's counter, when it has one.
void bump_activity_counter(const ToolContext& server, const std::optional<std::string>& working_directory);

// "Index not loaded. ...", "Index is loading... try again shortly." or
// "Index degraded: ..." by the server's index status; none when ready.
std::optional<std::string> edit_index_state_answer(const ToolContext& server);

struct BatchPreparation {
  std::filesystem::path root;
  bool current = true;  // no file had to be re-read from disk
  // The files' edit locks, held to the end of the batch.
  std::shared_ptr<edit::FileEditLock> lock;
};

// Resolves every distinct path text (byte order, each once) inside the root,
// takes their edit locks and brings each index entry up to date with the
// disk. The answer text on failure: "Error: no repository root configured.",
// "Error: {resolver}", "Error: could not read {path}: {error}" or "Error:
// session stale at {path} — call index_folder to refresh repo_root".
std::variant<BatchPreparation, std::string> prepare_batch_edit_paths(const ToolContext& server,
                                                                     const std::vector<std::string>& paths);

}  // namespace tessarin::tools::edit_tools
