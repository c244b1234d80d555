// The text reader: JSON that no document holds fails the strict reading and
// is listed, in place, by the tolerant one; text that is not JSON fails both.
#include <gtest/gtest.h>

#include "record/json_value.h"

namespace tessarin::record::json {
namespace {

// "ok" or the error, with position.
std::string strict(std::string_view text) {
  auto r = parse_json_text(text);
  return r ? "ok" : r.error().full();
}

// The document and each listed value as "/path: reason", or the error.
std::string tolerant(std::string_view text) {
  std::vector<Unrepresentable> found;
  auto r = parse_json_text_tolerant(text, found);
  if (!r) return r.error().full();
  std::string out = to_json(*r).dump();
  for (const auto& f : found) {
    out += " |";
    for (const auto& step : f.path) out += " /" + step;
    out += ": " + f.reason;
  }
  return out;
}

TEST(JsonText, UnrepresentableValuesAreListedWhereTheyStand) {
  const std::string digits401 = "1" + std::string(400, '0');
  struct Row {
    std::string text;
    std::string strict;
    std::string tolerant;
  };
  const Row rows[] = {
      {digits401, "number out of range at line 1 column 401", "null |: number out of range"},
      {R"({"a":[1,-1e400]})", "number out of range at line 1 column 14",
       R"({"a":[1,null]} | /a /1: number out of range)"},
      {R"(["\ud800"])", "unexpected end of hex escape at line 1 column 9", "[null] | /0: lone surrogate in string"},
      {R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 8",
       "[null] | /0: lone surrogate in string"},
      {R"(["\ud800\u0041"])", "lone leading surrogate in hex escape at line 1 column 14",
       "[null] | /0: lone surrogate in string"},
      {R"(["\udc00\ud800\ud83d\ude00"])", "lone leading surrogate in hex escape at line 1 column 8",
       "[null] | /0: lone surrogate in string"},
      {R"({"\ud800x":1e400,"b":2})", "unexpected end of hex escape at line 1 column 9",
       "{\"\xEF\xBF\xBDx\":null,\"b\":2} | /\xEF\xBF\xBDx: lone surrogate in string"
       " | /\xEF\xBF\xBDx: number out of range"},
      // Readable values read as before.
      {R"(["\ud83d\ude00",1e308,1e-400,18446744073709551616])", "ok",
       "[\"\xF0\x9F\x98\x80\",1e+308,0.0,1.8446744073709552e+19]"},
      // Not JSON: the tolerant reading fails too.
      {"{", "EOF while parsing an object at line 1 column 1", "EOF while parsing an object at line 1 column 1"},
      {R"(["\ud800\uZZZZ"])", "invalid escape at line 1 column 11", "invalid escape at line 1 column 11"},
      {R"([1e400,])", "number out of range at line 1 column 6", "trailing comma at line 1 column 8"},
      {R"(["\ud800)", "EOF while parsing a string at line 1 column 8", "EOF while parsing a string at line 1 column 8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(strict(row.text), row.strict);
    EXPECT_EQ(tolerant(row.text), row.tolerant);
  }
}

}  // namespace
}  // namespace tessarin::record::json
