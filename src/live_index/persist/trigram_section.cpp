/*
 * Turns a trigram index into a snapshot section and back, with writer and reader walking the
 * fields in one fixed order, so a change to either side must be matched in the other. The next
 * file id comes first because the reader bounds each later id by it. Counts per key and skip
 * entries are not stored; the reader derives them while it checks the lists. A misfit found here
 * is thrown as a WireFault, so the caller gets either a complete index or none. The storability
 * test covers what the format cannot express: just one of the two id maps is written, and the
 * other is rebuilt from it.
 */
#include "live_index/persist/trigram_section.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "live_index/build/indexing_pool.h"
#include "live_index/persist/codec.h"

namespace tessarin::live_index::persist {
namespace {

using wire::WireFault;
using wire::WireReader;
using wire::WireWriter;

[[noreturn]] void misfit() { throw WireFault{kTrigramText}; }

// (id, path) ascending by id.
std::vector<std::pair<std::uint64_t, const std::string*>> ids_in_order(const TrigramIndex& t) {
  // The pointers refer to the index's own strings, so the index must outlive the result. Ids are
  // map keys and thus distinct, so the sort never gets as far as comparing pointers.
  std::vector<std::pair<std::uint64_t, const std::string*>> out;
  out.reserve(t.id_to_path.size());
  t.id_to_path.for_each([&](const std::uint64_t& id, const std::string& path) { out.emplace_back(id, &path); });
  std::sort(out.begin(), out.end());
  return out;
}

// Keys must already ascend, or the unsigned subtraction wraps. Keys 5, 9 and 300 are written as 3,
// 5, 4, 291: the count, the first key as its gap from zero, then the gaps.
void put_keys(WireWriter& w, const std::vector<std::uint32_t>& keys) {
  w.varint(keys.size());
  std::uint32_t prev = 0;
  for (std::uint32_t k : keys) {
    w.varint(k - prev);
    prev = k;
  }
}

// Strictly ascending keys, each given as the gap from the one before.
std::vector<std::uint32_t> read_keys(WireReader& r) {
  const std::uint64_t n = r.u64();
  std::vector<std::uint32_t> keys;
  keys.reserve(WireReader::reserve_for<std::uint32_t>(n, r.left(), true));
  std::uint64_t key = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    // A first gap of zero is valid, since key 0 may open the list; later it would repeat a key.
    // The sum is kept in 64 bits so that passing the 32-bit limit is seen instead of wrapping.
    const std::uint64_t gap = r.u32();
    if (i != 0 && gap == 0) misfit();
    key += gap;
    if (key > std::numeric_limits<std::uint32_t>::max()) misfit();
    keys.push_back(static_cast<std::uint32_t>(key));
  }
  return keys;
}

// One key's list in `bytes`: ids strictly ascending and below `next_id`,
// every byte used. An id may have no path: a removed file's base entries
// stay until a fold, voided by the delta, and readers skip a missing path.
// Gives the count and appends its skip entries as the writer made them.
std::uint32_t check_list(const std::uint8_t* bytes, std::size_t size, std::uint64_t next_id,
                         std::vector<PostingsBase::Skip>& skips) {
  std::size_t at = 0;
  std::uint64_t id = 0;
  std::uint32_t n = 0;
  while (at < size) {
    // Noted before the block's first gap is read: the last id of the block before and the offset
    // where this block starts. A reader can begin there and add gaps to that id. The first block
    // needs no entry.
    if (n != 0 && n % PostingsBase::kBlock == 0)
      skips.push_back({static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(at)});
    std::uint64_t gap = 0;
    // As PostingsReader reads it: at most five bytes, no bit past 32.
    for (int i = 0;; ++i) {
      if (at >= size || i == 5) misfit();
      const std::uint8_t b = bytes[at++];
      // Four bytes have given 28 bits, so the fifth may add just four more. The test also refuses
      // a fifth byte that asks for a sixth. As a shorter example, 0xAC 0x02 gives 44 + (2 << 7) =
      // 300.
      if (i == 4 && b >= 0x10) misfit();
      gap |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) break;
    }
    if (n != 0 && gap == 0) misfit();
    id += gap;
    if (id >= next_id || id > std::numeric_limits<std::uint32_t>::max()) misfit();
    if (n == std::numeric_limits<std::uint32_t>::max()) misfit();
    ++n;
  }
  if (n == 0) misfit();
  return n;
}

// One key's bitmap in `bytes`: the first word's index, then whole words
// from it to the last id's, the first and last not empty, every id below
// `next_id`, and fewer bytes than ids (so that the base reads it as a
// bitmap, not as gaps). Gives the count.
std::uint32_t check_bitmap(const std::uint8_t* bytes, std::size_t size, std::uint64_t next_id) {
  std::size_t at = 0;
  std::uint64_t word_base = 0;
  for (int i = 0;; ++i) {
    if (at >= size || i == 5) misfit();
    const std::uint8_t b = bytes[at++];
    word_base |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  const std::size_t words = (size - at) / 8;
  // At least one whole word must follow the index, since the first and last words are read next
  // without another bounds check.
  if (words == 0 || (size - at) % 8 != 0) misfit();
  const auto word = [&](std::size_t w) { return read_postings_word(bytes + at + w * 8); };
  const std::uint64_t last_word = word(words - 1);
  if (word(0) == 0 || last_word == 0) misfit();
  // With a word index of 2 and a single word of value 8, there are 60 leading zeros, so the last
  // id is 2 * 64 + 63 - 60 = 131.
  const std::uint64_t last_id = (word_base + words - 1) * 64 + 63 - static_cast<unsigned>(std::countl_zero(last_word));
  if (last_id >= next_id || last_id > std::numeric_limits<std::uint32_t>::max()) misfit();
  std::uint64_t n = 0;
  for (std::size_t w = 0; w < words; ++w) n += static_cast<unsigned>(std::popcount(word(w)));
  // A gap takes at least one byte, so a gap list never has fewer bytes than ids. That makes the
  // comparison of size with count enough to tell the two forms apart.
  if (n <= size) misfit();
  return static_cast<std::uint32_t>(n);
}

std::shared_ptr<const PostingsBase> read_base(WireReader& r, std::uint64_t next_id) {
  auto base = std::make_shared<PostingsBase>();
  base->keys = read_keys(r);
  const std::size_t keys = base->keys.size();
  base->starts.reserve(keys + 1);
  base->starts.push_back(0);
  std::vector<bool> bitmap(keys);
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < keys; ++k) {
    // The low bit is the form and the rest the byte length: 49 means a bitmap of 24 bytes, 48 a
    // gap list of 24.
    const std::uint64_t form = r.u64();
    const std::uint64_t length = form >> 1;
    bitmap[k] = (form & 1) != 0;
    // The length is tested alone first, because adding an unchecked one to the total could wrap.
    if (length > r.left() || total + length > r.left()) throw WireFault{wire::kWireEndText};
    total += length;
    if (total > PostingsBase::kMaxBytes) misfit();
    base->starts.push_back(static_cast<std::uint32_t>(total));
  }
  const std::string_view bytes = r.raw(total);
  base->bytes.assign(bytes.begin(), bytes.end());
  base->counts.resize(keys);

  // Lists checked a run of keys to a task; the runs' skips joined in order.
  constexpr std::size_t kRun = 256;
  // Rounded up, so 600 keys make three runs of 256, 256 and 88.
  const std::size_t runs = (keys + kRun - 1) / kRun;
  std::vector<std::vector<PostingsBase::Skip>> run_skips(runs);
  std::vector<std::vector<std::uint32_t>> run_skip_counts(runs);
  // Bytes and not a vector<bool>, whose neighbouring elements share storage: tasks write their own
  // slots at the same time. The bitmap flags above are only read by then.
  std::vector<std::uint8_t> failed(runs, 0);
  indexing_pool().parallel_for(runs, [&](std::size_t run) {
    try {
      for (std::size_t k = run * kRun; k < std::min(keys, (run + 1) * kRun); ++k) {
        const std::size_t before = run_skips[run].size();
        const std::uint8_t* list = base->bytes.data() + base->starts[k];
        const std::size_t size = base->starts[k + 1] - base->starts[k];
        base->counts[k] = bitmap[k] ? check_bitmap(list, size, next_id)
                                    : check_list(list, size, next_id, run_skips[run]);
        // One entry per key, zero for a bitmap, so that the skip starts below stay aligned with
        // the keys.
        run_skip_counts[run].push_back(static_cast<std::uint32_t>(run_skips[run].size() - before));
      }
    } catch (const WireFault&) {
      failed[run] = 1;
    }
  });
  // A failed run stops at its bad list and leaves its later keys unchecked, so the whole base is
  // given up once all runs have ended.
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) misfit();
  base->skip_starts.reserve(keys + 1);
  base->skip_starts.push_back(0);
  std::size_t skips = 0;
  for (const auto& s : run_skips) skips += s.size();
  base->skips.reserve(skips);
  // Run order is key order. Keys with 2, 0 and 1 skips give the starts 0, 2, 2, 3, so a key's
  // skips lie between its start and the next.
  for (std::size_t run = 0; run < runs; ++run) {
    for (std::uint32_t c : run_skip_counts[run])
      base->skip_starts.push_back(static_cast<std::uint32_t>(base->skip_starts.back() + c));
    base->skips.insert(base->skips.end(), run_skips[run].begin(), run_skips[run].end());
  }
  return base;
}

}  // namespace

// Equal sizes matter as well as the lookups: a path known only to path_to_id would not be met by
// the walk over ids and would be lost on restore.
bool trigram_section_storable(const TrigramIndex& t) {
  if (t.path_to_id.size() != t.id_to_path.size()) return false;
  bool inverse = true;
  t.id_to_path.for_each([&](const std::uint64_t& id, const std::string& path) {
    const std::uint64_t* back = t.path_to_id.find(path);
    if (back == nullptr || *back != id || id >= t.next_file_id) inverse = false;
  });
  return inverse;
}

void write_trigram_section(const TrigramIndex& t, Piece& out) {
  WireWriter w(out.bytes());
  w.varint(t.next_file_id);
  const auto ids = ids_in_order(t);
  w.varint(ids.size());
  for (const auto& [id, path] : ids) {
    w.varint(id);
    w.text(*path);
  }
  w.boolean(t.base != nullptr);
  if (t.base) {
    const PostingsBase& b = *t.base;
    put_keys(w, b.keys);
    for (std::size_t k = 0; k < b.keys.size(); ++k)
      w.varint((std::uint64_t{b.starts[k + 1] - b.starts[k]} << 1) | (b.is_bitmap(k) ? 1 : 0));
    // The piece refers to these bytes, so the base must stay alive and unchanged until the piece
    // has been consumed.
    out.lend(std::string_view(reinterpret_cast<const char*>(b.bytes.data()), b.starts[b.keys.size()]));
  }
  const PostingsDelta* delta = t.delta.get();
  // A null delta is written as an empty one and comes back as an empty one, not as null.
  w.varint(delta != nullptr ? delta->size() : 0);
  if (delta != nullptr) {
    for (const DeltaEntry& e : *delta) {
      w.varint(e.id);
      w.boolean(e.trigrams != nullptr);
      if (e.trigrams) put_keys(w, e.trigrams->keys());
    }
  }
}

TrigramIndex read_trigram_section(WireReader& r) {
  TrigramIndex t;
  t.next_file_id = r.u64();
  const std::uint64_t paths = r.u64();
  // Each path takes at least a byte, so a larger count cannot be true; this bounds the two plain
  // reserves below.
  if (paths > r.left()) misfit();
  std::vector<std::pair<std::string, std::uint64_t>> to_id;
  std::vector<std::pair<std::uint64_t, std::string>> to_path;
  to_id.reserve(paths);
  to_path.reserve(paths);
  for (std::uint64_t i = 0; i < paths; ++i) {
    const std::uint64_t id = r.u64();
    if (id >= t.next_file_id || (i != 0 && id <= to_path.back().first)) misfit();
    std::string path = r.text();
    to_id.emplace_back(path, id);
    to_path.emplace_back(id, std::move(path));
  }
  // In id order, as a build inserts them; a path named twice is refused.
  std::vector<std::string_view> names;
  // The views point into to_id, so the duplicate check has to finish before to_id is moved into
  // the map.
  names.reserve(to_id.size());
  for (const auto& [path, id] : to_id) names.push_back(path);
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) misfit();
  t.path_to_id = PersistentMap<std::string, std::uint64_t>::from_entries(std::move(to_id));
  t.id_to_path = PersistentMap<std::uint64_t, std::string>::from_entries(std::move(to_path));

  if (r.tag()) t.base = read_base(r, t.next_file_id);
  auto delta = std::make_shared<PostingsDelta>();
  const std::uint64_t changed = r.u64();
  delta->reserve(WireReader::reserve_for<DeltaEntry>(changed, r.left(), true));
  for (std::uint64_t i = 0; i < changed; ++i) {
    DeltaEntry e;
    e.id = r.u64();
    if (e.id >= t.next_file_id || (i != 0 && e.id <= delta->back().id)) misfit();
    // Without the tag the entry keeps a null set, which is distinct from a set with no keys.
    if (r.tag()) e.trigrams = std::make_shared<const TrigramSet>(read_keys(r));
    delta->push_back(std::move(e));
  }
  t.delta = std::move(delta);
  return t;
}

}  // namespace tessarin::live_index::persist
