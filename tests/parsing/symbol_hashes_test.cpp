/*
 * Checks symbol_content_hashes, which takes a path and file content and gives a list of symbol
 * names with the SHA-256 of each symbol's text. The path's extension decides whether there is a
 * list at all: nullopt means the file is not handled as source, an empty list means it has no
 * symbols.
 */
#include <gtest/gtest.h>

#include <string>

#include "hash/sha256.h"
#include "parsing/symbol_hashes.h"

namespace tessarin::parsing {
namespace {

TEST(SymbolContentHashes, NothingForNonSourceFiles) {
  EXPECT_EQ(symbol_content_hashes("README.md", "# Title\n"), std::nullopt);
  EXPECT_EQ(symbol_content_hashes("config.json", "{}"), std::nullopt);
  EXPECT_EQ(symbol_content_hashes("Makefile", "all:\n"), std::nullopt);
  // The extension is matched by case, so RS is not taken for rs.
  EXPECT_EQ(symbol_content_hashes("src/noext/Main.RS", "fn a() {}"), std::nullopt);
  // A path without a dot is its own extension.
  auto whole = symbol_content_hashes("rs", "fn a() {}");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 1u);
}

TEST(SymbolContentHashes, HashesFollowTheBodyNotTheDocs) {
  const std::string v1 = "/// one\nfn a() { 1 }\nfn b() { 2 }\n";
  const std::string v2 = "/// changed docs\nfn a() { 1 }\nfn b() { 3 }\n";
  auto h1 = symbol_content_hashes("lib.rs", v1);
  // The dot in the directory name must not be mistaken for the start of the extension.
  auto h2 = symbol_content_hashes("dir.x/lib.rs", v2);
  ASSERT_TRUE(h1 && h2);
  ASSERT_EQ(h1->size(), 2u);
  ASSERT_EQ(h2->size(), 2u);
  EXPECT_EQ((*h1)[0].first, "a");
  EXPECT_EQ((*h1)[1].first, "b");
  // Only the doc comment of a changed, so its hash stays the same, while the new body of b changes
  // the other.
  EXPECT_EQ((*h1)[0].second, (*h2)[0].second);
  EXPECT_NE((*h1)[1].second, (*h2)[1].second);
  EXPECT_EQ((*h1)[0].second, hash::sha256_hex("fn a() { 1 }"));
}

TEST(SymbolContentHashes, EmptyListForAFileWithoutSymbols) {
  auto h = symbol_content_hashes("empty.rs", "// nothing here\n");
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->empty());
}

TEST(SymbolContentHashes, UndecodableBytesHashTheRawSymbolText) {
  // Each bad byte decodes to three bytes; the hashed slice must still be the function.
  const std::string bad = "// \xFF\xFF\xFF\nfn a() { \"\xFE\" }\n";
  // The three bad bytes in the comment grow to nine when decoded, so the function starts at byte 7
  // of the raw text but at 13 of the decoded one. Offsets from one must not be used to slice the
  // other.
  auto h = symbol_content_hashes("a.rs", bad);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].second, hash::sha256_hex("fn a() { \"\xFE\" }"));
}

}  // namespace
}  // namespace tessarin::parsing
