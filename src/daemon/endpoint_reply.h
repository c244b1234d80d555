// What an endpoint body answers before the HTTP layer writes it: a status
// and, for JSON or text replies, the body. Status-only replies carry no body.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tessarin::daemon {

struct EndpointReply {
  enum class Form { Status, Text, Json };
  int status = 200;
  Form form = Form::Status;
  std::string body;

  static EndpointReply status_only(int status) { return {status, Form::Status, {}}; }
  static EndpointReply text(int status, std::string body) { return {status, Form::Text, std::move(body)}; }
  static EndpointReply json(std::string body) { return {200, Form::Json, std::move(body)}; }
};

// Compact, members in the order they were added; a value the writer refuses
// (text that is no UTF-8) answers 500 with its message.
inline EndpointReply json_reply(const nlohmann::ordered_json& value) {
  try {
    return EndpointReply::json(value.dump());
  } catch (const std::exception& e) {
    return EndpointReply::text(500, e.what());
  }
}

}  // namespace tessarin::daemon
