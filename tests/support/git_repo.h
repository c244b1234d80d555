// Real repositories made with the git CLI, isolated from the machine's git
// configuration; history written in bulk with git fast-import.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tessarin::testkit {

// One commit for GitRepo::import_commits: `files` written (content made
// from the path and the commit's position), `deleted` removed.
struct ImportCommit {
  std::vector<std::string> files;
  std::int64_t time = 0;
  std::string message = "change";
  std::string author = "t";
  std::vector<std::string> deleted;
};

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
  // Appends the commits to `branch` with git fast-import and checks the
  // branch out. Returns the new commits' ids, oldest first.
  std::vector<std::string> import_commits(const std::vector<ImportCommit>& commits,
                                          const std::string& branch = "main") const;
  std::string head() const { return git({"rev-parse", "HEAD"}); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path home_;
};

}  // namespace tessarin::testkit
