// Edits through the built executable keep what the file system holds about
// the file beside its bytes: an access list naming another user (whose
// mask the mode's group bits show) and a user attribute stay on the file
// as they were, so no edit widens or narrows who may write it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/git_repo.h"
#include "support/line_process.h"
#include "support/stdio_session.h"
#include "support/support.h"
#include "tools/edit/python_pair_edits.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

constexpr char kAcl[] = "system.posix_acl_access";
constexpr char kTag[] = "user.tessarin-test";

// A POSIX access list as the kernel stores it: owner rw, user 65534 rw,
// owning group r, mask rw, others r.
std::string access_list() {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const Entry entries[] = {{0x01, 6, 0xFFFFFFFFu}, {0x02, 6, 65534}, {0x04, 4, 0xFFFFFFFFu},
                           {0x10, 6, 0xFFFFFFFFu}, {0x20, 4, 0xFFFFFFFFu}};
  std::string out;
  auto put = [&out](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(2, 4);
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

std::optional<std::string> attribute(const fs::path& p, const char* name) {
  char buf[4096];
  const ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

TEST(FileAttributesE2e, AnEditKeepsTheFilesAccessListAndAttributes) {
  const std::vector<testkit::PythonPairEdit> cases = testkit::python_pair_edits();
  const std::string acl = access_list();
  for (const testkit::PythonPairEdit& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir tmp, home;
    const fs::path repo = fs::canonical(tmp.path()) / "repo";
    testkit::GitRepo git(repo);
    git.commit_files({{"src/a.py", "def f():\n    return 1\n"}, {"src/b.py", "def f():\n    return 1\n"}}, "start",
                     1700000000);
    for (const std::string& f : c.files) {
      const fs::path p = repo / f;
      if (::setxattr(p.c_str(), kAcl, acl.data(), acl.size(), 0) != 0 ||
          ::setxattr(p.c_str(), kTag, "kept", 4, 0) != 0) {
        if (errno == ENOTSUP || errno == EOPNOTSUPP) GTEST_SKIP() << "no access lists or user attributes here";
        FAIL() << f << ": " << std::strerror(errno);
      }
    }
    struct stat before {};
    ASSERT_EQ(::stat((repo / c.files[0]).c_str(), &before), 0);

    testkit::StdioSession s(testkit::tessarin_binary(), testkit::local_session_options(repo, home.path()));
    ASSERT_EQ(s.call_when_loaded("get_symbol", {{"path", "src/a.py"}, {"name", "f"}}).rfind("def f():", 0), 0u);
    const std::string answer = s.call(c.tool, c.arguments);
    ASSERT_EQ(answer.rfind("Edit safety: ", 0), 0u) << answer;

    for (const std::string& f : c.files) {
      const fs::path p = repo / f;
      EXPECT_EQ(platform::read_file(p).value(), "def f():\n    return 2\n") << f;
      EXPECT_EQ(attribute(p, kAcl), acl) << f;
      EXPECT_EQ(attribute(p, kTag), "kept") << f;
      struct stat after {};
      ASSERT_EQ(::stat(p.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode) << f;
    }
    EXPECT_EQ(s.process().finish().exit_code, 0) << s.process().err();
  }
}

}  // namespace
}  // namespace tessarin::tools
