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

}  // namespace

StdioSession::StdioSession(const std::filesystem::path& project, const std::filesystem::path& home, int answer_ms)
    : process_(tessarin_binary(), session_options(project, home)), answer_ms_(answer_ms) {
  EXPECT_TRUE(process_.send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
  EXPECT_TRUE(answer(0));
  EXPECT_TRUE(process_.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
}

StdioSession::~StdioSession() { process_.finish(); }

std::string StdioSession::call(const std::string& tool, const nlohmann::json& arguments) {
  const int id = next_id_++;
  EXPECT_TRUE(process_.send(nlohmann::json{{"jsonrpc", "2.0"},
                                           {"id", id},
                                           {"method", "tools/call"},
                                           {"params", {{"name", tool}, {"arguments", arguments}}}}
                                .dump()));
  auto got = answer(id);
  if (!got || !got->contains("result")) return got ? got->dump() : "<no answer>";
  return (*got)["result"]["content"][0]["text"].get<std::string>();
}

std::string StdioSession::call_when_loaded(const std::string& tool, const nlohmann::json& arguments) {
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text = call(tool, arguments);
    if (text.rfind("Index is loading", 0) != 0 && text.rfind("Index not loaded", 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return text;
}

std::optional<nlohmann::json> StdioSession::answer(int id) {
  while (auto line = process_.next_line(answer_ms_)) {
    nlohmann::json message = nlohmann::json::parse(*line, nullptr, false);
    if (!message.is_discarded() && message.contains("id") && message["id"] == id) return message;
  }
  return std::nullopt;
}

}  // namespace tessarin::testkit
