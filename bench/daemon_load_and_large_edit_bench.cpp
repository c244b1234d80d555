// From outside, with the built binary:
//   - BM_CallsBesideALoad: one daemon serving two projects, TESSARIN_BENCH_TREE
//     (a large real tree, reloaded by index_folder) and TESSARIN_BENCH_SMALL
//     (another real tree). The other project's reads and edits, and the
//     loading project's own reads from a second session, are timed while
//     idle and while the load runs (the three clients call side by side in
//     both phases, each phase as long as a load), in interleaved rounds
//     (TESSARIN_BENCH_ROUNDS, default 3): p50/p99 of each beside its idle
//     figure, medians over the rounds. A call the client gave up on after
//     10 s counts as 10 s. The loading project's answers during the load
//     are checked against its idle ones (the tree is unchanged, so the
//     version in place and the rebuilt one answer alike): own_wrong_answers
//     counts those that differ, own_loading_answers those that said the
//     index was loading.
//   - BM_LargeFileEdit: replace_symbol_body on a generated ~2 MB Java file of
//     6,500 methods through a local stdio session, beside the floor (read,
//     splice, write a temporary, fsync, rename) and one parse of the file in
//     this process, all in one run.
//
// The binary is build/<tree>/tessarin beside this benchmark's folder, or
// TESSARIN_BINARY. Scratch copies go under TESSARIN_BENCH_SCRATCH (default
// the system's temporary folder); the trees themselves are only read.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon_client.h"
#include "parsing/languages/languages.h"
#include "parsing/parse.h"
#include "stdio_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace tb = tessarin::bench;

constexpr const char* kToken = "bench-load-token";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

fs::path scratch_root() {
  const char* s = std::getenv("TESSARIN_BENCH_SCRATCH");
  fs::path base = s != nullptr && *s != 0 ? fs::path(s) : fs::temp_directory_path();
  fs::path dir = base / fmt::format("tessarin-load-bench-{}", ::getpid());
  fs::create_directories(dir);
  return dir;
}

// One kept-alive connection to the daemon; a failed call reconnects.
class ToolClient {
 public:
  ToolClient(std::uint16_t port, std::string session) : port_(port), session_(std::move(session)) {}
  ~ToolClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The status, 0 when the connection failed or timed out (10 s).
  int call(const std::string& tool, const std::string& args, std::string* body = nullptr) {
    if (fd_ < 0) fd_ = tb::connect_loopback(port_);
    if (fd_ < 0) return 0;
    const std::string req = fmt::format(
        "POST /v1/sessions/{}/tools/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        session_, tool, kToken, args.size(), args);
    const int status = tb::round_trip(fd_, req, buf_);
    if (status == 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (body != nullptr) *body = tb::answer_body(buf_);
    return status;
  }

 private:
  std::uint16_t port_;
  std::string session_;
  int fd_ = -1;
  std::string buf_;
};

// A connection whose answers may take as long as they take (a first open,
// a load); the client's usual limit is 10 s.
int connect_unbounded(std::uint16_t port) {
  const int fd = tb::connect_loopback(port);
  timeval none{0, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  return fd;
}

// A session of `root`, opened however long its first load takes; empty on failure.
std::string open_session(std::uint16_t port, const fs::path& root) {
  const int fd = connect_unbounded(port);
  std::string buf;
  const int status = tb::open_session_round_trip(fd, kToken, root, buf);
  ::close(fd);
  if (status != 200) return {};
  return nlohmann::json::parse(tb::answer_body(buf), nullptr, false).value("session_id", std::string());
}

struct Call {
  std::string tool;
  std::string args;
};

// Runs `calls` round after round until `stop` (or `count` calls when it is
// above 0); each call's milliseconds, and how many failed. With `answers`,
// each call's answer too, in call order.
struct Timed {
  std::vector<double> ms;
  std::vector<Clock::time_point> at;  // each call's start
  std::vector<std::string> answers;
  int failed = 0;
};
Timed run_calls(ToolClient& client, const std::vector<Call>& calls, const std::atomic<bool>* stop, int count,
                bool answers = false) {
  Timed out;
  for (std::size_t i = 0;; ++i) {
    if (count > 0 && static_cast<int>(i) >= count) break;
    if (stop != nullptr && stop->load()) break;
    const Call& c = calls[i % calls.size()];
    std::string body;
    const auto t0 = Clock::now();
    const int status = client.call(c.tool, c.args, &body);
    out.ms.push_back(ms_since(t0));
    out.at.push_back(t0);
    if (answers) out.answers.push_back(status == 200 ? body : fmt::format("status {}", status));
    if (status != 200 || body.rfind("Error", 0) == 0) ++out.failed;
  }
  return out;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void BM_CallsBesideALoad(benchmark::State& state) {
  const char* tree = std::getenv("TESSARIN_BENCH_TREE");
  const char* small = std::getenv("TESSARIN_BENCH_SMALL");
  if (tree == nullptr || small == nullptr) {
    state.SkipWithError("set TESSARIN_BENCH_TREE (the tree to reload) and TESSARIN_BENCH_SMALL (the other project)");
    return;
  }
  const char* rounds_env = std::getenv("TESSARIN_BENCH_ROUNDS");
  const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 3;
  const fs::path scratch = scratch_root();
  const fs::path large = scratch / "large";
  const fs::path other = scratch / "other";
  copy_tree(tree, large);
  copy_tree(small, other);
  // The edited function, the bench's own, so that any tree will do.
  std::ofstream(other / "bench_toggle.py") << "def toggled():\n    return 0\n";

  for (auto _ : state) {
    tb::Daemon d = tb::start_daemon(true, kToken);
    const std::string s_other = open_session(d.port, other);
    const std::string s_large = open_session(d.port, large);
    const std::string s_large2 = open_session(d.port, large);
    ToolClient other_reads(d.port, s_other), other_edits(d.port, s_other), own_reads(d.port, s_large2),
        loader(d.port, s_large);
    // Ready: the first loads are behind the opens; the history passes settle.
    if (s_other.empty() || s_large.empty() || s_large2.empty()) {
      state.SkipWithError("a session did not open");
      tb::stop_daemon(d);
      break;
    }
    std::string health;
    for (int i = 0; i < 200; ++i) {
      other_reads.call("health", "{}", &health);
      own_reads.call("health", "{}", &health);
      if (health.rfind("Status: Ready", 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::vector<Call> reads = {
        {"search_symbols", R"({"query": "get"})"},
        {"search_text", R"({"query": "return"})"},
        {"find_references", R"({"name": "get"})"},
        {"search_files", R"({"query": "test"})"},
    };
    std::vector<Call> edits;
    for (int i = 0; i < 2; ++i)
      edits.push_back({"replace_symbol_body",
                       json{{"path", "bench_toggle.py"}, {"name", "toggled"},
                            {"new_body", fmt::format("def toggled():\n    return {}", i + 1)}}
                           .dump()});
    const std::vector<Call> own = {
        {"search_symbols", R"({"query": "get"})"},
        {"get_repo_map", R"({})"},
    };

    struct Phase {
      std::vector<double> reads, edits, own;
      std::vector<Clock::time_point> reads_at, edits_at, own_at;
      std::vector<std::string> own_answers;
      Clock::time_point load_start;
      int failed = 0;
      double load_ms = 0;
    };
    std::vector<Phase> idle(rounds), during(rounds);
    // The three clients call side by side until `phase` returns.
    auto side_by_side = [&](Phase& p, const std::function<void()>& phase) {
      std::atomic<bool> stop{false};
      p.load_start = Clock::now();
      Timed rd, e, o;
      std::thread tr([&] { rd = run_calls(other_reads, reads, &stop, 0); });
      std::thread te([&] { e = run_calls(other_edits, edits, &stop, 0); });
      std::thread to([&] { o = run_calls(own_reads, own, &stop, 0, true); });
      phase();
      stop = true;
      tr.join();
      te.join();
      to.join();
      p.reads = rd.ms;
      p.edits = e.ms;
      p.own = o.ms;
      p.reads_at = rd.at;
      p.edits_at = e.at;
      p.own_at = o.at;
      p.own_answers = std::move(o.answers);
      p.failed = rd.failed + e.failed + o.failed;
    };
    for (int r = 0; r < rounds; ++r) {
      // Idle: as long as the last load took (5 s at first).
      const double last = r > 0 ? during[r - 1].load_ms : 5000.0;
      side_by_side(idle[r], [&] { std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(last))); });
      side_by_side(during[r], [&] {
        const auto t0 = Clock::now();
        during[r].load_start = t0;
        const int fd = connect_unbounded(d.port);
        std::string buf;
        const std::string args = json{{"path", large.string()}}.dump();
        const int status = tb::round_trip(
            fd,
            fmt::format("POST /v1/sessions/{}/tools/index_folder HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
                        "Bearer {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                        s_large, kToken, args.size(), args),
            buf);
        ::close(fd);
        during[r].load_ms = ms_since(t0);
        if (status != 200)
          state.SkipWithError(fmt::format("index_folder failed ({}, fd {}): {}", status, fd, buf.substr(0, 300)).c_str());
      });
      // With TESSARIN_BENCH_TRACE, the slow calls of the load's phase (above
      // twice the idle p99 of their kind) and when they started in the load.
      if (std::getenv("TESSARIN_BENCH_TRACE") != nullptr) {
        // The steady clock is the kernel's monotonic one: a trace of the
        // daemon (perf -k CLOCK_MONOTONIC) lines up with these starts.
        fmt::print(stderr, "round {} load started at {:.6f} s of the monotonic clock and took {:.1f} ms\n", r,
                   std::chrono::duration<double>(during[r].load_start.time_since_epoch()).count(), during[r].load_ms);
        auto trace = [&](const char* kind, const std::vector<double>& idle_ms, const std::vector<double>& ms,
                         const std::vector<Clock::time_point>& at) {
          const double bar = 2 * percentile(idle_ms, 0.99);
          for (std::size_t i = 0; i < ms.size(); ++i)
            if (ms[i] > bar)
              fmt::print(stderr, "round {} {} #{}: {:.1f} ms (idle p99 {:.1f}) at {:.0f} of {:.0f} ms\n", r, kind, i,
                         ms[i], bar / 2,
                         std::chrono::duration<double, std::milli>(at[i] - during[r].load_start).count(),
                         during[r].load_ms);
        };
        trace("other_read", idle[r].reads, during[r].reads, during[r].reads_at);
        trace("other_edit", idle[r].edits, during[r].edits, during[r].edits_at);
        trace("own_read", idle[r].own, during[r].own, during[r].own_at);
        // The idle phase's own slow calls (above four times its median) and when they started in it.
        fmt::print(stderr, "round {} idle started at {:.6f} s of the monotonic clock\n", r,
                   std::chrono::duration<double>(idle[r].load_start.time_since_epoch()).count());
        auto idle_trace = [&](const char* kind, const std::vector<double>& ms, const std::vector<Clock::time_point>& at) {
          const double bar = 4 * median(ms);
          for (std::size_t i = 0; i < ms.size(); ++i)
            if (ms[i] > bar)
              fmt::print(stderr, "round {} idle {} #{}: {:.1f} ms (median {:.1f}) at {:.0f} ms of the phase\n", r, kind,
                         i, ms[i], bar / 4,
                         std::chrono::duration<double, std::milli>(at[i] - idle[r].load_start).count());
        };
        idle_trace("other_read", idle[r].reads, idle[r].reads_at);
        idle_trace("other_edit", idle[r].edits, idle[r].edits_at);
        idle_trace("own_read", idle[r].own, idle[r].own_at);
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    auto figure = [&](const char* name, std::vector<double> Phase::*field, double p) {
      std::vector<double> a, b;
      for (int r = 0; r < rounds; ++r) {
        a.push_back(percentile(idle[r].*field, p));
        b.push_back(percentile(during[r].*field, p));
      }
      const double ia = median(a), db = median(b);
      state.counters[fmt::format("{}_idle_ms", name)] = ia;
      state.counters[fmt::format("{}_load_ms", name)] = db;
      state.counters[fmt::format("{}_ratio", name)] = ia > 0 ? db / ia : 0;
    };
    figure("other_read_p50", &Phase::reads, 0.5);
    figure("other_read_p99", &Phase::reads, 0.99);
    figure("other_edit_p50", &Phase::edits, 0.5);
    figure("other_edit_p99", &Phase::edits, 0.99);
    figure("own_read_p50", &Phase::own, 0.5);
    figure("own_read_p99", &Phase::own, 0.99);
    // Each read tool apart: the calls go round the list in order.
    for (std::size_t k = 0; k < reads.size(); ++k) {
      std::vector<double> a, b;
      for (int r = 0; r < rounds; ++r) {
        std::vector<double> ia, db;
        for (std::size_t i = k; i < idle[r].reads.size(); i += reads.size()) ia.push_back(idle[r].reads[i]);
        for (std::size_t i = k; i < during[r].reads.size(); i += reads.size()) db.push_back(during[r].reads[i]);
        a.push_back(percentile(ia, 0.5));
        b.push_back(percentile(db, 0.5));
      }
      state.counters[fmt::format("other_{}_p50_idle_ms", reads[k].tool)] = median(a);
      state.counters[fmt::format("other_{}_p50_load_ms", reads[k].tool)] = median(b);
    }
    std::vector<double> loads, n_during;
    int failed = 0;
    for (int r = 0; r < rounds; ++r) {
      loads.push_back(during[r].load_ms);
      n_during.push_back(static_cast<double>(during[r].reads.size()));
      failed += idle[r].failed + during[r].failed;
    }
    state.counters["load_ms"] = median(loads);
    state.counters["other_reads_during_load"] = median(n_during);
    state.counters["failed_calls"] = failed;
    // The same project's answers: each call as it answered in the first idle phase.
    int wrong = 0, loading = 0, unsteady = 0;
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t i = 0; i < idle[r].own_answers.size(); ++i)
        if (idle[r].own_answers[i] != idle[0].own_answers[i % own.size()]) ++unsteady;
      for (std::size_t i = 0; i < during[r].own_answers.size(); ++i) {
        const std::string& a = during[r].own_answers[i];
        if (a.find("Index is loading") != std::string::npos) ++loading;
        const std::size_t k = i % own.size();
        if (k < idle[0].own_answers.size() && a != idle[0].own_answers[k]) ++wrong;
      }
    }
    state.counters["own_wrong_answers"] = wrong;
    state.counters["own_loading_answers"] = loading;
    state.counters["own_idle_unsteady_answers"] = unsteady;  // above 0, the check above means nothing
    tb::stop_daemon(d);
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
}
BENCHMARK(BM_CallsBesideALoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A Java class of `methods` methods, ~2 MB at 6,500.
std::string large_java(int methods) {
  std::string out = "package bench;\n\nimport java.util.List;\n\npublic class Large {\n";
  for (int i = 0; i < methods; ++i) {
    out += fmt::format(
        "    /** Adds {0} to the value. */\n"
        "    public int method{0}(int value, List<String> names) {{\n"
        "        int total = value + {0};\n"
        "        for (String n : names) {{ total += n.length() * {1}; }}\n"
        "        if (total > {2}) {{ return helper(total, \"m{0}\"); }}\n"
        "        return total - {1};\n"
        "    }}\n\n",
        i, i % 13, i * 7);
  }
  return out + "    private int helper(int v, String s) { return v + s.length(); }\n}\n";
}

// read, splice, write a temporary beside it, fsync, rename: the edit's floor.
double floor_ms(const fs::path& file, const std::string& old_text, const std::string& new_text) {
  const auto t0 = Clock::now();
  std::string content = tb::slurp(file);
  const auto at = content.find(old_text);
  if (at != std::string::npos) content.replace(at, old_text.size(), new_text);
  const fs::path tmp = file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  fs::rename(tmp, file);
  return ms_since(t0);
}

void BM_LargeFileEdit(benchmark::State& state) {
  constexpr int kMethods = 6500;
  const fs::path scratch = scratch_root();
  const fs::path root = scratch / "edit";
  fs::create_directories(root / "src");
  const std::string java = large_java(kMethods);
  const fs::path file = root / "src/Large.java";
  std::ofstream(file) << java;
  std::ofstream(root / "src/Small.java") << "package bench;\n\nclass Small { int one() { return 1; } }\n";

  for (auto _ : state) {
    std::vector<double> parse, ts_parse, ts_incremental, floor, edit;
    tb::Server s(tb::ServerStart{root, {}, {{"TESSARIN_NO_DAEMON", "1"}}});
    for (int i = 0; i < 200; ++i) {
      const std::string h = tb::call_and_wait(s, 1, "health", "{}");
      if (h.find("Status: Ready") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::uint64_t id = 10;
    constexpr int kRounds = 15;
    for (int r = 0; r < kRounds; ++r) {
      // One parse of the file as it is now, alone.
      {
        const std::string now = tb::slurp(file);
        const auto t0 = Clock::now();
        auto parsed = tessarin::parsing::parse_source(now, tessarin::parsing::LanguageId::Java);
        parse.push_back(ms_since(t0));
        benchmark::DoNotOptimize(parsed);
        TSParser* parser = ts_parser_new();
        ts_parser_set_language(parser, tessarin::parsing::grammar_for_language(tessarin::parsing::LanguageId::Java));
        const auto t1 = Clock::now();
        TSTree* tree = ts_parser_parse_string(parser, nullptr, now.data(), static_cast<std::uint32_t>(now.size()));
        ts_parse.push_back(ms_since(t1));
        // The same tree reparsed after a change of one method in the middle.
        std::string changed = now;
        const std::size_t at = changed.find("return total - ", changed.size() / 2);
        if (at != std::string::npos) {
          changed.replace(at, 15, "return total + ");
          TSInputEdit e{};
          e.start_byte = static_cast<std::uint32_t>(at);
          e.old_end_byte = e.new_end_byte = static_cast<std::uint32_t>(at + 15);
          const auto row = static_cast<std::uint32_t>(std::count(now.begin(), now.begin() + at, '\n'));
          const auto col = static_cast<std::uint32_t>(at - now.rfind('\n', at) - 1);
          e.start_point = {row, col};
          e.old_end_point = e.new_end_point = {row, col + 15};
          TSTree* edited = ts_tree_copy(tree);
          ts_tree_edit(edited, &e);
          const auto t2 = Clock::now();
          TSTree* again =
              ts_parser_parse_string(parser, edited, changed.data(), static_cast<std::uint32_t>(changed.size()));
          ts_incremental.push_back(ms_since(t2));
          ts_tree_delete(again);
          ts_tree_delete(edited);
        }
        ts_tree_delete(tree);
        ts_parser_delete(parser);
      }
      // Spread over the file: the first, the middle and the last methods.
      const int m = (r * 2311) % kMethods;
      const std::string new_body = fmt::format(
          "public int method{0}(int value, List<String> names) {{\n        return value + {1};\n    }}", m, r);
      const auto t0 = Clock::now();
      const std::string answer = tb::call_and_wait(
          s, id++, "replace_symbol_body",
          json{{"path", "src/Large.java"}, {"name", fmt::format("method{}", m)}, {"new_body", new_body}}.dump());
      edit.push_back(ms_since(t0));
      if (answer.find("\"isError\":true") != std::string::npos || answer.find("replaced fn") == std::string::npos) {
        state.SkipWithError(answer.substr(0, 300).c_str());
        break;
      }
      // The floor of the same change, undone again by a second one (timed apart).
      const fs::path floor_file = scratch / "floor.java";
      std::ofstream(floor_file) << tb::slurp(file);
      floor.push_back(floor_ms(floor_file, fmt::format("return value + {};", r), "return value + 0;"));
    }
    state.counters["file_mb"] = static_cast<double>(java.size()) / 1e6;
    state.counters["methods"] = kMethods;
    state.counters["edit_p50_ms"] = median(edit);
    state.counters["floor_p50_ms"] = median(floor);
    state.counters["parse_p50_ms"] = median(parse);  // tree-sitter's parse and the extraction
    state.counters["ts_parse_p50_ms"] = median(ts_parse);
    state.counters["ts_incremental_p50_ms"] = median(ts_incremental);
    const double bound = 10 * median(floor) + median(parse);
    state.counters["bound_10x_floor_plus_parse_ms"] = bound;
    state.counters["edit_vs_bound"] = bound > 0 ? median(edit) / bound : 0;
    s.close_input();
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
}
BENCHMARK(BM_LargeFileEdit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
