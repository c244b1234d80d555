/*
 * Table-driven checks of form-query handling at three levels: splitting a query into decoded
 * pairs, parsing one unsigned number, and reading named fields into typed variables. Each test
 * runs its rows through the code and prints the input of a row that fails. Refusal messages are
 * compared in full, so a change of wording breaks these tests. The number messages expected from
 * the record reader are the same ones the number parser gives.
 */
#include <gtest/gtest.h>

#include "http/query.h"

namespace tessarin::http {
namespace {

// Splitting comes before decoding: empty pieces between "&" vanish, and only the first "=" divides
// a pair, so "k=a=b" gives "k" and "a=b". A raw "+" becomes a blank while "%2B" stays a plus.
TEST(FormQuery, PairsSplitAndDecode) {
  struct Row {
    std::string query;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  const Row rows[] = {
      {"", {}},
      {"&&", {}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"flag", {{"flag", ""}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"=v", {{"", "v"}}},
      {"p=a+b%20c", {{"p", "a b c"}}},
      {"p%61th=x", {{"path", "x"}}},
      {"p=%2B", {{"p", "+"}}},
      {"p=src%5Clib.rs", {{"p", "src\\lib.rs"}}},
      // Broken escapes stay as written.
      {"p=100%", {{"p", "100%"}}},
      {"p=%zz%4", {{"p", "%zz%4"}}},
      // Bytes that are no UTF-8 read as U+FFFD; good UTF-8 stays.
      {"p=%FFa", {{"p", "\xEF\xBF\xBD" "a"}}},
      {"p=%C3%A9", {{"p", "\xC3\xA9"}}},
  };
  for (const Row& r : rows) {
    std::vector<std::pair<std::string, std::string>> got;
    // Rebuilt as standard pairs so one comparison covers count, order, keys and values.
    for (auto& p : parse_query_pairs(r.query)) got.emplace_back(p.key, p.value);
    EXPECT_EQ(got, r.pairs) << r.query;
  }
}

TEST(FormQuery, UnsignedParserReasons) {
  struct Row {
    std::string text;
    // The largest value accepted, itself included: with UINT32_MAX, 4294967295 passes and
    // 4294967296 is refused.
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    // Compared only for rows whose value is nullopt.
    std::string why;
  };
  const Row rows[] = {
      {"0", UINT64_MAX, 0, ""},
      {"+5", UINT64_MAX, 5, ""},
      {"007", UINT64_MAX, 7, ""},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, ""},
      {"18446744073709551616", UINT64_MAX, std::nullopt, "number too large to fit in target type"},
      {"4294967295", UINT32_MAX, 4294967295u, ""},
      {"4294967296", UINT32_MAX, std::nullopt, "number too large to fit in target type"},
      // Read left to right: the overflow comes before the letter.
      {"99999999999x", UINT32_MAX, std::nullopt, "number too large to fit in target type"},
      {"", UINT64_MAX, std::nullopt, "cannot parse integer from empty string"},
      {"+", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      {"-", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      {"-1", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      {"5x", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      {"++5", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      {" 5", UINT64_MAX, std::nullopt, "invalid digit found in string"},
  };
  for (const Row& r : rows) {
    // Fresh for each row, so a reason left by an earlier row cannot satisfy this one.
    std::string why;
    EXPECT_EQ(parse_unsigned(r.text, r.max, &why), r.value) << r.text;
    if (!r.value) {
      EXPECT_EQ(why, r.why) << r.text;
    }
  }
}

TEST(FormQuery, RecordReaderRules) {
  struct Row {
    std::string query;
    // nullopt means the query must be accepted.
    std::optional<std::string> refusal;
    // An empty string differs from nullopt here: "t=" supplies the field with empty text.
    std::optional<std::string> text;
    std::optional<std::uint64_t> number;
    std::optional<bool> flag;
  };
  const Row rows[] = {
      {"t=a", std::nullopt, "a", std::nullopt, std::nullopt},
      {"t=", std::nullopt, "", std::nullopt, std::nullopt},
      {"T=a", "missing field `t`", std::nullopt, std::nullopt, std::nullopt},
      {"", "missing field `t`", std::nullopt, std::nullopt, std::nullopt},
      {"t=a&n=%2B5&b=true&other=%zz", std::nullopt, "a", 5, true},
      // A raw "+" is a blank, which no number has.
      {"t=a&n=+5", "invalid digit found in string", std::nullopt, std::nullopt, std::nullopt},
      {"t=a&b=false", std::nullopt, "a", std::nullopt, false},
      // The second occurrence is refused before its value is read.
      {"t=a&t=b", "duplicate field `t`", std::nullopt, std::nullopt, std::nullopt},
      {"t=a&n=1&n=zz", "duplicate field `n`", std::nullopt, std::nullopt, std::nullopt},
      // The first problem in query order wins over a missing field.
      {"n=x", "invalid digit found in string", std::nullopt, std::nullopt, std::nullopt},
      {"n=&t=a", "cannot parse integer from empty string", std::nullopt, std::nullopt, std::nullopt},
      {"t=a&b=True", "provided string was not `true` or `false`", std::nullopt, std::nullopt, std::nullopt},
      {"t=a&b=", "provided string was not `true` or `false`", std::nullopt, std::nullopt, std::nullopt},
      {"t=a&s=x%22y", "invalid type: string \"x\"y\", expected a sequence", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const Row& r : rows) {
    // The reader is given the addresses of these variables, so they must stay alive until read()
    // returns.
    std::optional<std::string> text;
    std::optional<std::uint64_t> number;
    std::optional<bool> flag;
    bool seq = false;
    QueryRecordReader reader;
    // The last argument makes `t` required: a query without it is refused, while a missing `n` or
    // `b` just leaves nullopt.
    reader.take_text("t", &text, true);
    // The value is decoded before it is parsed: "%2B5" becomes "+5" and reads as 5, but "+5"
    // becomes " 5" and is refused.
    reader.take_u64("n", &number);
    reader.take_bool("b", &flag);
    // A plain query value is no sequence, so giving `s` one is refused, with the decoded value
    // quoted in the message.
    reader.take_sequence("s", &seq);
    const auto why = reader.read(r.query);
    EXPECT_EQ(why, r.refusal) << r.query;
    // After a refusal the variables are not compared, so these rows promise nothing about their
    // contents.
    if (!r.refusal) {
      EXPECT_EQ(text, r.text) << r.query;
      EXPECT_EQ(number, r.number) << r.query;
      EXPECT_EQ(flag, r.flag) << r.query;
    }
  }
  // The reader returns the bare reason; this separate step adds the prefix.
  EXPECT_EQ(query_rejection_text("missing field `path`"),
            "Failed to deserialize query string: missing field `path`");
}

}  // namespace
}  // namespace tessarin::http
