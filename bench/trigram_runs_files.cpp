// A build's trigram runs of real files against a plain copy of the loop
// over 8-bit marks of each thread's own (a vector, no shelf, no ASCII
// layout), in one process: each round runs both over every file, in
// alternating order, on THREADS threads at once (each its own share of the
// files), so the machine's load of the moment and the threads' contention
// for the shared cache fall on both alike. Prints each round's thread CPU
// of both and their medians; exits 1 when any file's runs differ.
//
// usage: tessarin_trigram_runs_files [--rounds N] [--threads N] DIR...
#include <time.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "live_index/trigram/trigram_runs.h"

namespace fs = std::filesystem;
using tessarin::live_index::FileTrigramRuns;

namespace {

// Counts the calling thread's CPU alone, so both ends of a span must be read on the same thread.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One unsigned compare covers both ends of A..Z: 'A' gives 0 and 'Z' gives 25, while '@' wraps to
// a huge value and '[' gives 26. Bytes from 0x80 up pass unchanged.
std::uint32_t lowered(unsigned char c) { return c + (static_cast<unsigned>(c - 'A') < 26u ? 0x20u : 0u); }

// The plain loop, over marks of its own (zero, and left zero).
FileTrigramRuns plain_runs(std::string_view text, std::vector<std::uint64_t>& words,
                            std::vector<std::uint64_t>& summary) {
  // Two-level bitmap over the 2^24 possible trigrams: words needs 2^18 entries of 64 bits, and
  // summary needs 4096, with one bit for each entry of words. The scan sets marks; the second pass
  // reads them back in ascending order and clears them.
  FileTrigramRuns out;
  // Too short for a trigram: starts stays empty here, not filled with zeros.
  if (text.size() < 3) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t distinct = 0;
  std::uint32_t window = (lowered(p[0]) << 8) | lowered(p[1]);
  for (std::size_t i = 2; i < text.size(); ++i) {
    // The mask drops the oldest byte: after "abc" (0x616263), a 'd' gives 0x626364.
    window = ((window << 8) | lowered(p[i])) & 0xFFFFFFu;
    // For "abc", 0x616263 is bit 35 of word 99721, and that word is bit 9 of summary entry 1558.
    const std::uint32_t w = window >> 6;
    const std::uint64_t bit = std::uint64_t{1} << (window & 63);
    const std::uint64_t word = words[w];
    // Counts first sightings only, so lows can be sized exactly before it is filled.
    distinct += (word & bit) == 0 ? 1 : 0;
    words[w] = word | bit;
    summary[w >> 6] |= std::uint64_t{1} << (w & 63);
  }
  out.lows.resize(distinct);
  out.starts.resize(FileTrigramRuns::kRanges + 1);
  std::size_t at = 0, next_range = 0;
  for (std::size_t s = 0; s < summary.size(); ++s) {
    // Looks at eight summary entries at a time and jumps over an empty group: s += 7 and the
    // loop's own ++s land on the next multiple of 8. The summary's size must be a multiple of 8 to
    // stay in bounds.
    if (s % 8 == 0) {
      std::uint64_t any = 0;
      for (std::size_t k = 0; k < 8; ++k) any |= summary[s + k];
      if (any == 0) {
        s += 7;
        continue;
      }
    }
    std::uint64_t held = summary[s];
    if (held == 0) continue;
    // Clearing what was read leaves the marks zero for the next file without wiping all 2^18
    // words.
    summary[s] = 0;
    // Sixteen summary entries span 65,536 trigrams, those sharing a first byte: entry 1558 falls
    // in range 97, 'a'. This records where the range begins in lows, and gives skipped empty
    // ranges the same offset.
    for (const std::size_t range = s / 16; next_range <= range; ++next_range)
      out.starts[next_range] = static_cast<std::uint32_t>(at);
    for (; held != 0; held &= held - 1) {
      const std::size_t w = s * 64 + static_cast<std::size_t>(std::countr_zero(held));
      std::uint64_t word = words[w];
      words[w] = 0;
      for (; word != 0; word &= word - 1)
        out.lows[at++] = static_cast<std::uint16_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
    }
  }
  // Ranges after the last trigram, and the closing entry, get the total count.
  for (; next_range <= FileTrigramRuns::kRanges; ++next_range) out.starts[next_range] = static_cast<std::uint32_t>(at);
  return out;
}

// Takes the upper middle value for an even count. The input must not be empty, which main ensures
// by refusing rounds below 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::size_t threads = 1;
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--threads" && i + 1 < argc) {
      threads = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else {
      roots.emplace_back(a);
    }
  }
  if (roots.empty() || rounds < 1) {
    std::fprintf(stderr, "usage: tessarin_trigram_runs_files [--rounds N] [--threads N] DIR...\n");
    return 2;
  }
  std::vector<std::string> texts;
  std::size_t bytes = 0, ascii_files = 0;
  for (const fs::path& root : roots) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
      if (ec) break;
      // Cancels the descent into the directory before the loop's increment would enter it.
      if (it->path().filename() == ".git" || it->path().filename() == ".tessarin") {
        it.disable_recursion_pending();
        continue;
      }
      // is_regular_file follows links, so the second test is what leaves symlinks out.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.size() > (std::size_t{1} << 20)) continue;  // as the load, which leaves such files out
      bytes += text.size();
      ascii_files += std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      texts.push_back(std::move(text));
    }
  }
  std::printf("%zu files, %zu bytes, %zu of them ASCII alone; %zu threads\n", texts.size(), bytes, ascii_files, threads);
  // The reference result, computed once on this thread; both timed ways are compared with it.
  std::vector<FileTrigramRuns> want(texts.size());
  {
    std::vector<std::uint64_t> words(std::size_t{1} << 18), summary(4096);
    for (std::size_t i = 0; i < texts.size(); ++i) want[i] = plain_runs(texts[i], words, summary);
  }
  std::atomic<std::size_t> differing{0};
  std::vector<double> plain_s, now_s;
  for (int r = 0; r < rounds; ++r) {
    for (int pass = 0; pass < 2; ++pass) {
      // Even rounds run plain first, odd rounds run it second.
      const bool plain = (pass == 0) == (r % 2 == 0);
      std::vector<double> cpu(threads, 0);
      std::vector<std::thread> pool;
      for (std::size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
          // Marks are per thread because plain_runs writes them; they are allocated before the
          // clock starts.
          std::vector<std::uint64_t> words, summary;
          if (plain) words.assign(std::size_t{1} << 18, 0), summary.assign(4096, 0);
          const double start = cpu_now();
          // Threads stride through the list: with 4 threads, thread 1 takes files 1, 5, 9 and so
          // on.
          for (std::size_t i = t; i < texts.size(); i += threads) {
            FileTrigramRuns got = plain ? plain_runs(texts[i], words, summary)
                                         : tessarin::live_index::lowered_trigram_runs(texts[i]);
            // Counts mismatches per pass, so one file can add several. The comparison is inside
            // the timed span for both ways.
            if (got.lows != want[i].lows || got.starts != want[i].starts) differing.fetch_add(1);
          }
          cpu[t] = cpu_now() - start;
        });
      }
      for (std::thread& t : pool) t.join();
      double sum = 0;
      for (double c : cpu) sum += c;
      (plain ? plain_s : now_s).push_back(sum);
    }
    std::printf("round %d: plain %.3f CPU-s, now %.3f CPU-s\n", r, plain_s.back(), now_s.back());
  }
  tessarin::live_index::release_trigram_marks();
  const double f = median(plain_s), n = median(now_s);
  std::printf("median: plain %.3f CPU-s (%.2f ns a byte), now %.3f CPU-s (%.2f ns a byte), now/plain %.2fx | "
              "differing %zu\n",
              f, f * 1e9 / static_cast<double>(bytes), n, n * 1e9 / static_cast<double>(bytes), n / f,
              differing.load());
  return differing.load() == 0 ? 0 : 1;
}
