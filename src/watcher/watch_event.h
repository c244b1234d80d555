// What the debounced watcher delivers: merged events per path and watcher
// errors, in batches that hold one or the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace tessarin::watcher {

enum class WatchEventKind : std::uint8_t { Any, Access, Create, Modify, Remove, Other };

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Any;
  std::vector<std::filesystem::path> paths;
  std::chrono::steady_clock::time_point time = std::chrono::steady_clock::now();
};

enum class WatchErrorKind : std::uint8_t { Generic, Io, PathNotFound, WatchNotFound, InvalidConfig, MaxFilesWatch };

struct WatchError {
  WatchErrorKind kind = WatchErrorKind::Generic;
  std::string message;    // Generic: the text; InvalidConfig: the rejected configuration
  std::error_code io;     // Io
  std::vector<std::filesystem::path> paths;

  // Generic, Io and MaxFilesWatch mean events may have been lost.
  bool may_lose_events() const;
};

WatchError generic_error(std::string message, std::vector<std::filesystem::path> paths = {});
WatchError io_error(int errno_value, std::vector<std::filesystem::path> paths = {});

// The readable text: the kind's text, then " about " and the paths.
std::string watch_error_text(const WatchError& error);

struct WatcherEventBatch {
  std::variant<std::vector<WatchEvent>, std::vector<WatchError>> content;

  bool is_events() const { return content.index() == 0; }
  std::vector<WatchEvent>& events() { return std::get<0>(content); }
  std::vector<WatchError>& errors() { return std::get<1>(content); }
};

}  // namespace tessarin::watcher
