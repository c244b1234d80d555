// The prompts' links read back through the resource parser, and the URI
// cases the parser's own table leaves out.
#include <gtest/gtest.h>

#include "mcp/resource_links.h"
#include "mcp/resources.h"

namespace tessarin::mcp {
namespace {

// The paths hold characters that mean something in a query (& = + %), so a missing escape would
// cut or change the path on its way back.
TEST(ResourceLinks, FileContextLinkReadsBack) {
  for (std::string path : {"src/main.rs", "my file.rs", "a\\b&c=d+e%", ""}) {
    auto link = file_context_resource_link(path);
    auto r = parse_resource_target(link["uri"].get<std::string>());
    // The builder makes a link even for an empty path, but the parser counts an empty required
    // value as missing.
    if (path.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), "resource URI missing required query parameter 'path'");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ResourceTarget>(r)) << std::get<std::string>(r);
    const auto& fc = std::get<resource::FileContext>(std::get<ResourceTarget>(r));
    EXPECT_EQ(fc.path, path);
    EXPECT_EQ(fc.max_tokens, std::optional<std::uint64_t>(200));
  }
}

TEST(ResourceLinks, FixedEntriesMatchTheListing) {
  auto listed = list_static_resources()["resources"];
  ASSERT_EQ(listed.size(), fixed_resources().size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // A link is a listing entry plus a "type" key; with that key erased the two must be equal.
    auto link = markdown_resource_link(fixed_resources()[i]);
    link.erase("type");
    EXPECT_EQ(link, listed[i]);
  }
}

TEST(ResourceUri, FurtherCases) {
  auto message = [](std::string_view uri) {
    auto r = parse_resource_target(uri);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("ok");
  };
  EXPECT_EQ(message("tessarin://repo/health?verbose=1"), "ok");
  EXPECT_EQ(message("tessarin://symbol/detail?name=run"), "resource URI missing required query parameter 'path'");
  // The value decodes to two blanks, which count as no value.
  EXPECT_EQ(message("tessarin://file/context?path=%20%20"), "resource URI missing required query parameter 'path'");
  // This is 2^64, one more than a 64-bit unsigned integer holds.
  EXPECT_EQ(message("tessarin://file/context?path=a&max_tokens=18446744073709551616"),
            "invalid value for 'max_tokens': number too large to fit in target type");
  // %2B decodes to a plus sign with no digit after it, which is not a number.
  EXPECT_EQ(message("tessarin://file/content?path=a&end_line=%2B"), "invalid value for 'end_line': invalid digit found in string");
  // Here %20 puts blanks around the 12, and they are trimmed before the number is read.
  EXPECT_EQ(message("tessarin://file/content?path=a&context_lines=%2012%20"), "ok");
  EXPECT_EQ(message("tessarin://file/content?path=a&show_line_numbers=1"),
            "invalid value for 'show_line_numbers': provided string was not `true` or `false`");
}

}  // namespace
}  // namespace tessarin::mcp
