// The URL split behind resource reads: hosts, ports and paths as node's URL
// serialises them (the expected texts were taken from `new URL()`).
#include <gtest/gtest.h>

#include "mcp/url_parse.h"

namespace tessarin::mcp {
namespace {

std::string split(std::string_view text) {
  auto r = parse_absolute_url(text);
  if (auto* e = std::get_if<std::string>(&r)) return "!" + *e;
  const auto& u = std::get<ParsedUrl>(r);
  std::string out = u.scheme + " " + (u.host ? "host=" + *u.host : std::string("nohost"));
  if (u.port) out += " port=" + std::to_string(*u.port);
  out += " path=" + u.path;
  if (u.query) out += " query=" + *u.query;
  return out;
}

// The http rows differ from the tessarin ones on purpose: there a backslash separates segments,
// extra leading slashes are skipped and an empty host is an error. In IPv6 hosts the longest run
// of zero groups is shortened, the first one on a tie, so 0:0:1:0:0:1:0:0 gives ::1:0:0:1:0:0.
// User info ends at the last @, so u:p@a@h has host h.
TEST(UrlParse, HostsPortsAndPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"TESSARIN://repo:0080/a/./b/../c?x=1#y", "tessarin host=repo port=80 path=/a/c query=x=1"},
      {"tessarin://[0:0::1]:80/x", "tessarin host=[::1] port=80 path=/x"},
      {"tessarin://[::ffff:127.0.0.1]/x", "tessarin host=[::ffff:7f00:1] path=/x"},
      {"tessarin://[2001:DB8:0:0:1:0:0:1]", "tessarin host=[2001:db8::1:0:0:1] path="},
      {"tessarin://[1:0:0:2:0:0:0:3]/", "tessarin host=[1:0:0:2::3] path=/"},
      {"tessarin://[1:2:3:4:5:6:7:8]/", "tessarin host=[1:2:3:4:5:6:7:8] path=/"},
      {"tessarin://r\xc3\xa9po/he alth/%2e%2E", "tessarin host=r%C3%A9po path=/"},
      {"tessarin://u:p@a@h:/x", "tessarin host=h path=/x"},
      {"tessarin:///x", "tessarin host= path=/x"},
      {"tessarin:a/../b", "tessarin nohost path=a/../b"},
      {"tessarin:/a/../b", "tessarin nohost path=/b"},
      {"tessarin://h/a\\..\\b", "tessarin host=h path=/a\\..\\b"},
      {"tessarin://h/\"<`{}>", "tessarin host=h path=/%22%3C%60%7B%7D%3E"},
      {"http://h/a\\..\\b", "http host=h path=/b"},
      {"http:///h/x", "http host=h path=/x"},
      {"http://", "!empty host"},
      {"tessarin://h:65536", "!invalid port number"},
      {"tessarin://[::1", "!invalid IPv6 address"},
      {"tessarin://[:1]", "!invalid IPv6 address"},
      {"tessarin://[1::2:3:4:5:6:7:8]/", "!invalid IPv6 address"},
      {"tessarin://[::]/", "tessarin host=[::] path=/"},
      {"tessarin://[0:0:1:0:0:1:0:0]/", "tessarin host=[::1:0:0:1:0:0] path=/"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split(text), want) << text;
}

}  // namespace
}  // namespace tessarin::mcp
