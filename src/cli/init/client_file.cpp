#include "cli/init/client_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.h"

namespace tessarin::cli::init {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

Result<std::optional<std::string>> read_existing_text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::optional<std::string>{};
  auto text = platform::read_file(path);
  if (!text) return Error::wrap(fmt::format("reading {}", path.string()), text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<void> replace_text(const fs::path& path, std::string_view data) {
  auto target = final_target(path);
  if (!target) return Error::wrap(fmt::format("writing {}", path.string()), target.error());
  auto written = platform::atomic_replace_file(*target, data);
  if (!written) return Error::wrap(fmt::format("writing {}", path.string()), written.error());
  return {};
}

Result<void> replace_text_checked(const fs::path& path, std::string_view data,
                                  const std::function<Result<void>()>& check) {
  auto wrap = [&](const Error& e) { return Error::wrap(fmt::format("writing {}", path.string()), e); };
  auto target = final_target(path);
  if (!target) return wrap(target.error());
  const fs::path dir = target->parent_path().empty() ? fs::path(".") : target->parent_path();
  platform::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.ok()) return wrap(Error(platform::errno_text(errno)));
  auto staged = platform::create_replacement_at(dir_fd.get(), target->filename().string());
  if (!staged) {
    // A failed check is the answer first, as when it ran before the write.
    if (auto checked = check(); !checked) return checked;
    return wrap(staged.error());
  }
  Result<void> filled;
  std::thread flush([&] { filled = platform::fill_replacement(*staged, data); });
  Result<void> checked = check();
  flush.join();
  // A staged replacement dropped unrenamed removes its temporary.
  if (!checked) return checked;
  if (!filled) return wrap(filled.error());
  if (auto committed = platform::commit_replacement(*staged); !committed) return wrap(committed.error());
  return {};
}

Result<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error::wrap(fmt::format("creating {}", folder.string()), Error(ec.message()));
  return {};
}

std::optional<fs::path> parent_folder(const fs::path& path) {
  if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
  return path.parent_path();
}

}  // namespace tessarin::cli::init
