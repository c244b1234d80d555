// The process's one logging pipeline: filter from SPDLOG_LEVEL, a fixed line
// format, one write per line on standard error, never coloured.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "observability/log.h"

namespace tessarin::observability {

inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";

// Directive-based event filter: "level" or "target=level", comma separated.
// The most specific (longest) matching target wins; a target matches its own
// module path and every path below it ("a::b" matches "a::b::c", not "a::bc").
class Filter {
 public:
  struct Directive {
    std::optional<std::string> target;
    int level;  // 0 trace .. 4 error, 5 off
  };

  // Set-up rule: unset or unparsable → "info"; set but empty → no directives.
  static Filter from_env_value(const std::optional<std::string>& value);
  // Parses a non-empty value; nullopt when any piece does not parse.
  static std::optional<Filter> parse(std::string_view value);

  bool enabled(log::Level level, std::string_view target) const;
  // The most verbose level any directive lets through (5 when none does).
  int most_verbose() const;

 private:
  std::vector<Directive> directives_;
};

// Installs the pipeline and logs "tessarin tracing initialized".
// A second call fails and leaves the first pipeline in force.
Result<void> init_observability();

// Formats one line as the pipeline writes it (exposed for tests).
std::string format_line(log::Level level, std::string_view target, std::string_view message,
                        const std::vector<log::Field>& fields, std::string_view span_context, long long unix_micros,
                        std::string_view thread_id);

}  // namespace tessarin::observability
