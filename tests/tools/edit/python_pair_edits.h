// Two edits that turn `def f(): return 1` into `return 2` in a project of
// src/a.py and src/b.py: one file through replace_symbol_body, both through
// batch_edit; and the options of a local session of the built executable
// in such a project, with its own home.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/support.h"

namespace tessarin::testkit {

struct PythonPairEdit {
  std::string label;
  std::string tool;
  nlohmann::json arguments;
  std::vector<std::string> files;  // the ones the edit changes
};

inline std::vector<PythonPairEdit> python_pair_edits() {
  const auto replace = [](const std::string& path) {
    return nlohmann::json{
        {"path", path}, {"name", "f"}, {"operation", {{"type", "replace"}, {"new_body", "def f():\n    return 2"}}}};
  };
  return {
      {"single edit", "replace_symbol_body",
       {{"path", "src/a.py"}, {"name", "f"}, {"new_body", "def f():\n    return 2"}}, {"src/a.py"}},
      {"batch", "batch_edit", {{"edits", {replace("src/a.py"), replace("src/b.py")}}}, {"src/a.py", "src/b.py"}},
  };
}

inline ProcessOptions local_session_options(const std::filesystem::path& repo, const std::filesystem::path& home) {
  ProcessOptions opts;
  opts.cwd = repo;
  const std::string own = std::filesystem::canonical(home).string();
  opts.env = {{"TESSARIN_HOME", own}, {"HOME", own}, {"TESSARIN_NO_DAEMON", "1"}};
  return opts;
}

}  // namespace tessarin::testkit
