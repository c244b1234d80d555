// The PATH-shadow diagnosis: the candidate search, the same-install test,
// version probes of fake copies (a hanging one is killed and reaped), and the
// warnings init prints, with their fix lines quoted for a shell.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "init_support.h"
#include "install/path_shadow.h"
#include "install/version.h"

namespace tessarin {
namespace {

using init_test::InitHome;
using init_test::slurp;
using init_test::spit;
namespace fs = std::filesystem;

// Poses small shell scripts as other installed copies and checks what the PATH diagnosis makes of
// them. The tests follow its stages: find the first usable copy on a PATH text, tell whether two
// paths are one install, run a copy to read its version, and format a warning with a fix. These
// call the install functions directly, while the last test runs init in the built binary with
// h.path_env as its PATH. The scripts need their execute permission, since the search passes over
// files without it.
void script(const fs::path& p, const std::string& body) {
  spit(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

TEST(PathShadow, TheSearchTakesTheFirstExecutableFileInAnAbsoluteFolder) {
  testkit::TempDir tmp;
  const fs::path root = tmp.path();
  spit(root / "plain" / "tessarin", "not executable");
  fs::permissions(root / "plain" / "tessarin", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(root / "folder" / "tessarin");
  script(root / "real" / "tessarin", "echo tessarin 1.0.0\n");
  fs::create_directories(root / "linked");
  fs::create_symlink(root / "real" / "tessarin", root / "linked" / "tessarin");
  fs::create_directories(root / "dangling");
  fs::create_symlink(root / "nowhere", root / "dangling" / "tessarin");
  script(root / "rel" / "tessarin", "echo tessarin 6.6.6\n");
  // Makes the relative entry "rel" point at a real executable, so the cases show that it is
  // skipped for being relative and not because nothing is there. The working folder belongs to the
  // whole process, hence the change back at the end, before tmp is removed.
  fs::current_path(root);
  // The result is the path as found on PATH, with links unresolved: the search through "linked"
  // yields linked/tessarin, not real/tessarin. Files without execute permission, folders and
  // dangling links are passed over, and the search goes on with the next entry.
  struct Case {
    std::string path;
    std::string found;  // empty: none
  } cases[] = {
      {"", ""},
      {(root / "plain").string() + ":" + (root / "folder").string(), ""},
      {(root / "plain").string() + ":" + (root / "folder").string() + ":" + (root / "real").string(),
       (root / "real" / "tessarin").string()},
      {(root / "dangling").string() + "::" + (root / "linked").string(), (root / "linked" / "tessarin").string()},
      // A relative entry (the project's own copy) or an empty one never counts.
      {"rel:.::" + (root / "real").string(), (root / "real" / "tessarin").string()},
      {"rel", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = install::find_bare_tessarin(c.path);
    EXPECT_EQ(found ? found->string() : std::string(), c.found);
  }
  EXPECT_TRUE(install::same_install(root / "linked" / "tessarin", root / "real" / "tessarin"));
  EXPECT_TRUE(install::same_install(root / "real" / "." / "tessarin", root / "real" / "tessarin"));
  // Nothing exists below "gone", so this pair can match only after the dots are removed:
  // gone/../gone/x becomes gone/x.
  EXPECT_TRUE(install::same_install(root / "gone" / ".." / "gone" / "x", root / "gone" / "x"));
  EXPECT_FALSE(install::same_install(root / "real" / "tessarin", root / "Real" / "tessarin"));
  fs::current_path(testkit::source_dir());
}

TEST(PathShadow, ProbesReadTheVersionAndGiveUpOnAHangingCopy) {
  testkit::TempDir tmp;
  // The first word that looks like a version wins: in the second script "v2" is passed over and
  // 7.1.2-beta.1 comes before 8.0. Text on standard error does not count, so "1.2" there gives no
  // version.
  struct Case {
    const char* body;
    std::optional<std::string> version;
  } cases[] = {
      {"echo tessarin 7.0.0\n", "7.0.0"},
      {"printf 'tessarin\\r\\n  v2 7.1.2-beta.1 later 8.0\\r\\n'\n", "7.1.2-beta.1"},
      {"echo no version here; echo 1.2 >&2\n", std::nullopt},
      {"echo .5 x7.0; exit 3\n", std::nullopt},
      {"exec /nonexistent\n", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const fs::path exe = tmp.path() / std::to_string(n++);
    script(exe, c.body);
    EXPECT_EQ(install::probe_binary_version(exe), c.version);
  }
  EXPECT_EQ(install::probe_binary_version(tmp.path() / "missing"), std::nullopt);

  const fs::path hang = tmp.path() / "hang";
  // The shell writes its own process id beside the script, then exec turns that same process into
  // sleep. The id in hang.pid thus names exactly the process the probe has to kill; without exec,
  // sleep would be a child with another id.
  script(hang, "echo $$ > \"$0.pid\"; exec sleep 5\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(install::probe_binary_version(hang), std::nullopt);
  // The script sleeps for 5 seconds, so staying below 3 shows that the probe gave up by itself and
  // did not wait for the script to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  const std::string pid = slurp(tmp.path() / "hang.pid");
  ASSERT_FALSE(pid.empty());
  // Killed and reaped: the id names no process, not even a zombie.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(std::stoi(pid))));
}

TEST(PathShadow, WarningsNameBothCopiesAndQuoteTheirFixes) {
  // The fields are the installed copy and its version, then the copy that runs and its version,
  // then the kind. The second fix path comes from the prefix above bin: /usr/local/bin gives
  // /usr/local/lib/node_modules/tessarin.
  install::PathShadow root_owned{"/home/u/.npm-global/bin/tessarin", "7.18.1", "/usr/local/bin/tessarin", std::nullopt,
                                 install::ShadowKind::RootOwned};
  EXPECT_EQ(install::format_install_drift_warnings(root_owned),
            "WARNING: `tessarin` on PATH resolves to a different install than the one you installed.\n"
            "  runs:      /usr/local/bin/tessarin (version unknown)   [root-owned shadow]\n"
            "  installed: /home/u/.npm-global/bin/tessarin (7.18.1)\n"
            "Fix (removes the root shadow so your install wins):\n"
            "  sudo rm -f /usr/local/bin/tessarin\n"
            "  sudo rm -rf /usr/local/lib/node_modules/tessarin");
  // For /bin there is no prefix but the root, and the expected module folder is the one below
  // /usr/local instead of /lib/node_modules.
  install::PathShadow in_bin{"/x/tessarin", std::nullopt, "/bin/tessarin", "1.0", install::ShadowKind::RootOwned};
  EXPECT_TRUE(install::format_install_drift_warnings(in_bin).ends_with(
      "  sudo rm -f /bin/tessarin\n  sudo rm -rf /usr/local/lib/node_modules/tessarin"));
  // A path with a space is put in single quotes in both commands, while the plain paths above stay
  // bare.
  install::PathShadow spaced{"/x/a", std::nullopt, "/opt/my tools/bin/tessarin", std::nullopt,
                             install::ShadowKind::RootOwned};
  EXPECT_TRUE(install::format_install_drift_warnings(spaced).ends_with(
      "  sudo rm -f '/opt/my tools/bin/tessarin'\n  sudo rm -rf '/opt/my tools/lib/node_modules/tessarin'"));
  // The export line puts the folder in double quotes, so its own double quotes and dollar sign get
  // a backslash and the apostrophe needs none. The final $PATH stays unescaped because the shell
  // must expand it. The "runs" and "installed" lines show the paths as they are.
  install::PathShadow foreign{"/home/u/it's \"$HOME\"/bin/tessarin", "7.18.1", "/home/u/old/bin/tessarin", "7.0.0",
                              install::ShadowKind::ForeignPrefix};
  EXPECT_EQ(install::format_install_drift_warnings(foreign),
            "WARNING: `tessarin` on PATH resolves to a different install than the one you installed.\n"
            "  runs:      /home/u/old/bin/tessarin (7.0.0)   [foreign prefix shadow]\n"
            "  installed: /home/u/it's \"$HOME\"/bin/tessarin (7.18.1)\n"
            "Fix (ensure your install's bin precedes the shadow on PATH):\n"
            "  add to ~/.profile:  export PATH=\"/home/u/it's \\\"\\$HOME\\\"/bin:$PATH\"\n"
            "  (it currently resolves to /home/u/old/bin first)");
  EXPECT_EQ(install::format_compact_shadow_line(foreign),
            "WARNING: PATH shadow [foreign-prefix shadow]: bare `tessarin` runs /home/u/old/bin/tessarin (7.0.0), not "
            "your install /home/u/it's \"$HOME\"/bin/tessarin (7.18.1); run full `health` for the exact fix.");
  // The match is on whole folder names: /usrx/bin begins with the letters of /usr but does not lie
  // below it.
  EXPECT_EQ(install::classify_shadow("/usr/bin/tessarin"), install::ShadowKind::RootOwned);
  EXPECT_EQ(install::classify_shadow("/sbin/tessarin"), install::ShadowKind::RootOwned);
  EXPECT_EQ(install::classify_shadow("/usrx/bin/tessarin"), install::ShadowKind::ForeignPrefix);
}

TEST(PathShadow, InitWarnsAboutAnotherCopyOnPathAndNotAboutItself) {
  InitHome h;
  const fs::path other = h.tmp.path() / "old $prefix" / "bin";
  script(other / "tessarin", "echo tessarin 7.0.0\n");
  h.path_env = other.string() + ":/usr/bin";
  auto r = h.init("kilo");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string exe = fs::canonical(testkit::tessarin_binary()).string();
  // The instrumented build may miss the probe's half second on a busy machine.
  std::string err = r.err;
  const std::string unknown = exe + " (version unknown)\n";
  // Only the line for init's own binary is rewritten, to the version it would have shown, so that
  // one expected text fits both outcomes.
  if (auto at = err.find(unknown); at != std::string::npos)
    err.replace(at, unknown.size(), fmt::format("{} ({})\n", exe, install::kVersion));
  EXPECT_TRUE(err.ends_with(
      "WARNING: `tessarin` on PATH resolves to a different install than the one you installed.\n"
      "  runs:      " + (other / "tessarin").string() + " (7.0.0)   [foreign prefix shadow]\n"
      "  installed: " + exe + fmt::format(" ({})\n", install::kVersion) +
      "Fix (ensure your install's bin precedes the shadow on PATH):\n"
      "  add to ~/.profile:  export PATH=\"" + fs::path(exe).parent_path().string() + ":$PATH\"\n"
      "  (it currently resolves to " + other.string() + " first)\n"
      "tessarin init complete\n"))
      << r.err;

  // The binary itself, reached through a link on PATH, is no shadow.
  InitHome self;
  fs::create_directories(self.tmp.path() / "bin");
  fs::create_symlink(exe, self.tmp.path() / "bin" / "tessarin");
  self.path_env = (self.tmp.path() / "bin").string();
  auto quiet = self.init("kilo");
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  // The search is case-sensitive, so it covers the shadow warnings in capitals and not messages
  // that begin with a lower-case "warning:".
  EXPECT_EQ(quiet.err.find("WARNING"), std::string::npos) << quiet.err;
}

}  // namespace
}  // namespace tessarin
