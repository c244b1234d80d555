// Resource URIs: which target they name, and the refusals.
#include <gtest/gtest.h>

#include "mcp/resources.h"

namespace tessarin::mcp {
namespace {

// A refusal gets a leading "!", so one table can hold tool names and error texts without mixing
// them up.
std::string outcome(std::string_view uri) {
  auto r = parse_resource_target(uri);
  if (auto* e = std::get_if<std::string>(&r)) return "!" + *e;
  return std::string(resource_tool_name(std::get<ResourceTarget>(r)));
}

TEST(ResourceUri, TargetsAndRefusals) {
  // The scheme is matched without regard to case, the target exactly, down to a trailing slash.
  // max_tokens takes 2^64-1, but start_line is 32 bits wide, so 4294967296 (2^32) is too large.
  // "%2B12" decodes to "+12", whose sign is allowed, and "+12" decodes to " 12", which is trimmed.
  // An empty optional value counts as absent. In the last row the missing path is reported before
  // the bad start_line.
  const std::pair<const char*, const char*> cases[] = {
      {"tessarin://repo/map", "get_repo_map"},
      {"tessarin://repo/outline", "get_repo_map"},
      {"tessarin://repo/health", "health"},
      {"TESSARIN://repo/changes/uncommitted", "what_changed"},
      {"tessarin://repo/map/", "!unsupported Tessarin resource target 'repo/map/'"},
      {"tessarin://Repo/map", "!unsupported Tessarin resource target 'Repo/map'"},
      {"tessarin:/map", "!unsupported Tessarin resource target '<none>/map'"},
      {"https://repo/map", "!unsupported resource scheme 'https'"},
      {"repo/map", "!invalid resource URI: relative URL without a base"},
      {"tessarin://symbol/detail?path=src/a.rs", "!resource URI missing required query parameter 'name'"},
      {"tessarin://symbol/detail?path=src/a.rs&name=%20%20", "!resource URI missing required query parameter 'name'"},
      {"tessarin://symbol/detail?path=a&name=x", "get_symbol"},
      {"tessarin://symbol/context?name=x", "get_symbol_context"},
      {"tessarin://file/context?path=a&max_tokens=18446744073709551615", "get_file_context"},
      {"tessarin://file/content?path=a&start_line=%2B12", "get_file_content"},
      {"tessarin://file/content?path=a&start_line=+12", "get_file_content"},
      {"tessarin://file/content?path=a&start_line=", "get_file_content"},
      {"tessarin://file/content?path=a&start_line=-1", "!invalid value for 'start_line': invalid digit found in string"},
      {"tessarin://file/content?path=a&start_line=1x", "!invalid value for 'start_line': invalid digit found in string"},
      {"tessarin://file/content?path=a&start_line=4294967296",
       "!invalid value for 'start_line': number too large to fit in target type"},
      {"tessarin://file/content?path=a&header=TRUE",
       "!invalid value for 'header': provided string was not `true` or `false`"},
      {"tessarin://file/content?path=a&header=", "get_file_content"},
      {"tessarin://file/content?start_line=x", "!resource URI missing required query parameter 'path'"},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(outcome(uri), want) << uri;
}

TEST(ResourceUri, QueryValues) {
  auto r = parse_resource_target("tessarin://symbol/detail?path=src%2Fa.rs&name=one&name=+two+&kind=fn");
  // t refers into r, so r has to stay a named variable. If the parser refused the URI, std::get
  // throws and the test fails.
  auto& t = std::get<resource::SymbolDetail>(std::get<ResourceTarget>(r));
  EXPECT_EQ(t.path, "src/a.rs");
  EXPECT_EQ(t.name, "two");  // the last value wins, trimmed
  EXPECT_EQ(t.kind, std::optional<std::string>("fn"));
  auto c = parse_resource_target("tessarin://file/content?path=a&start_line=%2B7&show_line_numbers=true");
  auto& fc = std::get<resource::FileContent>(std::get<ResourceTarget>(c));
  EXPECT_EQ(fc.start_line, std::optional<std::uint32_t>(7));
  EXPECT_EQ(fc.show_line_numbers, std::optional<bool>(true));
  // A flag that was not given stays empty, which differs from false.
  EXPECT_FALSE(fc.header.has_value());
}

TEST(ResourceListings, FixedEntries) {
  auto r = list_static_resources()["resources"];
  ASSERT_EQ(r.size(), 4u);
  // Comparing the dumped text fixes the order of the keys too, which a client sees in the listing.
  EXPECT_EQ(r[0].dump(),
            R"({"uri":"tessarin://repo/health","name":"repo-health","title":"Repository health","description":"Live health report for the current project runtime.","mimeType":"text/markdown"})");
  auto t = list_resource_templates()["resourceTemplates"];
  ASSERT_EQ(t.size(), 4u);
  // The template offers only name and file; the symbol/context resource needs just the name.
  EXPECT_EQ(t[3]["uriTemplate"], "tessarin://symbol/context?name={name}&file={file}");
}

}  // namespace
}  // namespace tessarin::mcp
