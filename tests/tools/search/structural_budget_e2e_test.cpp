// A structural pattern whose cost explodes (a repeated run over a long list)
// against the built server: each call ends with its error, and the calls
// in flight never hold up the session's other tools.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "support/line_process.h"

namespace tessarin::tools {
namespace {

const std::string kHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string call_line(int id, const std::string& tool, const nlohmann::json& arguments) {
  nlohmann::json line = {{"jsonrpc", "2.0"},
                         {"id", id},
                         {"method", "tools/call"},
                         {"params", {{"name", tool}, {"arguments", arguments}}}};
  return line.dump();
}

TEST(StructuralBudgetE2e, CostlyPatternsEndWithAnErrorAndBlockNothing) {
  testkit::TempDir home;
  testkit::TempDir project;
  project.write(".git/HEAD", "ref: refs/heads/main\n");
  std::string list = "values = [";
  for (int i = 0; i < 3000; ++i) list += std::to_string(i % 7) + ", ";
  list += "0]\n";
  project.write("src/table.py", list);
  project.write("src/small.py", "def lookup_marker():\n    return [1, 1]\n");
  testkit::ProcessOptions opts;
  opts.cwd = project.path();
  opts.env = {{"TESSARIN_HOME", home.path().string()}, {"HOME", home.path().string()}, {"TESSARIN_NO_DAEMON", "1"}};
  testkit::LineProcess p(testkit::tessarin_binary(), opts);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.send(kHandshake));
  ASSERT_TRUE(p.next_line().has_value()) << p.err();
  ASSERT_TRUE(p.wait_for_err("background cold-start indexing complete")) << p.err();

  // More costly calls than the server has protocol threads, then two cheap ones.
  const nlohmann::json costly = {{"query", "[$$$A, $$$A]"}, {"structural", true}, {"language", "python"}};
  std::set<int> pending;
  for (int id = 100; id < 110; ++id) {
    ASSERT_TRUE(p.send(call_line(id, "search_text", costly)));
    pending.insert(id);
  }
  ASSERT_TRUE(p.send(call_line(200, "search_text", {{"query", "lookup_marker"}})));
  ASSERT_TRUE(p.send(call_line(201, "get_file_content", {{"path", "src/small.py"}})));
  pending.insert({200, 201});

  std::vector<int> order;
  std::map<int, std::string> text;
  while (!pending.empty()) {
    auto line = p.next_line(120000);
    ASSERT_TRUE(line.has_value()) << p.err();
    const auto answer = nlohmann::json::parse(*line);
    if (!answer.contains("id")) continue;
    const int id = answer["id"].get<int>();
    order.push_back(id);
    pending.erase(id);
    text[id] = answer["result"]["content"][0]["text"].get<std::string>();
  }
  // The cheap calls answered before any costly one ended.
  ASSERT_EQ(order.size(), 12u);
  EXPECT_EQ(std::set<int>(order.begin(), order.begin() + 2), (std::set<int>{200, 201}));
  EXPECT_NE(text[200].find("src/small.py"), std::string::npos) << text[200];
  EXPECT_NE(text[201].find("lookup_marker"), std::string::npos) << text[201];
  for (int id = 100; id < 110; ++id) {
    EXPECT_EQ(text[id].rfind("Error: structural pattern too expensive: ", 0), 0u) << text[id];
    EXPECT_NE(text[id].find("narrow it with path or language"), std::string::npos) << text[id];
  }

  // A pattern that fits its budget still answers on the same file.
  ASSERT_TRUE(p.send(call_line(300, "search_text", {{"query", "[1, 1]"}, {"structural", true}})));
  for (auto line = p.next_line(); line; line = p.next_line()) {
    const auto answer = nlohmann::json::parse(*line);
    if (answer.value("id", 0) != 300) continue;
    const std::string found = answer["result"]["content"][0]["text"].get<std::string>();
    EXPECT_NE(found.find("src/small.py"), std::string::npos) << found;
    break;
  }
  const auto r = p.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace tessarin::tools
