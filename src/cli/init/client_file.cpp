#include "cli/init/client_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/read_file_blocks.h"

namespace tessarin::cli::init {

namespace fs = std::filesystem;

namespace {

std::atomic<int> g_flush_start_failure{0};

// What each file was when init read it, so that its replacement goes in
// only over that very file: a client saving its config meanwhile (Claude
// Code rewrites ~/.claude.json as it runs) keeps its save, and the client
// is registered again from the new text. Keyed by the path as callers name
// it; several clients' files are read on side threads at once.
struct SeenFile {
  std::optional<platform::ReplacedFile> was;  // none: there was no file
  std::string bytes;                          // a small file's text, for a save within one clock tick
};
constexpr std::size_t kKeptBytes = 1u << 20;
std::mutex g_seen_mu;
std::map<std::string, SeenFile> g_seen;

void remember_read(const fs::path& path, const struct stat* st, std::string_view text) {
  SeenFile seen;
  if (st != nullptr) {
    seen.was = platform::replaced_file_of(*st);
    if (text.size() <= kKeptBytes) seen.bytes.assign(text);
  }
  std::lock_guard lock(g_seen_mu);
  g_seen[path.string()] = std::move(seen);
}

// Renames the staged text over the file, guarded by what was read of it.
Result<void> commit_over_read(const fs::path& path, platform::StagedReplacement& staged) {
  std::optional<SeenFile> seen;
  {
    std::lock_guard lock(g_seen_mu);
    if (auto it = g_seen.find(path.string()); it != g_seen.end()) seen = it->second;
  }
  if (!seen) return platform::commit_replacement(staged);
  if (seen->was && seen->was->size <= static_cast<std::int64_t>(kKeptBytes)) seen->was->bytes = seen->bytes;
  auto committed = platform::commit_replacement_over(staged, seen->was);
  if (!committed) return committed.error();
  if (*committed == platform::GuardedCommit::TargetChanged) return Error(std::string(kChangedMeanwhile));
  return {};
}

// Whether the file is still the very one read and holds exactly `data`: a
// run that changes nothing then leaves it alone (its inode and time too), so
// a client watching it sees no change, a hard link to it stays one, and a
// save the client makes meanwhile cannot fail a run that had nothing to write.
bool holds_already(const fs::path& path, std::string_view data) {
  std::optional<SeenFile> seen;
  {
    std::lock_guard lock(g_seen_mu);
    if (auto it = g_seen.find(path.string()); it != g_seen.end()) seen = it->second;
  }
  if (!seen || !seen->was || seen->was->size != static_cast<std::int64_t>(data.size())) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const platform::ReplacedFile now = platform::replaced_file_of(st);
  if (now.dev != seen->was->dev || now.ino != seen->was->ino || now.size != seen->was->size ||
      now.mtime_sec != seen->was->mtime_sec || now.mtime_nsec != seen->was->mtime_nsec)
    return false;
  if (data.size() <= kKeptBytes) return seen->bytes == data;
  auto text = platform::read_file(path);
  return text && *text == data;
}

// Follows a chain of links to the file they finally name, so that the
// replacement goes there and the links stay. ELOOP past 40 links.
Result<fs::path> final_target(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return Error(platform::errno_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) return Error(ec.message());
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return Error(platform::errno_text(ELOOP));
}

// The rename would replace a file whatever its mode: one whose mode denies
// the calling user writing (the owner's, group's or others' bits, whichever
// apply; root included) is refused as open() refuses it.
Result<fs::path> writable_target(const fs::path& path) {
  auto target = final_target(path);
  if (!target) return target;
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) return target;
  // Renamed over, a device or a fifo (a config linked to /dev/null) would
  // itself be replaced by a regular file.
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", target->string()));
  const mode_t bit = st.st_uid == ::geteuid() ? S_IWUSR : st.st_gid == ::getegid() ? S_IWGRP : S_IWOTH;
  if ((st.st_mode & bit) == 0) return Error(platform::errno_text(EACCES));
  return target;
}

}  // namespace

namespace {

template <class Text, class Read>
Result<std::optional<Text>> read_if_there(const fs::path& path, Read read) {
  struct stat st {};
  const bool stated = ::stat(path.c_str(), &st) == 0;
  if (!stated && (errno == ENOENT || errno == ENOTDIR)) {
    remember_read(path, nullptr, {});
    return std::optional<Text>{};
  }
  // A fifo in the file's place holds the read until some writer comes, and
  // a device (a link to /dev/zero) never ends it: only a regular file is
  // read (a folder still goes to the read, which names it).
  if (stated && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return Error::wrap(fmt::format("reading {}", path.string()),
                       Error(fmt::format("{} is not a regular file", path.string())));
  auto text = read();
  if (!text) return Error::wrap(fmt::format("reading {}", path.string()), text.error());
  remember_read(path, &st, std::string_view(text->data(), text->size()));
  return std::optional<Text>(std::move(*text));
}

}  // namespace

Result<std::optional<std::string>> read_existing_text(const fs::path& path) {
  return read_if_there<std::string>(path, [&] { return platform::read_file(path); });
}

Result<std::optional<std::pmr::string>> read_existing_text(const fs::path& path, std::pmr::memory_resource& blocks) {
  return read_if_there<std::pmr::string>(path, [&] { return platform::read_file(path, blocks); });
}

Result<void> replace_text(const fs::path& path, std::string_view data) {
  if (holds_already(path, data)) return {};
  auto staged = stage_text(path, data);
  if (!staged) return staged.error();
  return commit_text(*staged);
}

Result<void> FileBatch::commit() {
  std::vector<StagedText> staged;
  staged.reserve(files_.size());
  for (const auto& [path, text] : files_) {
    if (holds_already(path, text)) continue;
    auto s = stage_text(path, text);
    if (!s) return s.error();
    staged.push_back(std::move(*s));
  }
  for (StagedText& s : staged) {
    if (auto r = commit_text(s); !r) return r;
  }
  return {};
}

std::optional<std::thread> start_side_thread(std::function<void()> body) {
  try {
    if (const int injected = g_flush_start_failure.load(); injected != 0)
      throw std::system_error(injected, std::generic_category());
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

namespace {

// The folder of the file a replacement of `path` goes to, and that file's name.
Result<std::pair<platform::UniqueFd, std::string>> open_target_folder(const fs::path& path) {
  auto target = writable_target(path);
  if (!target) return target.error();
  const fs::path dir = target->parent_path().empty() ? fs::path(".") : target->parent_path();
  platform::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.ok()) return Error(platform::errno_text(errno));
  return std::make_pair(std::move(dir_fd), target->filename().string());
}

}  // namespace

Result<StagedText> stage_text(const fs::path& path, std::string_view data) {
  auto wrap = [&](const Error& e) { return Error::wrap(fmt::format("writing {}", path.string()), e); };
  auto folder = open_target_folder(path);
  if (!folder) return wrap(folder.error());
  auto staged = platform::create_replacement_at(folder->first.get(), folder->second);
  if (!staged) return wrap(staged.error());
  if (auto filled = platform::fill_replacement(*staged, data); !filled) return wrap(filled.error());
  return StagedText(path, std::move(folder->first), std::move(*staged));
}

Result<void> commit_text(StagedText& text) {
  if (auto committed = commit_over_read(text.path_, text.staged_); !committed)
    return Error::wrap(fmt::format("writing {}", text.path_.string()), committed.error());
  return {};
}

Result<void> replace_text_checked(const fs::path& path, std::string_view data,
                                  const std::function<Result<void>()>& check) {
  auto wrap = [&](const Error& e) { return Error::wrap(fmt::format("writing {}", path.string()), e); };
  auto folder = open_target_folder(path);
  if (!folder) return wrap(folder.error());
  // The temporary is made, written and flushed on the side thread.
  std::optional<Result<platform::StagedReplacement>> staged;
  Result<void> filled;
  auto stage = [&] {
    staged.emplace(platform::create_replacement_at(folder->first.get(), folder->second));
    if (*staged) filled = platform::fill_replacement(**staged, data);
  };
  std::optional<std::thread> flush = start_side_thread(stage);
  Result<void> checked = check();
  if (flush) {
    flush->join();
  } else if (checked) {
    // No second thread: the flush runs here, once the check has passed.
    stage();
  }
  // A failed check is the answer first; a staged replacement dropped
  // unrenamed removes its temporary.
  if (!checked) return checked;
  if (!*staged) return wrap(staged->error());
  if (!filled) return wrap(filled.error());
  if (auto committed = commit_over_read(path, **staged); !committed) return wrap(committed.error());
  return {};
}

void set_flush_thread_start_failure_for_testing(int error) { g_flush_start_failure.store(error); }

bool changed_meanwhile(const Error& e) {
  if (e.message() == kChangedMeanwhile) return true;
  for (const std::string& cause : e.causes())
    if (cause == kChangedMeanwhile) return true;
  return false;
}

Result<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error::wrap(fmt::format("creating {}", folder.string()), Error(ec.message()));
  return {};
}

Result<void> refuse_links_below(const fs::path& root, const fs::path& file) {
  const fs::path base = root.lexically_normal();
  const fs::path rel = file.lexically_normal().lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return {};
  fs::path current = base;
  for (const fs::path& part : rel) {
    if (part == "." || part.empty()) continue;
    current /= part;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return Error::wrap(fmt::format("writing {}", file.string()), Error(platform::errno_text(errno)));
    }
    if (S_ISLNK(st.st_mode)) {
      return Error::wrap(fmt::format("writing {}", file.string()),
                         Error(fmt::format("{} is a symbolic link inside the project; refusing to follow it",
                                           current.string())));
    }
  }
  return {};
}

std::optional<fs::path> parent_folder(const fs::path& path) {
  if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
  return path.parent_path();
}

}  // namespace tessarin::cli::init
