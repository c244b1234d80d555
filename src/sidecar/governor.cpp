/*
 * Decides when a request may run and records it while it waits and works. The tool name gives a
 * class, and the class gives both the permit count and the side of the gate. admit() enters the
 * request in the table, waits for permits, then for a gate, and hands all three back as one
 * Admission. Errors carry the figures that their message text needs.
 */
#include "sidecar/governor.h"

#include <array>

#include <fmt/format.h>

namespace tessarin::sidecar {

std::string_view tool_class_name(ToolClass c) {
  switch (c) {
    case ToolClass::Light:
      return "Light";
    case ToolClass::Medium:
      return "Medium";
    case ToolClass::Heavy:
      return "Heavy";
  }
  // Reached only by a value outside the enumerators.
  return "Light";
}

// Relies on the enumerator values: Light 0 takes 1 permit, Medium 2, Heavy 3. With the default 16
// permits, five Heavy requests take 15 and leave room for one Light.
std::size_t tool_class_permits(ToolClass c) { return static_cast<std::size_t>(c) + 1; }

ToolClass classify_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kHeavy = {
      "batch_edit",    "index_folder",  "batch_rename",       "batch_insert",
      "insert_symbol", "delete_symbol", "edit_within_symbol", "replace_symbol_body"};
  for (auto h : kHeavy) {
    if (name == h) return ToolClass::Heavy;
  }
  if (name == "analyze_file_impact" || name == "sidecar/impact") return ToolClass::Medium;
  return ToolClass::Light;
}

bool is_load_tool(std::string_view name) { return name == "index_folder"; }

std::string RequestId::display() const { return fmt::format("req-{}", value); }

// The remainder is padded to three digits before trailing zeros go: 1050 ms gives "050", then
// "05", so "1.05s". Without padding it would read "1.5s". Zero prints "0s".
std::string format_governor_duration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

std::string GovernorError::message() const {
  switch (kind) {
    case Kind::QueueTimeout:
      return fmt::format(
          "[{}] tool '{}' timed out waiting for capacity ({}); weight={}, {} requests in-flight \u2014 retry in a "
          "moment",
          request_id.display(), tool, format_governor_duration(duration), tool_class_name(weight), in_flight);
    case Kind::ExecutionTimeout:
      return fmt::format(
          "[{}] tool '{}' execution timed out after {} \u2014 the operation may still be running in the background",
          request_id.display(), tool, format_governor_duration(duration));
    case Kind::WriteGateTimeout:
      return fmt::format("[{}] tool '{}' timed out waiting for write gate \u2014 a heavy operation is running",
                         request_id.display(), tool);
    case Kind::SemaphoreClosed:
      break;
  }
  return "governor semaphore closed \u2014 server is shutting down";
}

Admission& Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    release();
    permits_ = std::move(other.permits_);
    table_ = std::move(other.table_);
    gate_ = std::move(other.gate_);
    id_ = other.id_;
    cls_ = other.cls_;
  }
  return *this;
}

// May be called repeatedly: the table pointer is moved out, so a later call, such as the
// destructor's, skips the erase. The local pointer is declared before the lock, so the mutex is
// unlocked before the table can be freed. Permits go last, so a request they let in finds this
// entry already gone.
void Admission::release() {
  gate_.release();
  if (auto table = std::move(table_)) {
    table_.reset();
    std::lock_guard lock(table->mu);
    table->entries.erase(id_.value);
  }
  permits_.release();
}

Governor::Governor(std::size_t permits, std::chrono::milliseconds queue_timeout,
                   std::chrono::milliseconds execution_timeout)
    : max_permits_(permits),
      permits_(permits),
      next_request_id_(std::make_shared<std::atomic<std::uint64_t>>(1)),
      in_flight_(std::make_shared<InFlightTable>()),
      execution_timeout_(execution_timeout),
      queue_timeout_(queue_timeout) {}

// fetch_add returns the old value, so the first id is "req-1" and copies of the governor draw from
// one sequence.
RequestId Governor::next_request_id() { return RequestId{next_request_id_->fetch_add(1)}; }

void Governor::insert_inflight_request(RequestId id, InFlightRequest entry) {
  std::lock_guard lock(in_flight_->mu);
  in_flight_->entries.insert_or_assign(id.value, std::move(entry));
}

void Governor::mark_inflight_running(RequestId id) {
  std::lock_guard lock(in_flight_->mu);
  auto it = in_flight_->entries.find(id.value);
  // An entry already removed is left alone rather than created again.
  if (it == in_flight_->entries.end()) return;
  it->second.running = true;
  it->second.started_at = std::chrono::steady_clock::now();
}

void Governor::remove_inflight_request(RequestId id) {
  std::lock_guard lock(in_flight_->mu);
  in_flight_->entries.erase(id.value);
}

std::size_t Governor::in_flight_count() const {
  std::lock_guard lock(in_flight_->mu);
  return in_flight_->entries.size();
}

void Governor::close() { permits_.close(); }

boost::asio::awaitable<Result<Admission, GovernorError>> Governor::admit(std::string name) {
  const ToolClass cls = classify_tool(name);
  const RequestId id = next_request_id();
  const auto queued_at = std::chrono::steady_clock::now();
  // Entered before any wait, so in_flight_count() includes queued requests as well as running
  // ones. started_at equals queued_at until the request is marked running.
  insert_inflight_request(id, InFlightRequest{name, queued_at, queued_at, false, cls});
  // Owns the entry from here on, so that an abandoned wait removes it.
  Admission held;
  held.table_ = in_flight_;
  held.id_ = id;
  held.cls_ = cls;

  auto permits = co_await permits_.acquire(tool_class_permits(cls), queue_timeout_);
  if (permits.status == runtime::AcquireStatus::timed_out) {
    // Released before counting: with this request and five others in the table, the error reports
    // 5.
    held.release();
    GovernorError e;
    e.kind = GovernorError::Kind::QueueTimeout;
    e.request_id = id;
    e.tool = std::move(name);
    e.duration = queue_timeout_;
    e.weight = cls;
    e.in_flight = in_flight_count();  // without this request
    co_return e;
  }
  if (!permits) {
    held.release();
    // The default kind is SemaphoreClosed, whose message uses no other field.
    co_return GovernorError{};
  }
  // Handed over before the gate wait, so a refusal or an abandoned wait there also returns the
  // permits.
  held.permits_ = std::move(permits.guard);

  runtime::GateResult gate;
  // A load never touches the write gate, so it neither waits for edits nor blocks them. Other
  // Heavy tools exclude everything that shares the write gate.
  if (cls == ToolClass::Heavy && is_load_tool(name)) {
    gate = co_await load_gate_.acquire_exclusive(queue_timeout_);
  } else if (cls == ToolClass::Heavy) {
    gate = co_await write_gate_.acquire_exclusive(queue_timeout_);
  } else {
    gate = co_await write_gate_.acquire_shared(queue_timeout_);
  }
  // Both gates report this one kind, and duration stays zero because the message does not print
  // it.
  if (!gate) {
    held.release();
    GovernorError e;
    e.kind = GovernorError::Kind::WriteGateTimeout;
    e.request_id = id;
    e.tool = std::move(name);
    co_return e;
  }
  held.gate_ = std::move(gate.guard);
  mark_inflight_running(id);
  co_return std::move(held);
}

}  // namespace tessarin::sidecar
