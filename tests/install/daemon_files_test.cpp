/*
 * Checks the daemon's port, pid and token files, and the home folder that holds them, against real
 * files in a temporary folder. The calls for the files take no folder argument, so TESSARIN_HOME,
 * a setting shared by the whole process, is what steers them to the test's own folder. Each test
 * creates its TempDir before its ScopedEnv objects; destruction runs in reverse, so the variables
 * are back before the folder's object goes. Tests plant files directly to exercise the readers and
 * removers, and read the disk directly to check the writers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "install/daemon_files.h"
#include "support/support.h"

namespace tessarin::install {
namespace {

namespace fs = std::filesystem;

// Points TESSARIN_HOME (and HOME) somewhere for one test, then restores them.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, because the pointer from
  // getenv may go stale after setenv. A value of nullopt unsets the variable, while an empty
  // string sets it to empty; the tests depend on that difference.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Two objects on the same variable unwind in reverse order: the inner one puts back the outer
  // one's value, then the outer one puts back what was there before both.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask leaves the
// nine permission bits; after a failed call the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A file that cannot be opened reads as an empty string, so comparing with "" would not tell a
// missing file from an empty one.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DaemonFiles, HomeFolderIsCreatedPrivateAndAnExistingOneKeepsItsMode) {
  testkit::TempDir tmp;
  ScopedEnv no_token("TESSARIN_DAEMON_AUTH_TOKEN", std::nullopt);
  {
    ScopedEnv home("TESSARIN_HOME", (tmp.path() / "a/b/c").string());
    auto got = resolve_home_dir();
    ASSERT_TRUE(got.ok()) << got.error.message;
    EXPECT_EQ(*got.value, tmp.path() / "a/b/c");  // no ".tessarin" added
    for (const char* rel : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(tmp.path() / rel), 0700u) << rel;
  }
  {
    // The chmod below fixes the mode at 0755 whatever the umask is, so the later check can tell an
    // untouched folder from one tightened to 0700.
    fs::create_directories(tmp.path() / "open");
    ::chmod((tmp.path() / "open").c_str(), 0755);
    ScopedEnv home("TESSARIN_HOME", (tmp.path() / "open").string());
    ASSERT_TRUE(resolve_home_dir().ok());
    EXPECT_EQ(mode_of(tmp.path() / "open"), 0755u);
  }
  {
    // An empty TESSARIN_HOME counts as unset: the profile folder's .tessarin.
    ScopedEnv home("TESSARIN_HOME", std::string());
    // The profile folder does not exist yet either, so resolving has to create it as well as the
    // .tessarin inside it.
    ScopedEnv profile("HOME", (tmp.path() / "profile").string());
    auto got = resolve_home_dir();
    ASSERT_TRUE(got.ok()) << got.error.message;
    EXPECT_EQ(*got.value, tmp.path() / "profile/.tessarin");
    EXPECT_EQ(mode_of(tmp.path() / "profile/.tessarin"), 0700u);
  }
  {
    // A plain file stands where the folder should be. Error 17 is EEXIST on Linux. With
    // TESSARIN_HOME set the message comes bare; the default location, tested further down, puts
    // the path in front of it.
    tmp.write("plain", "x");
    ScopedEnv home("TESSARIN_HOME", (tmp.path() / "plain").string());
    auto got = resolve_home_dir();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error.message, "File exists (os error 17)");
    // Here a parent of the wanted folder is a plain file. Only the failure is checked, not its
    // wording.
    ScopedEnv home2("TESSARIN_HOME", (tmp.path() / "plain/sub").string());
    EXPECT_FALSE(resolve_home_dir().ok());
  }
  {
    tmp.write("profile2/.tessarin", "x");
    ScopedEnv home("TESSARIN_HOME", std::nullopt);
    ScopedEnv profile("HOME", (tmp.path() / "profile2").string());
    auto got = resolve_home_dir();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error.message, "ensuring tessarin data dir at " + (tmp.path() / "profile2/.tessarin").string() +
                                     ": File exists (os error 17)");
  }
}

TEST(DaemonFiles, PortAndPidReadersApplyTheNumberRulesAndTheOlderNames) {
  testkit::TempDir tmp;
  ScopedEnv home("TESSARIN_HOME", tmp.path().string());
  struct Row {
    const char* file;
    std::string text;
    std::optional<std::uint64_t> value;  // none: InvalidData
  };
  // The port must fit 16 bits and the pid 32, so 65536 and 4294967296 are each one past the end.
  // Surrounding blanks and a leading plus are accepted, and leading zeros stay decimal: "00042" is
  // 42, not octal 34.
  const Row rows[] = {
      {"daemon.linux.port", " 8123 \n", 8123},
      {"daemon.linux.port", "+8123", 8123},
      {"daemon.linux.port", "0", 0},
      {"daemon.linux.port", "65536", std::nullopt},
      {"daemon.linux.port", "-1", std::nullopt},
      {"daemon.linux.port", "", std::nullopt},
      {"daemon.linux.port", "80a", std::nullopt},
      {"daemon.linux.port", "1 2", std::nullopt},
      {"daemon.linux.port", "\xff", std::nullopt},
      {"daemon.linux.pid", "4294967295", 4294967295u},
      {"daemon.linux.pid", "4294967296", std::nullopt},
      {"daemon.linux.pid", "00042", 42},
  };
  for (const Row& r : rows) {
    tmp.write(r.file, r.text);
    const bool port = std::string(r.file).ends_with("port");
    // The port and pid readers return different widths; both widen into 64 bits so that one
    // comparison serves every row.
    std::optional<std::uint64_t> got;
    // Starts as a kind no row expects, so a reader that wrongly succeeds on a bad row also fails
    // the kind check.
    IoErrorKind kind = IoErrorKind::Other;
    if (port) {
      auto o = read_daemon_port_file();
      if (o.ok()) got = *o.value;
      else kind = o.error.kind;
    } else {
      auto o = read_daemon_pid_file();
      if (o.ok()) got = *o.value;
      else kind = o.error.kind;
    }
    EXPECT_EQ(got, r.value) << r.file << " '" << r.text << "'";
    if (!r.value) {
      EXPECT_EQ(kind, IoErrorKind::InvalidData) << r.text;
    }
    // Clears the name for the next row. The NotFound check after the loop also needs both tagged
    // files gone.
    fs::remove(tmp.path() / r.file);
  }
  EXPECT_EQ(read_daemon_port_file().error.kind, IoErrorKind::NotFound);
  // With the tagged names absent, the readers fall back to these untagged ones.
  tmp.write("daemon.port", "7001");
  tmp.write("daemon.pid", "99");
  EXPECT_EQ(read_daemon_port_file().value, std::optional<std::uint16_t>(7001));
  EXPECT_EQ(read_daemon_pid_file().value, std::optional<std::uint32_t>(99));
  // A current file, even a corrupt one, is the only one that counts.
  tmp.write("daemon.linux.port", "x");
  EXPECT_EQ(read_daemon_port_file().error.kind, IoErrorKind::InvalidData);
}

TEST(DaemonFiles, TokenReaderPrefersTheVariableAndRefusesBlankOrBrokenFiles) {
  testkit::TempDir tmp;
  ScopedEnv home("TESSARIN_HOME", tmp.path().string());
  struct Row {
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::optional<std::string> token;
  };
  // A variable that holds only blanks falls through to the file, and a usable one wins over it.
  // Both sources are trimmed. A blank file, or one with a byte that is not UTF-8, gives no token.
  const Row rows[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::string("  tok\n"), std::string("tok")},
      {std::nullopt, std::string(" \n\t"), std::nullopt},
      {std::nullopt, std::string("t\xffk"), std::nullopt},
      {std::string(" envtok "), std::string("filetok"), std::string("envtok")},
      {std::string("   "), std::string("filetok"), std::string("filetok")},
  };
  for (const Row& r : rows) {
    ScopedEnv env("TESSARIN_DAEMON_AUTH_TOKEN", r.env);
    // Drops the previous row's file, so a row without one really has none. Removing a missing file
    // is not an error here.
    fs::remove(tmp.path() / "daemon.linux.token");
    if (r.file) tmp.write("daemon.linux.token", *r.file);
    EXPECT_EQ(read_daemon_auth_token(), r.token) << r.env.value_or("<unset>") << " / " << r.file.value_or("<none>");
  }
}

TEST(DaemonFiles, WritersMakeOwnerOnlyFilesAndNeverWriteThroughALink) {
  testkit::TempDir tmp;
  ScopedEnv home("TESSARIN_HOME", (tmp.path() / "home").string());
  const fs::path victim = tmp.write("victim", "keep me");
  fs::create_directories(tmp.path() / "home");
  // The link sits at the token's name before the first write, so a writer that simply opened that
  // name would overwrite the victim.
  fs::create_symlink(victim, tmp.path() / "home/daemon.linux.token");
  ::umask(022);
  // Under the mask set above, a file created with 0666 would end up 0644. The 0600 expected below
  // therefore has to come from the writers themselves.
  ASSERT_TRUE(write_daemon_token_file("abc").ok());
  ASSERT_TRUE(write_daemon_port_file(8123).ok());
  ASSERT_TRUE(write_daemon_pid_file(4242).ok());
  EXPECT_EQ(slurp(victim), "keep me");
  const std::pair<const char*, const char*> expect[] = {
      {"daemon.linux.token", "abc"}, {"daemon.linux.port", "8123"}, {"daemon.linux.pid", "4242"}};
  for (auto [name, content] : expect) {
    EXPECT_EQ(slurp(tmp.path() / "home" / name), content) << name;
    // Since mode_of does not follow links, this also shows that the planted link was replaced: a
    // symbolic link on Linux reports 0777.
    EXPECT_EQ(mode_of(tmp.path() / "home" / name), 0600u) << name;
  }
  EXPECT_EQ(read_daemon_port_file().value, std::optional<std::uint16_t>(8123));

  ScopedEnv blocked("TESSARIN_HOME", (tmp.path() / "victim").string());
  auto failed = write_daemon_token_file("abc");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "File exists (os error 17)");
}

TEST(DaemonFiles, RemovalTakesFiveNamesLeavesTheLockAndHonoursOwnership) {
  testkit::TempDir tmp;
  ScopedEnv home("TESSARIN_HOME", tmp.path().string());
  const char* names[] = {"daemon.linux.port", "daemon.linux.pid", "daemon.linux.token", "daemon.port", "daemon.pid"};
  // Fills all five names, then gives the tagged port and pid the values that the ownership checks
  // compare.
  auto write_all = [&] {
    for (const char* n : names) tmp.write(n, "1");
    tmp.write("daemon.linux.port", "8123");
    tmp.write("daemon.linux.pid", "4242");
  };
  write_all();
  tmp.write("daemon.linux.starting", "");
  // Another daemon's files stay.
  EXPECT_FALSE(remove_daemon_runtime_files_if_owned(8123, 4243));
  // One matching number is not enough: the call above has the right port with the wrong pid, this
  // one the right pid with the wrong port.
  EXPECT_FALSE(remove_daemon_runtime_files_if_owned(8124, 4242));
  for (const char* n : names) EXPECT_TRUE(fs::exists(tmp.path() / n)) << n;
  // When both numbers match, the token and the untagged files go too, although the untagged ones
  // hold "1" and not these numbers.
  EXPECT_TRUE(remove_daemon_runtime_files_if_owned(8123, 4242));
  for (const char* n : names) EXPECT_FALSE(fs::exists(tmp.path() / n)) << n;
  EXPECT_TRUE(fs::exists(tmp.path() / "daemon.linux.starting"));
  write_all();
  // This variant takes no port or pid and removes the files without an ownership match.
  remove_daemon_runtime_files();
  for (const char* n : names) EXPECT_FALSE(fs::exists(tmp.path() / n)) << n;
  remove_daemon_runtime_files();  // nothing there: silent
  EXPECT_TRUE(fs::exists(tmp.path() / "daemon.linux.starting"));
}

}  // namespace
}  // namespace tessarin::install
