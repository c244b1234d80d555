/*
 * Turns the JSON text of the daemon's session answers into response structs. Each decoder lets
 * Members parse the body and index it by name, then pulls out its fields through TRY_MEMBER, which
 * returns the first failure. A struct is therefore handed back only when each field it asks for
 * was present and of the right kind.
 */
#include "daemon/client/wire.h"

#include <map>

#include <fmt/format.h>

#include "record/json_value.h"

namespace tessarin::daemon::client {

namespace {

using record::json::Value;

// The members of one object by name; a name given twice fails.
class Members {
 public:
  static Result<Members> of(std::string_view body, std::string_view record) {
    auto parsed = record::json::parse_json_text(body);
    if (!parsed) return Error(parsed.error().full());
    Members m;
    m.root_ = std::move(parsed.value());
    if (!m.root_.is_object()) return Error(record::json::invalid_type(m.root_, fmt::format("struct {}", record)).full());
    for (const auto& member : m.root_.members) {
      // The index stores pointers into root_, which is why the tree is moved into place before
      // this loop and has to live as long as the index. emplace refuses a name already there, even
      // one no decoder asks for.
      if (!m.by_name_.emplace(member.key, &member.value).second)
        return Error(fmt::format("duplicate field `{}`", member.key));
    }
    return m;
  }

  Result<std::string> text(std::string_view name) const {
    const Value* v = find(name);
    if (!v) return missing(name);
    if (!v->is_string()) return Error(record::json::invalid_type(*v, "a string").full());
    return v->text;
  }

  Result<std::uint64_t> count(std::string_view name) const {
    const Value* v = find(name);
    if (!v) return missing(name);
    if (v->kind != Value::Kind::UInt) return Error(record::json::invalid_type(*v, "u64").full());
    return v->uint;
  }

  // Absent: `fallback`.
  Result<bool> flag(std::string_view name, std::optional<bool> fallback) const {
    const Value* v = find(name);
    if (!v) {
      // Passing nullopt makes the member required; both uses below do so.
      if (fallback) return *fallback;
      return missing(name);
    }
    if (v->kind != Value::Kind::Bool) return Error(record::json::invalid_type(*v, "a boolean").full());
    return v->boolean;
  }

 private:
  const Value* find(std::string_view name) const {
    // The map compares std::string keys only, so the view is copied for the lookup.
    auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : it->second;
  }
  static Error missing(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

  Value root_;
  std::map<std::string, const Value*> by_name_;
};

// Evaluates `expr` once, then either returns its error from the enclosing function or moves the
// value into `target`. The do/while gives each use its own scope, so r_ can repeat.
#define TRY_MEMBER(target, expr)            \
  do {                                      \
    auto r_ = (expr);                       \
    if (!r_) return r_.error();             \
    target = std::move(r_.value());         \
  } while (false)

}  // namespace

Result<OpenProjectResponse> decode_open_project_response(std::string_view body) {
  auto m = Members::of(body, "OpenProjectResponse");
  if (!m) return m.error();
  OpenProjectResponse r;
  // The order of these lines decides which error is reported: "{}" fails with "missing field
  // `project_id`", although the others are missing too.
  TRY_MEMBER(r.project_id, m->text("project_id"));
  TRY_MEMBER(r.session_id, m->text("session_id"));
  TRY_MEMBER(r.project_name, m->text("project_name"));
  TRY_MEMBER(r.canonical_root, m->text("canonical_root"));
  TRY_MEMBER(r.session_count, m->count("session_count"));
  return r;
}

Result<HeartbeatResponse> decode_heartbeat_response(std::string_view body) {
  auto m = Members::of(body, "HeartbeatResponse");
  if (!m) return m.error();
  HeartbeatResponse r;
  TRY_MEMBER(r.session_id, m->text("session_id"));
  // Required, so that an answer without it fails instead of reading as a session the daemon does
  // not know.
  TRY_MEMBER(r.known_session, m->flag("known_session", std::nullopt));
  return r;
}

Result<CloseSessionResponse> decode_close_session_response(std::string_view body) {
  auto m = Members::of(body, "CloseSessionResponse");
  if (!m) return m.error();
  CloseSessionResponse r;
  TRY_MEMBER(r.session_id, m->text("session_id"));
  TRY_MEMBER(r.project_id, m->text("project_id"));
  TRY_MEMBER(r.project_removed, m->flag("project_removed", std::nullopt));
  // Zero is a valid count and is told apart from an absent member, which fails.
  TRY_MEMBER(r.remaining_sessions, m->count("remaining_sessions"));
  return r;
}

}  // namespace tessarin::daemon::client
