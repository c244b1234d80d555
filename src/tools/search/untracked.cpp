#include "tools/search/untracked.h"

#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <system_error>

#include "common/text.h"
#include "discovery/root.h"
#include "git/libgit2.h"
#include "git/repo_read.h"
#include "live_index/version/store.h"
#include "runtime/runtime.h"
#include "tools/search/frame.h"

namespace tessarin::tools::search_tools {

namespace fs = std::filesystem;

namespace {

struct StatusListCloser {
  void operator()(git_status_list* list) const { git_status_list_free(list); }
};

bool is_symlink_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// `root` relative to the working directory ("" when they are the same),
// or none when the root lies outside it.
std::optional<std::string> root_below_workdir(const fs::path& workdir, const fs::path& root) {
  std::error_code ec;
  fs::path w = fs::weakly_canonical(workdir, ec);
  if (ec) w = workdir;
  fs::path r = fs::weakly_canonical(root, ec);
  if (ec) r = root;
  fs::path rel = r.lexically_relative(w);
  if (rel.empty()) return std::nullopt;
  std::string s = rel.generic_string();
  if (s == ".") return std::string();
  if (s == ".." || s.starts_with("../")) return std::nullopt;
  return s + "/";
}

}  // namespace

std::vector<std::string> list_untracked_files(const fs::path& root) {
  auto repo = git::open_repo_or_message(root);
  if (!repo) return {};
  const char* workdir = git_repository_workdir(repo->get());
  if (workdir == nullptr) return {};
  auto below = root_below_workdir(workdir, root);
  if (!below) return {};

  git_status_options opts;
  if (git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION) != 0) return {};
  opts.flags |= GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  opts.flags &= ~static_cast<unsigned int>(GIT_STATUS_OPT_INCLUDE_IGNORED);
  git_status_list* raw = nullptr;
  if (git_status_list_new(&raw, repo->get(), &opts) != 0) return {};
  std::unique_ptr<git_status_list, StatusListCloser> list(raw);

  std::vector<std::string> out;
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    if (e == nullptr) break;
    const unsigned int s = e->status;
    if ((s & GIT_STATUS_WT_NEW) == 0 || (s & (GIT_STATUS_INDEX_NEW | GIT_STATUS_IGNORED)) != 0) continue;
    const git_diff_delta* delta = e->head_to_index != nullptr ? e->head_to_index : e->index_to_workdir;
    if (delta == nullptr || delta->old_file.path == nullptr) continue;
    std::string path = delta->old_file.path;
    if (!text::is_valid_utf8(path)) continue;
    std::replace(path.begin(), path.end(), '\\', '/');
    // A link may point out of the project; search_text would read through it.
    if (is_symlink_at(fs::path(workdir) / path)) continue;
    if (!below->empty()) {
      if (!path.starts_with(*below)) continue;
      path.erase(0, below->size());
    }
    out.push_back(std::move(path));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> drop_indexed_paths(std::vector<std::string> paths, const live_index::LiveIndex& index) {
  std::erase_if(paths, [&index](const std::string& p) { return index.file(p) != nullptr; });
  return paths;
}

asio::awaitable<std::vector<std::string>> list_untracked_unindexed_files(const ToolContext& server,
                                                                         const live_index::LiveIndex& searched) {
  std::optional<fs::path> root = current_repo_root(server);
  if (!root) root = discovery::find_project_root();
  if (!root) co_return std::vector<std::string>{};
  std::vector<std::string> paths;
  if (server.blocking != nullptr) {
    // Named, not a temporary inside co_await (g++ 12 destroys those twice).
    std::function<std::vector<std::string>()> walk = [r = *root] { return list_untracked_files(r); };
    paths = co_await runtime::spawn_blocking(*server.blocking, std::move(walk));
  } else {
    paths = list_untracked_files(*root);
  }
  co_return drop_indexed_paths(std::move(paths), searched);
}

}  // namespace tessarin::tools::search_tools
