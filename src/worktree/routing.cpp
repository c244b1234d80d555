/*
 * Decides which file on disk an edit is written to when the caller names a working directory. The
 * request passes the policy switch, then its paths are resolved and compared as whole components,
 * then the directory is looked up among the worktrees git lists for the indexed root. That list is
 * kept in one process-wide cache, and git runs again only on a miss. The last step maps the file
 * to the same relative path in the worktree and refuses a target that a link would lead elsewhere.
 * One mutex covers the lookup and the listing, so concurrent routes wait for each other.
 */
#include "worktree/routing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/text.h"
#include "install/path_shadow.h"
#include "platform/platform.h"

extern char** environ;

namespace tessarin::worktree {
namespace {

namespace fs = std::filesystem;
using live_index::WriteRoute;
using live_index::WriteRouteRequest;

constexpr std::string_view kDash = " \xE2\x80\x94 ";
constexpr std::string_view kNotRecognizedHint =
    "pass a path that is the root of a `git worktree list` entry, or omit to write to the indexed root";
constexpr std::string_view kMissingHint =
    "the worktree may be at a commit where this file does not yet exist; check `git ls-tree HEAD <relative_path>` in "
    "the worktree";

// Atomic because the setter stores it without taking g_route_mu, while a listing may be reading
// it.
std::atomic<std::int64_t> g_list_timeout_ms{5000};

Error not_recognized(const std::string& wd, const fs::path& root) {
  return Error(fmt::format("WorkingDirectoryNotARecognizedWorktree: working_directory `{}` is not a recognized worktree "
                           "of `{}`{}{}",
                           wd, root.string(), kDash, kNotRecognizedHint));
}
Error filesystem_error(const std::string& detail) { return Error("filesystem error: " + detail); }
Error list_failed(const std::string& detail) { return Error(fmt::format("`git worktree list` failed: {}", detail)); }

// realpath(3), or the errno of its failure.
std::optional<fs::path> canonical(const fs::path& p, int& error) {
  // With a null buffer realpath allocates the result, so it must go back through free. It fails
  // when a component is missing, which is how callers learn that a path does not exist.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) {
    error = errno;
    return std::nullopt;
  }
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Components compared exactly; repeated and trailing separators do not count.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string s = c.string();
    // Iterating a path yields an empty component for a trailing slash, so "/a//b/" and "/a/b" both
    // give "/", "a", "b".
    if (s.empty() || s == "/") {
      if (out.empty() && s == "/") out.push_back("/");
      continue;
    }
    out.push_back(s);
  }
  return out;
}

std::string path_key(const fs::path& p) {
  std::string key;
  for (const auto& c : components(p)) {
    // A name cannot hold a NUL, so ending each component with one keeps "/ab" and "/a/b" apart as
    // keys.
    key += c;
    key += '\0';
  }
  return key;
}

// The part of `path` below `root`, when it lies under it.
std::optional<fs::path> relative_below(const fs::path& path, const fs::path& root) {
  const auto pc = components(path), rc = components(root);
  // Whole components are compared, so /repo2/x is not below /repo as a text prefix test would say.
  // The root itself counts as below and gives an empty relative path.
  if (pc.size() < rc.size() || !std::equal(rc.begin(), rc.end(), pc.begin())) return std::nullopt;
  fs::path rel;
  for (std::size_t i = rc.size(); i < pc.size(); ++i) rel /= pc[i];
  return rel;
}

// The worktrees of the one root listed last, keyed by path_key; another root's listing replaces
// them.
struct Cache {
  std::optional<std::string> root_key;
  std::unordered_map<std::string, fs::path> worktrees;
};

// Guards g_cache. It is held while git runs, so callers that miss together do not each start a
// listing.
std::mutex g_route_mu;
Cache g_cache;

std::string exit_text(int status) {
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  const int code = WEXITSTATUS(status);
  if ((static_cast<unsigned>(code) & 0x80000000u) != 0) return fmt::format("exit code: {:#x}", static_cast<unsigned>(code));
  return fmt::format("exit code: {}", code);
}

// The `git` to run: the first on PATH in an absolute folder outside the
// project. An empty or relative PATH entry names the working folder, which
// is the repository's, and a repository's own `git` must never run.
std::optional<fs::path> find_git(const fs::path& root) {
  // The system's search takes this list when PATH is unset.
  const std::string path_list = platform::get_env("PATH").value_or("/bin:/usr/bin");
  std::vector<fs::path> project = install::project_folders();
  project.push_back(root);
  return install::find_program_on_path("git", path_list, project);
}

// `git -C root worktree list --porcelain`: the listed worktree paths.
Result<std::vector<fs::path>> list_worktrees(const fs::path& root) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes at 1 and 2
  // do not carry the flag and stay open there.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return list_failed(fmt::format("spawn failed: {}", std::strerror(errno)));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, since the closes may overwrite errno.
    const int e = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return list_failed(fmt::format("spawn failed: {}", std::strerror(e)));
  }
  const std::string root_text = root.string();
  std::vector<std::string> args = {"git", "-C", root_text, "worktree", "list", "--porcelain"};
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must not change before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Stands when find_git finds nothing, so a missing git is reported like a spawn that failed with
  // ENOENT.
  int rc = ENOENT;
  if (const auto git = find_git(root)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    rc = posix_spawn(&pid, git->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The parent must drop its write ends, or the reads below would never see the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return list_failed(fmt::format("spawn failed: {}", std::strerror(rc)));
  }
  std::string out, err;
  // One deadline for the whole run: output that trickles in does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_list_timeout_ms.load());
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool timed_out = false;
  // Both pipes are drained together, because git would block on a full stderr pipe while the
  // parent waited on stdout alone.
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips a negative descriptor, so the finished pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  // The kill comes before the wait, which would otherwise last as long as git does.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    // A limit of 5000 prints as "5s", one of 1500 as "1500ms".
    const std::int64_t ms = g_list_timeout_ms.load();
    return list_failed(ms % 1000 == 0 ? fmt::format("timed out after {}s", ms / 1000)
                                      : fmt::format("timed out after {}ms", ms));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return list_failed(fmt::format("exit {}: {}", exit_text(status), text::trim(text::decode_utf8_lossy(err))));
  }
  std::vector<fs::path> listed;
  const std::string decoded = text::decode_utf8_lossy(out);
  std::size_t start = 0;
  while (start < decoded.size()) {
    std::size_t end = decoded.find('\n', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view line(decoded.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("worktree ")) {
      const fs::path named(std::string(text::trim(line.substr(9))));
      int e = 0;
      // Resolved so that its key matches the caller's resolved directory. A listed worktree whose
      // folder is gone cannot be resolved and keeps the path git printed.
      listed.push_back(canonical(named, e).value_or(named));
    }
    start = end + 1;
  }
  return listed;
}

class WorktreeWriteHook final : public live_index::FeatureHook {
 public:
  bool routes() const override { return true; }
  Result<WriteRoute> route_write(const WriteRouteRequest& request) const override { return route_to_worktree(request); }
  void after_write(const WriteRouteRequest&, const fs::path&) const override {}
};

}  // namespace

// Surrounding space and ASCII case do not matter, so " TRUE " allows. A value outside the list
// refuses, so a misspelt word turns routing off rather than on.
bool worktree_routing_allowed() {
  const char* raw = std::getenv("TESSARIN_WORKTREE_AWARE");
  if (raw == nullptr) return true;
  if (!text::is_valid_utf8(raw)) return false;
  std::string v(text::trim(raw));
  for (auto& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* w : {"", "1", "on", "yes", "true", "explicit", "explicit-call-time", "explicit_call_time"})
    if (v == w) return true;
  return false;
}

Result<WriteRoute> route_to_worktree(const WriteRouteRequest& request) {
  const auto& wd = request.working_directory;
  if (wd && !worktree_routing_allowed()) {
    return Error(fmt::format("WorktreeRoutingDisabledByPolicy: working_directory `{}` requested worktree routing, but "
                             "worktree routing is disabled by policy{}unset TESSARIN_WORKTREE_AWARE or set it to "
                             "`1`/`true`/`on` to allow explicit call-time routing",
                             *wd, kDash));
  }
  std::lock_guard lock(g_route_mu);
  // Without a working directory the path goes back as it came, neither resolved nor checked
  // against the root.
  if (!wd) return WriteRoute{request.absolute_path, request.absolute_path, false};
  int e = 0;
  // A file that cannot be resolved keeps its given path, and the check against the root then works
  // on that text.
  const fs::path a = canonical(request.absolute_path, e).value_or(request.absolute_path);
  const auto r = canonical(request.repo_root, e);
  if (!r) return filesystem_error(std::strerror(e));
  const auto w = canonical(fs::path(*wd), e);
  if (!w) {
    if (e == ENOENT) return not_recognized(*wd, *r);
    return filesystem_error(std::strerror(e));
  }
  // Naming the indexed root itself, also through a link, is no routing: the write stays on the
  // indexed file and git is not asked.
  if (path_key(*w) == path_key(*r)) return WriteRoute{a, a, false};
  const auto rel = relative_below(a, *r);
  if (!rel) {
    return Error(fmt::format("PathOutsideIndexedRoot: indexed path `{}` is not under the indexed root `{}`", a.string(),
                             r->string()));
  }
  const auto k = canonical(*w, e);
  if (!k) return filesystem_error(std::strerror(e));
  const std::string root_key = path_key(*r);
  // Both the root and the directory must match. A miss lists again, so a worktree added since the
  // last listing is found.
  const bool hit = g_cache.root_key == root_key && g_cache.worktrees.contains(path_key(*k));
  if (!hit) {
    auto listed = list_worktrees(*r);
    if (!listed) return listed.error();
    // Cleared only after the listing succeeded, so a failed run leaves the earlier entries usable.
    g_cache.worktrees.clear();
    for (const auto& p : *listed) g_cache.worktrees[path_key(p)] = p;
    g_cache.root_key = root_key;
    // Only worktree roots are keys, so a folder inside a worktree is refused here.
    if (!g_cache.worktrees.contains(path_key(*k))) return not_recognized(w->string(), *r);
  }
  // With root /repo and worktree /wt, /repo/src/a.cpp becomes /wt/src/a.cpp.
  const fs::path t = *w / *rel;
  struct stat st;
  // stat follows links, so a dangling link counts as missing here and does not reach the link
  // check.
  if (::stat(t.c_str(), &st) != 0) {
    return Error(fmt::format("TargetFileMissing: target file `{}` does not exist{}{}", t.string(), kDash, kMissingHint));
  }
  // A linked folder or file inside the worktree must not carry the write
  // out of it.
  const auto outside = [&] {
    return filesystem_error(
        fmt::format("target `{}` resolves outside the worktree `{}`", t.string(), w->string()));
  };
  struct stat lst;
  // stat has just followed a link at the last component, so lstat is needed to see the link
  // itself. It is refused even if it points inside the worktree.
  if (::lstat(t.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode)) return outside();
  // Resolving the parent exposes a linked folder at any level between the worktree and the file.
  const auto parent = canonical(t.parent_path(), e);
  if (!parent || !relative_below(*parent, *w)) return outside();
  return WriteRoute{t, a, true};
}

std::shared_ptr<const live_index::FeatureHook> make_worktree_write_hook() {
  return std::make_shared<const WorktreeWriteHook>();
}

void register_worktree_write_hook_once() {
  static std::once_flag once;
  std::call_once(once, [] { live_index::register_feature_hook(make_worktree_write_hook()); });
}

void set_worktree_list_timeout_for_testing(std::chrono::milliseconds timeout) {
  g_list_timeout_ms.store(timeout.count());
}

// The next route that needs the list runs git again.
void clear_worktree_cache_for_testing() {
  std::lock_guard lock(g_route_mu);
  g_cache = Cache{};
}

}  // namespace tessarin::worktree
