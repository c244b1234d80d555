// The generated training text (cmake/training/sample_code.c) is what the
// optimised build's grammars are laid out by: every language's files must
// be real code to its grammar (a syntax error would train error recovery
// instead of the parse), the same on every run, and varied between files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include <tree_sitter/api.h>

#include "parsing/grammars.h"
#include "sample_code.h"

namespace {

std::string sample(size_t language, unsigned index) {
  size_t length = 0;
  char* data = sample_file(language, index, &length);
  std::string text(data, length);
  std::free(data);
  return text;
}

// The first error or missing node's offset and the text around it, or "".
std::string first_error(TSNode node, const std::string& text) {
  if (ts_node_is_error(node) || ts_node_is_missing(node)) {
    const uint32_t at = ts_node_start_byte(node);
    const uint32_t from = at > 120 ? at - 120 : 0;
    return "at byte " + std::to_string(at) + ": " + text.substr(from, at - from) + "<<here>>" + text.substr(at, 80);
  }
  for (uint32_t i = 0; i < ts_node_child_count(node); ++i) {
    std::string found = first_error(ts_node_child(node, i), text);
    if (!found.empty()) return found;
  }
  return "";
}

}  // namespace

TEST(TrainingText, EveryLanguageIsWholeCodeToItsGrammarTheSameEachRunAndVaried) {
  size_t count = 0;
  const SampleLanguage* languages = sample_languages(&count);
  ASSERT_GE(count, 4u);
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
  for (size_t l = 0; l < count; ++l) {
    const SampleLanguage& language = languages[l];
    SCOPED_TRACE(language.name);
    const TSLanguage* grammar = tessarin::parsing::grammar_by_name(language.name);
    ASSERT_NE(grammar, nullptr);
    ASSERT_TRUE(ts_parser_set_language(parser.get(), grammar));
    EXPECT_GT(language.files, 0u);
    std::set<std::string> seen;
    // A spread of the files a training run writes, the last one included.
    for (unsigned index : {0u, 1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u, language.files / 2, language.files - 1}) {
      SCOPED_TRACE("file " + std::to_string(index));
      const std::string text = sample(l, index);
      ASSERT_GT(text.size(), 1000u);
      EXPECT_EQ(sample(l, index), text) << "the same arguments wrote another text";
      EXPECT_TRUE(seen.insert(text).second) << "two files of one language are the same text";
      TSTree* tree = ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<uint32_t>(text.size()));
      ASSERT_NE(tree, nullptr);
      EXPECT_EQ(first_error(ts_tree_root_node(tree), text), "");
      ts_tree_delete(tree);
    }
  }
}
