// Structured logging: an event has a level, a target (the module path of the
// code that logs, e.g. "tessarin::live_index::store"), a message and named
// fields in the order given. Events go through the one pipeline that
// init_observability installs; before that (and in the short commands) they
// are discarded.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tessarin::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

struct Field {
  std::string name;
  std::string value;

  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(v) {}
  template <typename T>
  Field(std::string n, const T& v) : name(std::move(n)), value(fmt::format("{}", v)) {}
};

// True when an event at `level` for `target` would be written.
bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::error, target, message, fields);
}

// A span: while the guard lives, events on this thread print it (with its
// fields) before their target. Opening and closing print nothing.
class Span {
 public:
  Span(std::string name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

}  // namespace tessarin::log
