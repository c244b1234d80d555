/*
 * Checks how Elixir source turns into symbols, and which lines above a definition count as its
 * documentation. Two tests compare tables of snippets with expected symbols through a shared
 * helper. The last one parses a text with tree-sitter itself and puts single nodes to the doc
 * attribute check, which allows it to pair a node with a text it was not parsed from.
 */
#include <gtest/gtest.h>

#include <tree_sitter/api.h>

#include "parsing/grammars.h"
#include "parsing/langs_misc_cases.h"
#include "parsing/languages/elixir.h"

namespace tessarin::parsing {
namespace {

using testcases::SymbolCase;
using K = SymbolKind;

TEST(ElixirSymbols, DefinitionsAndDepths) {
  // A row is kind, name, depth, first and last line from 0. A defmodule deepens its contents, so f
  // inside B inside A has depth 2; defprotocol and defimpl have no row and add no level, so both g
  // rows stay at 0. The operator definition "a <<< b" has no row either.
  const SymbolCase cases[] = {
      {"definition keywords and name forms",
       R"(defmodule MyApp.Repo do
  def start(a, b) do
    a + b
  end
  def version, do: 1
  defp check(x) when x > 0 do
    x
  end
  defp hidden(x), do: x
  defmacro my_macro(ast), do: ast
  defmacrop private_macro, do: nil
  defstruct [:id]
  IO.puts("loaded")
  helper(1)
end
)",
       {{K::Module, "MyApp.Repo", 0, 0, 14},
        {K::Function, "start", 1, 1, 3},
        {K::Function, "version", 1, 4, 4},
        // A guarded head is named by the call left of its 'when'.
        {K::Function, "check", 1, 5, 7},
        {K::Function, "hidden", 1, 8, 8},
        {K::Function, "my_macro", 1, 9, 9},
        {K::Function, "private_macro", 1, 10, 10}}},
      {"nested modules deepen, other calls do not",
       R"(defmodule A do
  defmodule B do
    def f, do: :ok
  end
end
defprotocol P do
  def g(x)
end
defimpl P, for: A do
  def g(x), do: x
end
)",
       {{K::Module, "A", 0, 0, 4},
        {K::Module, "B", 1, 1, 3},
        {K::Function, "f", 2, 2, 2},
        {K::Function, "g", 0, 6, 6},
        {K::Function, "g", 0, 9, 9}}},
      {"guarded heads of every form",
       R"(defmodule G do
  def fetch(map, key) when is_map(map) do
    map
  end
  defp all(:get, data, next)
       when is_list(data) do
    data
  end
  def zero when true, do: 0
  defmacro is_pos(x) when is_integer(x) when x > 0, do: x
  def a <<< b, do: a
end
)",
       {{K::Module, "G", 0, 0, 11},
        {K::Function, "fetch", 1, 1, 3},
        {K::Function, "all", 1, 4, 7},
        {K::Function, "zero", 1, 8, 8},
        {K::Function, "is_pos", 1, 9, 9}}},
      {"a module name is trimmed and kept whole",
       "defmodule   Deep.Name.Space   do\nend\n",
       {{K::Module, "Deep.Name.Space", 0, 0, 1}}},
  };
  for (const auto& c : cases) testcases::expect_symbols(LanguageId::Elixir, c);
}

TEST(ElixirSymbols, DocAttributesAndComments) {
  // A sixth field gives the expected doc text. Adjoining comments and attributes merge into one
  // range, as for "long", whose later lines keep their indentation. The blank line under @doc
  // "Far" cuts it off from "far", and @specs is no doc attribute, so the second case's g has none.
  const SymbolCase cases[] = {
      {"@doc, @moduledoc and comments document the definition below",
       R"(# The app.
defmodule App do
  @moduledoc "App module"
  def first, do: 1
  @doc "Runs"
  def run, do: :ok
  # Stops
  def stop, do: :ok
  @spec only() :: :ok
  def only, do: :ok
  @doc "Far"

  def far, do: :ok
  # Note
  @doc """
  Long
  """
  def long, do: :ok
  @typedoc "A type"
  def typed, do: 1
end
)",
       {{K::Module, "App", 0, 1, 20, "# The app."},
        {K::Function, "first", 1, 3, 3, "@moduledoc \"App module\""},
        {K::Function, "run", 1, 5, 5, "@doc \"Runs\""},
        {K::Function, "stop", 1, 7, 7, "# Stops"},
        {K::Function, "only", 1, 9, 9, "@spec only() :: :ok"},
        {K::Function, "far", 1, 12, 12},
        {K::Function, "long", 1, 17, 17, "# Note\n  @doc \"\"\"\n  Long\n  \"\"\""},
        {K::Function, "typed", 1, 19, 19, "@typedoc \"A type\""}}},
      // @spec, @impl and @deprecated belong to the definition below, as @doc does.
      {"@spec between @doc and def",
       R"(@doc "Doc"
@spec f() :: :ok
def f, do: :ok
@specs 1
def g, do: :ok
)",
       {{K::Function, "f", 0, 2, 2, "@doc \"Doc\"\n@spec f() :: :ok"}, {K::Function, "g", 0, 4, 4}}},
  };
  for (const auto& c : cases) testcases::expect_symbols(LanguageId::Elixir, c);
}

TEST(ElixirSymbols, DocAttributeTest) {
  TSParser* parser = ts_parser_new();
  // The parser needs its language before it can parse; without one it returns no tree.
  ASSERT_TRUE(ts_parser_set_language(parser, grammar_by_name("elixir")));
  const std::string text = "  @doc \"x\"\n@docs 1\n@moduledoc false\n@spec f\n@typedoc \"t\"\n@specs 1\n";
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), text.size());
  TSNode root = ts_tree_root_node(tree);
  // The loop below indexes these children by position, so a different count must end the test
  // here.
  ASSERT_EQ(ts_node_named_child_count(root), 6u);
  // One answer per source line, in order: "@docs 1" is expected to count, "@specs 1" is not.
  const bool expected[] = {true, true, true, true, true, false};
  for (std::uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(is_elixir_doc_attribute(ts_node_named_child(root, i), text), expected[i]) << i;
  }
  // The first node's range (bytes 2 to 10) ends inside the euro sign here.
  const std::string split = "  @doc \"\xe2\x82\xac\"\n";
  // The node keeps its offsets from the first text. Here the euro sign fills bytes 8 to 10, so a
  // range ending before 10 holds two of its three bytes, which is not valid UTF-8, and the answer
  // is false despite the leading @doc.
  EXPECT_FALSE(is_elixir_doc_attribute(ts_node_named_child(root, 0), split));
  // The nodes point into the tree, so it is freed only after the last check.
  ts_tree_delete(tree);
  ts_parser_delete(parser);
}

}  // namespace
}  // namespace tessarin::parsing
