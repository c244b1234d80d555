// The paths a change answer lists and the paths git lists for the same
// question, each sorted, so that a test compares them as sets. The data
// folders the tests make themselves are never a change.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace tessarin::testkit {

// The paths under an answer's header lines, sorted; none for "No ...".
inline std::vector<std::string> answer_paths(const std::string& text) {
  std::vector<std::string> out;
  const std::size_t body = text.find("\n\n");
  if (body == std::string::npos) return out;
  std::istringstream in(text.substr(body + 2));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// The paths of git's output: `--porcelain` lines without their status
// column, or plain names.
inline std::vector<std::string> git_paths(const std::string& out, bool porcelain) {
  std::vector<std::string> paths;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (porcelain) line = line.size() > 3 ? line.substr(3) : "";
    if (!line.empty() && !line.starts_with(".tessarin/") && !line.starts_with(".git-test-home/"))
      paths.push_back(line);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace tessarin::testkit
