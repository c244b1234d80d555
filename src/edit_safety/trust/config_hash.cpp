/*
 * Reduces a project's configuration files to one SHA-256 hash and turns the project root into the
 * key for its trust record. hash_project_config first collects regular files and warnings through
 * walk_dir, then sorts the files by relative path, and last reads and hashes them one by one under
 * size limits. The tag, the sort order and the framing around each file are all part of the hash:
 * changing one of them makes stored hashes stop matching.
 */
#include "edit_safety/trust/config_hash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/text.h"
#include "hash/sha256.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace tessarin::edit_safety::trust {
namespace {

// path opens the file, while rel goes into the hash, so moving a project to another folder leaves
// its hash unchanged.
struct Collected {
  fs::path path;
  std::string rel;  // ".tessarin/config/a.toml", raw bytes
};

// One instance is passed through the whole recursion, so the file limit covers the tree and not
// each folder.
struct Walk {
  std::vector<Collected> files;
  std::vector<std::string> warnings;
};

std::string skipped_file(const fs::path& p) {
  return fmt::format("skipped non-file config path {}; project config is untrusted until fixed", p.string());
}
std::string skipped_entry(const fs::path& p) {
  return fmt::format("skipped unsupported config path {}; project config is untrusted until fixed", p.string());
}

// Reads all names and closes the folder before descending, so only one directory stream is open at
// a time, however deep the tree.
Result<void> walk_dir(const fs::path& dir, const std::string& rel, Walk& w) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // No config folder is a normal state and adds nothing to the hash.
    if (errno == ENOENT) return {};
    return Error(fmt::format("could not read config directory {}: {}", dir.string(), platform::errno_text(errno)));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        // Saved first, since closedir may change errno.
        const int err = errno;
        ::closedir(d);
        return Error(fmt::format("could not read config directory {}: {}", dir.string(), platform::errno_text(err)));
      }
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());  // byte order, a prefix first
  for (const auto& name : names) {
    // config.toml counts too, being collected before the walk: with it and 1023 files from here
    // the list holds 1024, and the next entry fails.
    if (w.files.size() >= kMaxConfigFiles) return Error(fmt::format("project config has more than {} files", kMaxConfigFiles));
    const fs::path p = dir / name;
    struct stat st;
    // lstat judges a link as itself, so the walk can't leave the tree or run in a circle through
    // one.
    if (::lstat(p.c_str(), &st) != 0)
      return Error(fmt::format("could not inspect config path {}: {}", p.string(), platform::errno_text(errno)));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = walk_dir(p, rel + "/" + name, w); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      w.files.push_back({p, rel + "/" + name});
    } else {
      // Links, and special files that would block or change under the reader.
      w.warnings.push_back(skipped_entry(p));
    }
  }
  return {};
}

// Highest byte first on any machine: 258 becomes six zero bytes, then 01 and 02.
void append_u64_be(std::string& out, std::uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}

}  // namespace

// A project with no configuration still gets a valid hash, that of the tag and one zero byte. Any
// error ends the work without a partial hash.
Result<ConfigHash> hash_project_config(const fs::path& root) {
  const fs::path data = root / ".tessarin";
  Walk w;
  const fs::path toml = data / "config.toml";
  struct stat st;
  if (::lstat(toml.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      w.files.push_back({toml, ".tessarin/config.toml"});
    } else {
      w.warnings.push_back(skipped_file(toml));
    }
  } else if (errno != ENOENT) {
    // Only a missing file may be passed over; otherwise one that can't be inspected would hash as
    // if it were absent.
    return Error(fmt::format("could not inspect config file {}: {}", toml.string(), platform::errno_text(errno)));
  }
  const fs::path config = data / "config";
  // Anything but a link goes on to walk_dir, which takes a missing folder as empty and fails on a
  // plain file.
  if (::lstat(config.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A linked folder would hash whatever it points at.
    w.warnings.push_back(skipped_entry(config));
  } else if (auto r = walk_dir(config, ".tessarin/config", w); !r) {
    return r.error();
  }
  // Sorting within each folder is not enough: the walk yields "a/x" before "a.toml", but "." sorts
  // before "/" in the full paths.
  std::stable_sort(w.files.begin(), w.files.end(),
                   [](const Collected& a, const Collected& b) { return a.rel < b.rel; });

  // Hashed file by file through one reused buffer: the stream itself is
  // never held, which at the 16 MiB cap cost more than the hashing.
  hash::Sha256Stream stream;
  stream.update(kProjectConfigTag);
  // The explicit length matters: built from the literal alone, the view would be empty.
  stream.update(std::string_view("\0", 1));
  std::uint64_t total = 0;
  std::string content;
  std::string header;
  for (const auto& f : w.files) {
    if (::lstat(f.path.c_str(), &st) != 0)
      return Error(fmt::format("could not inspect config file {}: {}", f.path.string(), platform::errno_text(errno)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxConfigFileBytes)
      return Error(fmt::format("config file {} is {} bytes, above {} byte cap", f.path.string(), size, kMaxConfigFileBytes));
    if (total + size < total) return Error("config byte count overflowed");
    total += size;
    if (total > kMaxConfigTotalBytes)
      return Error(fmt::format("project config is {} bytes, above {} byte cap", total, kMaxConfigTotalBytes));
    // The file may have been swapped since lstat: O_NOFOLLOW refuses a link, and O_NONBLOCK keeps
    // a pipe from blocking the open.
    platform::UniqueFd fd(::open(f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok())
      return Error(fmt::format("could not read config file {}: {}", f.path.string(), platform::errno_text(errno)));
    // One byte past the cap at most, whatever the file grew to since.
    std::size_t got = 0;
    for (;;) {
      // Grows in 64 KiB steps to at most 1048577 bytes and never shrinks, so bytes of an earlier
      // file may lie beyond got.
      if (content.size() < got + 65536) content.resize(std::min<std::size_t>(got + 65536, kMaxConfigFileBytes + 1));
      const std::size_t want = content.size() - got;
      if (want == 0) break;
      const ssize_t n = ::read(fd.get(), content.data() + got, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(fmt::format("could not read config file {}: {}", f.path.string(), platform::errno_text(errno)));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > kMaxConfigFileBytes)
      return Error(fmt::format("config file {} is {} bytes, above {} byte cap", f.path.string(), got,
                               kMaxConfigFileBytes));
    // Each file is framed as path, zero, eight-byte length, zero, content, zero. A five-byte
    // config.toml adds 21+1+8+1+5+1 = 37 bytes. The length is the count actually read, and it
    // keeps bytes from passing between neighbouring files unnoticed.
    header.assign(f.rel);
    header.push_back('\0');
    append_u64_be(header, got);
    header.push_back('\0');
    stream.update(header);
    stream.update(std::string_view(content.data(), got));
    stream.update(std::string_view("\0", 1));
  }
  return ConfigHash{hash::hex_of(stream.finish()), std::move(w.warnings)};
}

// Resolving links and ".." gives one key for the different spellings of a root; a root that
// doesn't exist is an error.
Result<std::string> canonical_project_key(const fs::path& root) {
  // The system's text alone: callers put the path beside it.
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return Error(ec.message());
  return text::decode_utf8_lossy(platform::strip_verbatim_prefix(canonical).string());
}

}  // namespace tessarin::edit_safety::trust
