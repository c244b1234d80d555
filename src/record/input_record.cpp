/*
 * Helpers for the record reader: one words the error for an unknown key, the other puts parsed
 * objects into key order, so the first failing field does not depend on the caller's order.
 */
#include "record/input_record.h"

#include <algorithm>

namespace tessarin::record::input::detail {

std::string unknown_field_message(const std::string& key, const std::vector<std::string>& names) {
  if (names.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  std::string expected;
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    // Names a, b and c give "one of `a`, `b`, `c`".
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown field `{}`, expected {}", key, expected);
}

void sort_members_by_key(Value& v) {
  if (v.kind == Value::Kind::Array) {
    for (auto& e : v.items) sort_members_by_key(e);
  } else if (v.kind == Value::Kind::Object) {
    // Stable, so equal keys keep their order; bytes compare unsigned, so "Z" precedes "a".
    std::stable_sort(v.members.begin(), v.members.end(),
                     [](const record::json::Member& a, const record::json::Member& b) { return a.key < b.key; });
    for (auto& m : v.members) sort_members_by_key(m.value);
  }
}

}  // namespace tessarin::record::input::detail
