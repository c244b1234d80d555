#include "install/sidecar_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>

#include <fmt/format.h>

#include "common/text.h"
#include "install/runtime_files.h"
#include "platform/platform.h"

namespace tessarin::install {

namespace fs = std::filesystem;

namespace {

Error os_error(int err) { return Error(fmt::format("{} (os error {})", platform::errno_text(err), err)); }

// O_NONBLOCK: a fifo in the name's place must not hang the open.
constexpr int kWriteFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The data folder itself, never a link in its place: a repository may
// commit ".tessarin" as one, and a user who may write the project folder
// may swap one in between a check and a write or a removal.
platform::UniqueFd open_folder(const fs::path& data_folder) {
  return platform::UniqueFd(::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void unlink_in(const fs::path& data_folder, std::initializer_list<std::string> names) {
  const platform::UniqueFd dir = open_folder(data_folder);
  if (!dir.ok()) return;
  for (const std::string& name : names) (void)::unlinkat(dir.get(), name.c_str(), 0);
}

// Every step relative to the open folder `dir`, so the file lands in that
// folder whatever its path names by then.
Result<void> write_in_folder(int dir, const std::string& name, std::string_view text) {
  struct stat st{};
  // Only a lone regular file may be truncated in place: through a link, or
  // a second hard link, the write would land in someone else's file.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
  }
  platform::UniqueFd fd(::openat(dir, name.c_str(), kWriteFlags | O_CREAT | O_TRUNC, 0644));
  if (!fd.ok() && errno == ELOOP) {
    // A link put there since the look: remove the name, make a new file.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
    fd = platform::UniqueFd(::openat(dir, name.c_str(), kWriteFlags | O_CREAT | O_EXCL, 0644));
  }
  if (!fd.ok()) return os_error(errno);
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  // Blocking again for the write itself.
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return write_all(fd.get(), text);
}

Result<void> write_in_current_dir(std::string_view kind, std::string_view text) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
  // Made as every data folder is (private, with its "*" ignore file, so
  // that git leaves it out), and never reached through a link.
  const platform::UniqueFd dir(platform::open_data_dir(cwd, true));
  if (!dir.ok()) {
    const int err = errno;
    return Error(fmt::format("ensuring tessarin data dir at {}: {} (os error {})", (cwd / ".tessarin").string(),
                             platform::errno_text(err), err));
  }
  return write_in_folder(dir.get(), runtime_file_name("sidecar", kind), text);
}

}  // namespace

void remove_sidecar_files(const fs::path& data_folder) {
  unlink_in(data_folder, {runtime_file_name("sidecar", "port"), runtime_file_name("sidecar", "pid"),
                          runtime_file_name("sidecar", "session"), "sidecar.port", "sidecar.pid", "sidecar.session"});
}

void remove_sidecar_session_files(const fs::path& data_folder) {
  unlink_in(data_folder, {runtime_file_name("sidecar", "session"), "sidecar.session"});
}

void cleanup_local_sidecar_files() { remove_sidecar_files(".tessarin"); }

Result<void> write_discovery_file(const fs::path& data_folder, std::string_view name, std::string_view text) {
  const platform::UniqueFd dir = open_folder(data_folder);
  if (!dir.ok()) return os_error(errno);
  return write_in_folder(dir.get(), std::string(name), text);
}

Result<void> write_sidecar_port_file(std::uint16_t port) { return write_in_current_dir("port", fmt::format("{}", port)); }

Result<void> write_sidecar_pid_file(std::uint32_t pid) { return write_in_current_dir("pid", fmt::format("{}", pid)); }

Result<void> write_sidecar_session_file(std::string_view session_id) {
  return write_in_current_dir("session", session_id);
}

bool sidecar_pid_file_names_this_process(const fs::path& data_folder) {
  const auto pid = read_sidecar_pid_file(data_folder);
  return pid.ok() && *pid.value == platform::current_pid();
}

SidecarFilesBefore read_local_sidecar_files() {
  const fs::path data(".tessarin");
  SidecarFilesBefore before;
  if (auto port = read_sidecar_port_file(data); port.ok()) before.port = *port.value;
  if (auto pid = read_sidecar_pid_file(data); pid.ok()) before.pid = *pid.value;
  if (auto text = read_runtime_file(data, runtime_file_name("sidecar", "session"), "sidecar.session"); text.ok()) {
    // An id is one word; a longer text is nothing a session wrote.
    std::string id(text::trim(*text.value));
    if (!id.empty() && id.size() <= 64 && id.find_first_of(" \t\r\n") == std::string::npos) before.session = id;
  }
  return before;
}

void withdraw_local_sidecar_files(const SidecarFilesBefore& before) {
  const bool other_runs = before.port && before.pid && *before.pid != platform::current_pid() &&
                          platform::process_alive(*before.pid);
  if (other_runs) {
    const auto alive = probe_sidecar_port("127.0.0.1", *before.port);
    if (alive.ok() && *alive.value && write_sidecar_port_file(*before.port) && write_sidecar_pid_file(*before.pid)) {
      if (before.session) {
        if (write_sidecar_session_file(*before.session)) return;
      } else {
        remove_sidecar_session_files(".tessarin");
        return;
      }
    }
  }
  cleanup_local_sidecar_files();
}

}  // namespace tessarin::install
