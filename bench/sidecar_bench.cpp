// The release server's local sidecar over loopback, each figure beside its
// comparison from the same run and client: /outline of a generated
// 1,000-line file beside fetching that file raw from a minimal loopback
// server (the `cat` baseline); 64 concurrent /outline, /symbol-context and
// /repo-map; /repo-map of a generated 10,000-file tree; /stats beside a 404
// on the same server; /symbol-context of a name used in every file beside
// the 404; 200 mixed /prompt-context prompts beside /stats (the
// floor), on the generated tree and on a copy of this repository's checkout;
// /impact of the unchanged 1,000-line file beside parsing it alone; the
// daemon's session sidecar /outline beside the local one, and 64 concurrent
// daemon sidecar requests.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon_client.h"
#include "live_index/build/file_indexing.h"
#include "loopback_get.h"
#include "spawn.h"
#include "stdio_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;
// Pairs of requests in a timing loop. With 400 samples percentile() reads p99 at index 396, the
// fourth slowest, so a single outlier does not decide it.
constexpr int kSamples = 400;
// Relative to the tree's root. It is put into query strings without encoding, so it must stay free
// of characters that need it.
const char* const kBigFile = "src/big/big.rs";

// Each of the 200 functions takes five lines, the blank one included, which gives the 1,000.
// Doubled braces are fmt's escape for a literal brace.
std::string big_file() {
  std::string s;
  for (int i = 0; i < 200; ++i)
    s += fmt::format("pub fn big_{0}(x: u32) -> u32 {{\n    let y = x + {0};\n    y * 2\n}}\n\n", i);
  return s;  // 1,000 lines
}

using Conn = tessarin::bench::LoopbackGet;

// The `cat` baseline: a loopback server that answers every request on a
// kept-alive connection with the file's bytes.
class RawFileServer {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns; the kernel queues it until serve() accepts.
  explicit RawFileServer(std::string content) : content_(std::move(content)) {
    fd_ = tessarin::bench::listen_loopback(16, port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag and the shutdown let serve() leave its loops, and the descriptor
  // is closed only after the join, so the thread cannot touch a number that has been reused.
  ~RawFileServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Handles one connection at a time; a second client would wait until the first one closes. The
  // benchmark opens just one.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 200 ms timeout brings the loop back to check stop_ even when nobody connects.
      if (::poll(&p, 1, 200) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Sends small writes at once, so Nagle's algorithm adds no delay to the baseline.
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Built once per connection, so a request costs only the receive and the send, with no file
      // read or formatting.
      const std::string reply =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", content_.size(), content_);
      // Holds bytes across reads, because a request's header can arrive in pieces.
      std::string in;
      char chunk[4096];
      while (!stop_) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 200) <= 0) continue;
        const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        // Zero means the client closed the connection and a negative value an error; both end this
        // connection and return to accepting.
        if (n <= 0) break;
        in.append(chunk, static_cast<std::size_t>(n));
        // A blank line ends a request, whatever its path was. If one and a half requests have
        // arrived, one reply is sent and the half stays in the buffer for the next read.
        while (in.find("\r\n\r\n") != std::string::npos) {
          in.erase(0, in.find("\r\n\r\n") + 4);
          (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }
  std::string content_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the destroying thread while serve() reads it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// `big` is filled only by fixture(); checkout_fixture() leaves it empty. `port` stays 0 until
// start_sidecar has read a usable port file.
struct Fixture {
  fs::path root;
  std::unique_ptr<tessarin::bench::Server> server;
  std::uint16_t port = 0;
  std::string big;
};

// A file that cannot be opened gives an empty string, which start_sidecar and checkout_prompts
// both use as the sign that there is nothing to read yet or at all.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts the server in the fixture's tree and waits until its sidecar
// answers with the index ready.
void start_sidecar(Fixture& x) {
  x.server = std::make_unique<tessarin::bench::Server>(tessarin::bench::ServerStart{x.root});
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  while (Clock::now() < deadline) {
    const std::string port = slurp(x.root / ".tessarin/sidecar.linux.port");
    // The file may not exist yet, and std::stoul would throw on an empty string. Text with any
    // other character than digits is also read again on the next turn.
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
      x.port = static_cast<std::uint16_t>(std::stoul(port));
      Conn c(x.port);
      std::string body;
      // An answer alone is not enough: the body must also report the ready state, or the first
      // samples would be taken while the index is still loading.
      if (c.get("/health", &body) == 200 && body.find("\"Ready\"") != std::string::npos) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Ends the server before deleting its tree, so it is not running on a folder that disappears. The
// error_code overloads keep a failed removal from throwing out of an exit handler.
void stop_sidecar(Fixture& x) {
  const fs::path root = x.root;
  x.server.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove_all(root.string() + "-home", ec);
}

// Built by the first benchmark that asks and shared by the rest. The object is never deleted, so
// the exit handler can still use it.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* x = new Fixture;
    // The process id keeps two runs at the same time from sharing, and deleting, one tree.
    x->root = fs::temp_directory_path() / fmt::format("tessarin-sidecar-bench-{}", ::getpid());
    fs::remove_all(x->root);
    fs::create_directories(x->root / ".git");
    std::ofstream(x->root / ".git/HEAD") << "ref: refs/heads/main\n";
    for (int i = 0; i < kFiles; ++i) {
      // 50 and 7 have no common factor, so the files spread over 350 folders with 28 or 29 in
      // each. File 123 becomes src/m23/d4/f123.rs.
      const fs::path p = x->root / fmt::format("src/m{}/d{}/f{}.rs", i % 50, i % 7, i);
      fs::create_directories(p.parent_path());
      // Every file calls helper, but none of the generated files defines it; this makes it the
      // name with 10,000 uses that the /symbol-context requests ask for.
      std::ofstream(p) << fmt::format("pub struct S{0} {{ v: u32 }}\n\npub fn f{0}() -> u32 {{ helper() + {0} }}\n", i);
    }
    x->big = big_file();
    fs::create_directories((x->root / kBigFile).parent_path());
    std::ofstream(x->root / kBigFile) << x->big;
    // Comes last, so the server finds the whole tree on disk when it starts and does not have to
    // pick up files as they appear.
    start_sidecar(*x);
    return x;
  }();
  // The server ends with the benchmark: its input closes, then the tree goes.
  static const bool cleanup = [] {
    // Registered once, after f is set. The lambda needs no capture because f is a static.
    std::atexit([] { stop_sidecar(*f); });
    return true;
  }();
  (void)cleanup;
  return *f;
}

// This repository's checkout: the first folder above the benchmark that
// holds a `.git` and the session source (the build tree lives inside it).
fs::path source_checkout() {
  // Starts from the executable's own path, so the working directory of the run does not matter.
  fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  for (; dir.has_relative_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / ".git") && fs::exists(dir / "src/main/session.cpp")) return dir;
  }
  // An empty path tells checkout_fixture() that the walk reached the file system root without a
  // match.
  return {};
}

// A copy of the checkout's committed files (no build tree, no history), so
// the server indexes what the repository holds and writes nothing into it.
Fixture& checkout_fixture() {
  // git archive takes the files of HEAD, so uncommitted edits in the checkout do not affect the
  // figures.
  static Fixture* f = [] {
    auto* x = new Fixture;
    x->root = fs::temp_directory_path() / fmt::format("tessarin-sidecar-bench-checkout-{}", ::getpid());
    fs::remove_all(x->root);
    fs::create_directories(x->root / ".git");
    std::ofstream(x->root / ".git/HEAD") << "ref: refs/heads/main\n";
    const fs::path source = source_checkout();
    // Beside the tree, not inside it, so the archive never becomes part of what the server
    // indexes.
    const std::string tar = x->root.string() + ".tar";
    // Evaluated left to right: git runs only with a checkout found, and tar only once the archive
    // was written.
    if (source.empty() ||
        !tessarin::bench::run_to_end({"git", "-C", source.string(), "archive", "--format=tar", "-o", tar, "HEAD"}) ||
        !tessarin::bench::run_to_end({"tar", "-xf", tar, "-C", x->root.string()})) {
      std::fprintf(stderr, "sidecar bench: no checkout to copy\n");
      std::abort();
    }
    fs::remove(tar);
    start_sidecar(*x);
    return x;
  }();
  static const bool cleanup = [] {
    std::atexit([] { stop_sidecar(*f); });
    return true;
  }();
  (void)cleanup;
  return *f;
}

// Takes the samples by value because it sorts them, leaving the caller's order alone. The list
// must not be empty: size() - 1 would wrap around and the index would fall outside it.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
}

// Returns the samples in call order, in milliseconds. The interleaved loops call it with n = 1 and
// take element 0; the clock is read before the value is stored, so growing the vector is not
// timed.
template <typename F>
std::vector<double> time_each(int n, F f) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return ms;
}

void BM_OutlineBesideRawFile(benchmark::State& state) {
  Fixture& f = fixture();
  // Declared before its client, so it is destroyed after it.
  RawFileServer raw(f.big);
  Conn side(f.port);
  Conn cat(raw.port());
  const std::string target = std::string("/outline?path=") + kBigFile;
  int failures = 0;
  std::vector<double> ours, base;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      // Interleaved, so both see the same machine.
      auto o = time_each(1, [&] { failures += side.get(target) != 200; });
      // The raw server ignores the path, so any target gets the same bytes. The comparison yields
      // 0 or 1, which makes failures a count of unexpected statuses.
      auto b = time_each(1, [&] { failures += cat.get("/big.rs") != 200; });
      ours.push_back(o[0]);
      base.push_back(b[0]);
    }
  }
  state.counters["outline_p50_ms"] = percentile(ours, 0.5);
  state.counters["outline_p99_ms"] = percentile(ours, 0.99);
  state.counters["raw_p50_ms"] = percentile(base, 0.5);
  // A ratio of medians: 0.6 ms against 0.2 ms gives 3.
  state.counters["ratio_p50"] = percentile(ours, 0.5) / percentile(base, 0.5);
  state.counters["failures"] = failures;
}
BENCHMARK(BM_OutlineBesideRawFile)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ten rounds of 64 threads give 640 samples. Each round is joined before the next starts, so no
// more than 64 requests are open at once.
void BM_SixtyFourConcurrent(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string targets[] = {std::string("/outline?path=") + kBigFile, "/symbol-context?name=helper",
                                 "/repo-map"};
  std::vector<double> ms;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      // Sized in advance so that each thread writes its own slot without a lock; the values are
      // read only after the join.
      std::vector<double> lat(64);
      std::vector<std::thread> threads;
      for (int i = 0; i < 64; ++i)
        threads.emplace_back([&, i] {
          Conn c(f.port);
          const auto t = Clock::now();
          // The remainder shares out the targets: 22 outlines, 21 symbol contexts and 21 repo maps
          // per round.
          if (c.get(targets[i % 3]) != 200) failures.fetch_add(1);
          lat[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        });
      for (auto& t : threads) t.join();
      ms.insert(ms.end(), lat.begin(), lat.end());
    }
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  // With 640 samples this is index 633, the seventh slowest.
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["failures"] = failures.load();
}
BENCHMARK(BM_SixtyFourConcurrent)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RepoMapTenThousandFiles(benchmark::State& state) {
  Fixture& f = fixture();
  Conn c(f.port);
  std::vector<double> ms;
  int failures = 0;
  // One connection, 100 requests in a row. At 100 samples the p99 index is 99, so that counter is
  // the slowest request.
  for (auto _ : state) ms = time_each(100, [&] { failures += c.get("/repo-map") != 200; });
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["failures"] = failures;
}
BENCHMARK(BM_RepoMapTenThousandFiles)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StatsBesideNotFound(benchmark::State& state) {
  Fixture& f = fixture();
  Conn c(f.port);
  std::vector<double> stats, missing;
  int failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamples * 2; ++i) {
      stats.push_back(time_each(1, [&] { failures += c.get("/stats") != 200; })[0]);
      // Here 404 is the expected answer and anything else counts as a failure. The request shows
      // what a round trip costs when no route does any work.
      missing.push_back(time_each(1, [&] { failures += c.get("/nope") != 404; })[0]);
    }
  }
  state.counters["stats_p50_ms"] = percentile(stats, 0.5);
  state.counters["not_found_p50_ms"] = percentile(missing, 0.5);
  state.counters["ratio_p50"] = percentile(stats, 0.5) / percentile(missing, 0.5);
  state.counters["failures"] = failures;
}
BENCHMARK(BM_StatsBesideNotFound)->Iterations(1)->Unit(benchmark::kMillisecond);

// A name every generated file calls: ten shown, the rest counted.
void BM_SymbolContextCommonName(benchmark::State& state) {
  Fixture& f = fixture();
  Conn c(f.port);
  std::vector<double> ours, missing;
  int failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      // Alternates with the 404 on the same connection, so drift in the machine's load affects
      // both medians alike.
      ours.push_back(time_each(1, [&] { failures += c.get("/symbol-context?name=helper") != 200; })[0]);
      missing.push_back(time_each(1, [&] { failures += c.get("/nope") != 404; })[0]);
    }
  }
  state.counters["symbol_context_p50_ms"] = percentile(ours, 0.5);
  state.counters["not_found_p50_ms"] = percentile(missing, 0.5);
  state.counters["failures"] = failures;
}
BENCHMARK(BM_SymbolContextCommonName)->Iterations(1)->Unit(benchmark::kMillisecond);

// The query component: "%XY" for every byte but letters and digits.
std::string form_encode(const std::string& text) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values, which bytes of non-ASCII text
  // would otherwise be where char is signed.
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0) {
      out += static_cast<char>(c);
    } else {
      // Two digits with a leading zero, so a newline becomes %0A; "is f7 used?" turns into
      // is%20f7%20used%3F.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// 200 prompts, 40 of each of the five kinds. The file and symbol names follow the numbering in
// fixture(), so they point at things that exist in the generated tree.
std::vector<std::string> sample_prompts() {
  std::vector<std::string> out;
  std::string paste;
  // Adds whole lines until the text reaches 20,000 bytes, so it ends slightly above that.
  for (int i = 0; paste.size() < 20000; ++i) paste += fmt::format("    let value_{0} = compute({0}) + other::thing;\n", i);
  for (int i = 0; i < 200; ++i) {
    switch (i % 5) {
      case 0: out.push_back(fmt::format("what does src/m{}/d{}/f{}.rs do?", i % 50, i % 7, i)); break;
      // The largest i in this case is 196, giving f1372, well within the 10,000 generated
      // functions.
      case 1: out.push_back(fmt::format("where is f{} used, and S{}?", i * 7, i)); break;
      case 2: out.push_back("give me an overview of the repo structure"); break;
      case 3: out.push_back(fmt::format("zzzz qqqq {} lorem ipsum dolor", i)); break;
      default: out.push_back("why does this fail?\n" + paste); break;
    }
  }
  return out;
}

// Each prompt twice, each beside a /stats on the same connection.
void time_prompts_beside_stats(benchmark::State& state, const Fixture& f, const std::vector<std::string>& prompts) {
  Conn c(f.port);
  std::vector<std::string> targets;
  // Encoded before the loop, so the samples hold the request alone and not the encoding of 20 KB
  // of text.
  for (const std::string& p : prompts) targets.push_back("/prompt-context?text=" + form_encode(p));
  std::vector<double> ours, floor;
  int failures = 0;
  for (auto _ : state) {
    // The second round sends the same 200 prompts again, so the percentiles mix first and repeated
    // requests.
    for (int round = 0; round < 2; ++round) {
      for (const std::string& t : targets) {
        ours.push_back(time_each(1, [&] { failures += c.get(t) != 200; })[0]);
        floor.push_back(time_each(1, [&] { failures += c.get("/stats") != 200; })[0]);
      }
    }
  }
  state.counters["prompt_p50_ms"] = percentile(ours, 0.5);
  state.counters["prompt_p99_ms"] = percentile(ours, 0.99);
  state.counters["stats_p99_ms"] = percentile(floor, 0.99);
  state.counters["failures"] = failures;
}

void BM_PromptContextBesideStats(benchmark::State& state) { time_prompts_beside_stats(state, fixture(), sample_prompts()); }
BENCHMARK(BM_PromptContextBesideStats)->Iterations(1)->Unit(benchmark::kMillisecond);

// The checkout's own names: its source paths in three spellings, symbols it
// defines, cue words, noise, and 20 KB pasted from one of its files.
std::vector<std::string> checkout_prompts(const fs::path& root) {
  std::vector<std::string> sources;
  for (const auto& e : fs::recursive_directory_iterator(root / "src")) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) sources.push_back(fs::relative(e.path(), root).string());
  }
  // Directory iteration has no fixed order; sorting makes every run on the same checkout choose
  // the same files.
  std::sort(sources.begin(), sources.end());
  const char* const symbols[] = {"run_local_session",   "render_file_context", "build_repo_map",   "find_file_importers",
                                 "analyze_prompt_context", "spawn_blocking",  "compute_file_impact", "load_project",
                                 "TrigramCursor",       "Debouncer",           "SidecarContext",   "resolve_edit_path",
                                 "join_within_budget",  "decode_utf8_lossy",   "PersistentMap",    "FileMapMemo"};
  const char* const cues[] = {"give me an overview of the architecture", "explain the structure of this codebase",
                              "how is the repository laid out? a map please"};
  std::string paste;
  // If the file cannot be read the text stays empty, and the check in the loop below keeps it from
  // running forever.
  const std::string source = slurp(root / "src/live_index/relations/importers.cpp");
  while (!source.empty() && paste.size() < 20000) paste += source;
  // Cuts the repeated text to exactly 20,000 bytes. The minimum stops resize from padding an empty
  // text with null bytes.
  paste.resize(std::min<std::size_t>(paste.size(), 20000));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < 200; ++i) {
    // Steps through the sorted list in strides of 37, so neighbouring prompts name files from
    // different places. The list must not be empty, or the modulo divides by zero.
    const std::string& file = sources[(i * 37) % sources.size()];
    switch (i % 5) {
      case 0:
        if (i / 5 % 3 == 0) out.push_back(fmt::format("what does {} do?", file));
        if (i / 5 % 3 == 1) out.push_back(fmt::format("what does {} do?", fs::path(file).filename().string()));
        if (i / 5 % 3 == 2) out.push_back(fmt::format("look at {}:{} please", file, 10 + i));
        break;
      // 40 prompts share 16 symbols, so the first eight come up three times and the others twice.
      case 1: out.push_back(fmt::format("where is {} used, and why?", symbols[i / 5 % std::size(symbols)])); break;
      case 2: out.push_back(cues[i / 5 % std::size(cues)]); break;
      case 3: out.push_back(fmt::format("zzzz qqqq {} lorem ipsum dolor", i)); break;
      default: out.push_back("why does this fail?\n" + paste); break;
    }
  }
  return out;
}

void BM_PromptContextOnThisCheckout(benchmark::State& state) {
  const Fixture& f = checkout_fixture();
  time_prompts_beside_stats(state, f, checkout_prompts(f.root));
}
BENCHMARK(BM_PromptContextOnThisCheckout)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ImpactUnchangedBesideParse(benchmark::State& state) {
  Fixture& f = fixture();
  Conn c(f.port);
  const std::string target = std::string("/impact?path=") + kBigFile;
  std::vector<double> ours, parse;
  int failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      ours.push_back(time_each(1, [&] { failures += c.get(target) != 200; })[0]);
      parse.push_back(time_each(1, [&] {
        // Runs in this process on the text held in memory, so the parse figure contains no HTTP
        // and no disk read.
        auto r = tessarin::live_index::index_file_content(kBigFile, f.big, tessarin::parsing::LanguageId::Rust, {});
        // Keeps the compiler from dropping a result that nothing else reads.
        benchmark::DoNotOptimize(r);
      })[0]);
    }
  }
  state.counters["impact_p50_ms"] = percentile(ours, 0.5);
  state.counters["parse_p50_ms"] = percentile(parse, 0.5);
  // The difference of the two medians, 3.0 ms and 2.5 ms giving 0.5: what the request costs beyond
  // one parse.
  state.counters["excess_p50_ms"] = percentile(ours, 0.5) - percentile(parse, 0.5);
  state.counters["failures"] = failures;
}
BENCHMARK(BM_ImpactUnchangedBesideParse)->Iterations(1)->Unit(benchmark::kMillisecond);

// Shared by the daemon's start, the opening of the session and every DaemonGet, which must all
// present the same value.
constexpr const char* kDaemonToken = "sidecar-bench-token";

// The release daemon with one session on the fixture's project, started on
// first use and ended at exit.
struct DaemonFixture {
  tessarin::bench::Daemon daemon;
  std::string session;
};

// GETs of the session's sidecar paths with the token, on one kept-alive
// connection.
struct DaemonGet : tessarin::bench::LoopbackGet {
  DaemonGet(std::uint16_t port, const std::string& session)
      : LoopbackGet(port, "/v1/sessions/" + session + "/sidecar", kDaemonToken) {}
};

DaemonFixture& daemon_fixture() {
  static DaemonFixture* d = [] {
    // Must come first: the daemon's session opens on this tree. Exit handlers run in reverse
    // order, so registering the tree's removal here, ahead of the daemon's, also means the daemon
    // stops before the tree is deleted.
    Fixture& f = fixture();
    auto* x = new DaemonFixture;
    x->daemon = tessarin::bench::start_daemon(true, kDaemonToken);
    x->session = tessarin::bench::open_daemon_session(x->daemon.port, f.root, kDaemonToken);
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    // Without a session there is nothing to wait for, so the loop ends at once and the benchmarks
    // skip themselves on the empty id.
    while (!x->session.empty() && Clock::now() < deadline) {
      DaemonGet c(x->daemon.port, x->session);
      std::string body;
      if (c.get("/health", &body) == 200 && body.find("\"Ready\"") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Registered while d is still being initialised; the lambda reads it only at exit, when it is
    // set.
    std::atexit([] { tessarin::bench::stop_daemon(d->daemon); });
    return x;
  }();
  return *d;
}

void BM_DaemonOutlineBesideLocal(benchmark::State& state) {
  Fixture& f = fixture();
  DaemonFixture& d = daemon_fixture();
  if (d.session.empty()) {
    state.SkipWithError("no daemon session");
    return;
  }
  Conn local(f.port);
  DaemonGet daemon(d.daemon.port, d.session);
  const std::string target = std::string("/outline?path=") + kBigFile;
  int failures = 0;
  std::vector<double> ours, base;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      // Interleaved, so both see the same machine.
      ours.push_back(time_each(1, [&] { failures += daemon.get(target) != 200; })[0]);
      base.push_back(time_each(1, [&] { failures += local.get(target) != 200; })[0]);
    }
  }
  state.counters["daemon_p50_ms"] = percentile(ours, 0.5);
  state.counters["local_p50_ms"] = percentile(base, 0.5);
  // What going through the daemon adds to the median of the same outline request.
  state.counters["excess_p50_ms"] = percentile(ours, 0.5) - percentile(base, 0.5);
  state.counters["failures"] = failures;
}
BENCHMARK(BM_DaemonOutlineBesideLocal)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DaemonSixtyFourConcurrent(benchmark::State& state) {
  fixture();
  DaemonFixture& d = daemon_fixture();
  if (d.session.empty()) {
    state.SkipWithError("no daemon session");
    return;
  }
  const std::string targets[] = {std::string("/outline?path=") + kBigFile, "/symbol-context?name=helper",
                                 "/repo-map"};
  std::vector<double> ms;
  std::atomic<int> timeouts{0}, failures{0};
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      std::vector<double> lat(64);
      std::vector<std::thread> threads;
      for (int i = 0; i < 64; ++i)
        threads.emplace_back([&, i] {
          DaemonGet c(d.daemon.port, d.session);
          const auto t = Clock::now();
          // Keeps the status because it is checked twice below, after the latency has been stored.
          const int status = c.get(targets[i % 3]);
          lat[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
          // A 504 also differs from 200, so it is counted in both totals, and failures is never
          // the smaller one.
          if (status == 504) timeouts.fetch_add(1);
          if (status != 200) failures.fetch_add(1);
        });
      for (auto& t : threads) t.join();
      ms.insert(ms.end(), lat.begin(), lat.end());
    }
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["timeouts_504"] = timeouts.load();
  state.counters["failures"] = failures.load();
}
BENCHMARK(BM_DaemonSixtyFourConcurrent)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
