// Edits by a user who may write the folder but not every file in it,
// through the built executable run as that user: a file the user could not
// write in place (another user's, or their own made read-only) is refused
// and left as it was, owner and all; a file the user may write but does not
// own is edited and keeps its group.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;
using Session = testkit::StdioSession;

constexpr uid_t kUser = 65534;
constexpr gid_t kPrimaryGroup = 65534;
constexpr gid_t kOtherGroup = 50;  // a group of the user's besides the primary one

const fs::path kSetpriv = "/usr/bin/setpriv";

std::vector<std::string> as_user(std::vector<std::string> command) {
  std::vector<std::string> args = {"--reuid",  std::to_string(kUser),      "--regid", std::to_string(kPrimaryGroup),
                                   "--groups", std::to_string(kOtherGroup)};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

TEST(WritePermissionE2e, AFileTheUserMayNotWriteIsRefusedAndOneTheyMayKeepsItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the binary as another user";
  if (::access(kSetpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  testkit::ProcessOptions probe;
  probe.args = as_user({"/bin/sh", "-c", "test -x \"$0\"", testkit::tessarin_binary().string()});
  if (testkit::run_process(kSetpriv, probe).exit_code != 0) GTEST_SKIP() << "the binary is out of the user's reach";

  testkit::TempDir tmp, home;
  struct Row {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool edited;
  };
  const std::vector<Row> rows = {
      {"Theirs", 0, 0, 0644, false},                  // another user's, not writable by ours
      {"Locked", kUser, kPrimaryGroup, 0444, false},  // the user's own, made read-only
      {"Shared", 0, kOtherGroup, 0666, true},         // writable by all, owned by another
      {"Own", kUser, kPrimaryGroup, 0644, true},
  };
  auto text_of = [](const char* name, int value) {
    return "class " + std::string(name) + " {\n    int f() {\n        return " + std::to_string(value) +
           ";\n    }\n}\n";
  };
  for (const Row& r : rows) {
    const fs::path p = tmp.write(std::string("src/") + r.name + ".java", text_of(r.name, 1));
    ASSERT_EQ(::chown(p.c_str(), r.owner, r.group), 0);
    ASSERT_EQ(::chmod(p.c_str(), r.mode), 0);
  }
  const fs::path project = fs::canonical(tmp.path());
  for (const fs::path& folder : {project, project / "src"}) ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chown(home.path().c_str(), kUser, kPrimaryGroup), 0);

  testkit::ProcessOptions opts;
  opts.cwd = project;
  opts.env = {{"TESSARIN_HOME", home.path().string()}, {"HOME", home.path().string()}, {"TESSARIN_NO_DAEMON", "1"}};
  opts.args = as_user({testkit::tessarin_binary().string()});
  Session s(kSetpriv, opts);
  ASSERT_NE(s.call_when_loaded("search_symbols", {{"query", "f"}}).find("src/Own.java"), std::string::npos);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = std::string("src/") + r.name + ".java";
    const std::string text = s.call(
        "replace_symbol_body", {{"path", path}, {"name", "f"}, {"new_body", "int f() {\n        return 2;\n    }"}});
    struct stat st {};
    ASSERT_EQ(::stat((project / path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, r.mode);
    EXPECT_EQ(st.st_gid, r.group);
    if (r.edited) {
      EXPECT_EQ(text.rfind("Edit safety: ", 0), 0u) << text;
      EXPECT_EQ(platform::read_file(project / path).value(), text_of(r.name, 2));
    } else {
      EXPECT_EQ(text, "Error writing " + path + ": Permission denied");
      EXPECT_EQ(platform::read_file(project / path).value(), text_of(r.name, 1));
      EXPECT_EQ(st.st_uid, r.owner);
      EXPECT_NE(s.call("get_symbol", {{"path", path}, {"name", "f"}}).find("return 1;"), std::string::npos);
    }
  }
  // Nothing the refused writes made is left beside the files.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(project / "src")) ++entries;
  EXPECT_EQ(entries, rows.size());
}

}  // namespace
}  // namespace tessarin::tools
