// Tool input records, declared once.
//
// Every tool input record is a plain struct plus ONE declaration of its
// fields (name, kind, presence, default, description). The reader that turns
// a call's `arguments` into the struct, the writer that turns the struct back
// into JSON (absent values as null), and the record's JSON Schema
// (draft 2020-12) are all derived from that declaration.
//
// Declaring a record:
//
//   struct InspectMatchInput {
//     std::string path;
//     std::uint32_t line = 0;
//     std::optional<std::uint32_t> context;
//     std::optional<std::vector<std::string>> sections;
//
//     static const record::input::RecordSpec<InspectMatchInput>& spec() {
//       static const auto s = record::input::RecordSpec<InspectMatchInput>("InspectMatchInput", "Input for `inspect_match`.")
//           .field<record::input::String>("path", &InspectMatchInput::path, "Relative file path.")
//           .field<record::input::RequiredLenientU32>("line", &InspectMatchInput::line, "1-based line.")
//           .field<record::input::LenientU32>("context", &InspectMatchInput::context, "Lines around.", record::input::Default(nullptr))
//           .field<record::input::StringList>("sections", &InspectMatchInput::sections, "Sections.");
//       return s;
//     }
//   };
//
//   auto r = record::input::read_record<InspectMatchInput>(value);      // record::json::Value
//   auto r = record::input::read_record_json<InspectMatchInput>(args);  // nlohmann::json (MCP arguments)
//   auto r = record::input::read_record_text<InspectMatchInput>(body);  // JSON text (daemon body)
//   auto schema = record::input::record_schema<InspectMatchInput>();
//   auto params = record::input::write_record(record);
//
// Fields are listed in declaration order; that order is the order of the
// schema's "required" list and of the positional (array) form.
//
// Presence of a field (the fourth argument, optional):
//   - nothing given: a kind whose value is std::optional reads a missing key
//     as absent and is not "required"; any other kind is required and a
//     missing key fails with "missing field `x`".
//   - record::input::Default(json): a missing key leaves the member at its in-class
//     initialiser; the property carries "default": json; not "required".
//   - record::input::Required{}: required even though the value is optional (a
//     missing key fails; null may still read as absent).
//   - record::input::Optional{}: a missing key leaves the member as initialised, no
//     "default" key, not "required".
//   - record::input::Default(json), record::input::Positional{}: as Default, but positional
//     in the array form.
// An empty description means the property has none.
//
// Reading (the usual derive-style rules):
//   - an object: keys match exactly; unknown keys are ignored (or, after
//     .deny_unknown_fields(), fail with "unknown field `k`, expected one of
//     `a`, `b`"); a known key given twice in JSON text fails with "duplicate
//     field `k`"; each value is read by its field's kind and the kind's
//     message is returned unchanged.
//   - an object given as a parsed document (MCP arguments): keys are met in
//     the byte order of their names, so the first failing field is the one
//     whose name sorts first; JSON text keeps the order of the text.
//   - an array: the field values in declaration order. A field declared
//     without Default or Optional is positional, even when a missing key
//     reads as absent: an array that ends before it fails with "invalid
//     length I, expected struct X with M elements", I the index of the first
//     such field; other fields left off at the end stay as initialised.
//     Elements beyond the last field fail with "invalid length N, expected
//     fewer elements in array" (in JSON text: "trailing characters" where
//     the first of them begins), judged after every field was read.
//   - anything else: "invalid type: {found}, expected struct X".
//   - for input read from JSON text, messages that have no position get
//     " at line L column C" of the value they concern.
//
// A kind is a type with
//   using value_type = ...;
//   static record::json::ReadResult<value_type> read(const record::json::Value&);
//   static nlohmann::json schema(record::input::SchemaDefs&);   // property schema before description/default
//   static nlohmann::ordered_json write(const value_type&);
// The kinds below cover the lenient values; a tool may add its own kind
// (a named enumeration, a list of edits) with the same three functions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "record/json_value.h"
#include "record/lenient.h"

namespace tessarin::record::input {

using record::json::ReadError;
using record::json::ReadResult;
using record::json::Value;

inline constexpr const char* kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// Named record schemas referenced from a root schema ("$defs").
class SchemaDefs {
 public:
  // Returns {"$ref": "#/$defs/<name>"}, generating the definition once.
  nlohmann::json ref(const std::string& name, const std::function<nlohmann::json(SchemaDefs&)>& make) {
    if (!defs_.contains(name)) {
      defs_[name] = nlohmann::json::object();  // placeholder against recursion
      defs_[name] = make(*this);
    }
    return nlohmann::json{{"$ref", "#/$defs/" + name}};
  }
  bool empty() const { return defs_.empty(); }
  const nlohmann::json& defs() const { return defs_; }

 private:
  nlohmann::json defs_ = nlohmann::json::object();
};

// Presence markers.
struct Default {
  nlohmann::json value;
  explicit Default(nlohmann::json v) : value(std::move(v)) {}
};
struct Required {};
struct Optional {};
// With Default: still positional in the array form.
struct Positional {};

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

inline nlohmann::json nullable(nlohmann::json s) {
  s["type"] = nlohmann::json::array({s["type"], "null"});
  return s;
}
inline nlohmann::json integer_schema(const char* format, bool with_minimum) {
  nlohmann::json s{{"type", "integer"}, {"format", format}};
  if (with_minimum) s["minimum"] = 0;
  return s;
}
template <typename T>
nlohmann::ordered_json write_optional(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}
}  // namespace detail

// ---- Kinds ----

// A JSON string.
struct String {
  using value_type = std::string;
  static ReadResult<std::string> read(const Value& v) {
    if (v.kind != Value::Kind::String) return record::json::invalid_type(v, "a string");
    return v.text;
  }
  static nlohmann::json schema(SchemaDefs&) { return {{"type", "string"}}; }
  static nlohmann::ordered_json write(const std::string& s) { return s; }
};

// A JSON string or null (absent).
struct OptString {
  using value_type = std::optional<std::string>;
  static ReadResult<value_type> read(const Value& v) {
    if (v.kind == Value::Kind::Null) return value_type();
    if (v.kind != Value::Kind::String) return record::json::invalid_type(v, "a string");
    return value_type(v.text);
  }
  static nlohmann::json schema(SchemaDefs&) { return {{"type", nlohmann::json::array({"string", "null"})}}; }
  static nlohmann::ordered_json write(const value_type& s) { return detail::write_optional(s); }
};

// A JSON boolean.
struct Bool {
  using value_type = bool;
  static ReadResult<bool> read(const Value& v) {
    if (v.kind != Value::Kind::Bool) return record::json::invalid_type(v, "a boolean");
    return v.boolean;
  }
  static nlohmann::json schema(SchemaDefs&) { return {{"type", "boolean"}}; }
  static nlohmann::ordered_json write(bool b) { return b; }
};

// A JSON boolean or null (absent).
struct OptBool {
  using value_type = std::optional<bool>;
  static ReadResult<value_type> read(const Value& v) {
    if (v.kind == Value::Kind::Null) return value_type();
    if (v.kind != Value::Kind::Bool) return record::json::invalid_type(v, "a boolean");
    return value_type(v.boolean);
  }
  static nlohmann::json schema(SchemaDefs&) { return {{"type", nlohmann::json::array({"boolean", "null"})}}; }
  static nlohmann::ordered_json write(const value_type& b) { return detail::write_optional(b); }
};

// BoolOrStr: boolean, "true"/"false"/"1"/"0", "" or null = absent.
struct LenientBool {
  using value_type = std::optional<bool>;
  static ReadResult<value_type> read(const Value& v) { return record::lenient::deserialize_lenient_bool(v); }
  static nlohmann::json schema(SchemaDefs&) { return {{"type", nlohmann::json::array({"boolean", "null"})}}; }
  static nlohmann::ordered_json write(const value_type& b) { return detail::write_optional(b); }
};

// A strict unsigned 32-bit JSON integer.
struct U32 {
  using value_type = std::uint32_t;
  static ReadResult<std::uint32_t> read(const Value& v) {
    if (v.kind == Value::Kind::UInt) {
      if (v.uint <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v.uint);
      return ReadError(fmt::format("invalid value: integer `{}`, expected u32", v.uint), v.end);
    }
    if (v.kind == Value::Kind::Int) return ReadError(fmt::format("invalid value: integer `{}`, expected u32", v.sint), v.end);
    return record::json::invalid_type(v, "u32");
  }
  static nlohmann::json schema(SchemaDefs&) { return detail::integer_schema("uint32", true); }
  static nlohmann::ordered_json write(std::uint32_t n) { return n; }
};

// NumOrStr, optional unsigned 32-bit.
struct LenientU32 {
  using value_type = std::optional<std::uint32_t>;
  static ReadResult<value_type> read(const Value& v) { return record::lenient::deserialize_lenient_u32(v); }
  static nlohmann::json schema(SchemaDefs&) { return detail::nullable(detail::integer_schema("uint32", true)); }
  static nlohmann::ordered_json write(const value_type& n) { return detail::write_optional(n); }
};

// NumOrStr, optional unsigned 64-bit.
struct LenientU64 {
  using value_type = std::optional<std::uint64_t>;
  static ReadResult<value_type> read(const Value& v) { return record::lenient::deserialize_num_or_str_u64(v); }
  static nlohmann::json schema(SchemaDefs&) { return detail::nullable(detail::integer_schema("uint64", true)); }
  static nlohmann::ordered_json write(const value_type& n) { return detail::write_optional(n); }
};

// NumOrStr, optional signed 64-bit.
struct LenientI64 {
  using value_type = std::optional<std::int64_t>;
  static ReadResult<value_type> read(const Value& v) { return record::lenient::deserialize_number_or_string(v); }
  static nlohmann::json schema(SchemaDefs&) { return detail::nullable(detail::integer_schema("int64", false)); }
  static nlohmann::ordered_json write(const value_type& n) { return detail::write_optional(n); }
};

// NumOrStr, required unsigned 32-bit (no null, "" is an error).
struct RequiredLenientU32 {
  using value_type = std::uint32_t;
  static ReadResult<std::uint32_t> read(const Value& v) { return record::lenient::deserialize_required_lenient_u32(v); }
  static nlohmann::json schema(SchemaDefs&) { return detail::integer_schema("uint32", true); }
  static nlohmann::ordered_json write(std::uint32_t n) { return n; }
};

// VecOrStr of strings: an array of strings or its JSON text; null, "" and
// "null" = absent. Declared as an array of strings only.
struct StringList {
  using value_type = std::optional<std::vector<std::string>>;
  static ReadResult<value_type> read(const Value& v) { return record::lenient::deserialize_optional_list_or_string(v); }
  static nlohmann::json schema(SchemaDefs&) {
    return {{"type", "array"}, {"items", {{"type", "string"}}}};
  }
  static nlohmann::ordered_json write(const value_type& l) {
    if (!l) return nullptr;
    return nlohmann::ordered_json(*l);
  }
};

template <typename Rec>
class RecordSpec;

// ---- Records ----

namespace detail {
template <typename Rec>
struct FieldSpec {
  std::string name;
  std::string description;
  bool required = false;
  // In the array form, a missing element fails rather than defaults.
  bool positional = true;
  std::optional<nlohmann::json> default_value;
  std::function<std::optional<ReadError>(Rec&, const Value&)> read;
  std::function<nlohmann::json(SchemaDefs&)> schema;
  std::function<nlohmann::ordered_json(const Rec&)> write;
};

std::string unknown_field_message(const std::string& key, const std::vector<std::string>& names);
}  // namespace detail

template <typename Rec>
class RecordSpec {
 public:
  RecordSpec(std::string name, std::string description = {})
      : name_(std::move(name)), description_(std::move(description)) {}

  template <typename Kind, typename M>
  RecordSpec&& field(std::string name, M Rec::*member, std::string description = {}) && {
    add<Kind>(std::move(name), member, std::move(description), !detail::is_optional<typename Kind::value_type>::value,
              true, std::nullopt);
    return std::move(*this);
  }
  template <typename Kind, typename M>
  RecordSpec&& field(std::string name, M Rec::*member, std::string description, Default d) && {
    add<Kind>(std::move(name), member, std::move(description), false, false, std::move(d.value));
    return std::move(*this);
  }
  template <typename Kind, typename M>
  RecordSpec&& field(std::string name, M Rec::*member, std::string description, Default d, Positional) && {
    add<Kind>(std::move(name), member, std::move(description), false, true, std::move(d.value));
    return std::move(*this);
  }
  template <typename Kind, typename M>
  RecordSpec&& field(std::string name, M Rec::*member, std::string description, Required) && {
    add<Kind>(std::move(name), member, std::move(description), true, true, std::nullopt);
    return std::move(*this);
  }
  template <typename Kind, typename M>
  RecordSpec&& field(std::string name, M Rec::*member, std::string description, Optional) && {
    add<Kind>(std::move(name), member, std::move(description), false, false, std::nullopt);
    return std::move(*this);
  }
  RecordSpec&& deny_unknown_fields() && {
    deny_unknown_ = true;
    return std::move(*this);
  }
  // A second member name that reads into `field` (declared before). Giving
  // both fails with "duplicate field `{field}`"; the schema and the written
  // form know only `field`.
  RecordSpec&& alias(std::string alias_name, const std::string& field) && {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == field) aliases_.emplace_back(std::move(alias_name), i);
    }
    return std::move(*this);
  }

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  std::size_t field_count() const { return fields_.size(); }
  std::vector<std::string> field_names() const {
    std::vector<std::string> out;
    for (const auto& f : fields_) out.push_back(f.name);
    return out;
  }

  ReadResult<Rec> read(const Value& v) const {
    if (v.kind == Value::Kind::Object) return read_object(v);
    if (v.kind == Value::Kind::Array) return read_array(v);
    return record::json::invalid_type(v, "struct " + name_);
  }

  // The record's object schema (without "$schema" and "title").
  nlohmann::json object_schema(SchemaDefs& defs) const {
    nlohmann::json s{{"type", "object"}};
    nlohmann::json props = nlohmann::json::object();
    nlohmann::json required = nlohmann::json::array();
    for (const auto& f : fields_) {
      nlohmann::json p = f.schema(defs);
      if (!f.description.empty()) p["description"] = f.description;
      if (f.default_value) p["default"] = *f.default_value;
      props[f.name] = std::move(p);
      if (f.required) required.push_back(f.name);
    }
    s["properties"] = std::move(props);
    if (!required.empty()) s["required"] = std::move(required);
    if (!description_.empty()) s["description"] = description_;
    return s;
  }

  // The root schema of a tool's input.
  nlohmann::json root_schema() const {
    SchemaDefs defs;
    nlohmann::json s = object_schema(defs);
    s["$schema"] = kSchemaDialect;
    s["title"] = name_;
    if (!defs.empty()) s["$defs"] = defs.defs();
    return s;
  }

  // Every member under its own name, in ascending byte order of the names.
  nlohmann::ordered_json write(const Rec& r) const {
    std::vector<const detail::FieldSpec<Rec>*> order;
    for (const auto& f : fields_) order.push_back(&f);
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto* f : order) o[f->name] = f->write(r);
    return o;
  }

 private:
  template <typename Kind, typename M>
  void add(std::string name, M Rec::*member, std::string description, bool required, bool positional,
           std::optional<nlohmann::json> default_value) {
    static_assert(std::is_same_v<M, typename Kind::value_type>, "member type must be the kind's value_type");
    detail::FieldSpec<Rec> f;
    f.name = std::move(name);
    f.description = std::move(description);
    f.required = required;
    f.positional = positional;
    f.default_value = std::move(default_value);
    f.read = [member](Rec& rec, const Value& v) -> std::optional<ReadError> {
      auto r = Kind::read(v);
      if (!r) return std::move(r).take_error();
      rec.*member = std::move(*r);
      return std::nullopt;
    };
    f.schema = [](SchemaDefs& defs) { return Kind::schema(defs); };
    f.write = [member](const Rec& rec) { return Kind::write(rec.*member); };
    fields_.push_back(std::move(f));
  }

  ReadResult<Rec> read_object(const Value& v) const {
    Rec out{};
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& m : v.members) {
      std::size_t idx = fields_.size();
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].name == m.key) {
          idx = i;
          break;
        }
      }
      for (const auto& [name, i] : aliases_) {
        if (idx == fields_.size() && name == m.key) idx = i;
      }
      if (idx == fields_.size()) {
        if (deny_unknown_) return ReadError(detail::unknown_field_message(m.key, field_names()), m.key_end);
        continue;
      }
      if (seen[idx]) return ReadError(fmt::format("duplicate field `{}`", fields_[idx].name), m.key_end);
      seen[idx] = true;
      if (auto e = fields_[idx].read(out, m.value)) return std::move(*e).at(m.value.end);
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && fields_[i].required) {
        return ReadError(fmt::format("missing field `{}`", fields_[i].name), v.end);
      }
    }
    return out;
  }

  ReadResult<Rec> read_array(const Value& v) const {
    Rec out{};
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i >= v.items.size()) {
        if (fields_[i].positional) {
          return ReadError(
              fmt::format("invalid length {}, expected struct {} with {} elements", i, name_, fields_.size()), v.end);
        }
        continue;
      }
      if (auto e = fields_[i].read(out, v.items[i])) return std::move(*e).at(v.items[i].end);
    }
    if (v.items.size() > fields_.size()) {
      // JSON text is read as a stream: the first surplus element is where it stops.
      const Value& surplus = v.items[fields_.size()];
      if (surplus.start.known()) return ReadError("trailing characters", surplus.start);
      return ReadError(fmt::format("invalid length {}, expected fewer elements in array", v.items.size()), v.end);
    }
    return out;
  }

  std::string name_;
  std::string description_;
  bool deny_unknown_ = false;
  std::vector<detail::FieldSpec<Rec>> fields_;
  std::vector<std::pair<std::string, std::size_t>> aliases_;
};

// A named record nested in another (schema: a "$ref" into "$defs").
template <typename R>
struct RecordKind {
  using value_type = R;
  static ReadResult<R> read(const Value& v) { return R::spec().read(v); }
  static nlohmann::json schema(SchemaDefs& defs) {
    const auto& spec = R::spec();
    return defs.ref(spec.name(), [&spec](SchemaDefs& d) { return spec.object_schema(d); });
  }
  static nlohmann::ordered_json write(const R& r) { return R::spec().write(r); }
};

// An optional list of named records, lenient: an array, the JSON text of an
// array, null/""/"null" = absent. A string element is read as the element
// first and, failing that, its text as the element's JSON; only white space
// may follow it. An element's failure is "element {i}: {first error}".
template <typename R>
struct RecordList {
  using value_type = std::optional<std::vector<R>>;
  static ReadResult<value_type> read(const Value& v) {
    auto r = record::lenient::deserialize_list_or_string(v);
    if (!r) return std::move(r).take_error();
    if (std::holds_alternative<record::lenient::VecOrStrNull>(*r)) return value_type();
    std::vector<R> out;
    if (auto* items = std::get_if<std::vector<Value>>(&*r)) {
      for (std::size_t i = 0; i < items->size(); ++i) {
        const Value& e = (*items)[i];
        auto first = R::spec().read(e);
        if (first) {
          out.push_back(std::move(*first));
          continue;
        }
        if (e.kind == Value::Kind::String) {
          auto parsed = record::json::parse_json_text(e.text);
          if (parsed) {
            auto second = R::spec().read(*parsed);
            if (second) {
              out.push_back(std::move(*second));
              continue;
            }
          }
        }
        return record::lenient::wrap_list_element_error(i, first.error());
      }
      return value_type(std::move(out));
    }
    const auto& text = std::get<std::string>(*r);
    if (text.empty() || text == "null") return value_type();
    auto list = record::lenient::parse_list_text(text);
    if (!list) return std::move(list).take_error();
    for (const auto& e : *list) {
      auto rec = R::spec().read(e);
      if (!rec) return ReadError(rec.error().full());
      out.push_back(std::move(*rec));
    }
    return value_type(std::move(out));
  }
  static nlohmann::json schema(SchemaDefs& defs) {
    return {{"type", "array"}, {"items", RecordKind<R>::schema(defs)}};
  }
  static nlohmann::ordered_json write(const value_type& l) {
    if (!l) return nullptr;
    auto a = nlohmann::ordered_json::array();
    for (const auto& r : *l) a.push_back(R::spec().write(r));
    return a;
  }
};

// ---- Entry points ----

namespace detail {
// A record that reads more than it keeps (a flag folded into another
// field) declares `static ReadResult<R> read_input(const Value&)`; its
// writer and schema still come from spec().
template <typename R>
ReadResult<R> read_input(const Value& v) {
  if constexpr (requires { R::read_input(v); }) {
    return R::read_input(v);
  } else {
    return R::spec().read(v);
  }
}
}  // namespace detail

template <typename R>
ReadResult<R> read_record(const Value& v) {
  return detail::read_input<R>(v);
}

namespace detail {
// A parsed document's objects with their members in byte order of the keys,
// at every depth.
void sort_members_by_key(Value& v);

template <typename R, typename J>
ReadResult<R> read_parsed_arguments(const J* args) {
  Value v;
  v.kind = Value::Kind::Object;
  if (args != nullptr && !args->is_null()) {
    v = record::json::buffer_json_value(*args);
    sort_members_by_key(v);
  }
  return read_input<R>(v);
}
}  // namespace detail

// MCP `arguments`: absent or null count as an empty object; keys are read in
// byte order whatever order the call gave them in.
template <typename R>
ReadResult<R> read_record_json(const nlohmann::json* args) {
  return detail::read_parsed_arguments<R>(args);
}
template <typename R>
ReadResult<R> read_record_json(const nlohmann::ordered_json* args) {
  return detail::read_parsed_arguments<R>(args);
}

template <typename R>
ReadResult<R> read_record_text(std::string_view text) {
  auto v = record::json::parse_json_text(text);
  if (!v) return std::move(v).take_error();
  return detail::read_input<R>(*v);
}

template <typename R>
nlohmann::json record_schema() {
  return R::spec().root_schema();
}

template <typename R>
nlohmann::ordered_json write_record(const R& r) {
  return R::spec().write(r);
}

}  // namespace tessarin::record::input
