// The TOML reader against Python's tomllib: every valid document reads to
// the same keys, kinds and values, every invalid one is refused by both.
// Date-times are compared by their kind (offset, local, date, time).
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../bench/codex_config.h"
#include "parsing/config_extractors/toml_reader.h"
#include "support/support.h"

namespace tessarin::parsing::config_extractors {
namespace {

using nlohmann::json;

constexpr const char* kOracle = R"(
import datetime, json, math, sys, tomllib

def canon(v):
    if isinstance(v, bool): return ["bool", v]
    if isinstance(v, int): return ["int", str(v)]
    if isinstance(v, float):
        if math.isnan(v): return ["float", "nan"]
        if math.isinf(v): return ["float", "inf" if v > 0 else "-inf"]
        return ["float", v]
    if isinstance(v, str): return ["string", v]
    if isinstance(v, datetime.datetime): return ["datetime-offset" if v.tzinfo else "datetime-local"]
    if isinstance(v, datetime.date): return ["date"]
    if isinstance(v, datetime.time): return ["time"]
    if isinstance(v, list): return ["array", [canon(x) for x in v]]
    return ["table", {k: canon(x) for k, x in v.items()}]

out = []
for doc in json.loads(sys.stdin.buffer.read().decode("utf-8")):
    try:
        out.append(canon(tomllib.loads(doc)))
    except tomllib.TOMLDecodeError:
        out.append(None)
print(json.dumps(out))
)";

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

json integer(std::string_view text) {
  std::string s = without_underscores(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.erase(0, 2);
  }
  // Through the magnitude, so that the most negative value fits.
  unsigned long long magnitude = 0;
  std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  return json::array({"int", negative ? (magnitude == 0 ? "0" : "-" + std::to_string(magnitude)) : std::to_string(magnitude)});
}

json floating(std::string_view text) {
  std::string s = without_underscores(text);
  const bool negative = !s.empty() && s[0] == '-';
  const std::string body = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? s.substr(1) : s;
  if (body == "nan") return json::array({"float", "nan"});
  if (body == "inf") return json::array({"float", negative ? "-inf" : "inf"});
  double d = 0;
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  std::from_chars(begin, s.data() + s.size(), d);
  return json::array({"float", d});
}

json date_time(std::string_view s) {
  const bool has_date = s.size() >= 10 && s[4] == '-';
  if (!has_date) return json::array({"time"});
  if (s.size() == 10) return json::array({"date"});
  const std::string_view time = s.substr(11);
  const bool offset = time.back() == 'Z' || time.back() == 'z' || time.find_first_of("+-") != std::string_view::npos;
  return json::array({offset ? "datetime-offset" : "datetime-local"});
}

json canon_table(const TomlTable& t);

json canon_value(const TomlValue& v) {
  switch (v.type) {
    case TomlValue::Type::String: return json::array({"string", std::string(v.text())});
    case TomlValue::Type::Integer: return integer(v.text());
    case TomlValue::Type::Float: return floating(v.text());
    case TomlValue::Type::Boolean: return json::array({"bool", v.boolean});
    case TomlValue::Type::DateTime: return date_time(v.text());
    case TomlValue::Type::Array: {
      json items = json::array();
      for (const TomlValue& e : v.array()) items.push_back(canon_value(e));
      return json::array({"array", items});
    }
    case TomlValue::Type::InlineTable: return canon_table(*v.table());
  }
  return nullptr;
}

json canon_table(const TomlTable& t) {
  json fields = json::object();
  for (const TomlEntry& e : t.entries()) {
    const std::string key(e.key);
    switch (e.item.kind) {
      case TomlItem::Kind::None: break;
      case TomlItem::Kind::Value: fields[key] = canon_value(e.item.value); break;
      case TomlItem::Kind::Table: fields[key] = canon_table(*e.item.table()); break;
      case TomlItem::Kind::ArrayOfTables: {
        json items = json::array();
        for (const TomlTable* element : e.item.tables()) items.push_back(canon_table(*element));
        fields[key] = json::array({"array", items});
        break;
      }
    }
  }
  return json::array({"table", fields});
}

// What tomllib reads from each document (null where it refuses it).
std::vector<json> tomllib_reads(const std::vector<std::string>& docs) {
  testkit::ProcessOptions opts;
  opts.args = {"-c", kOracle};
  opts.stdin_data = json(docs).dump();
  opts.timeout_ms = 60000;
  auto r = testkit::run_process(testkit::find_on_path("python3"), opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json out = json::parse(r.out, nullptr, false);
  if (!out.is_array() || out.size() != docs.size()) {
    ADD_FAILURE() << "tomllib gave no answer for each document: " << r.out.substr(0, 200);
    return {};
  }
  return out.get<std::vector<json>>();
}

void expect_agreement(const std::vector<std::string>& docs) {
  const std::vector<json> oracle = tomllib_reads(docs);
  if (oracle.size() != docs.size()) return;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(docs[i].size() < 400 ? docs[i] : docs[i].substr(0, 400) + "…");
    auto read = read_toml(docs[i]);
    if (oracle[i].is_null()) {
      ASSERT_TRUE(std::holds_alternative<TomlReadError>(read)) << "tomllib refuses it, the reader took it";
      EXPECT_FALSE(std::get<TomlReadError>(read).message.empty());
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<TomlDocument>(read)) << std::get<TomlReadError>(read).message;
    EXPECT_EQ(canon_table(std::get<TomlDocument>(read).root()), oracle[i]);
  }
}

TEST(TomlOracle, ValidDocumentsReadAsTomllibReadsThem) {
  expect_agreement({
      "",
      "# only a comment\n\n   \n",
      // Dotted keys, quoted parts, white space around the dots.
      "a.b.c = 1\na.b.d = 2\na.e = \"x\"\n\"quoted.key\".f = true\n'lit'.g = 1.5\nsite . \"google.com\" = true\n",
      "[fruit]\napple.color = \"red\"\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true\n",
      // Inline tables, nested and empty, with dotted keys inside.
      "p = { x = 1, y = { z = [1, 2], w.v = \"q\" } }\nempty = {}\nq = {a.b = 1, a.c = 2}\n",
      // Arrays of tables with sub-tables and nested arrays of tables.
      "[[fruit]]\nname = \"apple\"\n[fruit.physical]\ncolor = \"red\"\n[[fruit.variety]]\nname = \"red delicious\"\n"
      "[[fruit.variety]]\nname = \"granny\"\n[[fruit]]\nname = \"banana\"\n[[fruit.variety]]\nname = \"plantain\"\n",
      // A table after its own sub-table.
      "[a.b.c]\nx = 1\n[a]\ny = 2\n[a.b]\nz = 3\n",
      // Multi-line strings: escapes, a trimmed first line break, a line-ending
      // backslash, quotes inside and at the close.
      "s = \"\"\"\nRoses \\\"are\\\" red\\tand\\nblue \\u00e9 \\U0001F600\"\"\"\n"
      "t = \"\"\"\\\n    The quick \\\n\n    brown\"\"\"\n"
      "u = \"\"\"a \"\" b \"quoted\"\"\"\"\n"
      "v = \"\"\"\"\"\"\n"
      "w = '''\nC:\\path\\to ''quoted'' x'''''\n"
      "x = '''no trim'''\n",
      // CRLF line ends throughout, inside multi-line strings too.
      "a = 1\r\n[t]\r\nb = \"\"\"\r\nx\r\ny\"\"\"\r\nc = '''\r\np\r\nq'''\r\nd = \"\"\"e \\\r\n  f\"\"\" # c\r\n",
      // Comments everywhere they may go.
      "# top\na = [ # open\n  1, # one\n  2 # two\n  , 3, # trailing\n] # after\n[t] # header\nb = { c = 1 } # inline\n"
      "[[arr]] # array header\n#end",
      // Numbers.
      "i = [0, +1, -1, 1_000, 0xDEAD_beef, 0o755, 0b1101, 9223372036854775807, -9223372036854775808, +0, -0]\n"
      "f = [1.0, -0.5, 6.26e-34, 1e10, 1_000.5, inf, -inf, nan, +inf, 3.14E+2, 5e+22, -0.0, 1e-0_1]\n",
      // Date-times of every kind.
      "d = [1979-05-27T07:32:00Z, 1979-05-27T00:32:00.999999-07:00, 1979-05-27 07:32:00, 1979-05-27T07:32:00,"
      " 1979-05-27, 07:32:00, 00:32:00.5, 1979-05-27t07:32:00z, 2000-02-29]\n",
      // Strings and keys.
      "s = \"tab\\tquote\\\"back\\\\slash\\u0041\\b\\f\\r\"\nl = 'C:\\path\\x'\nempty = \"\"\nel = ''\n"
      "\"\" = 1\n'quoted key' = 2\n\"esc\\u0041ped\" = 3\n1234 = 4\n-_- = 5\ntrue = false\n",
      "\"ключ\" = \"значение\"\nemoji = \"😀\"\n\"😀\".x = 1\n",
      // Escaped parts of one key, and escaped strings side by side: each
      // decoded text outlives the next token.
      "\"k\\u0041\".\"k\\u0042\".c = [\"\\u0043\", \"\\u0044\", {\"\\u0045\" = \"\\u0046\"}]\n[\"t\\u0047\".\"\\u0048\"]\n",
      // Odd spacing and no final line break.
      "\t a\t=\t1\t\n[ t . u ]\n  b = 2\n[[ v ]]\nc=3",
      // Arrays of mixed, nested and empty arrays; arrays over lines.
      "a = [[1, 2], [\"a\", 'b'], [{x = 1}], [], 1, \"s\"]\nb = [\n]\nc = [\n  1,\n  2,\n]\n",
  });
}

// tomllib takes integers of any size; the format asks for an error past
// 64 bits, and the reader gives one.
TEST(TomlOracle, IntegersPastSixtyFourBitsAreRefused) {
  for (const char* doc : {"a = 9223372036854775808\n", "a = -9223372036854775809\n", "a = 0x1_0000_0000_0000_0000\n"}) {
    EXPECT_TRUE(std::holds_alternative<TomlReadError>(read_toml(doc))) << doc;
  }
}

TEST(TomlOracle, InvalidDocumentsAreRefusedByBoth) {
  expect_agreement({
      // Duplicate keys and redefined tables.
      "a = 1\na = 2\n",
      "[a]\n[a]\n",
      "[a]\nb = 1\n[a]\nc = 2\n",
      "a = 1\n[a]\n",
      "a = 1\na.b = 2\n",
      "a.b = 1\na = 2\n",
      "[a]\nb.c = 1\n[a.b]\n",
      "[a.b]\n[a]\nb = 1\n",
      "a = {b = 1}\na.c = 2\n",
      "a = {}\n[a]\n",
      "a = {b = {c = 1}}\n[a.b]\n",
      "[[a]]\n[a]\n",
      "[a]\n[[a]]\n",
      "a = []\n[[a]]\n",
      "\"a\" = 1\na = 2\n",
      "'a.b' = 1\n\"a.b\" = 2\n",
      // Inline tables.
      "a = {b = 1,}\n",
      "a = {b = 1,\nc = 2}\n",
      "a = {b = 1 c = 2}\n",
      // Strings.
      "a = \"x\n",
      "a = \"\\q\"\n",
      "a = \"\\uD800\"\n",
      "a = \"\\u00\"\n",
      std::string("a = \"\x01\"\n"),
      "a = \"\"\"x\"\"\"\"\"\"\n",
      "a = '''x''''''\n",
      "a = 'x\ny'\n",
      // Line ends and comments.
      "a = 1\rb = 2\n",
      std::string("# bad \x01 comment\n"),
      // Numbers and date-times.
      "a = 01\n", "a = 1__0\n", "a = _1\n", "a = 1_\n", "a = 1.\n", "a = .5\n", "a = 0x\n",
      "a = 1e\n", "a = +0x1\n", "a = 0xG\n", "a = 1.e5\n",
      "a = 1979-02-30\n", "a = 1979-13-01\n", "a = 1979-05-27T25:00:00\n", "a = 1979-05-27T07:32\n",
      "a = 2001-02-29\n",
      // Keys, values and headers cut short.
      "a =\n", "= 1\n", "a = 1 b = 2\n", "a\n", "[a\n", "[[a]\n", "[]\n", "[a.]\n", "[.a]\n", "a..b = 1\n",
      "a = [1 2]\n", "a = [1,,2]\n", "a = tru\n", "a = nan1\n",
  });
}

TEST(TomlOracle, TheOneMegabyteConfigReadsAsTomllibReadsIt) { expect_agreement({bench::big_codex_toml()}); }

}  // namespace
}  // namespace tessarin::parsing::config_extractors
