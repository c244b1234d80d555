/*
 * Checks the notice shown when the versions record lists an install newer than the running one.
 * Each row writes a record to disk, asks for the notice and compares its full text, quoted shell
 * commands included.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "install/version.h"
#include "install/version_drift.h"
#include "support/support.h"

namespace tessarin::install {
namespace {

namespace fs = std::filesystem;

TEST(VersionDrift, NewestOtherInstallThatStillExists) {
  testkit::TempDir tmp;
  const std::string running = tmp.write("run/tessarin", "").string();
  const std::string a = tmp.write("a/tessarin", "").string();
  // The apostrophe in this folder name makes the expected commands depend on correct quoting.
  const std::string b = tmp.write("b's/tessarin", "").string();
  const std::string c = tmp.write("c/tessarin", "").string();
  const std::string gone = (tmp.path() / "gone" / "tessarin").string();
  struct Row {
    VersionsMap map;
    std::optional<std::string> candidate;  // path named by the notice
    std::string version;
  };
  // The rows without a candidate rule out the running path itself, a path whose file is gone, an
  // equal version, an unreadable one and an older one. A version of 99.0.0 does not help in the
  // first two cases.
  const Row rows[] = {
      {{}, {}, ""},
      {{{running, "99.0.0"}}, {}, ""},
      {{{gone, "99.0.0"}}, {}, ""},
      {{{a, "7.18.1"}, {c, "not-a-version"}, {b, "7.1.0"}}, {}, ""},
      {{{a, "7.19.0"}, {c, "7.20.0"}}, c, "7.20.0"},
      {{{c, "7.20.0"}, {b, "7.20.0"}}, b, "7.20.0"},  // equal versions: the smaller key
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(write_versions_file(tmp.path() / "home", r.map).ok());
    auto notice = format_version_drift_notice_for(tmp.path() / "home", running, "7.18.1");
    ASSERT_EQ(notice.has_value(), r.candidate.has_value());
    // Rows that expect no notice have no text to compare.
    if (!notice) continue;
    EXPECT_EQ(*notice, fmt::format("\u2500\u2500 \u26a0 Version drift \u2500\u2500\nThis daemon is serving tessarin 7.18.1 "
                                   "from:\n  {}\nbut a newer install ({}) exists at:\n  {}\nThe MCP daemon is serving "
                                   "stale code. In your own shell, overwrite the\nstale binary with the newer install, "
                                   "then reconnect your MCP client (e.g. /mcp):\n    pkill -x tessarin\n    cp -f {} {}",
                                   running, r.version, *r.candidate, shell_quote(*r.candidate), shell_quote(running)));
  }
  // A single quote cannot appear inside single quotes in a shell, so the string is closed, an
  // escaped quote is added and the string is opened again.
  EXPECT_EQ(shell_quote("/x/b's dir"), "'/x/b'\\''s dir'");
  // The folder does not exist, so there is no record and therefore no notice.
  EXPECT_EQ(format_version_drift_notice(tmp.path() / "nowhere"), std::nullopt);
}

}  // namespace
}  // namespace tessarin::install
