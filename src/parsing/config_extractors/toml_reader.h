// Reads a TOML document into tables that keep their entries in document
// order, with the byte spans of keys, headers and values.
//
// A document owns one arena that holds all its tables, entries and values,
// so a read makes a few large allocations instead of one per node. Keys and
// strings are views into the text read, or into the arena when an escape
// changed them: the text must outlive the document.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tessarin::parsing::config_extractors {

struct TomlSpan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

struct TomlTable;

struct TomlValue {
  enum class Type : std::uint8_t { String, Integer, Float, Boolean, DateTime, Array, InlineTable };

  Type type = Type::String;
  bool boolean = false;
  // Bytes of the text, elements of an Array, tables of an array of tables.
  std::uint32_t size = 0;
  TomlSpan span;
  // The text (a decoded string, or the number / date-time as written); an
  // Array's elements; an InlineTable's table; for an item that is a table
  // or an array of tables, those (see TomlItem). One field for all keeps
  // the many values of a large file small.
  const void* data = nullptr;

  std::string_view text() const {
    if (type == Type::Array || type == Type::InlineTable || data == nullptr) return {};
    return {static_cast<const char*>(data), size};
  }
  std::span<const TomlValue> array() const {
    if (type != Type::Array) return {};
    return {static_cast<const TomlValue*>(data), size};
  }
  const TomlTable* table() const { return type == Type::InlineTable ? static_cast<const TomlTable*>(data) : nullptr; }
};

struct TomlItem {
  enum class Kind : std::uint8_t { None, Value, Table, ArrayOfTables };

  Kind kind = Kind::None;
  TomlValue value;  // Value; otherwise it holds the table(s) below

  const TomlTable* table() const { return kind == Kind::Table ? static_cast<const TomlTable*>(value.data) : nullptr; }
  std::span<const TomlTable* const> tables() const {
    if (kind != Kind::ArrayOfTables) return {};
    return {static_cast<const TomlTable* const*>(value.data), value.size};
  }
};

struct TomlEntry {
  std::string_view key;  // unquoted, unescaped
  TomlSpan key_span;
  TomlItem item;
  TomlEntry* next = nullptr;  // the table's next entry
};

// A table's entries in document order.
class TomlEntries {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TomlEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const TomlEntry*;
    using reference = const TomlEntry&;
    iterator() = default;
    explicit iterator(const TomlEntry* e) : e_(e) {}
    reference operator*() const { return *e_; }
    pointer operator->() const { return e_; }
    iterator& operator++() {
      e_ = e_->next;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      e_ = e_->next;
      return old;
    }
    bool operator==(const iterator&) const = default;

   private:
    const TomlEntry* e_ = nullptr;
  };
  explicit TomlEntries(const TomlEntry* first) : first_(first) {}
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(); }

 private:
  const TomlEntry* first_;
};

struct TomlTable {
  bool explicit_header = false;  // defined by its own [header] or [[header]]
  bool dotted = false;           // created by a dotted key
  bool frozen = false;           // an inline table, closed to later additions
  std::optional<TomlSpan> header_span;

  TomlEntries entries() const { return TomlEntries(first_); }
  std::size_t size() const { return size_; }
  const TomlEntry* find(std::string_view key) const;

 private:
  friend class TomlTableBuilder;
  // A table of many keys gets an open-addressing index (in the arena) so
  // that it is not scanned per key; most tables hold a few, which a scan
  // answers faster than a hash.
  static constexpr std::uint32_t kIndexFrom = 16;

  TomlEntry* first_ = nullptr;
  TomlEntry* last_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t slot_count_ = 0;  // a power of two, or 0 without an index
  TomlEntry** slots_ = nullptr;
};

class TomlArena;

class TomlDocument {
 public:
  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;
  ~TomlDocument();
  const TomlTable& root() const { return *root_; }

 private:
  friend class TomlDocumentBuilder;
  TomlDocument(std::unique_ptr<TomlArena> arena, const TomlTable* root);

  std::unique_ptr<TomlArena> arena_;
  const TomlTable* root_;
};

struct TomlReadError {
  std::string message;
  std::optional<TomlSpan> span;
};

inline constexpr std::size_t kTomlMaxNesting = 128;

// The arena takes its blocks from `blocks` (the default resource when null).
std::variant<TomlDocument, TomlReadError> read_toml(std::string_view text, std::pmr::memory_resource* blocks = nullptr);
// The document would outlive a temporary's bytes.
std::variant<TomlDocument, TomlReadError> read_toml(std::string&& text, std::pmr::memory_resource* blocks = nullptr) = delete;
inline std::variant<TomlDocument, TomlReadError> read_toml(const char* text) { return read_toml(std::string_view(text)); }

}  // namespace tessarin::parsing::config_extractors
