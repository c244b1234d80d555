#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <latch>
#include <semaphore>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/environment_lock.h"
#include "platform/platform.h"
#include "platform/project_file.h"
#include "platform/memory.h"
#include "platform/read_file_blocks.h"
#include "platform/runtime_file.h"
#include "platform/threads.h"

namespace fs = std::filesystem;

namespace tessarin::platform {

std::shared_mutex& environment_mutex() {
  static std::shared_mutex mu;
  return mu;
}

std::optional<std::string> get_env(const char* name) {
  std::string s;
  {
    std::shared_lock lock(environment_mutex());
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    s = v;
  }
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string> get_env_nonempty(const char* name) {
  auto v = get_env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<fs::path> home_dir() {
  if (auto h = get_env_nonempty("HOME")) return fs::path(*h);
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr && result->pw_dir != nullptr &&
      result->pw_dir[0] != '\0') {
    std::string dir(result->pw_dir);
    if (text::is_valid_utf8(dir)) return fs::path(dir);
  }
  return std::nullopt;
}

namespace {
std::optional<fs::path> xdg_dir(const char* var, const char* fallback) {
  if (auto v = get_env_nonempty(var)) {
    fs::path p(*v);
    if (p.is_absolute()) return p;
  }
  auto h = home_dir();
  if (!h) return std::nullopt;
  return *h / fallback;
}
}  // namespace

std::optional<fs::path> local_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

Result<fs::path> canonicalize(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return Error(fmt::format("failed to canonicalize {}: {}", p.string(), ec.message()));
  return c;
}

fs::path strip_verbatim_prefix(const fs::path& p) { return p; }

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::optional<std::string> folder_unlistable(const fs::path& p) {
  DIR* dir = ::opendir(p.c_str());
  if (dir == nullptr) return errno_text(errno);
  ::closedir(dir);
  return std::nullopt;
}

std::string case_fold_for_key(std::string_view path) { return std::string(path); }

bool is_system_path(const fs::path& p, const std::optional<fs::path>& home) {
  return is_system_path_linux(p.string(), home ? home->string() : std::string());
}

namespace {

template <class Text>
Result<Text> read_fd_into(int fd, const fs::path& p, Text out, const struct stat* opened = nullptr,
                          struct timespec* modified = nullptr);

template <class Text>
Result<Text> read_file_into(const fs::path& p, Text out) {
  // A FIFO put where a file was expected would hold the open, a device
  // the read, for good: neither is waited on.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error(fmt::format("failed to open {}: {}", p.string(), std::strerror(errno)));
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  if (stated && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("failed to open {}: not a regular file", p.string()));
  }
  return read_fd_into(fd, p, std::move(out), stated ? &st : nullptr, nullptr);
}

// Takes `fd` and closes it. `opened`, when given, is the fstat the opener
// already took.
template <class Text>
Result<Text> read_fd_into(int fd, const fs::path& p, Text out, const struct stat* opened, struct timespec* modified) {
  // Read straight into a buffer of the file's size, one byte over so that
  // the end shows in the first pass: growing by appends can leave up to
  // twice the file's size allocated for as long as the content is kept.
  struct stat st {};
  std::size_t expected = 0;
  const bool stated = opened != nullptr ? (st = *opened, true) : ::fstat(fd, &st) == 0;
  if (stated && S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  if (modified != nullptr) *modified = stated && st.st_mtim.tv_sec >= 0 ? st.st_mtim : timespec{};
  out.resize(expected > 0 ? expected + 1 : 4096);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const std::size_t asked = out.size() - used;
    ssize_t n = ::read(fd, out.data() + used, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error(fmt::format("failed to read {}: {}", p.string(), std::strerror(err)));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // Short of the byte over, at the size the fstat gave: that is the end,
    // and a read more to see it costs a system call a file for nothing.
    if (expected > 0 && used == expected && static_cast<std::size_t>(n) < asked) break;
  }
  ::close(fd);
  out.resize(used);
  if (out.capacity() > used + used / 8 + 64) out.shrink_to_fit();
  return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& p) { return read_file_into(p, std::string()); }

Result<std::pmr::string> read_file(const fs::path& p, std::pmr::memory_resource& blocks) {
  return read_file_into(p, std::pmr::string(&blocks));
}

namespace {

// O_NONBLOCK: opening a FIFO waits for a writer otherwise.
constexpr int kProjectFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// `fd` when it is open on a regular file (its fstat in `st`), else -1 with
// errno set and `fd` closed.
int regular_or_closed(int fd, struct stat& st) {
  if (fd < 0) return -1;
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    const int err = stated ? EINVAL : errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int open_regular_file(const fs::path& p, struct stat& st) {
  return regular_or_closed(::open(p.c_str(), kProjectFileFlags | O_NOFOLLOW), st);
}

int open_project_file(const fs::path& p, struct stat& st) {
  struct open_how how {};
  how.flags = kProjectFileFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how));
  // Before Linux 5.6 only the last component can be held to no link.
  if (fd < 0 && errno == ENOSYS) return open_regular_file(p, st);
  return regular_or_closed(fd, st);
}

int open_project_file(const fs::path& p) {
  struct stat st {};
  return open_project_file(p, st);
}

Result<std::string> read_project_file(const fs::path& p, struct timespec* modified) {
  struct stat st {};
  const int fd = open_project_file(p, st);
  if (fd < 0) return Error(fmt::format("failed to open {}: {}", p.string(), std::strerror(errno)));
  return read_fd_into(fd, p, std::string(), &st, modified);
}

bool pread_full(int fd, char* out, std::size_t n, std::uint64_t offset, std::size_t& got) {
  got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

Result<std::string> read_whole_fd(int fd) {
  std::string out;
  constexpr std::size_t kStep = 65536;
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + kStep);
    std::size_t got = 0;
    if (!pread_full(fd, out.data() + at, kStep, at, got)) return Error(errno_text(errno));
    out.resize(at + got);
    if (got < kStep) return out;
  }
}

bool fd_holds_exactly(int fd, std::string_view want) {
  char buf[65536];
  for (std::size_t at = 0;;) {
    std::size_t got = 0;
    if (!pread_full(fd, buf, sizeof buf, at, got)) return false;
    if (got == 0) return at == want.size();
    if (at + got > want.size() || want.compare(at, got, std::string_view(buf, got)) != 0) return false;
    at += got;
  }
}

std::uint64_t birth_time_ns(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME) == 0) return 0;
  return static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1'000'000'000u + st.stx_btime.tv_nsec;
}

namespace {

std::function<int(AtomicReplaceStep)>& atomic_replace_fault() {
  static std::function<int(AtomicReplaceStep)> fault;
  return fault;
}

// errno after a failed call, or the injected one.
bool faulted(AtomicReplaceStep step) {
  const auto& fault = atomic_replace_fault();
  if (!fault) return false;
  const int err = fault(step);
  if (err == 0) return false;
  errno = err;
  return true;
}

}  // namespace

std::string errno_text(int err) { return std::strerror(err); }

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

void set_atomic_replace_fault_for_testing(std::function<int(AtomicReplaceStep)> fault) {
  atomic_replace_fault() = std::move(fault);
}

std::string replacement_name(std::string_view name, std::string_view hex) {
  // A name within NAME_MAX must keep one within it: the target's name is
  // cut, at the start of a UTF-8 character, to leave room for the rest.
  constexpr std::size_t kNameMax = 255;
  const std::size_t rest = 1 + 1 + hex.size() + 4;
  std::size_t keep = std::min(name.size(), kNameMax > rest ? kNameMax - rest : 0);
  while (keep > 1 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format(".{}.{}.tmp", name.substr(0, keep), hex);
}

namespace {

// Writes the temporary whole; `flush` makes it durable before the rename.
Result<void> fill_staged(StagedReplacement& staged, std::string_view data, bool flush);

// Whether an unnamed file can be given a name through /proc, checked once.
bool proc_fd_links() {
  static const bool ok = ::access("/proc/self/fd", X_OK) == 0;
  return ok;
}

// The 12 hex digits a staged temporary is named with, drawn from its own
// file's identity: a file of the pattern whose digits are not those of its
// own device and inode was never a temporary this code made.
std::string staged_tag(const struct stat& st) {
  std::uint64_t x = static_cast<std::uint64_t>(st.st_ino) * 0x9E3779B97F4A7C15ull ^
                    (static_cast<std::uint64_t>(st.st_dev) + 0x7374616765642121ull);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return fmt::format("{:012x}", x & 0xFFFFFFFFFFFFull);
}

// The tagged name of the open temporary `fd` beside `name`, once its writer
// holds the file's lock: an open file description's lock lasts exactly as
// long as its writer, however that ends. None when either cannot be had,
// and the temporary keeps a random name no sweep removes.
std::optional<std::string> tagged_staged_name(int fd, const std::string& name) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  struct stat st;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return replacement_name(name, staged_tag(st));
}

// The extended attributes of the file `from` put on `to`: its access list
// above all, without which the mode's group bits (the list's mask) would
// give the owning group what the list withheld. One that cannot be set is
// left off; so are file capabilities, which any write of the content drops.
void copy_extended_attributes(int from, int to) {
  std::vector<char> names(1024);
  ssize_t listed = 0;
  for (int attempt = 0;; ++attempt) {
    listed = ::flistxattr(from, names.data(), names.size());
    if (listed >= 0) break;
    if (errno != ERANGE || attempt >= 4) return;
    const ssize_t need = ::flistxattr(from, nullptr, 0);
    if (need <= 0) return;
    names.resize(static_cast<std::size_t>(need) + 64);
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
    const std::string_view attr(names.data() + at);
    at += attr.size() + 1;
    if (attr.empty() || attr == "security.capability") continue;
    const std::string key(attr);
    const ssize_t size = ::fgetxattr(from, key.c_str(), nullptr, 0);
    if (size < 0) continue;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(from, key.c_str(), value.data(), value.size());
    if (got < 0) continue;
    (void)::fsetxattr(to, key.c_str(), value.data(), static_cast<std::size_t>(got), 0);
  }
}

// The temporary beside `name`: `private_file` makes a 0600 file whatever
// the target was; otherwise it gets the target's bits and owner. Where the
// file system allows, the temporary has no name until it is complete, so a
// process killed meanwhile leaves nothing in the folder.
Result<StagedReplacement> create_staged(int dir_fd, const std::string& name, bool private_file,
                                        bool ask_seam = true) {
  struct stat st;
  const bool existed = !private_file && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISREG(st.st_mode);
  StagedReplacement staged;
  std::string tmp;
  bool anonymous = false;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // A new public file's mode is 0666 less the umask, applied by the kernel.
    const mode_t mode = (existed || private_file) ? 0600 : 0666;
    if (ask_seam && faulted(AtomicReplaceStep::Create)) {
      fd = -1;
    } else {
      if (proc_fd_links()) {
        fd = ask_seam && faulted(AtomicReplaceStep::Unnamed)
                 ? -1
                 : ::openat(dir_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
        // Kernels and file systems without unnamed files answer one of these.
        if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
          return Error(errno_text(errno));
      }
      auto suffix = random_hex(6);
      if (!suffix) {
        if (fd >= 0) ::close(fd);
        return suffix.error();
      }
      tmp = replacement_name(name, *suffix);
      if (fd >= 0) {
        // The name it gets just before the rename.
        anonymous = true;
        if (auto tagged = tagged_staged_name(fd, name)) tmp = std::move(*tagged);
      } else {
        fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // Named from the start: the random name lasts until the file is
        // locked and can take its tagged one, before a byte is written.
        if (fd >= 0) {
          if (auto tagged = tagged_staged_name(fd, name);
              tagged && ::renameat2(dir_fd, tmp.c_str(), dir_fd, tagged->c_str(), RENAME_NOREPLACE) == 0)
            tmp = std::move(*tagged);
        }
      }
    }
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) return Error(errno_text(errno));
  }
  staged.dir_fd = dir_fd;
  staged.name = name;
  staged.planned = tmp;
  staged.tmp = anonymous ? std::string() : std::move(tmp);
  staged.anonymous = anonymous;
  staged.fd = UniqueFd(fd);
  if (existed) {
    // Owner first: a change of owner clears set-id bits that fchmod then restores.
    // Where the owner cannot be kept, the group still may be.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 &&
        (errno != EPERM || (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM)))
      return Error(errno_text(errno));
    if (::fchmod(fd, st.st_mode & 07777) != 0) return Error(errno_text(errno));
    UniqueFd was(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (was.ok()) copy_extended_attributes(was.get(), fd);
  } else if (private_file && ::fchmod(fd, 0600) != 0) {
    return Error(errno_text(errno));
  }
  return staged;
}

// Names a complete unnamed temporary beside its target, so that the rename
// can put it in place; errno is set on failure.
bool link_anonymous(StagedReplacement& staged) {
  const std::string proc = "/proc/self/fd/" + std::to_string(staged.fd.get());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = staged.planned;
    if (attempt > 0 || tmp.empty()) {
      auto suffix = random_hex(6);
      if (!suffix) {
        errno = EIO;
        return false;
      }
      tmp = replacement_name(staged.name, *suffix);
    }
    if (::linkat(AT_FDCWD, proc.c_str(), staged.dir_fd, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      staged.tmp = std::move(tmp);
      staged.anonymous = false;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// One replacement; a private file's folder is flushed after the rename.
Result<void> replace_file_at(int dir_fd, const std::string& name, std::string_view data, bool private_file,
                             bool durable = true) {
  auto staged = create_staged(dir_fd, name, private_file);
  if (!staged) return staged.error();
  if (auto filled = fill_staged(*staged, data, durable); !filled) return filled;
  if (auto committed = commit_replacement(*staged); !committed) return committed;
  // The rename is durable only once the folder is.
  if (durable && private_file && ::fsync(dir_fd) != 0 && errno != EINVAL) return Error(errno_text(errno));
  return {};
}

Result<void> replace_file(const fs::path& target, std::string_view data, bool private_file, bool durable = true) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Error(errno_text(errno));
  auto r = replace_file_at(dir_fd, target.filename().string(), data, private_file, durable);
  ::close(dir_fd);
  return r;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<void> atomic_replace_file_at(int dir_fd, const std::string& name, std::string_view data) {
  return replace_file_at(dir_fd, name, data, false);
}

StagedReplacement::~StagedReplacement() { discard_replacement(*this); }

Result<StagedReplacement> create_replacement_at(int dir_fd, const std::string& name) {
  return create_staged(dir_fd, name, false);
}

std::vector<Result<StagedReplacement>> create_replacements_at(const std::vector<std::pair<int, std::string>>& targets,
                                                              const ParallelRunner& run) {
  std::size_t tried = targets.size();
  std::optional<Error> injected;
  for (std::size_t i = 0; i < targets.size() && atomic_replace_fault(); ++i) {
    if (faulted(AtomicReplaceStep::Create)) {
      tried = i;
      injected = Error(errno_text(errno));
      break;
    }
  }
  std::vector<std::optional<Result<StagedReplacement>>> slots(tried);
  run(tried, [&](std::size_t i) { slots[i].emplace(create_staged(targets[i].first, targets[i].second, false, false)); });
  std::vector<Result<StagedReplacement>> out;
  out.reserve(targets.size());
  for (auto& slot : slots) {
    if (slot) {
      out.push_back(std::move(*slot));
    } else {
      out.push_back(Error(std::string("not tried")));
    }
  }
  while (out.size() < targets.size()) out.push_back(*injected);
  return out;
}

Result<void> fill_replacement(StagedReplacement& staged, std::string_view data) {
  return fill_staged(staged, data, true);
}

namespace {

Result<void> fill_staged(StagedReplacement& staged, std::string_view data, bool flush) {
  const int fd = staged.fd.get();
  auto fail = [&](int err) {
    discard_replacement(staged);
    return Error(errno_text(err));
  };
  if (faulted(AtomicReplaceStep::Write)) return fail(errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (flush && (faulted(AtomicReplaceStep::Flush) || ::fsync(fd) != 0)) return fail(errno);
  return {};
}

}  // namespace

Result<void> commit_replacement(StagedReplacement& staged) {
  if (faulted(AtomicReplaceStep::Rename) || (staged.anonymous && !link_anonymous(staged)) ||
      ::renameat(staged.dir_fd, staged.tmp.c_str(), staged.dir_fd, staged.name.c_str()) != 0) {
    const int err = errno;
    discard_replacement(staged);
    return Error(errno_text(err));
  }
  staged.fd = UniqueFd();
  staged.tmp.clear();
  return {};
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in `dir_fd` is still the file `was` describes; `seen` gets
// what is there (zeroed when nothing is).
bool still_the_file(int dir_fd, const std::string& name, const ReplacedFile& was, struct stat& seen) {
  if (::fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    seen = {};
    return false;
  }
  if (!S_ISREG(seen.st_mode) || seen.st_dev != was.dev || seen.st_ino != was.ino || seen.st_size != was.size ||
      seen.st_mtim.tv_sec != was.mtime_sec || seen.st_mtim.tv_nsec != was.mtime_nsec)
    return false;
  if (!was.bytes) return true;
  // A save in place within one tick of the clock keeps the time; the bytes show it.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened;
  if (!fd.ok() || ::fstat(fd.get(), &opened) != 0 || !same_file(opened, seen)) return false;
  return fd_holds_exactly(fd.get(), *was.bytes);
}

// After an exchange put a changed file aside: it goes back in place and the
// temporary is removed. A save that went over the temporary meanwhile is the
// newest of all, so it keeps the name and the file it superseded goes, as
// its own rename would have dropped it. The folder is flushed: a temporary
// name left holding the save by a crash would be swept later.
void undo_exchange(StagedReplacement& staged, const struct stat& put_aside) {
  struct stat ours {};
  const bool know_ours = ::fstat(staged.fd.get(), &ours) == 0;
  const char* tmp = staged.tmp.c_str();
  const char* name = staged.name.c_str();
  if (::renameat2(staged.dir_fd, tmp, staged.dir_fd, name, RENAME_EXCHANGE) != 0) {
    ::renameat(staged.dir_fd, tmp, staged.dir_fd, name);
  } else {
    struct stat back {};
    const bool ours_back = know_ours && ::fstatat(staged.dir_fd, tmp, &back, AT_SYMLINK_NOFOLLOW) == 0 &&
                           same_file(back, ours);
    if (ours_back) {
      ::unlinkat(staged.dir_fd, tmp, 0);
    } else if (::renameat2(staged.dir_fd, tmp, staged.dir_fd, name, RENAME_EXCHANGE) == 0 &&
               ::fstatat(staged.dir_fd, tmp, &back, AT_SYMLINK_NOFOLLOW) == 0 && same_file(back, put_aside)) {
      ::unlinkat(staged.dir_fd, tmp, 0);
    }
  }
  staged.tmp.clear();
  staged.fd = UniqueFd();
  ::fsync(staged.dir_fd);
}

}  // namespace

ReplacedFile replaced_file_of(const struct stat& st) {
  return ReplacedFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec), std::nullopt};
}

Result<GuardedCommit> commit_replacement_over(StagedReplacement& staged, const std::optional<ReplacedFile>& was) {
  auto fail = [&](int err) -> Result<GuardedCommit> {
    discard_replacement(staged);
    return Error(errno_text(err));
  };
  if (faulted(AtomicReplaceStep::Rename) || (staged.anonymous && !link_anonymous(staged))) return fail(errno);
  const unsigned flags = was ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  const int rc = faulted(AtomicReplaceStep::Exchange)
                     ? -1
                     : ::renameat2(staged.dir_fd, staged.tmp.c_str(), staged.dir_fd, staged.name.c_str(), flags);
  if (rc != 0) {
    const int err = errno;
    // Gone, or made meanwhile: either is another program's doing.
    if ((was && err == ENOENT) || (!was && err == EEXIST)) {
      discard_replacement(staged);
      return GuardedCommit::TargetChanged;
    }
    if (err != EINVAL && err != ENOSYS) return fail(err);
    if (::renameat(staged.dir_fd, staged.tmp.c_str(), staged.dir_fd, staged.name.c_str()) != 0) return fail(errno);
  } else if (was) {
    struct stat put_aside;
    if (!still_the_file(staged.dir_fd, staged.tmp, *was, put_aside)) {
      undo_exchange(staged, put_aside);
      return GuardedCommit::TargetChanged;
    }
    ::unlinkat(staged.dir_fd, staged.tmp.c_str(), 0);
  }
  staged.fd = UniqueFd();
  staged.tmp.clear();
  return GuardedCommit::Committed;
}

void discard_replacement(StagedReplacement& staged) {
  if (staged.anonymous) {
    // Unnamed: closing it is all that frees it.
    staged.fd = UniqueFd();
    staged.anonymous = false;
    return;
  }
  if (staged.tmp.empty()) return;
  staged.fd = UniqueFd();
  ::unlinkat(staged.dir_fd, staged.tmp.c_str(), 0);
  staged.tmp.clear();
}

namespace {

// ".{name}.{12 lower-case hex}.tmp" with a name of at least one byte.
bool is_replacement_name(std::string_view n) {
  constexpr std::size_t kHex = 12;
  constexpr std::string_view kEnd = ".tmp";
  if (n.size() < 1 + 1 + 1 + kHex + kEnd.size() || n.front() != '.' || !n.ends_with(kEnd)) return false;
  const std::string_view hex = n.substr(n.size() - kEnd.size() - kHex, kHex);
  if (n[n.size() - kEnd.size() - kHex - 1] != '.') return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<std::vector<std::string>> entry_names_at(int dir_fd) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error(errno_text(errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return Error(errno_text(err));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Error(errno_text(err));
  return names;
}

namespace {

// Removes the regular file `name` unless a live writer holds its lock, and
// when `own_tag` only if its name carries its own identity's digits.
bool remove_unheld_at(int dir_fd, const std::string& name, bool own_tag) {
  // Looked at before it is opened: opening a device or a FIFO may act.
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened;
  if (!fd.ok() || ::fstat(fd.get(), &opened) != 0 || !same_file(opened, st)) return false;
  if (own_tag && (name.size() < 16 || std::string_view(name).substr(name.size() - 16, 12) != staged_tag(opened)))
    return false;
  // Its writer holds a lock on it while it lives; ours now keeps the
  // answer from changing.
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) return false;
  struct stat named;
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, opened)) return false;
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

}  // namespace

void remove_stale_replacements_at(int dir_fd) {
  auto names = entry_names_at(dir_fd);
  if (!names) return;
  for (const std::string& name : *names) {
    if (is_replacement_name(name)) (void)remove_unheld_at(dir_fd, name, true);
  }
}

bool remove_unheld_file_at(int dir_fd, const std::string& name) { return remove_unheld_at(dir_fd, name, false); }

Result<void> write_private_file_at(int dir_fd, const std::string& name, std::string_view data) {
  return replace_file_at(dir_fd, name, data, true);
}

Result<void> write_private_file(const fs::path& target, std::string_view data) {
  return replace_file(target, data, true);
}

Result<void> write_private_runtime_file(const fs::path& target, std::string_view data) {
  return replace_file(target, data, true, false);
}

namespace {

// One component below `dir_fd`, never through a link; with `create` a missing
// folder is made first. Existing folders, the common case, cost one call.
int open_component(int dir_fd, const char* name, bool create) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir_fd, name, 0700) != 0 && errno != EEXIST) return -1;
    fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0 && errno == ENOTDIR) {
    // A link to a folder may report ENOTDIR here; the link is the cause.
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    else errno = ENOTDIR;
  }
  return fd;
}

}  // namespace

int open_dir_beneath(int base_fd, const fs::path& rel, bool create) {
  int fd = -1;  // -1 while still at base_fd, which stays the caller's
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    const int next = open_component(fd < 0 ? base_fd : fd, name.c_str(), create);
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (next < 0) {
      errno = err;
      return -1;
    }
    fd = next;
  }
  return fd >= 0 ? fd : ::fcntl(base_fd, F_DUPFD_CLOEXEC, 0);
}

int open_data_dir(const fs::path& root, bool create, bool create_root) {
  std::string text = root.native();
  if (!text.empty() && text.back() != '/') text.push_back('/');
  text.append(".tessarin");
  // The usual case in one call: the folder is there.
  int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno != ENOENT || !create) {
    if (errno == ENOTDIR) {
      struct stat st;
      if (::lstat(text.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
      else
        errno = ENOTDIR;
    }
    return -1;
  }
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.ok()) {
    if (errno != ENOENT || !create_root) return -1;
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
      errno = ec.value();
      return -1;
    }
    root_fd = UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.ok()) return -1;
  }
  const bool made = ::mkdirat(root_fd.get(), ".tessarin", 0700) == 0;
  if (!made && errno != EEXIST) return -1;
  fd = open_component(root_fd.get(), ".tessarin", false);
  if (fd >= 0 && made) {
    // Written only here, as the folder is made: a folder left with an empty
    // ignore file (a full disk, a file size limit) would keep it, and git
    // would list the snapshot and the stores for a commit. So the folder is
    // made whole or not at all; one another process has put files in since
    // is kept, without it, as before.
    UniqueFd ignore(::openat(fd, ".gitignore", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    const int open_err = errno;
    const ssize_t n = ignore.ok() ? ::write(ignore.get(), "*\n", 2) : -1;
    if (n != 2 && !(!ignore.ok() && open_err == EEXIST)) {
      const int err = ignore.ok() ? (n < 0 ? errno : ENOSPC) : open_err;
      ignore = UniqueFd();
      ::unlinkat(fd, ".gitignore", 0);
      if (::unlinkat(root_fd.get(), ".tessarin", AT_REMOVEDIR) == 0) {
        ::close(fd);
        errno = err;
        return -1;
      }
    }
  }
  return fd;
}

Result<UniqueFd> ensure_private_dir(const fs::path& base, const fs::path& rel) {
  int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) return Error(ec.message());
    base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (base_fd < 0) return Error(errno_text(errno));
  UniqueFd base_owned(base_fd);
  UniqueFd dir(open_dir_beneath(base_fd, rel, true));
  if (!dir.ok()) return Error(errno_text(errno));
  return dir;
}

Result<void> atomic_replace_file(const fs::path& target, std::string_view data) {
  return replace_file(target, data, false);
}

Result<fs::path> descriptor_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return Error(ec.message());
  return p;
}

Result<fs::path> ensure_data_dir(const fs::path& base) {
  const fs::path dir = base / ".tessarin";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(fmt::format("ensuring tessarin data dir at {}: {}", dir.string(), ec.message()));
  return dir;
}

Result<void> secure_random_bytes(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("system random source failed: {}", std::strerror(errno)));
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (auto r = secure_random_bytes(raw.data(), raw.size()); !r) return r.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

// The link's text, and whether it carries the mark of a file gone from its
// path (a real path that ends so, and exists, is taken as it is).
Result<std::pair<fs::path, bool>> read_exe_link() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(fmt::format("failed to read the executable path: {}", ec.message()));
  std::string text = p.string();
  struct stat st;
  if (text.ends_with(kDeletedMark) && ::lstat(text.c_str(), &st) != 0) {
    text.resize(text.size() - kDeletedMark.size());
    return std::make_pair(fs::path(text), true);
  }
  return std::make_pair(std::move(p), false);
}

}  // namespace

Result<fs::path> current_exe() {
  auto link = read_exe_link();
  if (!link) return link.error();
  return std::move(link->first);
}

bool current_exe_replaced() {
  auto link = read_exe_link();
  return link && link->second;
}

namespace {

// The main thread's scheduling policy for the calling thread while this
// lives, then the thread's own again; and its nice value for a child to
// take. Best effort: a change the system refuses is left out.
class MainThreadScheduling {
 public:
  MainThreadScheduling() {
    const pid_t main_thread = ::getpid();  // its thread id is the process id
    sched_param main_param{};
    const int main_policy = ::sched_getscheduler(main_thread);
    const int own = ::sched_getscheduler(0);
    if (main_policy >= 0 && own >= 0 && ::sched_getparam(main_thread, &main_param) == 0 &&
        ::sched_getparam(0, &own_param_) == 0 &&
        (own != main_policy || own_param_.sched_priority != main_param.sched_priority) &&
        ::sched_setscheduler(0, main_policy, &main_param) == 0)
      own_policy_ = own;
    errno = 0;
    nice_ = ::getpriority(PRIO_PROCESS, static_cast<id_t>(main_thread));
    nice_known_ = errno == 0;
  }
  ~MainThreadScheduling() {
    if (own_policy_ >= 0) (void)::sched_setscheduler(0, own_policy_, &own_param_);
  }
  MainThreadScheduling(const MainThreadScheduling&) = delete;
  MainThreadScheduling& operator=(const MainThreadScheduling&) = delete;

  // In a child after its fork (a system call only): a nice value below the
  // forking thread's may be refused.
  void take_nice() const {
    if (nice_known_) (void)::setpriority(PRIO_PROCESS, 0, nice_);
  }

 private:
  int own_policy_ = -1;  // to go back to; -1 when nothing was changed
  sched_param own_param_{};
  int nice_ = 0;
  bool nice_known_ = false;
};

}  // namespace

Result<std::uint32_t> spawn_detached(const fs::path& exe, const std::vector<std::string>& args,
                                     const std::optional<fs::path>& stderr_path, const EnvironmentSettings& set) {
  // Opened here, so that a log that cannot be opened is this call's error.
  UniqueFd err_log;
  if (stderr_path) {
    err_log = UniqueFd(::open(stderr_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!err_log.ok()) return Error(fmt::format("failed to open {}: {}", stderr_path->string(), std::strerror(errno)));
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Error(fmt::format("failed to create pipe: {}", std::strerror(errno)));
  int execfd[2];
  if (::pipe2(execfd, O_CLOEXEC) != 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return Error(fmt::format("failed to create pipe: {}", std::strerror(errno)));
  }
  std::vector<std::string> argv_store;
  argv_store.push_back(exe.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Made before the fork: the child of a threaded process may not allocate.
  std::vector<std::string> env_store;
  {
    std::shared_lock lock(environment_mutex());
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view var(*e);
      const std::string_view name = var.substr(0, var.find('='));
      const bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; });
      if (!replaced) env_store.emplace_back(var);
    }
  }
  for (const auto& [name, value] : set) env_store.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : env_store) envp.push_back(v.data());
  envp.push_back(nullptr);
  // The children run as the process's main thread does, from their fork on:
  // a fork from a pool thread would hand that thread's batch policy to the
  // whole daemon, whose serving threads then wait out a busy core's slice
  // at every wake-up (and so would the two forks before the exec).
  const MainThreadScheduling main_scheduling;

  pid_t first = ::fork();
  if (first < 0) {
    for (int fd : {pipefd[0], pipefd[1], execfd[0], execfd[1]}) ::close(fd);
    return Error(fmt::format("failed to fork: {}", std::strerror(errno)));
  }
  if (first == 0) {
    ::setsid();
    pid_t second = ::fork();
    if (second != 0) {
      std::int32_t v = second;  // -1 on failure
      (void)!::write(pipefd[1], &v, sizeof v);
      ::_exit(0);
    }
    // The child leads a process group of its own, holds none of our
    // descriptors (sockets, inotify, pipes without O_CLOEXEC) and starts
    // with the default signal mask and dispositions.
    ::setpgid(0, 0);
    main_scheduling.take_nice();
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(err_log.ok() ? err_log.get() : devnull, 2);
    }
    // The pipe's write end stays until the exec closes it (O_CLOEXEC): an
    // exec that fails writes its errno there first.
    const int report = ::fcntl(execfd[1], F_DUPFD_CLOEXEC, 3);
    const auto keep = static_cast<unsigned>(report >= 3 ? report : 3);
    for (unsigned fd = 3; fd < keep; ++fd) ::close(static_cast<int>(fd));
    if (::syscall(SYS_close_range, keep + 1, ~0u, 0u) != 0) {
      for (int fd = static_cast<int>(keep) + 1; fd < 65536; ++fd) ::close(fd);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    const std::int32_t failed = errno;
    if (report >= 0) (void)!::write(report, &failed, sizeof failed);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  ::close(execfd[1]);
  // All of a word, or less when the last write end closed first.
  const auto read_word = [](int fd, std::int32_t& word) {
    std::size_t got = 0;
    while (got < sizeof word) {
      const ssize_t n = ::read(fd, reinterpret_cast<char*>(&word) + got, sizeof word - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got == sizeof word;
  };
  std::int32_t child = -1;
  const bool named = read_word(pipefd[0], child);
  ::close(pipefd[0]);
  int status;
  ::waitpid(first, &status, 0);
  // The end of the stream once the exec closed the last write end; the
  // errno of an exec that failed.
  std::int32_t exec_errno = 0;
  const bool exec_failed = named && child > 0 && read_word(execfd[0], exec_errno);
  ::close(execfd[0]);
  if (!named || child <= 0) return Error("failed to start detached process");
  if (exec_failed) return Error(fmt::format("failed to run {}: {}", exe.string(), std::strerror(exec_errno)));
  return static_cast<std::uint32_t>(child);
}

bool process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; it only waits for a parent to reap it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return false;
  }
  return true;
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessInfo info{static_cast<std::uint32_t>(std::strtoul(name.c_str(), nullptr, 10)), {}};
    std::error_code ec2;
    info.exe = fs::read_symlink(entry.path() / "exe", ec2);
    out.push_back(std::move(info));
  }
  return out;
}

Result<void> terminate_process(std::uint32_t pid, bool force) {
  if (::kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM) != 0)
    return Error(fmt::format("failed to terminate process {}: {}", pid, std::strerror(errno)));
  return {};
}

namespace {
thread_local std::string tls_thread_name;
}

void set_thread_name(std::string_view name) {
  tls_thread_name = std::string(name);
  // The kernel keeps 15 bytes plus the terminator; cut on a character boundary.
  std::string os(name.substr(0, 15));
  while (!os.empty() && !text::is_valid_utf8(os)) os.pop_back();
  ::pthread_setname_np(::pthread_self(), os.c_str());
}

const std::string& thread_name() { return tls_thread_name; }

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

// Under the sanitizers their own allocator serves every block and glibc's is
// never started: its trims and counts would be of nothing, and two first
// calls at once would race on starting it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSARIN_SANITIZER_ALLOCATOR 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

void release_free_memory() {
  release_thread_memory();
#ifndef TESSARIN_SANITIZER_ALLOCATOR
  (void)::malloc_trim(0);
#endif
}

std::size_t allocated_bytes() {
#ifdef TESSARIN_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

void release_thread_memory() {
  // Above the size whose free makes glibc trim the arena's top (64 KiB) and
  // below its mapping threshold (128 KiB by default, 256 KiB once
  // tune_allocator ran), so it comes from this thread's arena and goes back
  // into it. The barrier keeps the compiler from dropping the pair.
  constexpr std::size_t kTrimProbe = 96 * 1024;
  void* probe = ::malloc(kTrimProbe);
  asm volatile("" : : "r"(probe) : "memory");
  ::free(probe);
}

namespace {

// The heaps of the allocator's thread arenas: glibc maps each on a 64 MiB
// boundary (its largest heap size), read-write up to its current size. A
// count that grows tells a new arena, as cheaply as one read of the maps;
// malloc_info would tell the same by walking every arena under its lock.
std::size_t arena_heap_count() {
  constexpr std::uintptr_t kHeapAlign = std::uintptr_t{64} << 20;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::size_t n = 0;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    if (!path.empty() || perms.rfind("rw", 0) != 0) continue;
    const std::uintptr_t start = std::strtoull(range.c_str(), nullptr, 16);
    if (start != 0 && start % kHeapAlign == 0) ++n;
  }
  return n;
}

}  // namespace

void release_idle_arenas() {
#ifdef TESSARIN_SANITIZER_ALLOCATOR
  return;  // the sanitizers' allocator keeps no arenas
#endif
  const std::size_t before = arena_heap_count();
  constexpr std::size_t kMostTakers = 64;
  std::binary_semaphore holds(0), told(0);
  bool trim = false;
  std::latch may_end(1);
  std::vector<std::thread> takers;
  takers.reserve(kMostTakers);
  // Takers start one at a time, each holding its arena until the last has
  // looked (one ending sooner would hand its arena to the next), until one
  // found none idle and made a new arena, which it leaves untouched.
  while (takers.size() < kMostTakers) {
    try {
      takers.emplace_back([&] {
        ::free(::malloc(1));  // takes this thread's arena
        holds.release();
        told.acquire();
        if (trim) release_thread_memory();
        holds.release();
        may_end.wait();
      });
    } catch (const std::system_error&) {
      break;
    }
    holds.acquire();
    trim = arena_heap_count() == before;
    told.release();
    holds.acquire();
    if (!trim) break;
  }
  may_end.count_down();
  for (std::thread& t : takers) t.join();
}

std::jthread release_free_memory_beside() {
  return run_beside([] { release_free_memory(); });
}

namespace {

// Whether the loader wrote into the object's read-only segments (text
// relocations): their pages are then private copies the file does not hold.
bool has_text_relocations(const struct dl_phdr_info* info) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (const auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return true;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

}  // namespace

void release_program_pages() {
  // The executable first, then the shared libraries it loaded (the C
  // library's code is much of what an idle process keeps resident). The
  // kernel's own object is no file's copy and is left alone.
  (void)::dl_iterate_phdr(
      [](struct dl_phdr_info* info, std::size_t, void*) -> int {
        const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.starts_with("linux-vdso") || name.starts_with("linux-gate") || has_text_relocations(info)) return 0;
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          // A writable segment holds relocated and written pages that the
          // file does not: dropped, they would read back wrong.
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
          const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          const std::uintptr_t from = (start + page - 1) / page * page;
          const std::uintptr_t to = (start + ph.p_memsz) / page * page;
          if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        }
        return 0;
      },
      nullptr);
}

namespace {

// The advice for the whole pages inside [p, p + n): a page only partly in
// the range may hold someone else's bytes.
void advise_whole_pages(void* p, std::size_t n, int advice) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (start + page - 1) / page * page;
  const std::uintptr_t to = (start + n) / page * page;
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, advice);
}

}  // namespace

void discard_pages(void* p, std::size_t n) { advise_whole_pages(p, n, MADV_DONTNEED); }

void populate_pages(void* p, std::size_t n) { advise_whole_pages(p, n, MADV_POPULATE_WRITE); }

void tune_allocator() {
  // A fixed threshold also stops glibc from raising it each time a large
  // block is freed, which is what moves those blocks into the arenas.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void yield_on_wakeup() {
  // On Linux this applies to the calling thread alone.
  sched_param param{};
  (void)::sched_setscheduler(0, SCHED_BATCH, &param);
}

NormalPolicyScope::NormalPolicyScope() : previous_(::sched_getscheduler(0)) {
  sched_param param{};
  if (previous_ != SCHED_BATCH && previous_ != SCHED_IDLE) {
    previous_ = -1;
  } else if (::sched_setscheduler(0, SCHED_OTHER, &param) != 0) {
    previous_ = -1;
  }
}

NormalPolicyScope::~NormalPolicyScope() {
  sched_param param{};
  if (previous_ >= 0) (void)::sched_setscheduler(0, previous_, &param);
}

void lower_thread_priority() {
  // On Linux both apply to the calling thread alone.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  yield_on_wakeup();
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, std::min(19, now + 10));
}

}  // namespace tessarin::platform
