#include "tools/edit/apply/batch_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "edit_safety/paths.h"
#include "hash/sha256.h"
#include "observability/log.h"
#include "platform/own_file_stamp.h"
#include "platform/platform.h"
#include "tools/edit/apply/write.h"
#include "tools/edit/apply/write_lock.h"
#include "tools/edit/apply/write_route.h"
#include "worktree/routing.h"

namespace fs = std::filesystem;

namespace tessarin::tools::edit {
namespace {

constexpr std::string_view kTarget = "tessarin::edit::journal";
// Journals of earlier versions carry no stamp of where they were written,
// so nothing tells this user's own from one a repository brought along;
// they are never replayed.
constexpr std::string_view kMagic = "tessarin batch journal 4\n";
constexpr std::string_view kOlderMagic = "tessarin batch journal ";
// The journal file's own stamp (platform/own_file_stamp.h) in hex, on the
// line after the magic.
constexpr std::size_t kStampLine = 33;
constexpr std::string_view kStagedTag = "staged ";
constexpr std::string_view kFolder = "journal";
constexpr std::string_view kPrefix = "batch-";
constexpr std::string_view kSuffix = ".journal";
constexpr std::string_view kTempPrefix = ".batch-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kSetAside = ".damaged";
constexpr std::size_t kDigestLine = 65;  // 64 hex digits and a line break

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(platform::errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One file of a batch: its bytes before the batch and every state the
// batch writes into it, in order (several when plans share the file).
struct JournalFile {
  std::string path;
  std::optional<std::string> working_directory;
  std::string_view original;
  std::vector<std::string> states;  // sha256 hex
};

// `plan_file` gets each plan's place in the list.
std::vector<JournalFile> group_plans(const std::vector<PlannedWrite>& plans, std::vector<std::size_t>& plan_file) {
  std::vector<JournalFile> files;
  std::unordered_map<std::string, std::size_t> at;
  for (const PlannedWrite& plan : plans) {
    auto [it, added] = at.try_emplace(plan.write_path.lexically_normal().string(), files.size());
    if (added) files.push_back(JournalFile{plan.path, plan.working_directory, plan.before, {}});
    files[it->second].states.push_back(hash::sha256_hex(plan.after));
    plan_file.push_back(it->second);
  }
  return files;
}

// The 12 hex digits of a temporary's name ".{file}.{hex}.tmp", or none.
std::optional<std::string> temporary_suffix(std::string_view name) {
  constexpr std::size_t kHex = 12;
  if (name.size() < kHex + 5 || !name.ends_with(".tmp")) return std::nullopt;
  const std::string_view hex = name.substr(name.size() - 4 - kHex, kHex);
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return std::string(hex);
}

// One record line: "staged {file} {dev} {ino} {birth} {hex} {check}\n",
// the check being the first 16 digits of the digest of what comes before
// it (version 2 lines have no birth).
std::string staged_line(std::size_t file, const StagedTemporary& t, std::string_view hex) {
  std::string line = fmt::format("{}{} {} {} {} {}", kStagedTag, file, t.dev, t.ino, t.birth_ns, hex);
  const std::string check = hash::sha256_hex(line).substr(0, 16);
  return fmt::format("{} {}\n", line, check);
}

std::string encode(const std::vector<JournalFile>& files, std::string_view stamp) {
  nlohmann::json list = nlohmann::json::array();
  std::size_t bytes = 0;
  for (const JournalFile& f : files) {
    list.push_back({{"path", f.path},
                    {"working_directory", f.working_directory ? nlohmann::json(*f.working_directory) : nullptr},
                    {"size", f.original.size()},
                    {"original", hash::sha256_hex(f.original)},
                    {"states", f.states}});
    bytes += f.original.size();
  }
  // Paths that are not UTF-8 are kept byte for byte, not refused.
  const std::string header =
      nlohmann::json{{"files", std::move(list)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(kMagic.size() + kStampLine + 24 + header.size() + bytes + kDigestLine);
  out += kMagic;
  out += hash::hex_of(stamp);
  out += '\n';
  out += std::to_string(header.size());
  out += '\n';
  out += header;
  for (const JournalFile& f : files) out += f.original;
  out += hash::sha256_hex(out);
  out += '\n';
  return out;
}

// Whether `fd` is still the file named `name` in `dir`: a journal its batch
// removed after we opened it is no cut-off batch.
bool still_named(int dir, const std::string& name, int fd) {
  struct stat named, held;
  return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

}  // namespace

Result<BatchJournal> BatchJournal::begin(const fs::path& root, const std::vector<PlannedWrite>& plans) {
  platform::UniqueFd data(platform::open_data_dir(root, true));
  if (!data.ok()) {
    const int err = errno;
    if (err == ELOOP) return Error(std::string(".tessarin is a link; it is not followed"));
    return Error(fmt::format(".tessarin: {}", platform::errno_text(err)));
  }
  platform::UniqueFd dir(platform::open_dir_beneath(data.get(), fs::path(kFolder), true));
  if (!dir.ok()) return Error(fmt::format(".tessarin/journal: {}", platform::errno_text(errno)));
  auto id = platform::random_hex(8);
  if (!id) return id.error();
  const std::string stem = fmt::format("{}-{}", platform::current_pid(), *id);
  const std::string temp = fmt::format("{}{}{}", kTempPrefix, stem, kTempSuffix);
  const std::string name = fmt::format("{}{}{}", kPrefix, stem, kSuffix);

  platform::UniqueFd file(
      ::openat(dir.get(), temp.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.ok()) return Error(fmt::format(".tessarin/journal: {}", platform::errno_text(errno)));
  auto fail = [&](int err) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return Error(fmt::format(".tessarin/journal: {}", platform::errno_text(err)));
  };
  // Held until the batch is over; a fresh file, so it is ours at once.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return fail(errno);
  const std::optional<std::string> stamp = platform::own_file_stamp(file.get());
  if (!stamp) return fail(errno);
  std::vector<std::size_t> plan_file;
  if (auto written = write_all(file.get(), encode(group_plans(plans, plan_file), *stamp)); !written) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return Error(fmt::format(".tessarin/journal: {}", written.error().message()));
  }
  // Durable under its final name before any source file is replaced.
  if (::fdatasync(file.get()) != 0) return fail(errno);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return fail(errno);
  if (::fsync(dir.get()) != 0 && errno != EINVAL) {
    const int err = errno;
    ::unlinkat(dir.get(), name.c_str(), 0);
    return Error(fmt::format(".tessarin/journal: {}", platform::errno_text(err)));
  }
  return BatchJournal(std::move(dir), std::move(file), name, std::move(plan_file));
}

Result<void> BatchJournal::record_staged(const std::vector<StagedTemporary>& staged, std::size_t first_plan) {
  std::string lines;
  for (const StagedTemporary& t : staged) {
    const std::size_t plan = first_plan + t.write;
    auto hex = temporary_suffix(t.name);
    if (plan >= plan_file_.size() || !hex) return Error(std::string("batch journal: a temporary it cannot name"));
    lines += staged_line(plan_file_[plan], t, *hex);
  }
  if (auto written = write_all(file_.get(), lines); !written)
    return Error(fmt::format("batch journal: {}", written.error().message()));
  if (::fdatasync(file_.get()) != 0) return Error(fmt::format("batch journal: {}", platform::errno_text(errno)));
  return {};
}

void BatchJournal::remove() {
  if (!file_.ok()) return;
  if (::unlinkat(dir_.get(), name_.c_str(), 0) == 0) {
    // Flushed, so that a batch answered as applied is not undone by a
    // journal a power cut brings back.
    (void)::fsync(dir_.get());
  } else {
    log::warn(kTarget, fmt::format("could not remove batch journal {}: {}", name_, platform::errno_text(errno)));
  }
  file_ = platform::UniqueFd();
  dir_ = platform::UniqueFd();
}

void BatchJournal::keep() {
  if (!file_.ok()) return;
  log::warn(kTarget, fmt::format("batch journal {} kept: its rollback left files unrestored; the next start of "
                                 "the project restores those that still hold the batch's bytes",
                                 name_));
  file_ = platform::UniqueFd();
  dir_ = platform::UniqueFd();
}

namespace {

// A temporary the batch named before renaming it: the file it is and the
// digits of its name.
struct StagedRecord {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t birth_ns = 0;  // 0: not known
  std::string hex;
};

struct ParsedFile {
  std::string path;
  std::optional<std::string> working_directory;
  std::string original_digest;
  std::string_view original;
  std::vector<std::string> states;
  std::vector<StagedRecord> staged;
};

struct ParsedJournal {
  std::vector<ParsedFile> files;
};

// The record of one line (its line break taken off), or none when it is
// not whole.
std::optional<std::pair<std::size_t, StagedRecord>> parse_staged_line(std::string_view line) {
  const std::size_t last = line.rfind(' ');
  if (!line.starts_with(kStagedTag) || last == std::string_view::npos) return std::nullopt;
  if (hash::sha256_hex(line.substr(0, last)).substr(0, 16) != line.substr(last + 1)) return std::nullopt;
  std::string_view rest = line.substr(kStagedTag.size(), last - kStagedTag.size());
  std::array<std::string_view, 5> parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t space = rest.find(' ');
    parts[i] = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  auto file = number(parts[0]);
  auto dev = number(parts[1]);
  auto ino = number(parts[2]);
  auto birth = number(parts[3]);
  const std::string_view hex = parts[4];
  if (!file || !dev || !ino || !birth || !rest.empty() || !temporary_suffix("." + std::string(hex) + ".tmp") ||
      hex.size() != 12)
    return std::nullopt;
  return std::make_pair(static_cast<std::size_t>(*file), StagedRecord{*dev, *ino, *birth, std::string(hex)});
}

bool is_digest(const nlohmann::json& j) {
  if (!j.is_string()) return false;
  const std::string& s = j.get_ref<const std::string&>();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The files of a journal's bytes, or why they cannot be trusted.
Result<ParsedJournal> parse_journal(std::string_view bytes) {
  const Error damaged("damaged (the checksum or the layout does not hold)");
  // The stamp was judged before (distrust_of); the digest covers it too.
  if (bytes.size() < kMagic.size() + kStampLine + kDigestLine || !bytes.starts_with(kMagic)) return damaged;
  std::string_view rest = bytes.substr(kMagic.size() + kStampLine);
  const std::size_t eol = rest.find('\n');
  if (eol == std::string_view::npos || eol == 0 || eol > 12) return damaged;
  std::size_t header_size = 0;
  for (char c : rest.substr(0, eol)) {
    if (c < '0' || c > '9') return damaged;
    header_size = header_size * 10 + static_cast<std::size_t>(c - '0');
  }
  rest.remove_prefix(eol + 1);
  if (header_size > rest.size()) return damaged;
  const nlohmann::json header = nlohmann::json::parse(rest.substr(0, header_size), nullptr, false);
  rest.remove_prefix(header_size);
  if (!header.is_object() || !header.contains("files") || !header["files"].is_array()) return damaged;
  std::vector<ParsedFile> out;
  for (const nlohmann::json& f : header["files"]) {
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("size") ||
        !f["size"].is_number_unsigned() || !f.contains("original") || !is_digest(f["original"]) ||
        !f.contains("states") || !f["states"].is_array())
      return damaged;
    ParsedFile p;
    p.path = f["path"].get<std::string>();
    if (f.contains("working_directory") && f["working_directory"].is_string())
      p.working_directory = f["working_directory"].get<std::string>();
    p.original_digest = f["original"].get<std::string>();
    for (const nlohmann::json& s : f["states"]) {
      if (!is_digest(s)) return damaged;
      p.states.push_back(s.get<std::string>());
    }
    const auto size = f["size"].get<std::uint64_t>();
    if (size > rest.size()) return damaged;
    p.original = rest.substr(0, static_cast<std::size_t>(size));
    rest.remove_prefix(static_cast<std::size_t>(size));
    if (hash::sha256_hex(p.original) != p.original_digest) return damaged;
    out.push_back(std::move(p));
  }
  // The digest line closes what begin() wrote; the records follow it.
  if (rest.size() < kDigestLine || rest[kDigestLine - 1] != '\n') return damaged;
  const std::string_view body = bytes.substr(0, bytes.size() - rest.size());
  if (hash::sha256_hex(body) != rest.substr(0, 64)) return damaged;
  rest.remove_prefix(kDigestLine);
  ParsedJournal journal{std::move(out)};
  // Whole lines only: a line cut short is where the writer was stopped,
  // before the renames it was to announce.
  for (std::size_t eol = rest.find('\n'); eol != std::string_view::npos; eol = rest.find('\n')) {
    auto record = parse_staged_line(rest.substr(0, eol));
    if (!record || record->first >= journal.files.size()) break;
    journal.files[record->first].staged.push_back(std::move(record->second));
    rest.remove_prefix(eol + 1);
  }
  return journal;
}

// Why the journal open as `fd` (a regular file of status `st`) is not to
// be replayed, or none. Only one this user's tessarin wrote where it lies
// is: a repository can carry a journal of its choosing (a clone, an
// extraction, a copy keeps its bytes, never its stamp), and replaying it
// would write the bytes it names into the tree.
std::optional<std::string_view> distrust_of(int fd, const struct stat& st) {
  if (const auto why = platform::not_left_by_this_user(st)) return why;
  char head[kMagic.size() + kStampLine];
  std::size_t got = 0;
  if (!platform::pread_full(fd, head, sizeof head, 0, got)) return "its head could not be read";
  const std::string_view h(head, got);
  if (!h.starts_with(kMagic)) {
    if (h.starts_with(kOlderMagic)) return "an older version, which records no stamp of where it was written";
    return "no stamp of where it was written (damaged or not a journal)";
  }
  const std::optional<std::string> own = platform::own_file_stamp(fd);
  if (got < sizeof head || !own || h.substr(kMagic.size(), kStampLine - 1) != hash::hex_of(*own) ||
      h.back() != '\n')
    return "this user's tessarin did not write it here (copied, extracted or cloned)";
  // An inode number alone is guessable: a fresh checkout hands them out in order.
  if (own->find_first_not_of('\0', 8) == std::string::npos)
    return "its filesystem keeps no birth time, so its stamp cannot tell it from a copy";
  return std::nullopt;
}

// The temporaries the batch named beside `target` are removed: a crash
// leaves one holding the new bytes (before its rename) or the old file
// (after the exchange). Their names are the batch's own; one a live writer
// holds (a later temporary that got the same file number) stays.
void remove_recorded_temporaries(const fs::path& target, const ParsedFile& f) {
  if (f.staged.empty()) return;
  platform::UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return;
  const std::string file = target.filename().string();
  for (const StagedRecord& r : f.staged)
    (void)platform::remove_unheld_file_at(dir.get(), platform::replacement_name(file, r.hex));
}

// Whether the file is one the batch renamed into place. Its number alone
// is not enough: a re-run of the batch after a recovery may get the
// numbers the batch's files had.
bool made_by_batch(const ParsedFile& f, const struct stat& st, std::uint64_t birth_ns) {
  return std::any_of(f.staged.begin(), f.staged.end(), [&](const StagedRecord& r) {
    return r.dev == static_cast<std::uint64_t>(st.st_dev) && r.ino == static_cast<std::uint64_t>(st.st_ino) &&
           (r.birth_ns == 0 || r.birth_ns == birth_ns);
  });
}

// One file of a cut-off batch, put back when it holds a state of the batch
// and is still the file the batch made.
void roll_back_file(const fs::path& root, const ParsedFile& f, JournalRecovery& out) {
  auto absolute = edit_safety::resolve_path_in_repo(root, f.path);
  if (!absolute) {
    out.failed.push_back(fmt::format("{}: {}", f.path, absolute.error().message()));
    return;
  }
  auto route = route_write_through_hooks(write_request(f.path, *absolute, root, f.working_directory));
  if (!route) {
    out.failed.push_back(fmt::format("{}: {}", f.path, route.error().message()));
    return;
  }
  const FileWriteLock lock(route->wrote_to);
  remove_recorded_temporaries(route->wrote_to, f);
  platform::UniqueFd fd(::open(route->wrote_to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.left.push_back(fmt::format("{} (no longer a regular file)", f.path));
    return;
  }
  auto current = platform::read_whole_fd(fd.get());
  if (!current) {
    out.failed.push_back(fmt::format("{}: {}", f.path, current.error().message()));
    return;
  }
  const std::string digest = hash::sha256_hex(*current);
  if (digest == f.original_digest) {
    ++out.untouched;
    return;
  }
  // The same bytes in a file made since (the batch run again) are the
  // user's finished work.
  if (std::find(f.states.begin(), f.states.end(), digest) == f.states.end() ||
      !made_by_batch(f, st, platform::birth_time_ns(fd.get()))) {
    out.left.push_back(f.path);
    return;
  }
  auto guard = write_guard_for(*route, root, f.path, std::string_view(*current));
  if (!guard) {
    out.failed.push_back(fmt::format("{}: {}", f.path, guard.error().message()));
    return;
  }
  // The tee keeps the batch's bytes, as it keeps any replaced content.
  if (auto written = atomic_write_with_tee(route->wrote_to, f.original, *guard); !written) {
    out.failed.push_back(fmt::format("{}: {}", f.path, written.error().message()));
    return;
  }
  out.restored.push_back(f.path);
}

struct Recorded {
  std::mutex mu;
  std::vector<std::pair<std::string, JournalRecovery>> recoveries;  // by root_key
};

// One key for a root however it was named.
std::string root_key(const fs::path& root) {
  auto canonical = platform::canonicalize(root);
  return canonical ? canonical->string() : root.lexically_normal().string();
}

Recorded& recorded() {
  static Recorded* r = new Recorded();  // read by health until the process ends
  return *r;
}

}  // namespace

JournalRecovery recover_batch_journals(const fs::path& root) {
  // A batch routed into a linked worktree is put back there: the route is
  // asked of the hook the edits asked, which a daemon's first project
  // opening would otherwise register only after this recovery.
  worktree::register_worktree_write_hook_once();
  JournalRecovery out;
  platform::UniqueFd data(platform::open_data_dir(root, false));
  // A linked data folder is reported where it is skipped for everything.
  if (!data.ok()) return out;
  platform::UniqueFd dir(platform::open_dir_beneath(data.get(), fs::path(kFolder), false));
  if (!dir.ok()) {
    if (errno == ELOOP || errno == ENOTDIR)
      out.ignored.push_back(".tessarin/journal: not a folder of its own (a link or a file); not followed");
  }
  std::vector<std::string> names;
  if (dir.ok()) {
    if (auto listed = platform::entry_names_at(dir.get())) names = std::move(*listed);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const bool temp = name.starts_with(kTempPrefix) && ends_with(name, kTempSuffix);
    const bool journal = name.starts_with(kPrefix) && ends_with(name, kSuffix);
    if (!temp && !journal) continue;
    platform::UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    const bool regular = fd.ok() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    auto set_aside = [&](std::string_view why) {
      const std::string aside = name + std::string(kSetAside);
      // renameat moves a link itself, never what it points to.
      if (::renameat(dir.get(), name.c_str(), dir.get(), aside.c_str()) == 0) {
        out.ignored.push_back(fmt::format(".tessarin/journal/{}: {}; kept as {}", name, why, aside));
      } else {
        out.ignored.push_back(fmt::format(".tessarin/journal/{}: {}", name, why));
      }
    };
    if (!regular) {
      if (journal) set_aside("not a regular file; not followed");
      continue;
    }
    // Judged before anything is removed or written, and left where it lies.
    if (const std::optional<std::string_view> why = distrust_of(fd.get(), st)) {
      if (journal) out.ignored.push_back(fmt::format(".tessarin/journal/{}: {}; not replayed", name, *why));
      continue;
    }
    // A batch still running in another process holds its lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(dir.get(), name, fd.get())) continue;
    if (temp) {
      // Cut off before it was complete: no file of its batch was replaced.
      ::unlinkat(dir.get(), name.c_str(), 0);
      continue;
    }
    auto bytes = platform::read_whole_fd(fd.get());
    if (!bytes) {
      out.ignored.push_back(fmt::format(".tessarin/journal/{}: {}", name, bytes.error().message()));
      continue;
    }
    auto files = parse_journal(*bytes);
    if (!files) {
      set_aside(files.error().message());
      continue;
    }
    ++out.batches;
    const std::size_t failed_before = out.failed.size();
    for (const ParsedFile& f : files->files) roll_back_file(root, f, out);
    if (out.failed.size() == failed_before) {
      ::unlinkat(dir.get(), name.c_str(), 0);
      (void)::fsync(dir.get());
    } else {
      set_aside("not every file could be restored");
    }
  }
  if (!out.empty()) {
    log::warn(kTarget, fmt::format("batch journals at start-up: {} batch(es) rolled back, {} file(s) restored, {} "
                                   "left as found, {} not restored, {} journal(s) ignored",
                                   out.batches, out.restored.size(), out.left.size(), out.failed.size(),
                                   out.ignored.size()));
    std::string key = root_key(root);
    std::lock_guard lock(recorded().mu);
    recorded().recoveries.emplace_back(std::move(key), out);
  }
  return out;
}

std::vector<std::string> batch_journal_health_lines(const std::optional<fs::path>& root) {
  std::vector<std::string> lines;
  if (!root) return lines;
  const std::string key = root_key(*root);
  std::lock_guard lock(recorded().mu);
  JournalRecovery all;
  for (const auto& [at, r] : recorded().recoveries) {
    if (at != key) continue;
    all.batches += r.batches;
    all.untouched += r.untouched;
    all.restored.insert(all.restored.end(), r.restored.begin(), r.restored.end());
    all.left.insert(all.left.end(), r.left.begin(), r.left.end());
    all.failed.insert(all.failed.end(), r.failed.begin(), r.failed.end());
    all.ignored.insert(all.ignored.end(), r.ignored.begin(), r.ignored.end());
  }
  if (all.empty()) return lines;
  lines.push_back(fmt::format(
      "Batch journal: {} interrupted batch(es) rolled back at start-up — {} file(s) restored, {} already original, "
      "{} changed since and left as found, {} not restored, {} journal(s) ignored",
      all.batches, all.restored.size(), all.untouched, all.left.size(), all.failed.size(), all.ignored.size()));
  constexpr std::size_t kShown = 20;
  auto list = [&](std::string_view label, const std::vector<std::string>& items) {
    for (std::size_t i = 0; i < items.size() && i < kShown; ++i) lines.push_back(fmt::format("  {}: {}", label, items[i]));
    if (items.size() > kShown) lines.push_back(fmt::format("  … and {} more", items.size() - kShown));
  };
  list("restored", all.restored);
  list("left as found", all.left);
  list("not restored", all.failed);
  list("ignored", all.ignored);
  return lines;
}

void pause_after_batch_commit_for_testing(std::size_t committed) {
  static const std::size_t at = [] {
    const char* raw = std::getenv("TESSARIN_TEST_BATCH_COMMIT_PAUSE");
    if (raw == nullptr || *raw == '\0') return std::size_t{0};
    return static_cast<std::size_t>(std::strtoull(raw, nullptr, 10));
  }();
  if (at == 0 || committed != at) return;
  log::warn(kTarget, fmt::format("test pause after {} committed file(s) of a batch", committed));
  const char* resume = std::getenv("TESSARIN_TEST_BATCH_COMMIT_RESUME");
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    struct stat st;
    if (resume != nullptr && *resume != '\0' && ::stat(resume, &st) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tessarin::tools::edit
