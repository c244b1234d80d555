/*
 * Keeps a running digest of a version's file map so that comparing or naming its contents need not
 * hash every file again. files_digest answers from the slot when the map's identity matches, else
 * hashes all entries in runs and stores the sum. set_file_record changes the map and moves the
 * digest by the old and new entry. Changes made to the map in another way leave the slot
 * unmatched, and the next files_digest counts afresh.
 */
#include "live_index/version/files_digest.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "live_index/build/indexing_pool.h"
#include "live_index/version/store.h"

namespace tessarin::live_index {
namespace {

// Lane 0 holds the first eight bytes, lowest byte first, so byte 9 lands in lane 1 shifted by 8
// bits.
std::array<std::uint64_t, 4> lanes(const hash::Sha256Digest& d) {
  std::array<std::uint64_t, 4> out{};
  for (std::size_t i = 0; i < d.size(); ++i) out[i / 8] |= static_cast<std::uint64_t>(d[i]) << (8 * (i % 8));
  return out;
}

// Adds with carry from lane 0 up; the carry out of lane 3 is dropped, which is the mod 2^256. A
// lane of all ones with carry 1 gives a = 0 and c1 = 1, and the second test is then false, so the
// carry never exceeds 1.
void add_lanes(std::array<std::uint64_t, 4>& sum, const std::array<std::uint64_t, 4>& v) {
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint64_t a = sum[i] + carry;
    const std::uint64_t c1 = a < carry ? 1 : 0;
    sum[i] = a + v[i];
    carry = c1 + (sum[i] < v[i] ? 1 : 0);
  }
}

// Below this many entries the pool costs more than it saves.
constexpr std::size_t kParallelFrom = 2048;
constexpr std::size_t kRun = 512;

}  // namespace

void FilesDigest::add(const hash::Sha256Digest& entry) {
  add_lanes(sum, lanes(entry));
  ++count;
}

// The entry must be one added before, computed from the same record values; otherwise sum and
// count no longer describe the map.
void FilesDigest::remove(const hash::Sha256Digest& entry) {
  // Adding the two's complement subtracts.
  std::array<std::uint64_t, 4> neg = lanes(entry);
  for (auto& v : neg) v = ~v;
  add_lanes(sum, neg);
  // Inverting gives -entry - 1, so this one completes the subtraction: 5 less 3 goes through 1 to
  // 2.
  add_lanes(sum, {1, 0, 0, 0});
  --count;
}

void FilesDigest::merge(const FilesDigest& other) {
  add_lanes(sum, other.sum);
  count += other.count;
}

std::string FilesDigest::text() const {
  // Highest lane first and zero-padded, so the sum always takes 64 hex digits.
  return fmt::format("{}:{:016x}{:016x}{:016x}{:016x}", count, sum[3], sum[2], sum[1], sum[0]);
}

hash::Sha256Digest files_digest_entry(std::string_view path, const IndexedFile& file) {
  // The separators keep neighbouring fields apart: size 1 with mtime 23 would otherwise read like
  // size 12 with mtime 3.
  return hash::sha256_digest(fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", path, file.content_hash, file.size, file.mtime,
                                         static_cast<int>(file.parse_status.state)));
}

FilesDigestSlot::FilesDigestSlot(const FilesDigestSlot& o) {
  std::lock_guard lock(o.mu_);
  value_ = o.value_;
  of_ = o.of_;
}

FilesDigestSlot& FilesDigestSlot::operator=(const FilesDigestSlot& o) {
  // Copied out under the other slot's lock first, so two slots assigned to each other never hold
  // both locks at once.
  if (this == &o) return *this;
  std::optional<FilesDigest> value;
  std::weak_ptr<const void> of;
  {
    std::lock_guard lock(o.mu_);
    value = o.value_;
    of = o.of_;
  }
  std::lock_guard lock(mu_);
  value_ = std::move(value);
  of_ = std::move(of);
  return *this;
}

std::optional<FilesDigest> FilesDigestSlot::get(const std::shared_ptr<const void>& identity) const {
  if (!identity) return FilesDigest{};
  std::lock_guard lock(mu_);
  // An expired map locks to null, which cannot equal the identity, known to be non-null here.
  if (!value_ || of_.lock() != identity) return std::nullopt;
  return value_;
}

void FilesDigestSlot::set(const std::shared_ptr<const void>& identity, const FilesDigest& digest) const {
  std::lock_guard lock(mu_);
  value_ = digest;
  of_ = identity;
}

FilesDigest files_digest(const LiveIndex& index) {
  const std::shared_ptr<const void> identity = index.files.identity();
  if (auto kept = index.files_digest.get(identity)) return *kept;
  std::vector<std::pair<const std::string*, const IndexedFile*>> entries;
  entries.reserve(index.files.size());
  index.files.for_each([&](const std::string& key, const std::shared_ptr<const IndexedFile>& f) {
    entries.emplace_back(&key, f.get());
  });
  // Rounded up: 1000 entries make 2 runs, the second covering 512 to 999. Each run writes only its
  // own part, so the runs need no lock.
  const std::size_t runs = (entries.size() + kRun - 1) / kRun;
  std::vector<FilesDigest> parts(runs);
  auto run = [&](std::size_t r) {
    for (std::size_t i = r * kRun; i < std::min(entries.size(), (r + 1) * kRun); ++i)
      parts[r].add(files_digest_entry(*entries[i].first, *entries[i].second));
  };
  if (entries.size() >= kParallelFrom) {
    indexing_pool().parallel_for(runs, run);
  } else {
    for (std::size_t r = 0; r < runs; ++r) run(r);
  }
  FilesDigest digest;
  for (const FilesDigest& p : parts) digest.merge(p);
  index.files_digest.set(identity, digest);
  return digest;
}

void set_file_record(LiveIndex& index, const std::string& path, std::shared_ptr<const IndexedFile> record) {
  // Read before the map changes, while its identity still matches the slot. An empty map yields
  // the empty digest, so a map filled through here keeps one from its first record.
  std::optional<FilesDigest> digest = index.files_digest.get(index.files.identity());
  std::shared_ptr<const IndexedFile> old;
  if (const auto* held = index.files.find(path)) old = *held;
  if (record) {
    index.files.set(path, record);
  } else {
    index.files.erase(path);
  }
  // With no digest to move, the next files_digest computes it whole.
  if (!digest) return;
  if (old) digest->remove(files_digest_entry(path, *old));
  if (record) digest->add(files_digest_entry(path, *record));
  index.files_digest.set(index.files.identity(), *digest);
}

}  // namespace tessarin::live_index
