/*
 * Publishes the catalogue of readable URIs and turns a requested URI back into a typed target.
 * Parsing goes from URL parts to a decoded query map, then host and path choose the target, whose
 * fields are pulled from the map by small typed readers. Those readers share one error slot that
 * keeps the first failure, so the order in which fields are read decides which message the client
 * gets. The target's position in the variant then selects the tool name. No state is kept between
 * calls.
 */
#include "mcp/resources.h"

#include <fmt/format.h>

#include "common/hex.h"
#include "common/text.h"
#include "mcp/url_parse.h"
#include "record/lenient.h"

namespace tessarin::mcp {

namespace {

// The key is a parameter because fixed resources carry their address under "uri" and templates
// under "uriTemplate"; the remaining fields are the same for both.
ojson entry(const char* key, const char* uri, const char* name, const char* title, const char* description) {
  ojson e = ojson::object();
  e[key] = uri;
  e["name"] = name;
  e["title"] = title;
  e["description"] = description;
  e["mimeType"] = "text/markdown";
  return e;
}

// Malformed escapes are kept literally rather than rejected: "100%" stays "100%", while "%41"
// becomes 4 * 16 + 1 = 65, the letter "A".
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      // Only a literal plus becomes a blank; an escaped "%2B" takes the branch below and stays a
      // plus.
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && common::hex_digit_value(s[i + 1]) >= 0 &&
               common::hex_digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(common::hex_digit_value(s[i + 1]) * 16 + common::hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // UTF-8 is checked only once all bytes are assembled, since one character can span several
  // escapes, as in "%C3%A9".
  return text::decode_utf8_lossy(out);
}

using Query = std::map<std::string, std::string>;

// Absent, empty and whitespace-only values all come back as nullopt, so a client may leave a
// template's optional placeholder blank. Other values are returned trimmed.
std::optional<std::string> query_param(const Query& q, const char* name) {
  auto it = q.find(name);
  if (it == q.end()) return std::nullopt;
  auto t = text::trim(it->second);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

struct FieldError {
  std::string message;
};

// Returns an empty string on failure, so the result is meaningful only if err is still unset
// afterwards. An earlier error is never overwritten.
std::string required(const Query& q, const char* name, std::optional<FieldError>& err) {
  auto v = query_param(q, name);
  if (!v && !err) err = FieldError{fmt::format("resource URI missing required query parameter '{}'", name)};
  return v.value_or("");
}

// Does nothing once an error is recorded, and treats a missing value as unset rather than as an
// error. The caller passes the largest value of T as max, which is what keeps the final cast from
// narrowing.
template <typename T>
std::optional<T> number(const Query& q, const char* name, std::uint64_t max, std::optional<FieldError>& err) {
  if (err) return std::nullopt;
  auto v = query_param(q, name);
  if (!v) return std::nullopt;
  auto r = record::lenient::parse_unsigned_text(*v, max);
  if (!r) {
    err = FieldError{fmt::format("invalid value for '{}': {}", name, r.error().message)};
    return std::nullopt;
  }
  return static_cast<T>(*r);
}

// Accepts exactly "true" or "false" in lower case; "1" or "True" sets the error.
std::optional<bool> boolean(const Query& q, const char* name, std::optional<FieldError>& err) {
  if (err) return std::nullopt;
  auto v = query_param(q, name);
  if (!v) return std::nullopt;
  if (*v == "true") return true;
  if (*v == "false") return false;
  err = FieldError{fmt::format("invalid value for '{}': provided string was not `true` or `false`", name)};
  return std::nullopt;
}

std::optional<std::string> optional_text(const Query& q, const char* name, const std::optional<FieldError>& err) {
  if (err) return std::nullopt;
  return query_param(q, name);
}

// Largest 32-bit unsigned value, the bound for the fields stored as std::uint32_t.
constexpr std::uint64_t kU32 = 4294967295ULL;

}  // namespace

ojson list_static_resources() {
  ojson list = ojson::array();
  // These URIs also appear in the fixed_resources() table and as host and path comparisons in
  // parse_resource_target; a change here has to be made in all three.
  list.push_back(entry("uri", "tessarin://repo/health", "repo-health", "Repository health",
                       "Live health report for the current project runtime."));
  list.push_back(entry("uri", "tessarin://repo/outline", "repo-outline", "Repository outline",
                       "Compact file-level outline for the current project."));
  list.push_back(entry("uri", "tessarin://repo/map", "repo-map", "Repository map",
                       "Compact directory and symbol map for the current project."));
  list.push_back(entry("uri", "tessarin://repo/changes/uncommitted", "repo-changes-uncommitted", "Uncommitted changes",
                       "Changed files in the current worktree."));
  ojson r = ojson::object();
  r["resources"] = std::move(list);
  return r;
}

ojson list_resource_templates() {
  ojson list = ojson::array();
  // The parameter names in the templates must match the names that parse_resource_target looks up,
  // because an unrecognised parameter is ignored without an error.
  list.push_back(entry("uriTemplate", "tessarin://file/context?path={path}&max_tokens={max_tokens}", "file-context",
                       "File context", "File outline plus key external references."));
  list.push_back(entry("uriTemplate",
                       "tessarin://file/content?path={path}&start_line={start_line}&end_line={end_line}&around_line={"
                       "around_line}&around_match={around_match}&match_occurrence={match_occurrence}&context_lines={"
                       "context_lines}&show_line_numbers={show_line_numbers}&header={header}",
                       "file-content", "File content",
                       "Cached file content with optional line range or contextual excerpt."));
  list.push_back(entry("uriTemplate", "tessarin://symbol/detail?path={path}&name={name}&kind={kind}", "symbol-detail",
                       "Symbol detail", "Definition body for a symbol in a file."));
  list.push_back(entry("uriTemplate", "tessarin://symbol/context?name={name}&file={file}", "symbol-context",
                       "Symbol context", "Grouped references for a symbol with enclosing annotations."));
  ojson r = ojson::object();
  r["resourceTemplates"] = std::move(list);
  return r;
}

// Pairs are split before they are decoded, so an escaped "%26" or "%3D" stays inside its value. As
// an example, "a=1&&b&a=2=3" yields a as "2=3" and b as an empty string: the empty pair is skipped
// and only the first "=" separates.
std::map<std::string, std::string> decode_query(std::string_view query) {
  Query out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // After the last pair the view is reset to empty, which ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    out[std::move(key)] = std::move(value);
  }
  return out;
}

std::variant<ResourceTarget, std::string> parse_resource_target(std::string_view uri) {
  auto parsed = parse_absolute_url(uri);
  if (auto* e = std::get_if<std::string>(&parsed)) return fmt::format("invalid resource URI: {}", *e);
  auto& u = std::get<ParsedUrl>(parsed);
  if (u.scheme != "tessarin") return fmt::format("unsupported resource scheme '{}'", u.scheme);
  Query q = u.query ? decode_query(*u.query) : Query{};
  const std::string host = u.host.value_or("");
  const std::string& path = u.path;
  std::optional<FieldError> err;
  // Checked once after all fields are read, so a partly filled target never leaves the function
  // when a reader has failed.
  auto done = [&err](ResourceTarget t) -> std::variant<ResourceTarget, std::string> {
    if (err) return err->message;
    return t;
  };
  if (u.host) {
    // The four repo targets take no parameters; a query on them is decoded but has no effect.
    if (host == "repo" && path == "/health") return ResourceTarget(resource::RepoHealth{});
    if (host == "repo" && path == "/outline") return ResourceTarget(resource::RepoOutline{});
    if (host == "repo" && path == "/map") return ResourceTarget(resource::RepoMap{});
    if (host == "repo" && path == "/changes/uncommitted") return ResourceTarget(resource::RepoChangesUncommitted{});
    if (host == "file" && path == "/context") {
      resource::FileContext t;
      // Reading the path first gives its absence priority: with no path and "start_line=x", the
      // client is told about the path and start_line is never parsed.
      t.path = required(q, "path", err);
      t.max_tokens = number<std::uint64_t>(q, "max_tokens", UINT64_MAX, err);
      return done(t);
    }
    if (host == "file" && path == "/content") {
      resource::FileContent t;
      t.path = required(q, "path", err);
      t.start_line = number<std::uint32_t>(q, "start_line", kU32, err);
      t.end_line = number<std::uint32_t>(q, "end_line", kU32, err);
      t.around_line = number<std::uint32_t>(q, "around_line", kU32, err);
      t.around_match = optional_text(q, "around_match", err);
      t.match_occurrence = number<std::uint32_t>(q, "match_occurrence", kU32, err);
      t.context_lines = number<std::uint32_t>(q, "context_lines", kU32, err);
      t.show_line_numbers = boolean(q, "show_line_numbers", err);
      t.header = boolean(q, "header", err);
      return done(t);
    }
    if (host == "symbol" && path == "/detail") {
      resource::SymbolDetail t;
      t.path = required(q, "path", err);
      t.name = required(q, "name", err);
      t.kind = optional_text(q, "kind", err);
      return done(t);
    }
    if (host == "symbol" && path == "/context") {
      resource::SymbolContext t;
      t.name = required(q, "name", err);
      t.file = optional_text(q, "file", err);
      return done(t);
    }
  }
  return fmt::format("unsupported Tessarin resource target '{}{}'", u.host ? host : std::string("<none>"), path);
}

std::string_view resource_tool_name(const ResourceTarget& t) {
  // The case numbers are positions in the ResourceTarget variant, so reordering or inserting an
  // alternative requires renumbering here. Outline and map, 1 and 2, share one tool and differ
  // only in the input record built for it. The default covers the last alternative, SymbolContext,
  // and would also catch a newly appended one.
  switch (t.index()) {
    case 0: return "health";
    case 1:
    case 2: return "get_repo_map";
    case 3: return "what_changed";
    case 4: return "get_file_context";
    case 5: return "get_file_content";
    case 6: return "get_symbol";
    default: return "get_symbol_context";
  }
}

}  // namespace tessarin::mcp
