// Wall and CPU seconds of the steps of one piece of work, each marked as it
// ends, in order. Work that takes a log may be given none: a mark is then
// one test of a null pointer. The CPU figure is the whole process's, so it
// is only meaningful where nothing else runs beside the work (a benchmark).
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin {

// The user and system CPU the whole process has used, in nanoseconds.
inline std::uint64_t process_cpu_ns() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (static_cast<std::uint64_t>(ru.ru_utime.tv_sec) + static_cast<std::uint64_t>(ru.ru_stime.tv_sec)) *
             1'000'000'000u +
         (static_cast<std::uint64_t>(ru.ru_utime.tv_usec) + static_cast<std::uint64_t>(ru.ru_stime.tv_usec)) * 1000u;
}

class PhaseLog {
 public:
  struct Phase {
    std::string name;
    double wall_s = 0;
    double cpu_s = 0;
  };

  PhaseLog() : wall_(now()), cpu_(cpu_now()) {}

  // The step that ends now began where the one before ended.
  void mark(std::string_view name) {
    const double w = now(), c = cpu_now();
    phases_.push_back({std::string(name), w - wall_, c - cpu_});
    wall_ = w;
    cpu_ = c;
  }
  const std::vector<Phase>& phases() const { return phases_; }

 private:
  static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  static double cpu_now() { return static_cast<double>(process_cpu_ns()) / 1e9; }

  std::vector<Phase> phases_;
  double wall_;
  double cpu_;
};

inline void mark_phase(PhaseLog* log, std::string_view name) {
  if (log != nullptr) log->mark(name);
}

}  // namespace tessarin
