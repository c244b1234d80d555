/*
 * Turns YAML text into a YamlValue tree by pulling libyaml events one at a time and keeping the
 * open collections on an explicit stack. A scalar is typed as it arrives, a collection is finished
 * at its end event, and either is then handed to the innermost open collection or becomes the
 * root. Node count, text bytes and height travel upward with each value, so an alias can be held
 * against the repetition and nesting limits before its target is copied. The first problem ends
 * the read with an error instead of a partial tree.
 */
#include "parsing/config_extractors/yaml_reader.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

namespace tessarin::parsing::config_extractors {
namespace {

// libyaml expands the "!!" shorthand to this prefix, so `!!int` arrives as
// "tag:yaml.org,2002:int".
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Empty input fails, which is what keeps a lone "-" or "+" from counting as an integer once
// core_int has cut the sign off.
bool all_of_chars(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string format_double(double d) {
  // NaN and the infinities go first: to_chars would write "nan" and "inf", which contain neither
  // '.' nor 'e' and would get ".0" appended below.
  if (d != d) return ".nan";
  if (d == std::numeric_limits<double>::infinity()) return ".inf";
  if (d == -std::numeric_limits<double>::infinity()) return "-.inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string out(buf, end);
  // Keeps a float's text distinct from an integer's: 1e3 prints as "1000" and becomes "1000.0",
  // while 1e30 prints as "1e+30" and stays as it is.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// The empty case covers a key with nothing after it (`key:`), which libyaml reports as an empty
// plain scalar.
bool is_core_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> core_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// OutOfRange means well-formed digits whose value does not fit; resolve_core tells it from
// NotANumber so that it can try the text again as a float.
enum class NumberParse { NotANumber, Ok, OutOfRange };

// Integer forms of the core schema, written back in decimal.
NumberParse core_int(std::string_view s, std::string& out) {
  int base = 10;
  std::string_view digits = s;
  bool negative = false;
  // Prefixed forms take no sign: "0o17" gives 15, but "-0o17" falls to the decimal branch and is
  // NotANumber, as is "0o8". Without the 'o' a leading zero means nothing, so "010" is 10.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of_chars(s.substr(2), is_oct)) {
    base = 8;
    digits = s.substr(2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of_chars(s.substr(2), is_hex)) {
    base = 16;
    digits = s.substr(2);
  } else {
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits = digits.substr(1);
    }
    if (!all_of_chars(digits, is_dec)) return NumberParse::NotANumber;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // The digits were checked against the base already, so a failure here can only be a value above
  // 64 bits.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return NumberParse::OutOfRange;
  // The magnitude is parsed unsigned, so positives reach 2^64 - 1 while negatives stop at 2^63:
  // "-9223372036854775808" passes and one below it does not. "-0" comes out as "0".
  if (negative && v > 0) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return NumberParse::OutOfRange;
    out = "-" + std::to_string(v);
  } else {
    out = std::to_string(v);
  }
  return NumberParse::Ok;
}

// Float forms of the core schema.
bool core_float(std::string_view s, std::string& out) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body = body.substr(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = negative ? "-.inf" : ".inf";
    return true;
  }
  // Tests `s` rather than `body` because NaN takes no sign; "-.nan" goes on to the digit scan,
  // finds no digits and is refused.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = ".nan";
    return true;
  }
  // [0-9]+ ( . [0-9]* )? | . [0-9]+ , then an optional exponent
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_dec(body[i])) ++i, ++int_digits;
  bool dot = false;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    ++i;
    while (i < body.size() && is_dec(body[i])) ++i, ++frac_digits;
  }
  // Refuses "." and "e5"; one digit on either side of the dot is enough, so "1." and ".5" pass.
  if (int_digits == 0 && frac_digits == 0) return false;
  bool exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_dec(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Everything must be consumed, which stops "1.2.3" at its second dot. A bare "12" is refused
  // too, leaving plain integers to core_int.
  if (i != body.size() || (!dot && !exponent)) return false;
  // Built from `body`, without the sign, because from_chars does not accept a leading '+'; the
  // sign is put back when the result is formatted.
  std::string normal(body);
  if (normal[0] == '.') normal.insert(normal.begin(), '0');
  double d = 0;
  auto [ptr, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), d);
  if (ptr != normal.data() + normal.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return false;
  if (ec == std::errc::result_out_of_range) {
    // Overflow saturates to infinity; underflow to zero.
    bool huge = normal.find_first_of("eE") != std::string::npos && normal[normal.find_first_of("eE") + 1] != '-';
    d = huge ? std::numeric_limits<double>::infinity() : 0.0;
  }
  out = format_double(negative ? -d : d);
  return true;
}

// Used in two ways: to pick the type a tagged scalar must resolve to, and to refuse such a tag on
// a collection.
bool is_core_scalar_type(std::string_view type) {
  return type == "str" || type == "null" || type == "bool" || type == "int" || type == "float";
}

// What a value costs to copy: its node count and the bytes of its texts.
struct Cost {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
};

// An anchored value with its totals, kept so that an alias can be priced without walking the tree
// again.
struct Stored {
  YamlValue value;
  Cost cost;
  // Collection levels in the value: 0 for a scalar, 1 for a flat list. A tag's wrapper adds a node
  // but no level.
  std::size_t height = 0;
};

class Builder {
 public:
  // The parser reads straight from the caller's buffer and text_ views it, so the buffer must
  // outlive the Builder.
  explicit Builder(std::string_view text) : text_(text), alias_byte_budget_(yaml_alias_byte_budget(text.size())) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Builder() { yaml_parser_delete(&parser_); }
  // parser_ owns libyaml allocations; a copy would delete them a second time.
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  std::variant<YamlValue, YamlReadError> run() {
    std::size_t documents = 0;
    while (true) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser_, &event)) return parser_error();
      // Frees the event at the end of each pass and on every early return. Strings inside the
      // event must therefore be copied out before then.
      std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> guard(&event, yaml_event_delete);
      const yaml_mark_t mark = event.start_mark;
      switch (event.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
        case YAML_NO_EVENT:
          break;
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) return error_at(mark, "more than one document in the stream");
          break;
        case YAML_STREAM_END_EVENT:
          if (documents == 0) return error_at(mark, "no YAML document in the input");
          return std::move(root_);
        case YAML_ALIAS_EVENT: {
          std::string name = reinterpret_cast<const char*>(event.data.alias.anchor);
          // Anchors are recorded only when their value is complete, so an alias inside its own
          // collection does not find it and no cycle can form.
          auto it = anchors_.find(name);
          if (it == anchors_.end()) return error_at(mark, "unknown anchor '" + name + "'");
          const Cost& cost = it->second.cost;
          // Subtracting from the budget, instead of adding to the total, cannot wrap: this same
          // check keeps what was spent within the budget.
          if (cost.nodes > kYamlAliasNodeBudget - alias_.nodes || cost.bytes > alias_byte_budget_ - alias_.bytes) {
            return error_at(mark, "alias expansion exceeds the repetition limit");
          }
          alias_.nodes += cost.nodes;
          alias_.bytes += cost.bytes;
          // The copy's levels count on top of those open here: inside 127 open collections a flat
          // list still fits, a list of lists does not.
          if (stack_.size() + it->second.height > kYamlMaxNesting) {
            return error_at(mark, "nesting deeper than 128 levels");
          }
          // Delivers a copy, so the stored value stays whole for later aliases.
          deliver(YamlValue(it->second.value), cost, it->second.height);
          break;
        }
        case YAML_SCALAR_EVENT: {
          YamlValue v;
          if (auto err = scalar(event, v)) return std::move(*err);
          Cost cost{v.kind == YamlValue::Kind::Tagged ? 2u : 1u, text_bytes(v)};
          if (event.data.scalar.anchor) {
            // Must come before deliver, which moves the value away.
            remember(reinterpret_cast<const char*>(event.data.scalar.anchor), v, cost, 0);
          }
          deliver(std::move(v), cost, 0);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // Checked before the push, so the stack holds 128 frames at most.
          if (stack_.size() >= kYamlMaxNesting) return error_at(mark, "nesting deeper than 128 levels");
          bool seq = event.type == YAML_SEQUENCE_START_EVENT;
          Frame f;
          f.value.kind = seq ? YamlValue::Kind::Sequence : YamlValue::Kind::Mapping;
          const yaml_char_t* anchor = seq ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
          const yaml_char_t* tag = seq ? event.data.sequence_start.tag : event.data.mapping_start.tag;
          if (anchor) f.anchor = reinterpret_cast<const char*>(anchor);
          if (tag) {
            std::string t = reinterpret_cast<const char*>(tag);
            std::string want = std::string(kCoreTagPrefix) + (seq ? "seq" : "map");
            // A tag that merely names the collection's own kind adds nothing and is dropped. A
            // core scalar tag, or `!!seq` on a mapping, is an error; any other tag is kept in the
            // frame and wraps the value at its end event.
            if (t != "!" && t != want) {
              if (t.rfind(kCoreTagPrefix, 0) == 0 &&
                  (is_core_scalar_type(t.substr(kCoreTagPrefix.size())) || t == std::string(kCoreTagPrefix) + (seq ? "map" : "seq"))) {
                return error_at(mark, "tag '" + t + "' does not fit a collection");
              }
              f.tag = std::move(t);
            }
          }
          stack_.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          // One for the collection itself plus what its children added up to. Aliased children
          // count in full: if `[x, x]` costs 3 nodes, a list of two aliases to it costs 1 + 3 + 3
          // = 7, and an alias to that list is charged 7.
          Cost cost{f.cost.nodes + 1, f.cost.bytes};
          std::size_t height = f.height + 1;
          YamlValue v = std::move(f.value);
          if (!f.tag.empty()) {
            cost.nodes += 1;
            // Read the size before the tag is moved into the wrapper below.
            cost.bytes += f.tag.size();
            v = wrap_tagged(std::move(f.tag), std::move(v));
          }
          // Remembers the wrapped value, so an alias brings the tag along.
          if (!f.anchor.empty()) remember(f.anchor, v, cost, height);
          deliver(std::move(v), cost, height);
          break;
        }
      }
    }
  }

 private:
  // One collection still open. Its tag and anchor wait here until the end event, when the value is
  // complete.
  struct Frame {
    YamlValue value;
    std::string anchor;
    std::string tag;
    // Set between a mapping's key and its value; empty when the next node is a key.
    std::optional<YamlValue> pending_key;
    Cost cost;
    std::size_t height = 0;
  };

  // A scalar's own text and tag, and those of the value a tag wraps.
  static std::size_t text_bytes(const YamlValue& v) {
    // Looks one level down only, which is enough for a scalar, wrapped or not; collections add up
    // their bytes in deliver.
    std::size_t n = v.text.size() + v.tag.size();
    for (const YamlValue& inner : v.items) n += inner.text.size() + inner.tag.size();
    return n;
  }

  static YamlValue wrap_tagged(std::string tag, YamlValue inner) {
    YamlValue v;
    v.kind = YamlValue::Kind::Tagged;
    v.tag = std::move(tag);
    v.items.push_back(std::move(inner));
    return v;
  }

  void remember(const std::string& name, const YamlValue& v, Cost cost, std::size_t height) {
    // A name defined again replaces the earlier value, so an alias gets the latest one before it.
    anchors_[name] = Stored{v, cost, height};
  }

  // Hands a finished value to the innermost open collection and adds its totals there. In a
  // mapping, nodes arrive as key, value, key, value; repeated keys are not merged, so each pair
  // stays an entry of its own.
  void deliver(YamlValue v, Cost cost, std::size_t height) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    top.cost.nodes += cost.nodes;
    top.cost.bytes += cost.bytes;
    top.height = std::max(top.height, height);
    if (top.value.is_sequence()) {
      top.value.items.push_back(std::move(v));
    } else if (!top.pending_key) {
      top.pending_key = std::move(v);
    } else {
      top.value.entries.emplace_back(std::move(*top.pending_key), std::move(v));
      top.pending_key.reset();
    }
  }

  std::optional<YamlReadError> scalar(const yaml_event_t& event, YamlValue& v) {
    const auto& sc = event.data.scalar;
    // Uses the event's length rather than a terminator, since a quoted scalar may hold a NUL.
    std::string_view value(reinterpret_cast<const char*>(sc.value), sc.length);
    std::string tag = sc.tag ? reinterpret_cast<const char*>(sc.tag) : "";
    bool plain = sc.style == YAML_PLAIN_SCALAR_STYLE && tag.empty();
    std::string resolve_as;  // core type to resolve with; empty means string
    if (plain) {
      resolve_as = "any";
    } else if (tag.rfind(kCoreTagPrefix, 0) == 0 && is_core_scalar_type(tag.substr(kCoreTagPrefix.size()))) {
      resolve_as = tag.substr(kCoreTagPrefix.size());
      if (resolve_as == "str") resolve_as.clear();
    } else if (!tag.empty() && tag != "!") {
      // Any other tag, such as !Ref or !!binary, wraps the value it tags.
      YamlValue inner;
      // Quoting still decides the type under a custom tag: `!Ref 5` wraps a Number, `!Ref "5"` a
      // String.
      if (sc.style == YAML_PLAIN_SCALAR_STYLE) {
        resolve_core(value, "any", inner);
      } else {
        inner.kind = YamlValue::Kind::String;
        inner.text.assign(value);
      }
      v = wrap_tagged(std::move(tag), std::move(inner));
      return std::nullopt;
    }
    if (resolve_as.empty()) {
      v.kind = YamlValue::Kind::String;
      v.text.assign(value);
      return std::nullopt;
    }
    // Fails only for an explicit core tag, such as `!!int abc`; "any" ends in String and accepts
    // everything.
    if (!resolve_core(value, resolve_as, v)) {
      return error_at(event.start_mark, "invalid value '" + std::string(value.substr(0, 64)) + "' for tag '" + tag + "'");
    }
    return std::nullopt;
  }

  // Types `s` as the core type `as` ("any" tries them all); false when it does not fit.
  static bool resolve_core(std::string_view s, std::string_view as, YamlValue& v) {
    bool any = as == "any";
    if ((any || as == "null") && is_core_null(s)) {
      v.kind = YamlValue::Kind::Null;
      return true;
    }
    if (any || as == "bool") {
      if (auto b = core_bool(s)) {
        v.kind = YamlValue::Kind::Boolean;
        v.boolean = *b;
        return true;
      }
    }
    if (any || as == "int") {
      std::string out;
      NumberParse r = core_int(s, out);
      if (r == NumberParse::Ok) {
        v.kind = YamlValue::Kind::Number;
        v.text = std::move(out);
        return true;
      }
      // An integer too large for 64 bits is kept as a float.
      if (r == NumberParse::OutOfRange && (any || as == "int") && core_float(std::string(s) + ".0", out)) {
        v.kind = YamlValue::Kind::Number;
        v.text = std::move(out);
        return true;
      }
    }
    if (any || as == "float") {
      std::string out;
      // An explicit float tag also takes integer text: `!!float 3` fails the first test, passes
      // core_int, and is read as "3.0".
      if (core_float(s, out) || (!any && core_int(s, out) == NumberParse::Ok && core_float(std::string(s) + ".0", out))) {
        v.kind = YamlValue::Kind::Number;
        v.text = std::move(out);
        return true;
      }
    }
    if (any) {
      v.kind = YamlValue::Kind::String;
      v.text.assign(s);
      return true;
    }
    return false;
  }

  YamlReadError error_at(const yaml_mark_t& mark, std::string message) {
    YamlReadError e;
    e.message = std::move(message);
    // libyaml marks count from 0.
    e.line = static_cast<std::uint64_t>(mark.line) + 1;
    e.column = static_cast<std::uint64_t>(mark.column) + 1;
    return e;
  }

  YamlReadError parser_error() {
    YamlReadError e;
    std::string problem = parser_.problem ? parser_.problem : "unknown YAML error";
    if (parser_.error == YAML_READER_ERROR) {
      e.message = problem;
      // The reader reports a byte offset rather than a line.
      std::size_t off = std::min<std::size_t>(parser_.problem_offset, text_.size());
      std::uint64_t line = 1;
      std::size_t line_start = 0;
      for (std::size_t i = 0; i < off; ++i) {
        if (text_[i] == '\n') ++line, line_start = i + 1;
      }
      e.line = line;
      e.column = off - line_start + 1;
      return e;
    }
    e.message = parser_.context ? std::string(parser_.context) + ": " + problem : problem;
    // Only these errors set a problem mark; for the rest line and column stay empty.
    if (parser_.error == YAML_SCANNER_ERROR || parser_.error == YAML_PARSER_ERROR) {
      e.line = static_cast<std::uint64_t>(parser_.problem_mark.line) + 1;
      e.column = static_cast<std::uint64_t>(parser_.problem_mark.column) + 1;
    }
    return e;
  }

  // Kept to turn a reader error's byte offset into a line and column.
  std::string_view text_;
  yaml_parser_t parser_;
  std::vector<Frame> stack_;
  YamlValue root_;
  std::unordered_map<std::string, Stored> anchors_;
  std::size_t alias_byte_budget_;
  Cost alias_;  // what alias expansion has added so far
};

}  // namespace

std::size_t yaml_alias_byte_budget(std::size_t text_size) {
  constexpr std::size_t kCap = std::size_t{64} << 20;
  // Comparing first keeps the product from overflowing: 1000 bytes allow 64000, and anything above
  // 1 MiB gets the 64 MiB cap.
  return text_size > kCap / 64 ? kCap : text_size * 64;
}

// Each call has its own Builder, so anchors and budgets do not carry over. The result owns its
// strings and does not refer to `text`.
std::variant<YamlValue, YamlReadError> read_yaml(std::string_view text) { return Builder(text).run(); }

}  // namespace tessarin::parsing::config_extractors
