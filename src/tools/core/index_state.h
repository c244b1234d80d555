// What the server core needs to know of the project index: its state and,
// when degraded, why. The live index implements IndexStateSource; until a
// server is wired to it, a FixedIndexState stands in.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tessarin::tools {

enum class IndexState : std::uint8_t { Empty = 0, Loading = 1, Ready = 2, Degraded = 3 };

struct IndexStatus {
  IndexState state = IndexState::Empty;
  std::optional<std::string> degraded_reason;
  // Loading because a restored index still lacks files that changed on
  // disk while no session ran (its check reads them).
  bool verifying = false;
};

class IndexStateSource {
 public:
  virtual ~IndexStateSource() = default;
  virtual IndexStatus index_status() const = 0;
  // A full build over the empty placeholder reads as Loading while it runs.
  // The build publishes before it ends, so an ended build comes with its view.
  virtual void full_build_started() {}
  virtual void full_build_ended() {}
};

class FixedIndexState final : public IndexStateSource {
 public:
  explicit FixedIndexState(IndexStatus s = {}) : status_(std::move(s)) {}
  IndexStatus index_status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  void set(IndexStatus s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }

 private:
  mutable std::mutex mu_;
  IndexStatus status_;
};

std::string index_not_loaded_message();
std::string index_loading_message();
std::string index_verifying_message();
// The whole answer of an index-reading tool whose index is not ready, or
// nullopt when it is ready.
std::optional<std::string> index_not_ready_text(const IndexStatus& status);

}  // namespace tessarin::tools
