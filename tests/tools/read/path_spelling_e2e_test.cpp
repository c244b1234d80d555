// End to end through the built executable: a read tool given another
// spelling of an indexed file's path ("src//a.c", "src/./a.c") leaves the
// index as it was. Such a spelling was once read in as a second file, so
// every search counted the file twice and its symbols turned ambiguous.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

std::string files_line(testkit::StdioSession& s) {
  const std::string health = s.call("health_compact", nlohmann::json::object());
  std::smatch m;
  return std::regex_search(health, m, std::regex("Files: [0-9]+ indexed")) ? m.str() : health;
}

TEST(PathSpellingE2e, AnotherSpellingOfAnIndexedPathAddsNoFile) {
  testkit::TempDir tmp, home;
  tmp.write("src/a.c", "int alpha_value(void) { return 1; }\n");
  tmp.write("src/b.c", "int alpha_value(void);\nint beta(void) { return alpha_value(); }\n");
  testkit::StdioSession s(fs::canonical(tmp.path()), home.path());
  ASSERT_NE(s.call_when_loaded("search_files", {{"query", "a.c"}}).find("src/a.c"), std::string::npos);
  const std::string files_before = files_line(s);
  const std::string search_before = s.call("search_text", {{"query", "alpha_value"}});
  ASSERT_NE(search_before.find("src/a.c"), std::string::npos) << search_before;

  const std::vector<std::string> spellings = {"src//a.c", "src/./a.c", "src///a.c", "src/.//a.c", "src/./././a.c"};
  struct Call {
    const char* tool;
    nlohmann::json extra;
  };
  const std::vector<Call> calls = {
      {"get_file_content", nlohmann::json::object()},
      {"get_file_context", nlohmann::json::object()},
      {"validate_file_syntax", nlohmann::json::object()},
      {"get_symbol", {{"name", "alpha_value"}}},
      {"get_symbol_context", {{"name", "alpha_value"}, {"bundle", true}}},
  };
  for (const Call& c : calls) {
    for (const std::string& spelling : spellings) {
      SCOPED_TRACE(std::string(c.tool) + " " + spelling);
      nlohmann::json args = c.extra;
      args["path"] = spelling;
      const std::string answer = s.call(c.tool, args);
      EXPECT_NE(answer, "<no answer>");
      EXPECT_EQ(files_line(s), files_before) << answer;
    }
  }
  EXPECT_EQ(s.call("search_text", {{"query", "alpha_value"}}), search_before);
  const std::string listed = s.call("search_files", {{"query", "a.c"}});
  for (const std::string& spelling : spellings) EXPECT_EQ(listed.find(spelling), std::string::npos) << listed;
  const std::string context = s.call("get_symbol_context", {{"name", "alpha_value"}});
  EXPECT_EQ(context.find("Ambiguous"), std::string::npos) << context;
}

}  // namespace
}  // namespace tessarin::tools
