#include "live_index/persist/codec.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "common/text.h"
#include "hash/sha256.h"
#include "live_index/build/indexing_pool.h"
#include "live_index/persist/trigram_section.h"
#include "live_index/persist/wire.h"

namespace tessarin::live_index::persist {
namespace {

// Below this a thread costs more than the hash it would overlap.
constexpr std::size_t kOverlapHashFrom = 1 << 20;

using wire::WireFault;
using wire::WireReader;
using wire::WireWriter;

using Fault = WireFault;

class Writer : public WireWriter {
 public:
  using WireWriter::WireWriter;

  void record(const IndexedFile& f) {
    record_head(f);
    text(f.content);
    record_tail(f);
  }
  // What comes before the content.
  void record_head(const IndexedFile& f) {
    text(f.relative_path);
    varint(static_cast<std::uint8_t>(f.language));
    varint(f.path_tags.class_code);
    boolean(f.path_tags.generated);
    boolean(f.path_tags.test);
    boolean(f.path_tags.vendor);
    boolean(f.path_tags.config_or_doc);
  }
  // What comes after it.
  void record_tail(const IndexedFile& f) {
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
};

class Reader : public WireReader {
 public:
  using WireReader::WireReader;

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
      s.name = name();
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
      r.name = name();
      if (tag()) r.qualified_name = name();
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
};

std::vector<std::pair<std::string_view, const IndexedFile*>> sorted_entries(const FileMap& files) {
  std::vector<std::pair<std::string_view, const IndexedFile*>> entries;
  entries.reserve(files.size());
  files.for_each([&](const std::string& key, const std::shared_ptr<const IndexedFile>& f) {
    entries.emplace_back(key, f.get());
  });
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

// The versions before the streamed one: the whole body, then the head.
std::string encode_unstreamed(const std::vector<std::pair<std::string_view, const IndexedFile*>>& entries,
                              std::uint32_t version) {
  std::string body;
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

// The body's bytes cut into blocks. With `overlap`, a full block goes to a
// helper thread that hashes it and hands it to the sink, in order, while the
// caller fills the next: the stream holds at most kBlocksAhead + 2 blocks
// and one entry. Without it (or without a thread to be had) both happen here.
class BlockStream {
 public:
  BlockStream(const SnapshotSink& sink, bool overlap) : sink_(sink) {
    block_.reserve(kSnapshotBlockBytes);
    if (!overlap) return;
    try {
      helper_.emplace([this] { drain(); });
    } catch (const std::system_error&) {
      // No thread to be had: hash and write here.
    }
  }
  ~BlockStream() { close(); }

  bool ok() const { return !refused_.load(std::memory_order_relaxed); }
  void put(std::string_view s) {
    while (ok() && !s.empty()) {
      const std::size_t take = std::min(s.size(), kSnapshotBlockBytes - block_.size());
      block_.append(s.substr(0, take));
      s.remove_prefix(take);
      if (block_.size() == kSnapshotBlockBytes) flush();
    }
  }
  // The head once every byte has gone out.
  std::optional<std::string> finish() {
    if (!block_.empty()) flush();
    close();
    if (failure_) std::rethrow_exception(failure_);
    if (!ok()) return std::nullopt;
    std::string head;
    Writer w(head);
    w.varint(kSnapshotVersion);
    w.fixed64(total_);
    const hash::Sha256Digest digest = hash::sha256_digest(digests_);
    head.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    return head;
  }

 private:
  static constexpr std::size_t kBlocksAhead = 2;

  void flush() {
    total_ += block_.size();
    if (!helper_) {
      send(block_);
      block_.clear();
      return;
    }
    std::string next;
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return queued_.size() + busy_ < kBlocksAhead; });
      queued_.push_back(std::move(block_));
      if (!spare_.empty()) {
        next = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    work_.notify_one();
    block_ = std::move(next);
    block_.clear();
    block_.reserve(kSnapshotBlockBytes);
  }
  // One thread, in the bytes' order.
  void send(const std::string& block) {
    const hash::Sha256Digest d = hash::sha256_digest(block);
    digests_.append(reinterpret_cast<const char*>(d.data()), d.size());
    if (ok() && !sink_(block)) refused_.store(true, std::memory_order_relaxed);
  }
  void drain() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return closing_ || !queued_.empty(); });
      if (queued_.empty()) return;
      std::string block = std::move(queued_.front());
      queued_.pop_front();
      ++busy_;
      lock.unlock();
      try {
        send(block);
      } catch (...) {
        refused_.store(true, std::memory_order_relaxed);
        if (!failure_) failure_ = std::current_exception();
      }
      block.clear();
      lock.lock();
      --busy_;
      spare_.push_back(std::move(block));
      room_.notify_one();
    }
  }
  void close() {
    if (!helper_) return;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_.notify_one();
    helper_.reset();  // joins once the queue is empty
  }

  const SnapshotSink& sink_;
  std::string block_;
  std::string digests_;  // the helper's while it runs
  std::uint64_t total_ = 0;
  std::atomic<bool> refused_{false};
  std::exception_ptr failure_;  // the helper's, read once it has ended
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<std::string> queued_;
  std::vector<std::string> spare_;
  std::size_t busy_ = 0;
  bool closing_ = false;
  std::optional<std::jthread> helper_;  // last: joined before the rest goes
};

std::optional<std::string> stream_sorted(const std::vector<std::pair<std::string_view, const IndexedFile*>>& entries,
                                         const TrigramIndex* trigrams, const SnapshotSink& sink,
                                         const IndexRefMaps* ref_maps, bool overlap) {
  BlockStream out(sink, overlap);
  // An entry goes out in three pieces around its content, which is never
  // copied: the largest file costs no buffer of its size.
  std::string scratch, head, tail;
  Writer(scratch).varint(entries.size());
  out.put(scratch);
  for (const auto& [key, f] : entries) {
    if (!out.ok()) return std::nullopt;
    head.clear();
    tail.clear();
    Writer h(head);
    h.text(key);
    h.record_head(*f);
    h.varint(f->content.size());
    Writer(tail).record_tail(*f);
    scratch.clear();
    Writer(scratch).varint(head.size() + f->content.size() + tail.size());
    out.put(scratch);
    out.put(head);
    out.put(f->content);
    out.put(tail);
  }
  if (trigrams != nullptr && trigram_section_storable(*trigrams)) {
    out.put(std::string_view("\1", 1));
    write_trigram_section(*trigrams, [&](std::string_view bytes) { out.put(bytes); });
  } else {
    out.put(std::string_view("\0", 1));
  }
  if (ref_maps != nullptr) {
    out.put(std::string_view("\1", 1));
    std::unordered_map<std::string_view, std::uint32_t> places;
    places.reserve(entries.size());
    for (const auto& [key, f] : entries) places.emplace(key, static_cast<std::uint32_t>(places.size()));
    write_ref_map_section(
        *ref_maps,
        [&](std::string_view path) {
          const auto it = places.find(path);
          return it != places.end() ? it->second : static_cast<std::uint32_t>(entries.size());
        },
        [&](std::string_view bytes) { out.put(bytes); });
  } else {
    out.put(std::string_view("\0", 1));
  }
  return out.finish();
}

// The entries of a body before the streamed version: a count, then key and
// record for each.
IndexSnapshot decode_unstreamed_body(Reader& r, std::uint32_t version) {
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

// The decoding thread's own cache of names: kept for the thread's life, as
// names are (the next restore meets the same ones).
NameCache& thread_name_cache() {
  thread_local std::unique_ptr<NameCache> cache = std::make_unique<NameCache>();
  return *cache;
}

// A streamed body: the entries are found by their lengths first, then
// decoded on the pool; the first entry in byte order that fails names the
// fault. A repeated key keeps the later record in the earlier's place.
IndexSnapshot decode_streamed_body(Reader& r, std::uint32_t version, PhaseLog* phases) {
  const std::uint64_t count = r.u64();
  std::vector<std::string_view> slices;
  slices.reserve(Reader::reserve_for<std::string_view>(count, r.left(), true));
  for (std::uint64_t i = 0; i < count; ++i) slices.push_back(r.raw(r.u64()));

  using Entry = std::pair<std::string, IndexedFile>;
  std::vector<Entry> decoded(slices.size());
  std::vector<std::optional<std::string_view>> faults(slices.size());
  constexpr std::size_t kRun = 16;
  indexing_pool().parallel_for((slices.size() + kRun - 1) / kRun, [&](std::size_t run) {
    NameCache& names = thread_name_cache();
    for (std::size_t i = run * kRun; i < std::min(slices.size(), (run + 1) * kRun); ++i) {
      try {
        Reader e(slices[i], &names);
        decoded[i].first = e.text();
        decoded[i].second = e.record();
        if (e.left() != 0) throw Fault{kEntryLengthText};
      } catch (const Fault& f) {
        faults[i] = f.text;
        return;  // the rest of the run can wait: only the first fault counts
      }
    }
  });
  for (const auto& f : faults)
    if (f) throw Fault{*f};

  IndexSnapshot snapshot;
  snapshot.version = version;
  snapshot.files.reserve(decoded.size());
  std::unordered_map<std::string_view, std::size_t> slot;
  slot.reserve(decoded.size());
  for (Entry& e : decoded) {
    auto [it, fresh] = slot.try_emplace(e.first, snapshot.files.size());
    if (fresh) {
      snapshot.files.push_back(std::move(e));
      // The view must outlive the move: point it at the stored key.
      slot.erase(it);
      slot.emplace(snapshot.files.back().first, snapshot.files.size() - 1);
    } else {
      snapshot.files[it->second].second = std::move(e.second);
    }
  }
  decoded = {};
  mark_phase(phases, "entries");
  if (r.tag()) snapshot.trigrams = read_trigram_section(r);
  mark_phase(phases, "trigram_section");
  // The maps name entries by their place among all of them: beside a
  // repeated key they name no one record, and are left unread.
  if (version >= kFirstRefMapVersion && r.tag() && snapshot.files.size() == slices.size()) {
    std::vector<const IndexedFile*> records;
    records.reserve(snapshot.files.size());
    for (const Entry& e : snapshot.files) records.push_back(&e.second);
    snapshot.ref_maps = read_ref_map_section(r, records);
  }
  mark_phase(phases, "ref_map_section");
  return snapshot;
}

// The digest of a streamed body: its blocks hashed on the pool, then their
// digests in order.
hash::Sha256Digest streamed_digest(std::string_view body) {
  const std::size_t blocks = (body.size() + kSnapshotBlockBytes - 1) / kSnapshotBlockBytes;
  std::string digests(blocks * sizeof(hash::Sha256Digest), '\0');
  indexing_pool().parallel_for(blocks, [&](std::size_t b) {
    const hash::Sha256Digest d = hash::sha256_digest(body.substr(b * kSnapshotBlockBytes, kSnapshotBlockBytes));
    std::copy(d.begin(), d.end(), digests.begin() + static_cast<std::ptrdiff_t>(b * d.size()));
  });
  return hash::sha256_digest(digests);
}

bool same_digest(const hash::Sha256Digest& actual, std::string_view expected) {
  return std::string_view(reinterpret_cast<const char*>(actual.data()), actual.size()) == expected;
}

Result<IndexSnapshot> decode_streamed(Reader& r, std::uint32_t version, PhaseLog* phases) {
  const std::uint64_t length = r.fixed64();
  const std::string_view digest = r.raw(sizeof(hash::Sha256Digest));
  const std::string_view body = r.raw(length);
  if (!same_digest(streamed_digest(body), digest)) throw Fault{kChecksumText};
  mark_phase(phases, "checksum");
  Reader b(body);
  return decode_streamed_body(b, version, phases);
}

// Version 5: one SHA-256 over the body, taken beside the decode; a mismatch
// wins over any fault the decode met.
Result<IndexSnapshot> decode_checked(Reader& r, std::uint32_t version) {
  const std::uint64_t length = r.u64();
  const std::string_view digest = r.raw(sizeof(hash::Sha256Digest));
  const std::string_view body = r.raw(length);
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
    decoded.emplace(decode_unstreamed_body(b, version));
  } catch (const Fault& f) {
    fault = f;
  }
  if (hasher) hasher->join();
  if (!same_digest(actual, digest)) throw Fault{kChecksumText};
  if (fault) throw *fault;
  return std::move(*decoded);
}

}  // namespace

std::optional<std::string> stream_index_snapshot(const FileMap& files, const TrigramIndex* trigrams,
                                                 const SnapshotSink& sink, const IndexRefMaps* ref_maps,
                                                 bool overlap) {
  return stream_sorted(sorted_entries(files), trigrams, sink, ref_maps, overlap);
}

namespace {

std::string encode_entries(const std::vector<std::pair<std::string_view, const IndexedFile*>>& entries,
                           std::uint32_t version, const TrigramIndex* trigrams, const IndexRefMaps* ref_maps) {
  if (version != kSnapshotVersion) return encode_unstreamed(entries, version);
  std::string body;
  std::optional<std::string> head = stream_sorted(
      entries, trigrams,
      [&](std::string_view block) {
        body.append(block);
        return true;
      },
      ref_maps, false);
  return *head + body;
}

}  // namespace

std::string encode_index_snapshot(const FileMap& files, std::uint32_t version, const TrigramIndex* trigrams,
                                  const IndexRefMaps* ref_maps) {
  return encode_entries(sorted_entries(files), version, trigrams, ref_maps);
}

std::string encode_index_snapshot(const std::vector<std::pair<std::string, const IndexedFile*>>& files,
                                  std::uint32_t version) {
  std::vector<std::pair<std::string_view, const IndexedFile*>> entries;
  entries.reserve(files.size());
  for (const auto& [key, f] : files) entries.emplace_back(key, f);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return encode_entries(entries, version, nullptr, nullptr);
}

Result<IndexSnapshot> decode_index_snapshot(std::string_view bytes, PhaseLog* phases) {
  try {
    Reader r(bytes);
    const std::uint32_t version = r.u32();
    if (version < kFirstCheckedVersion) return decode_unstreamed_body(r, version);
    if (version < kFirstStreamedVersion) return decode_checked(r, version);
    return decode_streamed(r, version, phases);
  } catch (const Fault& f) {
    return Error(std::string(f.text));
  }
}

}  // namespace tessarin::live_index::persist
