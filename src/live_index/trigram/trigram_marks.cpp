// A bulk build's trigram runs straight from a file's text: one bit per
// possible key (of an ASCII text's keys, for such a text) marks what the
// text holds, one bit per word of those marks which words hold any, and
// the keys come out in ascending order by visiting only those words,
// clearing each as it is read. Invariant: marks
// on the shelf are all zero; marks whose clearing did not finish are zeroed
// whole before they go back.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "live_index/trigram/trigram_runs.h"
#include "platform/memory.h"

namespace tessarin::live_index {
namespace {

// A key's layout in the marks: 8 bits a byte in general, and 7 for a text
// of ASCII bytes alone (nearly every source file; lower-casing keeps them
// ASCII). Seven bits keep the same keys in an eighth of the bits, 256 KiB,
// which stay in a core's own cache, where the 2 MiB of the full layout sent
// nearly every byte's mark out to the cache the cores share. Both orders of
// the marks are the keys' order, so the runs come out alike.
template <unsigned kBits>
struct Layout {
  static constexpr unsigned kBitsPerByte = kBits;
  static constexpr std::size_t kKeyWords = (std::size_t{1} << (3 * kBits)) / 64;
  static constexpr std::size_t kSummaryWords = kKeyWords / 64;
  // Summary words per range of FileTrigramRuns (a key's leading byte).
  static constexpr std::size_t kSummaryWordsPerRange = kSummaryWords >> kBits;
  static constexpr std::size_t kKeyBytes = kKeyWords * sizeof(std::uint64_t);
  static constexpr std::uint32_t kWindow = (std::uint32_t{1} << (3 * kBits)) - 1;
  // The low 16 bits of the key whose mark is at `at`.
  static std::uint16_t low_of(std::size_t at) {
    if constexpr (kBits == 8) {
      return static_cast<std::uint16_t>(at);
    } else {
      return static_cast<std::uint16_t>((at >> kBits & 0x7Fu) << 8 | (at & 0x7Fu));
    }
  }
};
using FullLayout = Layout<8>;
using AsciiLayout = Layout<7>;
static_assert(FullLayout::kSummaryWords == 4096 && FullLayout::kSummaryWordsPerRange == 16);
static_assert(AsciiLayout::kSummaryWords == 512 && AsciiLayout::kSummaryWordsPerRange == 4);
static_assert(FullLayout::kSummaryWordsPerRange * FileTrigramRuns::kRanges == FullLayout::kSummaryWords);

// The key bits in huge pages where the system gives them, and the word
// bits, both zeros when made. The key bits are made resident
// for writing by the thread that first takes them: a text's first look at a
// fresh page reads it, which maps the shared zero page, and the write after
// it then swaps in a page of its own and flushes that mapping from every CPU
// the load runs on, once per 4 KiB page. They stay for the build's next file
// instead of a table mapped, filled and unmapped for each large one.
template <typename L>
struct Batch;

template <typename L>
struct Marks {
  std::uint64_t* words = nullptr;
  std::uint64_t* summary = nullptr;
  Batch<L>* batch = nullptr;
  bool resident = false;
};

// Marks are mapped a batch at a time, one per CPU, in one mapping: each
// mapping takes the process's memory-map lock for writing, which holds every
// other thread's page faults, and a load's threads all want theirs at the
// same moment. Marks never taken are never touched and cost no memory.
template <typename L>
struct Batch {
  void* words = nullptr;
  std::uint64_t* summaries = nullptr;
  std::size_t count = 0;
  std::size_t out = 0;  // marks taken and not yet given back

  ~Batch() {
    if (words != nullptr) platform::huge_page_blocks().deallocate(words, count * L::kKeyBytes, alignof(std::uint64_t));
    std::free(summaries);
  }
};

std::size_t batch_size() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 64); }

// Invariant: a batch is freed only when none of its marks is out, so all of
// them are on the shelf, all zero.
template <typename L>
class MarksShelf {
 public:
  Marks<L> take() {
    Marks<L> m;
    {
      std::lock_guard lock(mu_);
      if (marks_.empty()) add_batch();
      m = marks_.back();
      marks_.pop_back();
      ++m.batch->out;
    }
    if (!m.resident) {
      platform::populate_pages(m.words, L::kKeyBytes);
      m.resident = true;
    }
    return m;
  }
  void give(Marks<L> m) {
    std::lock_guard lock(mu_);
    --m.batch->out;
    marks_.push_back(m);
  }
  // Frees every batch with no marks out; the others go when a later call
  // finds them all back.
  void drop_all() {
    std::vector<std::unique_ptr<Batch<L>>> dropped;
    {
      std::lock_guard lock(mu_);
      std::erase_if(marks_, [](const Marks<L>& m) { return m.batch->out == 0; });
      for (auto& b : batches_)
        if (b->out == 0) dropped.push_back(std::move(b));
      std::erase(batches_, nullptr);
    }
  }

 private:
  void add_batch() {
    auto b = std::make_unique<Batch<L>>();
    const std::size_t count = batch_size();
    // Blocks of this size are mapped on their own: zeros, as the shelf needs.
    b->words = platform::huge_page_blocks().allocate(count * L::kKeyBytes, alignof(std::uint64_t));
    b->count = count;
    b->summaries = static_cast<std::uint64_t*>(std::calloc(count * L::kSummaryWords, sizeof(std::uint64_t)));
    if (b->summaries == nullptr) throw std::bad_alloc();
    batches_.reserve(batches_.size() + 1);
    marks_.reserve(marks_.size() + count);
    for (std::size_t i = 0; i < count; ++i)
      marks_.push_back(Marks<L>{static_cast<std::uint64_t*>(b->words) + i * L::kKeyWords,
                                b->summaries + i * L::kSummaryWords, b.get(), false});
    batches_.push_back(std::move(b));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Batch<L>>> batches_;
  std::vector<Marks<L>> marks_;
};

template <typename L>
MarksShelf<L>& shelf() {
  static MarksShelf<L>* s = new MarksShelf<L>();  // never destroyed: a build may run at exit
  return *s;
}

// Given back whole: marks whose clearing did not finish are zeroed first.
template <typename L>
struct MarksLease {
  MarksLease() : marks(shelf<L>().take()) {}
  ~MarksLease() {
    if (!clean) {
      std::memset(marks.words, 0, L::kKeyBytes);
      std::memset(marks.summary, 0, L::kSummaryWords * sizeof(std::uint64_t));
    }
    shelf<L>().give(marks);
  }
  MarksLease(const MarksLease&) = delete;
  MarksLease& operator=(const MarksLease&) = delete;
  Marks<L> marks;
  bool clean = false;
};

inline std::uint32_t lowered(unsigned char c) { return c + (static_cast<unsigned>(c - 'A') < 26u ? 0x20u : 0u); }

bool all_ascii(std::string_view text) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    high |= w;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ull) == 0;
}

template <typename L>
FileTrigramRuns runs_in(std::string_view text) {
  FileTrigramRuns out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  MarksLease<L> lease;
  std::uint64_t* words = lease.marks.words;
  std::uint64_t* summary = lease.marks.summary;
  // No branch on whether a key is new: in source text that is a coin toss
  // at every byte.
  std::size_t distinct = 0;
  constexpr unsigned kBits = L::kBitsPerByte;
  std::uint32_t window = (lowered(p[0]) << kBits) | lowered(p[1]);
  for (std::size_t i = 2; i < text.size(); ++i) {
    window = ((window << kBits) | lowered(p[i])) & L::kWindow;
    const std::uint32_t w = window >> 6;
    const std::uint64_t bit = std::uint64_t{1} << (window & 63);
    const std::uint64_t word = words[w];
    distinct += (word & bit) == 0 ? 1 : 0;
    words[w] = word | bit;
    summary[w >> 6] |= std::uint64_t{1} << (w & 63);
  }
  // Both lists before any bit is cleared: a failed allocation leaves the
  // marks dirty, and the lease frees them.
  out.lows.resize(distinct);
  out.starts.resize(FileTrigramRuns::kRanges + 1);
  std::size_t at = 0;
  std::size_t next_range = 0;
  // A small file's keys sit in a few of the summary words: they are
  // looked at a cache line at a time, one test for eight words.
  constexpr std::size_t kLine = 8;
  for (std::size_t s = 0; s < L::kSummaryWords; ++s) {
    if (s % kLine == 0) {
      std::uint64_t any = 0;
      for (std::size_t k = 0; k < kLine; ++k) any |= summary[s + k];
      if (any == 0) {
        s += kLine - 1;
        continue;
      }
    }
    std::uint64_t held = summary[s];
    if (held == 0) continue;
    summary[s] = 0;
    for (const std::size_t range = s / L::kSummaryWordsPerRange; next_range <= range; ++next_range)
      out.starts[next_range] = static_cast<std::uint32_t>(at);
    for (; held != 0; held &= held - 1) {
      const std::size_t w = s * 64 + static_cast<std::size_t>(std::countr_zero(held));
      std::uint64_t word = words[w];
      words[w] = 0;
      for (; word != 0; word &= word - 1)
        out.lows[at++] = L::low_of(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
    }
  }
  for (; next_range <= FileTrigramRuns::kRanges; ++next_range) out.starts[next_range] = static_cast<std::uint32_t>(at);
  lease.clean = true;
  return out;
}

}  // namespace

FileTrigramRuns lowered_trigram_runs(std::string_view text) {
  if (text.size() < 3) return FileTrigramRuns{};
  return all_ascii(text) ? runs_in<AsciiLayout>(text) : runs_in<FullLayout>(text);
}

void release_trigram_marks() {
  shelf<FullLayout>().drop_all();
  shelf<AsciiLayout>().drop_all();
}

}  // namespace tessarin::live_index
