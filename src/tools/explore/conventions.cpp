/*
 * Surveys the files of one index version and writes a report on error handling, naming, tests,
 * file sizes and common imports, followed by two fixed paragraphs. The trigram index first narrows
 * which text checks a file needs; chunks of files are then counted into separate censuses, which
 * are merged before any text is written. The tool call goes through the proxy, then the index
 * gate, then a one-entry cache of the last report. Import roots and file pointers are views into
 * the index, so the version must stay held until the text is built.
 */
#include "tools/explore/conventions.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "common/text.h"
#include "live_index/search/pool.h"
#include "live_index/version/store.h"
#include "tools/search/frame.h"

namespace tessarin::tools {
namespace {

using parsing::SymbolKind;

constexpr std::size_t kListedImportRoots = 10;
// From this many files on, the survey asks the search pool to run its chunks in parallel.
constexpr std::size_t kParallelFiles = 256;

// Printed as it stands for every project. The tool and variable names inside are plain text, so
// the compiler will not notice when a rename leaves them behind.
constexpr std::string_view kWorktreeParagraph =
    R"txt(When editing from inside a git worktree, pass `working_directory` (absolute path of the worktree root) to every edit tool (edit_within_symbol, replace_symbol_body, insert_symbol, delete_symbol, batch_edit, batch_insert, batch_rename) so writes land in your worktree instead of the indexed copy.)txt"
    "\n"
    R"txt(A supplied `working_directory` is explicit call-time routing consent; unset/normal policy allows it, while false/off/disabled `TESSARIN_WORKTREE_AWARE` values block requested routing before write. Omitting the parameter preserves today's indexed-path behaviour. See README §Worktree awareness.)txt";

constexpr std::string_view kFrecencyParagraph =
    R"txt(Per-workspace file-ranking signal that decays on a 7-day half-life and fuses with existing path-match and co-change signals. Call `search_files` with `rank_by="frecency"` to surface files you recently touched. With `TESSARIN_FRECENCY` unset, commitment tools collect session-scoped history; `TESSARIN_FRECENCY=1` uses the persistent `.tessarin/frecency.db`; false/off/disabled values block frecency and requested ranking reports disabled-by-policy evidence.)txt"
    "\n"
    R"txt(Bump-on-commitment policy: Tessarin bumps a path's frecency score on every edit tool and on the read tools that imply commitment to a known file (`get_file_context`, `get_file_content`, `get_symbol`, `get_symbol_context`). Discovery tools (`search_files`, `search_text`, `search_symbols`) deliberately never bump — searching for a file is not the same as working on it, and self-bumping searches corrupt rankings via a positive feedback loop. Batch tools dedup bumps per invocation. Set `search_files(debug_ranking=true)` for compact call-time ranking diagnostics, or `TESSARIN_DEBUG_RANKING=1` to default them on and show the last-10 bumps list in `health`. See README §Frecency ranking and ADR 0011 for the full policy.)txt";

bool contains(std::string_view text, std::string_view needle) {
  // The search goes by length and not by a terminator, so zero bytes inside a file do not cut it
  // short.
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

// Non-overlapping occurrences.
std::uint64_t occurrences(std::string_view text, std::string_view needle) {
  // The needle must not be empty: the scan moves on by the needle's length and would otherwise
  // stay in place forever. In "aaaa" the needle "aa" counts 2.
  std::uint64_t n = 0;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (static_cast<std::size_t>(end - at) >= needle.size()) {
    const void* hit = ::memmem(at, static_cast<std::size_t>(end - at), needle.data(), needle.size());
    if (hit == nullptr) break;
    ++n;
    at = static_cast<const char*>(hit) + needle.size();
  }
  return n;
}

bool is_function(SymbolKind k) { return k == SymbolKind::Function || k == SymbolKind::Method; }

bool is_type(SymbolKind k) {
  return k == SymbolKind::Class || k == SymbolKind::Struct || k == SymbolKind::Enum || k == SymbolKind::Interface ||
         k == SymbolKind::Type || k == SymbolKind::Trait;
}

// A "_" and no ASCII capital: main and new are not snake case, "_" is.
bool is_snake_case(std::string_view name) {
  // Only ASCII capitals disqualify a name: get_Name fails, while an accented capital next to an
  // underscore still passes.
  return name.find('_') != std::string_view::npos &&
         std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool starts_upper_case(std::string_view name) {
  if (name.empty()) return false;
  std::size_t i = 0;
  // Decodes a whole code point, so a capital outside ASCII counts too. Nothing after it is looked
  // at, which means HTTP_CODE passes as well as HttpCode.
  return u_isUUppercase(static_cast<UChar32>(text::next_code_point(name, i)));
}

// The text before the first "::" of the qualified name (else the name).
std::string_view import_root(const parsing::ReferenceRecord& r) {
  std::string_view full = r.qualified_name ? std::string_view(*r.qualified_name) : std::string_view(r.name);
  // Without "::" the find gives npos and the whole name is the root; "std::fs::File" gives "std".
  // The result points into the record's own string and must not outlive it.
  return full.substr(0, full.find("::"));
}

// The text checks of the error-handling census, as bits.
constexpr std::uint8_t kResultCheck = 1, kAnyhowCheck = 2, kThiserrorCheck = 4, kUnwrapCheck = 8, kExpectCheck = 16,
                       kAllChecks = 31;

// Counts are 64-bit so that no project size wraps them.
struct Census {
  std::uint64_t files = 0, code_files = 0, test_files = 0;
  // The three file counters grow by at most one per file, while unwraps and expects count every
  // occurrence.
  std::uint64_t result_files = 0, anyhow_files = 0, thiserror_files = 0, unwraps = 0, expects = 0;
  std::uint64_t total_symbols = 0, total_bytes = 0, largest_symbols = 0, largest_bytes = 0;
  std::uint64_t functions = 0, snake_functions = 0, types = 0, camel_types = 0;
  std::uint64_t test_modules = 0, test_functions = 0;
  // Views into the held version's records.
  std::unordered_map<std::string_view, std::uint64_t> import_roots;

  // `may_hold`: the checks whose literals the file may hold (kAllChecks
  // when not known); the others count nothing in it.
  void add(const live_index::IndexedFile& file, std::uint8_t may_hold) {
    const std::uint64_t symbols = file.symbols.size();
    ++files;
    largest_symbols = std::max(largest_symbols, symbols);
    largest_bytes = std::max(largest_bytes, file.size);
    const bool code = file.path_tags.class_code == 0;
    if (code) ++code_files;
    if (file.path_tags.test) ++test_files;
    // A file with no possible check skips the UTF-8 test as well. Content that is not valid UTF-8
    // adds nothing to the error-handling figures, though its symbols and imports are still counted
    // below.
    if (code && may_hold != 0 && text::is_valid_utf8(file.content)) add_error_handling(file.content, may_hold);
    total_symbols += symbols;
    total_bytes += file.size;
    for (const auto& s : file.symbols) {
      if (s.kind == SymbolKind::Module && s.name == "tests") ++test_modules;
      // Not exclusive with the naming counts: a function test_parse_line adds one here and one
      // each to functions and snake_functions. Methods do not count as test functions.
      if (s.kind == SymbolKind::Function && s.name.starts_with("test_")) ++test_functions;
      if (is_function(s.kind)) {
        ++functions;
        if (is_snake_case(s.name)) ++snake_functions;
      } else if (is_type(s.kind)) {
        ++types;
        if (starts_upper_case(s.name)) ++camel_types;
      }
    }
    for (const auto& r : file.references) {
      if (r.kind != parsing::ReferenceKind::Import) continue;
      std::string_view root = import_root(r);
      // Roots under two bytes, the empty one included, are dropped. Each import record counts, so
      // a file that imports from one root three times adds 3.
      if (root.size() >= 2) ++import_roots[root];
    }
  }

  // Every counter must appear here as a sum or a maximum; one left out would lose what the chunks
  // counted. Both operations ignore order, so the way files are split does not change the result.
  void merge(const Census& o) {
    files += o.files, code_files += o.code_files, test_files += o.test_files;
    result_files += o.result_files, anyhow_files += o.anyhow_files, thiserror_files += o.thiserror_files;
    unwraps += o.unwraps, expects += o.expects;
    total_symbols += o.total_symbols, total_bytes += o.total_bytes;
    largest_symbols = std::max(largest_symbols, o.largest_symbols);
    largest_bytes = std::max(largest_bytes, o.largest_bytes);
    functions += o.functions, snake_functions += o.snake_functions, types += o.types, camel_types += o.camel_types;
    test_modules += o.test_modules, test_functions += o.test_functions;
    // Copies the views and not their text, so the parts may go away but the index may not.
    for (const auto& [root, n] : o.import_roots) import_roots[root] += n;
  }

  void add_error_handling(std::string_view content, std::uint8_t checks) {
    // A file holding "-> Result<T>" matches both spellings and still counts once. These searches
    // respect case, unlike the lowered trigrams that let the file through.
    if ((checks & kResultCheck) && (contains(content, "Result<") || contains(content, "-> Result"))) ++result_files;
    if ((checks & kAnyhowCheck) && contains(content, "anyhow")) ++anyhow_files;
    if ((checks & kThiserrorCheck) && contains(content, "thiserror")) ++thiserror_files;
    // The closing bracket keeps calls such as .unwrap_or(x) out, while .expect( stays open because
    // a message follows.
    if (checks & kUnwrapCheck) unwraps += occurrences(content, ".unwrap()");
    if (checks & kExpectCheck) expects += occurrences(content, ".expect(");
  }
};

struct CountedLiteral {
  std::string_view text;
  std::uint8_t check;
};
// Must list every literal that add_error_handling searches for, or the prefilter would skip files
// where a missing one occurs. Two literals share kResultCheck because either is enough. A literal
// needs at least three bytes, since a shorter one has no trigram and would flag no file.
constexpr std::array<CountedLiteral, 6> kCountedLiterals = {{{"Result<", kResultCheck},
                                                             {"-> Result", kResultCheck},
                                                             {"anyhow", kAnyhowCheck},
                                                             {"thiserror", kThiserrorCheck},
                                                             {".unwrap()", kUnwrapCheck},
                                                             {".expect(", kExpectCheck}}};

// Per file id, ascending, the checks some of whose literals have all their
// lowered trigrams in the file: the only checks that can count there.
std::vector<std::pair<std::uint64_t, std::uint8_t>> checks_by_file(const live_index::TrigramIndex& trigrams) {
  std::vector<std::pair<std::uint64_t, std::uint8_t>> out;
  for (const auto& [literal, check] : kCountedLiterals) {
    const std::string lowered = text::ascii_lower(literal);
    std::vector<std::uint32_t> keys;
    // "anyhow" yields four keys: any, nyh, yho and how.
    for (std::size_t i = 0; i + 3 <= lowered.size(); ++i)
      keys.push_back(live_index::pack_trigram({static_cast<std::uint8_t>(lowered[i]), static_cast<std::uint8_t>(lowered[i + 1]),
                                               static_cast<std::uint8_t>(lowered[i + 2])}));
    // unique drops only neighbouring duplicates, hence the sort; without repeats no posting list
    // is fetched twice.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::uint64_t> holding;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      std::vector<std::uint64_t> ids = trigrams.posting_list_key(keys[k]);
      if (k == 0) {
        holding = std::move(ids);
      } else {
        std::vector<std::uint64_t> both;
        // Both lists must be in ascending order for the intersection to be right, and its output
        // keeps that order for the next round.
        std::set_intersection(holding.begin(), holding.end(), ids.begin(), ids.end(), std::back_inserter(both));
        holding = std::move(both);
      }
      if (holding.empty()) break;
    }
    // Having all the trigrams does not prove the literal is there, as they may lie apart, so the
    // bit only permits a later search of the text.
    for (std::uint64_t id : holding) out.emplace_back(id, check);
  }
  // Brings the entries of one file together, so that the loop below can compare each with just the
  // last one kept.
  std::sort(out.begin(), out.end());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (kept != 0 && out[kept - 1].first == out[i].first) {
      // Merges in place: (7,1), (7,1), (7,8), (9,2) becomes (7,9), (9,2). The write position never
      // passes the read position.
      out[kept - 1].second |= out[i].second;
    } else {
      out[kept++] = out[i];
    }
  }
  out.resize(kept);
  return out;
}

std::uint8_t checks_of(const std::vector<std::pair<std::uint64_t, std::uint8_t>>& by_file, std::uint64_t id) {
  auto it = std::lower_bound(by_file.begin(), by_file.end(), id, [](const auto& e, std::uint64_t v) { return e.first < v; });
  // An id that is not listed holds none of the literals, so 0 tells the census to leave its text
  // unread. The binary search relies on the ascending ids from checks_by_file.
  return it != by_file.end() && it->first == id ? it->second : 0;
}

std::string error_handling_sentence(const Census& c) {
  // The mixed case has to come first, since it also satisfies both tests that follow. With 5
  // anyhow and 2 thiserror files the answer is anyhow-based, and with 2 of each it depends on
  // result_files.
  if (c.anyhow_files >= 3 && c.thiserror_files >= 3)
    return fmt::format("Mixed: anyhow ({} files) + thiserror ({} files), Result<> in {} files, {} unwrap()s, {} expect()s",
                       c.anyhow_files, c.thiserror_files, c.result_files, c.unwraps, c.expects);
  if (c.anyhow_files >= 3)
    return fmt::format("anyhow-based: {} files use anyhow, Result<> in {} files, {} unwrap()s, {} expect()s",
                       c.anyhow_files, c.result_files, c.unwraps, c.expects);
  if (c.thiserror_files >= 3)
    return fmt::format("thiserror-based: {} files use thiserror, Result<> in {} files, {} unwrap()s, {} expect()s",
                       c.thiserror_files, c.result_files, c.unwraps, c.expects);
  if (c.result_files >= 1)
    return fmt::format("Result-based: {} files return Result, {} unwrap()s, {} expect()s", c.result_files, c.unwraps,
                       c.expects);
  return fmt::format("Minimal error handling detected. {} unwrap()s, {} expect()s", c.unwraps, c.expects);
}

std::string complexity_sentence(std::uint64_t largest_symbols) {
  // The bounds are strict: 201 symbols is High, 200 is Medium and 100 is Low.
  const char* level = largest_symbols > 200 ? "High" : (largest_symbols > 100 ? "Medium" : "Low");
  return fmt::format("{}: largest file has {} symbols", level, largest_symbols);
}

// Rounds down, so 2 of 3 gives 66, and an empty whole gives 0 instead of a division by zero.
std::uint64_t percent(std::uint64_t part, std::uint64_t whole) { return whole == 0 ? 0 : part * 100 / whole; }

}  // namespace

// The caller must keep the index alive and unchanged during the call, because the survey holds raw
// pointers into it; the returned string owns its text. Without the prefilter every file gets all
// checks, which costs more scanning.
std::string render_conventions(const live_index::LiveIndex& index, bool prefilter) {
  std::vector<std::pair<const live_index::IndexedFile*, std::uint8_t>> all;
  all.reserve(index.files.size());
  std::vector<std::pair<std::uint64_t, std::uint8_t>> by_file;
  if (prefilter) by_file = checks_by_file(index.trigrams);
  index.files.for_each([&](const std::string& path, const std::shared_ptr<const live_index::IndexedFile>& file) {
    // An entry without a file is left out of every count, the file total included.
    if (!file) return;
    std::uint8_t checks = kAllChecks;
    if (prefilter) {
      // A path the trigram index has no id for keeps kAllChecks and is scanned in full. That
      // differs from a known id without candidates, which gets 0.
      if (const auto id = index.trigrams.id_of(path)) checks = checks_of(by_file, *id);
    }
    all.emplace_back(file.get(), checks);
  });
  // The walk over every file's records costs most, then the text scans;
  // chunks on the search pool add up to what one pass counts, since every
  // counter is a sum or a maximum.
  const std::size_t chunks = live_index::search::chunk_count(all.size(), all.size() >= kParallelFiles, 4);
  // Each chunk writes only to its own census, so the counting needs no lock; the merge below
  // depends on all chunks being finished.
  std::vector<Census> parts(chunks);
  live_index::search::run_chunks(all.size(), chunks, all.size() >= kParallelFiles,
                                 [&](std::size_t chunk, std::size_t begin, std::size_t end) {
                                   for (std::size_t i = begin; i < end; ++i) parts[chunk].add(*all[i].first, all[i].second);
                                 });
  Census c;
  for (const auto& part : parts) c.merge(part);

  // A project without code files reports 0 for both averages instead of dividing by zero.
  const std::uint64_t avg_symbols = c.code_files == 0 ? 0 : c.total_symbols / c.code_files;
  const std::uint64_t avg_kb = c.code_files == 0 ? 0 : c.total_bytes / c.code_files / 1024;
  std::string out = "── Project Conventions ──\n";
  out += fmt::format("\nError handling: {}", error_handling_sentence(c));
  out += fmt::format("\nNaming: Functions: {}% snake_case ({}/{}). Types: {}% CamelCase ({}/{}).",
                     percent(c.snake_functions, c.functions), c.snake_functions, c.functions,
                     percent(c.camel_types, c.types), c.camel_types, c.types);
  out += fmt::format("\nTests: {} test files, {} inline test modules, {} test functions", c.test_files,
                     c.test_modules, c.test_functions);
  out += fmt::format("\nFile organization: {} files ({} code), avg {} symbols/file, avg {}KB/file, largest {}KB ({} symbols)",
                     c.files, c.code_files, avg_symbols, avg_kb, c.largest_bytes / 1024, c.largest_symbols);
  out += "\nComplexity: " + complexity_sentence(c.largest_symbols);
  if (!c.import_roots.empty()) {
    std::vector<std::pair<std::string_view, std::uint64_t>> roots(c.import_roots.begin(), c.import_roots.end());
    // Equal counts list by root, so the answer does not follow the hash order.
    const std::size_t n = std::min(roots.size(), kListedImportRoots);
    // Only the first n roots are put in order, which is all that is printed; n never exceeds the
    // list, so the middle iterator stays in range.
    std::partial_sort(roots.begin(), roots.begin() + static_cast<std::ptrdiff_t>(n), roots.end(),
                      [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
    out += "\n\nCommon imports:";
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("\n  {} ({} uses)", roots[i].first, roots[i].second);
  }
  out += "\n\n── Worktree awareness ──\n";
  out += kWorktreeParagraph;
  out += "\n\n── Frecency ranking ──\n";
  out += kFrecencyParagraph;
  return out;
}

namespace {

// The report of the version last asked about. A served version never
// changes, so asking again before the next change answers the same text.
struct LastReport {
  // Guards the version and the text together, since the text is valid only for that version.
  std::mutex mu;
  // Held weakly, so the cached report does not keep a replaced index in memory.
  std::weak_ptr<const live_index::LiveIndex> version;
  std::string text;
};

// The version must not be null: it is dereferenced to render, and a null one would match the empty
// cache.
std::string report_of(const search_tools::IndexVersion& held) {
  static LastReport last;
  {
    std::lock_guard lock(last.mu);
    // Once the old version is gone the lock gives null, which equals no live version, so a new
    // index at a reused address cannot pick up the old text.
    if (last.version.lock() == held) return last.text;
  }
  // Rendered without the lock, so a long survey does not hold up calls the cache can answer. Two
  // calls may then render the same new version at once; the later one stores last, which costs
  // only the extra work.
  std::string text = render_conventions(*held);
  std::lock_guard lock(last.mu);
  last.version = held;
  last.text = text;
  return text;
}

}  // namespace

asio::awaitable<std::string> conventions(const ToolContext& server) {
  if (auto answer = co_await search_tools::proxy_forwarded_call(server, "conventions",
                                                                [] { return nlohmann::json::object(); }))
    co_return *answer;
  auto gated = search_tools::load_gated_index(server);
  // A refusal from the gate becomes the answer itself, and no tokens are recorded for it.
  if (auto* refusal = std::get_if<std::string>(&gated)) co_return *refusal;
  // Owning the version here keeps it alive through the survey, even if the server moves on to a
  // newer one.
  const search_tools::IndexVersion held = std::get<search_tools::IndexVersion>(std::move(gated));
  std::string text = report_of(held);
  // Runs for cached reports too, so each answer given from the local index is recorded, by its
  // size in bytes.
  search_tools::record_answer_tokens(server, "conventions", text.size(), std::nullopt);
  co_return text;
}

}  // namespace tessarin::tools
