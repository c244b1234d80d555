#include "live_index/persist/codec.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "common/text.h"
#include "hash/sha256.h"

namespace tessarin::live_index::persist {
namespace {

// Counts come from the file: before its elements arrive, a collection
// reserves at most this much.
constexpr std::size_t kReserveBytes = 1 << 20;
// Below this a thread costs more than the hash it would overlap.
constexpr std::size_t kOverlapHashFrom = 1 << 20;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void boolean(bool b) { out_.push_back(b ? '\1' : '\0'); }
  void text(std::string_view s) {
    varint(s.size());
    out_.append(s);
  }
  void range(std::uint32_t a, std::uint32_t b) {
    varint(a);
    varint(b);
  }
  void opt_range(const std::optional<parsing::ByteRange>& r) {
    boolean(r.has_value());
    if (r) range(r->first, r->second);
  }
  void opt_u32(const std::optional<std::uint32_t>& v) {
    boolean(v.has_value());
    if (v) varint(*v);
  }

  void record(const IndexedFile& f) {
    text(f.relative_path);
    varint(static_cast<std::uint8_t>(f.language));
    varint(f.path_tags.class_code);
    boolean(f.path_tags.generated);
    boolean(f.path_tags.test);
    boolean(f.path_tags.vendor);
    boolean(f.path_tags.config_or_doc);
    text(f.content);
    varint(f.symbols.size());
    for (const auto& s : f.symbols) {
      text(s.name);
      varint(static_cast<std::uint8_t>(s.kind));
      varint(s.depth);
      varint(s.sort_order);
      range(s.byte_start, s.byte_end);
      range(s.line_start, s.line_end);
      opt_range(s.doc_range);
      opt_range(s.item_range);
    }
    varint(static_cast<std::uint8_t>(f.parse_status.state));
    if (f.parse_status.state != ParseState::Parsed) text(f.parse_status.message);
    boolean(f.diagnostic.has_value());
    if (f.diagnostic) {
      const auto& d = *f.diagnostic;
      text(d.source);
      text(d.message);
      opt_u32(d.line);
      opt_u32(d.column);
      opt_range(d.span);
      boolean(d.fallback_used);
    }
    varint(f.size);
    text(f.content_hash);
    varint(f.references.size());
    for (const auto& r : f.references) {
      text(r.name);
      boolean(r.qualified_name.has_value());
      if (r.qualified_name) text(*r.qualified_name);
      varint(static_cast<std::uint8_t>(r.kind));
      range(r.byte_start, r.byte_end);
      range(r.line_start, r.line_end);
      opt_u32(r.enclosing_symbol);
    }
    std::vector<const std::pair<const std::string, std::string>*> aliases;
    aliases.reserve(f.import_aliases.size());
    for (const auto& a : f.import_aliases) aliases.push_back(&a);
    std::sort(aliases.begin(), aliases.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    varint(aliases.size());
    for (const auto* a : aliases) {
      text(a->first);
      text(a->second);
    }
    varint(f.mtime);
  }

 private:
  std::string& out_;
};

struct Fault {
  std::string_view text;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::size_t left() const { return in_.size() - pos_; }

  std::uint8_t byte() {
    if (pos_ >= in_.size()) throw Fault{kEndOfBufferText};
    return static_cast<std::uint8_t>(in_[pos_++]);
  }
  // At most `max_bytes` bytes; the last one may carry only `last_bits` bits.
  std::uint64_t varint(int max_bytes, int last_bits) {
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      const std::uint8_t b = byte();
      if (i == max_bytes - 1) {
        if (b >= (1u << last_bits)) throw Fault{kVarintText};
        return v | (static_cast<std::uint64_t>(b) << (7 * i));
      }
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    throw Fault{kVarintText};
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(varint(5, 4)); }
  std::uint64_t u64() { return varint(10, 1); }
  std::uint32_t enumeration(std::uint32_t count) {
    const std::uint32_t v = u32();
    if (v >= count) throw Fault{kEnumText};
    return v;
  }
  bool boolean() {
    const std::uint8_t b = byte();
    if (b > 1) throw Fault{kBoolText};
    return b == 1;
  }
  bool tag() {
    const std::uint8_t b = byte();
    if (b > 1) throw Fault{kOptionText};
    return b == 1;
  }
  std::string_view raw(std::uint64_t n) {
    if (n > left()) throw Fault{kEndOfBufferText};
    std::string_view s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::string text() {
    std::string_view s = raw(u64());
    if (!text::is_valid_utf8(s)) throw Fault{kUtf8Text};
    return std::string(s);
  }
  std::pair<std::uint32_t, std::uint32_t> range() {
    const std::uint32_t a = u32();
    return {a, u32()};
  }
  std::optional<parsing::ByteRange> opt_range() {
    if (!tag()) return std::nullopt;
    return range();
  }
  std::optional<std::uint32_t> opt_u32() {
    if (!tag()) return std::nullopt;
    return u32();
  }

  // Elements of `size` bytes: at most 1 MiB of them, and none when the
  // count cannot fit in what is left (`bounded`).
  template <typename T>
  static std::size_t reserve_for(std::uint64_t count, std::size_t left, bool bounded) {
    if (bounded && count > left) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, kReserveBytes / sizeof(T)));
  }

  // Offsets within the content, rows within its lines (an end may name the
  // row after the last line break), depths no deeper than the content is
  // long, enclosing symbols among the file's symbols: the readers index,
  // slice and indent by them without looking again.
  static void check_ranges(const IndexedFile& f) {
    if (f.symbols.empty() && f.references.empty() && !f.diagnostic) return;
    const std::uint64_t bytes = f.content.size();
    const auto rows = static_cast<std::uint64_t>(std::count(f.content.begin(), f.content.end(), '\n'));
    auto span = [&](std::uint64_t a, std::uint64_t b) {
      if (a > b || b > bytes) throw Fault{kRangeText};
    };
    auto lines = [&](std::uint64_t a, std::uint64_t b) {
      if (a > b || b > rows + 1) throw Fault{kRangeText};
    };
    for (const auto& s : f.symbols) {
      span(s.byte_start, s.byte_end);
      lines(s.line_start, s.line_end);
      if (s.depth > bytes) throw Fault{kRangeText};
      if (s.doc_range) span(s.doc_range->first, s.doc_range->second);
      if (s.item_range) span(s.item_range->first, s.item_range->second);
    }
    for (const auto& r : f.references) {
      span(r.byte_start, r.byte_end);
      lines(r.line_start, r.line_end);
      if (r.enclosing_symbol && *r.enclosing_symbol >= f.symbols.size()) throw Fault{kRangeText};
    }
    if (f.diagnostic && f.diagnostic->span) span(f.diagnostic->span->first, f.diagnostic->span->second);
  }

  IndexedFile record() {
    IndexedFile f;
    f.relative_path = text();
    f.language = static_cast<parsing::LanguageId>(enumeration(parsing::kLanguageIdCount));
    f.path_tags.class_code = static_cast<std::uint8_t>(enumeration(3));
    f.path_tags.generated = boolean();
    f.path_tags.test = boolean();
    f.path_tags.vendor = boolean();
    f.path_tags.config_or_doc = boolean();
    f.content = std::string(raw(u64()));
    const std::uint64_t symbols = u64();
    f.symbols.reserve(reserve_for<parsing::SymbolRecord>(symbols, left(), true));
    for (std::uint64_t i = 0; i < symbols; ++i) {
      parsing::SymbolRecord s;
      s.name = text();
      s.kind = static_cast<parsing::SymbolKind>(enumeration(parsing::kSymbolKindCount));
      s.depth = u32();
      s.sort_order = u32();
      std::tie(s.byte_start, s.byte_end) = range();
      std::tie(s.line_start, s.line_end) = range();
      s.doc_range = opt_range();
      s.item_range = opt_range();
      f.symbols.push_back(std::move(s));
    }
    switch (enumeration(3)) {
      case 0: f.parse_status = ParseStatus::parsed(); break;
      case 1: f.parse_status = ParseStatus::partial(text()); break;
      default: f.parse_status = ParseStatus::failed(text()); break;
    }
    if (tag()) {
      parsing::ParseDiagnostic d;
      d.source = text();
      d.message = text();
      d.line = opt_u32();
      d.column = opt_u32();
      d.span = opt_range();
      d.fallback_used = boolean();
      f.diagnostic = std::move(d);
    }
    f.size = u64();
    f.content_hash = text();
    const std::uint64_t references = u64();
    f.references.reserve(reserve_for<parsing::ReferenceRecord>(references, left(), true));
    for (std::uint64_t i = 0; i < references; ++i) {
      parsing::ReferenceRecord r;
      r.name = text();
      if (tag()) r.qualified_name = text();
      r.kind = static_cast<parsing::ReferenceKind>(enumeration(parsing::kReferenceKindCount));
      std::tie(r.byte_start, r.byte_end) = range();
      std::tie(r.line_start, r.line_end) = range();
      r.enclosing_symbol = opt_u32();
      f.references.push_back(std::move(r));
    }
    const std::uint64_t aliases = u64();
    f.import_aliases.reserve(reserve_for<std::pair<std::string, std::string>>(aliases, left(), false));
    for (std::uint64_t i = 0; i < aliases; ++i) {
      std::string alias = text();
      f.import_aliases.insert_or_assign(std::move(alias), text());
    }
    f.mtime = u64();
    check_ranges(f);
    return f;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

std::string encode_sorted(std::vector<std::pair<std::string_view, const IndexedFile*>> entries,
                          std::uint32_t version) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t estimate = 16;
  for (const auto& [key, f] : entries) {
    estimate += key.size() + f->relative_path.size() + f->content.size() + 128 + f->symbols.size() * 32 +
                f->references.size() * 32;
  }
  std::string body;
  body.reserve(estimate);
  Writer w(body);
  w.varint(entries.size());
  for (const auto& [key, f] : entries) {
    w.text(key);
    w.record(*f);
  }
  std::string out;
  out.reserve(body.size() + 48);
  Writer head(out);
  head.varint(version);
  if (version >= kFirstCheckedVersion) {
    head.varint(body.size());
    const hash::Sha256Digest digest = hash::sha256_digest(body);
    out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  out += body;
  return out;
}

// The entries of a body: a count, then key and record for each.
IndexSnapshot decode_body(Reader& r, std::uint32_t version) {
  IndexSnapshot snapshot;
  snapshot.version = version;
  const std::uint64_t count = r.u64();
  using Entry = std::pair<std::string, IndexedFile>;
  snapshot.files.reserve(Reader::reserve_for<Entry>(count, r.left(), false));
  std::unordered_map<std::string, std::size_t> slot;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string key = r.text();
    IndexedFile file = r.record();
    auto [it, fresh] = slot.try_emplace(key, snapshot.files.size());
    if (fresh) {
      snapshot.files.emplace_back(std::move(key), std::move(file));
    } else {
      snapshot.files[it->second].second = std::move(file);
    }
  }
  return snapshot;
}

}  // namespace

std::string encode_index_snapshot(const FileMap& files, std::uint32_t version) {
  std::vector<std::pair<std::string_view, const IndexedFile*>> entries;
  entries.reserve(files.size());
  files.for_each([&](const std::string& key, const std::shared_ptr<const IndexedFile>& f) {
    entries.emplace_back(key, f.get());
  });
  return encode_sorted(std::move(entries), version);
}

std::string encode_index_snapshot(const std::vector<std::pair<std::string, const IndexedFile*>>& files,
                                  std::uint32_t version) {
  std::vector<std::pair<std::string_view, const IndexedFile*>> entries;
  entries.reserve(files.size());
  for (const auto& [key, f] : files) entries.emplace_back(key, f);
  return encode_sorted(std::move(entries), version);
}

Result<IndexSnapshot> decode_index_snapshot(std::string_view bytes) {
  try {
    Reader r(bytes);
    const std::uint32_t version = r.u32();
    if (version < kFirstCheckedVersion) return decode_body(r, version);
    const std::uint64_t length = r.u64();
    const std::string_view digest = r.raw(sizeof(hash::Sha256Digest));
    const std::string_view body = r.raw(length);
    // The digest is taken on a thread of its own while the body decodes, so
    // the check costs about nothing beside the decode; the decoded entries
    // are only handed out once the digest matches, and a mismatch wins over
    // any fault the decode met.
    hash::Sha256Digest actual{};
    std::optional<std::jthread> hasher;
    if (body.size() >= kOverlapHashFrom) {
      try {
        hasher.emplace([&actual, body] { actual = hash::sha256_digest(body); });
      } catch (const std::system_error&) {
        // No thread to be had: hash here.
      }
    }
    if (!hasher) actual = hash::sha256_digest(body);
    std::optional<IndexSnapshot> decoded;
    std::optional<Fault> fault;
    try {
      Reader b(body);
      decoded.emplace(decode_body(b, version));
    } catch (const Fault& f) {
      fault = f;
    }
    if (hasher) hasher->join();
    if (std::string_view(reinterpret_cast<const char*>(actual.data()), actual.size()) != digest)
      throw Fault{kChecksumText};
    if (fault) throw *fault;
    return std::move(*decoded);
  } catch (const Fault& f) {
    return Error(std::string(f.text));
  }
}

}  // namespace tessarin::live_index::persist
