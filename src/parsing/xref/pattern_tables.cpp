// The reference patterns of each language walked in one pass, each table the
// counterpart of that language's query text (query_texts.cpp), pattern for
// pattern and in its order.
#include <memory>
#include <utility>
#include <vector>

#include "parsing/languages/languages.h"
#include "parsing/xref/node_patterns.h"

namespace tessarin::parsing::xref {
namespace {

using Rows = std::vector<PatternRow>;

PatternRow path(std::vector<StepRow> steps) { return PatternRow{std::move(steps)}; }

// A path whose step `at` must hold, before the path's next node, a chain of children.
PatternRow path_after(std::vector<StepRow> steps, std::size_t at, std::vector<StepRow> before) {
  // The index at must leave a step after it, because the chain has to sit before that next node.
  // With at 0 and the steps class_definition, argument_list, identifier, the chain is sought among
  // the children of class_definition that precede the argument_list.
  return PatternRow{std::move(steps), at, std::move(before)};
}

// The same with the chain's first node the last named child before the path's.
PatternRow path_right_after(std::vector<StepRow> steps, std::size_t at, std::vector<StepRow> before) {
  return PatternRow{std::move(steps), at, std::move(before), true};
}

// A call with explicit type arguments wraps its callee in a generic_function, so the three callee
// shapes recur one step deeper: x.parse::<i32>() reaches parse through generic_function and
// field_expression. The impl rows need a trait child, so impl Display for Foo matches at Foo,
// while a plain impl Foo gives no kImplementing.
Rows rust_rows() {
  // At Foo in impl Display for Foo, the two-step impl row comes out before the one-step kType row.
  // Likewise const MAX gives kConstDef and then kRefValue for the same identifier.
  return {
      path({{"call_expression"}, {"identifier", "function", kCall}}),
      path({{"call_expression"}, {"scoped_identifier", "function", kQualifiedCall}, {"identifier", "name", kCall}}),
      path({{"call_expression"}, {"field_expression", "function"}, {"field_identifier", "field", kMethodCall}}),
      path({{"call_expression"}, {"generic_function", "function"}, {"identifier", "function", kCall}}),
      path({{"call_expression"},
            {"generic_function", "function"},
            {"scoped_identifier", "function", kQualifiedCall},
            {"identifier", "name", kCall}}),
      path({{"call_expression"},
            {"generic_function", "function"},
            {"field_expression", "function"},
            {"field_identifier", "field", kMethodCall}}),
      path({{"macro_invocation"}, {"identifier", "macro", kMacro}}),
      path({{"use_declaration"}, {"identifier", "argument", kImport}}),
      path({{"use_declaration"}, {"scoped_identifier", "argument", kImport}}),
      path({{"use_declaration"}, {"use_list", "argument", kImport}}),
      path({{"use_declaration"}, {"scoped_use_list", "argument", kImport}}),
      path({{"use_declaration"}, {"use_wildcard", "argument", kImport}}),
      path_after({{"use_as_clause"}, {"identifier", "alias", kAlias}}, 0, {{"_", "path", kAliasedPath}}),
      path({{"type_identifier", "", kType}}),
      path_after({{"impl_item"}, {"_", "type", kImplementing}}, 0, {{"type_identifier", "trait", kImplemented}}),
      path_after({{"impl_item"}, {"_", "type", kImplementing}}, 0, {{"scoped_type_identifier", "trait", kImplemented}}),
      path_after({{"impl_item"}, {"_", "type", kImplementing}}, 0, {{"generic_type", "trait", kImplemented}}),
      // The value pass.
      path({{"const_item"}, {"identifier", "name", kConstDef}}),
      path({{"static_item"}, {"identifier", "name", kConstDef}}),
      path({{"identifier", "", kRefValue}}),
  };
}
// Seventeen rows, indexes 0 to 16, precede the const_item row. The number is written by hand, so
// adding or removing a row above that one means changing it too.
constexpr std::uint32_t kRustValueStart = 17;

// The import rows end at the identifiers inside a dotted_name, so import os.path gives two kImport
// matches, os and then path. For import os.path as p the alias row also matches twice at p, once
// with os and once with path as kAliasedPath, since both are candidates of the before-chain.
Rows python_rows() {
  return {
      path({{"call"}, {"identifier", "function", kCall}}),
      path({{"call"}, {"attribute", "function"}, {"identifier", "attribute", kMethodCall}}),
      path({{"import_statement"}, {"dotted_name", "name"}, {"identifier", "", kImport}}),
      path({{"import_from_statement"}, {"dotted_name", "module_name"}, {"identifier", "", kImport}}),
      path({{"import_from_statement"}, {"dotted_name", "name"}, {"identifier", "", kImport}}),
      path({{"import_from_statement"}, {"relative_import", "module_name"}, {"dotted_name"}, {"identifier", "", kImport}}),
      path({{"import_statement"}, {"aliased_import", "name"}, {"dotted_name", "name"}, {"identifier", "", kImport}}),
      path({{"import_from_statement"}, {"aliased_import", "name"}, {"dotted_name", "name"}, {"identifier", "", kImport}}),
      path_after({{"aliased_import"}, {"identifier", "alias", kAlias}}, 0,
                 {{"dotted_name", "name"}, {"identifier", "", kAliasedPath}}),
      path({{"type"}, {"identifier", "", kType}}),
      path_after({{"class_definition"}, {"argument_list", "superclasses"}, {"identifier", "", kImplemented}}, 0,
                 {{"identifier", "name", kImplementing}}),
  };
}

// typescript_rows starts from this list, so the kinds and fields named here must exist in both
// grammars, or building NodePatterns throws. new Foo() shares the kCall slot with foo().
Rows javascript_rows() {
  return {
      path({{"call_expression"}, {"identifier", "function", kCall}}),
      path({{"call_expression"}, {"member_expression", "function"}, {"property_identifier", "property", kMethodCall}}),
      path({{"new_expression"}, {"identifier", "constructor", kCall}}),
      path({{"import_statement"}, {"string", "source", kImport}}),
      path({{"import_specifier"}, {"identifier", "name", kImport}}),
  };
}

Rows typescript_rows() {
  Rows rows = javascript_rows();
  // This row also ends at C in implements C, where it comes out after the four-step row below
  // despite its earlier place in the table.
  rows.push_back(path({{"type_identifier", "", kType}}));
  rows.push_back(path_after(
      {{"class_declaration"}, {"class_heritage"}, {"implements_clause"}, {"type_identifier", "", kImplemented}}, 0,
      {{"type_identifier", "name", kImplementing}}));
  // An extends target is parsed as an expression, hence identifier here against type_identifier
  // for implements. class A extends B implements C gives B and then C, both paired with A.
  rows.push_back(path_after(
      {{"class_declaration"}, {"class_heritage"}, {"extends_clause"}, {"identifier", "value", kImplemented}}, 0,
      {{"type_identifier", "name", kImplementing}}));
  return rows;
}

// Rooting the import row at import_spec covers a single import and a parenthesised group alike.
// The captured literal node includes its quotes.
Rows go_rows() {
  return {
      path({{"call_expression"}, {"identifier", "function", kCall}}),
      path({{"call_expression"}, {"selector_expression", "function"}, {"field_identifier", "field", kMethodCall}}),
      path({{"import_spec"}, {"interpreted_string_literal", "path", kImport}}),
      path({{"type_identifier", "", kType}}),
  };
}

Rows java_rows() {
  // The view points at a string literal, so the rows can still hold it after this function
  // returns.
  constexpr std::string_view kSuperTypes = "type_identifier|generic_type|scoped_type_identifier";
  // class A extends B implements C, D gives matches at B, C and D in that order, although the
  // interface row is listed first: the position of the end node outranks the row order.
  return {
      path({{"method_invocation"}, {"identifier", "name", kCall}}),
      path({{"object_creation_expression"}, {"type_identifier", "type", kCall}}),
      path({{"import_declaration"}, {"scoped_identifier", "", kImport}}),
      path({{"type_identifier", "", kType}}),
      path_after({{"class_declaration"}, {"super_interfaces", "interfaces"}, {"type_list"}, {kSuperTypes, "", kImplemented}},
                 0, {{"identifier", "name", kImplementing}}),
      path_after({{"class_declaration"}, {"superclass", "superclass"}, {kSuperTypes, "", kImplemented}}, 0,
                 {{"identifier", "name", kImplementing}}),
  };
}

// The include captures keep their delimiters: the quotes of a string_literal, the angle brackets
// of a system_lib_string.
Rows c_rows() {
  return {
      path({{"call_expression"}, {"identifier", "function", kCall}}),
      path({{"call_expression"}, {"field_expression", "function"}, {"field_identifier", "field", kMethodCall}}),
      path({{"preproc_include"}, {"string_literal", "path", kImport}}),
      path({{"preproc_include"}, {"system_lib_string", "path", kImport}}),
      path({{"type_identifier", "", kType}}),
  };
}

// In ns::f() the callee is a qualified_identifier, so the first row does not match and f is
// captured by the third. At vector in vector<int>, the template_type row matches first and the
// bare type_identifier row second, so one node gives kType twice.
Rows cpp_rows() {
  return {
      path({{"call_expression"}, {"identifier", "function", kCall}}),
      path({{"call_expression"}, {"field_expression", "function"}, {"field_identifier", "field", kMethodCall}}),
      path({{"qualified_identifier"}, {"identifier", "name", kCall}}),
      path({{"preproc_include"}, {"string_literal", "path", kImport}}),
      path({{"preproc_include"}, {"system_lib_string", "path", kImport}}),
      path({{"type_identifier", "", kType}}),
      path({{"template_type"}, {"type_identifier", "name", kType}}),
      path_after({{"class_specifier"}, {"base_class_clause"}, {"type_identifier", "", kImplemented}}, 0,
                 {{"type_identifier", "name", kImplementing}}),
  };
}

// The kind "type" is a supertype, which NodePatterns accepts only because these steps name a
// field. The base_list children are matched without one, so their concrete kinds get separate
// rows.
Rows csharp_rows() {
  return {
      path({{"invocation_expression"}, {"member_access_expression"}, {"identifier", "name", kMethodCall}}),
      path({{"invocation_expression"}, {"identifier", "function", kCall}}),
      path({{"object_creation_expression"}, {"identifier", "type", kCall}}),
      path({{"using_directive"}, {"qualified_name", "", kImport}}),
      path({{"using_directive"}, {"alias_qualified_name", "", kImport}}),
      path({{"using_directive"}, {"generic_name", "", kImport}}),
      path({{"using_directive"}, {"identifier", "", kImport}}),
      path({{"parameter"}, {"type", "type", kType}}),
      path({{"variable_declaration"}, {"type", "type", kType}}),
      path({{"property_declaration"}, {"type", "type", kType}}),
      path_after({{"class_declaration"}, {"base_list"}, {"identifier", "", kImplemented}}, 0,
                 {{"identifier", "name", kImplementing}}),
      path_after({{"class_declaration"}, {"base_list"}, {"qualified_name", "", kImplemented}}, 0,
                 {{"identifier", "name", kImplementing}}),
      path_after({{"class_declaration"}, {"base_list"}, {"generic_name", "", kImplemented}}, 0,
                 {{"identifier", "name", kImplementing}}),
  };
}

// The call rows overlap. a.b gives kMethodCall and then kCall at b, as both paths have two steps
// and table order decides. require gives kCall and then kImport, and the prefix test lets
// require_relative through as well. The kImport slot holds the method name, not the required path.
Rows ruby_rows() {
  return {
      path_after({{"call"}, {"identifier", "method", kMethodCall}}, 0, {{"_", "receiver"}}),
      path({{"call"}, {"identifier", "method", kCall}}),
      path({{"call"}, {"identifier", "method", kImport, "require"}}),
      path({{"constant", "", kType}}),
      path_after({{"class"}, {"superclass"}, {"constant", "", kImplemented}}, 0, {{"constant", "name", kImplementing}}),
      path_after({{"class"}, {"superclass"}, {"scope_resolution", "", kImplemented}}, 0,
                 {{"constant", "name", kImplementing}}),
  };
}

// a->b() and A::b() both put b in kMethodCall, so the slot does not tell an instance call from a
// static one.
Rows php_rows() {
  return {
      path({{"function_call_expression"}, {"qualified_name", "function"}, {"name", "", kCall}}),
      path({{"member_call_expression"}, {"name", "name", kMethodCall}}),
      path({{"scoped_call_expression"}, {"name", "name", kMethodCall}}),
      path({{"named_type"}, {"name", "", kType}}),
      path_after({{"class_declaration"}, {"class_interface_clause"}, {"name", "", kImplemented}}, 0,
                 {{"name", "name", kImplementing}}),
      path_after({{"class_declaration"}, {"base_clause"}, {"name", "", kImplemented}}, 0,
                 {{"name", "name", kImplementing}}),
  };
}

// In class A: B, two rows end at the type_identifier of B: the four-step class row comes first
// with kImplemented, then the user_type row with kType.
Rows swift_rows() {
  return {
      path({{"navigation_expression"}, {"simple_identifier", "", kMethodCall}}),
      path({{"import_declaration"}, {"identifier", "", kImport}}),
      path({{"user_type"}, {"type_identifier", "", kType}}),
      path_after({{"class_declaration"}, {"inheritance_specifier"}, {"user_type"}, {"type_identifier", "", kImplemented}},
                 0, {{"type_identifier", "name", kImplementing}}),
  };
}

// No step here names a field, so these rows match on kind and nesting alone.
Rows kotlin_rows() {
  return {
      path({{"call_expression"}, {"simple_identifier", "", kCall}}),
      path({{"navigation_expression"}, {"simple_identifier", "", kMethodCall}}),
      path({{"import_header"}, {"identifier", "", kImport}}),
      path({{"user_type"}, {"type_identifier", "", kType}}),
  };
}

// The query's call pattern has no root: a name (or a selector naming one)
// right before a selector with the arguments, under any parent.
Rows dart_rows() {
  // The helpers take their steps by value, so this shared path is copied and stays intact. A match
  // comes out when the walk reaches the argument_part, though the captured name lies in the
  // sibling before it.
  const std::vector<StepRow> call_path{{"*"}, {"selector"}, {"argument_part"}};
  // In a.b(1) the siblings are a, the selector .b and the selector (1). Only .b directly precedes
  // (1), so the second row captures b; without adjacency the first row would also take a as a
  // call.
  return {
      path_right_after(call_path, 0, {{"identifier", "", kCall}}),
      path_right_after(call_path, 0, {{"selector"}, {"unconditional_assignable_selector"}, {"identifier", "", kCall}}),
      path_right_after(call_path, 0, {{"selector"}, {"conditional_assignable_selector"}, {"identifier", "", kCall}}),
      path({{"import_specification"}, {"configurable_uri"}, {"uri"}, {"string_literal", "", kImport}}),
      path({{"type_identifier", "", kType}}),
  };
}

Rows perl_rows() {
  return {
      path({{"method_call_expression"}, {"method", "method", kMethodCall}}),
      path({{"require_expression"}, {"bareword", "", kImport}}),
  };
}

Rows elixir_rows() {
  // The first row hangs its chain on step 1, the dot, because left and right are both its
  // children. String.upcase(s) matches at upcase; a left side that is not an alias node gives no
  // match. In alias Foo.Bar the word alias is itself the call's target, and Foo.Bar is captured as
  // kImport.
  return {
      path_after({{"call"}, {"dot", "target"}, {"identifier", "right", kMethodCall}}, 1, {{"alias", "left"}}),
      path({{"call"}, {"identifier", "target", kCall}}),
      path_after({{"call"}, {"arguments"}, {"alias", "", kImport}}, 0, {{"identifier", "target"}}),
  };
}

}  // namespace

// Only meaningful for matches from the Rust table: a pattern_index of 17 or more belongs to the
// value pass.
std::uint32_t rust_value_pattern_start() { return kRustValueStart; }

const NodePatterns* reference_patterns(LanguageId language) {
  // Static storage lets the lambda below read the table without capturing it.
  static constexpr std::pair<LanguageId, Rows (*)()> kTables[] = {
      {LanguageId::Rust, rust_rows},     {LanguageId::Python, python_rows}, {LanguageId::JavaScript, javascript_rows},
      {LanguageId::TypeScript, typescript_rows}, {LanguageId::Go, go_rows}, {LanguageId::Java, java_rows},
      {LanguageId::C, c_rows},           {LanguageId::Cpp, cpp_rows},       {LanguageId::CSharp, csharp_rows},
      {LanguageId::Ruby, ruby_rows},     {LanguageId::Php, php_rows},       {LanguageId::Swift, swift_rows},
      {LanguageId::Kotlin, kotlin_rows}, {LanguageId::Dart, dart_rows},     {LanguageId::Perl, perl_rows},
      {LanguageId::Elixir, elixir_rows},
  };
  // Built together on first use (a static: concurrent first callers wait
  // for one build), then shared read-only.
  static const auto built = [] {
    // unique_ptr keeps each NodePatterns at one address while the vector grows; callers are handed
    // raw pointers to these objects.
    std::vector<std::pair<LanguageId, std::unique_ptr<NodePatterns>>> out;
    for (const auto& [id, rows] : kTables) {
      // The constructor throws on a kind or field its grammar lacks, so one bad row fails the
      // first call whatever language it asked for. The static then stays uninitialised, and the
      // next call tries the build again.
      out.emplace_back(id, std::make_unique<NodePatterns>(grammar_for_language(id), rows()));
    }
    return out;
  }();
  for (const auto& [id, patterns] : built) {
    if (id == language) return patterns.get();
  }
  // Reached when the language has no entry in kTables, so callers must test for null.
  return nullptr;
}

}  // namespace tessarin::parsing::xref
