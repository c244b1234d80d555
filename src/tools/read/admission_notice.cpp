#include "tools/read/admission_notice.h"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "common/text.h"
#include "discovery/admission.h"
#include "edit_safety/paths.h"
#include "live_index/version/file_lookup.h"

namespace tessarin::tools::read_tools {

namespace fs = std::filesystem;

namespace {

struct NoticeFacts {
  std::string display_path;
  std::uint64_t size = 0;
  std::optional<std::string> extension;
  std::optional<parsing::LanguageId> language;
  discovery::FileAdmission admission;
};

std::optional<NoticeFacts> facts_from_disk(const fs::path& root, std::string_view requested) {
  // The same containment as every read: no "..", links resolved, whole
  // components inside the canonical root.
  Result<fs::path> resolved = edit_safety::resolve_path_in_repo(root, requested);
  if (!resolved.ok()) return std::nullopt;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::file_status st = fs::symlink_status(*resolved, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  const std::uint64_t size = fs::file_size(*resolved, ec);
  if (ec) return std::nullopt;
  const std::string candidate = resolved->string();
  discovery::FileAdmission admission = discovery::classify_file_admission(candidate, size, std::nullopt);
  if (admission.tier == discovery::AdmissionTier::Indexed) {
    std::ifstream in(*resolved, std::ios::binary);
    if (!in) return std::nullopt;
    std::string sample(discovery::kAdmissionSampleBytes, '\0');
    in.read(sample.data(), static_cast<std::streamsize>(sample.size()));
    if (in.bad()) return std::nullopt;
    sample.resize(static_cast<std::size_t>(in.gcount()));
    admission = discovery::classify_file_admission(candidate, size, sample);
  }
  if (admission.tier == discovery::AdmissionTier::Indexed) return std::nullopt;
  NoticeFacts facts;
  facts.admission = admission;
  facts.size = size;
  std::string relative = resolved->lexically_relative(canonical_root).generic_string();
  facts.display_path = !relative.empty() && relative != "." && text::is_valid_utf8(relative)
                           ? relative
                           : live_index::normalize_index_path(requested);
  std::string ext = resolved->extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (!ext.empty() && text::is_valid_utf8(ext)) {
    facts.language = parsing::language_from_extension(ext);
    facts.extension = std::move(ext);
  }
  return facts;
}

std::string notice_text(std::string_view tool_name, const NoticeFacts& f, std::string_view symbol_name) {
  const std::string size = fmt::format("{} bytes", f.size);
  const std::string_view extension = f.extension ? std::string_view(*f.extension) : "unavailable";
  const std::string_view reason = f.admission.reason == discovery::AdmissionReason::Admitted
                                      ? "unknown"
                                      : discovery::admission_reason_label(f.admission.reason);
  if (f.admission.tier == discovery::AdmissionTier::MetadataOnly) {
    const std::string_view language = f.language ? parsing::language_name(*f.language) : "unavailable";
    return fmt::format(
        "degraded result (Tier 2 metadata-only): `{}` cannot return symbol or reference data for `{}` because "
        "Tessarin admits this path as metadata-only instead of parsing it.\n\nWarning: metadata-only files are not "
        "parsed, so no symbol or reference data exists for this file.\nPath: {}\nSize: {}\nExtension: {}\nLanguage: "
        "{}\nReason: {}\nRequested symbol: `{}`\n\nNo symbol or reference data is available for this file.",
        tool_name, f.display_path, f.display_path, size, extension, language, reason, symbol_name);
  }
  return fmt::format(
      "Not available (Tier 3 hard-skipped): `{}` cannot inspect `{}` because the file was hard-skipped during "
      "admission.\n\nPath: {}\nSize: {}\nExtension: {}\nReason: {}\nRequested symbol: `{}`\n\nNo symbol or reference "
      "data is available for this file.",
      tool_name, f.display_path, f.display_path, size, extension, reason, symbol_name);
}

}  // namespace

std::optional<std::string> admission_tier_notice(const live_index::LiveIndex& index,
                                                 const std::optional<fs::path>& repository_root,
                                                 std::string_view tool_name, std::string_view requested_path,
                                                 std::string_view symbol_name) {
  const std::string wanted = live_index::normalize_index_path(requested_path);
  if (!index.files.empty() && index.file(wanted) != nullptr) return std::nullopt;
  for (const live_index::SkippedFile& s : *index.skipped_files) {
    if (live_index::normalize_index_path(s.relative_path) != wanted) continue;
    if (s.admission.tier == discovery::AdmissionTier::Indexed) return std::nullopt;
    NoticeFacts facts{s.relative_path, s.size, s.extension, std::nullopt, s.admission};
    return notice_text(tool_name, facts, symbol_name);
  }
  if (!repository_root) return std::nullopt;
  std::optional<NoticeFacts> facts = facts_from_disk(*repository_root, requested_path);
  if (!facts) return std::nullopt;
  return notice_text(tool_name, *facts, symbol_name);
}

}  // namespace tessarin::tools::read_tools
