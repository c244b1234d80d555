/*
 * Matches socket inodes to decide whether a process holds a listener. process_holds_listener
 * gathers the inodes listening on the port into one set, asking the kernel for each family and
 * reading that family's proc table when the dump fails. It then looks for one of them among the
 * links in the process's descriptor folder. If that folder cannot be opened, the answer is false.
 */
#include "platform/tcp_listener_holder.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/sock_diag.h"

namespace tessarin::platform {

namespace {

// The inodes of the sockets of `family` listening on `port`, from one
// sock_diag dump of the listening sockets only; false when the kernel
// cannot be asked.
bool ask_kernel(int family, std::uint16_t port, std::set<std::uint64_t>& inodes) {
  SockDiagRequest message = tcp_diag_request(family, NLM_F_DUMP);
  message.request.idiag_states = 1u << TCP_LISTEN;
  std::optional<UniqueFd> nl = send_sock_diag(message);
  if (!nl) return false;
  alignas(nlmsghdr) char buffer[16384];
  while (true) {
    const ssize_t got = ::recv(nl->get(), buffer, sizeof buffer, 0);
    // A time-out in mid-dump also lands here. Inodes already inserted stay, and as the caller's
    // fallback adds to the same set, repeats do no harm.
    if (got <= 0) return false;
    auto left = static_cast<unsigned>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The request names no port, so the dump brings every listener of the family and the port is
      // picked out here.
      if (ntohs(m->id.idiag_sport) == port && m->idiag_inode != 0) inodes.insert(m->idiag_inode);
    }
  }
}

// The same from /proc/net/tcp or tcp6.
void ask_proc(const char* table, std::uint16_t port, std::set<std::uint64_t>& inodes) {
  std::ifstream in(table);
  // The table prints ports as four hex digits: 8080 becomes ":1F90" and 80 becomes ":0050".
  const std::string suffix = fmt::format(":{:04X}", port);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
    std::uint64_t inode = 0;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    // "0A" is TCP_LISTEN (10) in hex. The suffix is compared with the local address alone, so a
    // connection to the same port elsewhere does not match.
    if (state == "0A" && local.ends_with(suffix) && inode != 0) inodes.insert(inode);
  }
}

}  // namespace

bool process_holds_listener(std::uint32_t pid, std::uint16_t port) {
  if (pid == 0 || port == 0) return false;
  std::set<std::uint64_t> inodes;
  if (!ask_kernel(AF_INET, port, inodes)) ask_proc("/proc/net/tcp", port, inodes);
  if (!ask_kernel(AF_INET6, port, inodes)) ask_proc("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return false;
  const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool held = false;
  char target[64];
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = fd_dir + "/" + e->d_name;
    // readlink writes no terminating NUL, so the text is bounded by its result. A descriptor
    // closed since the folder was read fails here and is skipped.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    // "socket:[12345]"
    const std::string_view text(target, static_cast<std::size_t>(n));
    if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
    std::uint64_t inode = 0;
    // The prefix takes 8 characters and the bracket 1: "socket:[12345]" has 14, which leaves the 5
    // digits from position 8.
    for (char c : text.substr(8, text.size() - 9)) inode = inode * 10 + static_cast<std::uint64_t>(c - '0');
    if (inodes.contains(inode)) {
      held = true;
      break;
    }
  }
  ::closedir(dir);
  return held;
}

}  // namespace tessarin::platform
