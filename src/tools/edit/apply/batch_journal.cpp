#include "tools/edit/apply/batch_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/platform.h"
#include "tools/edit/apply/write.h"
#include "tools/edit/apply/write_lock.h"
#include "tools/edit/apply/write_route.h"

namespace fs = std::filesystem;

namespace tessarin::tools::edit {
namespace {

constexpr std::string_view kTarget = "tessarin::edit::journal";
constexpr std::string_view kMagic = "tessarin batch journal 1\n";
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

std::vector<JournalFile> group_plans(const std::vector<PlannedWrite>& plans) {
  std::vector<JournalFile> files;
  std::unordered_map<std::string, std::size_t> at;
  for (const PlannedWrite& plan : plans) {
    auto [it, added] = at.try_emplace(plan.write_path.lexically_normal().string(), files.size());
    if (added) files.push_back(JournalFile{plan.path, plan.working_directory, plan.before, {}});
    files[it->second].states.push_back(hash::sha256_hex(plan.after));
  }
  return files;
}

std::string encode(const std::vector<JournalFile>& files) {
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
  out.reserve(kMagic.size() + 24 + header.size() + bytes + kDigestLine);
  out += kMagic;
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
      ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.ok()) return Error(fmt::format(".tessarin/journal: {}", platform::errno_text(errno)));
  auto fail = [&](int err) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return Error(fmt::format(".tessarin/journal: {}", platform::errno_text(err)));
  };
  // Held until the batch is over; a fresh file, so it is ours at once.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return fail(errno);
  if (auto written = write_all(file.get(), encode(group_plans(plans))); !written) {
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
  return BatchJournal(std::move(dir), std::move(file), name);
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

namespace {

struct ParsedFile {
  std::string path;
  std::optional<std::string> working_directory;
  std::string original_digest;
  std::string_view original;
  std::vector<std::string> states;
};

bool is_digest(const nlohmann::json& j) {
  if (!j.is_string()) return false;
  const std::string& s = j.get_ref<const std::string&>();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The files of a journal's bytes, or why they cannot be trusted.
Result<std::vector<ParsedFile>> parse_journal(std::string_view bytes) {
  const Error damaged("damaged (the checksum or the layout does not hold)");
  if (bytes.size() < kMagic.size() + kDigestLine || !bytes.starts_with(kMagic)) return damaged;
  const std::string_view body = bytes.substr(0, bytes.size() - kDigestLine);
  const std::string_view digest = bytes.substr(bytes.size() - kDigestLine, 64);
  if (bytes.back() != '\n' || hash::sha256_hex(body) != digest) return damaged;
  std::string_view rest = body.substr(kMagic.size());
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
  if (!rest.empty()) return damaged;
  return out;
}

// One file of a cut-off batch, put back when it holds a state of the batch.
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
  if (std::find(f.states.begin(), f.states.end(), digest) == f.states.end()) {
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
    for (const ParsedFile& f : *files) roll_back_file(root, f, out);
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
  std::this_thread::sleep_for(std::chrono::minutes(1));
}

}  // namespace tessarin::tools::edit
