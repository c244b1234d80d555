/*
 * Checks how the sidecar's port and pid files are parsed, found and turned into a status. Number
 * parsing and file lookup are tested first, then the port probe, and last the inspection whose
 * results combine all three. Real listeners on the loopback address supply one port that answers
 * and one that no longer does, so no sidecar process is needed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "install/runtime_files.h"
#include "support/support.h"

namespace tessarin::install {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeFiles, NumberRules) {
  struct Row {
    std::string text;
    std::optional<std::uint64_t> value;
    std::string why;
  };
  // The message tells three failures apart. Text that is empty after trimming is "empty"; a sign
  // with no digits, a minus or a stray character is an "invalid digit"; digits beyond the limit
  // are "too large", even when they would overflow 64 bits.
  const Row rows[] = {
      {" 8123 \n", 8123, ""},
      {"+8123", 8123, ""},
      {"0", 0, ""},
      {"0065535", 65535, ""},
      {"65536", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999999", std::nullopt, "number too large to fit in target type"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"80a", std::nullopt, "invalid digit found in string"},
      {"1 2", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {" \n", std::nullopt, "cannot parse integer from empty string"},
  };
  for (const Row& r : rows) {
    // The limit is inclusive and applies to the value, not the length: "0065535" has seven digits
    // and still passes.
    auto got = parse_runtime_number(r.text, 65535);
    EXPECT_EQ(got.value, r.value) << r.text;
    if (!r.value) {
      EXPECT_EQ(got.error.kind, IoErrorKind::InvalidData) << r.text;
      EXPECT_EQ(got.error.message, r.why) << r.text;
    }
  }
}

TEST(RuntimeFiles, TaggedNameFirstOlderNameOnlyWhenMissing) {
  testkit::TempDir tmp;
  EXPECT_EQ(read_sidecar_port_file(tmp.path()).error.kind, IoErrorKind::NotFound);
  tmp.write("sidecar.port", "7001\n");
  EXPECT_EQ(read_sidecar_port_file(tmp.path()).value, std::optional<std::uint16_t>(7001));
  // Both names now exist with different ports, so 7002 shows that the tagged one wins.
  tmp.write("sidecar.linux.port", "7002");
  EXPECT_EQ(read_sidecar_port_file(tmp.path()).value, std::optional<std::uint16_t>(7002));
  // A tagged file that cannot be read is the answer; the older one is not consulted.
  tmp.write("sidecar.linux.port", "\xff\xfe");
  auto bad = read_sidecar_port_file(tmp.path());
  EXPECT_EQ(bad.error.kind, IoErrorKind::InvalidData);
  EXPECT_EQ(bad.error.message, "stream did not contain valid UTF-8");
  fs::remove(tmp.path() / "sidecar.linux.port");
  // A folder under the tagged name fails with a kind other than NotFound, so the older file, still
  // holding 7001, is again not used.
  fs::create_directories(tmp.path() / "sidecar.linux.port");
  EXPECT_EQ(read_sidecar_port_file(tmp.path()).error.kind, IoErrorKind::Other);
  // The path is relative, so it depends on the current directory when it is used.
  EXPECT_EQ(sidecar_session_file_path(), fs::path(".tessarin/sidecar.linux.session"));
}

// A socket listening on 127.0.0.1, closed when it goes.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which asks the kernel for a free one; getsockname then reads back the
    // number it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing here ever calls accept. The kernel completes connections into this queue by itself,
    // which is enough for a probe to succeed.
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  // May run early and again from the destructor. Setting fd to -1 stops the second run from
  // closing a descriptor number that has since been reused.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

TEST(RuntimeFiles, ProbeAliveDeadAndUnparsable) {
  Listener l;
  EXPECT_EQ(probe_sidecar_port("127.0.0.1", l.port).value, std::optional<bool>(true));
  const std::uint16_t port = l.port;
  l.close();
  // A port nobody listens on is a successful probe with the answer false. Errors are kept for
  // hosts that do not form an address.
  EXPECT_EQ(probe_sidecar_port("127.0.0.1", port).value, std::optional<bool>(false));
  // The host must be a literal address: a name such as "localhost" is refused, not looked up, and
  // a port inside the host text is refused too.
  for (const char* host : {"localhost", "", "127.0.0.1:80", "::zz"}) {
    auto r = probe_sidecar_port(host, port);
    EXPECT_FALSE(r.ok()) << host;
    EXPECT_EQ(r.error.kind, IoErrorKind::InvalidInput) << host;
    EXPECT_EQ(r.error.message, "invalid socket address syntax") << host;
  }
}

TEST(RuntimeFiles, InspectSidecarStatus) {
  // Both listeners are open at the same time, so their ports differ. Closing one afterwards leaves
  // a port number with no listener of ours behind it.
  Listener live;
  Listener gone;
  const std::uint16_t dead_port = gone.port;
  gone.close();
  struct Row {
    std::vector<std::pair<std::string, std::string>> files;
    std::string host;
    SidecarState state;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint16_t> port;
    std::optional<std::string> issues;
  };
  const std::string live_port = std::to_string(live.port), dead = std::to_string(dead_port);
  // None needs an empty folder; a session file alone already makes the state Unknown. Problems are
  // joined with "; " in pid, port order and use the untagged names even when a tagged file is at
  // fault. In the last row the blank host stops the probe, yet pid 7 and the port are still
  // reported.
  const Row rows[] = {
      {{}, "127.0.0.1", SidecarState::None, {}, {}, {}},
      {{{"sidecar.session", "s"}}, "127.0.0.1", SidecarState::Unknown, {}, {}, "sidecar.pid missing; sidecar.port missing"},
      {{{"sidecar.linux.pid", "42"}, {"sidecar.linux.port", live_port}}, "127.0.0.1", SidecarState::Alive, 42,
       live.port, {}},
      {{{"sidecar.pid", "42"}, {"sidecar.port", dead}, {"sidecar.session", "s"}}, "127.0.0.1", SidecarState::Dead, 42,
       dead_port, {}},
      {{{"sidecar.linux.pid", "-1"}, {"sidecar.linux.port", "65536"}}, "127.0.0.1", SidecarState::Unknown, {}, {},
       "sidecar.pid invalid: invalid digit found in string; sidecar.port invalid: number too large to fit in target "
       "type"},
      {{{"sidecar.linux.pid", "7"}, {"sidecar.linux.port", live_port}}, "", SidecarState::Unknown, 7, live.port,
       "sidecar port probe unavailable: invalid socket address syntax"},
  };
  for (const Row& r : rows) {
    // A fresh folder for each row keeps one row's untagged files from serving as another's
    // fallback.
    testkit::TempDir tmp;
    for (const auto& [name, body] : r.files) tmp.write(name, body);
    const SidecarStatus s = inspect_sidecar_status(tmp.path(), r.host);
    EXPECT_EQ(s.state, r.state) << sidecar_state_word(s.state);
    EXPECT_EQ(s.pid, r.pid);
    EXPECT_EQ(s.port, r.port);
    EXPECT_EQ(s.issues, r.issues);
  }
}

}  // namespace
}  // namespace tessarin::install
