/*
 * Checks the longer sections of the full health report: parse problems, token savings, hook
 * adoption and frecency. Parse and token sections are rendered from filled structs and mostly
 * compared as whole strings. Hook adoption goes through files, with a session id read first and
 * then used to pick lines from a log. Frecency goes through a database file and environment
 * variables. A section with nothing to say is an empty string, and the texts start with their own
 * newline, so sections can be joined directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "health_fixture.h"
#include "live_index/ranking/frecency.h"
#include "support/support.h"
#include "tools/render/health_sections.h"

namespace tessarin::tools::render {
namespace {

namespace fs = std::filesystem;
namespace li = live_index;

// The pattern arrives as an argument, so fmt::runtime is needed to turn off the compile-time
// format check. The pattern "u{}.py" with n = 4 gives u0.py to u3.py.
std::vector<std::string> numbered(const char* pattern, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format(fmt::runtime(pattern), i));
  return out;
}

// Builds the expected numbered list, counting from 1. Nothing checks n against the list, so it
// must not exceed paths.size(); the tail goes between the path and the newline.
std::string list_lines(const std::vector<std::string>& paths, std::size_t n, const std::string& tail = "") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("  {}. {}{}\n", i + 1, paths[i], tail);
  return out;
}

TEST(HealthParseSections, CountsListsAndAdvice) {
  const std::string failed_advice =
      "\nParse resilience: failed files are excluded from symbol-level answers until they re-index cleanly. Inspect "
      "the failed-file list below, use raw reads or validate_file_syntax for those paths, then re-run index_folder "
      "after fixing the source file.";
  const std::string partial_advice =
      "\nParse resilience: partial files kept best-effort symbols; unexpected repo-owned partials remain visible below "
      "and may indicate missing symbols.";
  const std::string vendor = "expected vendor: tree-sitter-scss C/header parser limitation";
  const std::string unexpected = "repo-owned partial parse; best-effort symbols may be incomplete";

  // U = 25 with only 4 paths listed.
  li::IndexStatusView u25;
  u25.file_count = 30;
  u25.partial_count = 25;
  u25.unexpected_partial_count = 25;
  u25.unexpected_partial_paths = numbered("u{}.py", 4);
  std::string want = "\nPartial parse summary: 25 unexpected, 0 expected vendor" + partial_advice +
                     "\nParse/span quarantine registry: total=25 unexpected_partial=25 expected_vendor_partial=0 "
                     "failed=0 showing=4 omitted=21";
  for (int i = 0; i < 4; ++i) want += fmt::format("\n  {}. u{}.py [unexpected_partial] - {}", i + 1, i, unexpected);
  want += "\nUnexpected repo-owned partial parse files (25):\n" + list_lines(u25.unexpected_partial_paths, 4) +
          "  ... and 21 more unexpected partial files\n";
  EXPECT_EQ(render_parse_sections(u25), want);

  // F = 12: the view keeps ten failed files; the count heads the list.
  li::IndexStatusView f12;
  // With no partial files the partial summary line is missing and the text opens with the advice.
  // Ten listed files out of 12 leave 2, reported both as omitted=2 and as "2 more".
  f12.file_count = 12;
  f12.failed_count = 12;
  for (int i = 0; i < 10; ++i) f12.failed_files.emplace_back(fmt::format("f{:02}.rs", i), "bad bytes");
  want = failed_advice +
         "\nParse/span quarantine registry: total=12 unexpected_partial=0 expected_vendor_partial=0 failed=12 "
         "showing=10 omitted=2";
  for (int i = 0; i < 10; ++i) want += fmt::format("\n  {}. f{:02}.rs [failed] - bad bytes", i + 1, i);
  want += "\nFailed files (12):\n";
  for (int i = 0; i < 10; ++i) want += fmt::format("  {}. f{:02}.rs \u2014 bad bytes\n", i + 1, i);
  want += "  ... and 2 more failed files\n";
  EXPECT_EQ(render_parse_sections(f12), want);

  // U = 8 and F = 5, with vendor noise listed too.
  li::IndexStatusView mixed;
  // The registry shares ten places among the kinds in a fixed order: 8 unexpected, then 2 vendor
  // as numbers 9 and 10, which leaves none for the 5 failed files, so omitted=5. The lists below
  // it have their own room and show the failed files in full. With both failed and unexpected
  // files present, the advice for failed files is the one given.
  mixed.file_count = 20;
  mixed.partial_count = 10;
  mixed.unexpected_partial_count = 8;
  mixed.unexpected_partial_paths = numbered("u{}.py", 8);
  mixed.expected_vendor_partial_count = 2;
  mixed.expected_vendor_partial_paths = numbered("v{}.scss", 2);
  mixed.failed_count = 5;
  for (int i = 0; i < 5; ++i) mixed.failed_files.emplace_back(fmt::format("f{}.rs", i), "why");
  want = "\nPartial parse summary: 8 unexpected, 2 expected vendor" + failed_advice +
         "\nParse/span quarantine registry: total=15 unexpected_partial=8 expected_vendor_partial=2 failed=5 "
         "showing=10 omitted=5";
  for (int i = 0; i < 8; ++i) want += fmt::format("\n  {}. u{}.py [unexpected_partial] - {}", i + 1, i, unexpected);
  for (int i = 0; i < 2; ++i) want += fmt::format("\n  {}. v{}.scss [expected_vendor_partial] - {}", i + 9, i, vendor);
  want += "\nUnexpected repo-owned partial parse files (8):\n" + list_lines(mixed.unexpected_partial_paths, 8);
  want += "\nExpected vendor partial parse noise (2):\n" +
          list_lines(mixed.expected_vendor_partial_paths, 2, " [" + vendor + "]");
  want += "\nFailed files (5):\n";
  for (int i = 0; i < 5; ++i) want += fmt::format("  {}. f{}.rs \u2014 why\n", i + 1, i);
  EXPECT_EQ(render_parse_sections(mixed), want);

  // Only vendor noise: its own advice.
  li::IndexStatusView v1;
  v1.file_count = 1;
  v1.partial_count = 1;
  v1.expected_vendor_partial_count = 1;
  EXPECT_NE(render_parse_sections(v1).find("\nParse resilience: expected vendor partial files kept best-effort symbols"),
            std::string::npos);

  // A failed count without listed files still shows its list header and "more" line.
  li::IndexStatusView unlisted;
  unlisted.failed_count = 3;
  EXPECT_TRUE(render_parse_sections(unlisted).ends_with("\nFailed files (3):\n  ... and 3 more failed files\n"));

  // No files and no reason yields nothing; the reason is what turns an empty index into a warning
  // with recovery steps.
  li::IndexStatusView empty;
  EXPECT_EQ(render_parse_sections(empty), "");
  empty.empty_reason = "no safe project root found";
  EXPECT_EQ(render_parse_sections(empty),
            "\n\n\u26a0 Empty index \u2014 no safe project root found\n  Recovery: call "
            "index_folder(path=\"<your-project-root>\") or restart tessarin with <path> as its working directory");
  empty.file_count = 1;  // a reason beside an indexed file warns of nothing
  EXPECT_EQ(render_parse_sections(empty), "");
}

TEST(HealthTokenSections, SavingsCountsAndEfficiency) {
  analytics::TokenStats none;
  EXPECT_EQ(render_token_sections(none), "");

  // A hook's line depends on its fires, not on its savings: 40 saved read tokens without a read
  // fire print no Read line but still reach the total. A fired grep prints even with ~0 saved, and
  // writes show no savings figure.
  analytics::TokenStats writes;
  writes.write_fires = 2;
  writes.read_saved_tokens = 40;  // counted in the total without a Read line
  writes.grep_fires = 1;
  EXPECT_EQ(render_token_sections(writes),
            "\n\u2500\u2500 Token Savings (this session) \u2500\u2500\nWrite: 2 fires\nGrep:  1 fires, ~0 tokens "
            "saved\nTotal: ~40 tokens saved");

  analytics::TokenStats stats;
  stats.read_fires = 2;
  stats.read_saved_tokens = 30;
  stats.edit_fires = 1;
  stats.edit_saved_tokens = 5;
  // The name column is as wide as the longest name, get_symbol_x, plus two spaces. get_symbol
  // leads with two calls; the two tools with one call follow by name.
  for (const char* n : {"search", "get_symbol_x", "get_symbol", "get_symbol"}) analytics::count_tool_call(stats, n);
  // The arguments are tokens served, then tokens saved. Served is 100 + 50 + 0 = 150 and saved is
  // 1810, so the naive figure is 1960, the ratio 1960 / 150 = 13.1 and the reduction 1810 / 1960 =
  // 92%. Per tool, a gives (100 + 900) / 100 = 10.0x, while c served nothing and gets a dash in
  // place of a division by zero.
  analytics::record_token_savings(stats, "a", 100, 900);
  analytics::record_token_savings(stats, "b", 50, 900);
  analytics::record_token_savings(stats, "c", 0, 10);
  EXPECT_EQ(render_token_sections(stats),
            "\n\u2500\u2500 Token Savings (this session) \u2500\u2500\nRead:  2 fires, ~30 tokens saved\nEdit:  1 fires, "
            "~5 tokens saved\nTotal: ~35 tokens saved"
            "\n\u2500\u2500 Tool Call Counts (this session) \u2500\u2500\nget_symbol    2\nget_symbol_x  1\nsearch        1"
            "\n\u2500\u2500 Session Efficiency \u2500\u2500\nTokens served: 150\nNaive equivalent: 1960\nEfficiency: 13.1x "
            "(92% reduction)\n\n\u2500\u2500 Per-Tool Breakdown \u2500\u2500\n  a  100 served, 900 saved (10.0x)\n  b  "
            "50 served, 900 saved (19.0x)\n  c  0 served, 10 saved (-)");

  analytics::TokenStats zero;
  // Zero served and zero saved would divide 0 by 0; the expected result is a neutral 1.0x with 0%
  // reduction.
  analytics::record_token_savings(zero, "t", 0, 0);
  EXPECT_TRUE(render_token_sections(zero).find("Efficiency: 1.0x (0% reduction)") != std::string::npos);

  // Fifteen entries: ten shown, the width counts the five that are not.
  analytics::TokenStats many;
  for (int i = 0; i < 14; ++i)
    analytics::record_token_savings(many, fmt::format("t{:02}", i), 1, static_cast<std::uint64_t>(100 - i));
  // With one token saved this tool ranks last and is not shown, yet its 21 letters set the column
  // width for t00. The savings fall from 100 at t00, so t09 is the tenth and last row and t10 is
  // cut.
  analytics::record_token_savings(many, "a_very_long_tool_name", 1, 1);
  const std::string text = render_token_sections(many);
  EXPECT_NE(text.find("\n  t00                    1 served, 100 saved (101.0x)"), std::string::npos);
  EXPECT_EQ(text.find("t10"), std::string::npos);
  EXPECT_EQ(text.find("a_very_long_tool_name"), std::string::npos);
}

void write_log(const testkit::TempDir& tmp, const std::string& body) { tmp.write(".tessarin/hook-adoption.log", body); }

// Keeps two results apart: "<unread>" means that the log gave no counts at all, an empty string
// that it was read but held nothing that counts.
std::string hook_section(const fs::path& root) {
  auto counts = count_hook_adoption(root, read_sidecar_session_id(root));
  return counts ? render_hook_adoption(*counts) : "<unread>";
}

TEST(HealthHookAdoption, CountsTheCurrentSessionAndAdvises) {
  struct Row {
    std::string log;
    std::string want;
  };
  const std::string head = "\n\u2500\u2500 Hook Adoption (current session) \u2500\u2500\n";
  // A log line is session, workflow and outcome, split by tabs. The rows cover the arithmetic and
  // the choice of advice: a daemon fallback counts as routed, so 3 + 1 gives 4/4, while no-sidecar
  // and sidecar-error count as failed open. Further fields, a carriage return before the newline
  // and a last line without a newline do no harm. Sidecar errors bring the actionable note, and
  // five misses with nothing routed bring the start hint.
  const Row rows[] = {
      {"s\tsource-read\trouted\ns\tsource-read\trouted\ns\tsource-search\trouted\ns\tprompt-context\tdaemon-fallback\n",
       head + "Owned workflows routed: 4/4 (100%)\nFail-open outcomes: 0\nDaemon fallback routed: 1\nDaemon fallback counts "
              "as routed work: the hook reached the daemon even though the sidecar was unavailable.\nSource read: routed "
              "2\nSource search: routed 1\nPrompt context: routed 0, daemon fallback 1"},
      {"s\trepo-start\tno-sidecar\ns\trepo-start\trouted\ns\trepo-start\tno-sidecar\r\n",
       head + "Owned workflows routed: 1/3 (33%)\nFail-open outcomes: 2 (no sidecar 2, sidecar errors 0)\nRepo start: "
              "routed 1, no sidecar 2\nFirst repo start: no-sidecar\n\nFail-open here is mostly benign: hooks fired "
              "before a sidecar was reachable or on workflows intentionally left pass-through."},
      {"s\tpost-edit-impact\trouted\textra\tfields\ns\tpost-edit-impact\tsidecar-error",
       head + "Owned workflows routed: 1/2 (50%)\nFail-open outcomes: 1 (no sidecar 0, sidecar errors 1)\nPost-edit "
              "impact: routed 1, sidecar errors 1\n\nActionable note: sidecar errors are real routing failures and worth "
              "investigating separately from no-sidecar outcomes."},
      {"s\tsource-read\tno-sidecar\ns\tsource-read\tno-sidecar\ns\tsource-read\tno-sidecar\ns\tsource-read\tno-sidecar\ns"
       "\tsource-read\tno-sidecar\n",
       head + "Owned workflows routed: 0/5 (0%)\nFail-open outcomes: 5 (no sidecar 5, sidecar errors 0)\nSource read: "
              "routed 0, no sidecar 5\n\n\u26a0 All hook attempts failed open (no sidecar found).\n  Start Tessarin as an "
              "MCP server or run 'tessarin daemon'."},
      // Other sessions, too few fields, words in capitals, unknown words: nothing counts.
      {"other\tsource-read\trouted\ns\tsource-read\ns\tSOURCE-READ\trouted\ns\tsource-read\tRouted\ns\tsource-read\tok\n",
       ""},
      // Not UTF-8 anywhere: the log is unreadable, so nothing is counted.
      {"s\tsource-read\trouted\n\xff\n", "<unread>"},
  };
  for (const Row& r : rows) {
    testkit::TempDir tmp;
    // The blanks around the id have to be trimmed, otherwise "s" in the log would match no line.
    tmp.write(".tessarin/sidecar.linux.session", "  s \n");
    write_log(tmp, r.log);
    EXPECT_EQ(hook_section(tmp.path()), r.want) << r.log;
  }
}

TEST(HealthHookAdoption, SessionFilesAndMissingLog) {
  testkit::TempDir tmp;
  EXPECT_EQ(read_sidecar_session_id(tmp.path()), std::nullopt);
  // A missing log gives no value at all, which differs from counts of zero.
  EXPECT_EQ(count_hook_adoption(tmp.path(), std::nullopt).has_value(), false);
  write_log(tmp, "a\tsource-read\trouted\nb\tsource-read\trouted\n");
  // No session file: both sessions count.
  EXPECT_NE(hook_section(tmp.path()).find("Owned workflows routed: 2/2"), std::string::npos);
  // The older name stands in for a missing tagged file.
  tmp.write(".tessarin/sidecar.session", "b\n");
  EXPECT_EQ(read_sidecar_session_id(tmp.path()), std::optional<std::string>("b"));
  EXPECT_NE(hook_section(tmp.path()).find("Owned workflows routed: 1/1"), std::string::npos);
  // A tagged file that cannot be read (a folder) means no session id, not the older file.
  fs::create_directories(tmp.path() / ".tessarin" / "sidecar.linux.session");
  EXPECT_EQ(read_sidecar_session_id(tmp.path()), std::nullopt);
  // The folder has to go before a file of the same name can be written.
  fs::remove(tmp.path() / ".tessarin" / "sidecar.linux.session");
  // The older file still holds "b", so a blank tagged file wins over it and does not fall back.
  tmp.write(".tessarin/sidecar.linux.session", " \n");  // blank: no session id
  EXPECT_EQ(read_sidecar_session_id(tmp.path()), std::nullopt);
  // A log that is a folder counts nothing.
  fs::remove(tmp.path() / ".tessarin" / "hook-adoption.log");
  fs::create_directories(tmp.path() / ".tessarin" / "hook-adoption.log");
  EXPECT_EQ(count_hook_adoption(tmp.path(), std::nullopt).has_value(), false);
}

// The log is read as the hook writes it: in the data folder itself, never
// through a link, a regular file only. A committed link to /dev/zero was read
// until memory ran out; these stand-ins end, and must count nothing all the same.
TEST(HealthHookAdoption, ALogThatIsNoPlainFileOfTheDataFolderCountsNothing) {
  const std::string line = "s\tsource-read\trouted\n";
  struct Row {
    const char* name;
    std::function<void(const testkit::TempDir&)> lay;
  };
  // Where a case has content, it is a line that would count, so following the link would give 1/1
  // and fail the comparison. No session file is written, so no session filter could hide that
  // line.
  const Row rows[] = {
      {"a link to a log elsewhere",
       [&](const testkit::TempDir& tmp) {
         const fs::path elsewhere = tmp.write("elsewhere/hook-adoption.log", line);
         fs::create_directories(tmp.path() / ".tessarin");
         fs::create_symlink(elsewhere, tmp.path() / ".tessarin" / "hook-adoption.log");
       }},
      {"a link to a device",
       [](const testkit::TempDir& tmp) {
         fs::create_directories(tmp.path() / ".tessarin");
         // Reading this device ends at once and looks like an empty log, which would give an empty
         // section; "<unread>" therefore shows that the log was refused, not read.
         fs::create_symlink("/dev/null", tmp.path() / ".tessarin" / "hook-adoption.log");
       }},
      {"a fifo",
       [](const testkit::TempDir& tmp) {
         fs::create_directories(tmp.path() / ".tessarin");
         // Opening a fifo for reading normally blocks until a writer appears, and none does here,
         // so code that opens it in the plain way would hang the test.
         ASSERT_EQ(::mkfifo((tmp.path() / ".tessarin" / "hook-adoption.log").c_str(), 0600), 0);
       }},
      {"a data folder that is a link",
       [&](const testkit::TempDir& tmp) {
         tmp.write("other/hook-adoption.log", line);
         fs::create_directory_symlink(tmp.path() / "other", tmp.path() / ".tessarin");
       }},
  };
  for (const Row& r : rows) {
    testkit::TempDir tmp;
    r.lay(tmp);
    EXPECT_EQ(hook_section(tmp.path()), "<unread>") << r.name;
  }
  // The same line in a plain log counts.
  testkit::TempDir plain;
  write_log(plain, line);
  EXPECT_NE(hook_section(plain.path()).find("Owned workflows routed: 1/1"), std::string::npos);
}

// Lines cut by the end of a read have to be joined again. The first line is over 200,000
// characters long yet counts once, and its tail must not pass for a line of its own. The short
// lines are 23 bytes each, so their ends drift against power-of-two boundaries; half of the 20,000
// belong to session s, which gives 10,000.
TEST(HealthHookAdoption, LongLogReadInPieces) {
  testkit::TempDir tmp;
  std::string log;
  // Lines longer than a read chunk, and many short ones across chunk edges.
  log += "s\tsource-read\trouted\t" + std::string(200000, 'x') + "\n";
  for (int i = 0; i < 20000; ++i) log += (i % 2 == 0) ? "s\tsource-search\trouted\n" : "t\tsource-search\trouted\n";
  write_log(tmp, log);
  auto counts = count_hook_adoption(tmp.path(), std::string("s"));
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->workflows[static_cast<int>(HookWorkflow::SourceRead)].routed, 1u);
  EXPECT_EQ(counts->workflows[static_cast<int>(HookWorkflow::SourceSearch)].routed, 10000u);
}

TEST(HealthFrecency, TopFilesFromTheStoreFile) {
  const std::int64_t now = 1700000000;
  // An entry is path, time of last bump and hits. Hits fade with age: 8 hits from a week ago
  // (604800 s) score 4.00 and still beat 3 fresh ones. A time in the future adds nothing, so 2
  // hits stay at 2.00.
  std::vector<li::FrecencyEntry> rows = {
      {"week.rs", now - 604800, 8}, {"now.rs", now, 3}, {"future.rs", now + 100, 2}, {"tie_a.rs", now, 1},
      {"tie_b.rs", now, 1},
  };
  // Seven entries, 70 days old, bring the number to 12. Ten are kept: the five above and old0 to
  // old4, so index 9 is old4.rs.
  for (int i = 0; i < 7; ++i) rows.push_back({fmt::format("old{}.rs", i), now - 6048000, 1});
  const auto top = top_frecent_files(rows, now);
  ASSERT_EQ(top.size(), 10u);
  EXPECT_EQ(format_top_frecent_files({top.begin(), top.begin() + 5}),
            "\u2500\u2500 Top frecent files \u2500\u2500\n  4.00  week.rs\n  3.00  now.rs\n  2.00  future.rs\n  1.00  "
            "tie_a.rs\n  1.00  tie_b.rs");
  EXPECT_EQ(top[9].path, "old4.rs");
  EXPECT_EQ(format_top_frecent_files({}), "\u2500\u2500 Top frecent files \u2500\u2500\n  (no frecency rows recorded yet)");
  EXPECT_EQ(format_frecency_rows({{"a.rs", 5, 2}}), "\u2500\u2500 Last 10 frecency bumps \u2500\u2500\n  ts=5 hits=2  a.rs");

  testkit::TempDir tmp;
  auto env = testkit::health_env_cleared();
  env["TESSARIN_FRECENCY"] = "1";
  testkit::ScopedEnv scoped(env);
  EXPECT_EQ(render_frecency_sections(std::nullopt, now), "");
  // An empty table (the report creates the file).
  EXPECT_EQ(render_frecency_sections(tmp.path(), now),
            "\n\u2500\u2500 Top frecent files \u2500\u2500\n  (no frecency rows recorded yet)");
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / ".tessarin" / "frecency.db"));
  li::bump_frecency(tmp.path(), std::vector<std::string>{"src/a.rs", "src/a.rs", "b.rs"});
  // Bumping takes no time argument, so the fixed time above does not fit its rows; the clock is
  // read after the bump to score them.
  const std::int64_t later = li::frecency_now();
  std::string text = render_frecency_sections(tmp.path(), later);
  EXPECT_TRUE(text.starts_with("\n\u2500\u2500 Top frecent files \u2500\u2500\n  ")) << text;
  EXPECT_NE(text.find("  src/a.rs"), std::string::npos) << text;
  EXPECT_EQ(text.find("Last 10 frecency bumps"), std::string::npos);
  {
    testkit::ScopedEnv ranking(testkit::EnvVars{{"TESSARIN_DEBUG_RANKING", "1"}});
    text = render_frecency_sections(tmp.path(), later);
    EXPECT_NE(text.find("\n\u2500\u2500 Last 10 frecency bumps \u2500\u2500\n  ts="), std::string::npos) << text;
  }
  // The sections need the value to be exactly "1"; other affirmative words and a leading space
  // leave them out, even though the database already holds rows.
  for (const char* word : {"on", "true", "persistent", " 1"}) {
    testkit::ScopedEnv other(testkit::EnvVars{{"TESSARIN_FRECENCY", word}});
    EXPECT_EQ(render_frecency_sections(tmp.path(), later), "") << word;
  }
  // A database that does not open leaves both sections out.
  testkit::TempDir broken;
  // A folder in place of the database cannot be opened. The result is empty, unlike the heading
  // and placeholder that an empty table gives.
  fs::create_directories(broken.path() / ".tessarin" / "frecency.db");
  EXPECT_EQ(render_frecency_sections(broken.path(), now), "");
}

}  // namespace
}  // namespace tessarin::tools::render
