#include "live_index/persist/codec.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "common/release_storage.h"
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

  // A decoding thread's room for a record's name texts, kept between records.
  static std::vector<std::string_view>& name_texts() {
    thread_local std::vector<std::string_view> texts;
    return texts;
  }

  // Offsets within the content, rows within its lines (an end may name the
  // row after the last line break), depths no deeper than the content is
  // long, enclosing symbols among the file's symbols: the readers index,
  // slice and indent by them without looking again. The references are
  // judged as read, before packing: a packed row gives back exactly those
  // numbers, and decoding every row again only to look at them cost more
  // than the look.
  static void check_ranges(const IndexedFile& f, const std::vector<parsing::ReferenceRecord>& references) {
    if (f.symbols.empty() && references.empty() && !f.diagnostic) return;
    const std::uint64_t bytes = f.content.size();
    const auto rows = static_cast<std::uint64_t>(text::count_byte(f.content, '\n'));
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
    for (const auto& r : references) {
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
    // The names' texts as read, for their lower-cased forms: from the
    // names themselves, each a look into the name table, far out of the
    // caches, they cost a second pass.
    std::vector<std::string_view>& texts = name_texts();
    texts.clear();
    for (std::uint64_t i = 0; i < symbols; ++i) {
      parsing::SymbolRecord s;
      s.name = name(texts.emplace_back());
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
    std::vector<parsing::ReferenceRecord> refs;
    refs.reserve(reserve_for<parsing::ReferenceRecord>(references, left(), true));
    for (std::uint64_t i = 0; i < references; ++i) {
      parsing::ReferenceRecord r;
      r.name = name();
      if (tag()) r.qualified_name = name();
      r.kind = static_cast<parsing::ReferenceKind>(enumeration(parsing::kReferenceKindCount));
      std::tie(r.byte_start, r.byte_end) = range();
      std::tie(r.line_start, r.line_end) = range();
      r.enclosing_symbol = opt_u32();
      refs.push_back(std::move(r));
    }
    f.references = PackedReferences(refs);
    const std::uint64_t aliases = u64();
    f.import_aliases.reserve(reserve_for<std::pair<std::string, std::string>>(aliases, left(), false));
    for (std::uint64_t i = 0; i < aliases; ++i) {
      std::string alias = text();
      f.import_aliases.insert_or_assign(std::move(alias), text());
    }
    f.mtime = u64();
    check_ranges(f, refs);
    f.lowered_names = lower_symbol_names(texts);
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

// Entries go to a piece in groups of about this many bytes of their own; a
// content this long or longer is lent to the piece rather than copied.
constexpr std::uint64_t kGroupBytes = std::uint64_t{256} << 10;
constexpr std::size_t kLendFrom = std::size_t{16} << 10;

std::uint64_t owned_estimate(const IndexedFile& f) {
  return (f.content.size() < kLendFrom ? f.content.size() : 0) + 48 * (f.symbols.size() + f.references.size()) +
         f.relative_path.size() * 2 + 96;
}

// Each entry's place by the address of its path atom: an open-addressed
// table of the atoms' texts. A view found here is that atom's text, so it
// names that entry.
class AtomPlaces {
 public:
  void build(const std::vector<std::pair<std::string_view, const IndexedFile*>>& entries, const PathAtoms& atoms) {
    std::size_t cap = 16;
    while (cap < 2 * entries.size()) cap <<= 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
    slots_.assign(cap, Slot{});
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string_view key = entries[i].first;
      const auto* atom = atoms.find_hashed(key, std::hash<std::string_view>{}(key));
      if (atom == nullptr || *atom == nullptr) continue;
      std::size_t at = slot_of((*atom)->data());
      while (slots_[at].text != nullptr) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = Slot{(*atom)->data(), (*atom)->size(), static_cast<std::uint32_t>(i)};
    }
  }
  std::optional<std::uint32_t> find(std::string_view path) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t at = slot_of(path.data());; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[at];
      if (s.text == nullptr) return std::nullopt;
      if (s.text == path.data() && s.size == path.size()) return s.place;
    }
  }

 private:
  struct Slot {
    const char* text = nullptr;
    std::size_t size = 0;
    std::uint32_t place = 0;
  };
  std::size_t slot_of(const char* p) const {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(p) * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  std::vector<Slot> slots_;
  unsigned shift_ = 64;
};

// The body as pieces: the entry count, the entries in groups, the trigram
// index, then each shard of each reference map (or a tag saying none).
class SnapshotPieces {
 public:
  SnapshotPieces(const std::vector<std::pair<std::string_view, const IndexedFile*>>& entries,
                 const TrigramIndex* trigrams, const IndexRefMaps* ref_maps, const PathAtoms* atoms)
      : entries_(entries), trigrams_(trigrams), ref_maps_(ref_maps) {
    std::uint64_t owned = 0;
    starts_.push_back(0);
    estimates_.push_back(0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      owned += owned_estimate(*entries[i].second);
      if (owned >= kGroupBytes || i + 1 == entries.size()) {
        starts_.push_back(i + 1);
        estimates_.push_back(owned);
        owned = 0;
      }
    }
    groups_ = starts_.size() - 1;
    if (trigrams_ != nullptr) estimates_.push_back(trigrams_->id_to_path.size() * 64);
    else estimates_.push_back(1);
    if (ref_maps_ == nullptr) {
      estimates_.push_back(1);
      return;
    }
    if (atoms != nullptr) atom_places_.build(entries, *atoms);
    for (std::size_t m = 0; m < kStoredRefMaps; ++m) {
      const std::uint64_t keys = ref_map_at(*ref_maps_, m).size();
      for (std::size_t s = 0; s < kRefMapShards; ++s) estimates_.push_back(keys * 16 / kRefMapShards + 1);
    }
  }

  std::size_t count() const { return estimates_.size(); }
  std::uint64_t estimate(std::size_t i) const { return estimates_[i]; }

  void produce(std::size_t i, Piece& out) const {
    if (i == 0) return Writer(out.bytes()).varint(entries_.size());
    if (i <= groups_) return produce_group(i - 1, out);
    if (i == groups_ + 1) return produce_trigrams(out);
    const std::size_t shard = i - groups_ - 2;
    if (ref_maps_ == nullptr) {
      out.bytes().push_back('\0');
      return;
    }
    if (shard == 0) out.bytes().push_back('\1');
    write_ref_map_piece(
        *ref_maps_, shard,
        [&](std::string_view path) { return place_of(path); }, out.bytes());
  }

 private:
  // Each entry behind its length, its content lent when it is long: the
  // largest file costs no buffer of its size.
  void produce_group(std::size_t g, Piece& out) const {
    std::string head, tail;
    for (std::size_t i = starts_[g]; i < starts_[g + 1]; ++i) {
      const auto& [key, f] = entries_[i];
      head.clear();
      tail.clear();
      Writer h(head);
      h.text(key);
      h.record_head(*f);
      h.varint(f->content.size());
      Writer(tail).record_tail(*f);
      std::string& bytes = out.bytes();
      Writer(bytes).varint(head.size() + f->content.size() + tail.size());
      bytes += head;
      if (f->content.size() >= kLendFrom) {
        out.lend(f->content);
      } else {
        bytes += f->content;
      }
      out.bytes() += tail;
    }
  }
  void produce_trigrams(Piece& out) const {
    if (trigrams_ != nullptr && trigram_section_storable(*trigrams_)) {
      out.bytes().push_back('\1');
      write_trigram_section(*trigrams_, out);
    } else {
      out.bytes().push_back('\0');
    }
  }

  // A path's place among the entries, one past the last for none: by the
  // address of its atom when the lists view the atoms (no hash of the text),
  // else by its text.
  std::uint32_t place_of(std::string_view path) const {
    if (const std::optional<std::uint32_t> at = atom_places_.find(path)) return *at;
    std::call_once(places_built_, [&] {
      places_.reserve(entries_.size());
      for (const auto& [key, f] : entries_) places_.emplace(key, static_cast<std::uint32_t>(places_.size()));
    });
    const auto it = places_.find(path);
    return it != places_.end() ? it->second : static_cast<std::uint32_t>(entries_.size());
  }

  const std::vector<std::pair<std::string_view, const IndexedFile*>>& entries_;
  const TrigramIndex* trigrams_;
  const IndexRefMaps* ref_maps_;
  std::vector<std::size_t> starts_;  // of each group, and one past the last
  std::size_t groups_ = 0;
  std::vector<std::uint64_t> estimates_;
  AtomPlaces atom_places_;
  mutable std::once_flag places_built_;
  mutable std::unordered_map<std::string_view, std::uint32_t> places_;
};

std::string head_of(const BodyEnd& end) {
  std::string head;
  Writer w(head);
  w.varint(kSnapshotVersion);
  w.fixed64(end.bytes);
  head.append(reinterpret_cast<const char*>(end.digest.data()), end.digest.size());
  head.append(kSnapshotStampBytes, '\0');
  return head;
}

std::optional<std::string> stream_sorted(const std::vector<std::pair<std::string_view, const IndexedFile*>>& entries,
                                         const TrigramIndex* trigrams, const PartsSink& sink,
                                         const IndexRefMaps* ref_maps, bool parallel,
                                         const PathAtoms* atoms = nullptr) {
  const SnapshotPieces pieces(entries, trigrams, ref_maps, atoms);
  BodyPlan plan;
  plan.pieces = pieces.count();
  plan.estimate = [&](std::size_t i) { return pieces.estimate(i); };
  plan.produce = [&](std::size_t i, Piece& out) { pieces.produce(i, out); };
  const std::optional<BodyEnd> end = stream_body(plan, sink, parallel);
  if (!end) return std::nullopt;
  return head_of(*end);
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

// The runs of entries decoded so far, in byte order: once every run before
// one has ended, the bytes up to its end are spent, and told a step of
// kSpentStep or more at a time. The pool hands runs out in order, so the
// front keeps close behind the decode.
class SpentFront {
 public:
  SpentFront(const std::vector<std::string_view>& slices, std::size_t run, const SpentBytes& spent)
      : slices_(slices), run_(run), spent_(spent), ended_((slices.size() + run - 1) / run, 0) {
    if (!slices.empty()) told_ = slices.front().data();
  }

  std::size_t runs() const { return ended_.size(); }

  void ended(std::size_t run) {
    if (!spent_) return;
    std::string_view stretch;
    {
      std::lock_guard lock(mu_);
      ended_[run] = 1;
      while (front_ < ended_.size() && ended_[front_] != 0) ++front_;
      if (front_ == 0) return;
      const std::string_view last = slices_[std::min(slices_.size(), front_ * run_) - 1];
      const char* end = last.data() + last.size();
      if (end - told_ < static_cast<std::ptrdiff_t>(kSpentStep)) return;
      stretch = std::string_view(told_, static_cast<std::size_t>(end - told_));
      told_ = end;
    }
    std::lock_guard lock(telling_);
    spent_(stretch);
  }

  // The rest, up to `end`, once every run has ended.
  void finish(const char* end) {
    if (!spent_ || told_ == nullptr || end <= told_) return;
    spent_(std::string_view(told_, static_cast<std::size_t>(end - told_)));
    told_ = end;
  }

 private:
  static constexpr std::size_t kSpentStep = std::size_t{32} << 20;
  const std::vector<std::string_view>& slices_;
  const std::size_t run_;
  const SpentBytes& spent_;
  std::mutex mu_;
  std::vector<char> ended_;  // of each run
  std::size_t front_ = 0;    // the first run not ended
  const char* told_ = nullptr;
  std::mutex telling_;
};

// A streamed body: the entries are found by their lengths first, then
// decoded on the pool; the first entry in byte order that fails names the
// fault. A repeated key keeps the later record in the earlier's place.
IndexSnapshot decode_streamed_body(Reader& r, std::uint32_t version, PhaseLog* phases, const SpentBytes& spent,
                                   bool ref_maps_later) {
  const std::uint64_t count = r.u64();
  std::vector<std::string_view> slices;
  slices.reserve(Reader::reserve_for<std::string_view>(count, r.left(), true));
  for (std::uint64_t i = 0; i < count; ++i) slices.push_back(r.raw(r.u64()));

  // The trigram section needs nothing of the entries: it is read on a
  // thread of its own while they decode (unless this is a pool thread,
  // whose pool that thread's steps could then wait on). An entry's fault
  // still comes first, as it comes first in the bytes.
  const bool with_trigrams = version >= kFirstBitmapPostingsVersion;
  Reader after_trigrams = r;
  std::optional<TrigramIndex> trigrams;
  std::optional<Fault> trigram_fault;
  std::exception_ptr trigram_failed;
  const auto read_trigrams = [&] {
    try {
      if (after_trigrams.tag()) trigrams = read_trigram_section(after_trigrams);
    } catch (const Fault& f) {
      trigram_fault = f;
    } catch (...) {
      trigram_failed = std::current_exception();
    }
  };
  // Its runs go behind the entries' (BehindOtherSteps), whose first fault
  // and end the restore waits on first.
  std::jthread trigram_reader;
  if (with_trigrams && !IndexingPool::on_pool_thread()) {
    trigram_reader = std::jthread([&] {
      BehindOtherSteps behind;
      read_trigrams();
    });
  }

  using Entry = std::pair<std::string, IndexedFile>;
  std::vector<Entry> decoded(slices.size());
  std::vector<std::optional<std::string_view>> faults(slices.size());
  constexpr std::size_t kRun = 16;
  SpentFront front(slices, kRun, spent);
  indexing_pool().parallel_for(front.runs(), [&](std::size_t run) {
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
    front.ended(run);
  });
  for (const auto& f : faults)
    if (f) throw Fault{*f};
  front.finish(r.here());

  IndexSnapshot snapshot;
  snapshot.version = version;
  // A writer gives the keys in ascending order, so none repeats: the
  // entries are the files as they are.
  const bool ascending =
      std::adjacent_find(decoded.begin(), decoded.end(), [](const Entry& a, const Entry& b) {
        return !(a.first < b.first);
      }) == decoded.end();
  if (ascending) {
    snapshot.files = std::move(decoded);
  } else {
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
  }
  common::release_storage(decoded);
  mark_phase(phases, "entries");
  if (!with_trigrams) return snapshot;
  if (trigram_reader.joinable()) {
    trigram_reader.join();
  } else {
    read_trigrams();
  }
  if (trigram_failed) std::rethrow_exception(trigram_failed);
  if (trigram_fault) throw *trigram_fault;
  const char* trigrams_from = r.here();
  r = after_trigrams;
  snapshot.trigrams = std::move(trigrams);
  if (spent && r.here() > trigrams_from)
    spent(std::string_view(trigrams_from, static_cast<std::size_t>(r.here() - trigrams_from)));
  mark_phase(phases, "trigram_section");
  // The maps name entries by their place among all of them: beside a
  // repeated key they name no one record, and are left unread.
  if (version >= kFirstRefMapVersion && r.tag() && snapshot.files.size() == slices.size()) {
    if (ref_maps_later) {
      snapshot.ref_map_section.emplace(r.raw(r.left()));
      return snapshot;
    }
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

// The digest of the body's blocks' digests, in order.
hash::Sha256Digest digest_of_blocks(const std::vector<hash::Sha256Digest>& blocks) {
  hash::Sha256Stream all;
  for (const hash::Sha256Digest& d : blocks)
    all.update(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  return all.finish();
}

Result<IndexSnapshot> decode_streamed(Reader& r, std::uint32_t version, PhaseLog* phases, const SpentBytes& spent,
                                      bool ref_maps_later, const std::vector<hash::Sha256Digest>* block_digests,
                                      const std::function<void()>& await_digests) {
  const std::uint64_t length = r.fixed64();
  const std::string_view digest = r.raw(sizeof(hash::Sha256Digest));
  if (version >= kFirstStampedVersion) r.raw(kSnapshotStampBytes);  // judged by the file's reader
  const std::string_view body = r.raw(length);
  const StreamedBody layout{0, length};
  const auto check = [&] {
    const bool taken = block_digests != nullptr && block_digests->size() == layout.blocks();
    if (!same_digest(taken ? digest_of_blocks(*block_digests) : streamed_digest(body), digest))
      throw Fault{kChecksumText};
  };
  Reader b(body);
  if (!await_digests) {
    check();
    mark_phase(phases, "checksum");
    return decode_streamed_body(b, version, phases, spent, ref_maps_later);
  }
  // The digests are being taken beside the decode: its fault counts only
  // once the bytes are known to be the writer's.
  std::optional<IndexSnapshot> decoded;
  std::optional<Fault> fault;
  try {
    decoded.emplace(decode_streamed_body(b, version, phases, spent, ref_maps_later));
  } catch (const Fault& f) {
    fault = f;
  }
  await_digests();
  check();
  mark_phase(phases, "checksum");
  if (fault) throw *fault;
  return std::move(*decoded);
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

std::optional<std::string> stream_index_snapshot_parts(const FileMap& files, const TrigramIndex* trigrams,
                                                       const PartsSink& sink, const IndexRefMaps* ref_maps,
                                                       bool parallel, const PathAtoms* atoms) {
  return stream_sorted(sorted_entries(files), trigrams, sink, ref_maps, parallel, atoms);
}

std::optional<std::string> stream_index_snapshot(const FileMap& files, const TrigramIndex* trigrams,
                                                 const SnapshotSink& sink, const IndexRefMaps* ref_maps,
                                                 bool parallel) {
  // The parts regathered into whole blocks.
  std::string block;
  block.reserve(kSnapshotBlockBytes);
  const PartsSink blocks = [&](std::span<const std::string_view> run) {
    for (std::string_view v : run) {
      while (!v.empty()) {
        const std::size_t take = std::min(v.size(), kSnapshotBlockBytes - block.size());
        block.append(v.substr(0, take));
        v.remove_prefix(take);
        if (block.size() < kSnapshotBlockBytes) continue;
        if (!sink(block)) return false;
        block.clear();
      }
    }
    return true;
  };
  std::optional<std::string> head = stream_index_snapshot_parts(files, trigrams, blocks, ref_maps, parallel);
  if (!head || (!block.empty() && !sink(block))) return std::nullopt;
  return head;
}

namespace {

std::string encode_entries(const std::vector<std::pair<std::string_view, const IndexedFile*>>& entries,
                           std::uint32_t version, const TrigramIndex* trigrams, const IndexRefMaps* ref_maps) {
  if (version != kSnapshotVersion) return encode_unstreamed(entries, version);
  std::string body;
  std::optional<std::string> head = stream_sorted(
      entries, trigrams,
      [&](std::span<const std::string_view> run) {
        for (std::string_view v : run) body.append(v);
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

Result<IndexSnapshot> decode_index_snapshot(std::string_view bytes, PhaseLog* phases, const SpentBytes& spent,
                                            bool ref_maps_later,
                                            const std::vector<hash::Sha256Digest>* block_digests,
                                            const std::function<void()>& await_digests) {
  try {
    Reader r(bytes);
    const std::uint32_t version = r.u32();
    if (version < kFirstStreamedVersion && await_digests) await_digests();
    if (version < kFirstCheckedVersion) return decode_unstreamed_body(r, version);
    if (version < kFirstStreamedVersion) return decode_checked(r, version);
    return decode_streamed(r, version, phases, spent, ref_maps_later, block_digests, await_digests);
  } catch (const Fault& f) {
    return Error(std::string(f.text));
  }
}

std::optional<StreamedBody> streamed_body_of(std::string_view head, std::uint64_t file_bytes) {
  try {
    Reader r(head);
    const std::uint32_t version = r.u32();
    if (version < kFirstStreamedVersion) return std::nullopt;
    const std::uint64_t length = r.fixed64();
    r.raw(sizeof(hash::Sha256Digest));
    if (version >= kFirstStampedVersion) r.raw(kSnapshotStampBytes);
    const auto offset = static_cast<std::uint64_t>(r.here() - head.data());
    if (offset > file_bytes || length > file_bytes - offset) return std::nullopt;
    return StreamedBody{offset, length};
  } catch (const Fault&) {
    return std::nullopt;
  }
}

std::optional<std::string_view> snapshot_stamp_of(std::string_view head) {
  try {
    Reader r(head);
    if (r.u32() != kSnapshotVersion) return std::nullopt;
    r.fixed64();
    r.raw(sizeof(hash::Sha256Digest));
    return r.raw(kSnapshotStampBytes);
  } catch (const Fault&) {
    return std::nullopt;
  }
}

}  // namespace tessarin::live_index::persist
