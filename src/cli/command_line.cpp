/*
 * Turns the argument list into either a filled `Cli` record or a finished text with its output
 * stream and exit code. A tree of command definitions drives the parsing, the usage lines, the
 * help pages and the error messages, so they agree on names and options. One pass from left to
 * right descends this tree and gathers checked option values as text for the innermost command.
 * After the pass come the checks for a missing subcommand and missing options, then the defaults,
 * and last the conversion into typed records, which relies on those checks having passed.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/text.h"

namespace tessarin::cli {
namespace {

// Selects the check a value gets while parsing: a count must parse as an unsigned 64-bit number, a
// client must be a known name, text must be valid UTF-8, and a path is taken unchecked.
enum class ValueKind { path, count, client, text };

// The tables below fill this by position, so the order of the fields matters. The id is also the
// key under which the parser stores the value and the record code looks it up.
struct OptionDef {
  std::string id;
  std::string value_name;
  bool required = false;
  std::string help;
  std::optional<std::string> default_value;
  ValueKind kind = ValueKind::text;
  std::string flag() const { return "--" + id_to_flag(); }
  // Derives the spelling on the command line from the id: `db_path` becomes `db-path`, and flag()
  // puts `--` before it.
  std::string id_to_flag() const {
    std::string f = id;
    std::replace(f.begin(), f.end(), '_', '-');
    return f;
  }
  std::string display() const { return fmt::format("{} <{}>", flag(), value_name); }
};

// A command owns its subcommands by value. The parser keeps pointers into the tree, so the tree
// must neither change nor go away while parsing runs.
struct CommandDef {
  std::string name;
  std::string about;
  std::vector<OptionDef> options;
  std::vector<CommandDef> subs;
  bool subcommand_required = false;
  bool root = false;
};

// Listed in InitClient order because init_client_name indexes it. The help page and the
// suggestions use it too, so the extra spellings `desktop` and `kilo` are accepted but not shown
// there.
constexpr const char* kClientValues[] = {"claude", "claude-desktop", "codex", "gemini", "kilo-code", "all"};

OptionDef db_path() { return {"db_path", "DB_PATH", false, "Path to the local analytics SQLite database", {}, ValueKind::path}; }

// Subcommands are copied into their parent, so each one has to be complete before it is added.
// That is why project_config gets its own subcommands before trust is built, and the root is
// filled last.
CommandDef build_cli_command() {
  CommandDef root{"tessarin", kAbout, {}, {}, false, true};
  CommandDef analytics{"analytics", "Inspect, export, or reset local analytics storage", {}, {}, true};
  analytics.subs = {
      {"status", "Show whether local analytics storage exists and can be read", {db_path()}},
      {"summary", "Summarize local analytics records without exporting event rows", {db_path()}},
      {"export", "Export recent local analytics rows as bounded redacted JSON",
       {db_path(), {"limit", "LIMIT", false, "Maximum records to export, capped by Tessarin", {}, ValueKind::count}}},
      {"reset", "Delete only the local analytics database and SQLite sidecar files", {db_path()}},
  };
  CommandDef init{"init",
                  "Install Tessarin integration for Claude, Codex, Gemini, Kilo Code, or all",
                  {{"client", "CLIENT", false, "Client to configure", std::string("all"), ValueKind::client}}};
  CommandDef daemon{"daemon", "Run the shared local daemon that tracks project and session state"};
  // No subcommand is required here, unlike `analytics` and `trust`, so a bare `hook` parses and
  // yields an empty event.
  CommandDef hook{"hook", "Hook subcommands called by Claude Code (PostToolUse / SessionStart / UserPromptSubmit)"};
  hook.subs = {
      {"read", "PostToolUse hook for the Read tool \xE2\x80\x94 returns outline for the read file"},
      {"edit", "PostToolUse hook for Edit/Write tools \xE2\x80\x94 returns impact (dependents) for the edited file"},
      {"write", "PostToolUse hook for the Write tool \xE2\x80\x94 confirms indexing of new file"},
      {"grep", "PostToolUse hook for the Grep tool \xE2\x80\x94 returns symbol-context for the search query"},
      {"session-start", "SessionStart hook \xE2\x80\x94 returns repo map for the project"},
      {"prompt-submit",
       "UserPromptSubmit hook \xE2\x80\x94 injects targeted context from file/symbol hints in the prompt"},
      {"pre-tool", "PreToolUse hook \xE2\x80\x94 suggests Tessarin alternatives before built-in tools execute"},
  };
  CommandDef project_config{"project-config", "Audit, accept, or revoke trust for project-local `.tessarin` config",
                            {}, {}, true};
  OptionDef project_eval{"project", "PROJECT", true, "Project root to evaluate", {}, ValueKind::path};
  project_config.subs = {
      {"status", "Show current trust status for project-local `.tessarin` config", {project_eval}},
      {"accept", "Record the reviewed current project-config hash as trusted",
       {project_eval, {"hash", "HASH", true, "Hash previously shown by `status`", {}, ValueKind::text}}},
      {"revoke", "Remove this project's trust record from the user-local store",
       {{"project", "PROJECT", true, "Project root to revoke", {}, ValueKind::path}}},
  };
  CommandDef trust{"trust", "Trust-control commands for project-local Tessarin configuration", {}, {project_config}, true};
  CommandDef update{"update", "Update the npm-managed Tessarin install"};
  root.subs = {analytics, init, daemon, hook, trust, update};
  return root;
}

// Counts the single-byte insertions, deletions and replacements that turn one word into the other,
// keeping just two rows of the table. While row i is filled, prev[j] is the distance from the
// first i-1 bytes of a to the first j bytes of b. The swap leaves the finished row in prev, hence
// the return from there. `stats` and `status` are 1 apart.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Picks the closest candidate at most 2 edits away, and at most a third of the candidate's length,
// with lengths under 3 counted as 3. So `init` (4 letters) tolerates 1 edit and `gemini` (6)
// tolerates 2. On a tie the earlier candidate stays. Only the typed word is lowered, so candidates
// must be lower case already.
std::optional<std::string> similar(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t best_d = 3;
  for (const auto& c : candidates) {
    std::size_t d = edit_distance(text::to_lower(word), c);
    if (d < best_d && d * 3 <= std::max<std::size_t>(c.size(), 3)) {
      best_d = d;
      best = c;
    }
  }
  return best;
}

// Holds the way from the root, path[0], to the command being parsed, path.back(). It must contain
// at least the root before usage() is called, directly or through help() and error().
struct Parser {
  std::string program;
  std::vector<const CommandDef*> path;

  std::string usage(const CommandDef& cmd) const {
    std::string u = program;
    // Starts at 1 because the program name already stands for the root.
    for (std::size_t i = 1; i < path.size(); ++i) u += " " + path[i]->name;
    // After `help a b` the path ends at `a` while the page is for `b`, so the last name is added
    // here.
    if (&cmd != path.back()) u += " " + cmd.name;
    for (const auto& o : cmd.options) u += o.required ? fmt::format(" {}", o.display()) : fmt::format(" [{}]", o.display());
    if (!cmd.subs.empty()) u += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return u;
  }

  std::string help(const CommandDef& cmd) const {
    std::string out = cmd.about + "\n\nUsage: " + usage(cmd) + "\n";
    if (!cmd.subs.empty()) {
      out += "\nCommands:\n";
      // Starts at 4, the length of `help`, because that row is added without being in the
      // subcommand list.
      std::size_t width = 4;
      for (const auto& s : cmd.subs) width = std::max(width, s.name.size());
      for (const auto& s : cmd.subs) out += fmt::format("  {:<{}}  {}\n", s.name, width, s.about);
      out += fmt::format("  {:<{}}  {}\n", "help", width, "Print this message or the help of the given subcommand(s)");
    }
    out += "\nOptions:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& o : cmd.options) {
      std::string h = o.help;
      if (o.default_value) h += fmt::format(" [default: {}]", *o.default_value);
      if (o.kind == ValueKind::client) {
        h += " [possible values: ";
        for (std::size_t i = 0; i < std::size(kClientValues); ++i) h += (i ? ", " : "") + std::string(kClientValues[i]);
        h += "]";
      }
      // The four spaces take the place of `-h, `, so the long flags line up in one column.
      rows.emplace_back("    " + o.display(), h);
    }
    rows.emplace_back("-h, --help", "Print help");
    if (cmd.root) rows.emplace_back("-V, --version", "Print version");
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    for (const auto& r : rows) out += fmt::format("  {:<{}}  {}\n", r.first, width, r.second);
    return out;
  }

  // The detail goes between the message and the usage line and has to bring its own line breaks.
  // The result is always for stderr with exit code 2.
  ParseOutcome error(const CommandDef& cmd, const std::string& message, const std::string& detail = "") const {
    ParseOutcome o;
    o.kind = ParseOutcome::Kind::print_and_exit;
    o.to_stderr = true;
    o.exit_code = 2;
    o.text = "error: " + message + "\n" + detail + "\nUsage: " + usage(cmd) + "\n\nFor more information, try '--help'.\n";
    return o;
  }

  static ParseOutcome print(std::string text, bool to_stderr, int code) {
    ParseOutcome o;
    o.kind = ParseOutcome::Kind::print_and_exit;
    o.text = std::move(text);
    o.to_stderr = to_stderr;
    o.exit_code = code;
    return o;
  }
};

// Returns the reason for a failure and nothing on success, so a filled result means the text was
// refused. In that case the output number is left untouched.
std::optional<std::string> parse_count(std::string_view s, std::uint64_t& out) {
  std::string why;
  auto v = text::parse_u64(s, &why);
  if (!v) return why;
  out = *v;
  return std::nullopt;
}

// Matching is exact and case-sensitive. `Claude` is refused here, but similar() lowers it first
// and can then suggest `claude`.
std::optional<InitClient> client_from_text(std::string_view v) {
  static const std::pair<std::string_view, InitClient> kNames[] = {
      {"claude", InitClient::claude},       {"claude-desktop", InitClient::claude_desktop},
      {"desktop", InitClient::claude_desktop}, {"codex", InitClient::codex},
      {"gemini", InitClient::gemini},       {"kilo-code", InitClient::kilo_code},
      {"kilo", InitClient::kilo_code},      {"all", InitClient::all},
  };
  for (const auto& [name, c] : kNames)
    if (name == v) return c;
  return std::nullopt;
}

}  // namespace

std::string_view init_client_name(InitClient c) { return kClientValues[static_cast<int>(c)]; }

namespace {
constexpr const char* kHookEvents[] = {"read", "edit", "write", "grep", "session-start", "prompt-submit", "pre-tool"};
}

std::string_view hook_event_name(HookEvent e) { return kHookEvents[static_cast<int>(e)]; }

// The position found in the table is the enum value, so the table must follow HookEvent's order.
// Its names must also match the subcommands of `hook`, or a parsed subcommand would end as an
// empty event.
std::optional<HookEvent> hook_event_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kHookEvents); ++i)
    if (name == kHookEvents[i]) return static_cast<HookEvent>(i);
  return std::nullopt;
}

bool is_hook_event_name(std::string_view name) { return hook_event_from_name(name).has_value(); }

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  // A bare start (the MCP server) has nothing to parse: the root takes no
  // option and needs no subcommand. The tree and its help texts are left
  // unbuilt, pages every session would otherwise map for nothing.
  if (args.size() <= 1) return {};
  // Lives until the function returns, since the path and the option pointers refer into it.
  const CommandDef root = build_cli_command();
  Parser p;
  p.program = args.empty() ? "tessarin" : std::filesystem::path(args[0]).filename().string();
  // A first argument that is empty or ends in a slash has no file name.
  if (p.program.empty()) p.program = "tessarin";
  p.path.push_back(&root);
  std::map<std::string, std::string> values;  // of the innermost command

  for (std::size_t i = 1; i < args.size(); ++i) {
    // Read again for each token, because entering a subcommand changes which options and names are
    // valid.
    const CommandDef& cmd = *p.path.back();
    const std::string& tok = args[i];
    // Comes before the check for required options, so `trust project-config accept --help` prints
    // help and exits with 0. A bad token further left is still reported first.
    if (tok == "-h" || tok == "--help") return Parser::print(p.help(cmd), false, 0);
    if (cmd.root && (tok == "-V" || tok == "--version"))
      return Parser::print(fmt::format("tessarin {}\n", TESSARIN_VERSION), false, 0);
    if (tok.size() > 2 && tok.rfind("--", 0) == 0) {
      std::string name = tok.substr(2);
      std::optional<std::string> inline_value;
      // Splits at the first equals sign only: `--db-path=a=b` gives the value `a=b`. With
      // `--db-path=` the value is empty and the next argument is not used.
      if (auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const OptionDef* opt = nullptr;
      for (const auto& o : cmd.options)
        if (o.id_to_flag() == name) opt = &o;
      if (opt == nullptr) return p.error(cmd, fmt::format("unexpected argument '{}' found", tok));
      if (values.count(opt->id))
        return p.error(cmd, fmt::format("the argument '{}' cannot be used multiple times", opt->display()));
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // Moves past the value so that the loop does not read it as a subcommand. The token is
        // taken even when it starts with a dash.
        value = args[++i];
      } else {
        return p.error(cmd, fmt::format("a value is required for '{}' but none was supplied", opt->display()));
      }
      if (opt->kind == ValueKind::client) {
        if (!text::is_valid_utf8(value) || !client_from_text(value)) {
          std::string detail = "  [possible values: claude, claude-desktop, codex, gemini, kilo-code, all]\n";
          std::vector<std::string> cands(std::begin(kClientValues), std::end(kClientValues));
          if (auto tip = similar(value, cands)) detail += fmt::format("\n  tip: a similar value exists: '{}'\n", *tip);
          return p.error(cmd, fmt::format("invalid value '{}' for '{}'", text::decode_utf8_lossy(value), opt->display()),
                         detail);
        }
      } else if (opt->kind == ValueKind::count) {
        // Used only for the check. The value is stored as text like the others and parsed again
        // when the record is built.
        std::uint64_t n;
        if (auto why = parse_count(value, n))
          return p.error(cmd, fmt::format("invalid value '{}' for '{}': {}", value, opt->display(), *why));
      } else if (opt->kind == ValueKind::text && !text::is_valid_utf8(value)) {
        return p.error(cmd, fmt::format("invalid UTF-8 was detected in one or more arguments"));
      }
      values[opt->id] = value;
      continue;
    }
    // Refuses short options and a bare `--`. A single `-` passes on and is treated as a word.
    if (tok.size() > 1 && tok.front() == '-') return p.error(cmd, fmt::format("unexpected argument '{}' found", tok));
    // Commands without subcommands take no positional words, so `init claude` is refused, and so
    // is `init help`, as this test precedes the one for `help`.
    if (cmd.subs.empty()) return p.error(cmd, fmt::format("unexpected argument '{}' found", tok));
    if (tok == "help") {
      // "help a b" shows the help of that subcommand.
      const CommandDef* target = &cmd;
      // Each word descends one level, and the path grows with it so that an error shows the usage
      // of the level reached.
      for (std::size_t j = i + 1; j < args.size(); ++j) {
        const CommandDef* next = nullptr;
        for (const auto& s : target->subs)
          if (s.name == args[j]) next = &s;
        if (next == nullptr)
          return p.error(*target, fmt::format("unrecognized subcommand '{}'", args[j]));
        p.path.push_back(next);
        target = next;
      }
      if (target != &cmd) p.path.pop_back();
      return Parser::print(p.help(*target), false, 0);
    }
    const CommandDef* next = nullptr;
    for (const auto& s : cmd.subs)
      if (s.name == tok) next = &s;
    if (next == nullptr) {
      std::vector<std::string> names;
      for (const auto& s : cmd.subs) names.push_back(s.name);
      std::string detail;
      if (auto tip = similar(tok, names)) detail = fmt::format("\n  tip: a similar subcommand exists: '{}'\n", *tip);
      return p.error(cmd, fmt::format("unrecognized subcommand '{}'", text::decode_utf8_lossy(tok)), detail);
    }
    // Values belong to one command only, so none may carry over to the subcommand being entered.
    if (!values.empty()) values.clear();
    p.path.push_back(next);
  }

  const CommandDef& last = *p.path.back();
  // `analytics` alone, `trust` alone and `trust project-config` stop here with the help on stderr
  // and exit code 2. The lookups in names further down depend on this.
  if (last.subcommand_required) return Parser::print(p.help(last), true, 2);
  // Gathers all missing options for a single message: `trust project-config accept` without
  // options names both `--project <PROJECT>` and `--hash <HASH>`.
  std::string missing;
  for (const auto& o : last.options)
    if (o.required && !values.count(o.id)) missing += "  " + o.display() + "\n";
  if (!missing.empty()) return p.error(last, "the following required arguments were not provided:\n" + missing);
  for (const auto& o : last.options)
    if (o.default_value && !values.count(o.id)) values[o.id] = *o.default_value;

  // The records; the parser has already refused anything they could reject.
  ParseOutcome out;
  // The path without the root, so `trust project-config accept` gives three names.
  std::vector<std::string> names;
  for (std::size_t i = 1; i < p.path.size(); ++i) names.push_back(p.path[i]->name);
  // Keeps an option that was not given apart from one given with an empty value.
  auto opt_path = [&](const char* id) -> std::optional<std::filesystem::path> {
    auto it = values.find(id);
    if (it == values.end()) return std::nullopt;
    return std::filesystem::path(it->second);
  };
  if (names.empty()) return out;
  const std::string& top = names[0];
  if (top == "analytics") {
    const std::string& sub = names[1];
    if (sub == "status") out.cli.command = AnalyticsCmd{AnalyticsStatus{opt_path("db_path")}};
    if (sub == "summary") out.cli.command = AnalyticsCmd{AnalyticsSummary{opt_path("db_path")}};
    if (sub == "reset") out.cli.command = AnalyticsCmd{AnalyticsReset{opt_path("db_path")}};
    if (sub == "export") {
      std::optional<std::uint64_t> limit;
      if (auto it = values.find("limit"); it != values.end()) {
        std::uint64_t n = 0;
        // The result can be ignored because the same text already passed this check in the loop.
        parse_count(it->second, n);
        limit = n;
      }
      out.cli.command = AnalyticsCmd{AnalyticsExport{opt_path("db_path"), limit}};
    }
  } else if (top == "init") {
    // The entry is present, typed or from the default, and the loop accepts only known names, so
    // the lookup succeeds. Here `kilo` and `kilo-code` become the same value.
    out.cli.command = InitCmd{*client_from_text(values["client"])};
  } else if (top == "daemon") {
    out.cli.command = DaemonCmd{};
  } else if (top == "hook") {
    out.cli.command = HookCmd{names.size() > 1 ? hook_event_from_name(names[1]) : std::nullopt};
  } else if (top == "trust") {
    // names[1] can only be `project-config`, the sole subcommand of `trust`, so the action is the
    // third name.
    const std::string& sub = names[2];
    std::filesystem::path project = values["project"];
    if (sub == "status") out.cli.command = TrustCmd{TrustCommand{ProjectConfigStatus{project}}};
    if (sub == "accept") out.cli.command = TrustCmd{TrustCommand{ProjectConfigAccept{project, values["hash"]}}};
    if (sub == "revoke") out.cli.command = TrustCmd{TrustCommand{ProjectConfigRevoke{project}}};
  } else if (top == "update") {
    out.cli.command = UpdateCmd{};
  }
  return out;
}

}  // namespace tessarin::cli
