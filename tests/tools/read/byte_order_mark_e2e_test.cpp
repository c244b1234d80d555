// End to end through the built executable: a YAML or Markdown file that opens
// with a UTF-8 byte-order mark (as editors on Windows save them) has the
// outline and the symbol texts of the same file without the mark. PyYAML and
// cmark read such files as if the mark were not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/stdio_session.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

// The outline rows of a get_file_context answer ("  key        a  L1-1").
std::vector<std::string> outline_rows(const std::string& text) {
  std::vector<std::string> rows;
  const std::string_view title_end = " ──\n";
  const std::size_t at = text.find(title_end);
  if (at == std::string::npos) return rows;
  std::size_t line = at + title_end.size();
  while (line < text.size() && text.compare(line, 2, "  ") == 0) {
    const std::size_t end = text.find('\n', line);
    rows.push_back(text.substr(line, end == std::string::npos ? std::string::npos : end - line));
    if (end == std::string::npos) break;
    line = end + 1;
  }
  return rows;
}

TEST(ByteOrderMarkE2e, AMarkedConfigFileHasTheOutlineOfItsUnmarkedTwin) {
  const std::string mark = "\xEF\xBB\xBF";
  struct Twin {
    std::string name;
    std::string text;
    std::string first_symbol;
    std::string first_body;  // the start of get_symbol's answer for it
  };
  const std::vector<Twin> twins = {
      {"config.yaml", "a: 1\nb:\n  c: 2\nd:\n  - x\n  - y\n", "a", "a: 1\n\n[key"},
      {"list.yaml", "- name: one\n  run: x\n- name: two\n", "[0]", "- name: one\n  run: x\n\n[key"},
      {"guide.md", "# Title\n\nIntro.\n\n## Usage\n\nRun it.\n", "Title", "# Title\n"},
      {"page.md", "---\ntitle: x\n---\n# Head\n", "Head", "# Head\n"},
  };
  testkit::TempDir tmp, home;
  for (const Twin& t : twins) {
    tmp.write("plain/" + t.name, t.text);
    tmp.write("marked/" + t.name, mark + t.text);
  }
  testkit::StdioSession s(fs::canonical(tmp.path()), home.path());
  ASSERT_NE(s.call_when_loaded("search_files", {{"query", "config.yaml"}}).find("config.yaml"), std::string::npos);

  for (const Twin& t : twins) {
    const auto outline = [&](const std::string& dir) {
      return outline_rows(
          s.call("get_file_context", {{"path", dir + "/" + t.name}, {"sections", nlohmann::json::array({"outline"})}}));
    };
    const std::vector<std::string> plain = outline("plain");
    ASSERT_FALSE(plain.empty()) << t.name;
    EXPECT_EQ(outline("marked"), plain) << t.name;

    const std::string body = s.call("get_symbol", {{"path", "marked/" + t.name}, {"name", t.first_symbol}});
    EXPECT_EQ(body.substr(0, t.first_body.size()), t.first_body) << t.name << "\n" << body;
  }
}

}  // namespace
}  // namespace tessarin::tools
