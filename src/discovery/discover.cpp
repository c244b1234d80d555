#include "discovery/discover.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>
#include <numeric>
#include <system_error>

#include <fmt/format.h>

#include "common/release_storage.h"
#include "common/text.h"
#include "observability/log.h"
#include "platform/pattern_file_limit.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace tessarin::discovery {
namespace {

constexpr const char* kTarget = "tessarin::discovery";

bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The bytes of `s` that are not valid UTF-8 as "\xNN", so that names which
// decode alike stay apart in messages.
std::string escape_invalid_utf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::size_t ok = text::valid_utf8_prefix(s);
    out.append(s.substr(0, ok));
    s.remove_prefix(ok);
    if (s.empty()) break;
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s.front()));
    s.remove_prefix(1);
  }
  return out;
}

}  // namespace

bool RelativePaths::claim(const std::string& relative_path, const fs::path& absolute_path) {
  if (taken_.insert(relative_path).second) return true;
  log::warn(kTarget, fmt::format("skipped {}: its relative path {} is another file's too once decoded",
                                 escape_invalid_utf8(absolute_path.string()), relative_path));
  return false;
}

std::optional<std::uint64_t> env_limit(const char* name) {
  auto v = platform::get_env(name);
  if (!v) return std::nullopt;
  auto n = text::parse_u64(text::trim(*v));
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::optional<std::string> cargo_target_dir_name(const fs::path& root) {
  const char* raw = std::getenv("CARGO_TARGET_DIR");
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  fs::path p(raw);
  if (!p.is_absolute()) p = root / p;
  p = platform::canonical_or_same(p);
  if (!same_components(p.parent_path(), root)) return std::nullopt;
  std::string name = p.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

bool is_cargo_target_path(std::string_view rel, const std::optional<std::string>& name) {
  auto slash = rel.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view first = rel.substr(0, slash);
  if (first == "target") return true;
  if (first.size() > 7 && first.substr(0, 7) == "target-") {
    bool ok = true;
    for (char c : first.substr(7))
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_') && static_cast<unsigned char>(c) < 0x80;
    if (ok) return true;
  }
  return name && first == *name;
}

std::optional<std::string> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::optional<std::string> relative_below_root(const std::string& abs, const std::string& root) {
  if (abs.size() <= root.size() || abs.compare(0, root.size(), root) != 0 || (root != "/" && abs[root.size()] != '/'))
    return std::nullopt;
  std::string rel = text::decode_utf8_lossy(abs.substr(root == "/" ? 1 : root.size() + 1));
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

std::string limit_message(std::uint64_t files, std::uint64_t bytes, std::uint64_t max_files, std::uint64_t max_bytes) {
  return fmt::format(
      "tree too large to index ({} files / {} bytes exceeds limit of {} files / {} bytes); set {} or {} to override",
      files, bytes, max_files, max_bytes, "TESSARIN_MAX_INDEX_FILES", "TESSARIN_MAX_INDEX_BYTES");
}

namespace {

// `files` in the order of `keys`, one a file, equal keys in their order.
void sort_by_keys(std::vector<DiscoveredFile>& files, const std::vector<std::string>& keys) {
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<DiscoveredFile> sorted;
  sorted.reserve(files.size());
  for (auto i : order) sorted.push_back(std::move(files[i]));
  files = std::move(sorted);
}

// Whether the walk reaches `a` before `b`: depth first with each folder's
// names in byte order is the order of their names compared one by one.
bool walked_before(std::string_view a, std::string_view b) {
  for (;;) {
    const std::size_t ea = std::min(a.find('/'), a.size());
    const std::size_t eb = std::min(b.find('/'), b.size());
    if (const int c = a.substr(0, ea).compare(b.substr(0, eb)); c != 0) return c < 0;
    if (ea == a.size() || eb == b.size()) return ea == a.size() && eb != b.size();
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

}  // namespace

void sort_by_lowercase_path(std::vector<DiscoveredFile>& files) {
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const auto& f : files) keys.push_back(text::to_lower(f.relative_path));
  sort_by_keys(files, keys);
}

WalkedFileResolver::Resolved WalkedFileResolver::resolve(const fs::path& walked) {
  struct stat st;
  if (::lstat(walked.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    fs::path folder = walked.parent_path();
    if (folder != folder_) {
      canonical_folder_ = platform::canonical_or_same(folder);
      folder_ = std::move(folder);
    }
    return {canonical_folder_ / walked.filename(), static_cast<std::uint64_t>(st.st_size)};
  }
  // A link, or nothing there now: realpath decides, as for any other path.
  fs::path absolute = platform::canonical_or_same(walked);
  const std::uint64_t size = ::stat(absolute.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return {std::move(absolute), size};
}

Result<std::vector<DiscoveredFile>> discover_files(const fs::path& root_in, const WalkOptions& options,
                                                   std::vector<PathClash>* clashes, DiscoverSizes sizes) {
  fs::path root = platform::canonical_or_same(root_in);
  std::uint64_t max_files = env_limit("TESSARIN_MAX_INDEX_FILES").value_or(kDefaultMaxIndexFiles);
  std::uint64_t max_bytes = env_limit("TESSARIN_MAX_INDEX_BYTES").value_or(kDefaultMaxIndexBytes);
  auto target_name = cargo_target_dir_name(root);
  const std::string root_text = root.string();
  const std::size_t below = root_text == "/" ? 1 : root_text.size() + 1;
  // The walk joins names to the canonical root and never enters a link, and
  // a file entry is no link: its walked path is already canonical, so no
  // look-up on the disk is made for it (the root "/" would join as "//").
  const bool walked_is_canonical = root_text != "/" && root.is_absolute() && root == root.lexically_normal();

  // Each folder's files are described on the worker that read the folder,
  // as it is read; the walk's order is needed only to settle which of two
  // files whose relative paths decode alike is listed, and for ties in the
  // final order. Distinct names that are their own relative paths never
  // clash, so the order is rebuilt only when some file's is not.
  struct Found {
    std::string absolute;
    std::string relative;
    std::string sort_key;  // the relative path lower-cased
    std::string walked;    // when it is not the absolute path
    PathTags tags;
    parsing::LanguageId language;
    std::uint64_t size = 0;
    bool may_clash = false;
  };
  // Each folder's files are kept as its group, moved in whole under the lock:
  // moving them one by one into one list (and that list's regrowth) held
  // the other walking threads waiting.
  std::mutex mu;
  std::vector<std::vector<Found>> groups;  // under mu
  std::uint64_t own = 0;                   // under mu: files whose relative path is their own name
  bool over_limit = false;                 // under mu: that many distinct paths are more than the limit
  walk_files_grouped(root, options, [&](std::span<const std::string_view> files) {
    WalkedFileResolver resolver;
    std::vector<Found> mine;
    for (const std::string_view walked : files) {
      // The walked path never ends in "/": its file name is what follows the last one.
      auto ext = file_extension(walked.substr(walked.rfind('/') + 1));
      if (!ext || !text::is_valid_utf8(*ext)) continue;
      auto language = parsing::language_from_extension(*ext);
      if (!language) continue;
      std::string absolute =
          walked_is_canonical ? std::string(walked) : resolver.resolve(fs::path(walked)).absolute.native();
      auto relative = relative_below_root(absolute, root_text);
      if (!relative || is_cargo_target_path(*relative, target_name)) continue;
      Found f;
      f.may_clash = !walked_is_canonical || std::string_view(absolute).substr(below) != *relative;
      if (!walked_is_canonical) f.walked = std::string(walked);
      f.tags = discovery::classify_path_tags(*relative);
      f.sort_key = text::to_lower(*relative);
      f.relative = std::move(*relative);
      f.absolute = std::move(absolute);
      f.language = *language;
      if (sizes == DiscoverSizes::yes) {
        // Here the stats run beside the walk of other folders; after it,
        // they were a step of their own that few threads could fill.
        struct stat st;
        if (::stat(f.absolute.c_str(), &st) == 0) f.size = static_cast<std::uint64_t>(st.st_size);
      }
      mine.push_back(std::move(f));
    }
    if (mine.empty()) return;
    const auto mine_own = static_cast<std::uint64_t>(
        std::count_if(mine.begin(), mine.end(), [](const Found& f) { return !f.may_clash; }));
    std::lock_guard lock(mu);
    if (over_limit) return;
    own += mine_own;
    if (own > max_files) {
      over_limit = true;  // the rest is not kept: the answer is the limit's error
      groups.clear();
      return;
    }
    groups.push_back(std::move(mine));
  });
  const auto limit = [&] { return Error(limit_message(max_files + 1, 0, max_files, max_bytes)); };
  if (over_limit) return limit();
  std::vector<Found> found;
  {
    std::size_t total = 0;
    for (const auto& g : groups) total += g.size();
    found.reserve(total);
    for (auto& g : groups) std::move(g.begin(), g.end(), std::back_inserter(found));
    common::release_storage(groups);
  }

  const auto walk_text_of = [&](std::size_t i) -> std::string_view {
    return found[i].walked.empty() ? std::string_view(found[i].absolute) : std::string_view(found[i].walked);
  };
  const auto in_walk_order = [&](std::size_t a, std::size_t b) { return walked_before(walk_text_of(a), walk_text_of(b)); };
  std::vector<std::size_t> order(found.size());
  std::iota(order.begin(), order.end(), 0);
  if (std::any_of(found.begin(), found.end(), [](const Found& f) { return f.may_clash; })) {
    // The first file in the walk's order keeps a relative path.
    std::sort(order.begin(), order.end(), in_walk_order);
    RelativePaths taken;
    std::vector<std::size_t> kept;
    kept.reserve(order.size());
    for (const std::size_t i : order) {
      if (!taken.claim(found[i].relative, found[i].absolute)) {
        if (clashes) clashes->push_back({found[i].relative, found[i].absolute});
        continue;
      }
      if (kept.size() >= max_files) return limit();
      kept.push_back(i);
    }
    order = std::move(kept);
  } else if (found.size() > max_files) {
    return limit();
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (const int c = found[a].sort_key.compare(found[b].sort_key); c != 0) return c < 0;
    return in_walk_order(a, b);
  });
  std::vector<DiscoveredFile> out;
  out.reserve(order.size());
  for (const std::size_t i : order) {
    Found& f = found[i];
    DiscoveredFile d{std::move(f.relative), std::move(f.absolute), f.tags, f.language, f.size};
    d.path_tags.class_code = 0;
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

std::string without_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

DiscoveryFilter::DiscoveryFilter(const fs::path& root)
    : root_(platform::canonical_or_same(root)),
      root_text_(without_trailing_slash(root_.string())),
      given_text_(without_trailing_slash(fs::absolute(root).lexically_normal().string())),
      target_name_(cargo_target_dir_name(root_)),
      rules_(root_) {}

std::optional<fs::path> DiscoveryFilter::below_root(const fs::path& abs_in) const {
  const std::string abs = abs_in.lexically_normal().string();
  for (const std::string* base : {&root_text_, &given_text_}) {
    const std::string prefix = *base == "/" ? "/" : *base + "/";
    if (abs.size() > prefix.size() && abs.compare(0, prefix.size(), prefix) == 0)
      return fs::path(root_text_ == "/" ? "/" : root_text_ + "/") / abs.substr(prefix.size());
  }
  return std::nullopt;
}

bool DiscoveryFilter::lists(const fs::path& abs_in) const {
  const std::optional<fs::path> abs = below_root(abs_in);
  if (!abs) return false;
  auto ext = file_extension(abs->filename().string());
  if (!ext || !text::is_valid_utf8(*ext) || !parsing::language_from_extension(*ext)) return false;
  auto relative = relative_below_root(abs->string(), root_text_);
  if (!relative || is_cargo_target_path(*relative, target_name_)) return false;
  return rules_.reached_as(*abs) == WalkEntry::Type::file;
}

std::optional<GitignoreMatcher> build_gitignore_matcher(const fs::path& root) {
  struct stat st;
  if (::stat((root / ".gitignore").c_str(), &st) != 0) return std::nullopt;
  std::string base_root = root.string();
  if (base_root.rfind("./", 0) == 0) base_root.erase(0, 2);
  GitignoreMatcher matcher{fs::path(base_root)};
  struct Item {
    fs::path dir;
    std::string rel;
    int depth;
  };
  std::deque<Item> queue{{root, "", 0}};
  while (!queue.empty()) {
    Item item = std::move(queue.front());
    queue.pop_front();
    fs::path gi = item.dir / ".gitignore";
    struct stat gst;
    if (::lstat(gi.c_str(), &gst) == 0 && S_ISREG(gst.st_mode) &&
        static_cast<std::uint64_t>(gst.st_size) <= platform::kMostPatternFileBytes) {
      if (auto r = matcher.add_file(gi, item.rel); !r)
        log::debug(kTarget, fmt::format("failed to load {}: {}", gi.string(), r.error().message()));
    }
    if (item.depth >= 6) continue;
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(item.dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      if (it->is_symlink(sec) || !it->is_directory(sec)) continue;
      std::string name = it->path().filename().string();
      if (name.front() == '.' && name != ".github") continue;
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
      queue.push_back({item.dir / n, item.rel.empty() ? n : item.rel + "/" + n, item.depth + 1});
  }
  if (matcher.empty()) return std::nullopt;
  return matcher;
}

std::string relative_slash_path(const fs::path& path, const fs::path& root) {
  fs::path rest = path;
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (r == root.end()) {
    rest.clear();
    for (; p != path.end(); ++p) rest /= *p;
  }
  std::string out;
  for (const auto& part : rest) {
    std::string s = part.string();
    if (s.empty()) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += text::decode_utf8_lossy(s);
  }
  return out;
}

}  // namespace tessarin::discovery
