// The server's tools: name → definition (for tools/list) and handler (for
// tools/call). Built once per server, read-only afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/input_record.h"
#include "tools/core/result_status.h"
#include "tools/core/rpc.h"

namespace tessarin::tools {

struct ToolContext;

struct ToolCall {
  std::string tool_name;
  std::optional<ojson> arguments;  // absent when the request had none
  RequestContext request;
};

using ToolHandler = std::function<asio::awaitable<RpcOutcome>(const ToolContext&, ToolCall)>;

// Behaviour hints of a tool; unset hints are left out.
struct ToolHints {
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  std::optional<bool> open_world;
};

// The five hint sets the tools share.
enum class HintGroup {
  ReadOnly,           // reads only
  IdempotentUpdate,   // writes derived state; a repeat changes nothing more
  IdempotentReplace,  // replaces state wholesale; a repeat changes nothing more
  DestructiveWrite,   // rewrites or removes source
  AdditiveWrite,      // adds to source; a repeat adds again
};
ToolHints hints_for(HintGroup g);

// A tool's body without its route and tool method: the input record as
// written (every field, absent ones null; none for tools without one) in,
// the answer text out. The resource reads run these.
using ToolBody = std::function<asio::awaitable<std::string>(const ToolContext&, std::optional<ojson> record)>;

struct ToolRoute {
  ojson definition;
  ToolHandler handler;
  ToolBody body;  // empty until the tool module installs one
};

// The MCP tool object: "name", "description", "inputSchema", "annotations".
ojson tool_definition(std::string_view name, std::string_view description, const nlohmann::json& input_schema,
                      const ToolHints& hints);

// {"type": "object", "properties": {}} for tools without an input record.
nlohmann::json empty_input_schema();

class ToolCatalogue {
 public:
  // Logs a warning for names that clients may refuse; registers anyway.
  void add(std::string name, ToolRoute route);
  const ToolRoute* find(std::string_view name) const;
  // Swaps the handler of a registered tool, keeping its definition; false
  // when no tool has the name.
  bool set_handler(std::string_view name, ToolHandler handler);
  // Installs the body beside the handler; false when no tool has the name.
  bool set_body(std::string_view name, ToolBody body);
  // Definitions in byte order of names.
  ojson definitions() const;
  std::size_t size() const { return routes_.size(); }

 private:
  std::map<std::string, ToolRoute, std::less<>> routes_;
};

// The catalogue of this build: all 32 tools. Tools whose body is not built
// yet check the index state like any tool and then answer an "Error: " text.
// The tool modules then install their bodies over those stubs.
ToolCatalogue build_tool_catalogue();

// The answer of a tool whose body is not built yet: the index state text
// for tools that read the index, else an "Error: " text naming the tool.
std::string pending_tool_text(const ToolContext& server, std::string_view name);

// True for the tools whose work reads the project index.
bool tool_reads_index(std::string_view name);

// "failed to deserialize parameters: " + reason, as error -32602.
RpcError deserialize_error(const record::json::ReadError& e);

// Reads the call's arguments into R (absent = empty object), then runs the body.
template <typename R>
ToolHandler record_handler(std::function<asio::awaitable<RpcOutcome>(const ToolContext&, R, ToolCall)> body) {
  return [body = std::move(body)](const ToolContext& server, ToolCall call) -> asio::awaitable<RpcOutcome> {
    record::json::Value args;
    args.kind = record::json::Value::Kind::Object;
    if (call.arguments && !call.arguments->is_null()) args = record::json::buffer_json_value(*call.arguments);
    auto rec = record::input::read_record<R>(args);
    if (!rec) co_return deserialize_error(rec.error());
    co_return co_await body(server, std::move(*rec), std::move(call));
  };
}

// A body over R: the record is read back from its written form.
template <typename R, typename F>
ToolBody record_body(F body) {
  return
      [body = std::move(body)](const ToolContext& server, std::optional<ojson> record) -> asio::awaitable<std::string> {
        auto rec = record::input::read_record_json<R>(record ? &*record : nullptr);
        if (!rec) co_return deserialize_error(rec.error()).message;
        R input = std::move(*rec);
        co_return co_await body(server, input);
      };
}

using Classifier = result_status::OutcomeClass (*)(std::string_view);

// The method of an instrumented tool: times the body, classifies its text,
// records the usage analytics and returns the status envelope.
asio::awaitable<ojson> run_with_status(const ToolContext& server, std::string tool_name, Classifier classify,
                                       std::function<asio::awaitable<std::string>()> body);
// The same with a classifier that carries state (the call's own path, say).
asio::awaitable<ojson> run_with_status(const ToolContext& server, std::string tool_name,
                                       std::function<result_status::OutcomeClass(std::string_view)> classify,
                                       std::function<asio::awaitable<std::string>()> body);

// Offers the usage record of a finished call: the time since `start` (zero
// when the clock went backwards) and the answer's outcome class.
void record_call_analytics(const ToolContext& server, std::string_view tool_name, std::size_t answer_bytes,
                           std::chrono::steady_clock::time_point start, result_status::OutcomeClass outcome);

// Classifier of a tool (nullptr for tools answered as plain text).
Classifier classifier_for(std::string_view tool_name);

}  // namespace tessarin::tools
