// One local stdio session of the built binary (no daemon, the given home)
// in a project folder, driven as a client would: initialize first, then
// tools/call requests whose answer texts are read. Calls may be in flight
// together; answers come in any order, and one read while waiting for
// another is kept for its own asker.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/line_process.h"

namespace tessarin::testkit {

class StdioSession {
 public:
  // `answer_ms`: how long to wait for each answer line.
  StdioSession(const std::filesystem::path& project, const std::filesystem::path& home, int answer_ms = 60000);
  // `exe` started as `opts` say (folder, environment and arguments the caller's).
  StdioSession(const std::filesystem::path& exe, const ProcessOptions& opts, int answer_ms = 60000);
  ~StdioSession();
  StdioSession(const StdioSession&) = delete;
  StdioSession& operator=(const StdioSession&) = delete;

  // The answer's text; its whole message when it has no result, and
  // "<no answer>" when none came within the time.
  std::string call(const std::string& tool, const nlohmann::json& arguments);
  // Sends every call before reading any answer; the texts in call order.
  std::vector<std::string> call_all(const std::vector<std::pair<std::string, nlohmann::json>>& calls);
  // As call, asked again (up to 30 s) while the index is still loading.
  std::string call_when_loaded(const std::string& tool, const nlohmann::json& arguments);
  // As call, asked again every 100 ms (up to 30 s) until `wrong` finds
  // nothing wrong with the answer: the last answer, and what `wrong` said
  // of it (empty once it settled).
  struct Settled {
    std::string answer;
    std::string wrong;
  };
  Settled call_until(const std::string& tool, const nlohmann::json& arguments,
                     const std::function<std::string(const std::string&)>& wrong);
  // Sends a tools/call and returns its id, without waiting.
  int start_call(const std::string& tool, const nlohmann::json& arguments);
  // The whole answer to `id`; none when the output ended or went quiet first.
  std::optional<nlohmann::json> answer_to(int id);

  LineProcess& process() { return process_; }

 private:
  void initialize();

  LineProcess process_;
  int answer_ms_;
  int next_id_ = 1;
  std::map<int, nlohmann::json> early_;  // answers read before they were asked for
};

}  // namespace tessarin::testkit
