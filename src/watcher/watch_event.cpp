/*
 * Builds watcher errors and turns them into readable text. The two builders fill only the detail
 * field that belongs to their kind, the message for Generic and the error code for Io, and the
 * text function switches on the kind to read that same field back.
 */
#include "watcher/watch_event.h"

namespace tessarin::watcher {

bool WatchError::may_lose_events() const {
  return kind == WatchErrorKind::Generic || kind == WatchErrorKind::Io || kind == WatchErrorKind::MaxFilesWatch;
}

WatchError generic_error(std::string message, std::vector<std::filesystem::path> paths) {
  WatchError e;
  e.kind = WatchErrorKind::Generic;
  e.message = std::move(message);
  e.paths = std::move(paths);
  return e;
}

WatchError io_error(int errno_value, std::vector<std::filesystem::path> paths) {
  WatchError e;
  e.kind = WatchErrorKind::Io;
  // The generic category reads the value as a POSIX errno, so ENOENT later prints the system's own
  // text for it.
  e.io = std::error_code(errno_value, std::generic_category());
  e.paths = std::move(paths);
  return e;
}

std::string watch_error_text(const WatchError& error) {
  std::string text;
  switch (error.kind) {
    case WatchErrorKind::Generic: text = error.message; break;
    case WatchErrorKind::Io: text = error.io.message(); break;
    case WatchErrorKind::PathNotFound: text = "No path was found."; break;
    case WatchErrorKind::WatchNotFound: text = "No watch was found."; break;
    case WatchErrorKind::InvalidConfig: text = "Invalid configuration: " + error.message; break;
    case WatchErrorKind::MaxFilesWatch: text = "OS file watch limit reached."; break;
  }
  // A MaxFilesWatch error on a and b reads "OS file watch limit reached. about a, b"; without
  // paths the kind's text stands alone.
  if (!error.paths.empty()) {
    text += " about ";
    for (std::size_t i = 0; i < error.paths.size(); ++i) {
      if (i > 0) text += ", ";
      text += error.paths[i].string();
    }
  }
  return text;
}

}  // namespace tessarin::watcher
