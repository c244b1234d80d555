// Concept matching, stems, residual and query terms, and the project's
// dependency names with the libraries they add to a concept.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/hand_index.h"
#include "tools/explore/concepts.h"

namespace tessarin::tools::explore_steps {
namespace {

using testkit::HandFile;
using testkit::HandReference;
using testkit::HandSymbol;
using K = parsing::SymbolKind;

// Checks how a query's words lead to a concept row, which words remain for the search, and which
// project dependencies add libraries to a concept. The first two tests call plain string
// functions; the phrase the matcher returns is the kind of value the residual step takes as its
// second argument. The third test builds an index by hand, collects dependency names from it, and
// separately passes literal name lists to the library lookup.
std::string label_of(std::string_view query) {
  auto m = match_explore_concepts(query);
  return m ? std::string(m->second->label) : "-";
}

// Returns a reference into the table, so the table must outlive this call. An unknown label
// throws, which fails the calling test.
const ExploreConcept& concept_labelled(std::string_view label) {
  for (const auto& row : explore_concepts())
    if (row.label == label) return row;
  throw std::runtime_error("no row");
}

TEST(ExploreConcepts, TableMatchingAndStems) {
  EXPECT_EQ(explore_concepts().size(), 26u);
  // Case, the width of blanks and word order do not matter: "handling errors" has the stems handl
  // and error, as "error handling" does. The wide space U+3000 counts as a blank, so that query
  // holds no words.
  const std::pair<const char*, const char*> rows[] = {
      {"Error Handling", "Error Handling"},
      {"ERROR \t  handling", "Error Handling"},
      {"handling errors", "Error Handling"},
      // Row 13 comes before row 14, though parser and parsing share a stem.
      {"test the parser", "Testing"},
      {"apis", "API / HTTP"},
      {"API", "API / HTTP"},
      {"gpu", "-"},
      {"io", "-"},
      {"serializer", "Serialization"},
      {"authenticated users", "Authentication"},
      // The question mark stays part of the word.
      {"error handling?", "-"},
      {"", "-"},
      {" \u3000 ", "-"},
      // An exact phrase of a later row beats a stemmed match of an earlier one.
      {"errors in file watching", "File Watching"},
      {"how does error handling work", "Error Handling"},
  };
  for (const auto& [q, want] : rows) EXPECT_EQ(label_of(q), want) << q;
  // The first member is the matched phrase in lower case, not the query's own spelling.
  EXPECT_EQ(match_explore_concepts("Error Handling")->first, "error handling");

  // A stem need not be a word, only agree between forms. Lower-casing comes with it (Parsing gives
  // pars), a plural loses just its s (uses gives use), and class and is keep theirs.
  const std::pair<const char*, const char*> stems[] = {
      {"serialization", "serial"}, {"handling", "handl"}, {"errors", "error"}, {"uses", "use"},
      {"class", "class"},          {"Parsing", "pars"},   {"ties", "tie"},     {"is", "is"},
  };
  for (const auto& [w, want] : stems) EXPECT_EQ(stem_word(w), want) << w;
}

TEST(ExploreConcepts, ResidualAndQueryTerms) {
  using V = std::vector<std::string>;
  EXPECT_EQ(residual_query_terms("how does error handling work", "error handling"), (V{"how", "does", "work"}));
  // Words are removed by exact form, not by stem: serializer leads to the Serialization row above,
  // yet stays a residual term here.
  EXPECT_EQ(residual_query_terms("serializer json", "serialization"), (V{"serializer", "json"}));
  EXPECT_EQ(residual_query_terms("ERROR handling for the Parser io", "error handling"), (V{"parser"}));
  // Punctuation goes from the ends of a word, including multi-byte marks, but inner "::", "-" and
  // "_" stay, and "--flag:" keeps even its outer ones. Case and duplicates are kept.
  const std::pair<const char*, V> rows[] = {
      {"What is the frecency decay?", {"frecency", "decay"}},
      {"a an the of", {}},
      {"is it", {}},
      {"", {}},
      {"?!  ...", {}},
      {"parse parse", {"parse", "parse"}},
      {"(tree-sitter) a::b, snake_case!", {"tree-sitter", "a::b", "snake_case"}},
      {"\xC2\xABÜber\xC2\xBB", {"Über"}},
      {"--flag:", {"--flag:"}},
  };
  for (const auto& [q, want] : rows) EXPECT_EQ(query_terms_without_stop_words(q), want) << q;
}

TEST(ExploreConcepts, ProjectDependencies) {
  using R = parsing::ReferenceKind;
  std::vector<HandReference> imports;
  for (int i = 0; i < 5; ++i) imports.push_back({"Result", "anyhow::Result", R::Import});
  imports.push_back({"Error", "thiserror::Error", R::Import});
  // Without a qualified name the plain name counts. The next three add nothing: "::x" has no text
  // before its first separator, "a" is a single letter, and the Tokio reference is a call.
  imports.push_back({"miette", std::nullopt, R::Import});
  imports.push_back({"x", "::x", R::Import});
  imports.push_back({"a", std::nullopt, R::Import});
  imports.push_back({"Tokio", "Tokio::spawn", R::Call});
  // Cargo names are lower-cased with dashes turned to underscores (My-Lib gives my_lib), while
  // package.json names keep the dash. The nested serde.version key adds no second entry, and the
  // .bak path is not read as a manifest.
  auto index = testkit::hand_index({
      {"src/main.rs", parsing::LanguageId::Rust, {}, imports},
      {"Cargo.toml",
       parsing::LanguageId::Toml,
       {{"dependencies", K::Key},
        {"dependencies.My-Lib", K::Key},
        {"dependencies.anyhow", K::Key},
        {"dependencies.serde", K::Key},
        {"dependencies.serde.version", K::Key},
        {"dev-dependencies.Dev-Only", K::Key},
        {"dev-dependencies.z", K::Key},
        {"build-dependencies.cc", K::Key}}},
      {"web/package.json", parsing::LanguageId::Json, {{"devDependencies.Left-Pad", K::Key}, {"dependencies.", K::Key}}},
      {"tools/Cargo.toml.bak", parsing::LanguageId::Rust, {{"dependencies.bak_only", K::Key}}},
  });
  const auto deps = collect_project_dependencies(index);
  // anyhow: 5 imports, its manifest entry adds nothing; the rest once each, by name.
  EXPECT_EQ(deps, (std::vector<std::string>{"anyhow", "dev_only", "left-pad", "miette", "my_lib", "serde", "thiserror"}));

  // Fifty libraries each get one, two and three imports. The cap of 100 therefore keeps those with
  // three and two, and drops those with one. Zero-padded numbers make name order equal number
  // order.
  std::vector<HandReference> many;
  for (int i = 0; i < 150; ++i)
    for (int k = 0; k <= i % 3; ++k) many.push_back({"x", fmt::format("lib{:03}::x", i), R::Import});
  const auto top = collect_project_dependencies(testkit::hand_index({{"a.rs", parsing::LanguageId::Rust, {}, many}}));
  ASSERT_EQ(top.size(), 100u);
  EXPECT_EQ(top.front(), "lib002");  // 3 imports, first by name
  EXPECT_EQ(top.back(), "lib148");   // the last of those imported twice (1, 4, ... 148)

  using V = std::vector<std::string>;
  // The result does not follow the order of the names passed in: miette is first there and last
  // here. Upper-case ANYHOW adds nothing, so callers need the lower-case names that collection
  // produces.
  EXPECT_EQ(libraries_for_concept(concept_labelled("Error Handling"), {"miette", "ANYHOW", "thiserror"}),
            (V{"thiserror", "miette"}));
  EXPECT_EQ(libraries_for_concept(concept_labelled("Concurrency"), {"rayon", "serde", "tokio"}), (V{"tokio", "rayon"}));
  EXPECT_EQ(libraries_for_concept(concept_labelled("Concurrency"), {"serde"}), V{});
  EXPECT_EQ(libraries_for_concept(concept_labelled("Actor Supervision"), {"tokio", "actor"}), V{});
}

}  // namespace
}  // namespace tessarin::tools::explore_steps
