#include "live_index/persist/snapshot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/poisonable_mutex.h"
#include "common/text.h"
#include "hash/sha256.h"
#include "live_index/build/indexing_pool.h"
#include "observability/log.h"
#include "platform/leased_file_map.h"
#include "platform/memory.h"
#include "platform/own_file_stamp.h"
#include "platform/platform.h"
#include "platform/threads.h"

namespace fs = std::filesystem;

namespace tessarin::live_index::persist {
namespace {

constexpr std::string_view kTarget = "tessarin::live_index::persist";

PoisonableMutex& write_lock() {
  static PoisonableMutex mu;
  return mu;
}

std::function<void()>& write_hook() {
  static std::function<void()> hook;
  return hook;
}

std::atomic<bool>& mapping_allowed() {
  static std::atomic<bool> allowed{true};
  return allowed;
}

std::function<void()>& mapped_hook() {
  static std::function<void()> hook;
  return hook;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The descriptor is closed on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A new file in the open folder `dir` that no link can stand in for:
// created here or not at all, and removed again when it cannot be written
// whole. Gives 0 or the errno of the step that failed.
int write_new_file_at(int dir, const std::string& name, std::string_view data, bool sync) {
  Fd f{::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return errno;
  int err = 0;
  if (!write_all(f.fd, data)) err = errno;
  if (err == 0 && sync && ::fsync(f.fd) != 0) err = errno;
  if (::close(f.release()) != 0 && err == 0) err = errno;
  if (err != 0) ::unlinkat(dir, name.c_str(), 0);
  return err;
}

// A write someone waits for encodes and hashes on the indexing pool while a
// writer thread writes; a background pass keeps to one thread.
bool writer_overlaps(bool background) { return !background && platform::usable_cpus() > 1; }

// Written bytes are handed to the disk every this many, so that the one
// sync at the end finds little left to do.
constexpr std::uint64_t kWritebackEvery = 16 << 20;

// All of `parts`, in order, a few hundred at a time.
bool write_parts(int fd, std::span<const std::string_view> parts) {
  constexpr std::size_t kMost = 512;
  std::vector<iovec> io;
  io.reserve(std::min(parts.size(), kMost));
  while (!parts.empty()) {
    io.clear();
    for (std::size_t i = 0; i < parts.size() && io.size() < kMost; ++i)
      io.push_back({const_cast<char*>(parts[i].data()), parts[i].size()});
    const std::size_t taken = io.size();
    std::size_t done = 0;  // of the taken ones
    while (done < taken) {
      const ssize_t n = ::writev(fd, io.data() + done, static_cast<int>(taken - done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto left = static_cast<std::size_t>(n);
      while (done < taken && left >= io[done].iov_len) left -= io[done++].iov_len;
      if (done < taken) {
        io[done].iov_base = static_cast<char*>(io[done].iov_base) + left;
        io[done].iov_len -= left;
      }
    }
    parts = parts.subspan(taken);
  }
  return true;
}

// The snapshot of `files` streamed into a new file in `dir`, as
// write_new_file_at makes one: the head's place kept, the body written a
// run of parts at a time, the head put in last with the file's stamp,
// then synced once. `bytes` gets the size.
int write_snapshot_file_at(int dir, const std::string& name, const FileMap& files, const TrigramIndex* trigrams,
                           const IndexRefMaps* ref_maps, const PathAtoms* atoms, bool overlap, std::uint64_t& bytes) {
  Fd f{::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return errno;
  int err = 0;
  const std::optional<std::string> stamp = platform::own_file_stamp(f.fd);
  if (!stamp) err = errno;
  const std::string placeholder(kStreamedHeadBytes, '\0');
  if (!write_all(f.fd, placeholder)) err = errno;
  std::optional<std::string> head;
  std::uint64_t written = placeholder.size(), handed = 0;
  if (err == 0) {
    head = stream_index_snapshot_parts(
        files, trigrams,
        [&](std::span<const std::string_view> run) {
          if (!write_parts(f.fd, run)) {
            err = errno;
            return false;
          }
          for (std::string_view v : run) written += v.size();
          if (written - handed >= kWritebackEvery) {
            // A start only: the fsync below is what makes the file durable.
            (void)::sync_file_range(f.fd, static_cast<off_t>(handed), static_cast<off_t>(written - handed),
                                    SYNC_FILE_RANGE_WRITE);
            handed = written;
          }
          return true;
        },
        ref_maps, overlap, atoms);
  }
  if (err == 0 && head && head->size() != kStreamedHeadBytes) err = EIO;
  if (err == 0 && head) {
    head->replace(kSnapshotStampOffset, kSnapshotStampBytes, *stamp);
    bytes = written;
    for (std::size_t done = 0; err == 0 && done < head->size();) {
      const ssize_t n = ::pwrite(f.fd, head->data() + done, head->size() - done, static_cast<off_t>(done));
      if (n < 0 && errno != EINTR) err = errno;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
  }
  if (err == 0 && !head) err = EIO;
  if (err == 0 && ::fsync(f.fd) != 0) err = errno;
  if (::close(f.release()) != 0 && err == 0) err = errno;
  if (err != 0) ::unlinkat(dir, name.c_str(), 0);
  return err;
}

std::string display(const fs::path& p) { return text::decode_utf8_lossy(p.string()); }

fs::path data_dir_path(const fs::path& root) { return root / ".tessarin"; }

void warn_linked_data_dir(const fs::path& root, std::string_view what) {
  log::warn(kTarget, fmt::format("project data folder is a symbolic link; {}", what),
            {{"path", display(data_dir_path(root))}});
}

// The temporary of one write: unique to the process and the write, so that
// two servers on one project never share it.
std::string tmp_name() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("index.bin.tmp.{}.{}", ::getpid(), counter.fetch_add(1));
}

// Whole bytes of the regular file `name` in the open folder `dir`, opened
// without following a link; nothing for anything else.
std::array<std::uint64_t, 4> file_identity(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
}

// The identity of `name` in `dir` as it is now; none for a missing file, a link or anything but a regular file.
std::optional<std::array<std::uint64_t, 4>> file_identity_at(int dir, const char* name) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_identity(st);
}

// A file's bytes in huge-page blocks (a snapshot is hundreds of megabytes:
// fresh 4 KB pages faulting in one by one cost more than its decode), or in
// a plain text when the file grew while it was read. A reader done with a
// stretch may discard it: its memory goes back before the whole does.
class FileBytes {
 public:
  explicit FileBytes(std::size_t n)
      : data_(n != 0 ? static_cast<char*>(platform::huge_page_blocks().allocate(n, 1)) : nullptr), size_(n) {}
  ~FileBytes() {
    if (data_ != nullptr) platform::huge_page_blocks().deallocate(data_, size_, 1);
  }
  FileBytes(FileBytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(o.size_),
        used_(o.used_),
        grown_(std::move(o.grown_)),
        discarded_(o.discarded_) {}
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  FileBytes& operator=(FileBytes&&) = delete;

  char* data() { return data_; }
  std::size_t capacity() const { return size_; }
  // Faults in the pages of [at, at + n) before a read fills them: a page
  // first met inside the kernel's copy of a read cost several times more
  // than one written here (a Spring snapshot's read took half as long).
  void touch(std::size_t at, std::size_t n) {
    constexpr std::size_t kPage = 4096;
    for (std::size_t i = at; i < at + n; i += kPage) data_[i] = 0;
  }
  void set_used(std::size_t n) { used_ = n; }
  void set_grown(std::string text) { grown_ = std::move(text); }
  std::string_view view() const { return grown_ ? std::string_view(*grown_) : std::string_view(data_, used_); }

  // `stretch`, a part of view(), reads as zeros from here on. A grown text
  // keeps its bytes: it is the rare case, and not in blocks of its own.
  void discard(std::string_view stretch) {
    if (grown_ || stretch.empty() || stretch.data() < data_ || stretch.data() + stretch.size() > data_ + used_) return;
    platform::discard_pages(const_cast<char*>(stretch.data()), stretch.size());
    discarded_ = true;
  }
  // Whether view() still holds every byte that was read.
  bool whole() const { return !discarded_; }

 private:
  char* data_;
  std::size_t size_;
  std::size_t used_ = 0;
  std::optional<std::string> grown_;
  bool discarded_ = false;
};

// The regular file `name` in `dir`, opened without following a link, and
// its status; nothing for anything else.
platform::UniqueFd open_regular_file_at(int dir, const char* name, struct stat& st) {
  platform::UniqueFd f(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.ok()) return f;
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return platform::UniqueFd();
  return f;
}

// The whole of the open file `fd`, `size` bytes when it was opened, read a
// piece at a time on the indexing pool. With `block_digests` the file's
// head is read first and, for a streamed snapshot, the pieces are laid on
// its body's blocks: each block is hashed by the thread that read it, while
// its bytes are at hand, into `block_digests` (left empty when any block
// could not be, e.g. for a file cut short).
std::optional<FileBytes> read_open_file(int fd, std::size_t size,
                                        std::vector<hash::Sha256Digest>* block_digests = nullptr) {
  FileBytes out(size);
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  static_assert(kPiece % kSnapshotBlockBytes == 0);
  std::optional<StreamedBody> body;
  std::string head;
  std::size_t head_got = 0;
  if (block_digests != nullptr) {
    block_digests->clear();
    if (!platform::pread_full(fd, out.data(), std::min(kStreamedHeadBytes, size), 0, head_got)) return std::nullopt;
    head.assign(out.data(), head_got);
    body = streamed_body_of(head, size);
  }
  // With a body, piece p > 0 starts at the body's block 4p, so no block
  // spans two pieces.
  const std::size_t first = body ? static_cast<std::size_t>(body->offset) : 0;
  const std::size_t pieces = size <= first ? (size != 0 ? 1 : 0) : (size - first + kPiece - 1) / kPiece;
  const auto start_of = [&](std::size_t p) { return p == 0 ? std::size_t{0} : first + p * kPiece; };
  const auto end_of = [&](std::size_t p) { return p + 1 == pieces ? size : first + (p + 1) * kPiece; };
  std::vector<std::size_t> got(pieces, 0);
  std::vector<std::uint8_t> hashed(body ? body->blocks() : 0, 0);
  if (body) block_digests->resize(body->blocks());
  std::atomic<bool> failed{false};
  indexing_pool().parallel_for(pieces, [&](std::size_t p) {
    const std::size_t at = start_of(p), want = end_of(p) - at;
    out.touch(at, want);
    if (!platform::pread_full(fd, out.data() + at, want, at, got[p])) failed = true;
    if (!body || got[p] != want) return;
    const std::size_t per = kPiece / kSnapshotBlockBytes;
    for (std::size_t b = p * per; b < std::min(hashed.size(), (p + 1) * per); ++b) {
      const std::uint64_t from = body->offset + std::uint64_t{b} * kSnapshotBlockBytes;
      const std::uint64_t to = std::min(body->offset + body->bytes, from + kSnapshotBlockBytes);
      (*block_digests)[b] = hash::sha256_digest(std::string_view(out.data() + from, static_cast<std::size_t>(to - from)));
      hashed[b] = 1;
    }
  });
  if (failed) return std::nullopt;
  // The blocks were laid out by the head read first: a head that changed
  // since names other blocks.
  if (body && (std::find(hashed.begin(), hashed.end(), 0) != hashed.end() ||
               std::string_view(out.data(), std::min(head.size(), got.empty() ? 0 : got[0])) != head))
    block_digests->clear();
  // A file cut short meanwhile ends at its first short piece.
  std::size_t have = 0;
  for (std::size_t p = 0; p < pieces; ++p) {
    have += got[p];
    if (got[p] < end_of(p) - start_of(p)) break;
  }
  out.set_used(have);
  if (have < size) {
    if (block_digests != nullptr) block_digests->clear();
    return out;
  }
  // One that grew is read on to its end.
  char probe = 0;
  std::size_t more = 0;
  if (!platform::pread_full(fd, &probe, 1, size, more)) return std::nullopt;
  if (more == 0) return out;
  std::string grown(out.view());
  for (;;) {
    const std::size_t at = grown.size();
    grown.resize(at + (1 << 16));
    std::size_t n = 0;
    if (!platform::pread_full(fd, grown.data() + at, 1 << 16, at, n)) return std::nullopt;
    grown.resize(at + n);
    if (n == 0) break;
  }
  out.set_grown(std::move(grown));
  return out;
}

// The SHA-256s of the streamed body's blocks in `bytes`, a whole file, on
// the indexing pool a block to a task (a few to a task left the last round
// to one thread); none for a file of another version or one whose head
// names more than it holds.
void hash_body_blocks(std::string_view bytes, std::vector<hash::Sha256Digest>& digests) {
  digests.clear();
  const std::optional<StreamedBody> body =
      streamed_body_of(bytes.substr(0, std::min(kStreamedHeadBytes, bytes.size())), bytes.size());
  if (!body) return;
  digests.resize(body->blocks());
  indexing_pool().parallel_for(digests.size(), [&](std::size_t b) {
    const std::uint64_t from = body->offset + std::uint64_t{b} * kSnapshotBlockBytes;
    const std::uint64_t to = std::min(body->offset + body->bytes, from + kSnapshotBlockBytes);
    digests[b] = hash::sha256_digest(bytes.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
  });
}

// The temporaries that writers killed mid-write left behind: those of
// processes that no longer run. A live writer's own stays.
void remove_stale_temporaries(int dir) {
  auto names = platform::entry_names_at(dir);
  if (!names) return;
  constexpr std::string_view kPrefix = "index.bin.tmp.";
  for (const std::string& name : *names) {
    if (!name.starts_with(kPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kPrefix.size());
    const std::optional<std::uint64_t> pid = text::parse_u64(rest.substr(0, rest.find('.')));
    if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) continue;
    if (static_cast<pid_t>(*pid) == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) (void)::unlinkat(dir, name.c_str(), 0);
  }
}

void quarantine_in(int data_dir, const fs::path& active_path, std::string_view bytes, std::string_view reason,
                   std::string_view detail);

}  // namespace

fs::path snapshot_path(const fs::path& root) { return root / ".tessarin" / "index.bin"; }
fs::path snapshot_tmp_path(const fs::path& root) { return root / ".tessarin" / "index.bin.tmp"; }
fs::path snapshot_quarantine_dir(const fs::path& root) { return root / ".tessarin/quarantine/index-snapshots"; }

void set_snapshot_write_hook_for_testing(std::function<void()> hook) { write_hook() = std::move(hook); }
void set_snapshot_mapping_for_testing(bool allowed) { mapping_allowed() = allowed; }
void set_snapshot_mapped_hook_for_testing(std::function<void()> hook) { mapped_hook() = std::move(hook); }

namespace {

// The write itself; the caller holds the write lock.
Result<SnapshotWriteSummary> write_locked(const FileMap& files, const fs::path& root, const TrigramIndex* trigrams,
                                          const IndexRefMaps* ref_maps, const PathAtoms* atoms, bool overlap) {
  const fs::path final_path = snapshot_path(root);
  // Never into a project folder removed meanwhile: a late background write
  // would make it again.
  platform::UniqueFd dir(platform::open_data_dir(root, true, false));
  if (!dir.ok()) {
    const int err = errno;
    if (err == ELOOP) warn_linked_data_dir(root, "snapshot not written");
    return Error(fmt::format("ensuring tessarin data dir at {}: {}", data_dir_path(root).string(), errno_text(err)));
  }
  if (write_hook()) write_hook()();
  remove_stale_temporaries(dir.get());
  const std::string tmp = tmp_name();
  const fs::path tmp_path = data_dir_path(root) / tmp;
  std::uint64_t bytes = 0;
  int err = write_snapshot_file_at(dir.get(), tmp, files, trigrams, ref_maps, atoms, overlap, bytes);
  if (err == EEXIST) {
    // Left by a killed process that had the same id; never written through.
    (void)::unlinkat(dir.get(), tmp.c_str(), 0);
    err = write_snapshot_file_at(dir.get(), tmp, files, trigrams, ref_maps, atoms, overlap, bytes);
  }
  if (err != 0) {
    return Error(fmt::format("writing index snapshot tmp at {}: {}", tmp_path.string(), errno_text(err)));
  }
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), "index.bin") != 0) {
    err = errno;
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return Error(fmt::format("renaming index snapshot {} -> {}: {}", tmp_path.string(), final_path.string(),
                             errno_text(err)));
  }
  (void)::fsync(dir.get());
  SnapshotWriteSummary summary{final_path, bytes, files.size(), {}};
  if (auto identity = file_identity_at(dir.get(), "index.bin")) summary.file = *identity;
  log::info(kTarget, "index serialized to project data dir",
            {{"bytes", summary.bytes}, {"files", summary.files}, {"path", display(final_path)}});
  return summary;
}

}  // namespace

Result<SnapshotWriteSummary> write_index_snapshot(const FileMap& files, const fs::path& root,
                                                  const TrigramIndex* trigrams, const IndexRefMaps* ref_maps) {
  auto guard = write_lock().lock();
  if (guard.poisoned()) return Error("snapshot write lock poisoned");
  return write_locked(files, root, trigrams, ref_maps, nullptr, writer_overlaps(false));
}

namespace {

// When a write of the published version may be left out.
enum class SkipWhen {
  never,
  // the snapshot this process last wrote or restored holds these files and is still the file on disk
  on_disk,
  // that snapshot holds these files, whatever became of the file since
  written,
};

Result<std::optional<SnapshotWriteSummary>> write_current(const SharedIndex& shared, SkipWhen skip) {
  FileMap files;
  TrigramIndex trigrams;
  IndexRefMaps ref_maps;
  PathAtoms atoms;  // the maps' lists view these
  fs::path root;
  std::string digest;
  bool verifying = false;
  {
    std::shared_ptr<const LiveIndex> version = load_live_index(shared);
    if (version->is_empty) return Error(std::string(kIndexNotLoadedText));
    if (!version->root) return Error(std::string(kNoRootText));
    verifying = std::holds_alternative<VerifyPending>(version->snapshot_verify_state) ||
                std::holds_alternative<VerifyRunning>(version->snapshot_verify_state);
    files = version->files;
    trigrams = version->trigrams;
    ref_maps = ref_maps_of(*version);
    atoms = version->path_atoms;
    root = *version->root;
    // Kept on the version and moved along by each change: a pass that
    // skips costs no walk over the files.
    digest = files_digest(*version).text();
  }
  // Judged under the lock: a write already under way for these files is
  // waited for and then counts, instead of being made a second time.
  auto guard = write_lock().lock();
  if (guard.poisoned()) return Error("snapshot write lock poisoned");
  if (skip != SkipWhen::never) {
    std::optional<SnapshotOnDisk> known;
    {
      std::lock_guard lock(shared.snapshot_on_disk_lock);
      known = shared.snapshot_on_disk;
    }
    if (known && known->root == root && known->files_digest == digest) {
      if (skip == SkipWhen::written) return std::optional<SnapshotWriteSummary>();
      platform::UniqueFd dir(platform::open_data_dir(root, false));
      if (dir.ok() && file_identity_at(dir.get(), "index.bin") == known->file) {
        log::info(kTarget, "index unchanged since the snapshot was written or restored; snapshot not rewritten",
                  {{"files", files.size()}, {"path", display(snapshot_path(root))}});
        return std::optional<SnapshotWriteSummary>();
      }
    }
  }
  // A restored index still being checked may lack files that changed
  // while no session ran: the snapshot on disk is the better one then.
  if (verifying) return Error(std::string(kIndexVerifyingText));
  auto written = write_locked(files, root, &trigrams, &ref_maps, &atoms, writer_overlaps(skip == SkipWhen::written));
  if (!written.ok()) return written.error();
  {
    std::lock_guard lock(shared.snapshot_on_disk_lock);
    shared.snapshot_on_disk = SnapshotOnDisk{std::move(digest), root, written->file};
  }
  return std::optional<SnapshotWriteSummary>(std::move(*written));
}

}  // namespace

Result<SnapshotWriteSummary> write_current_snapshot(const SharedIndex& shared) {
  auto written = write_current(shared, SkipWhen::never);
  if (!written.ok()) return written.error();
  return std::move(**written);
}

Result<std::optional<SnapshotWriteSummary>> write_snapshot_if_changed(const SharedIndex& shared) {
  return write_current(shared, SkipWhen::on_disk);
}

Result<std::optional<SnapshotWriteSummary>> write_snapshot_if_unwritten(const SharedIndex& shared) {
  return write_current(shared, SkipWhen::written);
}

void log_snapshot_quarantined(const fs::path& path, const fs::path& quarantine_path, std::string_view reason) {
  log::warn(kTarget, "bad index snapshot quarantined",
            {{"path", display(path)}, {"quarantine_path", display(quarantine_path)}, {"reason", reason}});
}

void quarantine_bad_snapshot(const fs::path& active_path, std::string_view bytes, std::string_view reason,
                             std::string_view detail) {
  // The active file sits in `.tessarin` directly below the root.
  const fs::path root = active_path.parent_path().parent_path();
  platform::UniqueFd data(platform::open_data_dir(root, false));
  if (!data.ok()) {
    const int err = errno;
    if (err == ELOOP) return warn_linked_data_dir(root, "bad snapshot not quarantined");
    log::warn(kTarget, fmt::format("failed to quarantine bad index snapshot: {}", errno_text(err)),
              {{"path", display(active_path)}, {"reason", reason}});
    return;
  }
  quarantine_in(data.get(), active_path, bytes, reason, detail);
}

namespace {

void quarantine_in(int data_dir, const fs::path& active_path, std::string_view bytes, std::string_view reason,
                   std::string_view detail) {
  auto failed = [&](const std::string& text) {
    log::warn(kTarget, fmt::format("failed to quarantine bad index snapshot: {}", text),
              {{"path", display(active_path)}, {"reason", reason}});
  };
  // The folder sits beside the active file, reached without links.
  const fs::path dir = active_path.parent_path() / "quarantine" / "index-snapshots";
  platform::UniqueFd qdir(platform::open_dir_beneath(data_dir, "quarantine/index-snapshots", true));
  if (!qdir.ok()) {
    const int err = errno;
    return failed(fmt::format("ensuring index snapshot quarantine dir at {}: {}", dir.string(), errno_text(err)));
  }

  const std::string sha = hash::sha256_hex(bytes);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  if (since_epoch.count() > 0) {
    secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000;
  }
  const std::string stem = fmt::format("{}-{:09}-{}-{}", secs, nanos, sha.substr(0, 16), reason);
  const fs::path bin_path = dir / (stem + ".bin");
  const fs::path json_path = dir / (stem + ".json");
  if (int err = write_new_file_at(qdir.get(), stem + ".bin", bytes, false)) {
    return failed(fmt::format("writing quarantined index snapshot at {}: {}", bin_path.string(), errno_text(err)));
  }
  nlohmann::json meta = {
      {"bytes", bytes.size()},
      {"detail", text::decode_utf8_lossy(detail)},
      {"quarantine_path", display(bin_path)},
      {"quarantined_at_unix_nanos", nanos},
      {"quarantined_at_unix_seconds", secs},
      {"reason", std::string(reason)},
      {"sha256", sha},
      {"source_path", display(active_path)},
  };
  std::string rendered;
  try {
    rendered = meta.dump(2);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  if (int err = write_new_file_at(qdir.get(), stem + ".json", rendered, false)) {
    return failed(
        fmt::format("writing index snapshot quarantine metadata at {}: {}", json_path.string(), errno_text(err)));
  }
  if (::unlinkat(data_dir, active_path.filename().c_str(), 0) != 0 && errno != ENOENT) {
    const int err = errno;
    log::warn(kTarget, fmt::format("failed to remove active bad index snapshot after quarantine: {}", errno_text(err)),
              {{"path", display(active_path)}, {"quarantine_path", display(bin_path)}});
  }
  log_snapshot_quarantined(active_path, bin_path, reason);
}

}  // namespace

namespace {

// Why the open snapshot `fd`, of status `st`, is not to be served, or none.
// Only a file this user's tessarin wrote where it lies is: another user's
// file, one others may write, one linked in from elsewhere, or one whose
// stamp is not its own (a copy, an extraction, a clone: times kept, records
// saying anything) could show code that is not on disk. A file of another
// version is left to the decode, which refuses it as such.
std::optional<std::string_view> distrust_of(int fd, const struct stat& st) {
  if (const auto why = platform::not_left_by_this_user(st)) return why;
  char head[kStreamedHeadBytes];
  std::size_t got = 0;
  if (!platform::pread_full(fd, head, sizeof head, 0, got)) return "its head could not be read";
  const std::optional<std::string_view> stamp = snapshot_stamp_of(std::string_view(head, got));
  if (!stamp) return std::nullopt;
  const std::optional<std::string> own = platform::own_file_stamp(fd);
  if (!own || *stamp != *own) return "this user's tessarin did not write it here (copied, extracted or cloned)";
  return std::nullopt;
}

}  // namespace

std::optional<IndexSnapshot> load_index_snapshot(const fs::path& root, std::array<std::uint64_t, 4>* file,
                                                 PhaseLog* phases, bool ref_maps_later) {
  const fs::path path = snapshot_path(root);
  platform::UniqueFd dir(platform::open_data_dir(root, false));
  if (!dir.ok()) {
    if (errno == ELOOP) warn_linked_data_dir(root, "snapshot not loaded");
    return std::nullopt;
  }
  const auto refuse = [&](std::string_view why) {
    log::warn(kTarget, fmt::format("index snapshot not trusted: {} \xE2\x80\x94 will re-index", why),
              {{"path", display(path)}});
    return std::nullopt;
  };
  struct stat st;
  const platform::UniqueFd f(::openat(dir.get(), "index.bin", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.ok()) {
    if (errno == ELOOP) return refuse("it is a symbolic link");
    return std::nullopt;
  }
  if (::fstat(f.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
  // Judged before a byte of it is decoded, let alone served.
  if (const std::optional<std::string_view> why = distrust_of(f.get(), st)) return refuse(*why);
  if (file != nullptr) *file = file_identity(st);
  std::vector<hash::Sha256Digest> block_digests;
  // Mapped from the page cache where the file can be leased: a copy of it
  // took fresh memory, whose first touch (the kernel zeroing each page) was
  // most of the read's time. The lease holds the bytes still until the
  // decode is done with them.
  const std::optional<platform::LeasedFileMap> mapped =
      mapping_allowed() ? platform::LeasedFileMap::map(f.get(), static_cast<std::size_t>(st.st_size)) : std::nullopt;
  if (mapped && mapped_hook()) mapped_hook()();
  std::optional<FileBytes> read =
      mapped ? std::optional<FileBytes>()
             : read_open_file(f.get(), static_cast<std::size_t>(st.st_size), &block_digests);
  // A mapped file's blocks are hashed beside the decode, which waits for
  // their digests only at its end: the hash ran alone on the pool before
  // it. Its runs go behind the decode's (BehindOtherSteps), filling the
  // threads the decode leaves idle; ahead of them, on a loaded machine,
  // they only put the decode off.
  std::optional<BesideTask> hashing;
  if (mapped) {
    IndexingPool& pool = indexing_pool();
    hashing.emplace([&] {
      ScopedIndexingPool same(pool);
      BehindOtherSteps behind;
      hash_body_blocks(mapped->view(), block_digests);
    });
  } else if (!read) {
    return std::nullopt;
  }
  mark_phase(phases, "read");
  const std::function<void()> await_digests = [&] { hashing->join(); };
  // The decode's spent stretches go as it leaves them: the bytes and the
  // records they become are never all held at once.
  Result<IndexSnapshot> decoded = decode_index_snapshot(
      mapped ? mapped->view() : read->view(), phases,
      [&](std::string_view spent) { mapped ? mapped->drop(spent) : read->discard(spent); }, ref_maps_later,
      (mapped || !block_digests.empty()) ? &block_digests : nullptr, mapped ? await_digests : std::function<void()>());
  if (hashing) hashing->join();
  // A bad file goes to quarantine whole: read again, through the same
  // handle, once parts of the first reading have gone (a mapped file reads
  // whole to the end).
  auto quarantine = [&](std::string_view reason, std::string_view detail) {
    if (mapped) return quarantine_in(dir.get(), path, mapped->view(), reason, detail);
    if (read->whole()) return quarantine_in(dir.get(), path, read->view(), reason, detail);
    read.reset();
    const std::optional<FileBytes> again = read_open_file(f.get(), static_cast<std::size_t>(st.st_size));
    if (!again) {
      log::warn(kTarget, "failed to quarantine bad index snapshot: it could not be read again",
                {{"path", display(path)}, {"reason", reason}});
      return;
    }
    quarantine_in(dir.get(), path, again->view(), reason, detail);
  };
  if (!decoded.ok()) {
    const std::string& text = decoded.error().message();
    log::warn(kTarget, fmt::format("failed to deserialize index snapshot (corrupt?): {}", text));
    quarantine("deserialize-error", text);
    return std::nullopt;
  }
  if (decoded->version != kSnapshotVersion) {
    const std::uint32_t got = decoded->version;
    log::warn(kTarget, fmt::format("index snapshot version mismatch: got {}, expected {} \xE2\x80\x94 will re-index", got,
                                   kSnapshotVersion));
    decoded = Error("");  // its records go before the file is read again
    quarantine("version-mismatch", fmt::format("snapshot version {}, expected {}", got, kSnapshotVersion));
    return std::nullopt;
  }
  return std::move(decoded.value());
}

void quarantine_snapshot_of(const fs::path& root, const std::array<std::uint64_t, 4>& file, std::string_view text) {
  const fs::path path = snapshot_path(root);
  platform::UniqueFd dir(platform::open_data_dir(root, false));
  if (!dir.ok()) return;
  struct stat st;
  const platform::UniqueFd f = open_regular_file_at(dir.get(), "index.bin", st);
  // A writer may have replaced it since: the new file is not this fault's.
  if (!f.ok() || file_identity(st) != file) return;
  log::warn(kTarget, fmt::format("failed to deserialize index snapshot (corrupt?): {}", text));
  const std::optional<FileBytes> bytes = read_open_file(f.get(), static_cast<std::size_t>(st.st_size));
  if (!bytes) {
    log::warn(kTarget, "failed to quarantine bad index snapshot: it could not be read again",
              {{"path", display(path)}, {"reason", "deserialize-error"}});
    return;
  }
  quarantine_in(dir.get(), path, bytes->view(), "deserialize-error", text);
}

Result<SnapshotResetOutcome> remove_index_snapshot_files(const fs::path& root) {
  SnapshotResetOutcome out;
  const fs::path targets[] = {snapshot_path(root), snapshot_tmp_path(root)};
  // Never through a link: a committed `.tessarin` link would aim the
  // removal at files outside the project.
  platform::UniqueFd dir(platform::open_data_dir(root, false));
  if (!dir.ok()) {
    const int err = errno;
    if (err != ENOENT) {
      return Error(fmt::format("removing snapshot reset target {}: {}", targets[0].string(), errno_text(err)));
    }
    out.missing.assign(std::begin(targets), std::end(targets));
    return out;
  }
  for (const fs::path& target : targets) {
    if (::unlinkat(dir.get(), target.filename().c_str(), 0) == 0) {
      out.removed.push_back(target);
      continue;
    }
    const int err = errno;
    if (err != ENOENT) {
      return Error(fmt::format("removing snapshot reset target {}: {}", target.string(), errno_text(err)));
    }
    out.missing.push_back(target);
  }
  remove_stale_temporaries(dir.get());
  return out;
}

std::optional<std::chrono::seconds> parse_checkpoint_interval(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view v = text::trim(*value);
  const std::string lower = text::ascii_lower(v);
  if (lower.empty() || lower == "0" || lower == "+" || lower == "-" || lower == "off" || lower == "false" ||
      lower == "disabled") {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> n = text::parse_u64(v);
  if (!n || *n == 0) return std::nullopt;
  return std::chrono::seconds(std::clamp<std::uint64_t>(*n, 30, 3600));
}

std::vector<IndexedFileDigest> list_indexed_file_digests(const FileMap& files) {
  std::vector<IndexedFileDigest> out;
  out.reserve(files.size());
  files.for_each([&](const std::string& key, const std::shared_ptr<const IndexedFile>& f) {
    out.push_back({key, f->content_hash, f->size});
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

}  // namespace tessarin::live_index::persist
