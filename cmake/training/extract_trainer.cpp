// Exercises the parsing module the way a load does, over the files and
// folders named on the command line: every source file whose extension
// names a programming language goes through parse_file_bytes (the parse,
// the definitions' and references' walks, the names), as the load hands a
// file over. An instrumented build of this program writes the branch and
// call counts that the optimised build of the parsing module is laid out by.
//
// `--generated` among the arguments also runs the training text of
// sample_code.h, every language's files in turn.
//
// Prints to stderr the files, bytes, symbols and references seen. Exit
// status 0 once at least one file was indexed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "parsing/model.h"
#include "parsing/parse.h"
#include "sample_code.h"

namespace {

namespace fs = std::filesystem;
using tessarin::parsing::LanguageId;

// Files past this size are left out: a training run stays short.
constexpr std::uintmax_t kMaxFileBytes = 4u << 20;

struct Totals {
  unsigned long files = 0;
  unsigned long long bytes = 0;
  unsigned long long symbols = 0;
  unsigned long long references = 0;
};

std::optional<LanguageId> source_language(const fs::path& path) {
  const std::string extension = path.extension().string();
  if (extension.size() < 2) return std::nullopt;
  auto language = tessarin::parsing::language_from_extension(std::string_view(extension).substr(1));
  if (!language || tessarin::parsing::is_config_language(*language)) return std::nullopt;
  return language;
}

void index_text(const std::string& path, std::string_view content, Totals& totals) {
  auto language = source_language(path);
  if (!language) return;
  auto parsed = tessarin::parsing::parse_file_bytes(path, content, *language);
  if (!parsed) return;
  ++totals.files;
  totals.bytes += content.size();
  totals.symbols += parsed->symbols.size();
  totals.references += parsed->references.size();
}

void index_file(const fs::path& path, Totals& totals) {
  std::error_code error;
  if (!source_language(path) || fs::file_size(path, error) > kMaxFileBytes || error) return;
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return;
  index_text(path.string(), content, totals);
}

void index_path(const fs::path& root, Totals& totals) {
  std::error_code error;
  if (fs::is_regular_file(fs::symlink_status(root, error))) {
    index_file(root, totals);
    return;
  }
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(error) && !it->is_symlink(error)) index_file(it->path(), totals);
  }
}

void index_generated(Totals& totals) {
  std::size_t count = 0;
  const SampleLanguage* languages = sample_languages(&count);
  for (std::size_t l = 0; l < count; ++l) {
    const std::string path = std::string("sample") + languages[l].suffix;
    for (unsigned i = 0; i < languages[l].files; ++i) {
      std::size_t size = 0;
      char* data = sample_file(l, i, &size);
      index_text(path, std::string_view(data, size), totals);
      std::free(data);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Totals totals;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--generated") {
      index_generated(totals);
    } else {
      index_path(argv[i], totals);
    }
  }
  std::fprintf(stderr, "extract_trainer: %lu files, %llu bytes, %llu symbols, %llu references\n", totals.files,
               totals.bytes, totals.symbols, totals.references);
  return totals.files > 0 ? 0 : 1;
}
