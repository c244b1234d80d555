// Edits of files whose names hold what a file name may: a line break, a
// tab, quotes, a leading dash, control and bidirectional characters, and
// the longest name a folder takes. Through the built executable: each
// file is written as asked, and its tee snapshot keeps the content before.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(OddNamesE2e, EachFileIsEditedAndItsTeeKeepsTheContentBefore) {
  const std::vector<std::string> names = {
      "new\nline.c",
      "tab\there.c",
      "dq\"uote.c",
      "sq'uote.c",
      "-leading.c",
      "--help.c",
      "ctl\x01\x1b[31m.c",
      "\xE2\x80\xAERTL.c",
      std::string(253, 'x') + ".c",                                             // 255 bytes, the most a name may hold
      std::string(120, 'y') + std::string(" ") + std::string(132, 'z') + ".c",  // 255 bytes with a blank
  };
  testkit::TempDir tmp, home;
  const fs::path project = fs::canonical(tmp.path());
  auto text_of = [](std::size_t i, int value) {
    return "int odd_" + std::to_string(i) + "(void) {\n  return " + std::to_string(value) + ";\n}\n";
  };
  for (std::size_t i = 0; i < names.size(); ++i) std::ofstream(project / names[i]) << text_of(i, 1);
  fs::create_directories(project / ".git");

  testkit::StdioSession s(project, home.path());
  ASSERT_NE(s.call_when_loaded("search_symbols", {{"query", "odd_0"}}).find("odd_0"), std::string::npos);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string answer =
        s.call("replace_symbol_body", {{"path", names[i]},
                                       {"name", "odd_" + std::to_string(i)},
                                       {"new_body", "int odd_" + std::to_string(i) + "(void) {\n  return 2;\n}"}});
    EXPECT_EQ(read_all(project / names[i]), text_of(i, 2)) << answer;
    EXPECT_NE(answer.find("Tee snapshot: `.tessarin/tee/"), std::string::npos) << answer;
    bool kept = false;
    for (const auto& e : fs::directory_iterator(project / ".tessarin" / "tee"))
      kept = kept || read_all(e.path()) == text_of(i, 1);
    EXPECT_TRUE(kept);
  }
}

}  // namespace
}  // namespace tessarin::tools
