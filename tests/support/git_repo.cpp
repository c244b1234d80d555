/*
 * Builds git repositories for tests, either by running ordinary git commands on files or by
 * feeding a generated stream to git fast-import. Most commands go through git(), which sets a
 * private home and fixed identities and reports a failing exit to the test. The bulk methods give
 * their commits numbered marks, let git write a marks file, and turn that file back into a list of
 * ids. Fixed times and contents make the ids repeatable for the same calls.
 */
#include "support/git_repo.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "support/support.h"

namespace tessarin::testkit {

// home_ is built from dir_, which is declared first and so is ready; the parameter has been moved
// from by then. Creating the nested home also creates the repository folder.
GitRepo::GitRepo(std::filesystem::path dir) : dir_(std::move(dir)), home_(dir_ / ".git-test-home") {
  std::filesystem::create_directories(home_);
  git({"init", "-q", "-b", "main"});
}

std::string GitRepo::git(std::vector<std::string> args, const std::string& stdin_data,
                         const std::map<std::string, std::string>& env) const {
  ProcessOptions opts;
  opts.args = std::move(args);
  opts.cwd = dir_;
  opts.stdin_data = stdin_data;
  opts.timeout_ms = 120000;
  opts.env = {{"HOME", home_.string()},
              {"XDG_CONFIG_HOME", (home_ / ".config").string()},
              {"GIT_CONFIG_NOSYSTEM", "1"},
              {"GIT_AUTHOR_NAME", "t"},
              {"GIT_AUTHOR_EMAIL", "t@example.com"},
              {"GIT_COMMITTER_NAME", "t"},
              {"GIT_COMMITTER_EMAIL", "t@example.com"}};
  // Applied after the defaults, so a caller's value wins; commit_files() sets its dates and author
  // this way.
  for (const auto& [k, v] : env) opts.env[k] = v;
  const ProcessResult r = run_process("/usr/bin/git", opts);
  // The failure is recorded but does not end the call, so the caller still gets whatever git
  // printed.
  EXPECT_EQ(r.exit_code, 0) << fmt::format("git {}: {}", fmt::join(opts.args, " "), r.err);
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::vector<std::string> GitRepo::commit_chain(const std::string& branch, int count, const std::string& parent) const {
  std::string stream;
  for (int i = 1; i <= count; ++i) {
    const std::string body = fmt::format("{} {}\n", branch, i);
    // fast-import needs the exact byte count after "data": for branch "topic" and i = 1 the body
    // "topic 1\n" gives 8. Times rise by one second per commit, starting at 1700000001.
    stream += fmt::format("commit refs/heads/{}\nmark :{}\ncommitter t <t@example.com> {} +0000\ndata {}\n{}", branch,
                          i, 1700000000 + i, body.size(), body);
    // Only the first commit names a parent; fast-import hangs the later ones on the branch's
    // previous commit in the stream.
    if (i == 1 && !parent.empty()) stream += fmt::format("from {}\n", parent);
    stream += fmt::format("M 644 inline {}.txt\ndata {}\n{}\n", branch, body.size(), body);
  }
  // With --done, a stream that ends without this line is an error, so a cut-off stream cannot pass
  // as complete.
  stream += "done\n";
  const std::filesystem::path marks = dir_ / ".git" / "test-marks";
  git({"fast-import", "--quiet", "--done", "--force", "--export-marks=" + marks.string()}, stream);
  std::vector<std::string> ids(static_cast<std::size_t>(count));
  std::ifstream in(marks);
  std::string mark, id;
  while (in >> mark >> id) {
    // A marks line is ":3" and an id, which lands in ids[2]. Placing by number means the order of
    // the lines in the file does not matter. A mark without a line leaves an empty string.
    const int n = std::stoi(mark.substr(1));
    if (n >= 1 && n <= count) ids[static_cast<std::size_t>(n - 1)] = id;
  }
  return ids;
}

std::vector<std::string> GitRepo::import_commits(const std::vector<ImportCommit>& commits,
                                                const std::string& branch) const {
  std::string parent;
  {
    // Run directly, not through git(), because a branch that does not exist yet exits non-zero,
    // and that is no test failure here.
    ProcessOptions opts;
    opts.args = {"rev-parse", "--verify", "-q", "refs/heads/" + branch};
    opts.cwd = dir_;
    const ProcessResult r = run_process("/usr/bin/git", opts);
    // Keeps the 40 hex digits of the id and drops the line break.
    if (r.exit_code == 0) parent = r.out.substr(0, 40);
  }
  std::string stream;
  int mark = 0;
  for (const auto& c : commits) {
    ++mark;
    stream += fmt::format("commit refs/heads/{}\nmark :{}\nauthor {} <a@example.com> {} +0000\n", branch, mark,
                          c.author, c.time);
    stream += fmt::format("committer t <t@example.com> {} +0000\ndata {}\n{}\n", c.time, c.message.size(), c.message);
    // fast-import does not pick up the tip of an existing branch by itself; without this line the
    // first commit would be a new root.
    if (mark == 1 && !parent.empty()) stream += fmt::format("from {}\n", parent);
    for (const auto& f : c.files) {
      // The mark is part of the content, so a file written by two commits of one call differs
      // between them and shows up as changed.
      const std::string body = fmt::format("{} {} {}\n", f, mark, c.time);
      stream += fmt::format("M 644 inline {}\ndata {}\n{}\n", f, body.size(), body);
    }
    for (const auto& f : c.deleted) stream += fmt::format("D {}\n", f);
  }
  stream += "done\n";
  const std::filesystem::path marks = dir_ / ".git" / "test-import-marks";
  git({"fast-import", "--quiet", "--done", "--force", "--export-marks=" + marks.string()}, stream);
  // fast-import writes objects and refs but leaves the index and working tree alone; the forced
  // checkout brings them in line with the new tip.
  git({"checkout", "-q", "-f", branch});
  std::vector<std::string> ids(commits.size());
  std::ifstream in(marks);
  std::string m, id;
  while (in >> m >> id) {
    const auto n = static_cast<std::size_t>(std::stoi(m.substr(1)));
    if (n >= 1 && n <= ids.size()) ids[n - 1] = id;
  }
  return ids;
}

std::string GitRepo::commit_files(const std::map<std::string, std::string>& files, const std::string& message,
                                  std::int64_t unix_time, const std::string& author) const {
  for (const auto& [rel, content] : files) {
    const std::filesystem::path p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // The test home lives in the folder; keep it out of every commit.
  const std::filesystem::path exclude = dir_ / ".git" / "info" / "exclude";
  std::filesystem::create_directories(exclude.parent_path());
  // Appended on every call; repeated lines do not change what git ignores. It has to come before
  // the add below.
  std::ofstream(exclude, std::ios::app) << "/.git-test-home/\n";
  git({"add", "-A"});
  // The "@" makes git read the number as seconds since 1970 even when it is small, as in "@5
  // +0000".
  const std::string date = fmt::format("@{} +0000", unix_time);
  // --allow-empty lets a call whose files change nothing still make a commit.
  git({"commit", "-q", "--allow-empty", "-m", message}, "",
      {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}, {"GIT_AUTHOR_NAME", author}});
  return head();
}

}  // namespace tessarin::testkit
