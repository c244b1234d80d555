// The reference query texts, one per code language, and the two texts of the
// Rust constant-value pass. Each is compiled against the grammar that parses
// its language (parsing/xref/queries.cpp).
#include "parsing/xref/queries.h"

namespace tessarin::parsing::xref {

// The extern declarations in queries.h give these constants external linkage; a namespace-scope
// const without one would be private to its file. Capture names are a contract with
// slot_for_capture in xref.cpp, and a name unknown there is ignored. `Vec::new()` fills two slots
// in one match and becomes a single call `new` qualified as `Vec::new`. A group such as `use
// a::{b, c}` is captured whole and split by expand_use_tree into a::b and a::c. A match with both
// import captures yields just an alias entry: `use a::B as C` maps C to B.
const std::string_view kRustQuery = R"q(
; Simple function calls: foo()
(call_expression function: (identifier) @ref.call)

; Qualified calls: Vec::new()  — capture the scoped_identifier for qualified_name too
(call_expression function: (scoped_identifier name: (identifier) @ref.call) @ref.qualified_call)

; Method calls: self.push()
(call_expression function: (field_expression field: (field_identifier) @ref.method_call))

; The same with a turbofish: parse::<u32>(), mpsc::channel::<T>(), iter.collect::<Vec<_>>()
(call_expression function: (generic_function function: (identifier) @ref.call))
(call_expression function: (generic_function function: (scoped_identifier name: (identifier) @ref.call) @ref.qualified_call))
(call_expression function: (generic_function function: (field_expression field: (field_identifier) @ref.method_call)))

; Macro invocations: println!()
(macro_invocation macro: (identifier) @ref.macro)

; Use declarations: use std::collections::HashMap
(use_declaration argument: (identifier) @ref.import)
(use_declaration argument: (scoped_identifier) @ref.import)
(use_declaration argument: (use_list) @ref.import)
(use_declaration argument: (scoped_use_list) @ref.import)
(use_declaration argument: (use_wildcard) @ref.import)

; Import with alias: use HashMap as Map
(use_as_clause path: (_) @import.original alias: (identifier) @import.alias)

; Type references (in function params, return types, struct fields, etc.)
(type_identifier) @ref.type

; Trait implementations: impl Trait for Struct
; for any implementing type: Box<T>, &[u8], io::Cursor<T>
(impl_item trait: (type_identifier) @ref.implements type: (_) @ref.implements_target)
(impl_item trait: (scoped_type_identifier) @ref.implements type: (_) @ref.implements_target)
(impl_item trait: (generic_type) @ref.implements type: (_) @ref.implements_target)
)q";

// Each identifier of a dotted name is a match of its own, so `import pkg.util` records both pkg
// and util; python_import_path then rebuilds the path up to that identifier, giving util the
// qualified name pkg.util and pkg none. The aliased patterns are needed beside the plain ones
// because an aliased_import node stands between the statement and the dotted_name. `class Foo(A,
// B)` gives two matches, one per base, with Foo as the target in both.
const std::string_view kPythonQuery = R"q(
; Function calls: foo(x)
(call function: (identifier) @ref.call)

; Method calls: obj.method()
(call function: (attribute attribute: (identifier) @ref.method_call))

; Import statements: import os
(import_statement name: (dotted_name (identifier) @ref.import))

; From imports: from os import path
(import_from_statement module_name: (dotted_name (identifier) @ref.import))
(import_from_statement name: (dotted_name (identifier) @ref.import))

; Relative imports: from .utils import load, from ..pkg import util
(import_from_statement module_name: (relative_import (dotted_name (identifier) @ref.import)))

; Aliased imports: import pkg.util as u, from pkg import util as u2
(import_statement name: (aliased_import name: (dotted_name (identifier) @ref.import)))
(import_from_statement name: (aliased_import name: (dotted_name (identifier) @ref.import)))

; Import alias: import numpy as np
(aliased_import name: (dotted_name (identifier) @import.original) alias: (identifier) @import.alias)

; Type annotations: x: MyType
(type (identifier) @ref.type)

; Class inheritance: class Foo(Base)
(class_definition
  name: (identifier) @ref.implements_target
  superclasses: (argument_list (identifier) @ref.implements))
)q";

// `new Foo()` shares @ref.call with plain calls, so both become records of the same kind. The
// import source is captured with its quotes, which add_import_record strips: './lib/util' becomes
// the name util. Each specifier matches separately, so `import { a, b } from 'm'` yields three
// import records: m, a and b.
const std::string_view kJavaScriptQuery = R"q(
; Function calls: foo()
(call_expression function: (identifier) @ref.call)

; Method calls: obj.method()
(call_expression function: (member_expression property: (property_identifier) @ref.method_call))

; Constructor: new Foo()
(new_expression constructor: (identifier) @ref.call)

; Import statements: import React from 'react'
(import_statement source: (string) @ref.import)

; Import specifiers: import { Component } from 'react'
(import_specifier name: (identifier) @ref.import)
)q";

// Class names are type_identifier nodes here and identifier nodes in the JavaScript text, so the
// general type pattern also records the name at its own declaration. An implemented interface is a
// type, while the extended class is an expression, hence the different node kinds in the last two
// patterns. `class Foo extends Bar implements Baz` yields Implements records for Bar and Baz, both
// with Foo as target.
const std::string_view kTypeScriptQuery = R"q(
; Function calls: foo()
(call_expression function: (identifier) @ref.call)

; Method calls: obj.method()
(call_expression function: (member_expression property: (property_identifier) @ref.method_call))

; Constructor: new Foo()
(new_expression constructor: (identifier) @ref.call)

; Import statements: import React from 'react'
(import_statement source: (string) @ref.import)

; Import specifiers: import { Component } from 'react'
(import_specifier name: (identifier) @ref.import)

; TypeScript type references: param: MyType
(type_identifier) @ref.type

; Class implements: class Foo implements Bar
(class_declaration
  name: (type_identifier) @ref.implements_target
  (class_heritage
    (implements_clause
      (type_identifier) @ref.implements)))

; Class extends: class Foo extends Bar
(class_declaration
  name: (type_identifier) @ref.implements_target
  (class_heritage
    (extends_clause
      value: (identifier) @ref.implements)))
)q";

// A selector call keeps just the member: `fmt.Println()` is recorded as Println without a
// qualified name. The path "net/http" is captured with its quotes and reduced to http, the part
// after the last slash. The type pattern has no surrounding node, so it matches the name in `type
// T struct` as well as later uses of T.
const std::string_view kGoQuery = R"q(
; Simple function calls: foo()
(call_expression function: (identifier) @ref.call)

; Selector calls: fmt.Println()
(call_expression function: (selector_expression field: (field_identifier) @ref.method_call))

; Import specs: import "fmt"
(import_spec path: (interpreted_string_literal) @ref.import)

; Type references
(type_identifier) @ref.type
)q";

// `new ArrayList()` yields two records, a call from the creation pattern and a type usage from the
// general one. An import is captured as one scoped_identifier, so java.util.ArrayList gets the
// name ArrayList and the full path as its qualified name. The bracketed alternatives capture the
// whole node, so for `implements Bar<T>` the recorded name is `Bar<T>`, arguments included.
const std::string_view kJavaQuery = R"q(
; Method invocations: obj.println()
(method_invocation name: (identifier) @ref.call)

; Object creation: new ArrayList()
(object_creation_expression type: (type_identifier) @ref.call)

; Import declarations: import java.util.ArrayList
(import_declaration (scoped_identifier) @ref.import)

; Type references
(type_identifier) @ref.type

; Class implements: class Foo implements Bar
(class_declaration
  name: (identifier) @ref.implements_target
  interfaces: (super_interfaces
    (type_list [(type_identifier) (generic_type) (scoped_type_identifier)] @ref.implements)))

; Class extends: class Foo extends Bar, Bar<T> or a.b.Bar
(class_declaration
  name: (identifier) @ref.implements_target
  superclass: (superclass [(type_identifier) (generic_type) (scoped_type_identifier)] @ref.implements))
)q";

// The two include patterns differ in the node kind of the path, quoted or in angle brackets, and
// the delimiters are part of the captured text. For `obj->method()` the record holds method alone.
// Built-in types such as int are a different node kind and are not recorded, while the name in a
// struct definition is recorded like a use.
const std::string_view kCQuery = R"q(
; Function calls: foo()
(call_expression function: (identifier) @ref.call)

; Method/field calls: obj->method() or obj.field()
(call_expression function: (field_expression field: (field_identifier) @ref.method_call))

; #include imports: "header.h" or <stdio.h>
(preproc_include path: (string_literal) @ref.import)
(preproc_include path: (system_lib_string) @ref.import)

; Type identifiers: MyStruct, typedef'd names
(type_identifier) @ref.type
)q";

// The using-declaration group of the C++ text captured only "import.original",
// which yields neither an alias nor a record, so it is left out.
const std::string_view kCppQuery = R"q(
; Function calls: foo()
(call_expression function: (identifier) @ref.call)

; Method calls: obj.method() or obj->method()
(call_expression function: (field_expression field: (field_identifier) @ref.method_call))

; Qualified calls: std::sort, Foo::bar
(qualified_identifier name: (identifier) @ref.call)

; #include imports
(preproc_include path: (string_literal) @ref.import)
(preproc_include path: (system_lib_string) @ref.import)

; Type identifiers
(type_identifier) @ref.type

; Template instantiation: vector<int>
(template_type name: (type_identifier) @ref.type)

; Class inheritance: class Foo : public Bar
(class_specifier
  name: (type_identifier) @ref.implements_target
  (base_class_clause
    (type_identifier) @ref.implements))
)q";

// `(type)` is a supertype of the grammar and stands for whichever concrete type node is there, so
// the record's name is the full text, for example `List<int>`. The using patterns cover the forms
// a name can take: `using System.Text;` is a qualified_name and gives Text with the qualified name
// System.Text. The three class patterns differ only in the node kind of the base, so each entry of
// `class Foo : IBar, Base<T>` matches exactly one of them.
const std::string_view kCSharpQuery = R"q(
; Method invocations: obj.Method() — capture the method name
(invocation_expression
  (member_access_expression name: (identifier) @ref.method_call))

; Simple function calls: foo()
(invocation_expression
  function: (identifier) @ref.call)

; Object creation: new Foo()
(object_creation_expression type: (identifier) @ref.call)

; Using directives: keep the full namespace/type text when present.
(using_directive (qualified_name) @ref.import)
(using_directive (alias_qualified_name) @ref.import)
(using_directive (generic_name) @ref.import)
(using_directive (identifier) @ref.import)

; Type references in DI-style constructor params, fields, properties, and return types.
(parameter type: (type) @ref.type)
(variable_declaration type: (type) @ref.type)
(property_declaration type: (type) @ref.type)

; Class implements/extends: class Foo : IBar, Base
(class_declaration
  name: (identifier) @ref.implements_target
  (base_list (identifier) @ref.implements))
(class_declaration
  name: (identifier) @ref.implements_target
  (base_list (qualified_name) @ref.implements))
(class_declaration
  name: (identifier) @ref.implements_target
  (base_list (generic_name) @ref.implements))
)q";

// The second call pattern sets no condition on the receiver, so `obj.run()` matches both and
// yields two call records over the same range. The predicate restricts the import pattern alone
// and is tested by CompiledQuery::predicates_hold; since the search is anchored only at the start,
// it accepts require and require_relative alike. A superclass written `A::B` is a scope_resolution
// node, which is why inheritance needs two patterns.
const std::string_view kRubyQuery = R"q(
; Method calls: foo() or object.method()
(call receiver: (_) method: (identifier) @ref.method_call)
(call method: (identifier) @ref.call)

; Require/require_relative
(call method: (identifier) @ref.import
  (#match? @ref.import "^require"))

; Constant references: MyClass, MY_CONST
(constant) @ref.type

; Class inheritance: class Foo < Bar
(class
  name: (constant) @ref.implements_target
  (superclass (constant) @ref.implements))
(class
  name: (constant) @ref.implements_target
  (superclass (scope_resolution) @ref.implements))
)q";

// Instance and static calls share one capture, so `Foo::bar()` is recorded as bar without its
// class. The type pattern is not tied to a class clause: it takes the name directly under any
// named_type. `class Foo extends A implements B, C` yields three Implements records, for A, B and
// C, each with Foo as target.
const std::string_view kPhpQuery = R"q(
; Function calls: foo() — function: can be qualified_name or variable_name
(function_call_expression
  function: (qualified_name (name) @ref.call))

; Method calls: $obj->method()
(member_call_expression
  name: (name) @ref.method_call)

; Static calls: Foo::bar()
(scoped_call_expression
  name: (name) @ref.method_call)

; Type references in class extends/implements
(named_type (name) @ref.type)

; Class implements: class Foo implements Bar
(class_declaration
  name: (name) @ref.implements_target
  (class_interface_clause (name) @ref.implements))

; Class extends: class Foo extends Bar
(class_declaration
  name: (name) @ref.implements_target
  (base_clause (name) @ref.implements))
)q";

// The navigation pattern requires no call around it, so a plain member access matches too. A base
// in `class Foo: Bar, P` sits in a user_type, so it is matched by both the type pattern and the
// conformance pattern and yields a type usage and an Implements record. A dotted import is split
// at its last dot: A.B gives the name B and the qualified name A.B.
const std::string_view kSwiftQuery = R"q(
; Navigation expression method calls: obj.method()
(navigation_expression
  (simple_identifier) @ref.method_call)

; Import declarations: import Foundation
(import_declaration
  (identifier) @ref.import)

; Type references
(user_type
  (type_identifier) @ref.type)

; Protocol conformance: class Foo: Bar, Protocol
(class_declaration
  name: (type_identifier) @ref.implements_target
  (inheritance_specifier
    (user_type (type_identifier) @ref.implements)))
)q";

// No pattern here captures implementations or import aliases, so Kotlin yields neither Implements
// records nor alias entries. As in the Swift text, the navigation pattern does not depend on a
// call.
const std::string_view kKotlinQuery = R"q(
; Function/method calls: foo() or obj.method()
(call_expression (simple_identifier) @ref.call)
(navigation_expression (simple_identifier) @ref.method_call)

; Import directives
(import_header (identifier) @ref.import)

; Type references
(user_type (type_identifier) @ref.type)
)q";

// The pinned Dart grammar has no member_access node: a call is a name, or the
// name of an assignable selector, followed by a selector with the arguments.
const std::string_view kDartQuery = R"q(
; Function/method calls: print('x') or obj.method()
; In dart grammar, calls are member_access with selector
([(identifier) @ref.call
  (selector (unconditional_assignable_selector (identifier) @ref.call))
  (selector (conditional_assignable_selector (identifier) @ref.call))]
  .
  (selector (argument_part)))

; Import directives: import 'dart:core'
; import_specification -> configurable_uri -> uri -> string_literal
(import_specification (configurable_uri (uri (string_literal) @ref.import)))

; Type identifiers
(type_identifier) @ref.type
)q";

// The pinned Perl grammar calls these method_call_expression (field "method")
// and require_expression, whose package name is a bareword.
const std::string_view kPerlQuery = R"q(
; Method calls: $obj->method()
(method_call_expression
  method: (method) @ref.method_call)

; require statements
(require_expression
  (bareword) @ref.import)
)q";

// The first pattern wants a module alias left of the dot, so `Mod.run()` matches and `var.run()`
// does not. The last one puts no condition on the target's name: any call with a module directly
// among its arguments matches, `f(Mod)` as well as `alias Mod`. Such a call also matches the local
// call pattern, so it gives a call record besides the import.
const std::string_view kElixirQuery = R"q(
; Function calls: Module.function()
(call target: (dot left: (alias) right: (identifier) @ref.method_call))

; Local function calls: my_func()
(call target: (identifier) @ref.call)

; alias/import/use module references — capture the module alias
(call target: (identifier)
  (arguments (alias) @ref.import))
)q";

// These captures have no slot in slot_for_capture; match_walk recognises them by name and collects
// the nodes for rust_value_pass. That pass needs both the names, to know which identifiers count,
// and the byte ranges, to keep a definition from being recorded as its own use.
const std::string_view kRustConstDefQuery = R"q(
(const_item name: (identifier) @const.def)
(static_item name: (identifier) @const.def)
)q";

// Matches every identifier node; the selection happens in rust_value_pass, which keeps those named
// like a constant or static of the same file and not already covered by a definition or another
// reference with the same range. With `const MAX: u32 = 4;` and a later `x < MAX`, only the second
// MAX becomes a ValueUse.
const std::string_view kRustValueIdentQuery = R"q(
(identifier) @ref.value
)q";

}  // namespace tessarin::parsing::xref
