/*
 * Exercises the platform calls against the running system, with real files, children and threads
 * rather than substitutes. The path rules are judged as text with the home folder passed in, so
 * Linux and Windows tables both run on one machine. Detached children are not this process's to
 * wait for, so their tests poll process_alive for up to about 2 seconds and read a child's log
 * only after that. Changes to names or scheduling policy are made on short-lived threads, which
 * keeps them away from the test runner's own.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/memory.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "support/scoped_env.h"
#include "support/support.h"

using namespace tessarin;
namespace fs = std::filesystem;

TEST(SystemPaths, Linux) {
  struct Case {
    const char* path;
    bool broad;
  };
  // Folders match by whole components: /usr/local/src is broad because it lies under /usr, while
  // /usrlocal merely shares its letters. The home folder is broad with or without a trailing
  // slash, but a project inside it is not.
  const Case cases[] = {
      {"/", true},          {"/home", true},        {"/home/alice", true},   {"/home/alice/", true},
      {"/root", true},      {"/usr", true},         {"/usr/local/src", true}, {"/etc/x", true},
      {"/proc/1", true},    {"/lib64", true},       {"/home/alice/proj", false}, {"/tmp/p", false},
      {"/opt/app", false},  {"/srv", false},        {"/var/www", false},     {"/usrlocal", false},
      {"/mnt/data", false}, {"/media/x", false},    {"/tmp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::is_system_path_linux(c.path, "/home/alice"), c.broad);
  }
  // /work/me is under no system folder, so only its being the home passed in makes it broad.
  EXPECT_TRUE(platform::is_system_path_linux("/work/me", "/work/me"));
}

TEST(SystemPaths, WindowsTextRules) {
  struct Case {
    const char* path;
    bool broad;
  };
  const Case cases[] = {
      {"C:\\", true},
      {"c:", true},
      {"C:\\Users", true},
      {"C:\\Users\\bob", true},
      {"C:\\Windows\\System32", true},
      {"C:\\Program Files\\App", true},
      {"\\\\?\\C:\\Users\\bob", true},
      {"C:\\Users\\bob\\src\\proj", false},
      {"D:\\work\\proj", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::is_system_path_windows(c.path, "C:\\Users\\bob"), c.broad);
  }
}

TEST(Env, EmptyAndInvalidUtf8CountAsUnset) {
  setenv("TESSARIN_TEST_ENV", "", 1);
  // get_env keeps "set but empty" apart from "unset"; only get_env_nonempty folds the two
  // together.
  EXPECT_TRUE(platform::get_env("TESSARIN_TEST_ENV").has_value());
  EXPECT_FALSE(platform::get_env_nonempty("TESSARIN_TEST_ENV").has_value());
  // The bytes FF and FE occur nowhere in valid UTF-8, so even plain get_env reports no value.
  setenv("TESSARIN_TEST_ENV", "\xFF\xFE", 1);
  EXPECT_FALSE(platform::get_env("TESSARIN_TEST_ENV").has_value());
  setenv("TESSARIN_TEST_ENV", "v", 1);
  EXPECT_EQ(platform::get_env("TESSARIN_TEST_ENV").value(), "v");
  unsetenv("TESSARIN_TEST_ENV");
}

TEST(Files, AtomicReplaceKeepsPermissionBitsAndLeavesNoTemp) {
  testkit::TempDir dir;
  fs::path target = dir.write("state.json", "old");
  // 0600 is narrower than the mode a new file usually gets, so a replacement that widened access
  // would show below.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(platform::atomic_replace_file(target, "new content").ok());
  EXPECT_EQ(platform::read_file(target).value(), "new content");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  // One entry is the target alone; a temporary left beside it would make two.
  EXPECT_EQ(entries, 1);
  // A missing folder is an error, not a crash.
  EXPECT_FALSE(platform::atomic_replace_file(dir.path() / "nope" / "x", "y").ok());
  EXPECT_FALSE(platform::read_file(dir.path() / "missing").ok());
}

// The kept content is sized to the file, whatever the read's chunk size; a
// file whose size the system does not report (procfs) still reads whole.
TEST(Files, ReadFileReturnsTheWholeFileInABufferOfItsSize) {
  testkit::TempDir dir;
  // Sizes on both sides of 4096 and 65536 catch a byte lost or added at a chunk's edge, and 0
  // covers the empty file.
  for (std::size_t size : {0, 1, 4095, 4096, 4097, 65535, 65536, 65537, 70000, 300001}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    // The letters repeat every 23 bytes, which divides neither 4096 nor 65536, so chunks put in
    // the wrong order change the text even when the length is right.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    const fs::path p = dir.write("f" + std::to_string(size), text);
    auto read = platform::read_file(p);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), text);
    // The slack allowed is an eighth plus 64 bytes: for 65537 bytes the limit is 73793, which a
    // buffer doubled to 131072 would exceed. The 64 leaves room for a small string's built-in
    // buffer.
    EXPECT_LE(read.value().capacity(), size + size / 8 + 64);
  }
  auto status = platform::read_file("/proc/self/status");
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status.value().find("VmRSS"), std::string::npos);
  // A NUL here would be buffer space that was sized but never filled.
  EXPECT_EQ(status.value().find('\0'), std::string::npos);
  // A sysfs file states a page as its size and holds a line: read short of
  // its stated size, the read goes on to the end it meets.
  const fs::path online = "/sys/devices/system/cpu/online";
  std::error_code ec;
  // The check runs only where the stated size is well above one short line; a missing file is
  // skipped, with the error going to ec instead of being thrown.
  if (fs::is_regular_file(online, ec) && fs::file_size(online, ec) > 64) {
    auto cpus = platform::read_file(online);
    ASSERT_TRUE(cpus.ok());
    ASSERT_FALSE(cpus.value().empty());
    EXPECT_EQ(cpus.value().back(), '\n');
    EXPECT_EQ(cpus.value().find('\0'), std::string::npos);
  }
}

TEST(Random, HexTokens) {
  auto a = platform::random_hex(32);
  auto b = platform::random_hex(32);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // Each of the 32 random bytes becomes two hex digits, hence 64 characters.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Processes, DetachedChildRunsAndCanBeEnded) {
  // The list holds only the arguments after the program's name, unlike ProcessSpec's argv, which
  // starts with the program.
  auto pid = platform::spawn_detached("/bin/sleep", {"30"});
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_TRUE(platform::process_alive(*pid));
  bool listed = false;
  for (const auto& p : platform::list_processes()) listed = listed || p.pid == *pid;
  EXPECT_TRUE(listed);
  // The sleep lasts 30 seconds and the poll gives up after 200 steps of 10 ms, so a child gone by
  // then was ended by this call.
  ASSERT_TRUE(platform::terminate_process(*pid).ok());
  // The child was re-parented away from us; wait for it to vanish.
  for (int i = 0; i < 200 && platform::process_alive(*pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(platform::process_alive(*pid));
}

TEST(Processes, AnExecThatFailsIsReportedAtOnceAndStandardErrorGoesToItsLog) {
  testkit::TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  // The caller gets the reason as an error, not the pid of a child that is about to vanish.
  auto missing = platform::spawn_detached(dir.path() / "gone", {"daemon"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to run " + (dir.path() / "gone").string() + ": No such file or directory");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  const fs::path log = dir.path() / "child.log";
  // Old content shows whether the log is emptied first: appending would give "left from before"
  // ahead of "said".
  dir.write("child.log", "left from before\n");
  auto pid = platform::spawn_detached("/bin/sh", {"-c", "echo said >&2"}, log);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  for (int i = 0; i < 200 && platform::process_alive(*pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "said\n");
  // Never through a planted link.
  fs::remove(log);
  // The link dangles, so opening the log through it would create "target"; its absence afterwards
  // shows that the link was not followed.
  fs::create_symlink(dir.path() / "target", log);
  EXPECT_FALSE(platform::spawn_detached("/bin/true", {}, log).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

// The child gets our environment with the settings put in: a variable of
// ours they name is replaced, not listed twice, and the rest is as ours.
TEST(Processes, ADetachedChildGetsOurEnvironmentWithTheSettingsIn) {
  testkit::TempDir dir;
  testkit::ScopedEnv kept("TESSARIN_SPAWN_KEPT", std::string("kept"));
  testkit::ScopedEnv replaced("TESSARIN_SPAWN_REPLACED", std::string("ours"));
  const fs::path log = dir.path() / "child.log";
  // The script prints to standard error because that is the stream the log receives. The value a=b
  // checks that an equals sign inside a value survives.
  auto pid = platform::spawn_detached(
      "/bin/sh",
      {"-c", "printf '%s|%s|%s|' \"$TESSARIN_SPAWN_KEPT\" \"$TESSARIN_SPAWN_REPLACED\" \"$TESSARIN_SPAWN_ADDED\" >&2; "
             "env | grep -c '^TESSARIN_SPAWN_REPLACED=' >&2"},
      log, {{"TESSARIN_SPAWN_REPLACED", "theirs"}, {"TESSARIN_SPAWN_ADDED", "a=b"}});
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  for (int i = 0; i < 200 && platform::process_alive(*pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept|theirs|a=b|1\n");
  // Ours is left as it was.
  EXPECT_EQ(platform::get_env("TESSARIN_SPAWN_REPLACED"), "ours");
}

// What a parent puts in a daemon's environment is what the daemon's own
// restart would: ours before the user's, nothing where the per-thread cache
// is named (ours in force, or the user's choice).
TEST(Processes, TheLongLivedAllocatorSettingsForAChildAreTheRestartsOwn) {
  const std::string ours =
      "glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0:glibc.malloc.top_pad=0:glibc.malloc.trim_threshold=0:"
      "glibc.pthread.stack_cache_size=0";
  // Unset and empty give the same text, with no stray colon at the end. Feeding our own settings
  // back gives nothing, so they do not pile up from one process to its child.
  const std::pair<std::optional<std::string>, std::optional<std::string>> rows[] = {
      {std::nullopt, ours},
      {std::string(""), ours},
      {std::string("glibc.malloc.check=0"), ours + ":glibc.malloc.check=0"},
      {std::string("glibc.malloc.tcache_count=5"), std::nullopt},
      {ours, std::nullopt},
  };
  for (const auto& [theirs, expected] : rows) {
    SCOPED_TRACE(theirs.value_or("(unset)"));
    testkit::ScopedEnv env("GLIBC_TUNABLES", theirs);
    const auto got = platform::long_lived_allocator_environment();
    ASSERT_EQ(got.has_value(), expected.has_value());
    // Both sides agree on having a value by now, so expected can be dereferenced below.
    if (!got) continue;
    EXPECT_EQ(got->first, "GLIBC_TUNABLES");
    EXPECT_EQ(got->second, *expected);
  }
}

TEST(Threads, LongNamesAreCutForTheOsButKeptWhole) {
  std::thread t([] {
    platform::set_thread_name("tessarin-index-12345");
    EXPECT_EQ(platform::thread_name(), "tessarin-index-12345");
    char os[32] = {};
    pthread_getname_np(pthread_self(), os, sizeof os);
    // Linux holds 16 bytes for a thread name, the closing NUL included, so 15 characters remain
    // and "12345" is cut off.
    EXPECT_EQ(std::string(os), "tessarin-index-");
  });
  t.join();
}

// A long job takes the normal policy for its span and gives back whatever
// the thread had; a thread already at the normal policy is left alone.
TEST(Threads, TheNormalPolicyScopeHoldsForItsSpanAndRestoresThePolicyBefore) {
  for (const int before : {SCHED_OTHER, SCHED_BATCH, SCHED_IDLE}) {
    std::thread t([before] {
      // These three policies accept only priority 0, and pid 0 means the calling thread, so each
      // case gets a thread of its own.
      sched_param param{};
      ASSERT_EQ(sched_setscheduler(0, before, &param), 0);
      {
        platform::NormalPolicyScope normal;
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER) << before;
        {
          platform::NormalPolicyScope nested;
          EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER) << before;
        }
        // The inner scope found the normal policy already in force, so its end must not bring back
        // the earlier one while the outer scope still runs.
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER) << before;
      }
      EXPECT_EQ(sched_getscheduler(0), before);
    });
    t.join();
  }
}
