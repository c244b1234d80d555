// The operating-system layer. Everything that differs between the Windows
// behaviour the product describes and this Linux build lives behind these calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

struct stat;

namespace tessarin::platform {

// The OS tag used in runtime and discovery file names.
inline constexpr std::string_view kOsTag = "linux";

// Environment: a value that is not valid UTF-8 counts as unset.
std::optional<std::string> get_env(const char* name);
// Like get_env, but an empty value counts as unset too.
std::optional<std::string> get_env_nonempty(const char* name);

// The user's profile folder: $HOME, else the passwd entry.
std::optional<std::filesystem::path> home_dir();
// Local data folder (trust store): $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> local_data_dir();
// Roaming application-data folder: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> config_dir();

// Canonical form from the file system. A verbatim prefix does not exist here,
// so stripping one is the identity.
Result<std::filesystem::path> canonicalize(const std::filesystem::path& p);
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& p);
// The canonical form, or `p` unchanged when it cannot be made canonical.
std::filesystem::path canonical_or_same(const std::filesystem::path& p);
// Whether this process may list the folder `p`: the system's error text when
// it may not. A folder one can enter but not read walks as an empty one.
std::optional<std::string> folder_unlistable(const std::filesystem::path& p);

// Lower-cases a root for ids and keys only where the file system ignores case.
std::string case_fold_for_key(std::string_view path);

// Too-broad roots: the file-system root, users' home folders and system folders.
// `home` is the caller's home folder, if known.
bool is_system_path(const std::filesystem::path& p, const std::optional<std::filesystem::path>& home);
// Pure text forms of the rule per platform (tested with each platform's strings).
bool is_system_path_linux(std::string_view path, std::string_view home);
bool is_system_path_windows(std::string_view path, std::string_view home);

// Replaces `name` inside the open folder `dir_fd`: a temporary beside it,
// unnamed where the file system allows (else ".{name}.{12 hex}.tmp" created
// exclusively, never through a link), given the target's permission bits (a
// new file: 0666 less the umask) and, where allowed, its owner and group;
// written, flushed to stable storage, named ".{name}.{12 hex}.tmp" and
// renamed over the target. On failure the temporary is removed and the
// target is unchanged; the error text is the system's. The writer holds a
// lock on its temporary, and the 12 hex digits are drawn from the
// temporary's own device and inode, unless the file system refuses the
// lock (the digits are then random).
Result<void> atomic_replace_file_at(int dir_fd, const std::string& name, std::string_view data);

// The name of the temporary of `name` with `hex` as its digits:
// ".{name}.{hex}.tmp", the target's name cut where the whole would pass the
// file-name limit.
std::string replacement_name(std::string_view name, std::string_view hex);

// The entry names of the open folder `dir_fd` ("." and ".." left out), read
// through a descriptor of its own so `dir_fd` stays open and unmoved.
Result<std::vector<std::string>> entry_names_at(int dir_fd);

// Removes what a writer killed before its rename left in the open folder
// `dir_fd`: a regular file of that pattern whose digits are its own
// device's and inode's (so made here as a temporary, never renamed into
// place) and that no live writer holds locked. Any other file of the
// pattern, a user's or one a killed writer had already swapped out of
// place, is left alone. Failures are ignored.
void remove_stale_replacements_at(int dir_fd);
// Removes the regular file `name` of the open folder `dir_fd` unless a live
// writer holds it locked (a temporary still being written); true when it
// was removed.
bool remove_unheld_file_at(int dir_fd, const std::string& name);
// The same for a path: its parent folder is opened first.
Result<void> atomic_replace_file(const std::filesystem::path& target, std::string_view data);

// Test seam: the step whose errno the hook returns (0 for none) fails there.
// Exchange is the swap of commit_replacement_over: EINVAL or ENOSYS there
// stands for a file system without it (the plain rename is taken), any other
// errno fails the commit.
// Unnamed is the open of an unnamed temporary: EOPNOTSUPP there stands for
// a file system without them (a named temporary is made instead).
enum class AtomicReplaceStep { Create, Write, Flush, Rename, Exchange, Unnamed };
void set_atomic_replace_fault_for_testing(std::function<int(AtomicReplaceStep)> fault);

// Owns a file descriptor and closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives the descriptor up to a new owner.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// atomic_replace_file_at in steps, for a writer that flushes many files at
// once: the temporary made (the Create step), written and flushed (Write,
// Flush; several may run at once on other threads), then renamed over the
// target (Rename). A failed step, a discard, and a replacement dropped
// unrenamed remove the temporary. `dir_fd` must stay open meanwhile.
struct StagedReplacement {
  StagedReplacement() = default;
  StagedReplacement(StagedReplacement&& other) noexcept
      : dir_fd(other.dir_fd),
        name(std::move(other.name)),
        tmp(std::exchange(other.tmp, {})),
        anonymous(std::exchange(other.anonymous, false)),
        planned(std::move(other.planned)),
        fd(std::move(other.fd)) {}
  StagedReplacement& operator=(StagedReplacement&&) = delete;
  ~StagedReplacement();
  int dir_fd = -1;
  std::string name;
  std::string tmp;         // empty once renamed or removed, or while unnamed
  bool anonymous = false;  // made unnamed; it gets `tmp` just before the rename
  // The name the temporary has or will take (chosen when it is made, so a
  // writer can record it before the rename); another only when that one
  // is taken by then.
  std::string planned;
  UniqueFd fd;
};
Result<StagedReplacement> create_replacement_at(int dir_fd, const std::string& name);
// The temporaries of many targets (folder, name), made by `run(n, step)`,
// which may call step(0) … step(n-1) on several threads at once. The fault
// seam is asked in target order, and no target from the first it fails on
// is tried (their slots hold that error), so that a seam counting its calls
// sees them as one by one.
using ParallelRunner = std::function<void(std::size_t, const std::function<void(std::size_t)>&)>;
std::vector<Result<StagedReplacement>> create_replacements_at(const std::vector<std::pair<int, std::string>>& targets,
                                                              const ParallelRunner& run);
Result<void> fill_replacement(StagedReplacement& staged, std::string_view data);
Result<void> commit_replacement(StagedReplacement& staged);
void discard_replacement(StagedReplacement& staged);

// The regular file a replacement goes over, as the writer examined it.
struct ReplacedFile {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  // Compared with the file put aside too, where given.
  std::optional<std::string_view> bytes;
};
// The file as `st` (its stat) found it, without bytes.
ReplacedFile replaced_file_of(const struct stat& st);
enum class GuardedCommit { Committed, TargetChanged };
// commit_replacement that never loses a save by another program landing
// just before it. The temporary is exchanged with the target, so the rename
// hands back what it replaced; that file must still be `was` (device, inode,
// size, modification time, and `bytes` where given), else the exchange is
// undone, the folder flushed, and the answer is TargetChanged with the
// other program's file in place. With `was` none the temporary takes the
// name only while nothing holds it. A file system that can do neither gets
// commit_replacement's plain rename. On TargetChanged and on an error the
// temporary is removed.
Result<GuardedCommit> commit_replacement_over(StagedReplacement& staged, const std::optional<ReplacedFile>& was);

// Files that hold what only their owner may read (stored answers, trust
// records): `name` inside the open folder `dir_fd` is replaced by a temporary
// sibling created exclusively, never through a link, with mode 0600; written,
// flushed, renamed over the target, then the folder is flushed. On failure
// the temporary is removed and the target is unchanged. The fault seam of
// atomic_replace_file_at applies.
Result<void> write_private_file_at(int dir_fd, const std::string& name, std::string_view data);
// The same for a path; its parent folder must exist.
Result<void> write_private_file(const std::filesystem::path& target, std::string_view data);

// Opens the folder `rel` below `base_fd` one component at a time, never
// following a link; with `create`, missing folders are made with mode 0700.
// A component that is a link fails with ELOOP, one that is no folder with
// ENOTDIR. Returns the descriptor, or -1 with errno set.
int open_dir_beneath(int base_fd, const std::filesystem::path& rel, bool create);
// The project data folder `root`/.tessarin, never reached through a link
// (the root is the caller's and may be). With `create`, the folder is made
// private when missing, and the root too unless `create_root` is false
// (then ENOENT: a project folder removed meanwhile stays removed); one made here gets
// a `.gitignore` holding "*", so that git and the tools that follow it leave
// the system's own files out (when that cannot be written whole, the new
// folder is removed again: -1 with the write's errno). Returns the descriptor, or -1 with errno set:
// ELOOP when the folder is a link, ENOTDIR when it is no folder.
int open_data_dir(const std::filesystem::path& root, bool create, bool create_root = true);
// `base` (which may itself be reached through links, and is made with its
// parents when missing) and then `rel` below it as above, created private.
// The error text is the system's.
Result<UniqueFd> ensure_private_dir(const std::filesystem::path& base, const std::filesystem::path& rel);

// The system's text for an errno value.
std::string errno_text(int err);

// The real path of an open folder (its procfs link).
Result<std::filesystem::path> descriptor_path(int fd);

// Creates `base`/.tessarin with any missing parents and returns it; the
// error reads "ensuring tessarin data dir at {path}: {error}".
Result<std::filesystem::path> ensure_data_dir(const std::filesystem::path& base);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& p);

// Reads from `fd` at `offset` until `n` bytes are in `out` or the file ends;
// `got` is how many came. False on a read error (errno tells).
bool pread_full(int fd, char* out, std::size_t n, std::uint64_t offset, std::size_t& got);
// The whole of an open file from its start, whatever its offset; the error
// is errno's text.
Result<std::string> read_whole_fd(int fd);
// Whether an open file holds exactly `want` from its start, read a piece at
// a time rather than copied whole; false on a read error.
bool fd_holds_exactly(int fd, std::string_view want);
// When the open file came to be, in nanoseconds since the epoch; 0 where
// the file system keeps no such time. A file's number goes to a new file
// once it is gone; its birth time tells the two apart.
std::uint64_t birth_time_ns(int fd);

// Secure random bytes from the kernel.
Result<void> secure_random_bytes(void* out, std::size_t len);
Result<std::string> random_hex(std::size_t bytes);

// Process handling.
std::uint32_t current_pid();
// The install's path of the running executable: a file renamed over it
// (a reinstall) leaves the kernel's link reading "{path} (deleted)", and
// the path is the one without that mark, where the new build now lies.
Result<std::filesystem::path> current_exe();
// Whether the file this process was started from has been replaced or
// removed since (the link reads "{path} (deleted)").
bool current_exe_replaced();
// Starts `exe args...` detached from this process (double fork + setsid),
// stdio on /dev/null (standard error on `stderr_path` when given, emptied
// and appended to, never through a link, 0600), leading its own process
// group, with no other descriptor of ours, default signal handling and the
// scheduling policy and nice value of our main thread (not the calling
// thread's). Returns the child's pid once its exec succeeded; an exec that fails is
// reported at once with the system's reason. It gets our environment with
// each of `set` (name, value) in it, replacing a variable of that name.
using EnvironmentSettings = std::vector<std::pair<std::string, std::string>>;
Result<std::uint32_t> spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                     const std::optional<std::filesystem::path>& stderr_path = std::nullopt,
                                     const EnvironmentSettings& set = {});
bool process_alive(std::uint32_t pid);
struct ProcessInfo {
  std::uint32_t pid;
  std::filesystem::path exe;  // empty when unreadable
};
std::vector<ProcessInfo> list_processes();
// Asks the process to end (SIGTERM); `force` sends SIGKILL.
Result<void> terminate_process(std::uint32_t pid, bool force = false);

// Names the calling thread. The OS keeps 15 bytes; log lines keep the full name.
void set_thread_name(std::string_view name);
const std::string& thread_name();

}  // namespace tessarin::platform
