/*
 * Carries log events from the program, SQLite and libgit2 to standard error through one
 * process-wide pipeline of a filter and an spdlog logger. An event that passes the filter is
 * turned into a payload on the calling thread, with thread id, open spans, target, message and
 * fields; the sink then has the formatter put time and level in front and writes the line.
 * init_observability publishes the pipeline through an atomic pointer before it hooks up the two
 * libraries, so their callbacks find it in place. Until then events are dropped.
 */
#include "observability/observability.h"

#include <sqlite3.h>
#include <git2.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "platform/platform.h"

namespace tessarin::observability {
namespace {

// Indexed by level number and padded to five characters, so what follows the level lines up.
constexpr std::string_view kLevelWords[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};

// The numbers are thresholds on the scale of log::Level. "off" is 5, one above error, so no event
// reaches it.
std::optional<int> parse_level(std::string_view w) {
  std::string s(w);
  // std::tolower is undefined for negative values, hence the detour through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "trace") return 0;
  if (s == "debug") return 1;
  if (s == "info") return 2;
  if (s == "warn" || s == "warning") return 3;
  if (s == "error") return 4;
  if (s == "off") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.' || u >= 0x80)) return false;
  }
  return true;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
  if (target.size() == directive.size()) return true;
  // The character after the prefix must begin a "::", or "a::b" would also match "a::bc".
  return target.compare(directive.size(), 2, "::") == 0;
}

// Thread-local span stack, rendered as "a{x=1}:b:" before the target.
thread_local std::vector<std::string> tls_spans;

std::string span_context() {
  std::string out;
  for (const auto& s : tls_spans) {
    out += s;
    out += ':';
  }
  return out;
}

std::string thread_id_text() {
  // Each thread takes its number the first time it logs, so the ids follow the order of first use
  // and are not the system's thread ids.
  thread_local std::string id = [] {
    static std::atomic<unsigned> next{1};
    return fmt::format("ThreadId({:02})", next.fetch_add(1));
  }();
  return id;
}

// The sink: the whole line in one write(2); a failed write drops the line.
class StderrLineSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink calls this with its mutex held, so lines from different threads do not mix even when
  // a write is cut short and the loop has to send the rest.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        // A signal that interrupts the write is no failure, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Nothing is held back between calls, so there is nothing to flush.
  void flush_() override {}
};

// The payload already holds span context, target, message and fields; the
// formatter adds the timestamp, level and thread id in front.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    // The line ends its time in "Z", so the fields must be UTC; gmtime_r also avoids the shared
    // buffer of gmtime.
    gmtime_r(&secs, &tm);
    int lvl = static_cast<int>(msg.level);
    // spdlog has levels above error; clamping keeps the index inside the table and prints them as
    // ERROR.
    std::string_view word = kLevelWords[lvl < 0 ? 0 : (lvl > 4 ? 4 : lvl)];
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000, word);
    // The thread id arrives as the first word of the payload, put there by emit and format_line.
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Once published, a pipeline is neither changed nor freed, so threads may use the raw pointer
// without a lock.
struct Pipeline {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

std::atomic<Pipeline*> g_pipeline{nullptr};
std::atomic<bool> g_deps_routed{false};

// The span context already ends in a colon, so a blank is enough to part it from the target:
// "a{x=1}:b: target: message k=v". Field values are written as they are, without quotes.
void render_payload(std::string& out, std::string_view span_ctx, std::string_view target, std::string_view message,
                    const std::vector<log::Field>& fields) {
  out += span_ctx;
  if (!span_ctx.empty()) out += ' ';
  out += target;
  out += ": ";
  out += message;
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
}

void emit(log::Level level, std::string_view target, std::string_view message, const std::vector<log::Field>& fields) {
  Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  // Repeats the filter test because the vector overload of log::event comes here without one.
  if (p == nullptr || !p->filter.enabled(level, target)) return;
  std::string payload = thread_id_text();
  payload += ' ';
  render_payload(payload, span_context(), target, message, fields);
  // The cast relies on log::Level using the same numbers as spdlog, trace 0 to error 4. The
  // payload is passed as a plain string, not a format, so braces from spans or messages stay
  // literal.
  p->logger->log(static_cast<spdlog::level::level_enum>(static_cast<int>(level)), spdlog::string_view_t(payload));
}

// SQLite calls this from inside its own work, so nothing reached from here may call back into
// SQLite.
void sqlite_log_callback(void*, int code, const char* msg) {
  log::warn("tessarin::sqlite", msg ? msg : "", {{"code", code}});
}

void git_trace_callback(git_trace_level_t level, const char* msg) {
  log::Level l = log::Level::trace;
  switch (level) {
    case GIT_TRACE_FATAL:
    // log::Level has nothing above error, so fatal records share it.
    case GIT_TRACE_ERROR: l = log::Level::error; break;
    case GIT_TRACE_WARN: l = log::Level::warn; break;
    case GIT_TRACE_INFO: l = log::Level::info; break;
    case GIT_TRACE_DEBUG: l = log::Level::debug; break;
    default: l = log::Level::trace; break;
  }
  log::event(l, "tessarin::git2", msg ? msg : "");
}

// Turns a filter threshold into the libgit2 level that lets the same records through. 5, meaning
// nothing passes, becomes NONE.
git_trace_level_t git_level_for(int most_verbose) {
  switch (most_verbose) {
    case 0: return GIT_TRACE_TRACE;
    case 1: return GIT_TRACE_DEBUG;
    case 2: return GIT_TRACE_INFO;
    case 3: return GIT_TRACE_WARN;
    case 4: return GIT_TRACE_ERROR;
    default: return GIT_TRACE_NONE;
  }
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view value) {
  Filter f;
  std::size_t start = 0;
  // The "<=" goes with the size() + 1 set below for the last piece: "info" moves start from 0 to
  // 5, past its size of 4, and the loop ends.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    // Surrounding blanks are not part of a directive.
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    // Empty pieces are skipped, so a trailing or doubled comma does no harm.
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // Level words are tried before targets, so a bare "debug" sets the default level and does
      // not name a target.
      if (auto lvl = parse_level(piece)) {
        f.directives_.push_back({std::nullopt, *lvl});
      } else if (valid_target(piece)) {
        f.directives_.push_back({std::string(piece), 0});  // a bare target enables everything for it
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = piece.substr(0, eq);
    auto lvl = parse_level(piece.substr(eq + 1));
    // One bad piece rejects the whole value. Blanks around "=" are not trimmed, so "a = info"
    // fails as well.
    if (!lvl || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), *lvl});
  }
  return f;
}

Filter Filter::from_env_value(const std::optional<std::string>& value) {
  if (!value) return *parse("info");
  // With no directives, enabled falls back to letting errors through, so an empty value is not the
  // same as "off".
  if (value->empty()) return Filter{};
  if (auto f = parse(*value)) return *f;
  return *parse("info");
}

bool Filter::enabled(log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.target) {
      if (!target_matches(*d.target, target)) continue;
      // "<=" lets the later of two equally long targets win. With "info,a::b=debug,a=error", an
      // event for a::b::c keeps a::b, since a is shorter, and passes from debug up.
      if (best == nullptr || !best->target || best->target->size() <= d.target->size()) best = &d;
    } else if (best == nullptr || !best->target) {
      best = &d;
    }
  }
  // With no directive for the target, only errors pass.
  int threshold = best ? best->level : 4;
  return static_cast<int>(level) >= threshold && threshold < 5;
}

int Filter::most_verbose() const {
  if (directives_.empty()) return 4;
  int m = 5;
  bool has_default = false;
  for (const auto& d : directives_) {
    // Lower numbers are more verbose, so the minimum over the directives is wanted.
    m = std::min(m, d.level);
    if (!d.target) has_default = true;
  }
  // Targets that no directive names still pass errors, so "a=off" alone gives 4, while "off" gives
  // 5.
  if (!has_default) m = std::min(m, 4);
  return m;
}

std::string format_line(log::Level level, std::string_view target, std::string_view message,
                        const std::vector<log::Field>& fields, std::string_view span_ctx, long long unix_micros,
                        std::string_view thread_id) {
  spdlog::details::log_msg msg;
  msg.level = static_cast<spdlog::level::level_enum>(static_cast<int>(level));
  msg.time = spdlog::log_clock::time_point(std::chrono::duration_cast<spdlog::log_clock::duration>(
      std::chrono::microseconds(unix_micros)));
  std::string payload(thread_id);
  payload += ' ';
  render_payload(payload, span_ctx, target, message, fields);
  // The message holds a view, so payload must stay alive and unchanged until format has run.
  msg.payload = spdlog::string_view_t(payload);
  spdlog::memory_buf_t buf;
  // Using the pipeline's own formatter keeps both outputs alike. Level info, target t, message m,
  // time 0 and thread id "ThreadId(01)" give "1970-01-01T00:00:00.000000Z  INFO ThreadId(01) t: m"
  // and a line break.
  LineFormatter().format(msg, buf);
  return std::string(buf.data(), buf.size());
}

Result<void> init_observability() {
  Filter filter = Filter::from_env_value(platform::get_env(kFilterVariable));
  auto sink = std::make_shared<StderrLineSink>();
  sink->set_formatter(std::make_unique<LineFormatter>());
  auto logger = std::make_shared<spdlog::logger>("tessarin", sink);
  // spdlog loggers start at info, which would drop debug and trace events the filter has let
  // through.
  logger->set_level(spdlog::level::trace);
  auto* pipeline = new Pipeline{filter, logger};
  Pipeline* expected = nullptr;
  // Of several racing calls one wins the exchange. A loser may delete its pipeline because no
  // other thread has seen it.
  if (!g_pipeline.compare_exchange_strong(expected, pipeline, std::memory_order_acq_rel)) {
    delete pipeline;
    return Error("a global default trace dispatcher has already been set");
  }

  // sqlite3_config is refused once SQLite is initialised, so this has to run before the program
  // first uses a database.
  bool expected_route = false;
  if (!g_deps_routed.compare_exchange_strong(expected_route, true))
    return Error("attempted to set a logger after the logging system was already initialized");
  // Dependency records more verbose than the filter can pass are dropped at their source.
  sqlite3_config(SQLITE_CONFIG_LOG, sqlite_log_callback, nullptr);
  // libgit2 itself starts at its first use (reading its certificates is a
  // large share of a start); its trace settings need no started library.
  git_trace_level_t git_level = git_level_for(filter.most_verbose());
  if (git_level != GIT_TRACE_NONE) git_trace_set(git_level, git_trace_callback);

  // This line goes through the filter like other events, so it does not appear at "warn" or above.
  log::info("tessarin::observability", "tessarin tracing initialized",
            {{"pid", platform::current_pid()}, {"version", TESSARIN_VERSION}});
  return {};
}

}  // namespace tessarin::observability

namespace tessarin::log {

bool enabled(Level level, std::string_view target) {
  auto* p = observability::g_pipeline.load(std::memory_order_acquire);
  return p != nullptr && p->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // Tested here first so that the fields are copied into a vector just for events that will be
  // written.
  if (!enabled(level, target)) return;
  observability::emit(level, target, message, std::vector<Field>(fields));
}

void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  observability::emit(level, target, message, fields);
}

// The text is built once, when the span opens, so later changes to the values do not show: name
// "load" with a=1 and b=2 becomes "load{a=1 b=2}".
Span::Span(std::string name, std::initializer_list<Field> fields) {
  if (fields.size() > 0) {
    name += '{';
    bool first = true;
    for (const auto& f : fields) {
      if (!first) name += ' ';
      first = false;
      name += f.name;
      name += '=';
      name += f.value;
    }
    name += '}';
  }
  observability::tls_spans.push_back(std::move(name));
}

// Removes the newest entry of the current thread, not its own by name, so spans must close in
// reverse order of opening and on the thread that opened them. Guards held as local variables do
// this by themselves.
Span::~Span() { observability::tls_spans.pop_back(); }

}  // namespace tessarin::log
