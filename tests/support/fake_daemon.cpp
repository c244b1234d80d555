/*
 * Serves canned daemon answers from an HTTP server on its own runtime, so a test can point a
 * client at port() and then inspect what arrived. Handlers first record the request, then answer
 * from the settings and the set of open sessions. The mutex mu_ guards that set, the id counter
 * and the recorded requests, while the status and tool mode are atomics a test may change while
 * the server runs. The handlers hold a plain pointer to the object, so the destructor has to end
 * them before the members go.
 */
#include "support/fake_daemon.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"

namespace tessarin::testkit {

namespace asio = boost::asio;
using http::Method;
using http::Reply;
using http::Request;

FakeDaemon::FakeDaemon(Identity identity) : identity_(std::move(identity)), rt_(2) {
  auto router = std::make_shared<http::Router>();
  router->add(Method::get, "/health", [this](Request req) -> asio::awaitable<Reply> {
    record(req);
    nlohmann::ordered_json j;
    j["project_count"] = 1;
    // open_sessions() locks mu_ itself, so no handler may call it with that lock held; record()
    // has released it by now.
    j["session_count"] = open_sessions();
    j["daemon_version"] = identity_.version;
    j["executable_path"] = identity_.executable;
    j["auth_required"] = true;
    if (identity_.pid) j["pid"] = *identity_.pid;
    co_return Reply::json(j);
  });
  router->add(
      Method::post, "/v1/sessions/open",
      [this](Request req) -> asio::awaitable<Reply> {
        record(req);
        // A refusal and an overridden body both return before a session is added, so an id named
        // in the override is unknown to the other routes unless it was opened earlier.
        if (open_status.load() != 200) co_return Reply::text(static_cast<unsigned>(open_status.load()), "refused");
        if (!open_reply_override.empty()) co_return Reply{200, "application/json", open_reply_override, {}};
        std::string id;
        {
          std::lock_guard lock(mu_);
          // Ids count up from "fake-1". The lock ends with this block, before the reply is built.
          id = "fake-" + std::to_string(next_session_++);
          sessions_.insert(id);
        }
        nlohmann::ordered_json j{{"project_id", "project-fake"},
                                 {"session_id", id},
                                 {"project_name", "fake"},
                                 {"canonical_root", "/fake"},
                                 {"session_count", 1}};
        co_return Reply::json(j);
      },
      http::BodyMode::json);
  router->add(Method::post, "/v1/sessions/{session_id}/heartbeat", [this](Request req) -> asio::awaitable<Reply> {
    record(req);
    const std::string id = *req.param("session_id");
    bool known = false;
    {
      std::lock_guard lock(mu_);
      known = sessions_.count(id) > 0;
    }
    co_return Reply::json(nlohmann::ordered_json{{"session_id", id}, {"known_session", known}});
  });
  router->add(Method::del, "/v1/sessions/{session_id}", [this](Request req) -> asio::awaitable<Reply> {
    record(req);
    const std::string id = *req.param("session_id");
    bool known = false;
    {
      std::lock_guard lock(mu_);
      // erase reports whether the id was there, so the check and the removal are one step under
      // the lock. Closing the same session twice gives 404 the second time.
      known = sessions_.erase(id) > 0;
    }
    if (!known) co_return Reply::status_only(404);
    co_return Reply::json(nlohmann::ordered_json{
        {"session_id", id}, {"project_id", "project-fake"}, {"project_removed", true}, {"remaining_sessions", 0}});
  });
  router->add(
      Method::post, "/v1/sessions/{session_id}/tools/{tool_name}",
      [this](Request req) -> asio::awaitable<Reply> {
        record(req);
        const std::string id = *req.param("session_id");
        {
          std::lock_guard lock(mu_);
          // This comes before the tool mode is looked at: an unknown session gets 404 even when
          // the mode is Hang.
          if (sessions_.count(id) == 0) co_return Reply::text(404, "unknown session '" + id + "'");
        }
        switch (tool_mode.load()) {
          case ToolMode::Answer: co_return Reply::text(200, tool_text);
          case ToolMode::ServerError: co_return Reply::text(500, "internal");
          // Waits in short sleeps instead of blocking a runtime thread, so other routes still
          // answer. The loop ends when the destructor sets stopping_, and control then falls to
          // the 500 below.
          case ToolMode::Hang:
            while (!stopping_.load()) co_await runtime::sleep_for(std::chrono::milliseconds(10));
        }
        co_return Reply::status_only(500);
      },
      http::BodyMode::json);
  // Port 0 lets the system pick a free port, so several fakes can run side by side; port() tells
  // which one it was.
  auto listener = http::open_listener(rt_.executor(), {asio::ip::make_address("127.0.0.1"), 0}, 128, false);
  server_ = http::Server::create(rt_.executor(), std::move(*listener), router, "tessarin::testkit::fake_daemon");
  done_ = asio::co_spawn(rt_.executor(), server_->serve(), asio::use_future);
}

FakeDaemon::~FakeDaemon() {
  // The order matters: the flag releases hanging handlers, the server then stops, and its end is
  // awaited for at most two seconds. The runtime is stopped here in the body because mu_, seen_
  // and sessions_ are destroyed before rt_, and handlers use them.
  stopping_ = true;
  server_->stop();
  // A handler left hanging is dropped with the runtime.
  (void)done_.wait_for(std::chrono::seconds(2));
  rt_.stop();
}

// Copies the request before taking the lock, which then covers just the append. A missing
// Authorization header stays an empty optional, distinct from a header with an empty value.
void FakeDaemon::record(const Request& req) {
  SeenRequest seen{std::string(http::method_name(req.method)), req.path, req.body, std::nullopt};
  if (const std::string* auth = req.header("Authorization")) seen.authorization = *auth;
  std::lock_guard lock(mu_);
  seen_.push_back(std::move(seen));
}

// Returns a copy made under the lock, so a test can walk through it while handlers go on
// recording.
std::vector<SeenRequest> FakeDaemon::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<SeenRequest> FakeDaemon::requests_to(std::string_view prefix) const {
  std::vector<SeenRequest> out;
  // Works on the copy from requests(), which takes mu_; locking here as well would deadlock.
  for (auto& r : requests())
    if (r.path.starts_with(prefix)) out.push_back(r);
  return out;
}

void FakeDaemon::forget_sessions() {
  std::lock_guard lock(mu_);
  // The counter is left alone, so a forgotten id is not handed out again: after "fake-1" comes
  // "fake-2".
  sessions_.clear();
}

std::size_t FakeDaemon::open_sessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace tessarin::testkit
