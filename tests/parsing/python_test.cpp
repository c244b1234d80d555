// Python symbols: functions and classes, decorated definitions, no doc ranges.
#include <gtest/gtest.h>

#include "parsing/model.h"
#include "web_symbol_rows.h"

namespace {

using tessarin::parsing::LanguageId;
using tessarin::parsing::SymbolKind;
using tessarin::testkit::web::Case;
using tessarin::testkit::web::expect_rows;

TEST(PythonSymbols, TableOfCases) {
  const std::vector<Case> cases = {
      {"function and class at the top level",
       "def f(a):\n    return a\n\nclass A:\n    pass\n",
       {{"f", SymbolKind::Function, 0, "def f(a):\n    return a", 0, 1},
        {"A", SymbolKind::Class, 0, "class A:\n    pass", 3, 4}}},
      {"a method is a Function one level below its class",
       "class A:\n    def m(self):\n        pass\n    async def n(self): pass\n",
       {{"A", SymbolKind::Class, 0,
         "class A:\n    def m(self):\n        pass\n    async def n(self): pass", 0, 3},
        {"m", SymbolKind::Function, 1, "def m(self):\n        pass", 1, 2},
        {"n", SymbolKind::Function, 1, "async def n(self): pass", 3, 3}}},
      {"a decorated function starts at its first decorator; the lambda inside the decorator "
       "is not visited",
       "@dec(lambda x: x)\n@other\ndef f(a):\n    def g(): pass\n    return a\n",
       {{"f", SymbolKind::Function, 0,
         "@dec(lambda x: x)\n@other\ndef f(a):\n    def g(): pass\n    return a", 0, 4},
        {"g", SymbolKind::Function, 1, "def g(): pass", 3, 3}}},
      {"a decorated class and a decorated method inside it",
       "@dataclass\nclass P:\n    @property\n    def x(self): return 1\n",
       {{"P", SymbolKind::Class, 0,
         "@dataclass\nclass P:\n    @property\n    def x(self): return 1", 0, 3},
        {"x", SymbolKind::Function, 1, "@property\n    def x(self): return 1", 2, 3}}},
      {"docstrings and comments give no doc range",
       "# about C\nclass C:\n    \"\"\"Doc.\"\"\"\n    x = 1\n",
       {{"C", SymbolKind::Class, 0, "class C:\n    \"\"\"Doc.\"\"\"\n    x = 1", 1, 3}}},
      {"nesting counts every function and class level",
       "def outer():\n    class Inner:\n        def deep(self): pass\n",
       {{"outer", SymbolKind::Function, 0,
         "def outer():\n    class Inner:\n        def deep(self): pass", 0, 2},
        {"Inner", SymbolKind::Class, 1, "class Inner:\n        def deep(self): pass", 1, 2},
        {"deep", SymbolKind::Function, 2, "def deep(self): pass", 2, 2}}},
      {"assignments and lambdas are not symbols", "X = 1\nf = lambda: 0\n", {}},
  };
  // The case without rows is a check as well: a module with only an assignment and a lambda must
  // give no symbols.
  for (const auto& c : cases) expect_rows(LanguageId::Python, c);
}

}  // namespace
