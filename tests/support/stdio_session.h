// One local stdio session of the built binary (no daemon, the given home)
// in a project folder, driven as a client would, one call at a time:
// initialize first, then tools/call requests whose answer texts are read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/line_process.h"

namespace tessarin::testkit {

class StdioSession {
 public:
  // `answer_ms`: how long to wait for each answer.
  StdioSession(const std::filesystem::path& project, const std::filesystem::path& home, int answer_ms = 60000);
  ~StdioSession();
  StdioSession(const StdioSession&) = delete;
  StdioSession& operator=(const StdioSession&) = delete;

  // The answer's text; its whole message when it has no result, and
  // "<no answer>" when none came within the time.
  std::string call(const std::string& tool, const nlohmann::json& arguments);
  // As call, asked again (up to 30 s) while the index is still loading.
  std::string call_when_loaded(const std::string& tool, const nlohmann::json& arguments);

 private:
  std::optional<nlohmann::json> answer(int id);

  LineProcess process_;
  int answer_ms_;
  int next_id_ = 1;
};

}  // namespace tessarin::testkit
