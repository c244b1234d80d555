#include "watcher/watch_ahead.h"

#include <chrono>

#include "discovery/discover.h"
#include "discovery/walker.h"
#include "observability/log.h"

namespace tessarin::watcher {

namespace fs = std::filesystem;

WatchAhead::WatchAhead(fs::path root, std::shared_ptr<WatcherStatus> status)
    : root_(std::move(root)), status_(std::move(status)) {}

WatchAhead::~WatchAhead() {
  if (!session_) return;
  // Its probe would read as a change for good once the session stops.
  if (auto status = status_.lock(); status && status->activity() == session_->activity()) status->set_activity(nullptr);
}

bool WatchAhead::start() {
  std::lock_guard one(start_mu_);
  {
    std::lock_guard lock(mu_);
    if (session_) return true;
    if (taken_) return false;
  }
  auto status = status_.lock();
  if (!status) return false;
  std::uint64_t debounce_ms = 0;
  {
    std::lock_guard lock(status->mu);
    debounce_ms = status->fields.debounce_ms;
  }
  InotifyOptions options;
  // The rules the index reads from the same files (the supervisor takes
  // them from the built index, which is not there yet).
  if (discovery::walk_reads_gitignore(root_)) {
    if (auto matcher = discovery::build_gitignore_matcher(root_))
      options.ignore = std::make_shared<const discovery::GitignoreMatcher>(std::move(*matcher));
    options.follow_ignore_files = true;
  }
  const auto placing = std::chrono::steady_clock::now();
  StartResult started = start_watcher(root_, debounce_ms, std::move(options));
  auto* session = std::get_if<WatcherSession>(&started);
  if (session == nullptr) return false;
  log::debug("tessarin::watcher", "watches placed ahead",
             {{"ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - placing).count()}});
  std::lock_guard lock(mu_);
  if (taken_) return false;  // the supervisor started its own meanwhile
  session_.emplace(std::move(*session));
  status->set_activity(session_->activity());
  return true;
}

std::optional<WatcherSession> WatchAhead::take(const fs::path& root) {
  // A start under way is waited for: on a tree of many folders the
  // supervisor's own would place every watch a second time.
  std::lock_guard one(start_mu_);
  std::lock_guard lock(mu_);
  taken_ = true;
  if (!session_) return std::nullopt;
  std::optional<WatcherSession> out(std::move(*session_));
  session_.reset();
  if (root == root_) return out;
  if (auto status = status_.lock(); status && status->activity() == out->activity()) status->set_activity(nullptr);
  return std::nullopt;
}

}  // namespace tessarin::watcher
