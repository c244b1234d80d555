// File admission (parse it, keep metadata only, or skip it) and path tags
// (generated, test, vendor, config-or-doc), both decided without I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessarin::discovery {

enum class AdmissionTier : std::uint8_t { Indexed = 0, MetadataOnly = 1, HardSkipped = 2 };

enum class AdmissionReason : std::uint8_t {
  TooLargeHard = 0,  // >100MB
  Artifact = 1,
  TooLarge = 2,  // >1MB
  Binary = 3,
  Admitted = 4,
  PathClash = 5,  // the decoded path is another file's
};

struct FileAdmission {
  AdmissionTier tier = AdmissionTier::Indexed;
  AdmissionReason reason = AdmissionReason::Admitted;
  bool operator==(const FileAdmission&) const = default;
};

inline constexpr std::uint64_t kHardSkipBytes = 104857600;  // 100 MiB
inline constexpr std::uint64_t kMetadataOnlyBytes = 1048576;  // 1 MiB
inline constexpr std::size_t kAdmissionSampleBytes = 8192;

// "Tier 1 (indexed)" etc.
std::string_view admission_tier_label(AdmissionTier tier);
// ">100MB", "artifact", ">1MB", "binary", "path clash"; empty for an admitted file.
std::string_view admission_reason_label(AdmissionReason reason);

FileAdmission classify_file_admission(std::string_view path, std::uint64_t size,
                                      std::optional<std::string_view> content);

// What the background rebuild and the single-file updates parse: what the
// project load admits and also files over 1 MiB. Files over 100 MiB,
// artifacts and binary content stay out of both, so a file a watcher event
// would drop never enters through a rebuild either.
inline bool parsed_by_rebuild(const FileAdmission& a) {
  return a.tier == AdmissionTier::Indexed || a.reason == AdmissionReason::TooLarge;
}

struct PathTags {
  bool generated = false;
  bool test = false;
  bool vendor = false;
  bool config_or_doc = false;
  std::uint8_t class_code = 0;
  bool operator==(const PathTags&) const = default;
};

PathTags classify_path_tags(std::string_view path);

}  // namespace tessarin::discovery
