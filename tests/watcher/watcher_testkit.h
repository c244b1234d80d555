// Helpers of the watcher tests: draining a session's channel with a
// generous deadline, and small file-system actions.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "watcher/start_watcher.h"

namespace tessarin::watcher::testkit {

struct Seen {
  // Every event's kind per path, in arrival order.
  std::map<std::string, std::vector<WatchEventKind>> kinds;
  std::vector<WatchError> errors;
  std::size_t event_batches = 0;
  bool closed = false;

  WatchEventKind last(const std::filesystem::path& p) const {
    auto it = kinds.find(p.string());
    return it == kinds.end() ? WatchEventKind::Any : it->second.back();
  }
  bool has(const std::filesystem::path& p) const { return kinds.count(p.string()) != 0; }
};

// Takes batches until `done` holds (true) or the deadline passes (false).
inline bool drain_until(EventChannel& ch, Seen& seen, const std::function<bool(const Seen&)>& done,
                        std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done(seen)) return true;
    WatcherEventBatch b;
    switch (ch.try_receive(b)) {
      case EventChannel::Poll::Batch:
        if (b.is_events()) {
          ++seen.event_batches;
          for (auto& ev : b.events())
            for (auto& p : ev.paths) seen.kinds[p.string()].push_back(ev.kind);
        } else {
          for (auto& e : b.errors()) seen.errors.push_back(e);
        }
        continue;
      case EventChannel::Poll::Closed: seen.closed = true; return done(seen);
      case EventChannel::Poll::Empty: break;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Takes whatever arrives within `quiet`.
inline void drain_for(EventChannel& ch, Seen& seen, std::chrono::milliseconds quiet) {
  drain_until(ch, seen, [](const Seen&) { return false; }, quiet);
}

// Makes one notification in `dir` (a symlink's creation is a single
// inotify event) and drains until it arrives. The reader keeps the kernel's
// order and the debouncer sends entries in first-seen order, so every
// notification caused before this call is in `seen` afterwards.
inline bool drain_through_marker(EventChannel& ch, Seen& seen, const std::filesystem::path& dir) {
  static int counter = 0;
  const std::filesystem::path marker = dir / ("marker-" + std::to_string(++counter));
  std::filesystem::create_symlink("nowhere", marker);
  const bool ok = drain_until(ch, seen, [&](const Seen& s) { return s.has(marker); });
  seen.kinds.erase(marker.string());
  return ok;
}

inline WatcherSession must_start(const std::filesystem::path& root, std::uint64_t debounce_ms = 50,
                                 InotifyOptions options = {}) {
  auto r = start_watcher(root, debounce_ms, std::move(options));
  if (auto* e = std::get_if<WatchError>(&r)) throw std::runtime_error("start_watcher: " + watch_error_text(*e));
  return std::move(std::get<WatcherSession>(r));
}

}  // namespace tessarin::watcher::testkit

#include "live_index/build/load.h"
#include "live_index/version/shared_index.h"

namespace tessarin::watcher::testkit {

inline std::shared_ptr<live_index::SharedIndex> load_or_throw(const std::filesystem::path& root) {
  auto r = live_index::load_project(root);
  if (!r.ok()) throw std::runtime_error("load_project: " + r.error().full_message());
  return std::move(r.value());
}

// Path -> content hash of every file of the current version.
inline std::map<std::string, std::string> index_contents(const live_index::SharedIndex& shared) {
  std::map<std::string, std::string> out;
  live_index::load_live_index(shared)->files.for_each(
      [&](const std::string& path, const std::shared_ptr<const live_index::IndexedFile>& f) {
        out[path] = f->content_hash;
      });
  return out;
}

// Empty when the index holds what a fresh load of `root` holds; else the
// first differences, readable.
inline std::string diff_with_fresh_load(const live_index::SharedIndex& shared, const std::filesystem::path& root) {
  const auto have = index_contents(shared);
  const auto want = index_contents(*load_or_throw(root));
  std::string out;
  int shown = 0;
  for (const auto& [p, h] : want) {
    auto it = have.find(p);
    if (it == have.end()) {
      if (shown++ < 5) out += "missing " + p + "\n";
    } else if (it->second != h) {
      if (shown++ < 5) out += "stale " + p + "\n";
    }
  }
  for (const auto& [p, h] : have) {
    if (want.count(p) == 0 && shown++ < 5) out += "extra " + p + "\n";
  }
  if (shown > 5) out += std::to_string(shown) + " differences in all\n";
  return out;
}

}  // namespace tessarin::watcher::testkit

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "observability/observability.h"

namespace tessarin::watcher::testkit {

// Sends what the process logs on standard error into a file while it lives.
class LogCapture {
 public:
  LogCapture() {
    static std::once_flag once;
    std::call_once(once, [] {
      ::setenv("SPDLOG_LEVEL", "info", 1);
      (void)observability::init_observability();
    });
    char name[] = "/tmp/tessarin-watcher-log-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~LogCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }
  std::size_t count(std::string_view needle) const {
    const std::string t = text();
    std::size_t n = 0;
    for (std::size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// Polls `cond` every 20 ms until it holds or `deadline` passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tessarin::watcher::testkit
