// A child process driven one line at a time, the way an MCP client drives
// a server: lines go to its stdin, its stdout is read line by line as the
// answers come, and its stderr is collected all along (so a chatty child
// never blocks on a full pipe).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/support.h"

namespace tessarin::testkit {

class LineProcess {
 public:
  LineProcess(const std::filesystem::path& exe, const ProcessOptions& opts);
  ~LineProcess();  // kills the child when finish() was not called
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  bool started() const { return child_.pid > 0; }
  // Writes `line` and a line break; false when the child's stdin is gone.
  bool send(std::string_view line, int timeout_ms = 30000);
  // The next complete stdout line (no line break); nothing when none came
  // within the time or stdout ended. The time is generous: a sanitizer
  // build on a loaded machine answers a deep line slowly.
  std::optional<std::string> next_line(int timeout_ms = 60000);
  // Closes stdin and waits for the exit (SIGKILL after the time). `out` is
  // the stdout not yet taken by next_line, a cut-off line included. A
  // second call finds nothing to wait for and returns an empty result.
  ProcessResult finish(int timeout_ms = 30000);
  const std::string& err() const { return err_; }
  int pid() const { return child_.pid; }
  // Reads on until `text` is in stderr; false when it did not come in time.
  bool wait_for_err(std::string_view text, int timeout_ms = 60000);
  // Takes in what the child has written so far, without waiting for more:
  // what it logged before writing a line already read is in err() after.
  void take_written();

 private:
  // Moves data until `done()` holds, both outputs end, or the deadline.
  template <typename Done>
  void pump(int timeout_ms, Done done);
  // One read of the child's stdout or stderr (`fd` one of child_'s), closed at its end.
  void read_once(int& fd);

  Spawned child_;
  std::string to_write_;
  std::string out_;
  std::string err_;
  bool finished_ = false;
};

}  // namespace tessarin::testkit
