#include "watcher/tree_activity.h"

#include <poll.h>

#include "discovery/discover.h"

namespace fs = std::filesystem;

namespace tessarin::watcher {

bool watcher_skips_folder(const fs::path& root, const discovery::GitignoreMatcher* ignore, const fs::path& abs) {
  const std::string name = abs.filename().string();
  if (!name.empty() && name.front() == '.') return true;
  if (ignore == nullptr) return false;
  const std::string rel = discovery::relative_slash_path(abs, root);
  return ignore->matched_path_or_any_parents(rel, true) == discovery::IgnoreMatch::ignore;
}

bool TreeActivity::quiet_since(std::uint64_t mark) const {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || gaps_.load()) return false;
  pollfd p{fd_, POLLIN, 0};
  // Readable: events wait unread. An error is no answer either.
  if (::poll(&p, 1, 0) != 0) return false;
  // Read after the poll: a thread that emptied the queue is busy until its
  // count has moved.
  if (busy_.load()) return false;
  return reads_.load() == mark;
}

bool TreeActivity::covers_folder(const fs::path& abs) const {
  const fs::path rel = abs.lexically_normal().lexically_relative(root_.lexically_normal());
  if (rel.empty()) return false;  // on another root
  if (rel == ".") return true;
  if (*rel.begin() == "..") return false;
  return !watcher_skips_folder(root_, ignore_.get(), abs);
}

void TreeActivity::attach(int inotify_fd) {
  std::lock_guard lock(mu_);
  fd_ = inotify_fd;
}

void TreeActivity::detach() {
  std::lock_guard lock(mu_);
  fd_ = -1;
  reads_.fetch_add(1);
}

}  // namespace tessarin::watcher
