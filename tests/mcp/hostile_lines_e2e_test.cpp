// The hostile lines against the built executable, one server per agreed
// version: it stays up, answers each line in order and writes whole lines.
#include <gtest/gtest.h>

#include <set>

#include "mcp/hostile_messages.h"
#include "support/line_process.h"

namespace tessarin::mcp {
namespace {

// One server through every case of `version`.
void drive(const std::string& version, const std::vector<hostile::Case>& all) {
  testkit::TempDir home;
  testkit::ProcessOptions opts;
  opts.cwd = home.path();
  opts.env = {{"TESSARIN_AUTO_INDEX", "false"}, {"TESSARIN_NO_DAEMON", "1"}, {"TESSARIN_HOME", home.path().string()},
              {"HOME", home.path().string()}};
  testkit::LineProcess server(testkit::tessarin_binary(), opts);
  ASSERT_TRUE(server.started());
  if (!version.empty()) {
    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                            version + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
    auto init = server.next_line();
    ASSERT_TRUE(init.has_value()) << server.err();
    EXPECT_NE(init->find(R"("protocolVersion":")" + version + '"'), std::string::npos) << *init;
    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  }
  int sentinel = 1000;
  for (const auto& c : all) {
    if (c.version != version) continue;
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.send(c.line)) << server.err();
    for (const auto& want : c.answers) {
      auto got = server.next_line();
      ASSERT_TRUE(got.has_value()) << "no answer; stderr:\n" << server.err();
      EXPECT_EQ(*got, want);
    }
    // The next line answers the next request: nothing extra came.
    ++sentinel;
    ASSERT_TRUE(server.send(hostile::ping(sentinel)));
    auto got = server.next_line();
    ASSERT_TRUE(got.has_value()) << "no answer; stderr:\n" << server.err();
    EXPECT_EQ(got->rfind(R"({"jsonrpc":"2.0","id":)" + std::to_string(sentinel) + ",", 0), 0u) << *got;
  }
  auto end = server.finish();
  EXPECT_EQ(end.signal, 0) << end.err;
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_EQ(end.out, "");  // no line left half written
  if (version.empty()) {
    // The log repeats only the cut notice.
    EXPECT_NE(end.err.find("expect initialized request, but received: " + hostile::long_echo(hostile::kLongNotice)),
              std::string::npos)
        << end.err;
    EXPECT_EQ(end.err.find(hostile::repeat("\xC3\xA9", 201)), std::string::npos);
  }
}

TEST(HostileLinesE2e, ServerStaysUpAndAnswersWholeLinesInOrder) {
  const auto all = hostile::cases();
  std::set<std::string> versions;
  for (const auto& c : all) versions.insert(c.version);
  for (const auto& version : versions) {
    SCOPED_TRACE("version \"" + version + "\"");
    drive(version, all);
  }
}

}  // namespace
}  // namespace tessarin::mcp
