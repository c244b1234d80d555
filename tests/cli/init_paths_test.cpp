// The path forms of the temporary-folder refusal.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/init/durable_binary.h"
#include "support/support.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;

// Checks the decision that a binary lies in the temporary folder and is therefore refused. The
// first test compares plain path texts; the second creates real folders and a link to check how
// paths are resolved before such a comparison. It then points TMPDIR at them, so it must restore
// the variable for the rest of the process.
TEST(InitPaths, TheTemporaryFolderHoldsWhatLiesBelowItAndNothingBeside) {
  struct Case {
    const char* form;
    const char* folder;
    bool within;
  } cases[] = {
      {"/tmp", "/tmp", true},           {"/tmp/x/tessarin", "/tmp", true}, {"/tmp2/tessarin", "/tmp", false},
      {"/TMP/tessarin", "/tmp", false}, {"/usr/bin/tessarin", "/", true},  {"/tm", "/tmp", false},
      {"/tmp\\x", "/tmp", false},
  };
  // A shared beginning is not enough: /tmp2 starts with /tmp, but no slash follows there.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.form) + " in " + c.folder);
    EXPECT_EQ(cli::init::form_is_within(c.form, c.folder), c.within);
  }
}

TEST(InitPaths, ComparisonFormsResolveLinksAndDropTrailingSlashes) {
  testkit::TempDir tmp;
  const fs::path real = fs::canonical(tmp.path());
  fs::create_directories(real / "a");
  fs::create_directory_symlink(real / "a", real / "link");
  EXPECT_EQ(cli::init::path_comparison_form(real / "link" / ""), (real / "a").string());
  EXPECT_EQ(cli::init::path_comparison_form(real / "missing" / "x"), (real / "missing" / "x").string());
  EXPECT_EQ(cli::init::path_comparison_form("/"), "/");

  // The refusal follows TMPDIR, links included.
  const char* saved = std::getenv("TMPDIR");
  const std::string old = saved ? saved : "";
  ::setenv("TMPDIR", (real / "link").c_str(), 1);
  EXPECT_FALSE(cli::init::ensure_durable_binary_path((real / "a" / "tessarin").string()).ok());
  EXPECT_FALSE(cli::init::ensure_durable_binary_path((real / "a").string()).ok());
  EXPECT_TRUE(cli::init::ensure_durable_binary_path((real / "ab" / "tessarin").string()).ok());
  ::setenv("TMPDIR", (real / "gone").c_str(), 1);
  // When TMPDIR names a folder that does not exist, even /usr/bin/tessarin is refused. The result
  // is kept so that TMPDIR is restored before the check.
  auto unreadable = cli::init::ensure_durable_binary_path("/usr/bin/tessarin");
  if (saved) {
    ::setenv("TMPDIR", old.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_FALSE(unreadable.ok());
}

}  // namespace
}  // namespace tessarin
