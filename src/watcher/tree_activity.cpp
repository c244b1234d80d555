/*
 * Tells a caller whether a watched tree changed since a mark, and which paths did. The watcher
 * attaches its inotify descriptor, brackets each read with begin_read and end_read, and notes
 * paths in between; callers probe under mu_ for gaps, unread events, a read under way and then the
 * count. detach takes ended_mu_ while holding mu_, so a waiter must not hold ended_mu_ while it
 * probes.
 */
#include "watcher/tree_activity.h"

#include <poll.h>

#include <algorithm>

#include "discovery/discover.h"

namespace fs = std::filesystem;

namespace tessarin::watcher {

bool watcher_skips_folder(const fs::path& root, const discovery::GitignoreMatcher* ignore, const fs::path& abs) {
  // Only the last name is tested for the dot, while the ignore rules are also matched against the
  // parent folders.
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
  // The root itself is covered even when its name starts with a dot.
  if (rel == ".") return true;
  if (*rel.begin() == "..") return false;
  return !watcher_skips_folder(root_, ignore_.load().get(), abs);
}

TreeActivity::Probe TreeActivity::probe(std::uint64_t mark, Changes& out) const {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || gaps_.load()) return Probe::never;
  pollfd p{fd_, POLLIN, 0};
  const int polled = ::poll(&p, 1, 0);
  if (polled < 0) return Probe::never;
  if (polled != 0) return (p.revents & POLLIN) != 0 ? Probe::unread : Probe::never;
  if (busy_.load()) return Probe::unread;
  const std::uint64_t now = reads_.load();
  out.mark = now;
  if (now == mark) return Probe::answered;
  if (now < mark || mark < lost_through_) return Probe::never;
  // Takes the reads after mark up to now: with mark 4 and now 6, the paths of reads 5 and 6. A
  // path noted twice is listed twice.
  for (const auto& [read, path] : journal_) {
    if (read > mark && read <= now) out.paths.push_back(path);
  }
  return Probe::answered;
}

std::optional<TreeActivity::Changes> TreeActivity::changes_since(std::uint64_t mark) const {
  Changes out;
  if (probe(mark, out) != Probe::answered) return std::nullopt;
  return out;
}

std::optional<TreeActivity::Changes> TreeActivity::changes_since_waiting(std::uint64_t mark,
                                                                         std::chrono::milliseconds at_most) const {
  // One deadline for all rounds, so repeated wake-ups do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + at_most;
  for (;;) {
    std::uint64_t ended = 0;
    {
      // Taken before the probe: a read that ends after it is not missed.
      std::lock_guard lock(ended_mu_);
      ended = ended_;
    }
    Changes out;
    const Probe answer = probe(mark, out);
    if (answer == Probe::answered) return out;
    if (answer == Probe::never) return std::nullopt;
    std::unique_lock lock(ended_mu_);
    if (!ended_cv_.wait_until(lock, deadline, [&] { return ended_ != ended; })) return std::nullopt;
  }
}

void TreeActivity::note_read_ended() {
  {
    std::lock_guard lock(ended_mu_);
    ++ended_;
  }
  ended_cv_.notify_all();
}

void TreeActivity::note_change(const fs::path& abs) {
  // Enough for a burst of saves; a larger change reads as lost, and its
  // callers look at the disk as before.
  constexpr std::size_t kJournalEntries = 8192;
  std::lock_guard lock(mu_);
  // Numbered as end_read will count it: during a read that begins at count 6, entries get 7.
  journal_.emplace_back(reads_.load() + 1, abs);
  if (journal_.size() > kJournalEntries) {
    // Once an entry of read 7 is dropped, mark 6 is refused, while mark 7 still works because it
    // needs only reads from 8 on.
    lost_through_ = std::max(lost_through_, journal_.front().first);
    journal_.pop_front();
  }
}

void TreeActivity::note_lost_changes() {
  std::lock_guard lock(mu_);
  lost_through_ = reads_.load() + 1;
  journal_.clear();
}

void TreeActivity::attach(int inotify_fd) {
  std::lock_guard lock(mu_);
  fd_ = inotify_fd;
}

void TreeActivity::detach() {
  std::lock_guard lock(mu_);
  fd_ = -1;
  reads_.fetch_add(1);
  journal_.clear();
  // Wakes the waiters, whose next probe finds no descriptor and gives up without sitting out the
  // deadline.
  note_read_ended();
}

}  // namespace tessarin::watcher
