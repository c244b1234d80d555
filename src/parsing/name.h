// Interned names: a record holds a 32-bit id into one process-wide table
// instead of its own string, so the millions of symbol and reference names
// of a large project cost four bytes each and repeated names are stored
// once. Ids are never freed; a name's text stays where it is for the life of
// the process, so views of it never dangle. The texts are not string
// objects: str() and the conversion to std::string copy, view() does not.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace tessarin::parsing {

class Name {
 public:
  constexpr Name() = default;
  Name(std::string_view text) : id_(intern(text)) {}  // NOLINT: reads like the string it replaces
  Name(const std::string& text) : Name(std::string_view(text)) {}  // NOLINT
  Name(const char* text) : Name(std::string_view(text)) {}  // NOLINT

  std::string str() const { return std::string(view()); }
  std::string_view view() const { return text_of(id_); }
  operator std::string() const { return str(); }        // NOLINT
  operator std::string_view() const { return view(); }  // NOLINT

  std::size_t size() const { return view().size(); }
  std::size_t length() const { return view().size(); }
  bool empty() const { return id_ == 0; }
  const char* data() const { return view().data(); }
  const char* c_str() const { return view().data(); }  // the stored text ends in a NUL
  std::string_view::const_iterator begin() const { return view().begin(); }
  std::string_view::const_iterator end() const { return view().end(); }
  char operator[](std::size_t i) const { return view()[i]; }
  char front() const { return view().front(); }
  char back() const { return view().back(); }
  bool starts_with(std::string_view p) const { return view().starts_with(p); }
  bool starts_with(char c) const { return view().starts_with(c); }
  bool ends_with(std::string_view p) const { return view().ends_with(p); }
  bool ends_with(char c) const { return view().ends_with(c); }
  bool contains(std::string_view p) const { return view().find(p) != std::string_view::npos; }
  std::size_t find(std::string_view p, std::size_t pos = 0) const { return view().find(p, pos); }
  std::size_t find(char c, std::size_t pos = 0) const { return view().find(c, pos); }
  std::size_t rfind(std::string_view p, std::size_t pos = std::string_view::npos) const { return view().rfind(p, pos); }
  std::size_t rfind(char c, std::size_t pos = std::string_view::npos) const { return view().rfind(c, pos); }
  std::string substr(std::size_t pos, std::size_t n = std::string::npos) const {
    return std::string(view().substr(pos, n));
  }
  int compare(std::string_view other) const { return view().compare(other); }

  std::uint32_t id() const { return id_; }

  // Name(text) without a look at the thread's recent names (nor a place
  // taken there): for a caller with a cache of its own in front of the
  // table, whose misses those would miss as well.
  static Name past_recent(std::string_view text) {
    Name n;
    n.id_ = intern_past_recent(text);
    return n;
  }

  // An id no text gets: what a compact optional name holds when absent.
  static constexpr Name absent_marker() {
    Name n;
    n.id_ = kAbsentId;
    return n;
  }
  constexpr bool is_absent_marker() const { return id_ == kAbsentId; }

  friend bool operator==(const Name& a, const Name& b) { return a.id_ == b.id_; }
  friend bool operator==(const Name& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Name& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const Name& a, const char* b) { return a.view() == b; }
  // By the text, so that sorting by name orders as the strings did.
  friend std::strong_ordering operator<=>(const Name& a, const Name& b) {
    return a.id_ == b.id_ ? std::strong_ordering::equal : a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const Name& a, std::string_view b) { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const Name& a, const std::string& b) { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const Name& a, const char* b) { return a.view() <=> b; }

  friend std::string operator+(const Name& a, std::string_view b) { return std::string(a.view()).append(b); }
  friend std::string operator+(std::string_view a, const Name& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const Name& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const std::string& a, const Name& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const Name& a, const char* b) { return a.str() + b; }
  friend std::string operator+(const char* a, const Name& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const Name& a, char b) { return a.str() + b; }
  friend std::string operator+(char a, const Name& b) { return std::string(1, a).append(b.view()); }

 private:
  static std::uint32_t intern(std::string_view text);
  static std::uint32_t intern_past_recent(std::string_view text);
  static std::string_view text_of(std::uint32_t id);

  static constexpr std::uint32_t kAbsentId = 0xFFFFFFFFu;

  std::uint32_t id_ = 0;  // 0 is the empty name
};

template <typename BasicJson>
void to_json(BasicJson& j, const Name& n) {
  j = n.str();
}

}  // namespace tessarin::parsing

template <>
struct std::hash<tessarin::parsing::Name> {
  std::size_t operator()(const tessarin::parsing::Name& n) const noexcept {
    return std::hash<std::string_view>{}(n.view());
  }
};

template <>
struct fmt::formatter<tessarin::parsing::Name> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tessarin::parsing::Name& n, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(n.view(), ctx);
  }
};
