#include "git/loose_guard.h"

#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "git/libgit2.h"
#include "platform/platform.h"

namespace tessarin::git {
namespace {

constexpr std::string_view kTruncated = "failed to finish zlib inflation: stream aborted prematurely";
constexpr std::string_view kBadHeader = "failed to parse loose object: invalid header";
// Room for "commit 18446744073709551615\0" and then some.
constexpr std::size_t kMaxHeader = 64;
// Deflate cannot expand data more than about 1032 to 1.
constexpr std::size_t kMaxRatio = 1032;
// A guard sorts before libgit2's own backends (loose 1, packed 2).
constexpr int kGuardPriority = 1000;
constexpr int kMaxAlternateDepth = 5;

struct Inflater {
  z_stream z{};
  bool ready = false;
  explicit Inflater(std::string_view in) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    ready = inflateInit(&z) == Z_OK;
  }
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  // One step into [out, out + room); Z_OK, Z_STREAM_END, or an error text.
  // Z_BUF_ERROR with no input left is a stream that ended early.
  Result<int> step(char* out, std::size_t room) {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_OK || rc == Z_STREAM_END) return rc;
    if (rc == Z_BUF_ERROR) return Error(std::string(kTruncated));
    return Error(z.msg != nullptr ? std::string(z.msg) : std::string(kTruncated));
  }
};

// A zlib stream's first two bytes (deflate, window, check bits).
bool zlib_start(std::string_view file) {
  if (file.size() < 2) return false;
  const unsigned b0 = static_cast<unsigned char>(file[0]);
  const unsigned b1 = static_cast<unsigned char>(file[1]);
  return (b0 & 0x8F) == 0x08 && ((b0 << 8) | b1) % 31 == 0;
}

bool known_type(std::string_view t) { return t == "blob" || t == "tree" || t == "commit" || t == "tag"; }

}  // namespace

Result<LooseObject> inflate_loose_object(std::string_view file) {
  if (file.size() > UINT_MAX) return Error(std::string(kBadHeader));
  // git reads no other loose format.
  if (!zlib_start(file)) return Error(std::string(kBadHeader));
  Inflater inf(file);
  if (!inf.ready) return Error(std::string(kTruncated));
  char head[kMaxHeader];
  std::size_t got = 0;
  int rc = Z_OK;
  const char* nul = nullptr;
  while (nul == nullptr && got < sizeof(head) && rc != Z_STREAM_END) {
    auto r = inf.step(head + got, sizeof(head) - got);
    if (!r) return Error(r.error().message());
    rc = *r;
    got = sizeof(head) - inf.z.avail_out;
    nul = static_cast<const char*>(std::memchr(head, '\0', got));
  }
  if (nul == nullptr) return Error(std::string(got < sizeof(head) ? kTruncated : kBadHeader));
  const std::string_view header(head, static_cast<std::size_t>(nul - head));
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos || !known_type(header.substr(0, space))) return Error(std::string(kBadHeader));
  const std::string_view digits = header.substr(space + 1);
  std::size_t size = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return Error(std::string(kBadHeader));
  if (size / kMaxRatio > file.size()) return Error(std::string(kTruncated));

  LooseObject out;
  out.type = std::string(header.substr(0, space));
  // One byte past the stated size shows a body that runs long.
  out.body.resize(size + 1);
  std::size_t have = got - header.size() - 1;
  if (have > size) return Error(std::string(kTruncated));
  std::memcpy(out.body.data(), nul + 1, have);
  while (rc != Z_STREAM_END) {
    auto r = inf.step(out.body.data() + have, out.body.size() - have);
    if (!r) return Error(r.error().message());
    rc = *r;
    have = out.body.size() - inf.z.avail_out;
    if (have > size) return Error(std::string(kTruncated));
  }
  if (have != size) return Error(std::string(kTruncated));
  if (inf.z.avail_in != 0) return Error(std::string("zlib input had trailing garbage"));
  out.body.resize(size);
  return out;
}

namespace {

// Standard layout, so libgit2's pointer to `parent` is one to the whole.
struct GuardBackend {
  git_odb_backend parent;
  std::string* objects_dir;  // ends in '/'
};

enum class Loaded { Absent, Read, Unreadable };

// The loose file's bytes; opened without waiting, so a FIFO never blocks.
Loaded load_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Loaded::Absent : Loaded::Unreadable;
  struct stat st {};
  Loaded result = Loaded::Unreadable;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto bytes = platform::read_whole_fd(fd)) {
      out = std::move(*bytes);
      result = Loaded::Read;
    }
  }
  ::close(fd);
  return result;
}

std::string loose_path(const GuardBackend* self, const char* hex) {
  std::string p = *self->objects_dir;
  p.append(hex, 2);
  p += '/';
  p += hex + 2;
  return p;
}

// 0 with the object, GIT_PASSTHROUGH when there is no loose file, or an
// error naming the fault.
int read_checked(const GuardBackend* self, const char* hex, LooseObject* object) {
  std::string bytes;
  const Loaded loaded = load_file(loose_path(self, hex), bytes);
  if (loaded == Loaded::Absent) return GIT_PASSTHROUGH;
  if (loaded == Loaded::Unreadable) {
    git_error_set_str(GIT_ERROR_ODB, "failed to read loose object: not a readable file");
    return GIT_ERROR;
  }
  // libgit2 takes such a file for its old pack-like format and refuses it
  // at once; it answers in its own words.
  if (!zlib_start(bytes)) return GIT_PASSTHROUGH;
  auto obj = inflate_loose_object(bytes);
  if (!obj) {
    const std::string& why = obj.error().message();
    git_error_set_str(why == kBadHeader ? GIT_ERROR_OBJECT : GIT_ERROR_ZLIB, why.c_str());
    return GIT_ERROR;
  }
  if (object != nullptr) *object = std::move(*obj);
  return 0;
}

int guard_read(void** data, size_t* len, git_object_t* type, git_odb_backend* backend, const git_oid* oid) {
  auto* self = reinterpret_cast<GuardBackend*>(backend);
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof(hex), oid);
  LooseObject obj;
  if (const int rc = read_checked(self, hex, &obj); rc != 0) return rc;
  char* buf = static_cast<char*>(git_odb_backend_data_alloc(backend, obj.body.size() + 1));
  if (buf == nullptr) return GIT_ERROR;
  std::memcpy(buf, obj.body.data(), obj.body.size());
  buf[obj.body.size()] = '\0';
  *data = buf;
  *len = obj.body.size();
  *type = git_object_string2type(obj.type.c_str());
  return 0;
}

// The header libgit2's loose backend would read from the file's start,
// opened blocking: read from the checked whole instead.
int guard_read_header(size_t* len, git_object_t* type, git_odb_backend* backend, const git_oid* oid) {
  auto* self = reinterpret_cast<GuardBackend*>(backend);
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof(hex), oid);
  LooseObject obj;
  if (const int rc = read_checked(self, hex, &obj); rc != 0) return rc;
  *len = obj.body.size();
  *type = git_object_string2type(obj.type.c_str());
  return 0;
}

// A short id: each loose file it could name is checked, and libgit2's own
// backends then read the one it names (or find it ambiguous).
int guard_read_prefix(git_oid* out, void** data, size_t* len, git_object_t* type, git_odb_backend* backend,
                      const git_oid* short_oid, size_t hexlen) {
  if (hexlen >= GIT_OID_HEXSZ) {
    const int rc = guard_read(data, len, type, backend, short_oid);
    if (rc == 0) git_oid_cpy(out, short_oid);
    return rc;
  }
  if (hexlen < 2) return GIT_PASSTHROUGH;
  auto* self = reinterpret_cast<GuardBackend*>(backend);
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof(hex), short_oid);
  const std::string folder = *self->objects_dir + std::string(hex, 2);
  const std::string_view rest(hex + 2, hexlen - 2);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), done; !ec && it != done; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != GIT_OID_HEXSZ - 2 || !std::string_view(name).starts_with(rest)) continue;
    const std::string full = std::string(hex, 2) + name;
    if (const int rc = read_checked(self, full.c_str(), nullptr); rc != 0 && rc != GIT_PASSTHROUGH) return rc;
  }
  return GIT_PASSTHROUGH;
}

void guard_free(git_odb_backend* backend) {
  auto* self = reinterpret_cast<GuardBackend*>(backend);
  delete self->objects_dir;
  delete self;
}

void add_guard(git_odb* odb, const std::string& objects_dir) {
  auto* self = new GuardBackend{};
  git_odb_init_backend(&self->parent, GIT_ODB_BACKEND_VERSION);
  self->objects_dir = new std::string(objects_dir.ends_with('/') ? objects_dir : objects_dir + '/');
  self->parent.read = guard_read;
  self->parent.read_prefix = guard_read_prefix;
  self->parent.read_header = guard_read_header;
  self->parent.free = guard_free;
  if (git_odb_add_backend(odb, &self->parent, kGuardPriority) != 0) {
    guard_free(&self->parent);
    git_error_clear();
  }
}

// The objects folder and those its info/alternates names, as libgit2 loads them.
void add_guards(git_odb* odb, const std::string& objects_dir, int depth) {
  add_guard(odb, objects_dir);
  if (depth >= kMaxAlternateDepth) return;
  std::ifstream in(objects_dir + "/info/alternates");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::filesystem::path p(line);
    if (p.is_relative()) p = std::filesystem::path(objects_dir) / p;
    add_guards(odb, p.string(), depth + 1);
  }
}

}  // namespace

void guard_loose_objects(git_repository* repo) {
  if (repo == nullptr) return;
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, repo) != 0) {
    git_error_clear();
    return;
  }
  add_guards(odb, (std::filesystem::path(git_repository_commondir(repo)) / "objects").string(), 0);
  git_odb_free(odb);
}

}  // namespace tessarin::git
