// The generated training text (cmake/training/sample_code.c) is what the
// optimised build's grammars and parsing module are laid out by: every
// language's files must be real code to its grammar (a syntax error would
// train error recovery instead of the parse), the same on every run, varied
// between files, and named so that the load's extraction reads them as
// their language and finds definitions and references in them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include <tree_sitter/api.h>

#include "parsing/grammars.h"
#include "parsing/model.h"
#include "parsing/parse.h"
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

// The parsing module's trainer (cmake/training/extract_trainer.cpp) hands
// each file to parse_file_bytes under the name "sample<suffix>": a suffix the
// index does not read, or text the extraction finds nothing in, would leave
// that language's walks untrained.
TEST(TrainingText, EveryLanguagesFilesReachTheExtractionOfThatLanguage) {
  size_t count = 0;
  const SampleLanguage* languages = sample_languages(&count);
  for (size_t l = 0; l < count; ++l) {
    const SampleLanguage& language = languages[l];
    SCOPED_TRACE(language.name);
    const std::string suffix = language.suffix;
    ASSERT_EQ(suffix.front(), '.');
    const auto id = tessarin::parsing::language_from_extension(std::string_view(suffix).substr(1));
    ASSERT_TRUE(id.has_value()) << "the index reads no " << suffix << " file";
    EXPECT_FALSE(tessarin::parsing::is_config_language(*id));
    for (unsigned index : {0u, language.files - 1}) {
      SCOPED_TRACE("file " + std::to_string(index));
      auto read_as = *id;
      const std::string text = sample(l, index);
      auto parsed = tessarin::parsing::parse_file_bytes("sample" + suffix, text, read_as);
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_FALSE(parsed->has_syntax_errors);
      EXPECT_GE(parsed->symbols.size(), 1u);
      EXPECT_GE(parsed->references.size(), 10u);
    }
  }
}
