// Compares, file by file, the references the one-walk extraction gives with
// those of the former query extraction, over real trees: every record (name,
// qualified name, kind, bytes, lines), in order, and the import aliases.
// A ".h" file is compared as C and as C++. Prints per language the files,
// records and differing files, and the first differences in full; exits 1
// when any file differs. Also prints the CPU each extraction took.
//
// usage: tessarin_xref_compare [--show N] [--walk-only] DIR...
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tree_sitter/api.h>

#include "parsing/languages/languages.h"
#include "parsing/model.h"
#include "parsing/xref/xref.h"

namespace fs = std::filesystem;
using tessarin::parsing::LanguageId;
using tessarin::parsing::ReferenceExtraction;
using tessarin::parsing::ReferenceRecord;

namespace {

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string describe(const ReferenceRecord& r) {
  return fmt::format("{} {} q={} bytes {}-{} lines {}-{}", static_cast<int>(r.kind), std::string(r.name.view()),
                     r.qualified_name ? std::string(r.qualified_name->view()) : std::string("-"), r.byte_start,
                     r.byte_end, r.line_start, r.line_end);
}

struct Tally {
  std::size_t files = 0;
  std::size_t records = 0;
  std::size_t differing = 0;
  double parse_cpu = 0;
  double walk_cpu = 0;
  double query_cpu = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t show = 10;
  bool walk_only = false;  // for profiling the walk
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--walk-only") {
      walk_only = true;
    } else if (a == "--show" && i + 1 < argc) {
      show = std::strtoul(argv[++i], nullptr, 10);
    } else {
      roots.emplace_back(a);
    }
  }
  std::map<std::string, Tally> tallies;
  std::size_t shown = 0;
  TSParser* parser = ts_parser_new();
  for (const fs::path& root : roots) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const fs::path& p = it->path();
      std::string ext = p.extension().string();
      if (ext.empty()) continue;
      auto language = tessarin::parsing::language_from_extension(std::string_view(ext).substr(1));
      if (!language || tessarin::parsing::is_config_language(*language)) continue;
      if (it->file_size(ec) > 4 * 1024 * 1024) continue;
      std::ifstream in(p, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<LanguageId> languages{*language};
      if (*language == LanguageId::C && ext == ".h") languages.push_back(LanguageId::Cpp);
      for (LanguageId lang : languages) {
        const TSLanguage* grammar = tessarin::parsing::grammar_for_language(lang);
        if (grammar == nullptr || !ts_parser_set_language(parser, grammar)) continue;
        const double tp = cpu_now();
        TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
        if (tree == nullptr) continue;
        TSNode root_node = ts_tree_root_node(tree);
        double t0 = cpu_now();
        ReferenceExtraction walked = tessarin::parsing::extract_references(root_node, text, lang);
        double t1 = cpu_now();
        ReferenceExtraction queried =
            walk_only ? walked : tessarin::parsing::extract_references_by_query(root_node, text, lang);
        double t2 = cpu_now();
        ts_tree_delete(tree);
        Tally& t = tallies[std::string(tessarin::parsing::language_name(lang))];
        t.files++;
        t.records += queried.references.size();
        t.parse_cpu += t0 - tp;
        t.walk_cpu += t1 - t0;
        t.query_cpu += t2 - t1;
        const bool same = walked.references == queried.references && walked.import_aliases == queried.import_aliases;
        if (same) continue;
        t.differing++;
        if (shown++ >= show) continue;
        std::printf("DIFF %s as %s: %zu walked, %zu queried records; aliases %zu vs %zu\n", p.c_str(),
                    std::string(tessarin::parsing::language_name(lang)).c_str(), walked.references.size(),
                    queried.references.size(), walked.import_aliases.size(), queried.import_aliases.size());
        const std::size_t n = std::max(walked.references.size(), queried.references.size());
        int lines = 0;
        for (std::size_t k = 0; k < n && lines < 6; ++k) {
          const bool has_w = k < walked.references.size(), has_q = k < queried.references.size();
          if (has_w && has_q && walked.references[k] == queried.references[k]) continue;
          std::printf("  #%zu walk : %s\n  #%zu query: %s\n", k, has_w ? describe(walked.references[k]).c_str() : "-",
                      k, has_q ? describe(queried.references[k]).c_str() : "-");
          ++lines;
        }
        for (const auto& [alias, target] : queried.import_aliases) {
          auto w = walked.import_aliases.find(alias);
          if (w == walked.import_aliases.end() || w->second != target)
            std::printf("  alias %s: walk %s, query %s\n", alias.c_str(),
                        w == walked.import_aliases.end() ? "-" : w->second.c_str(), target.c_str());
        }
      }
    }
  }
  ts_parser_delete(parser);
  std::size_t differing = 0;
  for (const auto& [name, t] : tallies) {
    std::printf("%-11s files %6zu records %9zu differing %4zu | CPU parse %.3f s, walk %.3f s (%.2fx parse), "
                "query %.3f s (%.2fx parse)\n",
                name.c_str(), t.files, t.records, t.differing, t.parse_cpu, t.walk_cpu,
                t.parse_cpu > 0 ? t.walk_cpu / t.parse_cpu : 0.0, t.query_cpu,
                t.parse_cpu > 0 ? t.query_cpu / t.parse_cpu : 0.0);
    differing += t.differing;
  }
  return differing == 0 ? 0 : 1;
}
