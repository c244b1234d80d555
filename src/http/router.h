// The route table of one HTTP server: exact matches on the raw path (the
// query is not part of it, nothing is percent-decoded or case-folded, a
// trailing "/" is a different path). A pattern segment "{name}" takes one
// non-empty segment; where a fixed segment and a parameter both fit, the
// fixed one wins ("/v1/sessions/open" over "/v1/sessions/{id}"). Parameters
// are percent-decoded after the match and must then be UTF-8.
//
// Outcomes: no path: 404, empty. A known path with another method: 405,
// empty, `Allow` naming the path's methods. HEAD on a GET route runs the GET
// handler and the server drops the body (HeadPolicy::AnswerOnGet), or is a
// 405 like any other method (HeadPolicy::Refuse). Immutable once served.
//
//   http::Router router(http::HeadPolicy::AnswerOnGet);
//   router.add(http::Method::get, "/v1/projects/{project_id}/health",
//              [](http::Request req) -> asio::awaitable<http::Reply> {
//                co_return http::Reply::text(200, *req.param("project_id"));
//              });
//   router.add(http::Method::post, "/v1/sessions/open", handler, http::BodyMode::json);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/reply.h"

namespace tessarin::http {

enum class Method : std::uint8_t { get, head, post, put, del, patch, options, other };
std::string_view method_name(Method m);  // "GET", "DELETE", ...
Method method_from_name(std::string_view name);

enum class HeadPolicy : std::uint8_t { AnswerOnGet, Refuse };

// What the server does with a request body before the handler runs.
// `ignore`: read (within the body cap) and dropped. `json`: the content type
// must be JSON (else 415) and the body is kept in Request::body.
enum class BodyMode : std::uint8_t { ignore, json };

struct Request {
  Method method = Method::get;  // HEAD reaches a GET handler as get, with `head` set
  bool head = false;
  std::string target;  // as sent: path and query
  std::string path;    // the raw path, before any "?"
  std::string query;   // after the first "?", raw; empty without one
  unsigned version = 11;  // 10 or 11
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::vector<std::pair<std::string, std::string>> params;   // decoded path parameters
  std::string body;  // BodyMode::json routes only

  // The first header of that name (names compare without case).
  const std::string* header(std::string_view name) const;
  const std::string* param(std::string_view name) const;
};

using Handler = std::function<boost::asio::awaitable<Reply>(Request)>;

struct Route {
  Method method = Method::get;
  std::string pattern;
  Handler handler;
  BodyMode body = BodyMode::ignore;
};

// The router's verdict on a method and a raw path.
struct Match {
  const Route* route = nullptr;  // set when a handler is to run
  bool head = false;             // HEAD answered by the GET route
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<Reply> refusal;  // 404, 405 (with Allow) or 400 (a parameter not UTF-8)
};

class Router {
 public:
  explicit Router(HeadPolicy head = HeadPolicy::AnswerOnGet) : head_(head) {}
  void add(Method method, std::string pattern, Handler handler, BodyMode body = BodyMode::ignore);
  Match match(Method method, std::string_view path) const;
  HeadPolicy head_policy() const { return head_; }

 private:
  struct Entry {
    Route route;
    std::vector<std::string> segments;  // "{name}" marks a parameter
  };
  HeadPolicy head_;
  std::vector<Entry> entries_;
};

// "%XY" decoded; a broken escape stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace tessarin::http
