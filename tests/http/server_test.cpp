#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "http/body.h"
#include "http/reply.h"
#include "http/router.h"
#include "http/server.h"
#include "record/input_record.h"
#include "runtime/runtime.h"
#include "support/loopback_http.h"

namespace tessarin::http {
namespace {

namespace asio = boost::asio;
using testkit::HttpAnswer;
using testkit::LoopbackHttp;

struct Named {
  std::string name;
  std::uint32_t n = 0;
  static const record::input::RecordSpec<Named>& spec() {
    static const auto s = record::input::RecordSpec<Named>("Named", "")
                              .field<record::input::String>("name", &Named::name, "")
                              .field<record::input::U32>("n", &Named::n, "");
    return s;
  }
};

// What the stub handlers saw, for the tests that ask.
struct Probe {
  std::atomic<bool> hold_started{false};
  std::atomic<bool> hold_cancelled{false};
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
};

// More than loopback socket buffers (both ends) take at once.
constexpr std::size_t kBigAnswer = 32u << 20;

std::shared_ptr<Router> stub_router(HeadPolicy policy, std::shared_ptr<Probe> probe) {
  auto r = std::make_shared<Router>(policy);
  r->add(Method::get, "/hello", [](Request) -> asio::awaitable<Reply> { co_return Reply::text(200, "hi"); });
  r->add(Method::get, "/items/{id}", [](Request req) -> asio::awaitable<Reply> {
    co_return Reply::text(200, "item:" + *req.param("id") + "?" + req.query);
  });
  r->add(Method::get, "/items/fixed", [](Request) -> asio::awaitable<Reply> { co_return Reply::text(200, "fixed"); });
  r->add(Method::del, "/items/{id}", [](Request) -> asio::awaitable<Reply> { co_return Reply::status_only(204); });
  r->add(
      Method::post, "/echo",
      [](Request req) -> asio::awaitable<Reply> { co_return Reply::text(200, std::to_string(req.body.size())); },
      BodyMode::json);
  r->add(
      Method::post, "/typed",
      [](Request req) -> asio::awaitable<Reply> {
        auto rec = read_json_body<Named>(req);
        if (!rec) co_return rec.error();
        co_return Reply::json(nlohmann::ordered_json{{"name", rec->name}, {"n", rec->n}});
      },
      BodyMode::json);
  r->add(Method::get, "/thread", [](Request) -> asio::awaitable<Reply> {
    std::ostringstream id;
    id << std::this_thread::get_id();
    co_return Reply::text(200, id.str());
  });
  r->add(Method::get, "/big", [](Request) -> asio::awaitable<Reply> {
    co_return Reply::text(200, std::string(kBigAnswer, 'b'));
  });
  r->add(Method::get, "/throw", [](Request) -> asio::awaitable<Reply> {
    throw std::runtime_error("boom");
    co_return Reply::status_only(200);
  });
  // Waits until released or cancelled. A cancel that lands between two
  // waits is recorded by the coroutine and thrown at the next one, so both
  // forms count.
  r->add(Method::get, "/hold", [probe](Request) -> asio::awaitable<Reply> {
    probe->hold_started = true;
    auto ex = co_await asio::this_coro::executor;
    try {
      for (;;) {
        asio::steady_timer t(ex, std::chrono::milliseconds(5));
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
          probe->hold_cancelled = true;
          co_return Reply::status_only(500);
        }
        if (probe->released.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) probe->hold_cancelled = true;
      throw;
    }
    co_return Reply::text(200, "released");
  });
  return r;
}

// A server on 127.0.0.1:0 on its own runtime's serving loops, as the daemon
// and the sidecar run theirs (connections placed on the loops in turn),
// stopped and drained at the end.
class Served {
 public:
  explicit Served(HeadPolicy policy = HeadPolicy::AnswerOnGet, ServerLimits limits = {})
      : probe(std::make_shared<Probe>()), rt_(2) {
    auto listener = open_listener(rt_.serving_executor(), {asio::ip::make_address("127.0.0.1"), 0}, 128, false);
    EXPECT_TRUE(listener.ok());
    server_ = Server::create(rt_.serving_executor(), std::move(*listener), stub_router(policy, probe),
                             "tessarin::http::test", limits, [this] { return rt_.next_serving_executor(); });
    done_ = asio::co_spawn(rt_.executor(), server_->serve(), asio::use_future);
  }
  ~Served() {
    try {
      probe->release.set_value();
    } catch (...) {
    }
    server_->stop();
    EXPECT_EQ(done_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  std::uint16_t port() const { return server_->port(); }
  Server& server() { return *server_; }
  bool serve_done_within(std::chrono::milliseconds d) { return done_.wait_for(d) == std::future_status::ready; }
  std::shared_ptr<Probe> probe;

 private:
  runtime::Runtime rt_;
  std::shared_ptr<Server> server_;
  std::future<void> done_;
};

std::string post(std::string_view path, std::string_view content_type, std::string_view body) {
  std::string r = "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n";
  if (!content_type.empty()) r += "Content-Type: " + std::string(content_type) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

TEST(HttpServer, RoutesMethodsAndReplyForms) {
  Served s;
  struct Row {
    std::string request;
    int status;
    std::string body;
    const char* allow;         // expected Allow, or nullptr for none
    const char* content_type;  // expected Content-Type, or nullptr for none
  };
  const std::string text = std::string(kTextPlain);
  const Row rows[] = {
      {"GET /hello HTTP/1.1\r\n\r\n", 200, "hi", nullptr, text.c_str()},
      {"GET /hello?x=1 HTTP/1.1\r\n\r\n", 200, "hi", nullptr, text.c_str()},
      {"GET /nope HTTP/1.1\r\n\r\n", 404, "", nullptr, nullptr},
      {"GET /hello/ HTTP/1.1\r\n\r\n", 404, "", nullptr, nullptr},
      {"GET /Hello HTTP/1.1\r\n\r\n", 404, "", nullptr, nullptr},
      {"GET / HTTP/1.1\r\n\r\n", 404, "", nullptr, nullptr},
      {"GET /items/ HTTP/1.1\r\n\r\n", 404, "", nullptr, nullptr},
      {"GET /items/a/b HTTP/1.1\r\n\r\n", 404, "", nullptr, nullptr},
      {"POST /hello HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, "", "GET,HEAD", nullptr},
      {"DELETE /echo HTTP/1.1\r\n\r\n", 405, "", "POST", nullptr},
      {"PUT /items/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, "", "GET,HEAD,DELETE", nullptr},
      {"BREW /hello HTTP/1.1\r\n\r\n", 405, "", "GET,HEAD", nullptr},
      // The fixed segment wins over the parameter; the parameter is decoded.
      {"GET /items/fixed HTTP/1.1\r\n\r\n", 200, "fixed", nullptr, text.c_str()},
      {"DELETE /items/fixed HTTP/1.1\r\n\r\n", 405, "", "GET,HEAD", nullptr},
      {"GET /items/a%20b%2Fc?q=%41 HTTP/1.1\r\n\r\n", 200, "item:a b/c?q=%41", nullptr, text.c_str()},
      {"GET /items/%zz HTTP/1.1\r\n\r\n", 200, "item:%zz?", nullptr, text.c_str()},
      {"GET /items/%FF HTTP/1.1\r\n\r\n", 400, "Invalid URL: path parameter `id` is not valid UTF-8", nullptr,
       text.c_str()},
      {"DELETE /items/x HTTP/1.1\r\n\r\n", 204, "", nullptr, nullptr},
      {"GET /throw HTTP/1.1\r\n\r\n", 500, "", nullptr, nullptr},
      {post("/typed", "application/json", R"({"n":7,"name":"a"})"), 200, R"({"name":"a","n":7})", nullptr,
       "application/json"},
  };
  for (const Row& r : rows) {
    auto a = testkit::http_once(s.port(), r.request);
    ASSERT_TRUE(a) << r.request;
    EXPECT_EQ(a->status, r.status) << r.request;
    EXPECT_EQ(a->body, r.body) << r.request;
    ASSERT_NE(a->header("content-length"), nullptr) << r.request;
    EXPECT_EQ(*a->header("content-length"), std::to_string(r.body.size())) << r.request;
    EXPECT_EQ(a->header("transfer-encoding"), nullptr) << r.request;
    if (r.allow) {
      ASSERT_NE(a->header("allow"), nullptr) << r.request;
      EXPECT_EQ(*a->header("allow"), r.allow) << r.request;
    } else {
      EXPECT_EQ(a->header("allow"), nullptr) << r.request;
    }
    if (r.content_type) {
      ASSERT_NE(a->header("content-type"), nullptr) << r.request;
      EXPECT_EQ(*a->header("content-type"), r.content_type) << r.request;
    } else {
      EXPECT_EQ(a->header("content-type"), nullptr) << r.request;
    }
  }
}

TEST(HttpServer, HeadAnswersOnGetRoutesOrIsRefusedPerRouter) {
  {
    Served s;
    LoopbackHttp c(s.port());
    ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\n\r\n"));
    auto a = c.read_answer(true);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(*a->header("content-length"), "2");  // the GET's length, no body
    // The connection is still in step: no stray body bytes precede this answer.
    auto b = c.get("/hello");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 200);
    EXPECT_EQ(b->body, "hi");
  }
  {
    Served s(HeadPolicy::Refuse);
    auto a = testkit::http_once(s.port(), "HEAD /hello HTTP/1.1\r\n\r\n", true);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 405);
    EXPECT_EQ(*a->header("allow"), "GET");
    auto b = testkit::http_once(s.port(), "POST /hello HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(b);
    EXPECT_EQ(*b->header("allow"), "GET");
  }
}

TEST(HttpServer, JsonBodiesContentTypesSizesAndShapes) {
  Served s;
  struct Row {
    std::string request;
    int status;
    std::string body_prefix;
  };
  const std::string at_cap(kBodyLimit, ' ');
  const std::string over_cap(kBodyLimit + 1, ' ');
  auto chunked = [](std::string_view path, std::size_t size) {
    std::string r = "POST " + std::string(path) +
                    " HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::size_t piece = 65536;
    for (std::size_t done = 0; done < size;) {
      const std::size_t n = std::min(piece, size - done);
      char len[32];
      std::snprintf(len, sizeof len, "%zx\r\n", n);
      r += len;
      r += std::string(n, ' ');
      r += "\r\n";
      done += n;
    }
    return r + "0\r\n\r\n";
  };
  const Row rows[] = {
      {post("/echo", "text/plain", "{}"), 415, "Expected request with `Content-Type: application/json`"},
      {post("/echo", "", "{}"), 415, "Expected request with `Content-Type: application/json`"},
      {post("/echo", "text/json", "{}"), 415, "Expected"},
      {post("/echo", "application/jsonx", "{}"), 415, "Expected"},
      {post("/echo", "APPLICATION/JSON", "{}"), 200, "2"},
      {post("/echo", "application/json; charset=utf-8", "{}"), 200, "2"},
      {post("/echo", "application/vnd.thing+json", "{}"), 200, "2"},
      {post("/echo", "application/json", at_cap), 200, std::to_string(kBodyLimit)},
      {post("/echo", "application/json", over_cap), 413, "Failed to buffer the request body: length limit exceeded"},
      {chunked("/echo", kBodyLimit), 200, std::to_string(kBodyLimit)},
      {chunked("/echo", kBodyLimit + 1), 413, "Failed to buffer the request body: length limit exceeded"},
      {post("/typed", "application/json", "{"), 400, "Failed to parse the request body as JSON: "},
      {post("/typed", "application/json", ""), 400, "Failed to parse the request body as JSON: "},
      {post("/typed", "application/json", "{} x"), 400, "Failed to parse the request body as JSON: trailing characters"},
      {post("/typed", "application/json", "{}"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {post("/typed", "application/json", R"({"name":"a","name":"b","n":1})"), 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
      {post("/typed", "application/json", R"({"name":"a","n":4294967296})"), 422,
       "Failed to deserialize the JSON body into the target type: invalid value"},
  };
  for (const Row& r : rows) {
    auto a = testkit::http_once(s.port(), r.request);
    const std::string shown = r.request.substr(0, 120);
    ASSERT_TRUE(a) << shown;
    EXPECT_EQ(a->status, r.status) << shown;
    EXPECT_EQ(a->body.substr(0, r.body_prefix.size()), r.body_prefix) << shown << " -> " << a->body;
    if (r.status != 200) {
      EXPECT_EQ(*a->header("content-type"), std::string(kTextPlain)) << shown;
    }
  }
  // "Expect: 100-continue" gets its interim answer, then the final one.
  LoopbackHttp c(s.port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                     "Expect: 100-continue\r\n\r\n"));
  char interim[64] = {};
  ASSERT_GT(::recv(c.fd(), interim, sizeof interim - 1, 0), 0);
  EXPECT_EQ(std::string(interim), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("{}"));
  auto a = c.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "2");
}

TEST(HttpServer, ConnectionsKeepAliveCloseOnRequestAndRefuseBadHeads) {
  Served s;
  {
    // Keep-alive, pipelined: two answers in order on one connection.
    LoopbackHttp c(s.port());
    ASSERT_TRUE(c.send("GET /items/1 HTTP/1.1\r\n\r\nGET /items/2 HTTP/1.1\r\n\r\n"));
    auto a = c.read_answer();
    auto b = c.read_answer();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, "item:1?");
    EXPECT_EQ(b->body, "item:2?");
    auto d = c.get("/hello");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->body, "hi");
  }
  {
    // Bodies that arrive with their heads and with the next request, sized
    // and chunked, and one split mid-body: each answered, in order.
    LoopbackHttp c(s.port());
    ASSERT_TRUE(c.send(post("/echo", "application/json", "[1,2,3]") +
                       "POST /echo HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\n[1,\r\n2\r\n2]\r\n0\r\n\r\n" +
                       post("/echo", "application/json", "{}") + "POST /echo HTTP/1.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: 4\r\n\r\n[7"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c.send("7]GET /items/3 HTTP/1.1\r\n\r\n"));
    for (const char* want : {"7", "5", "2", "4", "item:3?"}) {
      auto a = c.read_answer();
      ASSERT_TRUE(a) << want;
      EXPECT_EQ(a->body, want);
    }
  }
  struct Row {
    std::string request;
    int status;  // 0: no answer expected
  };
  const std::string big_query(900 * 1024, 'q');
  const Row closing[] = {
      {"GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n", 200},
      {"GET /hello HTTP/1.0\r\n\r\n", 200},
      {"garbage\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nX: " + std::string(2u << 20, 'a') + "\r\n\r\n", 431},
      {"GET /hello?" + std::string(1u << 20, 'q') + " HTTP/1.1\r\n\r\n", 431},
      // One field past what a field holds, well under the head's cap.
      {"GET /hello HTTP/1.1\r\nX: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"GET /hello HTTP/1.1\r\n" + std::string(65534, 'n') + ": 1\r\n\r\n", 431},
      {"POST /echo HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\nX-Trailer: " + std::string(65534, 't') + "\r\n\r\n", 431},
      // Only chunked bodies are decoded; any other coding is not read as one.
      {"POST /echo HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n", 501},
      {"POST /echo HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501},
      {"POST /echo HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n", 501},
      {"POST /echo HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip\r\n\r\n{}", 501},
      {"GET /nope HTTP/1.1\r\nTransfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST /nope HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 404},
  };
  for (const Row& r : closing) {
    LoopbackHttp c(s.port());
    ASSERT_TRUE(c.send(r.request)) << r.request.substr(0, 60);
    auto a = c.read_answer();
    ASSERT_TRUE(a) << r.request.substr(0, 60);
    EXPECT_EQ(a->status, r.status) << r.request.substr(0, 60);
    EXPECT_TRUE(c.closed_by_peer()) << r.request.substr(0, 60);
  }
  // "chunked" in any letter case is the one coding read.
  auto chunked = testkit::http_once(s.port(), "POST /echo HTTP/1.1\r\nContent-Type: application/json\r\n"
                                              "Transfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 200);
  EXPECT_EQ(chunked->body, "2");
  // HTTP/1.0 asking for keep-alive keeps it; a head just under the cap is served.
  LoopbackHttp c(s.port());
  ASSERT_TRUE(c.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto a = c.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->version, "HTTP/1.0");
  auto b = c.get("/items/x?" + big_query);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->body.size(), std::string("item:x?").size() + big_query.size());
}

// Connections are spread over the serving loops, and each stays on its
// loop's one thread for all its requests.
TEST(HttpServer, ConnectionsArePlacedOnTheServingLoopsInTurn) {
  Served s;
  std::vector<std::unique_ptr<LoopbackHttp>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<LoopbackHttp>(s.port()));
  std::set<std::string> threads;
  for (auto& c : clients) {
    std::set<std::string> own;
    for (int i = 0; i < 3; ++i) {
      auto a = c->get("/thread");
      ASSERT_TRUE(a);
      own.insert(a->body);
    }
    EXPECT_EQ(own.size(), 1u) << "a connection moved between threads";
    threads.insert(own.begin(), own.end());
  }
  EXPECT_GT(threads.size(), 1u) << "every connection ran on one thread";
}

// More clients connect at once than the listen backlog holds and than one
// accept burst takes: every one is accepted and answered, a connection that
// closes before sending anything costs the others nothing.
TEST(HttpServer, AConnectionStormIsAcceptedWhole) {
  Served s;
  constexpr int kClients = 300;
  std::vector<std::unique_ptr<LoopbackHttp>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<LoopbackHttp>(s.port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
    if (i % 50 == 7) clients.back()->close();
  }
  for (int i = 0; i < kClients; ++i) {
    if (i % 50 == 7) continue;
    ASSERT_TRUE(clients[i]->send("GET /items/" + std::to_string(i) + " HTTP/1.1\r\n\r\n")) << i;
  }
  for (int i = 0; i < kClients; ++i) {
    if (i % 50 == 7) continue;
    auto a = clients[i]->read_answer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->body, "item:" + std::to_string(i) + "?");
  }
}

TEST(HttpServer, SlowHeadsAndIdleConnectionsAreClosedWhileOthersAreServed) {
  ServerLimits limits;
  limits.head_timeout = std::chrono::milliseconds(300);
  limits.idle_timeout = std::chrono::milliseconds(300);
  Served s(HeadPolicy::AnswerOnGet, limits);
  LoopbackHttp slow(s.port());
  LoopbackHttp idle(s.port());
  ASSERT_TRUE(slow.send("GET /hel"));
  // Served meanwhile.
  auto a = testkit::http_once(s.port(), "GET /hello HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(slow.closed_by_peer());
  EXPECT_TRUE(idle.closed_by_peer());
}

// An answer larger than the socket takes, to a peer that reads none of it
// yet, must not hold its serving loop in a write: the next connections (one
// on each loop, that one's included) are answered meanwhile, and the big
// answer then arrives whole.
TEST(HttpServer, AnAnswerThePeerDoesNotReadHoldsNoServingLoop) {
  Served s;
  LoopbackHttp big(s.port(), 30000);
  ASSERT_TRUE(big.send("GET /big HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the answer's first bytes fill the socket
  for (int i = 0; i < 8; ++i) {
    auto a = testkit::http_once(s.port(), "GET /hello HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(a) << "connection " << i << " unanswered while a big answer waits for its reader";
    EXPECT_EQ(a->status, 200);
  }
  auto answer = big.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body.size(), kBigAnswer);
  EXPECT_EQ(answer->body.find_first_not_of('b'), std::string::npos);
}

TEST(HttpServer, APeerThatClosesCancelsItsHandler) {
  Served s;
  {
    LoopbackHttp c(s.port());
    ASSERT_TRUE(c.send("GET /hold HTTP/1.1\r\n\r\n"));
    for (int i = 0; i < 2000 && !s.probe->hold_started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(s.probe->hold_started);
  }
  for (int i = 0; i < 2000 && !s.probe->hold_cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(s.probe->hold_cancelled);
}

// Asked to, the server refuses what a web page sends (a foreign Host, a
// foreign Origin, a cross-site fetch) before routing, with an empty body;
// this machine's clients, with or without those fields, are served.
TEST(HttpServer, RequestsFromWebPagesAreRefusedWhenAsked) {
  ServerLimits limits;
  limits.local_clients_only = true;
  Served s(HeadPolicy::AnswerOnGet, limits);
  const std::string port = std::to_string(s.port());
  struct Row {
    std::string headers;
    int status;
  };
  const Row rows[] = {
      {"", 200},
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: [::1]:" + port + "\r\n", 200},
      {"Host: 127.0.0.1\r\n", 200},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://localhost:5173\r\nSec-Fetch-Site: same-site\r\n", 200},
      {"Host: evil.example:" + port + "\r\n", 421},
      {"Host: evil.example\r\n", 421},
      {"Host: 127.0.0.1:1\r\n", 421},
      {"Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n", 421},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n", 403},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n", 403},
      {"Origin: https://[::1]:8443\r\n", 200},
      {"Origin: http://127.0.0.1\r\n", 200},
      {"Origin: http://localhost.evil.example\r\n", 403},
      {"Origin: http://127.0.0.1@evil.example\r\n", 403},
      {"Origin: file://\r\n", 403},
      {"Host: 127.0.0.1.evil.example:" + port + "\r\n", 421},
      {"Host: [::ffff:127.0.0.1]:" + port + "\r\n", 421},
      {"Host: 127.0.0.1:" + port + "\r\nSec-Fetch-Site: cross-site\r\n", 403},
  };
  for (const Row& r : rows) {
    for (const char* target : {"/hello", "/nope"}) {
      auto a = testkit::http_once(s.port(), std::string("GET ") + target + " HTTP/1.1\r\n" + r.headers + "\r\n");
      ASSERT_TRUE(a) << r.headers;
      const int want = r.status == 200 && std::string_view(target) == "/nope" ? 404 : r.status;
      EXPECT_EQ(a->status, want) << target << " " << r.headers;
      if (r.status != 200) EXPECT_EQ(a->body, "") << r.headers;
    }
  }
  // A refused body is not read as a request.
  auto posted = testkit::http_once(s.port(), "POST /echo HTTP/1.1\r\nHost: evil.example\r\n"
                                             "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 421);
}

// A request whose answer is not coming keeps stop() waiting only for the
// grace: then its handler is cancelled and serving ends.
TEST(HttpServer, StopIsBoundedByTheGrace) {
  ServerLimits limits;
  limits.stop_grace = std::chrono::milliseconds(300);
  Served s(HeadPolicy::AnswerOnGet, limits);
  LoopbackHttp busy(s.port());
  ASSERT_TRUE(busy.send("GET /hold HTTP/1.1\r\n\r\n"));
  LoopbackHttp reading(s.port());
  ASSERT_TRUE(reading.send("GET /hel"));
  for (int i = 0; i < 2000 && !s.probe->hold_started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(s.probe->hold_started);
  s.server().stop();
  EXPECT_TRUE(reading.closed_by_peer()) << "a head still arriving owes no answer";
  EXPECT_TRUE(s.serve_done_within(std::chrono::seconds(10)));
  EXPECT_TRUE(s.probe->hold_cancelled);
  EXPECT_TRUE(busy.closed_by_peer());
}

// At the cap a newcomer closes the oldest idle connection; held idle
// connections never keep a client from being answered.
TEST(HttpServer, AtTheCapTheOldestIdleConnectionMakesRoom) {
  ServerLimits limits;
  limits.max_connections = 8;
  Served s(HeadPolicy::AnswerOnGet, limits);
  std::vector<std::unique_ptr<LoopbackHttp>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<LoopbackHttp>(s.port(), 5000));
    ASSERT_TRUE(idle.back()->connected()) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // accepted in this order
  }
  auto a = testkit::http_once(s.port(), "GET /hello HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(idle.front()->closed_by_peer()) << "the oldest idle one stays open past the cap";
  auto b = idle.back()->get("/hello");
  ASSERT_TRUE(b) << "the newest idle one was closed";
  EXPECT_EQ(b->body, "hi");
}

// Stalled requests share one budget of buffered bytes: past it the oldest
// reader holding more than a first read is closed, so stalled heads cannot
// pile up, and a newcomer's large request is still read and answered.
TEST(HttpServer, RequestsStillArrivingShareOneBudgetTheOldestGivesWayFirst) {
  ServerLimits limits;
  limits.read_budget = 4u << 20;
  Served s(HeadPolicy::AnswerOnGet, limits);
  const std::string stalled_head = "GET /items/x?" + std::string(900 * 1024, 'q');  // no end of line
  std::vector<std::unique_ptr<LoopbackHttp>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<LoopbackHttp>(s.port(), 500));
    ASSERT_TRUE(stalled.back()->send(stalled_head)) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // read in this order
  }
  LoopbackHttp fresh(s.port());
  auto a = fresh.get("/items/x?" + std::string(900 * 1024, 'n'));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body.size(), std::string("item:x?").size() + 900 * 1024);
  EXPECT_TRUE(stalled.front()->closed_by_peer()) << "the oldest stalled head is still held";
  EXPECT_FALSE(stalled.back()->closed_by_peer()) << "the newest stalled head was closed";
  EXPECT_LE(s.server().held_bytes(), limits.read_budget + (2u << 20));
}

// A connection that answered a large request gives its buffer back: idle
// keep-alive connections hold no more than a first read each.
TEST(HttpServer, AnIdleConnectionHoldsNothingOfItsLastLargeRequest) {
  Served s;
  std::vector<std::unique_ptr<LoopbackHttp>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<LoopbackHttp>(s.port()));
    auto a = idle.back()->get("/items/x?" + std::string(900 * 1024, 'q'));
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200);
  }
  for (int i = 0; i < 400 && s.server().held_bytes() > (1u << 20); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(s.server().held_bytes(), 1u << 20) << "8 idle connections keep their large requests' buffers";
  auto b = idle.front()->get("/hello");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "hi");
}

TEST(HttpServer, StopClosesIdleConnectionsAndLetsRequestsInProgressAnswer) {
  Served s;
  LoopbackHttp idle(s.port());
  auto first = idle.get("/hello");
  ASSERT_TRUE(first);
  LoopbackHttp busy(s.port());
  ASSERT_TRUE(busy.send("GET /hold HTTP/1.1\r\n\r\n"));
  for (int i = 0; i < 2000 && !s.probe->hold_started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(s.probe->hold_started);
  s.server().stop();
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_FALSE(s.serve_done_within(std::chrono::milliseconds(50)));
  // New connections are no longer taken.
  LoopbackHttp late(s.port(), 2000);
  EXPECT_FALSE(late.connected() && late.get("/hello").has_value());
  s.probe->release.set_value();
  auto a = busy.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "released");
  EXPECT_EQ(*a->header("connection"), "close");
  EXPECT_TRUE(busy.closed_by_peer());
  EXPECT_FALSE(s.probe->hold_cancelled);
  EXPECT_TRUE(s.serve_done_within(std::chrono::seconds(10)));
}

// A connection taken in the accept burst that stop() lands in ends before
// its first wait. Its coroutine's last steps (the hop back through its
// executor) still read the cancellation state that lives in the
// connection's signal, so that signal must outlive them. Freed with the
// connection, its memory was reused at once by the accept loop's wait for
// the connections to drain, and the hop then read that wait's timer as a
// cancellation handler. One loop thread over all rounds, as a serving loop
// runs: it keeps asio's cache of freed blocks from handler to handler.
TEST(HttpServer, AConnectionTakenAsTheServerStopsEndsCleanly) {
  asio::io_context io(1);
  struct Loop {
    explicit Loop(asio::io_context& io) : work(asio::make_work_guard(io)), thread([&io] { io.run(); }) {}
    ~Loop() {
      work.reset();
      thread.join();
    }
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
  } loop(io);
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    auto listener = open_listener(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, 16, false);
    ASSERT_TRUE(listener.ok());
    const auto port = listener->local_endpoint().port();
    // All wait in the backlog: the accept takes the first, its burst the others.
    const int clients_before_stop = 1 + round % 3;
    std::vector<std::unique_ptr<LoopbackHttp>> clients;
    for (int i = 0; i <= clients_before_stop; ++i) {
      clients.push_back(std::make_unique<LoopbackHttp>(port));
      ASSERT_TRUE(clients.back()->connected()) << i;
    }
    std::shared_ptr<Server> server;
    int placed = 0;
    server = Server::create(io.get_executor(), std::move(*listener), stub_router(HeadPolicy::AnswerOnGet, nullptr),
                            "tessarin::http::test", {}, [&]() -> asio::any_io_executor {
                              if (++placed == clients_before_stop + 1) server->stop();
                              return io.get_executor();
                            });
    auto done = asio::co_spawn(io, server->serve(), asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << round;
    EXPECT_NO_THROW(done.get());
    EXPECT_EQ(placed, clients_before_stop + 1) << "the burst took a connection past the stop";
    for (auto& c : clients) EXPECT_TRUE(c->closed_by_peer()) << round;
  }
}

}  // namespace
}  // namespace tessarin::http
