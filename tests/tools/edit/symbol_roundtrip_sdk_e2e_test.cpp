// End to end: the official MCP client reads every symbol of a sample per
// language with get_symbol and hands exactly that text back to
// replace_symbol_body and to batch_edit; the files must come out byte for
// byte as they were, in LF, CRLF and byte-order-mark variants. The same
// client deletes one function of a PEP 8 file, edits a tab-indented one and
// inserts above the first symbol of a file that opens with a byte order mark.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "parsing/model.h"
#include "parsing/parse.h"
#include "support/git_repo.h"
#include "support/support.h"

namespace tessarin::tools {
namespace {

namespace fs = std::filesystem;

std::string read_fixture(const std::string& name) {
  std::ifstream in(testkit::fixtures_dir() / "roundtrip" / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(SymbolRoundTripSdk, GetSymbolTextReplacesToTheSameBytes) {
  if (const std::string why = testkit::sdk_client_missing(); !why.empty()) GTEST_SKIP() << why;
  const std::map<std::string, parsing::LanguageId> samples = {
      {"sample.py", parsing::LanguageId::Python}, {"sample.ts", parsing::LanguageId::TypeScript},
      {"sample.js", parsing::LanguageId::JavaScript}, {"sample.c", parsing::LanguageId::C},
      {"sample.go", parsing::LanguageId::Go},         {"sample.rb", parsing::LanguageId::Ruby},
      {"sample.ex", parsing::LanguageId::Elixir},     {"sample.rs", parsing::LanguageId::Rust},
      {"sample.php", parsing::LanguageId::Php},       {"sample.cpp", parsing::LanguageId::Cpp},
      {"Generated.java", parsing::LanguageId::Java},
  };
  std::map<std::string, std::string> files{{".gitignore", ".tessarin/\n"}};
  std::map<std::string, parsing::LanguageId> languages;
  for (const auto& [name, language] : samples) {
    const std::string text = read_fixture(name);
    files["lf/" + name] = text;
    languages["lf/" + name] = language;
  }
  for (const std::string name : {"sample.py", "sample.ts", "sample.go", "sample.rs"}) {
    files["crlf/" + name] = with_crlf(read_fixture(name));
    languages["crlf/" + name] = samples.at(name);
  }
  for (const std::string name : {"sample.py", "sample.ts", "sample.c"}) {
    files["bom/" + name] = "\xEF\xBB\xBF" + read_fixture(name);
    languages["bom/" + name] = samples.at(name);
  }
  files["del/pep8.py"] = read_fixture("sample.py");
  files["tabs/tabs.py"] = read_fixture("tabs.py");
  files["bomtop/top.py"] = "\xEF\xBB\xBF" "def first():\n    return 1\n";

  // The symbols as the index will see them: name, kind word and 1-based line.
  nlohmann::json targets = nlohmann::json::array();
  for (const auto& [path, language] : languages) {
    auto parsed = parsing::parse_source_bytes(files.at(path), language);
    ASSERT_TRUE(parsed.ok()) << path;
    ASSERT_GE(parsed->symbols.size(), 3u) << path;
    for (const auto& s : parsed->symbols) {
      targets.push_back({{"path", path},
                         {"name", s.name},
                         {"kind", std::string(parsing::symbol_kind_word(s.kind))},
                         {"line", s.line_start + 1}});
    }
  }

  testkit::TempDir tmp, home;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  testkit::GitRepo git(repo);
  git.commit_files(files, "samples", 1700000000);
  const fs::path list = fs::canonical(tmp.path()) / "targets.json";
  std::ofstream(list) << targets.dump();
  const testkit::ProcessResult r = testkit::run_sdk_script(
      "tests/tools/edit/symbol_roundtrip_sdk.mjs",
      {testkit::tessarin_binary().string(), repo.string(), home.path().string(), list.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace tessarin::tools
