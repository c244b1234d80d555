// The one walk that gives a file's definitions and references against the
// two walks it replaced, file by file over real trees, in one process: each
// file is parsed once, then extracted both ways in alternating order, so the
// machine's load of the moment falls on both alike. Prints, per language and
// in all, the parse's CPU, the definitions walk, the reference walk, and the
// one walk, with their ratios to the parse, and a bare cursor walk over every
// node (the floor of any walk through the public tree API); exits 1 when any file's symbols,
// references or aliases differ between the two.
//
// usage: tessarin_walk81_one_walk [--rounds N] DIR...
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <tree_sitter/api.h>

#include "parsing/languages/languages.h"
#include "parsing/model.h"
#include "parsing/xref/xref.h"

namespace fs = std::filesystem;
using tessarin::parsing::LanguageId;
using tessarin::parsing::ReferenceExtraction;

namespace {

// CPU time of the calling thread, in seconds, so waiting for the disk does not count.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Times are sums in seconds. A file is parsed once but walked once per round, so with --rounds 3
// the walk fields hold three walks for each parse.
struct Tally {
  std::size_t files = 0, differing = 0;
  double parse = 0, definitions = 0, references = 0, one_walk = 0, bare = 0;
  // Ratios are taken from the sums, not averaged over files: definitions 2 s, references 2 s and
  // one walk 3 s print as 0.75x two.
  void print(const std::string& name) const {
    std::printf("%-11s files %6zu | parse %7.3f s | two walks: definitions %6.3f + references %6.3f = %6.3f s "
                "(%.2fx parse) | one walk %6.3f s (%.2fx parse, %.2fx two) | bare walk %6.3f s | differing %zu\n",
                name.c_str(), files, parse, definitions, references, definitions + references,
                (definitions + references) / parse, one_walk, one_walk / parse,
                one_walk / (definitions + references), bare, differing);
  }
  void add(const Tally& o) {
    files += o.files, differing += o.differing, parse += o.parse, definitions += o.definitions;
    references += o.references, one_walk += o.one_walk, bare += o.bare;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1;
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      roots.emplace_back(a);
    }
  }
  // Keyed by language name, so the report comes out in name order.
  std::map<std::string, Tally> tallies;
  // One parser serves all files; its language is set again before each parse.
  TSParser* parser = ts_parser_new();
  std::size_t serial = 0;
  for (const fs::path& root : roots) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
      if (ec) break;
      // is_regular_file follows links, so symlinks need their own test.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const fs::path& p = it->path();
      const std::string ext = p.extension().string();
      if (ext.empty()) continue;
      // extension() keeps the dot, so ".cpp" is looked up as "cpp". The empty check above makes
      // substr(1) valid.
      auto language = tessarin::parsing::language_from_extension(std::string_view(ext).substr(1));
      if (!language || tessarin::parsing::is_config_language(*language)) continue;
      // Leaves out files over 4 MiB. If the size cannot be read, file_size returns the largest
      // value, so the file is skipped here too.
      if (it->file_size(ec) > 4 * 1024 * 1024) continue;
      std::ifstream in(p, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const LanguageId lang = *language;
      const TSLanguage* grammar = tessarin::parsing::grammar_for_language(lang);
      // Setting the language fails when the grammar's ABI does not suit the library; such a file
      // is skipped before it is counted.
      if (grammar == nullptr || !ts_parser_set_language(parser, grammar)) continue;
      const double tp = cpu_now();
      TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
      const double tq = cpu_now();
      if (tree == nullptr) continue;
      const TSNode root_node = ts_tree_root_node(tree);
      // Reached only after a successful parse, so languages without a parsed file get no line in
      // the report.
      Tally& t = tallies[std::string(tessarin::parsing::language_name(lang))];
      t.files++;
      t.parse += tq - tp;
      bool differs = false;
      for (int r = 0; r < rounds; ++r) {
        // The clock is read between the two extractions, so one reading ends the first span and
        // starts the second. Building the returned pair falls outside both.
        auto two = [&] {
          const double a = cpu_now();
          auto symbols = tessarin::parsing::extract_symbols(lang, root_node, text);
          const double b = cpu_now();
          ReferenceExtraction refs = tessarin::parsing::extract_references(root_node, text, lang);
          const double c = cpu_now();
          t.definitions += b - a;
          t.references += c - b;
          return std::make_pair(std::move(symbols), std::move(refs));
        };
        // The references come back through the refs argument and the symbols as the return value;
        // they are paired to have the same shape as two().
        auto one = [&] {
          ReferenceExtraction refs;
          const double a = cpu_now();
          auto symbols = tessarin::parsing::extract_symbols_and_references(root_node, text, lang, refs);
          t.one_walk += cpu_now() - a;
          return std::make_pair(std::move(symbols), std::move(refs));
        };
        std::pair<std::vector<tessarin::parsing::SymbolRecord>, ReferenceExtraction> x, y;
        // serial runs on across files and rounds, so the order alternates even with a single round
        // per file.
        if (serial++ % 2 == 0) {
          x = two();
          y = one();
        } else {
          y = one();
          x = two();
        }
        {
          // Visits the tree in pre-order without recursion: down to the first child, else to the
          // next sibling, else up until some ancestor has one. goto_parent fails at the root,
          // which ends the walk.
          const double a = cpu_now();
          TSTreeCursor cursor = ts_tree_cursor_new(root_node);
          std::size_t symbols = 0;
          for (bool more = true; more;) {
            // The sum exists to give the loop a result; the test on it after the walk keeps the
            // compiler from dropping the work.
            symbols += ts_node_symbol(ts_tree_cursor_current_node(&cursor));
            if (ts_tree_cursor_goto_first_child(&cursor)) continue;
            while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
              if (!ts_tree_cursor_goto_parent(&cursor)) {
                more = false;
                break;
              }
            }
          }
          ts_tree_cursor_delete(&cursor);
          t.bare += cpu_now() - a;
          if (symbols == 1) std::printf(" ");
        }
        // Stays true once set, so a file that differs in several rounds is counted and printed
        // once.
        differs = differs || x.first != y.first || x.second.references != y.second.references ||
                  x.second.import_aliases != y.second.import_aliases;
      }
      // Must wait until the rounds are over: root_node refers into this tree.
      ts_tree_delete(tree);
      if (differs) {
        t.differing++;
        std::printf("DIFF %s\n", p.c_str());
      }
    }
  }
  ts_parser_delete(parser);
  Tally all;
  // Adds up the languages while printing them; the total's mismatch count decides the exit status.
  for (const auto& [name, t] : tallies) {
    t.print(name);
    all.add(t);
  }
  all.print("all");
  return all.differing == 0 ? 0 : 1;
}
