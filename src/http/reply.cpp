#include "http/reply.h"

namespace tessarin::http {

Reply Reply::status_only(unsigned status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::text(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = std::string(kTextPlain);
  r.body = std::move(body);
  return r;
}

Reply Reply::json(const nlohmann::ordered_json& record) {
  std::string body;
  try {
    body = record.dump();
  } catch (const std::exception& e) {
    return text(500, e.what());
  }
  return json_text(std::move(body));
}

Reply Reply::json_text(std::string body) {
  Reply r;
  r.status = 200;
  r.content_type = std::string(kApplicationJson);
  r.body = std::move(body);
  return r;
}

}  // namespace tessarin::http
