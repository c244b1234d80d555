/*
 * Checks version comparison, the versions.json record, reading a version from a registry reply and
 * the dropping of entries whose executable is gone. Bad input gives false, an empty map or nullopt
 * in these tests, not an error to handle.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "install/version.h"
#include "platform/platform.h"
#include "support/support.h"

using namespace tessarin;
using namespace tessarin::install;

TEST(Versions, Comparison) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Parts compare as numbers, so 10 beats 9, and a missing part counts as zero. A suffix after a
  // dash or plus does not affect these results: 7.18.1-beta is not newer than 7.18.1. Text that
  // does not parse is never newer, which includes a leading "v", an empty part and a number one
  // past the 64-bit maximum.
  const Case cases[] = {
      {"7.18.10", "7.18.9", true}, {"7.18", "7.18.0", false}, {"7.18.0", "7.18", false},
      {"7.19.0-rc1", "7.18.1", true}, {"7.18.1-beta", "7.18.1", false}, {"v7.19.0", "7.18.1", false},
      {"", "7.18.1", false}, {"7..1", "7.0", false}, {"007.19", "7.18", true},
      {"18446744073709551615", "1", true}, {"18446744073709551616", "1", false}, {"7.18.1+build", "7.18.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(version_is_newer(c.a, c.b), c.newer);
  }
}

TEST(Versions, RecordFormatAndReading) {
  EXPECT_EQ(serialize_versions({}), "{}");
  EXPECT_EQ(serialize_versions({{"b", "1"}, {"a\\x\"\t\x01", "2"}}),
            "{\n  \"a\\\\x\\\"\\t\\u0001\": \"2\",\n  \"b\": \"1\"\n}");
  testkit::TempDir dir;
  // Neither folder exists yet: reading gives an empty map, and the write has to create both.
  auto home = dir.path() / "not" / "yet";
  EXPECT_TRUE(read_versions_file(home).empty());
  ASSERT_TRUE(write_versions_file(home, {{"/x/tessarin", "7.18.0"}}).ok());
  EXPECT_EQ(read_versions_file(home), (VersionsMap{{"/x/tessarin", "7.18.0"}}));
  // No file of this temporary name may be left behind after a successful write.
  EXPECT_FALSE(std::filesystem::exists(home / "versions.json.tmp"));
  // A record is refused as a whole for a value that is not a string, text after the object or a
  // byte order mark. Blanks around the object are fine, and the last of two equal keys wins.
  const std::pair<const char*, VersionsMap> reads[] = {
      {"[1]", {}},
      {"{\"a\": 1}", {}},
      {"{\"a\": \"1\"} x", {}},
      {"\xEF\xBB\xBF{\"a\": \"1\"}", {}},
      {" {\"a\": \"1\", \"a\": \"2\"}\n", {{"a", "2"}}},
  };
  for (const auto& [text, want] : reads) {
    SCOPED_TRACE(text);
    dir.write("r/versions.json", text);
    EXPECT_EQ(read_versions_file(dir.path() / "r"), want);
  }
}

TEST(Versions, RegistryBody) {
  EXPECT_EQ(version_from_registry_body(R"({"name":"tessarin","version":"7.19.0"})"), "7.19.0");
  // JSON turns the \n into a real newline, which is trimmed at either end. A blank inside the
  // version, as two lines below, makes it invalid.
  EXPECT_EQ(version_from_registry_body(R"({"version":" 7.19.0\n"})"), "7.19.0");
  EXPECT_EQ(version_from_registry_body(R"({"version":"\n7.19.0"})"), "7.19.0");
  EXPECT_EQ(version_from_registry_body(R"({"version":"7.19 0"})"), std::nullopt);
  EXPECT_EQ(version_from_registry_body(R"({"version":"7_19"})"), std::nullopt);
  EXPECT_EQ(version_from_registry_body(R"({"version":7})"), std::nullopt);
  EXPECT_EQ(version_from_registry_body(R"(["7.19.0"])"), std::nullopt);
  EXPECT_EQ(version_from_registry_body("not json"), std::nullopt);
}

TEST(Versions, StaleEntries) {
  testkit::TempDir dir;
  auto kept = dir.write("bin/tessarin", "x");
  // Here "/" always exists, so a deleted executable is always dropped.
  VersionsMap m{{kept.string(), "1"}, {(dir.path() / "bin/deleted").string(), "2"}, {"/no-such-root/x/y", "3"}};
  // Both kinds of missing path must go: a deleted file whose folder still exists, and a path with
  // no existing parent below the root.
  auto pruned = prune_stale_versions(m);
  EXPECT_EQ(pruned, (VersionsMap{{kept.string(), "1"}}));
}
