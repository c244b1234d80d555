/*
 * Checks log filtering, the text of a log line, and logging as a user sees it. The filter and
 * formatter are called directly with fixed inputs, so their results don't depend on the
 * environment. The setup and version tests mostly start the real binary and look at its exit code,
 * stdout and stderr. One test initialises logging inside the test process itself, and that state
 * outlasts the test.
 */
#include <gtest/gtest.h>

#include <regex>

#include "observability/observability.h"
#include "support/support.h"

using namespace tessarin;
using observability::Filter;
using log::Level;

// An unset or unparsable value falls back to info, while an empty one lets errors through but not
// info. A target directive matches whole :: segments: tessarin::live_index covers
// tessarin::live_index::store but not tessarin::live_indexer. The more specific directive wins
// over the bare level, so "error,tessarin=off" hides even errors from tessarin::x. Empty items
// between commas are skipped.
TEST(LogFilter, DirectivesAndFallbacks) {
  struct Case {
    std::optional<std::string> env;
    Level level;
    const char* target;
    bool shown;
  };
  const Case cases[] = {
      {std::nullopt, Level::info, "tessarin::x", true},
      {std::nullopt, Level::debug, "tessarin::x", false},
      {std::string("debug"), Level::debug, "tessarin::x", true},
      {std::string("warn"), Level::info, "tessarin::observability", false},
      {std::string("warn"), Level::warn, "tessarin::observability", true},
      {std::string("bogus-level=loud"), Level::info, "tessarin", true},   // unparsable → info
      {std::string("bogus-level=loud"), Level::debug, "tessarin", false},
      {std::string("info,tessarin::live_index=trace"), Level::trace, "tessarin::live_index::store", true},
      {std::string("info,tessarin::live_index=trace"), Level::trace, "tessarin::live_indexer", false},
      {std::string("info,tessarin::live_index=trace"), Level::debug, "tessarin::protocol", false},
      {std::string("error,tessarin=off"), Level::error, "tessarin::x", false},
      {std::string(",,warn,"), Level::warn, "t", true},
      {std::string(""), Level::info, "tessarin", false},  // set but empty: no fall-back to info
      {std::string(""), Level::error, "tessarin", true},
  };
  for (const auto& c : cases) {
    // "<unset>" keeps the nullopt rows apart from the empty-string rows in a failure message.
    SCOPED_TRACE(c.env.value_or("<unset>") + " " + c.target);
    EXPECT_EQ(Filter::from_env_value(c.env).enabled(c.level, c.target), c.shown);
  }
}

// The time is in microseconds since the epoch: 1700000000123456 splits into 1700000000 seconds,
// which is 22:13:20 on that day, and the fraction .123456. INFO is padded to five characters,
// hence the two spaces before it.
TEST(LogLine, FixedFormat) {
  std::string line = observability::format_line(Level::info, "tessarin::observability", "tessarin tracing initialized",
                                                {{"pid", 42}, {"version", "7.18.1"}}, "", 1700000000123456LL,
                                                "ThreadId(01)");
  EXPECT_EQ(line,
            "2023-11-14T22:13:20.123456Z  INFO ThreadId(01) tessarin::observability: tessarin tracing initialized "
            "pid=42 version=7.18.1\n");
  // The span text goes before the target. A zero time still prints six fraction digits, and an
  // empty field list leaves no trailing space.
  std::string warn = observability::format_line(Level::warn, "t", "m", {}, "load{root=/p}:", 0, "ThreadId(02)");
  EXPECT_EQ(warn, "1970-01-01T00:00:00.000000Z  WARN ThreadId(02) load{root=/p}: t: m\n");
}

namespace {
// Variables to remove are passed apart from those to set, because an empty SPDLOG_LEVEL and an
// absent one give different filters.
testkit::ProcessResult run_binary(std::map<std::string, std::string> env, std::vector<std::string> unset = {}) {
  testkit::ProcessOptions opts;
  opts.env = std::move(env);
  opts.env["TESSARIN_AUTO_INDEX"] = "false";  // no project: only the logging matters here
  opts.unset_env = std::move(unset);
  return testkit::run_process(testkit::tessarin_binary(), opts);
}
}  // namespace

TEST(LogSetup, BinaryLogsInitialisationOnStderrOnly) {
  auto r = run_binary({{"NO_COLOR", "1"}}, {"SPDLOG_LEVEL"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // Time, thread and pid vary between runs, so only their shape is matched; the version is literal
  // and has to follow the binary's.
  std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(\d+\) tessarin::observability: tessarin tracing initialized pid=\d+ version=7\.18\.1\n)");
  EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  auto plain = run_binary({}, {"SPDLOG_LEVEL", "NO_COLOR"});
  EXPECT_EQ(plain.err.find('\x1b'), std::string::npos);

  // The initialisation line is logged at info, so its presence shows which filter took effect:
  // warn and the empty value hide it, an unparsable value brings it back.
  EXPECT_EQ(run_binary({{"SPDLOG_LEVEL", "warn"}}).err, "");
  EXPECT_NE(run_binary({{"SPDLOG_LEVEL", "nonsense=shout"}}).err.find("tracing initialized"), std::string::npos);
  auto empty = run_binary({{"SPDLOG_LEVEL", ""}});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.err, "");
}

// The first call must succeed, so no earlier test in the same process may initialise logging.
TEST(LogSetup, SecondInitFails) {
  ASSERT_TRUE(observability::init_observability().ok());
  auto again = observability::init_observability();
  EXPECT_FALSE(again.ok());
}

TEST(Entry, VersionFlag) {
  for (const char* flag : {"--version", "-V"}) {
    testkit::ProcessOptions opts;
    opts.args = {flag};
    opts.env = {{"npm_config_registry", "http://127.0.0.1:9"}};  // never the real registry
    auto r = testkit::run_process(testkit::tessarin_binary(), opts);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "tessarin 7.18.1\n");
  }
}
