// CI workflow pass: symbols that carry a workflow's triggers, jobs and steps,
// placed on the ranges of the generic YAML key symbols.
#include <unordered_map>

#include "common/text.h"
#include "parsing/config_extractors/yaml.h"

namespace tessarin::parsing::config_extractors {
namespace {

// Turns a parsed workflow tree into labels such as ci.workflow.name=Build, each set on a byte
// range of the source. Names and values come from the tree, ranges from the symbols already in the
// context, so the generic YAML keys must be pushed before CiPass is built. run() emits nothing
// unless the root has a `jobs` mapping and an `on` key; it then covers name, triggers, permissions
// and env before going through the jobs. A label whose key path has no symbol in the context is
// dropped.
constexpr std::size_t kMaxItems = 20;
constexpr std::size_t kMaxDisplayChars = 160;
constexpr std::string_view kPrefix = "ci.workflow";

// Decodes one code point of valid UTF-8 at `i` and advances `i`.
char32_t decode_at(std::string_view s, std::size_t& i) {
  // The lead byte gives the length and its low bits start the code point; each further byte adds
  // six bits. For E2 82 AC, n is 3 and cp goes 0x02, 0x82, 0x20AC.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  // `i` moves by the full length even if the sequence is cut short, so it can pass the end; the
  // caller clamps it before slicing.
  i += n;
  return cp;
}

// Puts a scalar on one line: runs of Unicode whitespace become one space, both ends are trimmed,
// and text past kMaxDisplayChars is cut and marked with "...". The limit counts code points, not
// bytes, so no character is split. A non-scalar or blank value gives nullopt, which callers take
// as "emit no symbol".
std::optional<std::string> ci_display_value(const YamlValue& value) {
  std::optional<std::string> scalar = yaml_scalar_text(value);
  if (!scalar) return std::nullopt;
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  bool truncated = false;
  std::string_view s = *scalar;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t begin = i;
    char32_t cp = decode_at(s, i);
    if (text::is_unicode_whitespace(cp)) {
      // The space is only noted here and written once another visible character follows, so
      // trailing whitespace leaves nothing behind. While `out` is empty it isn't noted, which
      // drops leading whitespace.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      // Reached only when more visible text follows, so a value of exactly 160 characters with
      // trailing blanks isn't marked as cut. With 159 kept, the space becomes the 160th and the
      // check below stops before the next character.
      if (chars == kMaxDisplayChars) {
        truncated = true;
        break;
      }
      out += ' ';
      ++chars;
      pending_space = false;
    }
    if (chars == kMaxDisplayChars) {
      truncated = true;
      break;
    }
    out.append(s.substr(begin, std::min(i, s.size()) - begin));
    ++chars;
  }
  if (out.empty()) return std::nullopt;
  if (truncated) out += "...";
  return out;
}

// The first entry whose key text matches wins. The pointer refers into the tree, so it is valid
// only as long as the tree is.
const YamlValue* first_value(const YamlValue& mapping, std::string_view key) {
  if (!mapping.is_mapping()) return nullptr;
  for (const auto& [k, v] : mapping.entries) {
    std::optional<std::string> text = yaml_scalar_text(k);
    if (text && *text == key) return &v;
  }
  return nullptr;
}

// Entries with a non-scalar key are left out here, so they don't use up the callers' kMaxItems
// allowance.
std::vector<std::pair<std::string, const YamlValue*>> ci_text_entries(const YamlValue& mapping) {
  std::vector<std::pair<std::string, const YamlValue*>> out;
  for (const auto& [k, v] : mapping.entries) {
    if (auto text = yaml_scalar_text(k)) out.emplace_back(std::move(*text), &v);
  }
  return out;
}

class CiPass {
 public:
  explicit CiPass(ExtractionContext& ctx) : ctx_(ctx) {
    // The ranges are copied before run() pushes its first symbol, so lookups don't depend on the
    // growing symbol list. If a name occurs twice, the later symbol's range replaces the earlier
    // one.
    for (const SymbolRecord& s : *ctx.symbols) generic_[s.name] = {s.byte_start, s.byte_end};
  }

  void run(const YamlValue& root) {
    if (!root.is_mapping()) return;
    const YamlValue* jobs = first_value(root, "jobs");
    const YamlValue* on = first_value(root, "on");
    if (!jobs || !jobs->is_mapping() || !on) return;
    const std::string prefix(kPrefix);

    if (const YamlValue* name = first_value(root, "name")) {
      if (auto v = ci_display_value(*name)) add_ci_symbol("name", prefix + ".name=" + *v);
    }

    if (on->is_sequence()) {
      // `i` is the position in the sequence, not a count of emitted symbols; an item without
      // display text is skipped but the next still gets its own path.
      for (std::size_t i = 0; i < kMaxItems && i < on->items.size(); ++i) {
        if (auto v = ci_display_value(on->items[i])) {
          add_ci_symbol(element_key_path("on", i), prefix + ".trigger." + escape_key_segment(*v));
        }
      }
    } else if (on->is_mapping()) {
      auto entries = ci_text_entries(*on);
      for (std::size_t i = 0; i < kMaxItems && i < entries.size(); ++i) {
        // In the mapping form only the event names become triggers; the settings below each event
        // are not read here.
        add_ci_symbol(child_key_path("on", entries[i].first), prefix + ".trigger." + escape_key_segment(entries[i].first));
      }
    } else if (auto v = ci_display_value(*on)) {
      add_ci_symbol("on", prefix + ".trigger." + escape_key_segment(*v));
    }

    add_ci_entry_symbols(root, "permissions", prefix + ".permission");
    add_ci_entry_symbols(root, "env", prefix + ".env");

    auto job_entries = ci_text_entries(*jobs);
    for (std::size_t j = 0; j < kMaxItems && j < job_entries.size(); ++j) {
      const auto& [job_key, job] = job_entries[j];
      // A job that isn't a mapping gets no symbol, yet it still counts toward the kMaxItems jobs
      // looked at.
      if (!job->is_mapping()) continue;
      std::string path = child_key_path("jobs", job_key);
      std::string label = prefix + ".job." + escape_key_segment(job_key);
      add_ci_symbol(path, label);
      add_job_field_symbols(*job, path, label, "needs");
      add_job_field_symbols(*job, path, label, "runs-on");
      add_strategy_symbols(*job, path, label);
      add_step_symbols(*job, path, label);
    }
  }

 private:
  struct Range {
    std::uint32_t start, end;
  };

  const Range* generic(const std::string& path) const {
    auto it = generic_.find(path);
    return it == generic_.end() ? nullptr : &it->second;
  }

  void add_ci_symbol(const std::string& path, std::string label) {
    if (const Range* r = generic(path)) push_key_symbol(ctx_, std::move(label), 0, r->start, r->end);
  }

  // Narrows a label to the line in the container's range that starts with `field:`, and falls back
  // to the whole container when there is none. A flow mapping such as `- {name: x}` takes the
  // fallback, because its text starts with a brace. If the container itself has no symbol, nothing
  // is emitted.
  void add_ci_line_symbol(const std::string& container, std::string_view field, std::string label) {
    const Range* r = generic(container);
    if (!r) return;
    std::string_view text = ctx_.text;
    std::string pattern = std::string(field) + ":";
    std::size_t limit = std::min<std::size_t>(text.size(), r->end);
    std::size_t line = r->start;
    while (line < limit) {
      std::size_t nl = text.find('\n', line);
      // The line runs to its own newline, even if the container's range stops earlier; `limit`
      // only decides where a line may start.
      std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
      std::size_t j = line;
      while (j < line_end && (text[j] == ' ' || text[j] == '\t')) ++j;
      // One list dash is stepped over, so a step's first field is found as well. In `  - name:
      // Build`, j goes from 0 to 2, then to 4, and the range starts at `name`.
      if (j < line_end && text[j] == '-') {
        ++j;
        while (j < line_end && (text[j] == ' ' || text[j] == '\t')) ++j;
      }
      if (text.substr(j, line_end - j).starts_with(pattern)) {
        // Drops the carriage return of a CRLF line from the range.
        std::size_t end = line_end;
        while (end > j && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
        push_key_symbol(ctx_, std::move(label), 0, static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(end));
        return;
      }
      if (nl == std::string_view::npos) break;
      line = nl + 1;
    }
    push_key_symbol(ctx_, std::move(label), 0, r->start, r->end);
  }

  // Only the mapping form yields symbols, and entries whose value has no display text are skipped.
  // The path is built from the raw key, while the label uses the escaped one.
  void add_ci_entry_symbols(const YamlValue& root, std::string_view key, const std::string& label_prefix) {
    const YamlValue* map = first_value(root, key);
    if (!map || !map->is_mapping()) return;
    auto entries = ci_text_entries(*map);
    for (std::size_t i = 0; i < kMaxItems && i < entries.size(); ++i) {
      if (auto v = ci_display_value(*entries[i].second)) {
        std::string esc = escape_key_segment(entries[i].first);
        add_ci_symbol(child_key_path(key, entries[i].first), label_prefix + "." + esc + "=" + *v);
      }
    }
  }

  void add_job_field_symbols(const YamlValue& job, const std::string& path, const std::string& label,
                             std::string_view field) {
    const YamlValue* value = first_value(job, field);
    if (!value) return;
    std::string field_path = child_key_path(path, field);
    // List items have symbols of their own to sit on, while a single value is placed by searching
    // the job's lines. `needs: [lint, test]` gives labels ending in .needs[0]=lint and
    // .needs[1]=test.
    if (value->is_sequence()) {
      for (std::size_t i = 0; i < kMaxItems && i < value->items.size(); ++i) {
        if (auto v = ci_display_value(value->items[i])) {
          add_ci_symbol(element_key_path(field_path, i),
                        label + "." + std::string(field) + "[" + std::to_string(i) + "]=" + *v);
        }
      }
    } else if (auto v = ci_display_value(*value)) {
      add_ci_line_symbol(path, field, label + "." + std::string(field) + "=" + *v);
    }
  }

  void add_strategy_symbols(const YamlValue& job, const std::string& path, const std::string& label) {
    const YamlValue* strategy = first_value(job, "strategy");
    if (!strategy || !strategy->is_mapping()) return;
    std::string strategy_path = child_key_path(path, "strategy");
    if (const YamlValue* ff = first_value(*strategy, "fail-fast")) {
      // The search is confined to the strategy's range, not the whole job's.
      if (auto v = ci_display_value(*ff)) add_ci_line_symbol(strategy_path, "fail-fast", label + ".strategy.fail-fast=" + *v);
    }
    const YamlValue* matrix = first_value(*strategy, "matrix");
    if (!matrix || !matrix->is_mapping()) return;
    const YamlValue* include = first_value(*matrix, "include");
    if (!include || !include->is_sequence()) return;
    for (std::size_t i = 0; i < kMaxItems && i < include->items.size(); ++i) {
      const YamlValue& item = include->items[i];
      if (!item.is_mapping()) continue;
      std::string container = element_key_path(child_key_path(child_key_path(strategy_path, "matrix"), "include"), i);
      // Symbols follow the order of this list, not the order of the fields in the file; other
      // matrix fields are passed over.
      for (std::string_view field : {"os", "rust", "target", "artifact"}) {
        const YamlValue* fv = first_value(item, field);
        if (!fv) continue;
        if (auto v = ci_display_value(*fv)) {
          add_ci_line_symbol(container, field,
                             label + ".strategy.matrix.include[" + std::to_string(i) + "]." +
                                 escape_key_segment(field) + "=" + *v);
        }
      }
    }
  }

  void add_step_symbols(const YamlValue& job, const std::string& path, const std::string& label) {
    const YamlValue* steps = first_value(job, "steps");
    if (!steps || !steps->is_sequence()) return;
    for (std::size_t i = 0; i < kMaxItems && i < steps->items.size(); ++i) {
      const YamlValue& step = steps->items[i];
      if (!step.is_mapping()) continue;
      // The index is the step's place in the file's list, counting skipped entries, so path and
      // label agree on the number.
      std::string container = element_key_path(child_key_path(path, "steps"), i);
      for (std::string_view field : {"name", "uses", "run", "working-directory"}) {
        const YamlValue* fv = first_value(step, field);
        if (!fv) continue;
        if (auto v = ci_display_value(*fv)) {
          add_ci_line_symbol(container, field,
                             label + ".step[" + std::to_string(i) + "]." + escape_key_segment(field) + "=" + *v);
        }
      }
    }
  }

  ExtractionContext& ctx_;
  std::unordered_map<std::string, Range> generic_;
};

}  // namespace

void extract_ci_workflow_symbols(const YamlValue& root, ExtractionContext& ctx) { CiPass(ctx).run(root); }

}  // namespace tessarin::parsing::config_extractors
