#include "parsing/parse.h"

#include <ctime>
#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tree_sitter/api.h>

#include "common/text.h"
#include "parsing/languages/languages.h"
#include "parsing/lossy_text.h"
#include "parsing/parse_arena.h"
#include "parsing/parse_cpu.h"
#include "parsing/parse_memory.h"
#include "parsing/reparse_scope.h"
#include "parsing/rust_macro_items.h"
#include "parsing/rust_written_paths.h"
#include "parsing/xref/xref.h"

namespace tessarin::parsing {
namespace {

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

constexpr std::size_t kSnippetBytes = 40;

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::chrono::nanoseconds monotonic_time() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The progress callback's state: CPU time is the measure, so a parse on a
// loaded machine is not stopped for the time it spent waiting. Reading the
// thread's CPU clock is a system call, and tree-sitter asks every hundred
// operations; a thread cannot have used more CPU time than the wall time
// since the start, so before `wall_safe` (the budget less an eighth, for
// the two clocks' drift) the cheap wall clock answers.
struct ParseDeadline {
  std::chrono::nanoseconds end;
  std::chrono::nanoseconds wall_safe;
  bool stopped = false;

  ParseDeadline(std::chrono::nanoseconds budget, std::uint64_t cpu_now_ns)
      : end((cpu_now_ns != 0 ? std::chrono::nanoseconds(cpu_now_ns) : thread_cpu_time()) + budget),
        wall_safe(monotonic_time() + budget - budget / 8) {}

  static bool check(TSParseState* state) {
    auto* self = static_cast<ParseDeadline*>(state->payload);
    if (self->stopped) return true;
    parse_memory_turn();
    if (monotonic_time() < self->wall_safe) return false;
    if (thread_cpu_time() > self->end) self->stopped = true;
    return self->stopped;
  }
};

// One parser per thread, kept across files: a new parser per file costs its
// stack, lexer and subtree pool allocations.
struct ThreadParser {
  TSParser* parser = ts_parser_new();
  const TSLanguage* language = nullptr;
  ~ThreadParser() { ts_parser_delete(parser); }
};

const char* read_whole(void* payload, std::uint32_t byte_index, TSPoint, std::uint32_t* bytes_read) {
  auto* text = static_cast<std::string_view*>(payload);
  if (byte_index >= text->size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<std::uint32_t>(text->size() - byte_index);
  return text->data() + byte_index;
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return true;
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// The deepest error or missing node; ties go to the shorter, then the
// earlier, then the missing one, then the first in pre-order.
TSNode choose_error_node(TSNode root) {
  struct Entry {
    TSNode node;
    std::uint32_t depth;
  };
  std::vector<Entry> stack{{root, 0}};
  std::vector<TSNode> children;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  TSNode best{};
  std::uint32_t best_depth = 0;
  bool have_best = false;
  while (!stack.empty()) {
    Entry e = stack.back();
    stack.pop_back();
    bool missing = ts_node_is_missing(e.node);
    if (missing || ts_node_is_error(e.node)) {
      std::uint32_t start = ts_node_start_byte(e.node);
      std::uint32_t end = ts_node_end_byte(e.node);
      std::uint32_t len = end > start ? end - start : 0;
      bool replace = false;
      if (!have_best) {
        replace = true;
      } else {
        std::uint32_t bstart = ts_node_start_byte(best);
        std::uint32_t bend = ts_node_end_byte(best);
        std::uint32_t blen = bend > bstart ? bend - bstart : 0;
        if (e.depth != best_depth) {
          replace = e.depth > best_depth;
        } else if (len != blen) {
          replace = len < blen;
        } else if (start != bstart) {
          replace = start < bstart;
        } else {
          replace = missing && !ts_node_is_missing(best);
        }
      }
      if (replace) {
        best = e.node;
        best_depth = e.depth;
        have_best = true;
      }
    }
    // Subtrees without errors hold no candidates.
    children.clear();
    ts_tree_cursor_reset(&cursor, e.node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do {
        TSNode child = ts_tree_cursor_current_node(&cursor);
        if (ts_node_has_error(child)) children.push_back(child);
      } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      stack.push_back({*it, e.depth + 1});
    }
  }
  ts_tree_cursor_delete(&cursor);
  return best;
}

// Error and missing nodes, walking only the subtrees that hold some.
std::uint32_t count_error_nodes(TSNode root) {
  std::uint32_t count = 0;
  std::vector<TSNode> stack{root};
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  while (!stack.empty()) {
    TSNode node = stack.back();
    stack.pop_back();
    if (ts_node_is_missing(node) || ts_node_is_error(node)) ++count;
    ts_tree_cursor_reset(&cursor, node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do {
        TSNode child = ts_tree_cursor_current_node(&cursor);
        if (ts_node_has_error(child)) stack.push_back(child);
      } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
  }
  ts_tree_cursor_delete(&cursor);
  return count;
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "::" or one of C++'s own keywords as a whole word, outside comments and
// string or character literals.
bool has_cpp_only_token(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      i = text.find('\n', i);
      if (i == std::string_view::npos) return false;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string_view::npos) return false;
      i += 2;
    } else if (c == '"' || c == '\'') {
      for (++i; i < n && text[i] != c && text[i] != '\n'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == ':' && i + 1 < n && text[i + 1] == ':') {
      return true;
    } else if (is_word_byte(c)) {
      const std::size_t start = i;
      while (i < n && is_word_byte(text[i])) ++i;
      const std::string_view word = text.substr(start, i - start);
      if (word == "class" || word == "namespace" || word == "template") return true;
    } else {
      ++i;
    }
  }
  return false;
}

ParseDiagnostic describe_error(TSNode node, std::string_view text) {
  bool missing = ts_node_is_missing(node);
  std::string reason = missing ? fmt::format("missing {}", ts_node_type(node)) : "error";
  std::size_t n = text.size();
  std::uint32_t start_byte = ts_node_start_byte(node);
  std::uint32_t end_byte = ts_node_end_byte(node);
  std::size_t s = std::min<std::size_t>(start_byte, n);
  std::size_t e = std::min<std::size_t>(end_byte, n);
  std::size_t end = e > start_byte ? std::min(s + kSnippetBytes, e) : std::min(s + kSnippetBytes, n);
  while (end > s && !is_char_boundary(text, end)) --end;
  std::string snippet;
  for (char c : text.substr(s, end - s)) {
    if (c == '\n') {
      snippet += "\\n";
    } else {
      snippet += c;
    }
  }
  ParseDiagnostic d;
  d.source = "tree-sitter";
  d.message = fmt::format("syntax {} near `{}`", reason, snippet);
  TSPoint point = ts_node_start_point(node);
  d.line = point.row + 1;
  d.column = point.column + 1;
  d.span = ByteRange{start_byte, end_byte};
  d.fallback_used = false;
  return d;
}

// Carries every offset of `parsed` from the decoded text to the raw bytes.
void map_offsets_to_raw(ParsedFile& parsed, const LossyText& lossy) {
  auto map = [&](std::uint32_t& pos) { pos = lossy.to_raw(pos); };
  auto map_range = [&](auto& r) {
    if (r) {
      map(r->first);
      map(r->second);
    }
  };
  for (auto& s : parsed.symbols) {
    map(s.byte_start);
    map(s.byte_end);
    map_range(s.doc_range);
    map_range(s.item_range);
  }
  for (auto& r : parsed.references) {
    map(r.byte_start);
    map(r.byte_end);
  }
  if (parsed.diagnostic && parsed.diagnostic->span) {
    auto& d = *parsed.diagnostic;
    std::uint32_t start = d.span->first;
    if (d.column && start <= lossy.decoded().size()) {
      // Columns count raw bytes from the start of the line.
      auto line_start = lossy.decoded().rfind('\n', start == 0 ? std::string::npos : start - 1);
      std::uint32_t decoded_line =
          (start == 0 || line_start == std::string::npos) ? 0 : static_cast<std::uint32_t>(line_start + 1);
      d.column = lossy.to_raw(start) - lossy.to_raw(decoded_line) + 1;
    }
    map_range(d.span);
  }
}

}  // namespace

std::string parse_stopped_message(std::chrono::nanoseconds budget) {
  std::string amount = budget.count() % 1'000'000'000 == 0
                           ? fmt::format("{} s", budget.count() / 1'000'000'000)
                           : fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(budget).count());
  return fmt::format("parse stopped: exceeded the {} parse budget", amount);
}

TSTree* parse_with_budget(TSParser* parser, std::string_view text, std::chrono::nanoseconds budget, bool& stopped,
                          const TSTree* old_tree, std::uint64_t cpu_now_ns) {
  ParseMemoryShare share;
  ParseDeadline deadline(budget, cpu_now_ns);
  std::string_view input_text = text.substr(0, std::min<std::size_t>(text.size(), UINT32_MAX));
  TSInput input{&input_text, read_whole, TSInputEncodingUTF8, nullptr};
  TSTree* tree = ts_parser_parse_with_options(parser, old_tree, input, TSParseOptions{&deadline, ParseDeadline::check});
  stopped = deadline.stopped;
  return tree;
}

namespace {

ThreadParser& thread_parser() {
  thread_local ThreadParser cached;
  return cached;
}

// The thread's kept parser with `grammar` set, or null when the grammar's
// version is not one the runtime reads.
TSParser* thread_parser_for(const TSLanguage* grammar) {
  ThreadParser& cached = thread_parser();
  if (cached.language != grammar) {
    cached.language = nullptr;
    if (!ts_parser_set_language(cached.parser, grammar)) return nullptr;
    cached.language = grammar;
  }
  return cached.parser;
}

// A tree made in an open arena goes with it, unless some of its blocks
// spilled to the heap.
struct ArenaTreeDeleter {
  const FileParseArena* arena = nullptr;
  void operator()(TSTree* t) const {
    if (arena != nullptr && arena->open() && !arena->spilled()) return;
    ts_tree_delete(t);
  }
};

// One tree-sitter parse, nothing extracted yet: a header read both ways
// extracts from the tree it keeps only. Lives inside the arena it names.
struct ParsedTree {
  std::unique_ptr<TSTree, ArenaTreeDeleter> tree;
  bool has_errors = false;
  std::uint64_t parsed_at_cpu_ns = 0;  // thread_cpu_ns as the parse ended
  TSNode root() const { return ts_tree_root_node(tree.get()); }
};

// A parse in `arena`: a parser of its own, made and deleted there, since the
// thread's kept parser would hold arena blocks in its pools past the file.
TSTree* parse_in_arena(const FileParseArena& arena, const TSLanguage* grammar, std::string_view text,
                       std::chrono::nanoseconds budget, bool& language_set, bool& stopped,
                       std::uint64_t& parsed_at_cpu_ns) {
  FileParseArena::Allocating allocating(arena);
  TSParser* parser = ts_parser_new();
  TSTree* tree = nullptr;
  language_set = ts_parser_set_language(parser, grammar);
  if (language_set) {
    ParseCpuScope cpu(ParseStep::Parse);
    cpu.end_into(parsed_at_cpu_ns);
    tree = parse_reusing(parser, text, budget, stopped, cpu.started_ns());
  }
  ts_parser_delete(parser);
  return tree;
}

std::string language_version_error(const TSLanguage* grammar) {
  return fmt::format("failed to set language: incompatible language version {}, expected {} to {}",
                     ts_language_abi_version(grammar), TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION,
                     TREE_SITTER_LANGUAGE_VERSION);
}

Result<ParsedTree> parse_tree(std::string_view text, LanguageId language, std::chrono::nanoseconds budget,
                              const FileParseArena* arena) {
  if (is_config_language(language)) {
    throw std::logic_error("config types are handled before parse_source");
  }
  const TSLanguage* grammar = grammar_for_language(language);
  if (grammar == nullptr) {
    throw std::logic_error("no grammar for language code " +
                           std::to_string(static_cast<unsigned>(language)));
  }
  ParsedTree out;
  out.tree.get_deleter().arena = arena;
  bool stopped = false;
  if (arena != nullptr && arena->open()) {
    bool language_set = false;
    out.tree.reset(parse_in_arena(*arena, grammar, text, budget, language_set, stopped, out.parsed_at_cpu_ns));
    if (!language_set) return Error(language_version_error(grammar));
    if (!out.tree) return Error(stopped ? parse_stopped_message(budget) : "tree-sitter parse returned None");
    out.has_errors = ts_node_has_error(out.root());
    return out;
  }
  TSParser* parser = thread_parser_for(grammar);
  if (parser == nullptr) return Error(language_version_error(grammar));
  // A stopped parse leaves state for resuming it; every parse starts afresh.
  ts_parser_reset(parser);
  {
    ParseCpuScope cpu(ParseStep::Parse);
    cpu.end_into(out.parsed_at_cpu_ns);
    out.tree.reset(parse_reusing(parser, text, budget, stopped, cpu.started_ns()));
  }
  ts_parser_reset(parser);
  if (!out.tree) return Error(stopped ? parse_stopped_message(budget) : "tree-sitter parse returned None");
  out.has_errors = ts_node_has_error(out.root());
  return out;
}

// `from_cpu_ns` is where the extraction's CPU time starts: the parse's end
// when it follows that parse on this thread, else 0 for a fresh reading.
ParsedFile extract_parsed(const ParsedTree& parsed, std::string_view text, LanguageId language,
                          std::chrono::nanoseconds budget, std::uint64_t from_cpu_ns = 0) {
  TSNode root = parsed.root();
  ParsedFile out;
  out.has_syntax_errors = parsed.has_errors;
  ReferenceExtraction refs;
  {
    ParseCpuScope cpu(ParseStep::Symbols, from_cpu_ns != 0 ? from_cpu_ns : thread_cpu_ns());
    out.symbols = extract_symbols_and_references(root, text, language, refs);
  }
  out.references = std::move(refs.references);
  out.import_aliases = std::move(refs.import_aliases);
  if (language == LanguageId::Rust) {
    // Macro bodies parse on the heap, on the thread's own parser: their
    // trees go before the file's, and the parser outlives any arena.
    if (TSParser* parser = thread_parser_for(ts_tree_language(parsed.tree.get()))) {
      add_rust_macro_items(parser, root, text, out, budget);
    }
    ParseCpuScope cpu(ParseStep::References);
    add_rust_written_paths(root, text, out.references);
  }
  if (out.has_syntax_errors) {
    TSNode bad = choose_error_node(root);
    if (!ts_node_is_null(bad)) out.diagnostic = describe_error(bad, text);
  }
  return out;
}

Result<ParsedFile> parse_and_extract(std::string_view text, LanguageId language, std::chrono::nanoseconds budget,
                                     const FileParseArena* arena) {
  auto parsed = parse_tree(text, language, budget, arena);
  if (!parsed.ok()) return parsed.error();
  return extract_parsed(*parsed, text, language, budget, parsed->parsed_at_cpu_ns);
}

// The error and missing nodes a header's choice weighs: at least one for a
// tree with errors.
std::uint32_t weighed_errors(const ParsedTree& parsed) {
  return parsed.has_errors ? std::max<std::uint32_t>(count_error_nodes(parsed.root()), 1) : 0;
}

// A ".h" header given as C, as parse_file_bytes reads it. Code with a
// C++-only token is parsed as C++ first: a clean C++ tree wins whatever
// the C parse gives, so the C parse runs only when the C++ one has errors.
// Other code is parsed as C first, and a clean C tree is kept.
Result<ParsedFile> parse_header(std::string_view text, LanguageId& language, std::chrono::nanoseconds budget,
                                const FileParseArena* arena) {
  const bool tokens = has_cpp_only_token(text);
  std::optional<Result<ParsedTree>> as_cpp;
  if (tokens) {
    as_cpp.emplace(parse_tree(text, LanguageId::Cpp, budget, arena));
    if (as_cpp->ok() && !(*as_cpp)->has_errors) {
      language = LanguageId::Cpp;
      return extract_parsed(**as_cpp, text, LanguageId::Cpp, budget);
    }
  }
  auto as_c = parse_tree(text, LanguageId::C, budget, arena);
  if (!as_c.ok()) return as_c.error();
  if (!as_c->has_errors && !tokens) return extract_parsed(*as_c, text, LanguageId::C, budget);
  if (!as_cpp) as_cpp.emplace(parse_tree(text, LanguageId::Cpp, budget, arena));
  if (!as_cpp->ok()) return extract_parsed(*as_c, text, LanguageId::C, budget);
  const std::uint32_t cpp_errors = weighed_errors(**as_cpp);
  bool cpp = cpp_errors == 0;
  if (as_c->has_errors) {
    const std::uint32_t c_errors = weighed_errors(*as_c);
    cpp = cpp || std::uint64_t{cpp_errors} * 4 <= c_errors || (tokens && cpp_errors < c_errors);
  }
  if (!cpp) return extract_parsed(*as_c, text, LanguageId::C, budget);
  language = LanguageId::Cpp;
  return extract_parsed(**as_cpp, text, LanguageId::Cpp, budget);
}

// The file's parse storage where its trees can go with it: never while a
// ReparseScope keeps trees past their parse.
bool arena_wanted() { return !reparse_scope_active(); }

// `parse(text)` over raw bytes: content that is not valid UTF-8 goes in its
// lossy decoding, and the offsets that come back are mapped onto the bytes.
template <typename Parse>
Result<ParsedFile> over_raw_bytes(std::string_view content, Parse&& parse) {
  if (text::is_valid_utf8(content)) return parse(content);
  LossyText lossy(content);
  auto parsed = parse(std::string_view(lossy.decoded()));
  if (parsed.ok()) map_offsets_to_raw(*parsed, lossy);
  return parsed;
}

}  // namespace

Result<ParsedFile> parse_source(std::string_view text, LanguageId language, std::chrono::nanoseconds budget) {
  ParseMemoryShare share;
  FileParseArena arena(arena_wanted());
  return parse_and_extract(text, language, budget, &arena);
}

Result<ParsedFile> parse_source_bytes(std::string_view content, LanguageId language, std::chrono::nanoseconds budget) {
  ParseMemoryShare share;
  FileParseArena arena(arena_wanted());
  return over_raw_bytes(content, [&](std::string_view text) {
    return parse_and_extract(text, language, budget, &arena);
  });
}

Result<ParsedFile> parse_file_bytes(std::string_view path, std::string_view content, LanguageId& language,
                                    std::chrono::nanoseconds budget) {
  if (language != LanguageId::C || !path.ends_with(".h")) return parse_source_bytes(content, language, budget);
  ParseMemoryShare share;
  FileParseArena arena(arena_wanted());
  return over_raw_bytes(content, [&](std::string_view text) {
    return parse_header(text, language, budget, &arena);
  });
}

}  // namespace tessarin::parsing
