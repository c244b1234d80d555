// The daemon's admission control, one per daemon and shared by every
// project: a fair pool of weighted permits bounds how much work runs at
// once, and a fair write gate lets the heavy (editing) requests run alone.
// A heavy request that loads a project (index_folder) takes a gate of its
// own instead: loads run one at a time, beside every other request, which
// keeps being served from the version in place until the load switches it.
// Invariant: a request takes its permits before the gate and gives them back
// after it; while it waits or runs it has one in-flight entry, and every exit
// (success, refusal, abandonment) removes the entry and gives back whatever
// it holds. Each wait (permits, then gate) is bounded by `queue_timeout`;
// only sidecar work is bounded by `execution_timeout`.
//
// A Governor is a cheap handle: copies share the pool, the gate, the id
// counter and the in-flight table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "runtime/fair_rw_gate.h"
#include "runtime/fair_semaphore.h"
#include "runtime/runtime.h"

namespace tessarin::sidecar {

// The weight of a request: it takes class + 1 permits; Heavy holds the gate
// exclusively, the others share it.
enum class ToolClass : std::uint8_t { Light = 0, Medium = 1, Heavy = 2 };

std::string_view tool_class_name(ToolClass c);  // "Light", "Medium", "Heavy"
std::size_t tool_class_permits(ToolClass c);

// By exact, case-sensitive comparison of the whole name; unknown names are
// Light.
ToolClass classify_tool(std::string_view name);

// The heavy tools that pass the load gate instead of the write gate.
bool is_load_tool(std::string_view name);

struct RequestId {
  std::uint64_t value = 0;
  std::string display() const;  // "req-7"
  friend bool operator==(RequestId a, RequestId b) { return a.value == b.value; }
};

// Seconds and the letter s; whole values carry no fraction ("15s", "0.25s").
std::string format_governor_duration(std::chrono::milliseconds d);

struct GovernorError {
  enum class Kind { QueueTimeout, ExecutionTimeout, WriteGateTimeout, SemaphoreClosed };
  Kind kind = Kind::SemaphoreClosed;
  RequestId request_id;
  std::string tool;
  std::chrono::milliseconds duration{0};  // `waited` or `timeout`
  ToolClass weight = ToolClass::Light;
  std::size_t in_flight = 0;

  std::string message() const;  // the display text callers show or send
  Error to_error() const { return Error(message()); }
};

struct InFlightRequest {
  std::string tool;
  std::chrono::steady_clock::time_point queued_at;
  std::chrono::steady_clock::time_point started_at;
  bool running = false;
  ToolClass cls = ToolClass::Light;
};

struct InFlightTable {
  std::mutex mu;  // held for one insert, update, removal or size read
  std::unordered_map<std::uint64_t, InFlightRequest> entries;
};

// What an admitted request holds: its permits, its in-flight entry and its
// side of the gate. Given back on destruction or release(), in this order:
// the gate, the entry, the permits. Move it into work that must keep its
// place after the caller has gone (a blocking job that runs on).
class Admission {
 public:
  Admission() = default;
  Admission(Admission&&) noexcept = default;
  Admission& operator=(Admission&& other) noexcept;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() { release(); }

  RequestId id() const { return id_; }
  ToolClass cls() const { return cls_; }
  bool held() const { return permits_.held(); }
  void release();

 private:
  friend class Governor;
  // Declared in reverse release order.
  runtime::SemaphoreGuard permits_;
  std::shared_ptr<InFlightTable> table_;
  runtime::GateGuard gate_;
  RequestId id_;
  ToolClass cls_ = ToolClass::Light;
};

class Governor {
 public:
  Governor(std::size_t permits = 16, std::chrono::milliseconds queue_timeout = std::chrono::seconds(15),
           std::chrono::milliseconds execution_timeout = std::chrono::seconds(30));

  // Admission: permits within `queue_timeout`, then the gate (the load gate
  // for a load tool) within a fresh `queue_timeout`. Abandoning the awaiting operation leaves at once.
  boost::asio::awaitable<Result<Admission, GovernorError>> admit(std::string name);

  // Admits under `name`, then awaits `work(Admission)` to its end with no
  // time limit. The work receives the admission and decides how long it is
  // held: a blocking job that must not overlap later requests moves it in.
  template <typename F>
  auto run_tool(std::string name, F work)
      -> boost::asio::awaitable<Result<typename std::invoke_result_t<F, Admission>::value_type, GovernorError>>;

  // Admits under `name`, then awaits `work` for at most `execution_timeout`;
  // past it the caller stops waiting (work on the blocking pool runs on, its
  // result dropped) and everything held is given back.
  template <typename T>
  boost::asio::awaitable<Result<T, GovernorError>> run_sidecar(std::string name, boost::asio::awaitable<T> work);

  void insert_inflight_request(RequestId id, InFlightRequest entry);
  void mark_inflight_running(RequestId id);
  void remove_inflight_request(RequestId id);
  std::size_t in_flight_count() const;

  RequestId next_request_id();
  // Closes the permit pool: waiting and later requests get SemaphoreClosed.
  void close();

  std::size_t max_permits() const { return max_permits_; }
  std::chrono::milliseconds queue_timeout() const { return queue_timeout_; }
  std::chrono::milliseconds execution_timeout() const { return execution_timeout_; }
  const runtime::FairSemaphore& permits() const { return permits_; }
  const runtime::FairRwGate& write_gate() const { return write_gate_; }
  const runtime::FairRwGate& load_gate() const { return load_gate_; }

 private:
  std::size_t max_permits_;
  runtime::FairSemaphore permits_;
  runtime::FairRwGate write_gate_;
  runtime::FairRwGate load_gate_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_request_id_;
  std::shared_ptr<InFlightTable> in_flight_;
  std::chrono::milliseconds execution_timeout_;
  std::chrono::milliseconds queue_timeout_;
};

template <typename F>
auto Governor::run_tool(std::string name, F work)
    -> boost::asio::awaitable<Result<typename std::invoke_result_t<F, Admission>::value_type, GovernorError>> {
  auto admitted = co_await admit(std::move(name));
  if (!admitted) co_return admitted.error();
  auto result = co_await work(std::move(*admitted));
  co_return std::move(result);
}

template <typename T>
boost::asio::awaitable<Result<T, GovernorError>> Governor::run_sidecar(std::string name,
                                                                       boost::asio::awaitable<T> work) {
  auto admitted = co_await admit(name);
  if (!admitted) co_return admitted.error();
  Admission held = std::move(*admitted);
  auto done = co_await runtime::with_timeout(std::move(work), execution_timeout_);
  if (!done) {
    GovernorError e;
    e.kind = GovernorError::Kind::ExecutionTimeout;
    e.request_id = held.id();
    e.tool = std::move(name);
    e.duration = execution_timeout_;
    co_return e;
  }
  co_return std::move(*done);
}

}  // namespace tessarin::sidecar
