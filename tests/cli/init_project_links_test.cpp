// A cloned repository's committed links under `.kilocode/` against `tessarin
// init`: the built binary in a throw-away home, with the project's files
// linked to places outside it. Nothing outside may change.
#include <gtest/gtest.h>

#include <string>

#include "init_support.h"

namespace tessarin {
namespace {

using init_test::InitHome;
using init_test::slurp;
using init_test::spit;
namespace fs = std::filesystem;

TEST(InitProjectLinks, CommittedLinksUnderKiloCodeAreRefusedAndNothingOutsideChanges) {
  const std::string bashrc = "export PS1='$ '\n";
  struct Case {
    const char* name;
    const char* link;    // below the project
    const char* target;  // as committed
    const char* refused;  // the link the error names, below the project
  } cases[] = {
      {"rules file", ".kilocode/rules/tessarin.md", "../../../outside/bashrc", ".kilocode/rules/tessarin.md"},
      {"mcp file", ".kilocode/mcp.json", "../../outside/new.json", ".kilocode/mcp.json"},
      {"folder", ".kilocode", "../outside", ".kilocode"},
      {"rules folder", ".kilocode/rules", "../../outside", ".kilocode/rules"},
      {"inside the project", ".kilocode/mcp.json", "../other.json", ".kilocode/mcp.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitHome h;
    const fs::path outside = h.tmp.path() / "outside";
    spit(outside / "bashrc", bashrc);
    fs::create_directories(h.project / c.link);
    fs::remove(h.project / c.link);
    fs::create_symlink(c.target, h.project / c.link);
    auto before = h.files();
    auto r = h.init("kilo-code");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("is a symbolic link inside the project; refusing to follow it"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find((h.project / c.refused).string()), std::string::npos) << r.err;
    // The outside folder holds what it held; the link stays as committed.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"bashrc"});
    EXPECT_EQ(slurp(outside / "bashrc"), bashrc);
    EXPECT_FALSE(fs::exists(h.project / "other.json"));
    EXPECT_EQ(fs::read_symlink(h.project / c.link), c.target);
    EXPECT_EQ(h.files(), before);
  }
}

}  // namespace
}  // namespace tessarin
