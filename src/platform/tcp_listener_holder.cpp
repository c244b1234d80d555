#include "platform/tcp_listener_holder.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace tessarin::platform {

namespace {

constexpr const char* kListen = "0A";

// The inodes of the sockets in `table` listening on `port`.
void listeners_of(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  const std::string suffix = fmt::format(":{:04X}", port);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != kListen || !local.ends_with(suffix) || inode == "0") continue;
    inodes.insert(inode);
  }
}

}  // namespace

bool process_holds_listener(std::uint32_t pid, std::uint16_t port) {
  if (pid == 0 || port == 0) return false;
  std::set<std::string> inodes;
  listeners_of("/proc/net/tcp", port, inodes);
  listeners_of("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return false;
  const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool held = false;
  char target[64];
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = fd_dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view text(target, static_cast<std::size_t>(n));
    // "socket:[12345]"
    if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
    if (inodes.contains(std::string(text.substr(8, text.size() - 9)))) {
      held = true;
      break;
    }
  }
  ::closedir(dir);
  return held;
}

}  // namespace tessarin::platform
