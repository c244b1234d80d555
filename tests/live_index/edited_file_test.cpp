// An edit's record made from its one changed unit equals the record a whole
// read of the written bytes gives: random edits of real files (this
// repository's sources, the installed node modules, the fixtures, and the
// trees under TESSARIN_EDIT_CORPUS when it is set), each checked against
// index_file_content of the same bytes.
#include "live_index/version/edited_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tree_sitter/api.h>

#include "live_index/build/file_indexing.h"
#include "parsing/languages/languages.h"
#include "platform/platform.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {

namespace fs = std::filesystem;
using parsing::LanguageId;

// Lets unique_ptr free a tree-sitter tree through the library's C function, so a fatal assertion
// that returns early from a round still releases its trees.
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using Tree = std::unique_ptr<TSTree, TreeDeleter>;
struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};

// The expected side of each comparison. It ends in the same build_indexed_file step that the
// edited result goes through, so the two differ only in how the index result was made. The tags
// are classified from `path`, which the test cuts down to a bare file name.
IndexedFile whole_entry(const std::string& path, const std::string& content, LanguageId language) {
  return build_indexed_file(index_file_content(path, content, language, discovery::classify_path_tags(path)), content);
}

std::string describe(const parsing::SymbolRecord& s) {
  return fmt::format("{} {} d{} #{} {}-{} L{}-{}", parsing::symbol_kind_word(s.kind), s.name.str(), s.depth,
                     s.sort_order, s.byte_start, s.byte_end, s.line_start, s.line_end);
}

// The first record where the two differ, for the failure message.
template <typename A, typename B, typename Describe>
std::string first_difference(const A& got, const B& want, Describe&& describe) {
  // Both sequences are walked in step and the first unequal pair ends the walk. If one is a prefix
  // of the other, no pair differs and the loop runs out.
  auto g = got.begin();
  auto w = want.begin();
  for (; g != got.end() && w != want.end(); ++g, ++w) {
    if (!(*g == *w)) return "got " + describe(*g) + "\nwant " + describe(*w);
  }
  // Reached when each shared position matches, so the lengths are all that is left to report.
  return fmt::format("sizes {} and {}", got.size(), want.size());
}

std::string describe_ref(const parsing::ReferenceRecord& r) {
  return fmt::format("{} {} {}-{} L{}-{}", parsing::reference_kind_word(r.kind), r.name.str(), r.byte_start, r.byte_end,
                     r.line_start, r.line_end);
}

// One random change inside or around a random symbol of `file`.
std::string random_edit(const IndexedFile& file, std::mt19937& rng) {
  const std::string& text = file.content;
  // Gives an index from 0 to n - 1. `n` must not be zero, because n - 1 would wrap to the largest
  // size_t; the test passes over files without symbols, and the cases below check their lists
  // before picking from them.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const parsing::SymbolRecord& s = file.symbols[pick(file.symbols.size())];
  const parsing::SymbolRecord& other = file.symbols[pick(file.symbols.size())];
  std::string out = text;
  // Offsets in [from, to) at which a line begins. For "ab\ncd\n" with from 1 and to 6 the result
  // is {3}: offset 0 lies before the range and offset 6 is past it.
  auto line_starts = [&](std::uint32_t from, std::uint32_t to) {
    std::vector<std::size_t> starts;
    for (std::size_t i = from; i < to; ++i)
      if (i == 0 || text[i - 1] == '\n') starts.push_back(i);
    return starts;
  };
  switch (pick(5)) {
    case 0:  // the symbol's text replaced by another's, as replace_symbol_body writes it
      // Both picks may land on the same symbol, which leaves the text as it was; the caller skips
      // such a round.
      out.replace(s.byte_start, s.byte_end - s.byte_start,
                  text.substr(other.byte_start, other.byte_end - other.byte_start));
      break;
    case 1: {  // one line inside the symbol deleted
      // Starting one byte in leaves out a line that begins exactly at the symbol, so its opening
      // line is kept. A symbol on a single line has no candidates and the text comes back
      // unchanged.
      const auto starts = line_starts(s.byte_start + 1, s.byte_end);
      if (starts.empty()) return out;
      const std::size_t at = starts[pick(starts.size())];
      const std::size_t nl = text.find('\n', at);
      // The newline goes with the line, so no blank line stays behind. In "a\nbc\nd" with `at` 2,
      // nl is 4 and three bytes go, leaving "a\nd". A last line without a newline is erased to the
      // end of the text.
      out.erase(at, (nl == std::string::npos ? text.size() : nl + 1) - at);
      break;
    }
    case 2: {  // a line of another symbol inserted into this one
      const auto starts = line_starts(s.byte_start + 1, s.byte_end);
      // Unlike the target, the donor may offer its own first line, provided it starts at a line
      // start. The line is copied up to its newline even where that runs past the donor symbol's
      // end.
      const auto from = line_starts(other.byte_start, other.byte_end);
      if (starts.empty() || from.empty()) return out;
      const std::size_t src = from[pick(from.size())];
      const std::size_t nl = text.find('\n', src);
      out.insert(starts[pick(starts.size())], text.substr(src, (nl == std::string::npos ? text.size() : nl + 1) - src));
      break;
    }
    case 3: {  // one letter of a word inside the symbol changed
      // The tries are bounded because a symbol may hold few letters or none; after twenty misses
      // the text comes back unchanged.
      for (int tries = 0; tries < 20; ++tries) {
        // The floor of 1 keeps pick from being called with zero for an empty symbol, and the size
        // check on the next line covers such a symbol at the very end of the text.
        const std::size_t at = s.byte_start + pick(std::max<std::uint32_t>(1, s.byte_end - s.byte_start));
        if (at < out.size() && std::isalpha(static_cast<unsigned char>(out[at]))) {
          // A 'q' has to become something else, or the edit would change nothing.
          out[at] = out[at] == 'q' ? 'z' : 'q';
          break;
        }
      }
      break;
    }
    default: {  // a few bytes anywhere replaced by a piece of the file
      // This is the edit that can cross symbol borders or split a multi-byte character. It removes
      // 0 to 39 bytes, clipped at the end of the text, and puts in up to 59, so it may also be a
      // pure insertion or deletion.
      const std::size_t at = pick(text.size());
      const std::size_t len = std::min<std::size_t>(pick(40), text.size() - at);
      const std::size_t src = pick(text.size());
      out.replace(at, len, text.substr(src, pick(60)));
      break;
    }
  }
  return out;
}

struct Source {
  fs::path path;
  LanguageId language;
};

std::vector<Source> sources_under(const fs::path& root, std::size_t max_bytes) {
  std::vector<Source> out;
  std::error_code ec;
  // A root that is not there gives an empty list and no error, so the optional trees may be
  // absent.
  if (!fs::is_directory(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // When the size cannot be read, file_size returns the largest value of its type, so the upper
    // limit drops that file too.
    if (!it->is_regular_file(ec) || it->file_size(ec) > max_bytes || it->file_size(ec) < 200) continue;
    std::string ext = it->path().extension().string();
    if (ext.empty()) continue;
    auto language = parsing::language_from_extension(ext.substr(1));
    if (!language || parsing::is_config_language(*language)) continue;
    out.push_back({it->path(), *language});
  }
  // Directory order is unspecified. Sorting before the seeded shuffle in sample makes the same
  // tree give the same choice.
  std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) { return a.path < b.path; });
  return out;
}

// Up to `per_language` files of each language from `sources`, chosen by `rng`.
std::vector<Source> sample(std::vector<Source> sources, std::size_t per_language, std::mt19937& rng) {
  std::shuffle(sources.begin(), sources.end(), rng);
  std::map<LanguageId, std::size_t> taken;
  std::vector<Source> out;
  for (auto& s : sources) {
    // The count goes up for each file seen, taken or not. With per_language 12 the first twelve of
    // a language read 0 to 11 and are kept; the next reads 12 and is dropped.
    if (taken[s.language]++ < per_language) out.push_back(std::move(s));
  }
  return out;
}

TEST(EditedFile, RecordsFromTheChangedUnitEqualAWholeReadOfRealFiles) {
  // The seed is fixed, and this one generator drives both the sampling and the edits. A change in
  // the files under one root therefore also shifts the edits made later.
  std::mt19937 rng(81);
  std::vector<Source> files;
  for (const fs::path& root : {testkit::source_dir() / "src", testkit::source_dir() / "bench", testkit::fixtures_dir(),
                               testkit::source_dir() / "node_modules/@modelcontextprotocol/sdk/dist/esm",
                               testkit::source_dir() / "node_modules/zod/src"}) {
    // The limit of 12 per language holds for each root separately.
    for (auto& s : sample(sources_under(root, 400 * 1024), 12, rng)) files.push_back(std::move(s));
  }
  if (const char* corpus = std::getenv("TESSARIN_EDIT_CORPUS"); corpus != nullptr && *corpus != 0) {
    for (auto& s : sample(sources_under(corpus, 600 * 1024), 40, rng)) files.push_back(std::move(s));
  }
  // Without this floor the test would pass having compared next to nothing when the source trees
  // are not found.
  ASSERT_GT(files.size(), 40u);

  std::map<LanguageId, std::size_t> by_unit, edits;
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  for (const Source& source : files) {
    auto bytes = platform::read_file(source.path);
    ASSERT_TRUE(bytes.ok()) << source.path;
    const std::string path = source.path.filename().string();
    const IndexedFile before = whole_entry(path, *bytes, source.language);
    // Only a cleanly parsed file serves as a starting point, and random_edit needs at least one
    // symbol to pick from.
    if (before.symbols.empty() || before.parse_status.state != ParseState::Parsed) continue;
    const TSLanguage* grammar = parsing::grammar_for_language(before.language);
    ASSERT_TRUE(ts_parser_set_language(parser.get(), grammar));
    // Parsed once and used for all the rounds of this file, so it must go on matching
    // before.content.
    const Tree before_tree(
        ts_parser_parse_string(parser.get(), nullptr, bytes->data(), static_cast<std::uint32_t>(bytes->size())));
    for (int round = 0; round < 12; ++round) {
      const std::string after = random_edit(before, rng);
      if (after == before.content) continue;
      // The edit's own reparse: the old tree marked with the changed range.
      const TSInputEdit e = parsing::edit_between(before.content, after);
      // ts_tree_edit shifts node positions in place. Working on a copy leaves before_tree valid
      // for the call below and for the next round.
      const Tree edited(ts_tree_copy(before_tree.get()));
      ts_tree_edit(edited.get(), &e);
      const Tree after_tree(
          ts_parser_parse_string(parser.get(), edited.get(), after.data(), static_cast<std::uint32_t>(after.size())));
      // Counted before the outcome is known, so the gap between edits and by_unit is the number of
      // edits left to a whole read.
      ++edits[before.language];
      auto made = index_edited_content(before, after, before.path_tags,
                                       parsing::KeptEdit{before_tree.get(), after_tree.get()});
      // No result is a permitted answer, not a failure: such an edit is simply not compared here.
      if (!made) continue;
      ++by_unit[before.language];
      const IndexedFile got = build_indexed_file(std::move(*made), after);
      const IndexedFile want = whole_entry(path, after, before.language);
      SCOPED_TRACE(fmt::format("{} round {}", source.path.string(), round));
      // The comparison sits inside ASSERT_TRUE so that a failure prints the first differing
      // record, not both full lists.
      ASSERT_TRUE(got.symbols == want.symbols) << first_difference(got.symbols, want.symbols, describe);
      ASSERT_TRUE(got.references == want.references)
          << first_difference(got.references, want.references, describe_ref);
      EXPECT_EQ(got.import_aliases, want.import_aliases);
      EXPECT_EQ(got.parse_status, want.parse_status);
      EXPECT_EQ(got.content_hash, want.content_hash);
      EXPECT_EQ(got.lowered_names.text, want.lowered_names.text);
    }
  }
  // Many edits stay inside one symbol: the unit path is taken in each
  // language read that way that had edits enough, not only left to the
  // whole read.
  EXPECT_GT(edits[LanguageId::Cpp], 40u);
  for (const auto& [language, n] : edits) {
    std::printf("%s: %zu of %zu edits from one unit\n", std::string(parsing::language_name(language)).c_str(),
                by_unit[language], n);
    const bool whole_only = language == LanguageId::Rust || language == LanguageId::Dart ||
                            language == LanguageId::Html || language == LanguageId::Css;
    // Below 40 edits a language is let off, since a zero there may be chance: 39 edits with none
    // from a unit pass, 40 with none fail.
    if (n >= 40 && !whole_only) EXPECT_GT(by_unit[language], 0u) << parsing::language_name(language);
  }
}

}  // namespace
}  // namespace tessarin::live_index
