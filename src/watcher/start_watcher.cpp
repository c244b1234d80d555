/*
 * Builds the watch pipeline from its receiving end: the channel, the debouncer that writes to it,
 * then the inotify watcher that feeds the debouncer. The last two go into the session's opaque
 * owner, and a failure on the way comes back as a WatchError.
 */
#include "watcher/start_watcher.h"

#include <system_error>

namespace tessarin::watcher {
namespace {

struct InotifySession {
  std::shared_ptr<Debouncer> debouncer;
  std::unique_ptr<InotifyWatcher> os;
  ~InotifySession() {
    os.reset();  // first: it feeds the debouncer
    debouncer.reset();
  }
};

}  // namespace

WatcherSession::~WatcherSession() {
  if (channel_) channel_->close_receiver();
  owner_.reset();
}

StartResult start_watcher(const std::filesystem::path& root, std::uint64_t debounce_ms, InotifyOptions options) {
  std::shared_ptr<EventChannel> channel;
  auto session = std::make_shared<InotifySession>();
  try {
    channel = std::make_shared<EventChannel>();
    session->debouncer = std::make_shared<Debouncer>(std::chrono::milliseconds(debounce_ms), channel);
  } catch (const std::system_error& e) {
    return io_error(e.code().value());
  }
  auto started = InotifyWatcher::start(root, session->debouncer, std::move(options));
  if (auto* error = std::get_if<WatchError>(&started)) return std::move(*error);
  session->os = std::move(std::get<0>(started));
  WatcherSession out(session, std::move(channel));
  out.set_activity(session->os->activity());
  // Held weakly, so the session's owner_ stays the one strong reference and resetting it ends the
  // watcher there and then.
  out.set_unwatched_source([weak = std::weak_ptr<InotifySession>(session)] {
    auto s = weak.lock();
    return s && s->os ? s->os->unwatched_folders() : std::vector<std::filesystem::path>{};
  });
  return out;
}

}  // namespace tessarin::watcher
