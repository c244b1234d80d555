// A mutex that remembers when an exception left one of its sections, so the
// next holder can refuse state that may be half-changed.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace tessarin {

class PoisonableMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableMutex& m) : m_(m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) m_.poisoned_.store(true, std::memory_order_relaxed);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Whether an earlier holder left by an exception.
    bool poisoned() const { return m_.poisoned_.load(std::memory_order_relaxed); }

   private:
    PoisonableMutex& m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace tessarin
