/*
 * Decides from a file's path, size and content how far it is admitted, and derives tags from its
 * path text alone. The admission checks run in a fixed order and the first match wins: hard size
 * limit, artifact extension, lower size limit, then the leading bytes of the content. The tags are
 * computed independently on a lower-cased copy of the path, by matching whole components and
 * file-name patterns. Both accept "/" and "\" as separators.
 */
#include "discovery/admission.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/text.h"

namespace tessarin::discovery {
namespace {

// Entries are lower case and without the dot, as the lookup compares a lower-cased extension. The
// array size must match the number of entries: a larger one leaves empty strings at the end, which
// would match a name ending in a dot.
constexpr std::array<std::string_view, 44> kArtifactExtensions = {
    "safetensors", "ckpt", "pt", "onnx", "gguf", "pth",              // model weights
    "vmdk", "iso", "img", "qcow2",                                    // disk images
    "tar", "gz", "zip", "7z", "rar", "bz2", "xz", "zst",              // archives
    "db", "sqlite", "sqlite3", "mdb",                                 // databases
    "mp3", "mp4", "wav", "avi", "mov", "mkv",                         // audio and video
    "png", "jpg", "jpeg", "gif", "bmp", "ico",                        // images
    "woff", "woff2", "ttf", "eot",                                    // fonts
    "bin", "exe", "dll", "so", "dylib", "class",                      // compiled code
};

// Last non-empty component, "/" and "\" both separating; ".." names no file.
std::optional<std::string_view> file_name(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // With trailing separators gone, "src/x.zip//" is cut at index 3 and yields "x.zip". A path made
  // only of separators is empty by now and yields no name.
  const std::size_t cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// "a.tar.gz" gives "gz", ".zip" gives none because its only dot comes first, and "name." gives an
// extension that is present but empty.
std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Bytes 0x09 to 0x0D, tab to carriage return, are left out as ordinary text. NUL is not counted
// either; the caller tests for it separately.
bool is_control(unsigned char c) { return (c >= 0x01 && c <= 0x08) || (c >= 0x0E && c <= 0x1F) || c == 0x7F; }

}  // namespace

std::string_view admission_tier_label(AdmissionTier tier) {
  switch (tier) {
    case AdmissionTier::Indexed: return "Tier 1 (indexed)";
    case AdmissionTier::MetadataOnly: return "Tier 2 (metadata only)";
    case AdmissionTier::HardSkipped: return "Tier 3 (hard-skipped)";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new enumerator has no label.
  return "";
}

std::string_view admission_reason_label(AdmissionReason reason) {
  switch (reason) {
    case AdmissionReason::TooLargeHard: return ">100MB";
    case AdmissionReason::Artifact: return "artifact";
    case AdmissionReason::TooLarge: return ">1MB";
    case AdmissionReason::Binary: return "binary";
    case AdmissionReason::PathClash: return "path clash";
    case AdmissionReason::Admitted: return "";
  }
  return "";
}

FileAdmission classify_file_admission(std::string_view path, std::uint64_t size,
                                      std::optional<std::string_view> content) {
  // The limits are exclusive: a file of exactly 104857600 bytes passes here and can still end as
  // TooLarge below.
  if (size > kHardSkipBytes) return {AdmissionTier::HardSkipped, AdmissionReason::TooLargeHard};
  if (auto name = file_name(path)) {
    if (auto ext = extension_of(*name); ext && text::is_valid_utf8(*ext)) {
      const std::string lower = text::to_lower(*ext);
      // Must stay ahead of the 1 MiB check: a 2 MiB "x.zip" has to be reported as Artifact,
      // because parsed_by_rebuild lets TooLarge files through.
      if (std::find(kArtifactExtensions.begin(), kArtifactExtensions.end(), lower) != kArtifactExtensions.end()) {
        return {AdmissionTier::MetadataOnly, AdmissionReason::Artifact};
      }
    }
  }
  if (size > kMetadataOnlyBytes) return {AdmissionTier::MetadataOnly, AdmissionReason::TooLarge};
  // Without content the verdict rests on path and size alone. This return also keeps the sample
  // non-empty for the division below.
  if (!content || content->empty()) return {};
  const std::string_view sample = content->substr(0, std::min(content->size(), kAdmissionSampleBytes));
  if (sample.find('\0') != std::string_view::npos) return {AdmissionTier::MetadataOnly, AdmissionReason::Binary};
  // A character cut by the sample boundary is judged whole: validate up to
  // three bytes past the cut, and require every character that starts inside
  // the sample to be complete and well formed.
  const std::string_view widened = content->substr(0, std::min(content->size(), sample.size() + 3));
  // For a three-byte character starting at offset 8191 of a longer text, the widened view reaches
  // 8195 bytes, so the valid prefix covers at least 8194 and passes. A malformed byte at offset
  // 100 stops the prefix at 100, below 8192, and the file is binary.
  if (text::valid_utf8_prefix(widened) < sample.size()) {
    return {AdmissionTier::MetadataOnly, AdmissionReason::Binary};
  }
  std::size_t controls = 0;
  for (char c : sample) controls += is_control(static_cast<unsigned char>(c)) ? 1 : 0;
  // Strictly more than the share is needed: 3 control bytes in a sample of 10 still pass, 4 do
  // not.
  if (static_cast<double>(controls) / static_cast<double>(sample.size()) > 0.3) {
    return {AdmissionTier::MetadataOnly, AdmissionReason::Binary};
  }
  return {};
}

PathTags classify_path_tags(std::string_view path) {
  // The components, name, stem and extension below are views into this string, so it must neither
  // change after the loop nor go away before them.
  std::string norm(path);
  for (char& c : norm) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  std::vector<std::string_view> comps;
  {
    std::string_view s = norm;
    std::size_t start = 0;
    while (start <= s.size()) {
      std::size_t end = s.find('/', start);
      if (end == std::string_view::npos) end = s.size();
      // Empty pieces are dropped, so "/a//b/" yields just "a" and "b".
      if (end > start) comps.push_back(s.substr(start, end - start));
      start = end + 1;
    }
  }
  const std::string_view name = comps.empty() ? std::string_view{} : comps.back();
  // Unlike extension_of, a leading dot counts here: ".env" has the extension "env" and is
  // therefore tagged config_or_doc.
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::optional<std::string_view> ext =
      dot == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(name.substr(dot + 1));

  // Compares whole components, the file name included: "contest/a.c" does not match "test", but a
  // file named just "test" does.
  auto any_of = [&](std::initializer_list<std::string_view> names) {
    for (auto c : comps) {
      for (auto n : names) {
        if (c == n) return true;
      }
    }
    return false;
  };

  PathTags tags;
  // The stem loses only the last extension, so "foo.test.ts" is tested as "foo.test" and matches.
  tags.test = any_of({"test", "tests", "spec", "__tests__"}) ||
              (stem.size() >= 5 && (stem.starts_with("test_") || stem.ends_with("_test") || stem.ends_with(".test") ||
                                    stem.ends_with("_spec") || stem.ends_with(".spec")));
  tags.vendor = any_of({"vendor", "venv", ".venv", "pods", "node_modules", "site-packages", "third_party",
                        "third-party"});
  // The infix patterns need a dot on both sides: "api.gen.ts" matches, "api.gen" does not.
  tags.generated = any_of({"generated", "__generated__", "generated-sources"}) ||
                   name.find(".generated.") != std::string_view::npos ||
                   name.find(".gen.") != std::string_view::npos || name.ends_with(".g.dart") ||
                   name.ends_with(".pb.go") || name.ends_with(".designer.cs") || name.ends_with(".min.js");
  tags.config_or_doc =
      ext && (*ext == "md" || *ext == "yml" || *ext == "yaml" || *ext == "json" || *ext == "toml" || *ext == "env");
  tags.class_code = 0;
  return tags;
}

}  // namespace tessarin::discovery
