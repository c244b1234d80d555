// Real repositories made with the git CLI, isolated from the machine's git
// configuration; history written in bulk with git fast-import.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tessarin::testkit {

class GitRepo {
 public:
  // `git init` in `dir` (created), with HEAD on branch main.
  explicit GitRepo(std::filesystem::path dir);
  const std::filesystem::path& dir() const { return dir_; }

  // Runs git in the repository; fails the test on a non-zero exit. Returns stdout, trimmed.
  std::string git(std::vector<std::string> args, const std::string& stdin_data = "",
                  const std::map<std::string, std::string>& env = {}) const;
  // Writes `files` (path to content; parents created), stages everything
  // and commits at `unix_time` (author and committer date) as `author`.
  // Returns the new commit's id.
  std::string commit_files(const std::map<std::string, std::string>& files, const std::string& message,
                           std::int64_t unix_time, const std::string& author = "t") const;
  // `count` commits on `branch` (after its tip, or a root when `parent` is
  // empty and the branch is new); returns their ids, oldest first.
  std::vector<std::string> commit_chain(const std::string& branch, int count, const std::string& parent = "") const;
  std::string head() const { return git({"rev-parse", "HEAD"}); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path home_;
};

}  // namespace tessarin::testkit
