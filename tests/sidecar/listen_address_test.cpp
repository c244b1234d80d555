/*
 * Checks how the sidecar chooses where to listen: which host texts parse, which of them count as
 * loopback, when another address may be bound, and what port an opened listener reports. A host
 * goes through parse_listen_host alone, or through resolve_listen_address, which also weighs the
 * opt-in variable. Rows that depend on the environment run inside an EnvScope, since variables
 * belong to the whole process and a left-over value would change later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "sidecar/listen_address.h"

namespace tessarin::sidecar {
namespace {

// Sets or clears a variable for one scope.
struct EnvScope {
  EnvScope(const char* name, const char* value) : name(name) {
    // Copied into a string at once, because the setenv or unsetenv below may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) before = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    if (before) {
      ::setenv(name, before->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Only the pointer is kept, so the text must outlive the scope; the destructor reads it again.
  const char* name;
  std::optional<std::string> before;
};

TEST(SidecarListenAddress, HostLiterals) {
  struct Row {
    std::string host;
    bool parses;
    bool loopback;
  };
  const Row rows[] = {
      {"127.0.0.1", true, true},
      {"127.255.3.4", true, true},
      {"[::1]", true, true},
      {"[0:0:0:0:0:0:0:1]", true, true},
      {"0.0.0.0", true, false},
      {"10.1.2.3", true, false},
      {"[::]", true, false},
      {"[::ffff:127.0.0.1]", true, false},
      {"128.0.0.1", true, false},
      {"localhost", false, false},
      {"::1", false, false},
      {"[::1", false, false},
      {"127.1", false, false},
      {" 127.0.0.1", false, false},
      {"127.0.0.1:80", false, false},
      {"", false, false},
      {std::string("127.0.0.1\0x", 11), false, false},
  };
  for (const Row& r : rows) {
    auto got = parse_listen_host(r.host);
    EXPECT_EQ(got.ok(), r.parses) << r.host;
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), "invalid socket address syntax") << r.host;
      continue;
    }
    EXPECT_EQ(got->loopback, r.loopback) << r.host;
  }
}

TEST(SidecarListenAddress, NonLoopbackNeedsTheOptIn) {
  struct Row {
    const char* opt_in;  // null: unset
    bool allowed;
  };
  const Row rows[] = {
      {nullptr, false}, {"", false},      {"0", false},  {"no", false},    {"2", false},
      {"1", true},      {" TRUE\n", true}, {"On", true}, {"yes", true},    {"true", true},
  };
  for (const Row& r : rows) {
    EnvScope scope(kAllowNonLoopbackVariable, r.opt_in);
    auto got = resolve_listen_address("0.0.0.0");
    EXPECT_EQ(got.ok(), r.allowed) << (r.opt_in ? r.opt_in : "(unset)");
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(),
                "refusing non-loopback sidecar bind '0.0.0.0'; set TESSARIN_SIDECAR_ALLOW_NON_LOOPBACK=1 to allow it "
                "explicitly");
    }
    // Loopback needs nothing, a name is refused whatever the opt-in says.
    EXPECT_TRUE(resolve_listen_address("127.0.0.1").ok());
    EXPECT_EQ(resolve_listen_address("localhost").error().message(), "invalid socket address syntax");
  }
}

TEST(SidecarListenAddress, BindHostDefaultsAndIsTakenUnchanged) {
  {
    EnvScope scope(kBindVariable, nullptr);
    EXPECT_EQ(sidecar_bind_host(), "127.0.0.1");
  }
  {
    EnvScope scope(kBindVariable, " 127.0.0.1 ");
    EXPECT_EQ(sidecar_bind_host(), " 127.0.0.1 ");
  }
  {
    EnvScope scope(kBindVariable, "\xff");  // not UTF-8: as if unset
    EXPECT_EQ(sidecar_bind_host(), "127.0.0.1");
  }
}

TEST(SidecarListenAddress, ListenerGetsAPortOfItsOwn) {
  auto address = parse_listen_host("127.0.0.1");
  ASSERT_TRUE(address.ok());
  auto a = open_listener(*address);
  auto b = open_listener(*address);
  ASSERT_TRUE(a.ok() && b.ok());
  auto pa = listener_port(a->get());
  auto pb = listener_port(b->get());
  ASSERT_TRUE(pa.ok() && pb.ok());
  EXPECT_NE(*pa, 0);
  // Both listeners are still open here, so the system cannot have given them the same port.
  EXPECT_NE(*pa, *pb);
}

}  // namespace
}  // namespace tessarin::sidecar
