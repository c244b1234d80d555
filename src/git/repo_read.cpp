#include "git/repo_read.h"

#include <git2.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "git/libgit2.h"

namespace tessarin::git {
namespace {

template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p != nullptr) Free(p);
  }
};

// A repository-relative path as the tree lookup takes it, or none.
std::optional<std::string> tree_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || !text::is_valid_utf8(path)) return std::nullopt;
  std::string p(path);
  for (auto& c : p)
    if (c == '\\') c = '/';
  std::string_view first = std::string_view(p).substr(0, p.find('/'));
  if (first.empty() || first == "." || first == ".." || (first.size() == 2 && first[1] == ':')) return std::nullopt;
  return p;
}

}  // namespace

void RepositoryCloser::operator()(git_repository* repo) const { git_repository_free(repo); }

Result<Repository> open_repo_or_message(const std::filesystem::path& dir) {
  ensure_libgit2();
  std::string d = dir.string();
  if (d.find('\0') != std::string::npos || !text::is_valid_utf8(d))
    return Error("failed to open git repository: path is not valid Unicode");
  git_buf found = GIT_BUF_INIT;
  if (git_repository_discover(&found, d.c_str(), 1, nullptr) != 0) {
    return Error("failed to open git repository: " + last_error_text());
  }
  git_repository* repo = nullptr;
  int rc = git_repository_open(&repo, found.ptr);
  git_buf_dispose(&found);
  if (rc != 0) return Error("failed to open git repository: " + last_error_text());
  return Repository(repo);
}

Result<std::optional<std::string>> read_blob_at_revision(git_repository* repo, std::string_view revision,
                                                         std::string_view path) {
  ensure_libgit2();
  if (repo == nullptr || revision.find('\0') != std::string_view::npos) return std::optional<std::string>{};
  std::string rev(revision);
  Owned<git_object, git_object_free> obj;
  if (git_revparse_single(&obj.p, repo, rev.c_str()) != 0) return std::optional<std::string>{};
  Owned<git_object, git_object_free> tree;
  if (git_object_peel(&tree.p, obj.p, GIT_OBJECT_TREE) != 0) return std::optional<std::string>{};
  auto rel = tree_path(path);
  if (!rel) return std::optional<std::string>{};
  Owned<git_tree_entry, git_tree_entry_free> entry;
  if (git_tree_entry_bypath(&entry.p, reinterpret_cast<git_tree*>(tree.p), rel->c_str()) != 0)
    return std::optional<std::string>{};
  Owned<git_object, git_object_free> target;
  if (git_tree_entry_to_object(&target.p, repo, entry.p) != 0) return Error("cannot read object: " + last_error_text());
  if (git_object_type(target.p) != GIT_OBJECT_BLOB) return std::optional<std::string>{};
  auto* blob = reinterpret_cast<git_blob*>(target.p);
  if (git_blob_is_binary(blob)) return std::optional<std::string>{};
  std::string content(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<std::size_t>(git_blob_rawsize(blob)));
  if (!text::is_valid_utf8(content)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(content));
}

Result<std::optional<std::string>> read_workdir_file(git_repository* repo, std::string_view path) {
  ensure_libgit2();
  const char* workdir = repo == nullptr ? nullptr : git_repository_workdir(repo);
  if (workdir == nullptr) return Error("bare repository has no working directory");
  if (path.find('\0') != std::string_view::npos) return std::optional<std::string>{};
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = fs::canonical(workdir, ec);
  if (ec) return std::optional<std::string>{};
  fs::path file = fs::path(workdir) / fs::path(std::string(path));
  auto status = fs::status(file, ec);
  if (ec || !fs::is_regular_file(status)) return std::optional<std::string>{};
  // A tracked link may point anywhere; only files inside the working
  // directory are read.
  fs::path real = fs::canonical(file, ec);
  if (ec) return std::optional<std::string>{};
  auto rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::optional<std::string>{};
  std::ifstream in(real, std::ios::binary);
  if (!in) return Error(std::string("cannot read working tree file: ") + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error(std::string("cannot read working tree file: ") + std::strerror(errno));
  std::string content = std::move(ss).str();
  if (!text::is_valid_utf8(content)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(content));
}

}  // namespace tessarin::git
