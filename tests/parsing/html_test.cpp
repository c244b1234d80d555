// HTML symbols: top-level and custom elements, '#ref' attributes, and the
// Angular control-flow blocks and '@let' lines found in text.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "live_index/build/indexing_pool.h"
#include "parsing/extractor.h"
#include "parsing/model.h"
#include "parsing/parse.h"
#include "web_symbol_rows.h"

namespace {

using tessarin::parsing::LanguageId;
using tessarin::parsing::SymbolKind;
using tessarin::testkit::web::Case;
using tessarin::testkit::web::expect_rows;

TEST(HtmlSymbols, Elements) {
  const std::vector<Case> cases = {
      {"top-level elements and custom elements; plain nested elements are skipped but count "
       "for depth",
       "<div><span><my-widget></my-widget></span><b>x</b></div>\n<p>y</p>\n",
       {{"div", SymbolKind::Other, 0,
         "<div><span><my-widget></my-widget></span><b>x</b></div>", 0, 0},
        {"my-widget", SymbolKind::Other, 2, "<my-widget></my-widget>", 0, 0},
        {"p", SymbolKind::Other, 0, "<p>y</p>", 1, 1}}},
      {"ng-template is a custom element at any depth; a self-closing tag has a name too",
       "<section><ng-template/></section>\n",
       {{"section", SymbolKind::Other, 0, "<section><ng-template/></section>", 0, 0},
        {"ng-template", SymbolKind::Other, 1, "<ng-template/>", 0, 0}}},
      {"the tag name keeps its letter case",
       "<DIV>a</DIV>\n",
       {{"DIV", SymbolKind::Other, 0, "<DIV>a</DIV>", 0, 0}}},
      {"script and style elements yield nothing and keep the depth of what follows",
       "<script>var x = 1;</script><style>.a{}</style>\n", {}},
      {"the document's children stay at depth 0; ids and classes are not indexed",
       "<!DOCTYPE html>\n<html id=\"h\" class=\"c\"><body><x-app></x-app></body></html>\n",
       {{"html", SymbolKind::Other, 0,
         "<html id=\"h\" class=\"c\"><body><x-app></x-app></body></html>", 1, 1},
        {"x-app", SymbolKind::Other, 2, "<x-app></x-app>", 1, 1}}},
  };
  for (const auto& c : cases) expect_rows(LanguageId::Html, c);
}

TEST(HtmlSymbols, TemplateReferenceVariables) {
  const std::vector<Case> cases = {
      {"'#name' gives a Variable with the attribute's range at the element's depth; '#' alone "
       "gives nothing",
       "<div><input #nameInput # value=\"v\"></div>\n",
       {{"div", SymbolKind::Other, 0, "<div><input #nameInput # value=\"v\"></div>", 0, 0},
        {"nameInput", SymbolKind::Variable, 1, "#nameInput", 0, 0}}},
      {"references on a custom element and on a self-closing tag",
       "<p><my-el #a #b></my-el><ng-template #t/></p>\n",
       {{"p", SymbolKind::Other, 0, "<p><my-el #a #b></my-el><ng-template #t/></p>", 0, 0},
        {"my-el", SymbolKind::Other, 1, "<my-el #a #b></my-el>", 0, 0},
        {"a", SymbolKind::Variable, 1, "#a", 0, 0},
        {"b", SymbolKind::Variable, 1, "#b", 0, 0},
        {"ng-template", SymbolKind::Other, 1, "<ng-template #t/>", 0, 0},
        {"t", SymbolKind::Variable, 1, "#t", 0, 0}}},
  };
  for (const auto& c : cases) expect_rows(LanguageId::Html, c);
}

TEST(HtmlSymbols, TemplateTextLines) {
  const std::vector<Case> cases = {
      {"control-flow blocks cover their whole line, leading white space included",
       "<div>hello\n  @if (user.loggedIn) {\n  @for (item of items; track item.id) {\n"
       "  @switch(mode){\n  @defer {\n  } @else {\n  @case (x) {\n  @empty {\nend</div>\n",
       {{"div", SymbolKind::Other, 0,
         "<div>hello\n  @if (user.loggedIn) {\n  @for (item of items; track item.id) {\n"
         "  @switch(mode){\n  @defer {\n  } @else {\n  @case (x) {\n  @empty {\nend</div>",
         0, 8},
        {"@if", SymbolKind::Module, 1, "  @if (user.loggedIn) {", 1, 1},
        {"@for", SymbolKind::Module, 1, "  @for (item of items; track item.id) {", 2, 2},
        {"@switch", SymbolKind::Module, 1, "  @switch(mode){", 3, 3},
        {"@defer", SymbolKind::Module, 1, "  @defer {", 4, 4}}},
      {"the keyword must be followed by '{', ' ' or '('",
       "<p>x\n@iffy {\n@if\n@if\t(x)\n@for{\n</p>\n",
       {{"p", SymbolKind::Other, 0, "<p>x\n@iffy {\n@if\n@if\t(x)\n@for{\n</p>", 0, 5},
        {"@for", SymbolKind::Module, 1, "@for{", 4, 4}}},
      {"@let declarations", "<p>x\n@let total = a + b;\n@let $x1=1;\n@let  x = 1;\n@let é_2 = 3;</p>\n",
       {{"p", SymbolKind::Other, 0,
         "<p>x\n@let total = a + b;\n@let $x1=1;\n@let  x = 1;\n@let é_2 = 3;</p>", 0, 4},
        {"total", SymbolKind::Variable, 1, "@let total = a + b;", 1, 1},
        {"$x1", SymbolKind::Variable, 1, "@let $x1=1;", 2, 2},
        {"é_2", SymbolKind::Variable, 1, "@let é_2 = 3;", 4, 4}}},
      {"rows count from the text node's start row; a carriage return stays on its line",
       "<div>\n\n\n\n\n\n\n\n\n\n"
       "start\r\n  more\r\n  @if (a) {\r\n  tail\r\n</div>\n",
       {{"div", SymbolKind::Other, 0,
         "<div>\n\n\n\n\n\n\n\n\n\nstart\r\n  more\r\n  @if (a) {\r\n  tail\r\n</div>", 0, 14},
        {"@if", SymbolKind::Module, 1, "  @if (a) {\r", 12, 12}}},
      {"a text node directly in the document keeps depth 0",
       "@if (x) {\n<b>y</b>\n}\n",
       {{"@if", SymbolKind::Module, 0, "@if (x) {", 0, 0},
        {"b", SymbolKind::Other, 0, "<b>y</b>", 1, 1}}},
  };
  for (const auto& c : cases) expect_rows(LanguageId::Html, c);
}

// Each element level is one nested walk, under the guard that every walk on
// the thread shares. A tree deep enough to reach the limit takes the grammar
// seconds to parse, so the test holds most of the limit itself.
TEST(HtmlSymbols, NestingStopsAtTheSharedWalkGuard) {
  using tessarin::parsing::WalkGuard;
  std::vector<std::unique_ptr<WalkGuard>> held;
  while (WalkGuard::active() < WalkGuard::kMaxNestedWalks - 4) {
    held.push_back(std::make_unique<WalkGuard>());
  }
  std::string source;
  for (int i = 0; i < 10; ++i) source += "<x-a>";
  for (int i = 0; i < 10; ++i) source += "</x-a>";
  auto parsed = tessarin::parsing::parse_source(source, LanguageId::Html);
  held.clear();
  ASSERT_TRUE(parsed.ok());
  // The document's walk and three element walks fit: four elements are offered.
  ASSERT_EQ(parsed->symbols.size(), 4u);
  EXPECT_EQ(parsed->symbols.back().depth, 3u);
}

// Deep element trees on a thread with the indexing pool's default 4 MiB
// stack, where a sanitizer build's frames are several times their usual
// size: the walk ends without exhausting the stack.
TEST(HtmlSymbols, DeepTreesOnAnIndexingThreadStack) {
  auto nested = [](std::string_view open, std::string_view close, int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
  };
  const struct {
    const char* label;
    std::string text;
    std::size_t symbols;
  } rows[] = {
      {"2,500 nested elements", nested("<div>", "</div>", 2'500), 1},
      // Each element's child walk is one more nested walk: the guard lets
      // the first 1,024 be offered.
      {"2,500 nested custom elements", nested("<x-a>", "</x-a>", 2'500), 1'024},
  };
  tessarin::live_index::IndexingPool pool(1, 4 * 1024 * 1024);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::optional<tessarin::Result<tessarin::parsing::ParsedFile>> parsed;
    // The parse budget is not under test here, and an instrumented build on a
    // busy machine can spend more than it on these trees.
    pool.parallel_for(1, [&](std::size_t) {
      parsed.emplace(tessarin::parsing::parse_source(row.text, LanguageId::Html, std::chrono::seconds(120)));
    });
    ASSERT_TRUE(parsed && parsed->ok()) << parsed->error().message();
    EXPECT_EQ((*parsed)->symbols.size(), row.symbols);
  }
}

}  // namespace
