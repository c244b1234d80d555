#include "http/router.h"

#include <fmt/format.h>

#include "common/hex.h"
#include "common/text.h"

namespace tessarin::http {

namespace {

bool is_param(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::get: return "GET";
    case Method::head: return "HEAD";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::del: return "DELETE";
    case Method::patch: return "PATCH";
    case Method::options: return "OPTIONS";
    case Method::other: return "OTHER";
  }
  return "OTHER";
}

Method method_from_name(std::string_view name) {
  for (Method m : {Method::get, Method::head, Method::post, Method::put, Method::del, Method::patch, Method::options})
    if (method_name(m) == name) return m;
  return Method::other;
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equals_ignore_case(k, name)) return &v;
  return nullptr;
}

const std::string* Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = common::hex_digit_value(s[i + 1]);
      const int lo = common::hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void Router::add(Method method, std::string pattern, Handler handler, BodyMode body) {
  Entry e;
  for (std::string_view seg : split_path(pattern)) e.segments.emplace_back(seg);
  e.route = Route{method, std::move(pattern), std::move(handler), body};
  entries_.push_back(std::move(e));
}

Match Router::match(Method method, std::string_view path) const {
  Match out;
  const auto segs = split_path(path);
  // Rank of a fitting pattern: per segment 0 fixed, 1 parameter; the
  // smallest rank is the most specific pattern.
  std::vector<const Entry*> best;
  std::vector<int> best_rank;
  for (const Entry& e : entries_) {
    if (e.segments.size() != segs.size() || segs.empty()) continue;
    std::vector<int> rank;
    bool fits = true;
    for (std::size_t i = 0; i < segs.size() && fits; ++i) {
      if (is_param(e.segments[i])) {
        fits = !segs[i].empty();
        rank.push_back(1);
      } else {
        fits = e.segments[i] == segs[i];
        rank.push_back(0);
      }
    }
    if (!fits) continue;
    if (best.empty() || rank < best_rank) {
      best = {&e};
      best_rank = std::move(rank);
    } else if (rank == best_rank) {
      best.push_back(&e);
    }
  }
  if (best.empty()) {
    out.refusal = Reply::status_only(404);
    return out;
  }
  const Entry* chosen = nullptr;
  for (const Entry* e : best)
    if (e->route.method == method) chosen = chosen ? chosen : e;
  if (!chosen && method == Method::head && head_ == HeadPolicy::AnswerOnGet) {
    for (const Entry* e : best)
      if (e->route.method == Method::get) chosen = chosen ? chosen : e;
    out.head = chosen != nullptr;
  }
  if (!chosen) {
    std::string allow;
    for (const Entry* e : best) {
      if (!allow.empty()) allow += ",";
      allow += method_name(e->route.method);
      if (e->route.method == Method::get && head_ == HeadPolicy::AnswerOnGet) allow += ",HEAD";
    }
    Reply r = Reply::status_only(405);
    r.headers.emplace_back("Allow", std::move(allow));
    out.refusal = std::move(r);
    return out;
  }
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = chosen->segments[i];
    if (!is_param(seg)) continue;
    std::string name = seg.substr(1, seg.size() - 2);
    std::string value = percent_decode(segs[i]);
    if (!text::is_valid_utf8(value)) {
      out.refusal = Reply::text(400, fmt::format("Invalid URL: path parameter `{}` is not valid UTF-8", name));
      return out;
    }
    out.params.emplace_back(std::move(name), std::move(value));
  }
  out.route = &chosen->route;
  return out;
}

}  // namespace tessarin::http
