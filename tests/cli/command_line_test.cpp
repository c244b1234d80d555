/*
 * Passes argument lists to parse_command_line and checks the outcome without running a command.
 * One test covers lines that end in printed text, with their exit code, output stream and a piece
 * of that text; the other reads the typed records built from accepted lines. Both use a helper
 * that puts the program's path first, so the cases list just what a user would type after it.
 */
#include <gtest/gtest.h>

#include "cli/command_line.h"

using namespace tessarin::cli;

namespace {
ParseOutcome parse(std::vector<std::string> args) {
  // The parser expects the program path as the first element. The list was taken by value, so
  // inserting here leaves the tables of cases unchanged.
  args.insert(args.begin(), "/usr/local/bin/tessarin");
  return parse_command_line(args);
}
}  // namespace

TEST(CommandLine, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool to_stderr;
    std::string contains;
  };
  // Errors, and command groups named without the subcommand they need, end with 2 on stderr;
  // requested help and version end with 0 on stdout. Position matters: -V before "init" prints the
  // version, while --version after it is refused.
  const Case cases[] = {
      {{"--stdio"}, 2, true, "error: unexpected argument '--stdio' found"},
      {{"nit"}, 2, true, "error: unrecognized subcommand 'nit'"},
      {{"nit"}, 2, true, "tip: a similar subcommand exists: 'init'"},
      {{"init", "--client", "Claude"}, 2, true, "error: invalid value 'Claude' for '--client <CLIENT>'"},
      {{"init", "--client", "claude_desktop"}, 2, true,
       "[possible values: claude, claude-desktop, codex, gemini, kilo-code, all]"},
      {{"init", "--client", "all", "--client", "codex"}, 2, true,
       "error: the argument '--client <CLIENT>' cannot be used multiple times"},
      {{"analytics", "export", "--limit", "-5"}, 2, true, "error: invalid value '-5' for '--limit <LIMIT>'"},
      {{"analytics", "export", "--limit", "ten"}, 2, true,
       "error: invalid value 'ten' for '--limit <LIMIT>': invalid digit found in string"},
      {{"analytics", "export", "--limit", "99999999999999999999"}, 2, true, "number too large to fit in target type"},
      {{"analytics", "export", "--limit="}, 2, true, "cannot parse integer from empty string"},
      {{"analytics", "--db-path", "x", "status"}, 2, true, "unexpected argument '--db-path' found"},
      {{"trust", "project-config", "accept", "--project", "."}, 2, true,
       "error: the following required arguments were not provided:\n  --hash <HASH>"},
      {{"analytics"}, 2, true, "Inspect, export, or reset local analytics storage"},
      {{"trust"}, 2, true, "Usage: tessarin trust <COMMAND>"},
      {{"init", "--version"}, 2, true, "unexpected argument '--version' found"},
      {{"daemon", "--port", "1"}, 2, true, "unexpected argument '--port' found"},
      {{"update", "--force"}, 2, true, "unexpected argument '--force' found"},
      {{"--help"}, 0, false, "Usage: tessarin [COMMAND]"},
      {{"help"}, 0, false, "Tessarin MCP server and hook system"},
      {{"hook", "help"}, 0, false, "Usage: tessarin hook [COMMAND]"},
      {{"help", "trust", "project-config"}, 0, false, "Usage: tessarin trust project-config <COMMAND>"},
      {{"init", "-h"}, 0, false, "[default: all] [possible values: claude, claude-desktop, codex, gemini, kilo-code, all]"},
      {{"-V", "init"}, 0, false, "tessarin 7.18.1\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = parse(c.args);
    ASSERT_EQ(r.kind, ParseOutcome::Kind::print_and_exit);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.to_stderr, c.to_stderr);
    EXPECT_NE(r.text.find(c.contains), std::string::npos) << r.text;
    // Help shown for an incomplete command also exits with 2, but it does not start with "error: "
    // and so is not required to carry this pointer.
    if (c.exit_code == 2 && r.text.rfind("error: ", 0) == 0) {
      EXPECT_NE(r.text.find("For more information, try '--help'."), std::string::npos);
    }
  }
}

TEST(CommandLine, Records) {
  // No arguments at all is a valid line whose command stays absent.
  EXPECT_FALSE(parse({}).cli.command.has_value());
  auto init = parse({"init"});
  ASSERT_EQ(init.kind, ParseOutcome::Kind::ok);
  EXPECT_EQ(std::get<InitCmd>(*init.cli.command).client, InitClient::all);
  // "desktop" and "kilo" are accepted although the list of possible values does not show them.
  EXPECT_EQ(std::get<InitCmd>(*parse({"init", "--client", "desktop"}).cli.command).client, InitClient::claude_desktop);
  EXPECT_EQ(std::get<InitCmd>(*parse({"init", "--client=kilo"}).cli.command).client, InitClient::kilo_code);
  EXPECT_FALSE(std::get<HookCmd>(*parse({"hook"}).cli.command).event.has_value());
  EXPECT_EQ(std::get<HookCmd>(*parse({"hook", "grep"}).cli.command).event, HookEvent::grep);
  // The record is nested: first the analytics command, then its export form. std::get throws if
  // another alternative is held, which fails the test.
  auto exp = std::get<AnalyticsExport>(std::get<AnalyticsCmd>(*parse({"analytics", "export"}).cli.command).command);
  EXPECT_FALSE(exp.limit.has_value());
  auto exp0 = std::get<AnalyticsExport>(
      std::get<AnalyticsCmd>(*parse({"analytics", "export", "--db-path", "rel/a.db", "--limit", "+5"}).cli.command)
          .command);
  // A leading plus is accepted in a number, while the table above has "-5" refused.
  EXPECT_EQ(exp0.limit, 5u);
  EXPECT_EQ(exp0.db_path, std::filesystem::path("rel/a.db"));
  auto accept = std::get<ProjectConfigAccept>(
      std::get<TrustCmd>(*parse({"trust", "project-config", "accept", "--project", ".", "--hash", "zz"}).cli.command)
          .command.project_config);
  // The hash is kept as the text given; the parser does not check its form.
  EXPECT_EQ(accept.hash, "zz");
  EXPECT_TRUE(std::holds_alternative<DaemonCmd>(*parse({"daemon"}).cli.command));
  EXPECT_TRUE(std::holds_alternative<UpdateCmd>(*parse({"update"}).cli.command));
}
