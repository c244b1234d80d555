/*
 * Speaks line-based JSON-RPC to a child process and hands back the text of each tool answer. Both
 * constructors finish the initialize handshake, so a caller can start with tool calls. Requests
 * get rising ids, and every wait goes through answer_to, which parks each answer it reads in
 * early_ under its id. That map lets several calls be in flight while answers arrive in another
 * order. The retrying calls are loops over the plain one, each attempt a new request with a new
 * id.
 */
#include "support/stdio_session.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/support.h"

namespace tessarin::testkit {
namespace {

ProcessOptions session_options(const std::filesystem::path& project, const std::filesystem::path& home) {
  ProcessOptions opts;
  opts.cwd = project;
  opts.env = {{"TESSARIN_HOME", home.string()}, {"HOME", home.string()}, {"TESSARIN_NO_DAEMON", "1"}};
  return opts;
}

// Keeps failures readable in a test's output: an answer without a result, such as a JSON-RPC
// error, is dumped whole. A result must carry a string as the text of its first content item.
std::string text_of(const std::optional<nlohmann::json>& answer) {
  if (!answer) return "<no answer>";
  if (!answer->contains("result")) return answer->dump();
  return (*answer)["result"]["content"][0]["text"].get<std::string>();
}

}  // namespace

StdioSession::StdioSession(const std::filesystem::path& project, const std::filesystem::path& home, int answer_ms)
    : process_(tessarin_binary(), session_options(project, home)), answer_ms_(answer_ms) {
  initialize();
}

StdioSession::StdioSession(const std::filesystem::path& exe, const ProcessOptions& opts, int answer_ms)
    : process_(exe, opts), answer_ms_(answer_ms) {
  initialize();
}

StdioSession::~StdioSession() { process_.finish(); }

// Uses id 0, which start_call never hands out since next_id_ starts at 1. The initialized
// notification goes out only after the wait for the server's answer. answer_ms_ must be set before
// this runs, as that wait uses it.
void StdioSession::initialize() {
  EXPECT_TRUE(process_.send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
  EXPECT_TRUE(answer_to(0));
  EXPECT_TRUE(process_.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
}

int StdioSession::start_call(const std::string& tool, const nlohmann::json& arguments) {
  const int id = next_id_++;
  EXPECT_TRUE(process_.send(nlohmann::json{{"jsonrpc", "2.0"},
                                           {"id", id},
                                           {"method", "tools/call"},
                                           {"params", {{"name", tool}, {"arguments", arguments}}}}
                                .dump()));
  return id;
}

std::string StdioSession::call(const std::string& tool, const nlohmann::json& arguments) {
  return text_of(answer_to(start_call(tool, arguments)));
}

std::vector<std::string> StdioSession::call_all(const std::vector<std::pair<std::string, nlohmann::json>>& calls) {
  std::vector<int> ids;
  for (const auto& [tool, arguments] : calls) ids.push_back(start_call(tool, arguments));
  std::vector<std::string> texts;
  // If id 2 is answered before id 1, the wait for 1 parks 2 in early_, and the next turn takes it
  // from there without reading.
  for (int id : ids) texts.push_back(text_of(answer_to(id)));
  return texts;
}

// 600 pauses of 50 ms make the 30 s; time spent in the calls comes on top. When the tries run out,
// the last loading text is returned as it is.
std::string StdioSession::call_when_loaded(const std::string& tool, const nlohmann::json& arguments) {
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text = call(tool, arguments);
    if (text.rfind("Index is loading", 0) != 0 && text.rfind("Index not loaded", 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return text;
}

StdioSession::Settled StdioSession::call_until(const std::string& tool, const nlohmann::json& arguments,
                                               const std::function<std::string(const std::string&)>& wrong) {
  Settled last;
  for (int i = 0; i < 300; ++i) {
    last.answer = call(tool, arguments);
    last.wrong = wrong(last.answer);
    if (last.wrong.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

// The awaited answer also passes through early_: it is stored below and found on the next turn.
// Taking it erases it, so each answer can be claimed once. The timeout applies to each line read,
// not to the whole wait.
std::optional<nlohmann::json> StdioSession::answer_to(int id) {
  for (;;) {
    if (auto it = early_.find(id); it != early_.end()) {
      nlohmann::json found = std::move(it->second);
      early_.erase(it);
      return found;
    }
    auto line = process_.next_line(answer_ms_);
    if (!line) return std::nullopt;
    // With exceptions off, a line that is not JSON comes back discarded and is skipped, as are
    // notifications, which have no id.
    nlohmann::json message = nlohmann::json::parse(*line, nullptr, false);
    if (message.is_discarded() || !message.contains("id") || !message["id"].is_number_integer()) continue;
    const int got = message["id"].get<int>();
    early_[got] = std::move(message);
  }
}

}  // namespace tessarin::testkit
