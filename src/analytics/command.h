// `tessarin analytics status|summary|export|reset`: one pretty JSON document
// per successful run on standard output, nothing on failure. Only `reset`
// deletes, and only a file named exactly analytics.db with its three SQLite
// side files; a missing database is reported without creating anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace tessarin::analytics {

enum class AnalyticsMode : std::uint8_t { Status, Summary, Export, Reset };

struct AnalyticsRequest {
  AnalyticsMode mode = AnalyticsMode::Status;
  std::optional<std::filesystem::path> db_path;
  std::optional<std::uint64_t> limit;  // export only
};

inline constexpr std::uint64_t kDefaultExportLimit = 100;
inline constexpr std::uint64_t kMaxExportLimit = 1000;

// The document, ending in one line feed; reset deletes as it goes.
Result<std::string> analytics_command_document(const AnalyticsRequest& request);

// Writes the document to standard output in one write.
Result<void> run_analytics_command(const AnalyticsRequest& request);

}  // namespace tessarin::analytics
