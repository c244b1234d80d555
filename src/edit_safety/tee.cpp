/*
 * Saves the bytes a file held before an edit as an entry in `.tessarin/tee` under the project
 * root, and turns the outcome into a sentence for the caller. The take functions meet in
 * snapshot_into, which refuses unsuitable files, opens the folders one by one without following
 * links, and then hard-links the file or copies it. A linked snapshot shares its inode with the
 * original, so it holds the old bytes just as long as nobody writes that inode in place;
 * keep_linked_snapshot_as_copy must run before such a write. Pruning orders entries by the stamp
 * that tee_snapshot_file_name puts in the name, so the maker and the parser of names must change
 * together.
 */
#include "edit_safety/tee.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "observability/log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace tessarin::edit_safety {
namespace {

constexpr std::string_view kTarget = "tessarin::edit_safety::tee";


// Uses lstat and ignores the type, so a dangling link or a plain file of that name counts too. Any
// lstat failure, a refused permission included, reads as absent.
bool entry_exists(const fs::path& dir, const char* name) {
  struct stat st;
  return ::lstat((dir / name).c_str(), &st) == 0;
}

// A folder made if missing, then opened without following a link.
int open_subdir(int parent_fd, const char* name) {
  // EEXIST does not say what is there: it may be a file or a link. The open below settles that
  // through O_DIRECTORY and O_NOFOLLOW. On -1 the callers read errno, so nothing may run in
  // between that changes it.
  if (::mkdirat(parent_fd, name, 0777) != 0 && errno != EEXIST) return -1;
  return ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Reads with pread from offset 0, so the result does not depend on where the descriptor stands,
// and the caller's file position stays as it was. The copy runs to end of file rather than to a
// size taken earlier.
Result<void> copy_fd(int from, int to) {
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(platform::errno_text(errno));
    }
    if (n == 0) return {};
    // A write may take fewer bytes than asked, so the rest of the chunk is offered again until all
    // of it is out.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error(platform::errno_text(errno));
      }
      done += w;
    }
    at += n;
  }
}

struct SnapshotStamp {
  std::uint64_t ms = 0;
  std::uint64_t sequence = 0;
};

// The time and sequence of a name tee_snapshot_file_name made: digits, "-",
// six digits at least, "-" and a name.
std::optional<SnapshotStamp> parse_snapshot_name(std::string_view name) {
  // Reads digits from `at` and leaves `at` on the "-" behind them. At most 19 digits are taken,
  // since 19 nines still fit in 64 bits; with a 20th digit the next character is not "-" and the
  // name is refused. "1700000000000-000042-main.cpp" gives ms 1700000000000 and sequence 42.
  auto number = [&](std::size_t& at, std::size_t min_digits, std::uint64_t& out) {
    const std::size_t from = at;
    out = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - from < 19)
      out = out * 10 + static_cast<std::uint64_t>(name[at++] - '0');
    return at - from >= min_digits && at < name.size() && name[at] == '-';
  };
  SnapshotStamp stamp;
  std::size_t at = 0;
  if (!number(at, 1, stamp.ms)) return std::nullopt;
  ++at;
  // `at` stands on the second "-" here, so at + 1 reaching the end means that no name follows.
  if (!number(at, 6, stamp.sequence) || at + 1 >= name.size()) return std::nullopt;
  // Past any year a clock can name in milliseconds: not one of ours.
  if (stamp.ms > 9'000'000'000'000'000) return std::nullopt;
  return stamp;
}

// A new file `name` in `dir_fd` with `from`'s bytes and `mode`; nothing is
// left behind when it fails.
Result<void> copy_into(int dir_fd, const std::string& name, int from, mode_t mode) {
  // O_EXCL makes a name already in use an error instead of overwriting that entry. The return on
  // failure comes before the unlink below, so the existing entry survives.
  platform::UniqueFd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.ok()) return Error(platform::errno_text(errno));
  // The umask may have cleared bits of the mode given to openat; fchmod sets them exactly.
  Result<void> done = ::fchmod(out.get(), mode) == 0 ? copy_fd(from, out.get()) : Error(platform::errno_text(errno));
  if (!done) ::unlinkat(dir_fd, name.c_str(), 0);
  return done;
}

Result<void> prune_at(int tee_fd) {
  // fdopendir takes over the descriptor and closedir closes it, so the listing gets a duplicate
  // and tee_fd stays usable for fstatat and unlinkat. A duplicate shares its read position with
  // tee_fd, which is why the listing is rewound before use.
  const int list_fd = ::dup(tee_fd);
  if (list_fd < 0) return Error(platform::errno_text(errno));
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(list_fd);
    return Error(platform::errno_text(err));
  }
  ::rewinddir(dir);
  struct Entry {
    std::int64_t ns;  // the snapshot's own time
    std::uint64_t sequence;
    std::string name;
  };
  std::vector<Entry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error; a cleared errno tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(dir);
        return Error(platform::errno_text(err));
      }
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(tee_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      const int err = errno;
      ::closedir(dir);
      return Error(platform::errno_text(err));
    }
    // Folders and links are neither counted nor removed. Regular files with foreign names do
    // count, a leftover ".copy" file among them, and are aged by their modification time.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    Entry entry{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, 0, name};
    // The stamp in the name takes precedence over the modification time, because a linked snapshot
    // carries the time of the original's last change, not that of the snapshot.
    if (auto stamp = parse_snapshot_name(name)) {
      entry.ns = static_cast<std::int64_t>(stamp->ms) * 1'000'000;
      entry.sequence = stamp->sequence;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  if (entries.size() <= kTeeRetention) return {};
  // Oldest first. The sequence orders snapshots of one process within a millisecond; it starts at
  // 0 in each process, so two processes can tie, and the name then decides.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.ns != b.ns) return a.ns < b.ns;
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.name < b.name;
  });
  // Removes the surplus from the old end: with two entries over kTeeRetention, i takes 0 and 1.
  // ENOENT means that another process removed the entry first, which serves as well. Another error
  // ends the pass, and what was removed stays removed.
  for (std::size_t i = 0; i + kTeeRetention < entries.size(); ++i) {
    if (::unlinkat(tee_fd, entries[i].name.c_str(), 0) != 0 && errno != ENOENT)
      return Error(platform::errno_text(errno));
  }
  return {};
}

}  // namespace

// Climbs from `start` to the nearest folder with a `.git` or `.tessarin` entry, or to `boundary`
// if that comes first. If neither turns up before the top, `start` is returned as it was given. A
// boundary that is not above `start` never matches and so has no effect.
fs::path find_tee_root(const fs::path& start, const std::optional<fs::path>& boundary) {
  auto normal = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    // "/a/b/" keeps its final separator through lexically_normal and would not equal "/a/b" in the
    // boundary test; parent_path drops it. The file-system root is left alone.
    if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  const std::optional<fs::path> stop = boundary ? std::optional<fs::path>(normal(*boundary)) : std::nullopt;
  for (fs::path dir = normal(start);;) {
    if (entry_exists(dir, ".git") || entry_exists(dir, ".tessarin")) return dir;
    if (stop && dir == *stop) return dir;
    const fs::path up = dir.parent_path();
    if (up == dir || up.empty()) return start;
    dir = up;
  }
}

// Builds "<ms>-<sequence>-<name>". The sequence is atomic and shared by the whole process, so
// threads that save in the same millisecond get different names. It is padded to six digits but
// grows beyond them after 999999.
std::string tee_snapshot_file_name(const fs::path& original) {
  static std::atomic<std::uint64_t> sequence{0};
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::uint64_t ms = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  const std::uint64_t seq = sequence.fetch_add(1);
  const std::string name = original.filename().string();
  std::string clean;
  if (name.empty() || !text::is_valid_utf8(name)) {
    clean = "file";
  } else {
    for (std::size_t i = 0; i < name.size();) {
      const char32_t cp = text::next_code_point(name, i);
      const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
                        cp == '-' || cp == '.' || cp == '_';
      // One "_" stands for a whole code point, not for each of its bytes: "my file.txt" becomes
      // "my_file.txt", and "é.txt" becomes "_.txt".
      clean.push_back(keep ? static_cast<char>(cp) : '_');
    }
  }
  std::string out = fmt::format("{}-{:06}-", ms, seq);
  // Within NAME_MAX, with room for the "." and ".copy" of the copy that a
  // linked snapshot may become; the kept characters are all ASCII, so a
  // long name is cut anywhere.
  constexpr std::size_t kMostBytes = 255 - 6;
  // With a 13-digit time and a six-digit sequence the prefix takes 21 bytes, which leaves 249 - 21
  // = 228 for the name. A longer name loses its end, extension included.
  const std::size_t room = kMostBytes > out.size() + 1 ? kMostBytes - out.size() : 1;
  out.append(clean, 0, std::min(clean.size(), room));
  return out;
}

Result<void> prune_tee_snapshots(const fs::path& tee_dir) {
  platform::UniqueFd fd(::open(tee_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return Error(platform::errno_text(errno));
  return prune_at(fd.get());
}

namespace {

// `name` is taken when the folders are open, so that a failure there uses
// no sequence number.
// The file open as `fd` under `name` in the tee folder, when it is still
// that inode; false leaves no entry behind.
bool link_into(int fd, const struct stat& st, int tee_fd, const std::string& name) {
  // The /proc entry leads to the open inode, so the link is made to the file that was inspected
  // even if its path has been renamed or replaced since.
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, self.c_str(), tee_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  struct stat linked;
  if (::fstatat(tee_fd, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 && linked.st_dev == st.st_dev &&
      linked.st_ino == st.st_ino)
    return true;
  ::unlinkat(tee_fd, name.c_str(), 0);
  return false;
}

// `st` must be the fstat result of `fd`: the size, link count, mode and inode checks all rely on
// it. A null `chosen_name` asks for a generated name. A file that is not regular or is too large
// is turned away before any folder is made, so a refusal creates no `.tessarin`.
TeeOutcome snapshot_into(int fd, const struct stat& st, const fs::path& original, const fs::path& root,
                         const std::string* chosen_name, bool prune, TeeForm form) {
  if (!S_ISREG(st.st_mode)) return TeeWarning{fmt::format("{} is not a regular file", original.string())};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kTeeSizeCap) return TeeSkippedTooLarge{size, kTeeSizeCap};

  const fs::path data_dir = root / ".tessarin";
  platform::UniqueFd data_fd(platform::open_data_dir(root, true));
  if (!data_fd.ok()) {
    // A linked data folder reads as no folder here, as this warning has always said.
    const int err = errno == ELOOP ? ENOTDIR : errno;
    return TeeWarning{fmt::format("could not create tee directory: ensuring tessarin data dir at {}: {}",
                                  data_dir.string(), platform::errno_text(err))};
  }
  platform::UniqueFd tee_fd(open_subdir(data_fd.get(), "tee"));
  if (!tee_fd.ok()) return TeeWarning{fmt::format("could not create tee directory: {}", platform::errno_text(errno))};

  const std::string name = chosen_name ? *chosen_name : tee_snapshot_file_name(original);
  const fs::path snapshot = data_dir / "tee" / name;
  auto failed = [&](const std::string& why) {
    return TeeWarning{fmt::format("could not snapshot {} to {}: {}", original.string(), snapshot.string(), why)};
  };
  // Runs after the new entry exists, so that entry counts towards the retention limit. A failure
  // is logged and does not change the outcome, since the snapshot itself is in place.
  auto pruned = [&] {
    if (!prune) return;
    if (auto done = prune_at(tee_fd.get()); !done) {
      log::warn(kTarget, fmt::format("tee snapshot retention failed for {}: {}", (data_dir / "tee").string(),
                                     done.error().message()));
    }
  };
  // Another file system, another owner's file, or no /proc: a copy instead.
  // So too a file with another name: a save through that name would change
  // the snapshot after the write.
  if (form == TeeForm::LinkReplaced && st.st_nlink == 1 && link_into(fd, st, tee_fd.get(), name)) {
    pruned();
    return TeeSnapshot{original, snapshot, root, true};
  }
  // Reached also when linking failed, with the same name. The mask keeps the permission bits and
  // drops set-user-ID, set-group-ID and sticky.
  if (auto copied = copy_into(tee_fd.get(), name, fd, st.st_mode & 0777); !copied)
    return failed(copied.error().message());
  pruned();
  return TeeSnapshot{original, snapshot, root};
}

}  // namespace

TeeOutcome take_tee_snapshot_from(int fd, const struct stat& st, const fs::path& original, const fs::path& root,
                                  TeeForm form) {
  return snapshot_into(fd, st, original, root, nullptr, true, form);
}

// Does not prune, so the caller has to see to retention, for instance with prune_tee_snapshots. A
// `name` already present in the folder ends in a TeeWarning, as neither the link nor the copy
// replaces an entry.
TeeOutcome take_tee_snapshot_named(int fd, const struct stat& st, const fs::path& original, const fs::path& root,
                                   const std::string& name, TeeForm form) {
  return snapshot_into(fd, st, original, root, &name, false, form);
}

// Gives a linked snapshot an inode of its own. True also when there was nothing to convert. On
// false no independent copy exists, though `outcome` still holds the TeeSnapshot, so callers must
// go by the return value.
bool keep_linked_snapshot_as_copy(TeeOutcome& outcome) {
  auto* s = std::get_if<TeeSnapshot>(&outcome);
  if (s == nullptr || !s->linked) return true;
  platform::UniqueFd dir(
      ::open(s->snapshot.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return false;
  const std::string name = s->snapshot.filename().string();
  const std::string tmp = "." + name + ".copy";
  bool copied = false;
  // O_NONBLOCK keeps the open from waiting if a FIFO now has this name; the S_ISREG test then
  // rejects it.
  platform::UniqueFd in(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (in.ok() && ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      copy_into(dir.get(), tmp, in.get(), st.st_mode & 0777).ok()) {
    // The rename swaps the finished copy in under the old name in one step, so the name is never
    // missing or half written.
    copied = ::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) == 0;
    if (!copied) ::unlinkat(dir.get(), tmp.c_str(), 0);
  }
  // A link left here would change along with the original and pass for the old content, so it is
  // removed.
  if (!copied) {
    ::unlinkat(dir.get(), name.c_str(), 0);
    return false;
  }
  s->linked = false;
  return true;
}

// The lstat turns away links, special files and large files without opening them. The path may
// change before the open, so fstat fills `st` again from the descriptor, and those values are the
// ones passed on. A file that does not exist has nothing to preserve and gives TeeNotTaken.
TeeOutcome take_tee_snapshot(const fs::path& original, const fs::path& root) {
  struct stat st;
  if (::lstat(original.c_str(), &st) != 0) {
    if (errno == ENOENT) return TeeNotTaken{};
    return TeeWarning{fmt::format("could not inspect {}: {}", original.string(), platform::errno_text(errno))};
  }
  if (!S_ISREG(st.st_mode)) return TeeWarning{fmt::format("{} is not a regular file", original.string())};
  if (static_cast<std::uint64_t>(st.st_size) > kTeeSizeCap)
    return TeeSkippedTooLarge{static_cast<std::uint64_t>(st.st_size), kTeeSizeCap};
  platform::UniqueFd fd(::open(original.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return TeeNotTaken{};
    // ELOOP from O_NOFOLLOW means that a link took the file's place after the lstat.
    if (errno == ELOOP) return TeeWarning{fmt::format("{} is not a regular file", original.string())};
    return TeeWarning{fmt::format("could not inspect {}: {}", original.string(), platform::errno_text(errno))};
  }
  if (::fstat(fd.get(), &st) != 0)
    return TeeWarning{fmt::format("could not inspect {}: {}", original.string(), platform::errno_text(errno))};
  return take_tee_snapshot_from(fd.get(), st, original, root);
}

// Drops the root by whole components: under "/repo", "/repo/.tessarin/tee/x" shows as
// ".tessarin/tee/x", while "/repo-old/a" keeps its full path. Bytes that are not UTF-8 are
// replaced, so the result is for display and may not open the file.
std::string tee_display_path(const fs::path& root, const fs::path& path) {
  std::string shown = path.string();
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end() && p != path.end() && *r == *p; ++r, ++p) {
  }
  // Trailing empty pieces of a root written with a final "/" do not count.
  while (r != root.end() && r->empty()) ++r;
  if (r == root.end() && !root.empty()) {
    fs::path rel;
    for (; p != path.end(); ++p) rel /= *p;
    shown = rel.string();
  }
  std::string out = text::decode_utf8_lossy(shown);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string format_tee_snapshot_line(const TeeSnapshot& s) {
  return fmt::format("Tee snapshot: `{}` preserves `{}` before this write.", tee_display_path(s.root, s.snapshot),
                     tee_display_path(s.root, s.original));
}

// Empty for TeeNotTaken, as there was no earlier content to report on.
std::optional<std::string> tee_note(const TeeOutcome& outcome) {
  if (const auto* s = std::get_if<TeeSnapshot>(&outcome)) return format_tee_snapshot_line(*s);
  if (const auto* k = std::get_if<TeeSkippedTooLarge>(&outcome))
    return fmt::format("Tee snapshot skipped: original file is {} bytes, above {} byte cap.", k->size, k->cap);
  if (const auto* w = std::get_if<TeeWarning>(&outcome))
    return fmt::format("Tee snapshot warning: {}; edit still proceeded.", w->message);
  return std::nullopt;
}

}  // namespace tessarin::edit_safety
